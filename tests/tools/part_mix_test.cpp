// lumetta-mix on a folder of part files: the song found, lined up as its
// manifest says, singers chosen by number or by part name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/wav_fixture.h"

extern char** environ;

namespace lumetta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct RunResult {
  int exit_code = -1;
  std::string err;
};

RunResult run_mix(const std::vector<std::string>& args, const fs::path& scratch) {
  const fs::path err_file = scratch / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(LUMETTA_MIX_PROGRAM)};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  RunResult result;
  if (posix_spawn(&pid, LUMETTA_MIX_PROGRAM, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(err_file);
  std::stringstream text;
  text << in.rdbuf();
  result.err = text.str();
  return result;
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

}  // namespace
}  // namespace lumetta
