#include "mixer/song_export.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include "mixer/song_time.h"
#include "sound/files/reader_blocks.h"
#include "sound/stretch/offline_stretch.h"

namespace lumetta {

void apply_choices(SongMixSnapshot& snapshot, const SingerChoices& choices) {
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    snapshot.volume[t] = choices.on[t] ? choices.level[t].volume() : sound::kVolumeMin;
    snapshot.pan[t] = kStagePan[static_cast<size_t>(choices.position[t])];
  }
  snapshot.volume[kAccompanimentLeft] = sound::kVolumeMax;
  snapshot.pan[kAccompanimentLeft] = sound::kPanLeft;
  snapshot.volume[kAccompanimentRight] = sound::kVolumeMax;
  snapshot.pan[kAccompanimentRight] = sound::kPanRight;
}

TakeInMix take_in_mix(std::shared_ptr<const sound::SampleData> data, bool on, SingerLevel level, StagePosition position) {
  return {std::move(data), on ? level.volume() : sound::kVolumeMin, kStagePan[static_cast<size_t>(position)]};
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
  if (const sound::SoundBuffer* take = mixer.take_buffer())
    snapshot.take = {take->shared_data(), take->volume(), take->pan()};
  return snapshot;
}

namespace {

// The twelve tracks and the take, the take last as the engine sums it.
constexpr int kMixedTracks = kTrackCount + 1;
constexpr int kTakeTrack = kTrackCount;

// The tracks a mix reads, whichever sources they come from; a null track is silent.
struct OpenedSong {
  std::array<std::unique_ptr<sound::TrackBlocks>, kMixedTracks> blocks;
  std::array<int32_t, kMixedTracks> volume{};
  std::array<int32_t, kMixedTracks> pan{};
  int64_t end_frames = 0;
  int sample_rate_hz = 0;
};

void add_take(OpenedSong& song, const TakeInMix& take) {
  if (!take.data) return;
  song.blocks[kTakeTrack] = sound::blocks_from_memory(take.data);
  song.volume[kTakeTrack] = take.volume;
  song.pan[kTakeTrack] = take.pan;
}

ErrorOr<OpenedSong> open_song(const SongMixSnapshot& snapshot, const SaveTarget& target) {
  if (!snapshot.playable()) return Error::at(target.path, "no song is loaded to save");
  OpenedSong song;
  for (TrackIndex t = 0; t < kTrackCount; ++t)
    if (snapshot.tracks[t]) song.blocks[t] = sound::blocks_from_memory(snapshot.tracks[t]);
  std::copy(snapshot.volume.begin(), snapshot.volume.end(), song.volume.begin());
  std::copy(snapshot.pan.begin(), snapshot.pan.end(), song.pan.begin());
  add_take(song, snapshot.take);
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
  std::copy(levels.volume.begin(), levels.volume.end(), song.volume.begin());
  std::copy(levels.pan.begin(), levels.pan.end(), song.pan.begin());
  add_take(song, files.take);
  song.sample_rate_hz = files.sample_rate_hz;
  return song;
}

using OpenedSongOr = ErrorOr<OpenedSong>;

OpenedSongOr open_sources(const MixSources& sources, const SaveTarget& target) {
  return std::visit([&](const auto& kind) { return open_song(kind, target); }, sources);
}

// The part asked for, within the song; an error (naming the song's length) otherwise.
ErrorOr<std::pair<int64_t, int64_t>> part_of(const FrameRange& range, int64_t end_frames, int sample_rate_hz,
                                             const std::string& path) {
  if (range.whole_song()) return std::pair<int64_t, int64_t>{0, end_frames};  // even an empty one, as always
  const int64_t from = range.from_frames;
  const int64_t to = range.to_frames.value_or(end_frames);
  const std::string song = " (the song lasts " + minutes_seconds_tenths(end_frames, sample_rate_hz) + ")";
  if (from < 0 || from >= end_frames)
    return Error::at(path, "the part to save starts at " + minutes_seconds_tenths(from, sample_rate_hz) + ", outside the song" + song);
  if (to > end_frames)
    return Error::at(path, "the part to save ends at " + minutes_seconds_tenths(to, sample_rate_hz) + ", past the song's end" + song);
  if (to <= from)
    return Error::at(path, "the part to save ends at " + minutes_seconds_tenths(to, sample_rate_hz) + ", not after its start " +
                               minutes_seconds_tenths(from, sample_rate_hz));
  return std::pair{from, to};
}

// The block mix of the part, for the offline stretcher, which reads it twice.
// Each rewind opens the sources afresh (tracks in memory are shared, files
// are opened again), so nothing of the song is held beyond a block.
class PartInput final : public sound::OfflineInput {
 public:
  PartInput(const ExportRequest& request, OpenedSong first, int64_t from, int64_t to,
            const sound::MixProgress& progress)
      : request_(request), first_(std::move(first)), from_(from), to_(to), progress_(progress) {}

  ErrorOr<void> rewind() override {
    mixer_.reset();
    if (first_) {
      song_ = std::move(*first_);
      first_.reset();
    } else {
      song_ = TRY(open_sources(request_.sources, request_.target));
    }
    std::array<sound::TrackBlocks*, kMixedTracks> tracks{};
    std::array<sound::StereoGain, kMixedTracks> gains{};
    for (TrackIndex t = 0; t < kMixedTracks; ++t) {
      tracks[t] = song_.blocks[t].get();
      gains[t] = sound::stereo_gain(song_.volume[t], song_.pan[t]);
    }
    mixer_ = std::make_unique<sound::SongBlockMixer>(tracks, gains);
    TRY(mixer_->skip(from_));
    at_ = from_;
    ++pass_;
    return {};
  }

  ErrorOr<int64_t> read(float* out, int64_t frames) override {
    const int64_t run = std::min(frames, to_ - at_);
    if (run <= 0) return int64_t{0};
    TRY(mixer_->mix(out, run));
    at_ += run;
    // Both passes count: the study pass costs little, the process pass
    // nearly all, so the first pass is shown as a small share of the whole.
    if (progress_) {
      const int64_t part = to_ - from_;
      const int64_t study_share = part / kStudyShareDivisor;
      const int64_t done = pass_ <= 1 ? (at_ - from_) / kStudyShareDivisor : study_share + (at_ - from_);
      progress_(done, study_share + part);
    }
    return run;
  }

 private:
  // The study pass as a share of the time the whole save takes.
  static constexpr int64_t kStudyShareDivisor = 10;
  const ExportRequest& request_;
  std::optional<OpenedSong> first_;
  OpenedSong song_;
  std::unique_ptr<sound::SongBlockMixer> mixer_;
  const int64_t from_, to_;
  int64_t at_ = 0;
  int pass_ = 0;
  const sound::MixProgress& progress_;
};

// The stretcher's output into the file, exactly `frames` long: Rubber Band's
// offline output comes to the part's length / tempo give or take a few
// frames; cut or padded with silence at the very end, the file's length is
// known up front (a pipe's header states it) and follows the tempo exactly.
class WriterSink final : public sound::OfflineSink {
 public:
  WriterSink(sound::SoundFileWriter& writer, int64_t frames) : writer_(writer), left_(frames) {}
  ErrorOr<void> write(const float* interleaved, int64_t frames) override {
    const int64_t run = std::min(frames, left_);
    left_ -= run;
    return run > 0 ? writer_.write(interleaved, run) : ErrorOr<void>{};
  }
  ErrorOr<void> pad() {
    const std::vector<float> silence(size_t(std::min<int64_t>(left_, 4096)) * 2, 0.0f);
    while (left_ > 0) {
      const int64_t run = std::min<int64_t>(left_, 4096);
      if (auto written = writer_.write(silence.data(), run); !written) return written;
      left_ -= run;
    }
    return {};
  }

 private:
  sound::SoundFileWriter& writer_;
  int64_t left_;
};

}  // namespace

int64_t exported_frames(int64_t part_frames, sound::TempoKey tempo_key) {
  if (tempo_key.is_identity()) return part_frames;
  return std::llround(double(part_frames) * tempo_key.time_ratio());
}

ErrorOr<int64_t> song_end_frames(const MixSources& sources) {
  if (const auto* snapshot = std::get_if<SongMixSnapshot>(&sources)) {
    if (!snapshot->playable()) return Error::of("no song is loaded");
    return snapshot->end_frames;
  }
  const auto& files = std::get<SongFiles>(sources);
  std::error_code error;
  if (!std::filesystem::is_directory(files.data_folder, error))
    return Error::of("data folder \"" + files.data_folder + "\" does not exist or is not a folder");
  const std::string file = SongCatalogue(files.data_folder).track_file_name(files.song, kAccompanimentRight);
  return TRY(sound::TrackReader::open(file, {files.sample_rate_hz, nullptr}))->frames();
}

ErrorOr<void> export_song_mix(const ExportRequest& request, const sound::MixProgress& progress,
                              const std::atomic<bool>* cancel) {
  const SaveTarget& target = request.target;
  OpenedSong song = TRY(open_sources(request.sources, target));
  const auto [from, to] = TRY(part_of(request.range, song.end_frames, song.sample_rate_hz, target.path));
  const sound::TempoKey tempo_key = request.tempo_key;
  const int64_t file_frames = exported_frames(to - from, tempo_key);

  sound::WriterOptions options = target.options;
  options.sample_rate_hz = song.sample_rate_hz;
  options.channels = 2;
  const std::unique_ptr<sound::SoundFileWriter> writer =
      TRY(target.descriptor >= 0
              ? sound::SoundFileWriter::to_descriptor(target.descriptor, target.path, options, file_frames)
              : sound::SoundFileWriter::create(target.path, options));
  sound::SoundFileWriter& file = *writer;

  if (tempo_key.is_identity()) {
    std::array<sound::TrackBlocks*, kMixedTracks> tracks{};
    std::array<sound::StereoGain, kMixedTracks> gains{};
    for (TrackIndex t = 0; t < kMixedTracks; ++t) {
      tracks[t] = song.blocks[t].get();
      gains[t] = sound::stereo_gain(song.volume[t], song.pan[t]);
    }
    sound::SongBlockMixer mixer(tracks, gains);
    if (auto skipped = mixer.skip(from); !skipped) {
      file.cancel();
      return skipped.error();
    }
    return sound::mix_song_to_file(mixer, to - from, file, progress, cancel);
  }

  PartInput input(request, std::move(song), from, to, progress);
  WriterSink sink(file, file_frames);
  auto stretched = sound::stretch_offline(input, sink, tempo_key, options.sample_rate_hz, sound::kStretchEngine, cancel);
  if (stretched) stretched = sink.pad();
  if (!stretched) {
    file.cancel();
    // The stretcher's own errors (a cancel) do not know the file.
    const Error& error = stretched.error();
    return error.where.empty() ? Error::at(target.path, error.why) : error;
  }
  return file.finish();
}

}  // namespace lumetta
