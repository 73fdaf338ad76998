// The Rubber Band options the real-time and the offline stretcher share;
// internal to sound/stretch.
#pragma once

#include "sound/stretch/tempo_key.h"

namespace lumetta::sound {

// The Rubber Band options both modes use (the process mode aside).
int stretcher_options(StretchEngine engine);

}  // namespace lumetta::sound
