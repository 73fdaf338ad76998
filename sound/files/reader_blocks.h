// A track read from its file as the offline mix needs it (engine/song_mix.h),
// so memory stays flat however long the song is.
#pragma once

#include <memory>

#include "sound/engine/song_mix.h"
#include "sound/files/wav_decoder.h"

namespace lumetta::sound {

std::unique_ptr<TrackBlocks> blocks_from_reader(std::unique_ptr<TrackReader> reader);

}  // namespace lumetta::sound
