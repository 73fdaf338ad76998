// The arithmetic of mixing, shared by the engine (which adds ramps, stop
// fades and cursors around it) and by anything that mixes blocks of samples
// it holds itself, such as the streaming export. Both call the same loops in
// the same order, so a block mixed here is bit for bit what the engine would
// have sent to the output for the same sources and steady gains.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "sound/engine/gain.h"
#include "sound/engine/sample_data.h"

namespace lumetta::sound {

// Frames mixed at a time: the left and right sums of one chunk stay in the
// first-level cache while every source is added to them. Measured on a song
// of twelve tracks: 256 mixes ~40 % faster than 512 or 1024, and as fast as 128.
inline constexpr int64_t kMixChunkFrames = 256;

// Samples to read, interleaved, starting at the first frame to mix.
struct KernelSource {
  SampleType type = SampleType::Int16;
  int channels = 1;  // 1 or 2; a mono source feeds both sides
  const void* samples = nullptr;
};

// Int16 full scale; float data is used as it is.
template <class Sample>
inline constexpr float kSampleScale = std::is_same_v<Sample, int16_t> ? 1.0f / 32768.0f : 1.0f;

// Adds `frames` frames of `source` at constant gains into the two sums.
// A side whose gain is exactly 0 is not touched: it would only add zeros,
// and a sum never holds -0, so skipping it changes no bit.
void add_steady(const KernelSource& source, float* left, float* right, int64_t frames, float gain_left,
                float gain_right);

// Adds `frames` frames of `source` while the gains glide: frame i is taken at
// gain start + step * (first + i) on each side, each worked out afresh from the
// glide's start (one rounding, no drift), so the loop vectorises. Glides are
// short: `first + frames` stays below 2^24, where frame numbers are exact floats.
struct GainGlide {
  float start = 0.0f;
  float step = 0.0f;
};
void add_gliding(const KernelSource& source, float* left, float* right, int64_t frames, GainGlide gain_left,
                 GainGlide gain_right, int64_t first);

// Interleaves one chunk's sums into stereo output, saturating at full scale.
void interleave_clamped(const float* left, const float* right, float* out, int64_t frames);

// Mixes `frames` frames of every source at its steady gains into `out`
// (interleaved stereo), sources added in the order given. Sources whose gains
// are both 0 add nothing. Same result as the engine playing them from these
// frames with no level change under way.
void mix_steady_block(std::span<const KernelSource> sources, std::span<const StereoGain> gains, float* out,
                      int64_t frames);

}  // namespace lumetta::sound
