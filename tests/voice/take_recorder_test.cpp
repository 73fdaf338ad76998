/*
 * Exercises TakeRecorder end to end on real files in a temporary folder. start(path, rate) returns
 * a result holding a recorder or an error. append() writes mono float blocks as FLAC while they
 * arrive, under a ".part" name beside the target. drop_first() discards a count of leading frames
 * across later appends, and finish() puts the take at the target path, with frames() giving the
 * frames kept. The tests also check what survives a killed process, an abandoned or empty take,
 * and a folder that does not exist.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/wav_fixture.h"
#include "voice/take_recorder.h"

namespace lumetta::voice {
namespace {

namespace fs = std::filesystem;

// Lists every entry directly inside dir, in no set order; the tests use the count to prove that no
// temporary file is left beside the target.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  return files;
}

TEST(TakeRecorder, WritesTheTakeAsFlacAsItComesAndPutsItInPlaceWhenDone) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "take1.flac";
  // 100 blocks of 480 frames at 48000 Hz make exactly 48000 frames, one second, which is what
  // frames() must report after finish().
  auto take = TakeRecorder::start(path.string(), 48000);
  ASSERT_TRUE(take) << take.error().text();
  std::vector<float> block(480);
  std::vector<float> all;
  for (int b = 0; b < 100; ++b) {
    for (size_t i = 0; i < block.size(); ++i) {
      // The sample index continues from all.size(), so the 330 Hz sine runs on without a break
      // across blocks; the 0.3 amplitude keeps every sample well inside the range.
      block[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 330.0 * static_cast<double>(all.size() + i) / 48000.0));
    }
    all.insert(all.end(), block.begin(), block.end());
    ASSERT_TRUE(take.value()->append(block));
    // Checked after the 51st append, halfway through, while the recorder still has the file open.
    if (b == 50) {
      // While recording: the target is not there yet, the take grows under its temporary name.
      EXPECT_FALSE(fs::exists(path));
      ASSERT_EQ(files_in(dir.path()).size(), 1u);
      EXPECT_EQ(files_in(dir.path())[0].extension(), ".part");
    }
  }
  ASSERT_TRUE(take.value()->finish());
  EXPECT_EQ(take.value()->frames(), 48000);
  const auto back = testing::read_sound_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->info.samplerate, 48000);
  EXPECT_EQ(back->info.channels, 1);
  EXPECT_EQ(back->info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
  ASSERT_EQ(back->floats.size(), all.size());
  // Every 97th sample is compared, a stride that does not divide 480, so the checks land at
  // changing offsets within blocks; the tolerance of 1/32768 is one step at 16-bit resolution.
  for (size_t i = 0; i < all.size(); i += 97) EXPECT_NEAR(back->floats[i], all[i], 1.0 / 32768.0) << i;
  // Still a single file: the ".part" was moved onto the target, not copied beside it.
  EXPECT_EQ(files_in(dir.path()).size(), 1u);
}

// Frames dropped at the start (what came before the song's start) go
// across block edges: in one block, spanning two, or more than all given.
TEST(TakeRecorder, DropsTheFirstFramesAcrossBlocks) {
  struct Case {
    const char* what;
    int64_t drop_frames;
    std::vector<size_t> blocks;
  };
  // In "across two blocks", 150 of 300 frames are dropped: the whole first block of 100 goes, then
  // 50 of the second, so 150 are kept and the first kept sample is all[150], which is 151/1024.
  const Case cases[] = {{"none", 0, {100, 100}},
                        {"inside the first block", 30, {100, 100}},
                        {"across two blocks", 150, {100, 100, 100}},
                        {"a block exactly", 100, {100, 50}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path path = dir.path() / "take.flac";
    auto take = TakeRecorder::start(path.string(), 8000);
    ASSERT_TRUE(take) << take.error().text();
    take.value()->drop_first(c.drop_frames);
    std::vector<float> all;
    for (size_t n : c.blocks) {
      std::vector<float> block(n);
      // Each sample is its one-based index over 1024, so every value is distinct and nonzero, and
      // the first sample read back shows exactly where dropping stopped.
      for (size_t i = 0; i < n; ++i) block[i] = float(all.size() + i + 1) / 1024.0f;
      all.insert(all.end(), block.begin(), block.end());
      ASSERT_TRUE(take.value()->append(block));
    }
    ASSERT_TRUE(take.value()->finish());
    EXPECT_EQ(take.value()->frames(), int64_t(all.size()) - c.drop_frames);
    const auto back = testing::read_sound_file(path);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->floats.size(), all.size() - size_t(c.drop_frames));
    EXPECT_NEAR(back->floats[0], all[size_t(c.drop_frames)], 1.0 / 32768.0) << "the first kept is the first not dropped";
  }
  // Everything dropped: nothing was recorded, as an empty take.
  testing::TempDir dir;
  auto take = TakeRecorder::start((dir.path() / "none.flac").string(), 8000);
  ASSERT_TRUE(take);
  // 1000 frames are to be dropped but only 200 arrive, so none is kept and finish() must fail.
  take.value()->drop_first(1000);
  ASSERT_TRUE(take.value()->append(std::vector<float>(200, 0.1f)));
  EXPECT_FALSE(take.value()->finish());
}

// A crash while recording (the process killed, nothing run at exit) leaves
// the take under its temporary name, and what had been handed over is there
// but for the encoder's last block.
TEST(TakeRecorder, ACrashLosesAtMostTheLastSecond) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "take.flac";
  constexpr int kRate = 44100;
  constexpr int kSeconds = 3;
  // Forked so that the SIGKILL ends only the child; each early _exit code (3, 4, 5) names the step
  // that failed, and the parent prints it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto take = TakeRecorder::start(path.string(), kRate);
    if (!take) ::_exit(3);
    // Blocks of 4410 frames, a tenth of a second each; 30 of them make 132300 frames, three
    // seconds.
    std::vector<float> block(kRate / 10);
    for (int b = 0; b < kSeconds * 10; ++b) {
      for (size_t i = 0; i < block.size(); ++i) {
        block[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 220.0 * static_cast<double>(b * block.size() + i) / kRate));
      }
      if (!take.value()->append(block)) ::_exit(4);
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A plain exit instead of the signal means the child failed before the kill, and WEXITSTATUS
  // then tells which step.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the recording child failed: " << WEXITSTATUS(status);
  EXPECT_FALSE(fs::exists(path));
  const auto left = files_in(dir.path());
  ASSERT_EQ(left.size(), 1u);
  // Its header never got the length: read it to its end.
  SF_INFO info{};
  SNDFILE* file = sf_open(left[0].c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << left[0] << " does not decode: " << sf_strerror(nullptr);
  std::vector<float> block(4096);
  sf_count_t frames = 0;
  // Reads until sf_readf_float returns 0 and does not trust info.frames, because the header of a
  // killed take was never given its length.
  for (sf_count_t got; (got = sf_readf_float(file, block.data(), 4096)) > 0;) frames += got;
  sf_close(file);
  // At least 88200 frames, two of the three seconds, must decode, and at most the 132300 that were
  // handed over.
  EXPECT_GE(frames, (kSeconds - 1) * kRate);
  EXPECT_LE(frames, kSeconds * kRate);
}

TEST(TakeRecorder, AnUnfinishedOrEmptyTakeLeavesTheOlderFileAsItWas) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "take.flac";
  { std::ofstream(path) << "an older take"; }
  {
    auto take = TakeRecorder::start(path.string(), 44100);
    ASSERT_TRUE(take);
    // This take goes out of scope without finish(): the older file at the target must stay
    // unchanged.
    ASSERT_TRUE(take.value()->append(std::vector<float>(4410, 0.1f)));
  }  // abandoned: the recording stopped without finish()
  {
    auto take = TakeRecorder::start(path.string(), 44100);
    ASSERT_TRUE(take);
    // A second take is finished with nothing appended; the error text must say that nothing was
    // recorded.
    auto done = take.value()->finish();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().text().find("nothing was recorded"), std::string::npos);
  }
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "an older take");
  // One file: neither the abandoned take nor the empty one leaves its temporary file behind.
  EXPECT_EQ(files_in(dir.path()).size(), 1u);
}

TEST(TakeRecorder, AFolderThatCannotBeWrittenIsAnErrorNamingIt) {
  testing::TempDir dir;
  // Two parent folders are missing, so start() itself fails, and its error text must contain the
  // full target path.
  const fs::path path = dir.path() / "no" / "such" / "take.flac";
  auto take = TakeRecorder::start(path.string(), 44100);
  ASSERT_FALSE(take);
  EXPECT_NE(take.error().text().find(path.string()), std::string::npos) << take.error().text();
}

}  // namespace
}  // namespace lumetta::voice
