/*
 * Tests MelodyCache, which keeps a track's melody under a key taken from the file's content. The
 * tests expect melody_of to return a kept entry when find knows the key, and otherwise to compute
 * the melody with melody_of_file and keep it as one file per key in the cache folder. They cover a
 * renamed copy found under the same key, rewritten content making a second entry, damaged entries
 * computed again and replaced, a folder that cannot be written still giving the melody, and a
 * missing track giving an error that names it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/wav_fixture.h"
#include "voice/melody_cache.h"
#include "voice/synthetic_voice.h"

namespace lumetta::voice {
namespace {

namespace fs = std::filesystem;

// Returns an empty list when the path is not a folder, as for a cache that never wrote or whose
// path is a plain file.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::is_directory(dir)) {
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  }
  return files;
}

// Sizes are asserted first, so the loop never reads past the shorter melody.
void expect_same(const Melody& a, const Melody& b) {
  ASSERT_EQ(a.frames.size(), b.frames.size());
  EXPECT_EQ(a.sample_rate_hz, b.sample_rate_hz);
  EXPECT_EQ(a.source_frames, b.source_frames);
  for (size_t i = 0; i < a.frames.size(); ++i) {
    EXPECT_EQ(a.frames[i].voiced, b.frames[i].voiced) << i;
    EXPECT_FLOAT_EQ(a.frames[i].midi, b.frames[i].midi) << i;
    EXPECT_DOUBLE_EQ(a.frames[i].seconds, b.frames[i].seconds) << i;
  }
}

class MelodyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::write_wav(track(), synthetic::standard_voices(44100)[0].samples));
  }
  fs::path track() const { return tracks_.path() / "song_ame00000.wav"; }
  // Not created here, so the cache itself must make this folder.
  fs::path cache_dir() const { return cache_.path() / "melodies"; }
  testing::TempDir tracks_, cache_;
};

TEST_F(MelodyCacheTest, KeepsAMelodyByContentAndFindsItUnderAnotherName) {
  MelodyCache cache(cache_dir());
  auto first = cache.melody_of(track());
  ASSERT_TRUE(first) << first.error().text();
  expect_same(first.value(), melody_of_file(track().string()).value());
  // One melody_of call leaves exactly one entry.
  ASSERT_EQ(files_in(cache_dir()).size(), 1u);

  // Copied elsewhere under another name: the same content, found without taking it again.
  const fs::path copy = tracks_.path() / "renamed.wav";
  fs::copy_file(track(), copy);
  const auto key = content_key(copy);
  ASSERT_TRUE(key);
  // Found before melody_of runs on the copy: the key depends on content, not on path or name.
  ASSERT_TRUE(cache.find(key.value()));
  auto again = cache.melody_of(copy);
  ASSERT_TRUE(again);
  expect_same(again.value(), first.value());
  EXPECT_EQ(files_in(cache_dir()).size(), 1u);

  // Changed content is another key, whatever its name.
  ASSERT_TRUE(testing::write_wav(track(), synthetic::standard_voices(44100)[1].samples));
  const auto changed = content_key(track());
  ASSERT_TRUE(changed);
  EXPECT_FALSE(cache.find(changed.value()));
  ASSERT_TRUE(cache.melody_of(track()));
  EXPECT_EQ(files_in(cache_dir()).size(), 2u);
}

TEST_F(MelodyCacheTest, ADamagedEntryIsTakenAgainAndReplaced) {
  MelodyCache cache(cache_dir());
  const auto good = cache.melody_of(track());
  ASSERT_TRUE(good);
  const fs::path entry = files_in(cache_dir()).at(0);
  // Two damages, truncation to half and replacement with text. The unary plus turns each
  // captureless lambda into a function pointer, so both share one type in the list. After each
  // one, find must reject the entry and melody_of must restore it.
  for (auto damage : {+[](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); },
                      +[](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << "not a melody"; }}) {
    damage(entry);
    const auto key = content_key(track());
    EXPECT_FALSE(cache.find(key.value()));
    auto again = cache.melody_of(track());
    ASSERT_TRUE(again);
    expect_same(again.value(), good.value());
    EXPECT_TRUE(cache.find(key.value()));
  }
  // Any file not ending in .melody would be a leftover from an interrupted write.
  for (const auto& f : files_in(cache_dir())) EXPECT_EQ(f.extension(), ".melody") << f;  // no temporary left
}

TEST_F(MelodyCacheTest, ACacheThatCannotBeWrittenStillGivesTheMelody) {
  { std::ofstream(cache_dir()) << "a file where the folder should be"; }
  MelodyCache cache(cache_dir());
  auto melody = cache.melody_of(track());
  ASSERT_TRUE(melody) << melody.error().text();
  EXPECT_FALSE(melody.value().frames.empty());
  const auto key = content_key(track());
  // keep reports failure, while melody_of above still succeeded.
  EXPECT_FALSE(cache.keep(key.value(), melody.value()));
}

TEST_F(MelodyCacheTest, AnUnreadableTrackIsAnErrorNamingIt) {
  MelodyCache cache(cache_dir());
  const fs::path missing = tracks_.path() / "missing.wav";
  auto melody = cache.melody_of(missing);
  ASSERT_FALSE(melody);
  EXPECT_NE(melody.error().text().find(missing.string()), std::string::npos) << melody.error().text();
  // A failed read writes no entry.
  EXPECT_TRUE(files_in(cache_dir()).empty());
}

}  // namespace
}  // namespace lumetta::voice
