#include "mixer/song_export.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace lumetta {

void apply_choices(SongMixSnapshot& snapshot, const SingerChoices& choices) {
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    snapshot.volume[t] = choices.on[t] ? sound::kVolumeMax : sound::kVolumeMin;
    snapshot.pan[t] = kStagePan[static_cast<size_t>(choices.position[t])];
  }
  snapshot.volume[kAccompanimentLeft] = sound::kVolumeMax;
  snapshot.pan[kAccompanimentLeft] = sound::kPanLeft;
  snapshot.volume[kAccompanimentRight] = sound::kVolumeMax;
  snapshot.pan[kAccompanimentRight] = sound::kPanRight;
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

namespace {

// The tracks a mix reads, whichever sources they come from; a null track is silent.
struct OpenedSong {
  std::array<std::unique_ptr<sound::TrackBlocks>, kTrackCount> blocks;
  std::array<int32_t, kTrackCount> volume{};
  std::array<int32_t, kTrackCount> pan{};
  int64_t end_frames = 0;
  int sample_rate_hz = 0;
};

ErrorOr<OpenedSong> open_song(const SongMixSnapshot& snapshot, const SaveTarget& target) {
  if (!snapshot.playable()) return Error::at(target.path, "no song is loaded to save");
  OpenedSong song;
  for (TrackIndex t = 0; t < kTrackCount; ++t)
    if (snapshot.tracks[t]) song.blocks[t] = sound::blocks_from_memory(snapshot.tracks[t]);
  song.volume = snapshot.volume;
  song.pan = snapshot.pan;
  song.end_frames = snapshot.end_frames;
  song.sample_rate_hz = snapshot.sample_rate_hz;
  return song;
}

// Every track is opened and checked before anything is written, so a broken
// song fails naming each broken track and leaves no file behind.
ErrorOr<OpenedSong> open_song(const SongFiles& files, const SaveTarget&) {
  std::error_code error;
  if (!std::filesystem::is_directory(files.data_folder, error))
    return Error::of("data folder \"" + files.data_folder + "\" does not exist or is not a folder");
  const SongCatalogue catalogue(files.data_folder);
  OpenedSong song;
  std::string failures;
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    const std::string file = catalogue.track_file_name(files.song, t);
    auto reader = sound::TrackReader::open(file, {files.sample_rate_hz, nullptr});
    if (!reader) {
      failures += "\n  track " + std::to_string(t) + " (" + file + "): " + reader.error().why;
      continue;
    }
    if (t == kAccompanimentRight) song.end_frames = reader.value()->frames();
    song.blocks[t] = sound::blocks_from_reader(std::move(reader).value());
  }
  if (!failures.empty()) return Error::of("song " + std::to_string(files.song) + " could not be loaded:" + failures);
  SongMixSnapshot levels;
  apply_choices(levels, files.singers);
  song.volume = levels.volume;
  song.pan = levels.pan;
  song.sample_rate_hz = files.sample_rate_hz;
  return song;
}

}  // namespace

ErrorOr<void> export_song_mix(const ExportRequest& request, const sound::MixProgress& progress,
                              const std::atomic<bool>* cancel) {
  const SaveTarget& target = request.target;
  auto opened = std::visit([&](const auto& sources) { return open_song(sources, target); }, request.sources);
  if (!opened) return opened.error();
  OpenedSong& song = opened.value();

  sound::WriterOptions options = target.options;
  options.sample_rate_hz = song.sample_rate_hz;
  options.channels = 2;
  auto writer = target.descriptor >= 0
                    ? sound::SoundFileWriter::to_descriptor(target.descriptor, target.path, options, song.end_frames)
                    : sound::SoundFileWriter::create(target.path, options);
  if (!writer) return writer.error();
  std::array<sound::TrackBlocks*, kTrackCount> tracks{};
  std::array<sound::StereoGain, kTrackCount> gains{};
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    tracks[t] = song.blocks[t].get();
    gains[t] = sound::stereo_gain(song.volume[t], song.pan[t]);
  }
  return sound::mix_song_to_file(tracks, gains, song.end_frames, *writer.value(), progress, cancel);
}

}  // namespace lumetta
