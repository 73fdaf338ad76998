/*
 * Tests of song manifests: read_manifest parses a folder's manifest file into a SongManifest,
 * returns an empty optional when there is none, and rejects a damaged one whole with an error
 * naming the file. write_manifest writes a manifest back while keeping fields the struct does not
 * model, stays_inside decides whether a relative path stays within a folder even through links,
 * and save_manifest writes beside the songs or, when the folder takes no new file, under
 * XDG_DATA_HOME. DataHome sets that variable for one test and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "parts/song_manifest.h"
#include "tests/support/wav_fixture.h"

namespace lumetta::parts {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode, so the bytes on disk are exactly the given text, with no newline translation.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SongManifest, ReadsEveryFieldAndWritesBackWhatItDidNotKnow) {
  TempDir dir;
  // Unknown fields appear both at the top level (a nested "arranger") and inside a track
  // ("colour"); the second track lives in a subfolder.
  write_text(dir.path() / kManifestFileName, R"({
    "title": "Chalice Song", "arranger": {"name": "K. M.", "years": [2019, 2021]},
    "tracks": [
      {"file": "Chalice Soprano.mp3", "name": "Sopraan", "role": "voice", "channel": "left",
       "offset_ms": -12.5, "level_db": -3, "stage": "right", "colour": "#c00"},
      {"file": "sub/Chalice Piano.mp3", "role": "accompaniment"}
    ]})");
  auto read = read_manifest(dir.path());
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_TRUE(read.value().has_value());
  SongManifest manifest = *read.value();
  EXPECT_EQ(manifest.title, "Chalice Song");
  ASSERT_EQ(manifest.tracks.size(), 2u);
  const ManifestTrack& sop = manifest.tracks[0];
  EXPECT_EQ(sop.name, "Sopraan");
  EXPECT_EQ(sop.role, PartRole::Voice);
  EXPECT_EQ(sop.channel, ChannelPick::Left);
  EXPECT_EQ(sop.offset_ms, -12.5);
  EXPECT_EQ(sop.level_db, -3.0);
  EXPECT_EQ(sop.stage, StagePlace::Right);
  // channel is optional and stays unset when the track names none.
  EXPECT_FALSE(manifest.tracks[1].channel.has_value());
  // track_for matches after normalising the path, so "sub/./" finds "sub/".
  EXPECT_EQ(manifest.track_for("sub/./Chalice Piano.mp3"), &manifest.tracks[1]);

  manifest.tracks[0].name = "Soprano";
  manifest.tracks[1].offset_ms = 250.0;
  ASSERT_TRUE(write_manifest(dir.path(), manifest));
  auto again = read_manifest(dir.path());
  ASSERT_TRUE(again && again.value());
  EXPECT_EQ(again.value()->tracks[0].name, "Soprano");
  EXPECT_EQ(again.value()->tracks[1].offset_ms, 250.0);
  const std::string text = read_text(dir.path() / kManifestFileName);
  // The unknown fields come back with their values, including nested ones.
  EXPECT_NE(text.find("\"arranger\""), std::string::npos) << text;
  EXPECT_NE(text.find("2021"), std::string::npos) << text;
  EXPECT_NE(text.find("\"colour\": \"#c00\""), std::string::npos) << text;
  // nothing left behind from the safe replacement
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(SongManifest, AFolderWithoutOneHasNone) {
  TempDir dir;
  auto read = read_manifest(dir.path());
  ASSERT_TRUE(read);
  // A missing manifest is a success with no value, not an error.
  EXPECT_FALSE(read.value().has_value());
}

// Each damaged manifest is refused whole, by name, with a reason that says where.
TEST(SongManifest, ADamagedManifestIsRefusedByNameWithTheReason) {
  struct Case {
    std::string text;
    std::string reason_has;
  };
  // Each damaged text with a fragment its reason must contain; tracks are counted from 1. 1e9
  // parses but is out of range, 1E400 overflows a double and fails parsing, and 5000 nested
  // brackets exceed the nesting limit.
  const Case cases[] = {
      {R"({"title": "x", )", "not valid JSON"},
      {"", "not valid JSON"},
      {R"(["a list"])", "object"},
      {R"({"title": 3})", "title"},
      {R"({"tracks": {"file": "a.mp3"}})", "not a list"},
      {R"({"tracks": [{"name": "Alto"}]})", "track 1 names no file"},
      {R"({"tracks": [{"file": "a.mp3"}, {"file": "b.mp3", "role": "drums"}]})", "track 2"},
      {R"({"tracks": [{"file": "a.mp3", "channel": "middle"}]})", "both, left, right, sum"},
      {R"({"tracks": [{"file": "a.mp3", "offset_ms": "soon"}]})", "offset_ms"},
      {R"({"tracks": [{"file": "a.mp3", "offset_ms": 1e9}]})", "outside"},
      {R"({"tracks": [{"file": "a.mp3", "offset_ms": 1E400}]})", "not valid JSON"},  // past a double
      {R"({"tracks": [{"file": "a.mp3", "level_db": 40}]})", "level_db"},
      {R"({"tracks": [{"file": "../other song/a.mp3"}]})", "not inside"},
      {R"({"tracks": [{"file": "/etc/passwd"}]})", "not inside"},
      {R"({"tracks": [{"file": "sub/../../a.mp3"}]})", "not inside"},
      {R"({"tracks": [{"file": ""}]})", "not inside"},
      {std::string(5000, '[') + std::string(5000, ']'), "nested"},
  };
  // One folder serves every case; each write replaces the previous text.
  TempDir dir;
  for (const auto& c : cases) {
    write_text(dir.path() / kManifestFileName, c.text);
    auto read = read_manifest(dir.path());
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().where, kManifestFileName) << c.text;
    EXPECT_NE(read.error().why.find(c.reason_has), std::string::npos) << c.text << " -> " << read.error().why;
  }
}

TEST(SongManifest, ALinkInsideTheFolderMayNotLeadOutOfIt) {
  TempDir dir;
  fs::create_directories(dir.path() / "song");
  fs::create_directories(dir.path() / "elsewhere");
  // A link inside song leads to a sibling folder, so "away/a.mp3" leaves song although its text
  // has no "..".
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "song" / "away");
  fs::create_directories(dir.path() / "song" / "parts");
  EXPECT_FALSE(stays_inside(dir.path() / "song", "away/a.mp3"));
  EXPECT_TRUE(stays_inside(dir.path() / "song", "parts/a.mp3"));
  EXPECT_TRUE(stays_inside(dir.path() / "song", "a.mp3"));
}

TEST(SongManifest, WritingWhereNoFileCanBeMadeFailsAndSaysWhere) {
  TempDir dir;
  // The target folder does not exist, so no file can be made there; the error's where names the
  // manifest file.
  auto written = write_manifest(dir.path() / "no such folder", SongManifest{});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().where.find(kManifestFileName), std::string::npos);
}

}  // namespace
}  // namespace lumetta::parts

namespace lumetta::parts {
namespace {

// XDG_DATA_HOME set for a test's lifetime, and put back after.
class DataHome {
 public:
  // Remembers any earlier value, then overwrites the variable.
  explicit DataHome(const std::string& path) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", path.c_str(), 1);
  }
  // Puts the earlier value back, or removes the variable if there was none.
  ~DataHome() {
    if (old_) ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

 private:
  std::optional<std::string> old_;
};

// A song on a folder that takes no new file keeps its manifest in the
// user's data folder, and finds it there again.
TEST(SongManifest, ASongWhoseFolderTakesNoFileKeepsItsManifestWithTheUser) {
  TempDir home;
  DataHome data_home(home.str());
  const fs::path read_only = "/proc/self/fdinfo";  // no new file there, not even for root
  SongManifest manifest;
  manifest.title = "Elsewhere";
  auto saved = save_manifest(read_only, manifest);
  ASSERT_TRUE(saved) << saved.error().text();
  // The fallback lives under XDG_DATA_HOME/lumetta/songs.
  EXPECT_EQ(saved.value().parent_path(), home.path() / "lumetta" / "songs");
  // Reading from the same folder finds the copy kept in the user's data folder.
  auto read = read_manifest(read_only);
  ASSERT_TRUE(read && read.value());
  EXPECT_EQ(read.value()->title, "Elsewhere");

  TempDir writable;
  // A writable folder gets the manifest beside its songs, under its usual file name.
  auto beside = save_manifest(writable.path(), manifest);
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside.value(), writable.path() / kManifestFileName);
}

}  // namespace
}  // namespace lumetta::parts
