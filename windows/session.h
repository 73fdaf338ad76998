// What the two windows share for the whole run: the catalogue with the chosen
// data folder, and the track mixer with the sound device.
#pragma once

#include "catalogue/song_catalogue.h"
#include "mixer/track_mixer.h"

namespace lumetta {

struct Session {
  SongCatalogue catalogue;
  TrackMixer mixer{catalogue};
};

}  // namespace lumetta
