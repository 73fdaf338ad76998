// The fixed knowledge the player has of its data set: the sixteen songs, the
// display names of the twelve tracks every song has, the chosen data folder,
// and the rules that turn a song and a track into file names.
//
// All strings are UTF-8. The names are fixed; only the folder changes, and a
// track mixer keeps reading the same catalogue across a change of folder.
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

// The folder separator on this system; data_path() always ends with it once set.
inline constexpr char kFolderSeparator = '/';

class SongCatalogue {
 public:
  // The catalogue of the songs in `folder`; no folder (or an empty one) means
  // the current working directory.
  SongCatalogue() = default;
  explicit SongCatalogue(std::string_view folder);

  // Points the catalogue at another folder, as the data folder window does
  // while the folder box changes.
  void set_folder(std::string_view folder);

  // s in 0-15, t in 0-11; out-of-range indexes give an empty string.
  const std::string& title(SongIndex s) const;
  const std::string& track_name(TrackIndex t) const;
  const std::string& stem(SongIndex s) const;

  // data_path() + stem + "000" + two-digit track number + ".wav".
  std::string track_file_name(SongIndex s, TrackIndex t) const;
  // data_path() + "song_ame00001.wav": the file whose presence proves a data folder.
  std::string ProbeFile() const;
  // stem + ".txt", with no folder: lyrics live in the current working directory.
  std::string lyrics_file_name(SongIndex s) const;

  // The chosen data folder followed by one separator; empty when no folder was given.
  const std::string& data_path() const { return data_path_; }

 private:
  std::string data_path_;
};

// The folder as data_path() holds it: the folder with a separator after it
// (none added when it already ends in one); an empty folder stays empty.
std::string data_path_from_folder(std::string_view folder);

// The fixed name of the probe file, without a folder.
inline constexpr std::string_view kProbeFileName = "song_ame00001.wav";

}  // namespace lumetta
