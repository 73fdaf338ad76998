/*
 * Checks SongCatalogue's fixed table and the names it builds from it: track file names made of the
 * data path, the song's stem and the track index, the probe file, lyrics names, empty answers for
 * out-of-range indices, and how a folder becomes a data path. Each test builds its own catalogue
 * through filled, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include "catalogue/song_catalogue.h"

namespace lumetta {
namespace {

// The empty default gives a catalogue with no folder, whose file names stay relative to the
// working directory.
SongCatalogue filled(const std::string& data_path = "") { return SongCatalogue(data_path); }

struct FileNameCase {
  std::string data_path;
  SongIndex song;
  TrackIndex track;
  std::string expected;
};

// The expected names show the track index written as five zero-padded digits after the song's
// stem: song 15, track 7 gives "song_yum00007.wav", and an empty data path adds no prefix at all.
TEST(Catalogue, TrackFileNames) {
  const FileNameCase cases[] = {
      {"/data/", 0, 0, "/data/song_ame00000.wav"},
      {"/data/", 0, 1, "/data/song_ame00001.wav"},
      {"/data/", 0, 10, "/data/song_ame00010.wav"},
      {"/data/", 0, 11, "/data/song_ame00011.wav"},
      {"/data/", 15, 7, "/data/song_yum00007.wav"},
      {"", 3, 9, "song_drm00009.wav"},  // no folder: relative to the working directory
      {"", 0, 11, "song_ame00011.wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filled(c.data_path).track_file_name(c.song, c.track), c.expected)
        << "song " << c.song << " track " << c.track;
  }
}

// ProbeFile is checked against track_file_name(0, 1) as well as the literal name, so a change to
// the naming scheme must keep both in step.
TEST(Catalogue, ProbeFileIsTrackOneOfTheFirstSong) {
  for (std::string data_path : {"", "/media/songs/"}) {
    SongCatalogue catalogue = filled(data_path);
    EXPECT_EQ(catalogue.ProbeFile(), data_path + "song_ame00001.wav");
    EXPECT_EQ(catalogue.ProbeFile(), catalogue.track_file_name(0, 1));
  }
}

// Lyrics names are the stem plus ".txt" with no data path, even when the catalogue was given a
// folder.
TEST(Catalogue, LyricsLiveInTheWorkingDirectoryWhateverTheDataFolder) {
  EXPECT_EQ(filled("/somewhere/else/").lyrics_file_name(13), "song_tok.txt");
  EXPECT_EQ(filled().lyrics_file_name(0), "song_ame.txt");
}

TEST(Catalogue, TableHoldsSixteenTitlesAndTwelveTrackNames) {
  SongCatalogue catalogue = filled();
  EXPECT_EQ(catalogue.title(0), "雨あがりのステップ");
  EXPECT_EQ(catalogue.title(15), "夢見るガーデン");
  EXPECT_EQ(catalogue.track_name(7), "野口　蓮　");  // one-character given name, padded
  EXPECT_EQ(catalogue.track_name(10), "伴奏（左）");
  EXPECT_EQ(catalogue.track_name(11), "伴奏（右）");
  // Stems are compared as std::string, so every row's stem must sort bytewise after the one before
  // it, not only at the ends of the table.
  for (int row = 0; row < kSongCount; ++row) {
    EXPECT_FALSE(catalogue.title(row).empty()) << row;
    EXPECT_EQ(catalogue.stem(row).rfind("song_", 0), 0u) << row;
    if (row > 0) {
      EXPECT_LT(catalogue.stem(row - 1), catalogue.stem(row)) << "stems ascend";
    }
  }
  // Past the ends: nothing, not a neighbour's name.
  for (int index : {-1, kTrackCount, kSongCount}) EXPECT_EQ(catalogue.track_name(index), "") << index;
  // Both -1 and the count itself must give "" for titles and stems, so a caller can pass an
  // unchecked index.
  for (int index : {-1, kSongCount}) {
    EXPECT_EQ(catalogue.title(index), "") << index;
    EXPECT_EQ(catalogue.stem(index), "") << index;
  }
}

// A full-width character takes three bytes in UTF-8, so 15 bytes with every byte at 0x80 or above
// means five such characters; the ideographic space padding track 7 keeps it at that width.
TEST(Catalogue, TrackNamesAreFiveFullWidthCharacters) {
  SongCatalogue catalogue = filled();
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    const std::string& name = catalogue.track_name(t);
    // Five characters of three UTF-8 bytes each, none of them ASCII.
    EXPECT_EQ(name.size(), 15u) << t;
    for (unsigned char byte : name) EXPECT_GE(byte, 0x80) << t;
  }
}

// A "/" is added only when the folder lacks one, an empty folder stays empty so names remain
// relative, and set_folder replaces the path given to the constructor.
TEST(Catalogue, DataPathGetsExactlyOneSeparator) {
  EXPECT_EQ(SongCatalogue("/home/me/songs").data_path(), "/home/me/songs/");
  SongCatalogue moved("/first");
  moved.set_folder("/second/");
  EXPECT_EQ(moved.data_path(), "/second/");
  moved.set_folder("");
  EXPECT_EQ(moved.data_path(), "");
  EXPECT_EQ(data_path_from_folder("/home/me/songs"), "/home/me/songs/");
  EXPECT_EQ(data_path_from_folder("/home/me/songs/"), "/home/me/songs/");
  EXPECT_EQ(data_path_from_folder("/"), "/");
  EXPECT_EQ(data_path_from_folder(""), "");
}

}  // namespace
}  // namespace lumetta
