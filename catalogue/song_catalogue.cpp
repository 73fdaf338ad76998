#include "catalogue/song_catalogue.h"

#include <cstdio>

namespace lumetta {
namespace {

// Every track name is five full-width characters; U+3000 (ideographic space)
// separates family and given name, or pads a one-character given name.
constexpr std::array<std::string_view, kTrackCount> kTrackNames = {
    "岡本　琴音", "久保ゆかり", "松田みどり", "藤枝　凛花", "日向　詩乃", "朝倉　結衣",
    "宮坂　晴奈", "野口　蓮　", "石川　彩葉", "柏木　瑠璃", "伴奏（左）", "伴奏（右）",
};

struct SongRow {
  std::string_view stem;
  std::string_view title;
};

// Rows are in ascending order of stem; the row number is the song's index.
constexpr std::array<SongRow, kSongCount> kSongs = {{
    {"song_ame", "雨あがりのステップ"},
    {"song_bls", "Blue Sky Letter"},
    {"song_cdl", "Candle Light"},
    {"song_drm", "Dream Runner"},
    {"song_hnb", "花火ワルツ"},
    {"song_kaz", "風のうた"},
    {"song_kir", "きらめきリボン"},
    {"song_mlp", "Moonlight Parade"},
    {"song_nij", "虹色スケッチ"},
    {"song_obe", "お弁当日和"},
    {"song_sd7", "Sunday 7AM"},
    {"song_smp", "Summer Promise"},
    {"song_sor", "空色キャンバス"},
    {"song_tok", "ときめきシグナル"},
    {"song_tws", "Twinkle Stage"},
    {"song_yum", "夢見るガーデン"},
}};

const std::string kEmpty;

}  // namespace

void SongCatalogue::fill() {
  for (int row = 0; row < kTrackCount; ++row) song_table_[row][0] = kTrackNames[row];
  for (int row = kTrackCount; row < kSongCount; ++row) song_table_[row][0].clear();
  for (int row = 0; row < kSongCount; ++row) song_table_[row][1] = kSongs[row].stem;
  for (int row = 0; row < kSongCount; ++row) song_table_[row][2] = kSongs[row].title;
}

const std::string& SongCatalogue::title(SongIndex s) const {
  return (s >= 0 && s < kSongCount) ? song_table_[s][2] : kEmpty;
}

const std::string& SongCatalogue::track_name(TrackIndex t) const {
  return (t >= 0 && t < kTrackCount) ? song_table_[t][0] : kEmpty;
}

const std::string& SongCatalogue::stem(SongIndex s) const {
  return (s >= 0 && s < kSongCount) ? song_table_[s][1] : kEmpty;
}

std::string SongCatalogue::track_file_name(SongIndex s, TrackIndex t) const {
  // The last two characters of "00" + the digits of t: 00 ... 11.
  std::string digits = "00" + std::to_string(t < 0 ? -t : t);
  return DataPath + stem(s) + "000" + digits.substr(digits.size() - 2) + ".wav";
}

std::string SongCatalogue::ProbeFile() const { return DataPath + std::string(kProbeFileName); }

std::string SongCatalogue::lyrics_file_name(SongIndex s) const { return stem(s) + ".txt"; }

std::string data_path_from_folder(std::string_view folder) {
  std::string path(folder);
  if (!path.empty() && path.back() != kFolderSeparator) path += kFolderSeparator;
  return path;
}

}  // namespace lumetta
