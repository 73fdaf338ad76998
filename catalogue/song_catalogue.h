// The fixed knowledge the player has of its data set: the sixteen songs, the
// display names of the twelve tracks every song has, the chosen data folder,
// and the rules that turn a song and a track into file names.
//
// All strings are UTF-8. The table is filled once (when the player window
// loads) and only read afterwards.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace lumetta {

using TrackIndex = int;  // 0-9 one singer each, 10 accompaniment left, 11 accompaniment right
using SongIndex = int;   // a row of the song table and the position of its title in the song list

inline constexpr int kSongCount = 16;
inline constexpr int kTrackCount = 12;
inline constexpr int kSingerCount = 10;
inline constexpr TrackIndex kAccompanimentLeft = 10;
// Track 11 is also the reference for the play position and the end of a song.
inline constexpr TrackIndex kAccompanimentRight = 11;

// The folder separator on this system; DataPath always ends with it once set.
inline constexpr char kFolderSeparator = '/';

class SongCatalogue {
 public:
  // Rows 0-16, columns 0-2: column 0 rows 0-11 are track names (12-15 empty),
  // column 1 the song stems, column 2 the song titles. Row 16 is never filled.
  static constexpr int kRows = 17;
  static constexpr int kColumns = 3;
  using Table = std::array<std::array<std::string, kColumns>, kRows>;

  // Fills the table in its fixed order: column 0 rows 0-11, column 0 rows
  // 12-15 (empty), column 1 rows 0-15, column 2 rows 0-15.
  void fill();

  const Table& SongTable() const { return song_table_; }

  // s in 0-15, t in 0-11; out-of-range indexes give an empty string.
  const std::string& title(SongIndex s) const;
  const std::string& track_name(TrackIndex t) const;
  const std::string& stem(SongIndex s) const;

  // DataPath + stem + "000" + two-digit track number + ".wav".
  std::string track_file_name(SongIndex s, TrackIndex t) const;
  // DataPath + "song_ame00001.wav": the file whose presence proves a data folder.
  std::string ProbeFile() const;
  // stem + ".txt", with no folder: lyrics live in the current working directory.
  std::string lyrics_file_name(SongIndex s) const;

  // The chosen data folder followed by one separator; empty before a folder is chosen.
  std::string DataPath;

 private:
  Table song_table_{};
};

// The folder as DataPath holds it: the folder with a separator after it
// (none added when it already ends in one); an empty folder stays empty.
std::string data_path_from_folder(std::string_view folder);

// The fixed name of the probe file, without a folder.
inline constexpr std::string_view kProbeFileName = "song_ame00001.wav";

}  // namespace lumetta
