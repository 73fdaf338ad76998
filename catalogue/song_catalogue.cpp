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

// The names as strings, made once: the accessors hand out references to them.
struct Names {
  std::array<std::string, kTrackCount> tracks;
  std::array<std::string, kSongCount> stems;
  std::array<std::string, kSongCount> titles;
};

const Names& names() {
  static const Names made = [] {
    Names n;
    for (int t = 0; t < kTrackCount; ++t) n.tracks[t] = kTrackNames[t];
    for (int s = 0; s < kSongCount; ++s) {
      n.stems[s] = kSongs[s].stem;
      n.titles[s] = kSongs[s].title;
    }
    return n;
  }();
  return made;
}

}  // namespace

SongCatalogue::SongCatalogue(std::string_view folder) : data_path_(data_path_from_folder(folder)) {}

void SongCatalogue::set_folder(std::string_view folder) { data_path_ = data_path_from_folder(folder); }

const std::string& SongCatalogue::title(SongIndex s) const {
  return (s >= 0 && s < kSongCount) ? names().titles[s] : kEmpty;
}

const std::string& SongCatalogue::track_name(TrackIndex t) const {
  return (t >= 0 && t < kTrackCount) ? names().tracks[t] : kEmpty;
}

const std::string& SongCatalogue::stem(SongIndex s) const {
  return (s >= 0 && s < kSongCount) ? names().stems[s] : kEmpty;
}

std::string SongCatalogue::track_file_name(SongIndex s, TrackIndex t) const {
  // The last two characters of "00" + the digits of t: 00 ... 11.
  std::string digits = "00" + std::to_string(t < 0 ? -t : t);
  return data_path_ + stem(s) + "000" + digits.substr(digits.size() - 2) + ".wav";
}

std::string SongCatalogue::ProbeFile() const { return data_path_ + std::string(kProbeFileName); }

std::string SongCatalogue::lyrics_file_name(SongIndex s) const { return stem(s) + ".txt"; }

std::string data_path_from_folder(std::string_view folder) {
  std::string path(folder);
  if (!path.empty() && path.back() != kFolderSeparator) path += kFolderSeparator;
  return path;
}

}  // namespace lumetta
