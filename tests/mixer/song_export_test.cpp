// Saving the loaded song's mix from memory: every format decodes to the
// mix the player plays, and a save never leaves a half-written file.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "catalogue/song_catalogue.h"
#include "mixer/song_export.h"
#include "mixer/track_mixer.h"
#include "tests/support/wav_fixture.h"

namespace lumetta {
namespace {

namespace fs = std::filesystem;
using sound::FileFormat;
using testing::TempDir;

// Track t: its own two tones (no DC: lossy encoders filter it out); vocal 4
// runs past track 11 and vocal 6 stops early.
constexpr int64_t kSongFrames = 88200;
int64_t track_frames(TrackIndex t) { return t == 4 ? kSongFrames + 5000 : t == 6 ? kSongFrames / 2 : kSongFrames; }

void write_tone_song(const fs::path& folder) {
  ASSERT_TRUE(testing::write_song_tracks(folder, "song_ame", [](int t) {
    return testing::make_signal(track_frames(t), [t](int64_t i) {
      return 0.06f * float(std::sin(double(i) * 0.01 * (t + 1))) + 0.03f * float(std::sin(double(i) * 0.0037 * (t + 2)));
    });
  }));
}

sound::WriterOptions options_for(FileFormat format) {
  sound::WriterOptions options;
  options.format = format;
  return options;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Decoded {
  int channels = 0;
  int rate_hz = 0;
  std::vector<float> samples;  // interleaved
};

Decoded read_with_sndfile(const fs::path& file) {
  Decoded out;
  SF_INFO info{};
  SNDFILE* in = sf_open(file.c_str(), SFM_READ, &info);
  if (!in) return out;
  out.channels = info.channels;
  out.rate_hz = info.samplerate;
  out.samples.resize(size_t(info.frames * info.channels));
  sf_readf_float(in, out.samples.data(), info.frames);
  sf_close(in);
  return out;
}

// An independent decoder for the lossy formats, back at the mix rate.
Decoded read_with_ffmpeg(const fs::path& file, const fs::path& scratch) {
  const fs::path raw = scratch / "decoded.f32";
  const std::string command = "ffmpeg -v error -y -i '" + file.string() + "' -f f32le -ac 2 -ar 44100 '" +
                              raw.string() + "'";
  Decoded out;
  if (std::system(command.c_str()) != 0) return out;
  const std::string bytes = read_text(raw);
  out.channels = 2;
  out.rate_hz = 44100;
  out.samples.resize(bytes.size() / sizeof(float));
  std::memcpy(out.samples.data(), bytes.data(), out.samples.size() * sizeof(float));
  return out;
}

// Correlation of the decoded sound with the mix, at the lag (the codec's
// delay, if its decoder did not remove it) that fits best.
double best_correlation(const std::vector<float>& mix, const std::vector<float>& decoded) {
  auto correlation = [&](size_t lag, size_t count) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < count && i + lag < decoded.size() && i < mix.size(); ++i) {
      xy += double(mix[i]) * decoded[i + lag];
      xx += double(mix[i]) * mix[i];
      yy += double(decoded[i + lag]) * decoded[i + lag];
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
  };
  size_t best_lag = 0;
  double best = -1;
  for (size_t lag = 0; lag < 2 * 3000; lag += 2) {  // whole stereo frames
    const double c = correlation(lag, 2 * 20000);
    if (c > best) best = c, best_lag = lag;
  }
  return correlation(best_lag, mix.size());
}

class MixerSongExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_tone_song(data_.path());
    catalogue_.set_folder(data_.str());
    mixer_ = std::make_unique<TrackMixer>(catalogue_);
    mixer_->open_offline_device();
    ASSERT_TRUE(mixer_->load_song(0).failures.empty());
    for (const auto& [track, position] : kSingers) {
      (void)mixer_->switch_track(track, true);
      mixer_->pan_singer(track, position);
    }
  }

  // What the player sends to the output for the choices above, from Play to the end of track 11.
  std::vector<float> render() {
    mixer_->play_all();
    const int period = mixer_->device()->period_frames();
    std::vector<float> out, block(size_t(period) * 2);
    do {
      mixer_->device()->render(block.data(), period);
      out.insert(out.end(), block.begin(), block.end());
    } while (!mixer_->poll().ended);
    mixer_->stop_all();
    out.resize(size_t(kSongFrames) * 2);
    return out;
  }

  ErrorOr<void> save(const fs::path& path, FileFormat format, const sound::MixProgress& progress = {},
                     const std::atomic<bool>* cancel = nullptr) {
    return export_song_mix({snapshot_of(*mixer_), SaveTarget{path.string(), options_for(format)}}, progress, cancel);
  }

  static constexpr std::pair<TrackIndex, StagePosition> kSingers[] = {
      {0, StagePosition::Left}, {3, StagePosition::Right}, {4, StagePosition::Centre}, {6, StagePosition::Left}};
  TempDir data_, out_;
  SongCatalogue catalogue_;
  std::unique_ptr<TrackMixer> mixer_;
};

struct FormatCase {
  FileFormat format;
  const char* file;
  bool exact;
};

TEST_F(MixerSongExportTest, EveryFormatDecodesToThePlayersMix) {
  const std::vector<float> mix = render();
  std::vector<float> mix16(mix.size());
  for (size_t i = 0; i < mix.size(); ++i) mix16[i] = float(std::lrint(mix[i] * 32768.0f)) / 32768.0f;
  const FormatCase cases[] = {
      {FileFormat::WavFloat, "mix.wav", true}, {FileFormat::WavPcm16, "mix16.wav", true},
      {FileFormat::Flac, "mix.flac", true},    {FileFormat::OggVorbis, "mix.ogg", false},
      {FileFormat::Opus, "mix.opus", false},   {FileFormat::Mp3, "mix.mp3", false},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_TRUE(sound::format_available(c.format)) << "Debian 12's libsndfile writes every one";
    EXPECT_EQ(sound::format_for_extension(c.file, c.format == FileFormat::WavPcm16), c.format);
    const fs::path path = out_.path() / c.file;
    auto saved = save(path, c.format);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    if (c.exact) {
      const Decoded file = read_with_sndfile(path);
      ASSERT_EQ(file.channels, 2);
      EXPECT_EQ(file.rate_hz, 44100);
      const std::vector<float>& expected = c.format == FileFormat::WavFloat ? mix : mix16;
      ASSERT_EQ(file.samples.size(), expected.size());
      EXPECT_EQ(std::memcmp(file.samples.data(), expected.data(), expected.size() * sizeof(float)), 0);
    } else {
      const Decoded file = read_with_ffmpeg(path, out_.path());
      ASSERT_FALSE(file.samples.empty()) << "ffmpeg could not decode it";
      // Within the codec's padding: a few of its frames (MP3 1152, Opus 960 at 48 kHz).
      EXPECT_NEAR(double(file.samples.size() / 2), double(kSongFrames), 4096.0);
      const double correlation = best_correlation(mix, file.samples);
      EXPECT_GT(correlation, 0.99);
      std::printf("%s: %zu frames, correlation %.5f\n", c.file, file.samples.size() / 2, correlation);
    }
  }
  EXPECT_EQ(read_with_sndfile(out_.path() / "mix.opus").rate_hz, 48000) << "Opus is written at 48 kHz";
}

TEST_F(MixerSongExportTest, SavesWhilePlaybackAndChoicesGoOn) {
  const SongMixSnapshot snapshot = snapshot_of(*mixer_);
  const std::vector<float> mix = render();
  std::atomic<bool> saving{true};
  ErrorOr<void> saved = Error::of("not run");
  std::thread worker([&] {
    saved = export_song_mix({snapshot, SaveTarget{(out_.path() / "live.wav").string(), options_for(FileFormat::WavFloat)}});
    saving = false;
  });
  // The window's side: playing, switching and moving singers meanwhile.
  mixer_->play_all();
  std::vector<float> block(512);
  for (int i = 0; saving || i < 50; ++i) {
    mixer_->device()->render(block.data(), 256);
    (void)mixer_->switch_track(i % kSingerCount, i % 2 == 0);
    mixer_->pan_singer(i % kSingerCount, StagePosition(i % 3));
    (void)mixer_->poll();
  }
  worker.join();
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  const Decoded file = read_with_sndfile(out_.path() / "live.wav");
  ASSERT_EQ(file.samples.size(), mix.size());
  EXPECT_EQ(std::memcmp(file.samples.data(), mix.data(), mix.size() * sizeof(float)), 0)
      << "the file is the mix as it stood when Save was pressed";
}

// An existing file stays as it was until the new one is complete, and stays
// for good when the save is cancelled or fails; no partial file is left.
TEST_F(MixerSongExportTest, AnExistingFileIsReplacedOnlyByACompleteOne) {
  const fs::path path = out_.path() / "song.wav";
  std::ofstream(path) << "the old mix";
  auto leftovers = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(out_.path())) n += entry.path() != path;
    return n;
  };

  // Replaced: the old file is there all through the save, the new one at the end.
  bool old_seen_while_saving = true;
  auto saved = save(path, FileFormat::WavFloat, [&](int64_t done, int64_t total) {
    if (done < total) old_seen_while_saving = old_seen_while_saving && read_text(path) == "the old mix";
  });
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_TRUE(old_seen_while_saving);
  EXPECT_EQ(read_with_sndfile(path).samples.size(), size_t(kSongFrames) * 2);
  EXPECT_EQ(leftovers(), 0);

  // Cancelled part-way.
  std::ofstream(path) << "the old mix";
  std::atomic<bool> cancel{false};
  saved = save(path, FileFormat::Flac, [&](int64_t, int64_t) { cancel = true; }, &cancel);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(read_text(path), "the old mix");
  EXPECT_EQ(leftovers(), 0) << "the partial file is removed";

  // A write that fails part-way (the file size limit stands in for a full disk).
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 64 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  saved = save(path, FileFormat::WavFloat);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().text().find(path.string()), std::string::npos) << saved.error().text();
  EXPECT_NE(saved.error().text().find("too large"), std::string::npos) << saved.error().text();
  EXPECT_EQ(read_text(path), "the old mix");
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(MixerSongExportTest, AFullDiskIsNamedWithItsReason) {
  const fs::path link = out_.path() / "full.flac";
  fs::create_symlink("/dev/full", link);
  auto saved = save(link, FileFormat::Flac);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text().rfind(link.string() + ": ", 0), 0u) << saved.error().text();
  EXPECT_NE(saved.error().text().find(std::strerror(ENOSPC)), std::string::npos) << saved.error().text();
}

// A part of the song at 100 %/0 is the very frames of the whole song's file,
// from memory and from the files alike, including a part that starts or ends
// off the mixing blocks and one past the end of a short track.
TEST_F(MixerSongExportTest, APartIsTheSameFramesAsInTheWholeSong) {
  const std::vector<float> mix = render();
  SongFiles files;
  files.data_folder = data_.str();
  for (const auto& [track, position] : kSingers) {
    files.singers.on[track] = true;
    files.singers.position[track] = position;
  }
  struct Case {
    int64_t from;
    std::optional<int64_t> to;
  };
  const Case cases[] = {{0, 1}, {1, 257}, {12345, 54321}, {kSongFrames / 2 - 3, std::nullopt}, {kSongFrames - 1, kSongFrames}};
  for (const MixSources& sources : {MixSources{snapshot_of(*mixer_)}, MixSources{files}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sources.index() == 0 ? "memory " : "files ") + std::to_string(c.from));
      const fs::path path = out_.path() / "part.wav";
      ExportRequest request{sources, SaveTarget{path.string(), options_for(FileFormat::WavFloat)}};
      request.range = {c.from, c.to};
      auto saved = export_song_mix(request);
      ASSERT_TRUE(saved.ok()) << saved.error().text();
      const Decoded file = read_with_sndfile(path);
      const int64_t to = c.to.value_or(kSongFrames);
      ASSERT_EQ(file.samples.size(), size_t(to - c.from) * 2);
      EXPECT_EQ(std::memcmp(file.samples.data(), mix.data() + c.from * 2, file.samples.size() * sizeof(float)), 0);
    }
  }
}

// A part that is not within the song is refused, naming the song's length,
// and nothing is written.
TEST_F(MixerSongExportTest, APartOutsideTheSongIsRefused) {
  struct Case {
    const char* name;
    int64_t from;
    std::optional<int64_t> to;
    const char* says;
  };
  const Case cases[] = {
      {"empty", 1000, 1000, "not after its start"},
      {"backwards", 2000, 1000, "not after its start"},
      {"past the end", 0, kSongFrames + 1, "past the song's end (the song lasts 0:02.0)"},
      {"starts at the end", kSongFrames, std::nullopt, "outside the song"},
      {"negative", -1, 1000, "outside the song"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = out_.path() / "part.wav";
    ExportRequest request{snapshot_of(*mixer_), SaveTarget{path.string(), options_for(FileFormat::WavFloat)}};
    request.range = {c.from, c.to};
    request.tempo_key = {80, 0};
    auto saved = export_song_mix(request);
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().text().find(c.says), std::string::npos) << saved.error().text();
    EXPECT_FALSE(fs::exists(path));
  }
}

// Stretched, a save reports progress up to its total and a cancel still
// leaves the old file as it was, with no partial file beside it.
TEST_F(MixerSongExportTest, AStretchedSaveShowsProgressAndCancels) {
  const fs::path path = out_.path() / "slow.wav";
  ExportRequest request{snapshot_of(*mixer_), SaveTarget{path.string(), options_for(FileFormat::WavFloat)}};
  request.tempo_key = {120, -1};
  int64_t last_done = -1, last_total = 0;
  bool rising = true;
  auto saved = export_song_mix(request, [&](int64_t done, int64_t total) {
    rising = rising && done >= last_done && total > 0;
    last_done = done;
    last_total = total;
  });
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_TRUE(rising);
  EXPECT_EQ(last_done, last_total);
  EXPECT_EQ(read_with_sndfile(path).samples.size(), size_t(std::llround(kSongFrames / 1.2)) * 2);

  std::ofstream(path) << "the old mix";
  std::atomic<bool> cancel{false};
  saved = export_song_mix(request, [&](int64_t done, int64_t total) { cancel = done * 2 > total; }, &cancel);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), path.string() + ": cancelled");
  EXPECT_EQ(read_text(path), "the old mix");
  int files = 0;
  for (const auto& entry : fs::directory_iterator(out_.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1) << "the partial file is removed";
}

TEST_F(MixerSongExportTest, NothingLoadedIsNothingToSave) {
  mixer_->release();
  const SongMixSnapshot snapshot = snapshot_of(*mixer_);
  EXPECT_FALSE(snapshot.playable());
  EXPECT_FALSE(export_song_mix({snapshot, {(out_.path() / "x.wav").string(), {}}}).ok());
  EXPECT_FALSE(fs::exists(out_.path() / "x.wav"));
}

}  // namespace
}  // namespace lumetta
