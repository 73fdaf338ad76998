// The mixing core shared by the output callback and offline rendering.
// Internal to the sound library; see sound_library.h for the thread rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sound/mix_kernels.h"
#include "sound/sound_library.h"

namespace lumetta::sound {

// What the callback needs of one buffer. Guarded by MixEngine::mutex().
struct Voice {
  const SampleData* data = nullptr;  // kept alive by the owning SoundBuffer
  int64_t position_frames = 0;       // in mix-rate frames
  bool playing = false;
  bool reached_end = false;
  // Per-channel gains move linearly towards their targets over a ramp.
  float gain[2] = {1.0f, 1.0f};
  float target[2] = {1.0f, 1.0f};
  float step[2] = {0.0f, 0.0f};
  int ramp_frames_left = 0;
  // A stopped voice fades its last moment out over one ramp instead of
  // cutting off, while its cursor already stands where the stop left it.
  int64_t tail_position_frames = 0;
  int tail_frames_left = 0;
  float tail_gain[2] = {0.0f, 0.0f};
};

class MixEngine {
 public:
  explicit MixEngine(int ramp_frames);

  std::mutex& mutex() { return mutex_; }
  int ramp_frames() const { return ramp_frames_; }

  // The caller holds mutex().
  void add(Voice* voice);
  void remove(Voice* voice);
  // A playing voice ramps to the new gains; a silent one takes them at once.
  void set_target(Voice& voice, StereoGain gain) const;
  // Stops a voice, fading out what it was playing; rewinds it when asked.
  void stop(Voice& voice, bool rewind) const;

  // Mixes the next `frames` frames of every playing voice into `out`
  // (interleaved stereo), saturating at full scale. Takes mutex() itself.
  // True while anything plays or fades: the output may close when it stays false.
  bool render(float* out, int64_t frames);

  static constexpr int64_t kChunkFrames = kMixChunkFrames;
  int64_t frames_rendered() const { return frames_rendered_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::vector<Voice*> voices_;
  const int ramp_frames_;
  std::atomic<int64_t> frames_rendered_{0};
  // One chunk's sums, a row per channel; used only inside render(), under the lock.
  // The rows are padded by a cache line so the two never sit a multiple of
  // 4 KiB apart, where loads from one wait on stores to the other.
  alignas(64) float sums_[2][kChunkFrames + 16];
};

}  // namespace lumetta::sound
