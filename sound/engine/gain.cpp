/*
 * Converts hundredths-of-a-dB levels to linear gains, clamped to silence and unity, and splits
 * volume plus pan into per-channel gains.
 */
#include "sound/engine/gain.h"

#include <algorithm>
#include <cmath>

namespace lumetta::sound {

float gain_from_hundredths_db(int32_t hundredths_db) {
  if (hundredths_db <= kVolumeMin) return 0.0f;
  if (hundredths_db >= 0) return 1.0f;
  // Amplitude dB over 20, in hundredths: -600 gives 10^-0.3, about 0.501.
  return float(std::pow(10.0, double(hundredths_db) / 2000.0));
}

StereoGain stereo_gain(int32_t volume, int32_t pan) {
  return {gain_from_hundredths_db(volume - std::max(pan, 0)), gain_from_hundredths_db(volume + std::min(pan, 0))};
}

}  // namespace lumetta::sound
