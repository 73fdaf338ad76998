#include "sound/stretch/tempo_key.h"

#include <rubberband/RubberBandStretcher.h>

#include "sound/stretch/rubber_band_options.h"

namespace lumetta::sound {

using RubberBand::RubberBandStretcher;

const char* to_string(StretchEngine engine) { return engine == StretchEngine::Finer ? "finer (R3)" : "faster (R2)"; }

int stretcher_options(StretchEngine engine) {
  // The finer engine's short window halves what it holds back (a singer
  // switched was heard 90 ms after at 80 %, now 47 ms) for a little
  // smearing of transients; its pitch stays as exact.
  return engine == StretchEngine::Finer ? RubberBandStretcher::OptionEngineFiner | RubberBandStretcher::OptionWindowShort
                                        : RubberBandStretcher::OptionEngineFaster;
}

}  // namespace lumetta::sound
