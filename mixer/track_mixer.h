// The twelve track buffers of the current song and everything done to them:
// the sound device, loading a song, the default mix, singers on and off,
// stage positions, play and stop of all tracks together, seek, pause and
// the A-B loop, position and end.
//
// All calls come from one thread, the owner's (the window thread). A load
// decodes on worker threads, but its hooks and every change to the tracks
// happen on the owner's thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/song_catalogue.h"
#include "mixer/singer_level.h"
#include "sound/engine/gain.h"
#include "sound/device/sound_device.h"
#include "sound/stretch/tempo_key.h"

namespace lumetta {

// Where a singer stands; the index of its button in a row (left, centre, right).
enum class StagePosition { Left = 0, Centre = 1, Right = 2 };
inline constexpr std::array<int32_t, 3> kStagePan = {sound::kPanLeft, sound::kPanCentre, sound::kPanRight};

struct TrackFailure {
  TrackIndex track = 0;
  std::string file;
  std::string reason;
};

// A track whose file holds less sample data than its header declares: it
// loads and plays what there is, and ends early.
struct TrackCutShort {
  TrackIndex track = 0;
  std::string file;
  uint64_t declared_bytes = 0;
  uint64_t present_bytes = 0;
};

struct LoadReport {
  // A newer load (or a release) started from inside one of this load's hooks:
  // this load stopped at once and left the tracks to the newer one. Only
  // load_song() returns such a report; an abandoned start_load() is silent.
  bool abandoned = false;
  std::vector<TrackFailure> failures;  // in track order
  std::vector<TrackCutShort> cut_short;  // in track order
  // Track 11 loaded, so the song has an end position and can be played.
  bool playable = false;
};

// What a load tells its owner, always on the owner's thread and in track
// order 0 to 11. A cancelled load calls none of them any more.
struct LoadHooks {
  // Track t is taken: its file is decoded (or failed) and is about to become its buffer.
  std::function<void(TrackIndex)> before;
  // Track t's buffer is in place, or the error says which file failed and why
  // (the track is then left empty).
  std::function<void(TrackIndex, const ErrorOr<void>&)> after;
  // The load ran to its end: the default mix is set and the end position known.
  std::function<void(const LoadReport&)> done;
};

// An A-B loop in frames at the mix rate: [a_frame, b_frame).
struct LoopRange {
  int64_t a_frame = 0;
  int64_t b_frame = 0;
  friend bool operator==(const LoopRange&, const LoopRange&) = default;
};

// Shorter loops are refused: below half a second a repeat is a stutter, not
// a phrase to practise.
inline constexpr double kShortestLoopSeconds = 0.5;

// Why a loop was refused, as a value a window can put in a word of its own.
enum class LoopRefusal {
  NoSong,            // no song with a track 11 is loaded
  StartsBeforeSong,  // A before 0
  EndNotAfterStart,  // B before A, or on it
  EndPastSong,       // B past the song's end
  TooShort,          // shorter than kShortestLoopSeconds
  NoStart,           // B asked for with neither a loop nor an A awaiting it
};

// The mixer's answer to a loop asked for: set, or refused with the reason
// as a value and as a readable text (ok() and error(), as an ErrorOr<void>).
class [[nodiscard]] LoopAnswer {
 public:
  LoopAnswer() = default;
  LoopAnswer(LoopRefusal refusal, std::string why) : refusal_(refusal), error_(Error::of(std::move(why))) {}

  bool ok() const { return !refusal_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only when refused.
  LoopRefusal refusal() const { return *refusal_; }
  const Error& error() const { return error_; }

 private:
  std::optional<LoopRefusal> refusal_;
  Error error_;
};

struct PollResult {
  uint64_t play_cursor_bytes = 0;
  bool ended = false;
};

// Queues a task to run on the thread that owns the mixer (the window thread).
// The load calls it from its worker threads: it must only queue the task,
// never run it there.
using PostToOwner = std::function<void(std::function<void()>)>;

// Turns a track file into samples; the load runs it on its worker threads.
using TrackDecoder = std::function<ErrorOr<std::shared_ptr<const sound::SampleData>>(
    const std::string& path, const sound::DecodeOptions& options)>;

// A song's twelve tracks decoded by their owner, and what each is called.
struct PreparedTracks {
  std::array<std::shared_ptr<const sound::SampleData>, kTrackCount> tracks;
  std::array<std::string, kTrackCount> files;
  std::array<int32_t, kTrackCount> trim{};
};

class TrackMixer {
 public:
  // `decoder` is the WAV decoder unless a test stands in a slow or failing disk.
  explicit TrackMixer(const SongCatalogue& catalogue, TrackDecoder decoder = sound::decode_wav_file);
  ~TrackMixer();
  TrackMixer(const TrackMixer&) = delete;
  TrackMixer& operator=(const TrackMixer&) = delete;

  // Opens the default sound output. Without one (none yet, or lost later)
  // the mix plays on in silence against a real-time clock while the output
  // is tried again; device()->output_state() tells, once the first attempt
  // (made in the background) is in.
  void open_device(const sound::DeviceOptions& options = {});
  // The same on another output library (tests stand in a device).
  void open_device(const sound::DeviceOptions& options, std::unique_ptr<sound::OutputBackend> backend);
  // A device that plays nothing by itself: the mix is pulled with device()->render().
  void open_offline_device(const sound::DeviceOptions& options = {});
  sound::SoundDevice* device() const { return device_.get(); }

  // Starts loading the twelve tracks of song s and returns at once. The old
  // song is dropped now; the new tracks are decoded on worker threads and
  // each is handed to the owner's thread through `post`, one task per track
  // in track order, so the owner's events run between two tracks. Then the
  // default mix is set (singers silent and centred, track 10 on hard left,
  // track 11 on hard right) and hooks.done runs. A track that fails is left
  // empty and reported. A newer load, cancel_load() or release() cancels
  // this one: from then on it calls neither `post` nor a hook.
  void start_load(SongIndex s, LoadHooks hooks, PostToOwner post);
  // The same load from tracks decoded already (a song of part files,
  // mixer/part_tracks.h): each is handed over as a posted task in track
  // order with the same hooks. A null track is no part of the song: it is
  // left empty and `after` gets an error, but it is no failure of the
  // report. `trim` (hundredths of a dB, at most 0) is added to each track's
  // volume until the next load: a part's own level and the song's headroom,
  // so playback and a save hear the same.
  void start_load(PreparedTracks tracks, LoadHooks hooks, PostToOwner post);
  // Drops the song now (a part song about to be decoded elsewhere), so
  // memory never holds two songs; a running load is cancelled.
  void drop_song();
  // Cancels the running load, if any; it leaves the tracks as they stand.
  void cancel_load();
  bool is_loading() const { return running_load_ != nullptr; }
  // The same load, run to its end before returning: the posted tasks run on
  // the calling thread. For callers without an event loop of their own.
  LoadReport load_song(SongIndex s, LoadHooks hooks = {});

  // A track without a buffer (none loaded yet, or its file failed) is left
  // as it is, and the error says so. A singer switched on is heard at its level.
  ErrorOr<void> switch_track(TrackIndex t, bool on);
  bool is_on(TrackIndex t) const { return t >= 0 && t < kTrackCount && on_[static_cast<size_t>(t)]; }
  // How loud singer t is heard while switched on (singer_level.h), kept while
  // it is switched off; ramped as every volume change is. A load sets every
  // level full again. Nothing for a track that is not a singer.
  void set_singer_level(TrackIndex t, SingerLevel level);
  const SingerLevels& singer_levels() const { return levels_; }
  // Singer t full, every other switched-on singer at soft_db (focus_levels).
  void focus_singer(TrackIndex t, int soft_db = SingerLevel::kFocusSoftDb);
  void pan_singer(TrackIndex t, StagePosition position);
  // Start, or stop and rewind, every track on one and the same output frame.
  // Play after pause() resumes as resume() does.
  void play_all();
  void stop_all();
  // Track 11's play cursor, and whether it has played to its end. While
  // stretching, both as heard: the cursor lags the engine's by the
  // stretcher's delay, and the end comes when the last frame is heard.
  PollResult poll();

  // ---- Seek, pause and the A-B loop ----
  // Positions are frames at the mix rate, of track 11, which every track
  // follows in lockstep; every change moves all twelve on one output frame.
  //
  // Where track 11 stands (end_frames() once it has played to its end), and
  // where it ends; 0 without a track 11.
  int64_t position_frames() const;
  int64_t end_frames() const;
  int sample_rate_hz() const;
  // The song frame handed to the output at `steady_ns` (a time of the steady
  // clock a moment ago or now), to the frame, on the output's pace as of its
  // last pull (SoundDevice::last_pull):
  // where a take sung at that moment belongs. Only while the song plays at
  // 100 %/0 (through the stretcher the output lags by its delay, which
  // position_frames() accounts for) and the output pulls at its pace;
  // nothing otherwise, and the caller takes position_frames().
  std::optional<int64_t> song_frame_handed_at(int64_t steady_ns) const;
  // Moves every track to `frame` (clamped at 0). Playing: a crossfade of
  // one ramp, no click, and play goes on there. Stopped or paused: Play or
  // resume() starts there. At or past the end: the song ends as reaching
  // the end does (stopped, cursor at 0, poll() says ended), loop or not.
  // While a loop is set, a seek beyond B lands on A (the loop holds).
  // Returns where the song now stands, as it will be heard (the position
  // heard through the stretcher catches up a moment later): the frame,
  // clamped to the song, A for a seek beyond B while looping, end_frames()
  // at or past the end; 0 without a song.
  int64_t seek_to_frame(int64_t frame);
  // Stops every track on one frame without rewinding (a fade of one ramp);
  // resume() plays on from that frame, fading in. Nothing when not playing.
  void pause();
  void resume();
  bool is_paused() const { return paused_; }
  // Loops [a_frame, b_frame) until clear_loop(): every track wraps from B
  // to A on one frame, with a crossfade, and the song never ends by itself.
  // Set while playing beyond B, the tracks wrap to A at once. Refused, with
  // the reason and nothing changed, when B is not after A, A is before the
  // start, B is past the end, the loop is shorter than kShortestLoopSeconds,
  // or no song is loaded. A new load clears it, and a loop set drops an A
  // awaiting its B.
  LoopAnswer set_loop(int64_t a_frame, int64_t b_frame);
  // The loop a point at a time, as a person sets it while listening.
  // A: with a loop running, moves its start (refused as set_loop refuses);
  // else `frame` becomes the start awaiting its end (no loop yet).
  LoopAnswer set_loop_start(int64_t frame);
  // B: with a loop running, moves its end; with a start awaiting, loops
  // from it (a refusal keeps the start awaiting a B that fits); else
  // refused (NoStart).
  LoopAnswer set_loop_end(int64_t frame);
  std::optional<int64_t> loop_start_awaiting_end() const { return loop_start_awaiting_end_; }
  // Playback goes on straight through B; an A awaiting its B is dropped too.
  void clear_loop();
  std::optional<LoopRange> loop() const { return loop_; }
  // ---- Count-in ----
  // Plays `clicks` (interleaved stereo at the mix rate: a count-in,
  // practice/count_in.h) from its start, and every track from `frame` on the
  // frame right after the clicks' last, both planned on one output frame:
  // the song comes in on the beat. Until then the song stands at `frame`,
  // silent, as playing; what played before fades out at once, and the song
  // fades in over one ramp. Stopped, paused or playing alike. A stop or a
  // pause silences the clicks too (a resume then plays at once); a seek
  // moves where the song comes in. The same clicks again reuse their buffer.
  void play_after_count_in(int64_t frame, std::span<const float> clicks);
  // ---- Tempo and key ----
  // Tempo and key of the whole mix, within the ranges of
  // sound/stretch/tempo_key.h (the window's boxes keep it there). At 100 %
  // and key 0 the mix is played untouched; otherwise
  // it goes through one stretcher after the tracks are summed. Kept across
  // loads and seeks.
  void set_tempo_key(sound::TempoKey tempo_key);
  sound::TempoKey tempo_key() const { return tempo_key_; }
  uint64_t end_position_bytes() const { return end_position_bytes_; }
  // The time a position of track 11 stands for, in seconds of its file; 0
  // while there is no track 11.
  double seconds_at(uint64_t position_bytes) const;
  // Drops the track buffers, then the device. Silences everything at once.
  void release();

  bool has_buffer(TrackIndex t) const;
  const sound::SoundBuffer* buffer(TrackIndex t) const;
  // The same, to move or change one track by itself (tests and benchmarks).
  sound::SoundBuffer* buffer(TrackIndex t) { return const_cast<sound::SoundBuffer*>(std::as_const(*this).buffer(t)); }

  // The file each track was last loaded from.
  const std::array<std::string, kTrackCount>& track_files() const { return track_files_; }

  // ---- A take: your own voice as a thirteenth track ----
  // Beside the twelve, the take (mixer/song_take.h: placed on the song's
  // time) plays through the same engine: it follows play, stop, pause, seek,
  // the loop, the tempo and the key on the very frames the tracks do, and
  // its level and stage position glide as theirs do. Set while the song
  // plays, it joins at the song's position and fades in. Refused (false)
  // without a song; a new song, or release(), drops it.
  bool set_take(std::shared_ptr<const sound::SampleData> take);
  void clear_take();
  bool has_take() const { return take_ != nullptr; }
  const sound::SoundBuffer* take_buffer() const { return take_.get(); }
  // Heard or not, how loud (as a singer's level) and where: kept across takes.
  void switch_take(bool on);
  bool take_on() const { return take_on_; }
  void set_take_level(SingerLevel level);
  SingerLevel take_level() const { return take_level_; }
  void pan_take(StagePosition position);
  StagePosition take_position() const { return take_position_; }

 private:
  struct LoadJob;
  // The twelve tracks, then the take (null entries are passed over).
  std::array<sound::SoundBuffer*, kTrackCount + 1> raw_buffers() const;
  void apply_take_levels();
  void take_track(LoadJob& job, TrackIndex t, ErrorOr<std::shared_ptr<const sound::SampleData>> decoded);
  void finish_load(LoadJob& job);
  void reap_retired_loads(bool wait);
  void take_device();
  std::shared_ptr<LoadJob> begin_load(LoadHooks hooks, PostToOwner post);
  // While the stretcher is in the output's path and the song plays (or has
  // played to its end in the engine but not yet been heard to it): the song
  // frame being heard. Else nullopt: the cursor is the position.
  std::optional<int64_t> heard_frame() const;

  const SongCatalogue& catalogue_;
  TrackDecoder decoder_;
  std::shared_ptr<sound::SoundDevice> device_;
  // The track's volume as the switch and the level make it.
  int32_t volume_of(TrackIndex t) const;

  std::array<std::string, kTrackCount> track_files_;
  std::array<bool, kTrackCount> on_{};
  // Added to each track's volume (PreparedTracks::trim); 0 for a data folder's song.
  std::array<int32_t, kTrackCount> trim_{};
  SingerLevels levels_{};
  std::array<std::shared_ptr<sound::SoundBuffer>, kTrackCount> buffers_;
  // The count-in's clicks, and the ones before them while they may still
  // fade out (dropped at the next change of clicks).
  std::shared_ptr<sound::SoundBuffer> clicks_, old_clicks_;
  void silence_clicks();
  std::shared_ptr<sound::SoundBuffer> take_;
  std::shared_ptr<sound::SoundBuffer> retired_take_;  // fading out, until the next change
  bool take_on_ = true;
  SingerLevel take_level_;
  StagePosition take_position_ = StagePosition::Centre;
  uint64_t end_position_bytes_ = 0;
  uint64_t last_play_cursor_bytes_ = 0;
  bool paused_ = false;
  bool moved_while_paused_ = false;  // a seek since the pause: its cursor is the position
  std::optional<LoopRange> loop_;
  std::optional<int64_t> loop_start_awaiting_end_;
  sound::TempoKey tempo_key_;
  std::shared_ptr<LoadJob> running_load_;
  // Cancelled loads whose workers may still be inside a decode (a slow disk):
  // nobody waits for them until they are done, or until the mixer goes.
  std::vector<std::shared_ptr<LoadJob>> retired_loads_;
};

}  // namespace lumetta
