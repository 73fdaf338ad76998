// lumetta-mix on a folder of part files: the song found, lined up as its
// manifest says, singers chosen by number or by part name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "parts/alignment.h"
#include "tests/parts/part_fixtures.h"
#include "tests/support/run_program.h"
#include "tests/support/wav_fixture.h"


namespace lumetta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::RunResult;

RunResult run_mix(const std::vector<std::string>& args, const fs::path& scratch) {
  return testing::run_program(LUMETTA_MIX_PROGRAM, args, scratch);
}

constexpr int kRate = 44100;

// Levels that tell each part apart in the mix: two voices and a stereo piano
// whose sides differ. The soprano starts 100 ms into the song (the manifest
// says so) and is the longest, so the song runs to its end.
class PartMixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path song = dir_.path() / "Evening";
    fs::create_directories(song);
    ASSERT_TRUE(testing::write_wav(song / "Evening - Alto.wav", testing::constant(kRate, 0.2f),
                                   {.channels = 1, .sample_rate_hz = kRate, .format = SF_FORMAT_WAV | SF_FORMAT_FLOAT}));
    ASSERT_TRUE(testing::write_wav(song / "Evening - Soprano.wav", testing::constant(kRate, 0.1f),
                                   {.channels = 1, .sample_rate_hz = kRate, .format = SF_FORMAT_WAV | SF_FORMAT_FLOAT}));
    std::vector<float> piano;
    for (int i = 0; i < kRate; ++i) piano.insert(piano.end(), {0.05f, 0.03f});
    ASSERT_TRUE(testing::write_wav(song / "Evening - Piano.wav", piano,
                                   {.channels = 2, .sample_rate_hz = kRate, .format = SF_FORMAT_WAV | SF_FORMAT_FLOAT}));
    std::ofstream(song / "lumetta-song.json") << R"({"tracks": [
      {"file": "Evening - Soprano.wav", "offset_ms": 100}, {"file": "Evening - Alto.wav", "offset_ms": 0},
      {"file": "Evening - Piano.wav", "offset_ms": 0}]})";
  }
  TempDir dir_, scratch_;
};

TEST_F(PartMixTest, SingersByNameOrNumberAreMixedWhereTheManifestPutsThem) {
  struct Case {
    std::vector<std::string> singers;
    float left, right;       // while all parts sound
    float soprano_only_left, soprano_only_right;  // in the soprano's last 100 ms
  };
  const Case cases[] = {
      {{"Alto=L"}, 0.2f + 0.05f, 0.03f, 0.0f, 0.0f},
      {{"1=R"}, 0.05f, 0.1f + 0.03f, 0.0f, 0.1f},
      {{"soprano=C", "0=R"}, 0.1f + 0.05f, 0.1f + 0.2f + 0.03f, 0.1f, 0.1f},
  };
  for (const auto& c : cases) {
    const fs::path out = scratch_.path() / "out.wav";
    std::vector<std::string> args{"--data", dir_.str(), "--song", "0", "-o", out.string()};
    for (const auto& s : c.singers) args.insert(args.end(), {"--singer", s});
    const RunResult run = run_mix(args, scratch_.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto file = testing::read_sound_file(out);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->info.channels, 2);
    ASSERT_EQ(file->info.frames, kRate + kRate / 10) << "the song runs to the soprano's end";
    const size_t middle = size_t(kRate / 2) * 2;
    EXPECT_NEAR(file->floats[middle], c.left, 1e-6) << c.singers[0];
    EXPECT_NEAR(file->floats[middle + 1], c.right, 1e-6) << c.singers[0];
    const size_t near_end = size_t(kRate + kRate / 20) * 2;
    EXPECT_NEAR(file->floats[near_end], c.soprano_only_left, 1e-6) << "parts shorter than the song end in silence";
    EXPECT_NEAR(file->floats[near_end + 1], c.soprano_only_right, 1e-6) << c.singers[0];
  }
}

TEST_F(PartMixTest, WrongSingersAndSongsAreRefusedWithWhatThereIs) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  };
  const Case cases[] = {
      {{"--song", "0", "--singer", "Tenor=L"}, 2, "has Alto, Soprano"},
      {{"--song", "0", "--singer", "5=L"}, 2, "no singer 5"},
      {{"--song", "0", "--singer", "Alto=L", "--singer", "0=R"}, 2, "named twice"},
      {{"--song", "1"}, 2, "holds 1 song"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--data", dir_.str(), "-o", (scratch_.path() / "x.wav").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = run_mix(args, scratch_.path());
    EXPECT_EQ(run.exit_code, c.exit_code) << c.says << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

// Someone's quartet: four MP3 parts, each starting at its own moment in its
// file, and a full mix. The file lumetta-mix writes for the tenor holds the
// tenor where the mix has it, within a millisecond.
TEST(PartMix, Mp3PartsAreLinedUpInTheFileAsInTheMix) {
  TempDir dir, scratch;
  constexpr double kSeconds = 10.0;
  const char* names[] = {"Tenor", "Lead", "Baritone", "Bass"};
  const double delays_ms[] = {180.0, -120.0, 40.0, -250.0};
  std::vector<float> mix(size_t(kSeconds * kRate), 0.0f);
  std::vector<std::vector<float>> in_time;
  for (int k = 0; k < 4; ++k) {
    const testing::Voice voice(unsigned(60 + k), kSeconds);
    in_time.push_back(testing::render(voice, kSeconds, kRate));
    for (size_t i = 0; i < mix.size(); ++i) mix[i] += 0.4f * in_time.back()[i];
    ASSERT_TRUE(testing::write_sound(dir.path() / ("Harbour Lights - " + std::string(names[k]) + ".mp3"),
                                     testing::render(voice, kSeconds, kRate, delays_ms[k] / 1000.0), 1, kRate,
                                     testing::kMp3.sndfile_format));
  }
  ASSERT_TRUE(testing::write_sound(dir.path() / "Harbour Lights - Full Mix.mp3", mix, 1, kRate, testing::kMp3.sndfile_format));

  const fs::path out = scratch.path() / "tenor.wav";
  const RunResult run = run_mix({"--data", dir.str(), "--song", "0", "--singer", "Tenor=L", "-o", out.string()}, scratch.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto file = testing::read_sound_file(out);
  ASSERT_TRUE(file);
  // The left channel holds the mix and the tenor; the right the mix alone.
  std::vector<float> tenor_alone(size_t(file->info.frames));
  for (size_t f = 0; f < tenor_alone.size(); ++f) tenor_alone[f] = file->floats[2 * f] - file->floats[2 * f + 1];
  // The song starts with the earliest file: the tenor's, whose sound comes
  // latest in it, 180 ms before the mix's.
  std::vector<float> tenor_in_song(tenor_alone.size(), 0.0f);
  const size_t mix_start = size_t(0.18 * kRate);
  for (size_t i = 0; i < in_time[0].size() && mix_start + i < tenor_in_song.size(); ++i) tenor_in_song[mix_start + i] = in_time[0][i];
  auto found = parts::align_part(tenor_alone, tenor_in_song, {.sample_rate_hz = kRate});
  ASSERT_TRUE(found);
  EXPECT_NEAR(found->offset_frames * 1000.0 / kRate, 0.0, 1.0);
  EXPECT_GT(found->similarity, 0.9);
}

}  // namespace
}  // namespace lumetta
