// The twelve track buffers of the current song and everything done to them:
// the sound device, loading a song, the default mix, singers on and off,
// stage positions, play and stop of all tracks together, position and end.
//
// All calls come from one thread (the window thread). A load may decode on
// worker threads, but its hooks and every change to the tracks happen on the
// caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/song_catalogue.h"
#include "sound/sound_library.h"

namespace lumetta {

// Levels in hundredths of a decibel.
inline constexpr int32_t VolumeOn = 0;
inline constexpr int32_t VolumeOff = -10000;  // silence
inline constexpr int32_t PanLeft = -10000;    // left channel only
inline constexpr int32_t PanCentre = 0;
inline constexpr int32_t PanRight = 10000;    // right channel only

// Where a singer stands; the index of its button in a row (left, centre, right).
enum class StagePosition { Left = 0, Centre = 1, Right = 2 };
inline constexpr std::array<int32_t, 3> kStagePan = {PanLeft, PanCentre, PanRight};

// Volume, pan and frequency control on a static buffer.
inline constexpr uint32_t kBufferDescFlags = 0xE2;

struct BufferDescRecord {
  uint32_t flags = 0;
};
struct BufferCapsRecord {
  uint64_t buffer_bytes = 0;  // the song's end position
};
struct PlayCursorsRecord {
  uint64_t play_cursor_bytes = 0;
};

struct TrackFailure {
  TrackIndex track = 0;
  std::string file;
  std::string reason;
};

// Hooks run on the caller's thread, in track order 0 to 11.
struct LoadHooks {
  std::function<void(TrackIndex)> before;  // before the track's buffer is made
  std::function<void(TrackIndex)> after;   // after it is made (or emptied)
  // Called every few milliseconds while a track is still being decoded, so
  // the caller can keep its window alive on a slow disk.
  std::function<void()> waiting;
};

struct LoadReport {
  // A newer load (or a release) started from inside one of this load's hooks:
  // this load stopped at once and left the tracks to the newer one.
  bool abandoned = false;
  std::vector<TrackFailure> failures;  // in track order
  // Track 11 loaded, so the song has an end position and can be played.
  bool playable = false;
};

struct PollResult {
  uint64_t play_cursor_bytes = 0;
  bool ended = false;
};

// Turns a track file into samples; the load runs it on its worker threads.
using TrackDecoder = std::function<ErrorOr<std::shared_ptr<const sound::SampleData>>(
    const std::string& path, const sound::DecodeOptions& options)>;

class TrackMixer {
 public:
  // `decoder` is the WAV decoder unless a test stands in a slow or failing disk.
  explicit TrackMixer(const SongCatalogue& catalogue, TrackDecoder decoder = sound::decode_wav_file);
  ~TrackMixer();
  TrackMixer(const TrackMixer&) = delete;
  TrackMixer& operator=(const TrackMixer&) = delete;

  // Opens the default sound output (silently falling back to SDL's dummy
  // driver when there is none; device()->is_silent() tells).
  ErrorOr<void> open_device(const sound::DeviceOptions& options = {});
  // A device that plays nothing by itself: the mix is pulled with device()->render().
  void open_offline_device(const sound::DeviceOptions& options = {});
  sound::SoundDevice* device() const { return device_.get(); }

  // Loads the twelve tracks of song s and sets the default mix: singers
  // silent and centred, track 10 on hard left, track 11 on hard right.
  // A track that fails to load is left empty and reported.
  LoadReport load_song(SongIndex s, const LoadHooks& hooks = {});

  void switch_track(TrackIndex t, bool on);
  void pan_singer(TrackIndex t, StagePosition position);
  // Start, or stop and rewind, every track on one and the same output frame.
  void play_all();
  void stop_all();
  // Track 11's play cursor, and whether it has played to its end.
  PollResult poll();
  uint64_t end_position_bytes() const { return BufferCaps_.buffer_bytes; }
  // Drops the track buffers, then the device. Silences everything at once.
  void release();

  bool has_buffer(TrackIndex t) const;
  const sound::SoundBuffer* buffer(TrackIndex t) const;

  const BufferDescRecord& BufferDesc() const { return BufferDesc_; }
  const std::array<std::string, kTrackCount>& TrackFiles() const { return TrackFiles_; }
  const std::array<std::shared_ptr<sound::SoundBuffer>, kTrackCount>& TrackBuffers() const { return TrackBuffers_; }
  const BufferCapsRecord& BufferCaps() const { return BufferCaps_; }
  const PlayCursorsRecord& PlayCursors() const { return PlayCursors_; }

 private:
  struct LoadJob;
  std::array<sound::SoundBuffer*, kTrackCount> raw_buffers() const;
  void cancel_running_load();

  const SongCatalogue& catalogue_;
  TrackDecoder decoder_;
  std::shared_ptr<sound::SoundDevice> device_;
  BufferDescRecord BufferDesc_;
  std::array<std::string, kTrackCount> TrackFiles_;
  std::array<std::shared_ptr<sound::SoundBuffer>, kTrackCount> TrackBuffers_;
  BufferCapsRecord BufferCaps_;
  PlayCursorsRecord PlayCursors_;
  uint64_t load_generation_ = 0;
  std::shared_ptr<LoadJob> running_load_;
};

}  // namespace lumetta
