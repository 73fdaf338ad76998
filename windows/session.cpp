/*
 * Answers each song question from the part songs while a folder of part files is played, and from
 * the catalogue otherwise; a part-song index outside the list gives an empty string.
 */
#include "windows/session.h"

namespace lumetta {

namespace {
// song_count() is the part-song count here, since only the part branches call this.
bool in_range(const Session& session, SongIndex s) { return s >= 0 && s < session.song_count(); }
}  // namespace

std::string Session::song_title(SongIndex s) const {
  if (!plays_parts()) return catalogue.title(s);
  return in_range(*this, s) ? part_songs[size_t(s)].title : std::string();
}

std::string Session::song_folder(SongIndex s) const {
  // All catalogue songs share the one data folder; song_stem tells them apart.
  if (!plays_parts()) return catalogue.data_path();
  return in_range(*this, s) ? data_path_from_folder(part_songs[size_t(s)].folder.string()) : std::string();
}

std::string Session::song_stem(SongIndex s) const {
  if (!plays_parts()) return catalogue.stem(s);
  return in_range(*this, s) ? part_songs[size_t(s)].folder.filename().string() : std::string();
}

std::string Session::singer_file(SongIndex s, TrackIndex t) const {
  if (!plays_parts()) return catalogue.track_file_name(s, t);
  return {};
}

}  // namespace lumetta
