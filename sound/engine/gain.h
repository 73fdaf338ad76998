// Levels as the buffers take them, in hundredths of a decibel, and the linear
// gains the mix multiplies by. The mixer sets tracks with these names too, so
// a level means the same everywhere.
#pragma once

#include <cstdint>

namespace lumetta::sound {

inline constexpr int32_t kVolumeMax = 0;
inline constexpr int32_t kVolumeMin = -10000;  // silence
inline constexpr int32_t kPanLeft = -10000;    // left channel only
inline constexpr int32_t kPanCentre = 0;
inline constexpr int32_t kPanRight = 10000;  // right channel only

struct StereoGain {
  float left = 1.0f;
  float right = 1.0f;
};

// Linear gain of a level in hundredths of a dB; -10000 and below is silence.
float gain_from_hundredths_db(int32_t hundredths_db);
// Volume and pan add in dB per channel: pan attenuates only the far channel,
// by |pan| hundredths of a dB (left = volume - max(pan, 0), right = volume + min(pan, 0)).
StereoGain stereo_gain(int32_t volume, int32_t pan);

}  // namespace lumetta::sound
