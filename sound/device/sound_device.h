// Lumetta's static-buffer sound library: whole decoded tracks in memory, each
// with its own volume, pan and play cursor, mixed in float to one stereo output.
//
// Who owns what, and on which thread:
// - The GUI thread (whoever calls these functions; one thread at a time) owns
//   SoundDevice and SoundBuffer objects, creates and drops them, and sets their
//   volume, pan, position and play state.
// - The render side is whichever single thread pulls the mix at the time
//   (audio_output.h): SDL's audio callback while a device plays, else a
//   silent clock that keeps real time, or a caller of render() on an offline
//   device; never two at once, and a handover waits for the period in
//   progress. Once per period it applies the changes sent so far, mixes
//   every playing voice and advances the cursors. It takes no lock, never
//   waits on the GUI thread, and never allocates, frees, logs or does I/O.
// - The output's manager thread opens and closes the device and retries a
//   lost one; the GUI thread never waits on the sound library.
// - Changes travel one way through a wait-free queue: levels, positions and
//   play state, a group's in one batch, so the group changes on one output
//   frame. Cursors and flags come back through atomics; until a change is
//   applied, the buffer reports the state it will leave. Nothing is lost when
//   the queue is full: the rest waits on the GUI thread and goes in order as
//   room comes, at its next call into this library (a newer level or position
//   of a buffer replaces a waiting older one, never across its play or stop).
//   While nothing pulls (the device closed when idle), changes wait in the
//   queue for the first period after Play wakes the output.
// - Adding or dropping a buffer publishes a new immutable list of voices. The
//   old list, and a dropped buffer's voice and samples, are freed on the GUI
//   thread once no period in progress can still hold them.
// - Decoding (wav_decoder.h) may run on any thread; it touches no shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sound/output/audio_output.h"
#include "base/error_or.h"
#include "sound/engine/gain.h"
#include "sound/stretch/tempo_key.h"
#include "sound/files/wav_decoder.h"

namespace lumetta::sound {

class MixEngine;
class StretchedMix;
struct Voice;
struct Command;
enum class CommandKind : uint8_t;

struct DeviceOptions {
  int mix_rate_hz = 44100;  // the data set's own rate: its tracks need no conversion
  // 256 frames at 44.1 kHz is 5.8 ms: a switch made while playing is heard
  // within one period plus the ramp.
  int period_frames = 256;
  // Long enough that a full-scale step is a smooth fade, short enough to feel instant.
  double ramp_ms = 5.0;
  // What the sound server queues in front of the mix (see OutputSettings);
  // LUMETTA_AUDIO_BUFFER_MS overrides it.
  int buffer_ms = 40;
  // The live output's idle, retry, stall and close waits.
  OutputTimings output_timings;
};

class SoundBuffer;

class SoundDevice : public std::enable_shared_from_this<SoundDevice> {
 public:
  // Opens the default sound output through SDL, in the background. When none
  // can be opened (no sound card, no server yet) or it goes away later, the
  // mix plays on in silence against a real-time clock and the output is tried
  // again every second or two; is_silent() and output_state() say so.
  // Returns at once, before the first attempt: the output reports Silent
  // until it is in (output_state_changes() goes up then, whatever it found).
  static std::shared_ptr<SoundDevice> open_output(const DeviceOptions& options = {});
  // The same with another output library (tests stand one in for SDL).
  static std::shared_ptr<SoundDevice> open_output(const DeviceOptions& options, std::unique_ptr<OutputBackend> backend);
  // A device with no output at all: the mix is pulled with render().
  static std::shared_ptr<SoundDevice> open_offline(const DeviceOptions& options = {});

  ~SoundDevice();
  SoundDevice(const SoundDevice&) = delete;
  SoundDevice& operator=(const SoundDevice&) = delete;

  bool is_offline() const { return output_ == nullptr; }
  // True when nothing is heard now: offline, or the output is lost or missing.
  bool is_silent() const;
  // Why no output is in use, when none is; else empty.
  std::string fallback_reason() const;
  // "offline", "silent clock", or the driver of the device in use.
  std::string driver_name() const;
  int mix_rate_hz() const { return options_.mix_rate_hz; }
  // The period the device gave (the one asked for, when offline or silent).
  int period_frames() const;
  // The live output's state, for a window to tell the user (see
  // audio_output.h); lock-free. Offline devices report Silent.
  OutputState output_state() const;
  uint64_t output_state_changes() const;
  // Waits up to `limit` for the first attempt to open the output; true once
  // it is in (at once when offline). For tools and tests, not a window.
  bool wait_for_first_output_try(std::chrono::milliseconds limit) const;
  // Called on the output's own thread after every change of state.
  void set_output_status_callback(std::function<void(OutputState)> callback);
  // What the sound server is asked to queue in front of the mix (after
  // LUMETTA_AUDIO_BUFFER_MS), in milliseconds.
  int buffer_ms() const { return options_.buffer_ms; }
  // The settings its output opens with: another stream opened with them
  // (the calibration's clicks) sits behind the same server buffer.
  OutputSettings output_settings() const;
  int ramp_frames() const;

  // Decodes the whole file and makes a stopped buffer at position 0, volume 0, pan 0.
  ErrorOr<std::shared_ptr<SoundBuffer>> create_buffer_from_file(const std::string& path);
  // Makes a buffer from data decoded earlier (possibly on another thread).
  std::shared_ptr<SoundBuffer> create_buffer(std::shared_ptr<const SampleData> data);

  // Starts every buffer given on one and the same output frame (each from its
  // own current position). Null entries are skipped.
  void play_group(std::span<SoundBuffer* const> buffers);
  // Stops every buffer given on one and the same frame (each fading out over
  // one ramp), and rewinds them when asked.
  void stop_group(std::span<SoundBuffer* const> buffers, bool rewind);
  // Moves every buffer given to one mix-rate frame, on one output frame. A
  // playing buffer crossfades from where it was over one ramp, so a seek
  // never clicks; a stopped one starts there at its next play. With `play`,
  // each then plays on as resume_group() does (a track cut short that had
  // ended comes back when the frame lies within its data).
  void seek_group(std::span<SoundBuffer* const> buffers, int64_t position_frames, bool play);
  // Plays every buffer given on from where it stands, on one output frame,
  // fading in over one ramp: after stop_group(.., false) this is a pause
  // undone, no frame lost or repeated. A buffer that played to its end stays stopped.
  void resume_group(std::span<SoundBuffer* const> buffers);
  // A count-in: `lead` (a buffer outside the group, such as a count-in's
  // clicks) plays from its start, and every buffer given from
  // `position_frames` exactly `delay_frames` output frames after the lead's
  // first, all planned in one change. What played of the group fades out at
  // once; the group then waits, silent and still (playing, at
  // `position_frames`), and comes in on one frame, fading in over one ramp.
  // A stop or pause in the wait ends it (a resume plays at once), a seek
  // moves where the group comes in. `lead` may be null.
  void play_group_after(std::span<SoundBuffer* const> buffers, int64_t position_frames, int64_t delay_frames,
                        SoundBuffer* lead);
  // Ends every buffer given as playing to its end does (what plays fades
  // out, the cursor goes back to 0, reached_end() is true).
  void finish_group(std::span<SoundBuffer* const> buffers);
  // Loops every buffer given over the mix-rate frames [start, end): when
  // `reference` (one of them) reaches `end` while playing, they all wrap to
  // `start` on the same output frame, crossfading over one ramp. While the
  // reference is at or beyond `end` it wraps at once. A buffer that ran out
  // of data before `end` starts again with the others. Only one loop at a
  // time: a new one replaces it. end <= start clears it.
  void set_loop(std::span<SoundBuffer* const> buffers, const SoundBuffer& reference, int64_t start_frames,
                int64_t end_frames);
  // Puts `buffer`, made while the song may be playing, in step with
  // `reference` (the buffer followed, see follow()): from the next period it
  // stands where the reference stands, plays when it plays (fading in) and
  // loops when it loops, on the very same frames; from then on it takes the
  // group calls with the others.
  void join_song(SoundBuffer& buffer, const SoundBuffer& reference);

  // ---- Tempo and key ----
  // The buffer whose cursor is the song's position (track 11): what a
  // stretched mix reports as heard. Null for none.
  void follow(const SoundBuffer* reference);
  // Tempo and key of everything played from now on; heard after the
  // stretcher's delay (plus at most RunAheadStretcher::kRunAheadMs on an
  // output with no sound server in front of it). The first one other than
  // 100 %/0 puts the stretcher in the output's path (made here, on the
  // caller's thread, where it runs chosen by the output then); until then
  // the mix is pulled from the engine as it always was. At 100 %/0 the
  // stretcher passes the mix on bit for bit, with no latency of its own.
  // Within the ranges of sound/stretch/tempo_key.h.
  void set_tempo_key(TempoKey tempo_key);
  TempoKey tempo_key() const;
  // True once the output goes through the stretcher and has pulled through
  // it: heard_song_frame() is then the song frame being heard, which lags
  // the engine's cursor by the stretcher's delay while stretching.
  bool follows_stretcher() const;
  int64_t heard_song_frame() const;

  // Mixes the next `frames` frames into `out` (interleaved stereo float), by
  // the same code the output runs. Only for offline devices: on a live
  // output the output pulls the mix, and this writes silence.
  // True while anything played or faded out in those frames.
  bool render(float* out, int64_t frames);
  // Frames mixed so far: the one clock every voice follows. Through the
  // stretcher these are the engine's frames (the input), not output frames.
  int64_t frames_rendered() const;

  // The output's pace as of the last pull of the mix: output frame f was
  // handed over at pace_line_ns + f / mix_rate_hz on the steady clock (the
  // earliest line through the pulls of the last second); frames_pulled
  // output frames had been pulled after it, when the engine had rendered
  // frames_rendered_after. steady_ns: when it ran. Nothing before the first
  // pull. Lock-free.
  struct PullMark {
    int64_t steady_ns = 0;
    int64_t pace_line_ns = 0;
    int64_t frames_pulled = 0;
    int64_t frames_rendered_after = 0;
  };
  std::optional<PullMark> last_pull() const;

 private:
  explicit SoundDevice(const DeviceOptions& options);
  void start_output(std::unique_ptr<OutputBackend> backend);
  // Whether the stretcher runs in the pull itself rather than ahead of it
  // on a thread of its own (sound/stretch/mix_stretch.h).
  bool stretches_in_pull() const;
  // One command of `kind` for every buffer of a group (a hole is passed over).
  std::vector<Command> group_commands(std::span<SoundBuffer* const> buffers, CommandKind kind,
                                      int64_t position_frames = 0) const;

  DeviceOptions options_;
  std::shared_ptr<MixEngine> engine_;
  // What the output pulls (the engine, and the stretcher once there is
  // one), shared with the output's mix.
  struct MixPath;
  std::shared_ptr<MixPath> path_;
  // Buffers reach it to wake it at Play; it goes before the engine.
  std::shared_ptr<AudioOutput> output_;
};

// One whole track in memory. Positions and sizes are in the file's own bytes
// (frames x the file's bytes per frame), also when the track was converted
// to the mix rate. Dropping the last reference stops it and frees it.
class SoundBuffer {
 public:
  ~SoundBuffer();
  SoundBuffer(const SoundBuffer&) = delete;
  SoundBuffer& operator=(const SoundBuffer&) = delete;

  // Plays once from the current position and stops by itself at the end,
  // where the cursor goes back to 0.
  void play();
  // Halts where it is; does not rewind. What was playing fades out over one
  // ramp, so a stop never clicks.
  void stop();
  // Rounds down to a whole frame; a position past the end is an error.
  ErrorOr<void> set_current_position(uint64_t position_bytes);
  uint64_t current_position_bytes() const;
  // The same in frames at the mix rate, the unit of seeks and loops.
  int64_t current_position_frames() const;
  // The data's length at the mix rate: where the buffer ends.
  int64_t frames() const { return data_->frames; }

  // Levels in hundredths of a dB, heard within one period, ramped so they never click.
  ErrorOr<void> set_volume(int32_t hundredths_db);
  ErrorOr<void> set_pan(int32_t hundredths_db);
  int32_t volume() const { return volume_; }
  int32_t pan() const { return pan_; }

  // The buffer's size in the file's own bytes: where the cursor stands at the end.
  uint64_t buffer_bytes() const { return data_->file_bytes(); }
  bool is_playing() const;
  // True once the buffer has played to its end, until the next play() or position change.
  bool reached_end() const;
  const SampleData& data() const { return *data_; }
  // The same data, shared: it never changes, so it may be read on another
  // thread (a save of the mix) while this buffer plays.
  std::shared_ptr<const SampleData> shared_data() const { return data_; }

 private:
  friend class SoundDevice;
  SoundBuffer(std::shared_ptr<MixEngine> engine, std::weak_ptr<AudioOutput> output,
              std::shared_ptr<const SampleData> data);
  void apply_levels();
  void send(CommandKind kind, int64_t position_frames = 0);

  std::shared_ptr<MixEngine> engine_;
  std::weak_ptr<AudioOutput> output_;
  std::shared_ptr<const SampleData> data_;
  Voice* voice_;  // owned by the engine, which frees it once no render can reach it
  int32_t volume_ = 0;
  int32_t pan_ = 0;
};

}  // namespace lumetta::sound
