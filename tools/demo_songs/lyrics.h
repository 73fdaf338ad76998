// The demo songs' lyrics, as the player reads them: the system's Japanese
// code page (CP932), every line ended by CR LF.
#pragma once

#include <string>

#include "catalogue/song_catalogue.h"
#include "base/error_or.h"

namespace lumetta::demo {

// The lyrics file's bytes for `song`: its title, then a few lines, in CP932.
ErrorOr<std::string> lyrics_file_bytes(const SongCatalogue& catalogue, SongIndex song);

}  // namespace lumetta::demo
