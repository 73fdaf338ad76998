// What the benchmarks share: the song folder they measure and the choice of
// singers that exercises every stage position.
#pragma once

#include <memory>
#include <string>

#include "catalogue/song_catalogue.h"
#include "mixer/track_mixer.h"

namespace lumetta::bench {

// The data folder bench/run made: LUMETTA_BENCH_DATA, or "" when unset.
std::string data_folder();

// All ten singers on, at left, centre and right in turn: every track sounds
// and both channels carry a mix, as in a full arrangement.
void choose_all_singers(TrackMixer& mixer);

// A mixer with song s of the data folder loaded on an offline device.
// Exits with a message when the folder or a track cannot be loaded.
struct LoadedSong {
  SongCatalogue catalogue;
  std::unique_ptr<TrackMixer> mixer;
};
std::unique_ptr<LoadedSong> load_song_or_exit(const std::string& folder, SongIndex s);

}  // namespace lumetta::bench
