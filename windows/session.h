// What the two windows share for the whole run: the catalogue with the chosen
// data folder, the songs of a folder of part files when that was chosen
// instead, and the track mixer with the sound device.
#pragma once

#include <string>
#include <vector>

#include "catalogue/song_catalogue.h"
#include "mixer/track_mixer.h"
#include "parts/part_folder.h"

namespace lumetta {

struct Session {
  SongCatalogue catalogue;
  TrackMixer mixer{catalogue};
  // The songs found in a folder of part files (parts/part_folder.h), in
  // name order; empty for a data folder, whose songs are the catalogue's.
  std::vector<parts::PartSong> part_songs;
  // Song folders of that folder left out, each with why (more parts than a song holds).
  std::vector<Error> part_songs_refused;

  bool plays_parts() const { return !part_songs.empty(); }
  int song_count() const { return plays_parts() ? int(part_songs.size()) : kSongCount; }
  std::string song_title(SongIndex s) const;
  // What a song's kept practice (markers, loops, setups, takes) is filed
  // under: the data folder and the song's stem, or a part song's folder and
  // its name.
  std::string song_folder(SongIndex s) const;
  std::string song_stem(SongIndex s) const;
  // The file a singer's melody is read from; empty when there is none to
  // read as it plays (a part is placed on the song's timeline only once loaded).
  std::string singer_file(SongIndex s, TrackIndex t) const;
};

}  // namespace lumetta
