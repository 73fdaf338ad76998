/*
 * Adds decoded sources into a left and a right float sum at constant or linearly changing gains,
 * then writes the sums out as interleaved stereo clamped to [-1, 1]. Macros stamp out one plain
 * kernel per sample type, channel count and (for steady gains) reach. add_steady picks its kernel
 * from a table and add_gliding by a conditional, both from the KernelSource's type and channels.
 * mix_steady_block drives them one chunk of kMixChunkFrames at a time: it zeroes both sums, adds
 * every source in the order given from that chunk's frame, then clamps the chunk into the output.
 * Because sources are added in a fixed order, the float rounding of each frame's sum is the same
 * on every call.
 */
#include "sound/engine/mix_kernels.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace lumetta::sound {
namespace {

// Which sums a steady source reaches.
enum class Reach { Both, LeftOnly, RightOnly };

// The steady part of a voice: constant gains, the hot loop of all mixing.
// Built twice, for AVX2 and for any x86-64, and picked once at load time:
// both do the same IEEE operations in the same order (no fused multiply-add),
// so the output does not depend on the processor.
// Not under ThreadSanitizer: it instruments the clones' resolver, which runs
// while the program is still being relocated, before the sanitizer is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define LUMETTA_MIX_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LUMETTA_MIX_CLONES
#endif

// Reach is fixed at compile time, so the loop carries no branch. Right reads sample Channels - 1
// of each frame: for mono that is the same sample as left, and for stereo frame 3 reads src[6] and
// src[7].
template <class Sample, int Channels, Reach To>
inline void steady_body(const Sample* __restrict src, float* __restrict sum_left, float* __restrict sum_right,
                        int64_t frames, float gain_left, float gain_right) {
  // The int16 scale is folded into the gain once, so each sample costs one multiply. Gain 0.5 on
  // int16 data becomes 0.5 / 32768.
  const float left = gain_left * kSampleScale<Sample>;
  const float right = gain_right * kSampleScale<Sample>;
  for (int64_t i = 0; i < frames; ++i) {
    if constexpr (To != Reach::RightOnly) sum_left[i] += float(src[i * Channels]) * left;
    if constexpr (To != Reach::LeftOnly) sum_right[i] += float(src[i * Channels + Channels - 1]) * right;
  }
}

// Each use defines a plain named function carrying the clone attribute, whose address goes into
// the tables below.
#define LUMETTA_STEADY(name, Sample, Channels, To)                                                         \
  LUMETTA_MIX_CLONES void name(const Sample* __restrict src, float* __restrict left, float* __restrict right, \
                               int64_t frames, float gain_left, float gain_right) {                       \
    steady_body<Sample, Channels, To>(src, left, right, frames, gain_left, gain_right);                    \
  }
// Two sample types by mono or stereo by three reaches gives twelve kernels. Each row must list
// them in Reach's enumerator order, since add_steady indexes by int(to).
LUMETTA_STEADY(steady_s16_mono_both, int16_t, 1, Reach::Both)
LUMETTA_STEADY(steady_s16_mono_left, int16_t, 1, Reach::LeftOnly)
LUMETTA_STEADY(steady_s16_mono_right, int16_t, 1, Reach::RightOnly)
LUMETTA_STEADY(steady_s16_stereo_both, int16_t, 2, Reach::Both)
LUMETTA_STEADY(steady_s16_stereo_left, int16_t, 2, Reach::LeftOnly)
LUMETTA_STEADY(steady_s16_stereo_right, int16_t, 2, Reach::RightOnly)
LUMETTA_STEADY(steady_f32_mono_both, float, 1, Reach::Both)
LUMETTA_STEADY(steady_f32_mono_left, float, 1, Reach::LeftOnly)
LUMETTA_STEADY(steady_f32_mono_right, float, 1, Reach::RightOnly)
LUMETTA_STEADY(steady_f32_stereo_both, float, 2, Reach::Both)
LUMETTA_STEADY(steady_f32_stereo_left, float, 2, Reach::LeftOnly)
LUMETTA_STEADY(steady_f32_stereo_right, float, 2, Reach::RightOnly)
#undef LUMETTA_STEADY

template <class Sample, int Channels>
inline void gliding_body(const Sample* __restrict src, float* __restrict sum_left, float* __restrict sum_right,
                         int64_t frames, GainGlide gain_left, GainGlide gain_right, int64_t first) {
  // 32-bit frame numbers convert to float in vector registers; 64-bit ones do not.
  const auto count = int32_t(frames);
  // The frame number is first + i. For first 100 and i 5, k is 105 and the left gain is start +
  // step * 105.
  const auto base = int32_t(first);
  for (int32_t i = 0; i < count; ++i) {
    const float k = float(base + i);
    const float left = gain_left.start + gain_left.step * k;
    const float right = gain_right.start + gain_right.step * k;
    // Here the scale multiplies each sample before the gain. Both sums are written every frame,
    // even on a side whose gain is 0.
    sum_left[i] += float(src[i * Channels]) * kSampleScale<Sample> * left;
    sum_right[i] += float(src[i * Channels + Channels - 1]) * kSampleScale<Sample> * right;
  }
}

#define LUMETTA_GLIDING(name, Sample, Channels)                                                              \
  LUMETTA_MIX_CLONES void name(const Sample* __restrict src, float* __restrict left, float* __restrict right, \
                               int64_t frames, GainGlide gain_left, GainGlide gain_right, int64_t first) {  \
    gliding_body<Sample, Channels>(src, left, right, frames, gain_left, gain_right, first);                 \
  }
LUMETTA_GLIDING(gliding_s16_mono, int16_t, 1)
LUMETTA_GLIDING(gliding_s16_stereo, int16_t, 2)
LUMETTA_GLIDING(gliding_f32_mono, float, 1)
LUMETTA_GLIDING(gliding_f32_stereo, float, 2)
#undef LUMETTA_GLIDING

template <class Sample>
using SteadyFunction = void (*)(const Sample*, float*, float*, int64_t, float, float);

// Indexed by [channels - 1][Reach].
constexpr SteadyFunction<int16_t> kSteadyS16[2][3] = {
    {steady_s16_mono_both, steady_s16_mono_left, steady_s16_mono_right},
    {steady_s16_stereo_both, steady_s16_stereo_left, steady_s16_stereo_right}};
// Row 0 is mono and row 1 is stereo, matching the row that add_steady computes.
constexpr SteadyFunction<float> kSteadyF32[2][3] = {
    {steady_f32_mono_both, steady_f32_mono_left, steady_f32_mono_right},
    {steady_f32_stereo_both, steady_f32_stereo_left, steady_f32_stereo_right}};

// Each sum is clamped before it is stored: 1.3 becomes 1.0, and -0.2 is kept.
LUMETTA_MIX_CLONES void interleave_body(const float* __restrict left, const float* __restrict right,
                                        float* __restrict out, int64_t frames) {
  for (int64_t i = 0; i < frames; ++i) {
    out[2 * i] = std::clamp(left[i], -1.0f, 1.0f);
    out[2 * i + 1] = std::clamp(right[i], -1.0f, 1.0f);
  }
}

}  // namespace

void add_steady(const KernelSource& source, float* left, float* right, int64_t frames, float gain_left,
                float gain_right) {
  // Negative or zero frames, or both gains exactly 0, add nothing and touch neither sum.
  if (frames <= 0 || (gain_left == 0.0f && gain_right == 0.0f)) return;
  // Gains (0, 0.7) give RightOnly, so the left sum is never read or written. Gains (0.3, 0.7) give
  // Both.
  const Reach to = gain_left == 0.0f ? Reach::RightOnly : gain_right == 0.0f ? Reach::LeftOnly : Reach::Both;
  // Any channel count other than 2 uses the mono row.
  const int row = source.channels == 2 ? 1 : 0;
  // Any type other than Int16 is read as float.
  if (source.type == SampleType::Int16)
    kSteadyS16[row][int(to)](static_cast<const int16_t*>(source.samples), left, right, frames, gain_left, gain_right);
  else
    kSteadyF32[row][int(to)](static_cast<const float*>(source.samples), left, right, frames, gain_left, gain_right);
}

// There is no zero-gain shortcut here: both sums are written for every frame.
void add_gliding(const KernelSource& source, float* left, float* right, int64_t frames, GainGlide gain_left,
                 GainGlide gain_right, int64_t first) {
  if (frames <= 0) return;
  const bool stereo = source.channels == 2;
  if (source.type == SampleType::Int16) {
    const auto* src = static_cast<const int16_t*>(source.samples);
    (stereo ? gliding_s16_stereo : gliding_s16_mono)(src, left, right, frames, gain_left, gain_right, first);
  } else {
    const auto* src = static_cast<const float*>(source.samples);
    (stereo ? gliding_f32_stereo : gliding_f32_mono)(src, left, right, frames, gain_left, gain_right, first);
  }
}

// Forwards to the cloned body, so callers see one ordinary function.
void interleave_clamped(const float* left, const float* right, float* out, int64_t frames) {
  interleave_body(left, right, out, frames);
}

void mix_steady_block(std::span<const KernelSource> sources, std::span<const StereoGain> gains, float* out,
                      int64_t frames) {
  // Padded by a cache line so the two rows never sit a multiple of 4 KiB
  // apart, where loads from one wait on stores to the other.
  alignas(64) float sums[2][kMixChunkFrames + 16];
  // Sources or gains beyond the shorter of the two spans are ignored.
  const size_t count = std::min(sources.size(), gains.size());
  for (int64_t done = 0; done < frames; done += kMixChunkFrames) {
    // The last chunk may be short. 600 frames run as 256, 256 and 88.
    const int64_t chunk = std::min(kMixChunkFrames, frames - done);
    // Only the part of each row this chunk uses is zeroed.
    std::memset(sums[0], 0, size_t(chunk) * sizeof(float));
    std::memset(sums[1], 0, size_t(chunk) * sizeof(float));
    for (size_t v = 0; v < count; ++v) {
      const KernelSource& source = sources[v];
      // The offset is in samples, not frames: 512 frames done on a stereo source is 1024 samples
      // in.
      const int64_t offset = done * source.channels;
      // The copy carries the moved pointer, so the caller's source is left unchanged.
      KernelSource from_here = source;
      from_here.samples = source.type == SampleType::Int16
                              ? static_cast<const void*>(static_cast<const int16_t*>(source.samples) + offset)
                              : static_cast<const void*>(static_cast<const float*>(source.samples) + offset);
      add_steady(from_here, sums[0], sums[1], chunk, gains[v].left, gains[v].right);
    }
    // The output advances two floats per frame.
    interleave_clamped(sums[0], sums[1], out + 2 * done, chunk);
  }
}

}  // namespace lumetta::sound
