// A data folder with one broken file in place of a track: the load reports
// that track with its file and a readable reason, leaves it silent, loads the
// other eleven, and the next good song loads and plays as if nothing happened.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iostream>
#include <span>

#include "mixer/track_mixer.h"
#include "tests/mixer/hostile_files.h"
#include "tests/support/wav_fixture.h"

namespace lumetta {
namespace {
namespace fs = std::filesystem;
using testing::HostileFile;
using testing::Outcome;

constexpr SongIndex kBrokenSong = 0;
constexpr SongIndex kGoodSong = 1;
constexpr TrackIndex kBrokenTrack = 3;  // a singer
constexpr float kLevelTolerance = 2.0f / 32768;  // 16-bit rounding, twice
constexpr float kLossyLevelTolerance = 0.01f;    // ADPCM settles near a constant level

// Singer t of a good song holds 0.01 x (t + 1); the accompaniment is louder.
float level(SongIndex s, TrackIndex t) {
  if (t == kAccompanimentLeft) return s == kGoodSong ? 0.2f : 0.15f;
  if (t == kAccompanimentRight) return s == kGoodSong ? 0.3f : 0.35f;
  return 0.01f * float(t + 1) + (s == kGoodSong ? 0.005f : 0.0f);
}

struct Frame {
  float left;
  float right;
};

// The one thing a reason must be: text a person can read, not a code.
bool readable(const std::string& reason) {
  if (reason.size() < 6) return false;
  const auto letters = std::count_if(reason.begin(), reason.end(), [](unsigned char c) { return std::isalpha(c); });
  return letters * 2 > long(reason.size()) && reason.find("%") == std::string::npos;
}

// Open file descriptors of this process: a broken file must not leave one open.
int open_files() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

class HostileTrack : public ::testing::TestWithParam<HostileFile> {
 protected:
  HostileTrack() {
    catalogue_.set_folder(dir_.str());
    for (SongIndex s : {kBrokenSong, kGoodSong})
      testing::write_song(dir_.path(), catalogue_.stem(s), [s](int t) { return level(s, t); },
                          [](int) { return testing::kHostileFrames; });
    mixer_.open_offline_device();
  }

  ~HostileTrack() override {
    // A row may leave a file nobody can read or a folder: make them removable.
    std::error_code ignored;
    fs::permissions(broken_path(), fs::perms::owner_all, ignored);
  }

  fs::path broken_path() const { return catalogue_.track_file_name(kBrokenSong, kBrokenTrack); }

  // Renders past any ramp and returns the last frame.
  Frame render(int64_t frames = 2048) {
    std::vector<float> out(size_t(frames) * 2);
    mixer_.device()->render(out.data(), frames);
    return {out[out.size() - 2], out[out.size() - 1]};
  }

  // Plays song s from the start with `singers` switched on, and checks what
  // is heard: centred singers in both channels, the accompaniment on its side.
  void expect_plays(SongIndex s, std::initializer_list<TrackIndex> singers, TrackIndex silent = -1) {
    float centre = 0;
    for (TrackIndex t : singers) {
      (void)mixer_.switch_track(t, true);
      if (t != silent) centre += level(s, t);
    }
    mixer_.play_all();
    const Frame frame = render();
    EXPECT_NEAR(frame.left, level(s, kAccompanimentLeft) + centre, kLevelTolerance);
    EXPECT_NEAR(frame.right, level(s, kAccompanimentRight) + centre, kLevelTolerance);
    mixer_.stop_all();
  }

  testing::TempDir dir_;
  SongCatalogue catalogue_;
  TrackMixer mixer_{catalogue_};
};

TEST_P(HostileTrack, IsReportedOrLoadsExactlyAndTheNextSongPlays) {
  const HostileFile& row = GetParam();
  fs::remove(broken_path());
  if (!row.make(broken_path())) GTEST_SKIP() << "this row means nothing for this user";

  const int files_before = open_files();
  LoadReport report = mixer_.load_song(kBrokenSong);
  ASSERT_FALSE(report.abandoned);
  ASSERT_TRUE(report.playable);
  EXPECT_EQ(open_files(), files_before) << "the load left a file open";
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    if (t != kBrokenTrack) {
      EXPECT_TRUE(mixer_.has_buffer(t)) << "track " << t;
    }
  }

  if (row.outcome == Outcome::Fails) {
    ASSERT_EQ(report.failures.size(), 1u) << "the broken file loaded";
    const TrackFailure& failure = report.failures.front();
    std::cout << "  reported: " << failure.file << ": " << failure.reason << "\n";
    EXPECT_EQ(failure.track, kBrokenTrack);
    EXPECT_EQ(failure.file, broken_path().string());
    EXPECT_TRUE(readable(failure.reason)) << failure.reason;
    EXPECT_NE(lower(failure.reason).find(row.reason_has), std::string::npos) << failure.reason;
    EXPECT_EQ(lower(failure.reason).find("memory"), std::string::npos)
        << "a header's claims must be refused before anything is allocated: " << failure.reason;
    EXPECT_FALSE(mixer_.has_buffer(kBrokenTrack));
    // The broken singer, switched on, adds nothing; the others still sound.
    expect_plays(kBrokenSong, {kBrokenTrack, 5}, kBrokenTrack);
  } else {
    ASSERT_TRUE(report.failures.empty()) << report.failures.front().reason;
    std::cout << "  loaded: " << mixer_.buffer(kBrokenTrack)->data().frames << " frames\n";
    const sound::SoundBuffer* buffer = mixer_.buffer(kBrokenTrack);
    ASSERT_NE(buffer, nullptr);
    int64_t frames = row.frames;
    float tolerance = kLevelTolerance;
    if (row.intact) {
      const testing::Bytes intact = row.intact();
      auto decoded = sound::decode_wav_bytes(std::as_bytes(std::span(intact)), "intact.wav");
      ASSERT_TRUE(decoded.ok()) << decoded.error().text();
      frames = decoded.value()->frames;
      tolerance = kLossyLevelTolerance;
    }
    EXPECT_EQ(buffer->data().frames, frames);
    EXPECT_EQ(buffer->buffer_bytes(), uint64_t(frames) * 2) << "the end is where the audio ends";
    // Heard alone at its own level, which the fixtures wrote.
    (void)mixer_.switch_track(kAccompanimentLeft, false);
    (void)mixer_.switch_track(kAccompanimentRight, false);
    (void)mixer_.switch_track(kBrokenTrack, true);
    mixer_.play_all();
    const Frame frame = render();
    EXPECT_NEAR(frame.left, testing::kHostileLevel, tolerance);
    EXPECT_NEAR(frame.right, testing::kHostileLevel, tolerance);
    mixer_.stop_all();
  }

  report = mixer_.load_song(kGoodSong);
  EXPECT_TRUE(report.failures.empty()) << report.failures.front().reason;
  ASSERT_TRUE(report.playable);
  expect_plays(kGoodSong, {kBrokenTrack, 7});
}

}  // namespace
}  // namespace lumetta

namespace lumetta::testing {
// Rows print by name in failure messages.
void PrintTo(const HostileFile& row, std::ostream* out) { *out << row.name; }
}  // namespace lumetta::testing

namespace lumetta {
namespace {

std::string row_name(const ::testing::TestParamInfo<HostileFile>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Hostile, HostileTrack, ::testing::ValuesIn(testing::hostile_files()), row_name);

// Track 11 sets the end of the song: when it is the broken one, the song
// cannot be played, and the player must not wait for an end that never comes.
TEST_F(HostileTrack, BrokenReferenceTrackLeavesNothingToPlay) {
  testing::write_bytes(catalogue_.track_file_name(kBrokenSong, kAccompanimentRight), {'R', 'I', 'F', 'F'});
  LoadReport report = mixer_.load_song(kBrokenSong);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures.front().track, kAccompanimentRight);
  EXPECT_FALSE(report.playable);
  mixer_.play_all();
  EXPECT_TRUE(mixer_.poll().ended);
  mixer_.stop_all();
  ASSERT_TRUE(mixer_.load_song(kGoodSong).playable);
  expect_plays(kGoodSong, {0});
}

// A float file whose samples sit near float's limit overflowed to infinity in
// the rate conversion, and one infinite sample silences the whole mix (found
// by fuzzing). Such samples now load finite, at a bounded level.
TEST(HostileFloatData, HugeAndNonFiniteSamplesLoadFinite) {
  const float huge = 3.0e38f;
  testing::TempDir dir;
  const fs::path path = dir.path() / "float.wav";
  std::vector<float> samples;
  for (int i = 0; i < 4000; ++i)
    samples.push_back(std::array{huge, -huge, NAN, INFINITY, -INFINITY, 0.5f}[size_t(i % 6)]);
  for (int rate : {22050, 44100}) {
    ASSERT_TRUE(testing::write_wav(path, samples, {1, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT}));
    auto decoded = sound::decode_wav_file(path.string());
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    const sound::SampleData& data = *decoded.value();
    ASSERT_EQ(data.type, sound::SampleType::Float32);
    for (int64_t i = 0; i < data.frames; ++i) {
      ASSERT_TRUE(std::isfinite(data.float_samples[i])) << "sample " << i << " at " << rate << " Hz";
      ASSERT_LE(std::abs(data.float_samples[i]), 1.0e4f) << "sample " << i << " at " << rate << " Hz";
    }
  }
}

// A track converted from another rate came out slightly different at every
// load (random dither on 16-bit output): the same file must give the same
// samples every time.
TEST(HostileFloatData, ConvertedTracksDecodeTheSameEveryTime) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "slow.wav";
  ASSERT_TRUE(testing::write_wav(path, testing::make_signal(2000, [](int64_t i) { return 0.5f * std::sin(0.05f * i); }),
                                 {1, 22050}));
  auto first = sound::decode_wav_file(path.string());
  auto second = sound::decode_wav_file(path.string());
  ASSERT_TRUE(first.ok() && second.ok());
  const auto& a = *first.value();
  const auto& b = *second.value();
  ASSERT_EQ(a.type, sound::SampleType::Int16);
  ASSERT_EQ(a.frames, b.frames);
  EXPECT_TRUE(std::equal(a.int16_samples.get(), a.int16_samples.get() + a.frames, b.int16_samples.get()));
}

// No file may make the decoder ask for more memory than its size can back.
// Every row is decoded again in a child process whose address space is
// capped a little above what it uses already: an allocation a lying header
// asked for would fail there and show as a memory error.
TEST(HostileMemory, NoRowAllocatesBeyondWhatItsFileBacks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve terabytes of address space; their allocator limits check this there";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "sanitizers reserve terabytes of address space; their allocator limits check this there";
#endif
#endif
  testing::TempDir dir;
  std::vector<std::pair<std::string, fs::path>> files;
  for (const HostileFile& row : testing::hostile_files()) {
    const fs::path path = dir.path() / (row.name + ".wav");
    if (row.make(path)) files.emplace_back(row.name, path);
  }
  // 64 MiB above today's use: a track of this table decodes to well under 1 MiB.
  constexpr rlim_t kHeadroomBytes = rlim_t(64) << 20;
  std::ifstream status("/proc/self/statm");
  rlim_t pages = 0;
  status >> pages;
  const rlim_t cap = pages * rlim_t(::sysconf(_SC_PAGESIZE)) + kHeadroomBytes;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    for (const auto& [name, path] : files) {
      auto decoded = sound::decode_wav_file(path.string());
      if (!decoded.ok() && decoded.error().why.find("memory") != std::string::npos) ::_exit(1);
      if (decoded.ok() && decoded.value()->memory_bytes() > fs::file_size(path) * 8) ::_exit(3);
    }
    ::_exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "the child died of signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1: a row ran out of memory; 3: a row decoded to more than its file backs";
}

}  // namespace
}  // namespace lumetta
