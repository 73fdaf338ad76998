#include "mixer/song_export.h"

#include <vector>

namespace lumetta {

void apply_choices(SongMixSnapshot& snapshot, const SingerChoices& choices) {
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    snapshot.volume[t] = choices.on[t] ? VolumeOn : VolumeOff;
    snapshot.pan[t] = kStagePan[static_cast<size_t>(choices.position[t])];
  }
  snapshot.volume[kAccompanimentLeft] = VolumeOn;
  snapshot.pan[kAccompanimentLeft] = PanLeft;
  snapshot.volume[kAccompanimentRight] = VolumeOn;
  snapshot.pan[kAccompanimentRight] = PanRight;
}

SongMixSnapshot snapshot_of(const TrackMixer& mixer) {
  SongMixSnapshot snapshot;
  if (const sound::SoundDevice* device = mixer.device()) snapshot.sample_rate_hz = device->mix_rate_hz();
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    const sound::SoundBuffer* buffer = mixer.buffer(t);
    if (!buffer) continue;
    snapshot.tracks[t] = buffer->shared_data();
    snapshot.volume[t] = buffer->volume();
    snapshot.pan[t] = buffer->pan();
  }
  if (snapshot.tracks[kAccompanimentRight]) snapshot.end_frames = snapshot.tracks[kAccompanimentRight]->frames;
  return snapshot;
}

std::array<sound::StereoGain, kTrackCount> gains_of(const SongMixSnapshot& snapshot) {
  std::array<sound::StereoGain, kTrackCount> gains{};
  for (TrackIndex t = 0; t < kTrackCount; ++t) gains[t] = sound::stereo_gain(snapshot.volume[t], snapshot.pan[t]);
  return gains;
}

ErrorOr<void> save_song_mix(const SongMixSnapshot& snapshot, const SaveTarget& target,
                            const sound::MixProgress& progress, const std::atomic<bool>* cancel) {
  if (!snapshot.playable()) return Error::at(target.path, "no song is loaded to save");
  sound::WriterOptions options = target.options;
  options.sample_rate_hz = snapshot.sample_rate_hz;
  options.channels = 2;
  auto writer = sound::SoundFileWriter::create(target.path, options);
  if (!writer) return writer.error();
  std::vector<std::unique_ptr<sound::TrackBlocks>> blocks(kTrackCount);
  std::array<sound::TrackBlocks*, kTrackCount> tracks{};
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    if (!snapshot.tracks[t]) continue;
    blocks[t] = sound::blocks_from_memory(snapshot.tracks[t]);
    tracks[t] = blocks[t].get();
  }
  const auto gains = gains_of(snapshot);
  return sound::mix_song_to_file(tracks, gains, snapshot.end_frames, *writer.value(), progress, cancel);
}

}  // namespace lumetta
