#include "sound/mix_engine.h"

#include "sound/mix_kernels.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace lumetta::sound {
namespace {

// Int16 full scale; float data is used as it is.
template <class Sample>
constexpr float kSampleScale = std::is_same_v<Sample, int16_t> ? 1.0f / 32768.0f : 1.0f;

template <class Sample>
const Sample* samples_of(const SampleData& data) {
  if constexpr (std::is_same_v<Sample, int16_t>) return data.int16_samples.get();
  else return data.float_samples.get();
}

// The sums of one chunk, one row per output channel. Each voice adds into both
// rows in voice order, so every output sample is the same sum, in the same
// order and with the same rounding, whatever the chunk or period size.
struct Sums {
  float* __restrict left;
  float* __restrict right;
};

template <class Sample, int Channels>
void mix_voice(Voice& voice, Sums sums, int64_t frames) {
  const SampleData& data = *voice.data;
  const int64_t n = std::min(frames, data.frames - voice.position_frames);
  const Sample* src = samples_of<Sample>(data) + voice.position_frames * Channels;
  int64_t i = 0;
  // Ramp frame by frame while a level change is under way.
  for (; i < n && voice.ramp_frames_left > 0; ++i) {
    if (--voice.ramp_frames_left == 0) {
      voice.gain[0] = voice.target[0];
      voice.gain[1] = voice.target[1];
    } else {
      voice.gain[0] += voice.step[0];
      voice.gain[1] += voice.step[1];
    }
    const float l = float(src[i * Channels]) * kSampleScale<Sample>;
    const float r = float(src[i * Channels + Channels - 1]) * kSampleScale<Sample>;
    sums.left[i] += l * voice.gain[0];
    sums.right[i] += r * voice.gain[1];
  }
  // A muted voice still advances: it stays in step with the others.
  if (i < n)
    add_steady(MixSource{data.type, Channels, src + i * Channels}, sums.left + i, sums.right + i, n - i,
               voice.gain[0], voice.gain[1]);
  voice.position_frames += n;
  if (voice.position_frames >= data.frames) {
    // Played once to the end: stop, and the cursor goes back to the start.
    voice.playing = false;
    voice.position_frames = 0;
    voice.reached_end = true;
  }
}

// The fade-out after a stop: the voice's last gains, falling linearly to 0.
template <class Sample, int Channels>
void mix_tail(Voice& voice, Sums sums, int64_t frames, int ramp_frames) {
  const SampleData& data = *voice.data;
  const int64_t n = std::min({frames, int64_t(voice.tail_frames_left), data.frames - voice.tail_position_frames});
  const Sample* src = samples_of<Sample>(data) + voice.tail_position_frames * Channels;
  const float per_frame = 1.0f / float(ramp_frames);
  for (int64_t i = 0; i < n; ++i) {
    const float fade = float(voice.tail_frames_left - i) * per_frame;
    sums.left[i] += float(src[i * Channels]) * kSampleScale<Sample> * voice.tail_gain[0] * fade;
    sums.right[i] += float(src[i * Channels + Channels - 1]) * kSampleScale<Sample> * voice.tail_gain[1] * fade;
  }
  voice.tail_position_frames += n;
  voice.tail_frames_left = n < frames ? 0 : voice.tail_frames_left - int(n);
}

struct MixFunctions {
  void (*voice)(Voice&, Sums, int64_t);
  void (*tail)(Voice&, Sums, int64_t, int);
};

template <class Sample, int Channels>
constexpr MixFunctions kMixFunctions = {mix_voice<Sample, Channels>, mix_tail<Sample, Channels>};

const MixFunctions& mix_functions_for(const SampleData& data) {
  const bool stereo = data.channels == 2;
  if (data.type == SampleType::Int16) return stereo ? kMixFunctions<int16_t, 2> : kMixFunctions<int16_t, 1>;
  return stereo ? kMixFunctions<float, 2> : kMixFunctions<float, 1>;
}

}  // namespace

MixEngine::MixEngine(int ramp_frames) : ramp_frames_(std::max(ramp_frames, 1)) {
  // Twelve tracks and a few being replaced: no growth in normal use.
  voices_.reserve(64);
}

void MixEngine::add(Voice* voice) { voices_.push_back(voice); }

void MixEngine::remove(Voice* voice) { std::erase(voices_, voice); }

void MixEngine::set_target(Voice& voice, StereoGain gain) const {
  voice.target[0] = gain.left;
  voice.target[1] = gain.right;
  if (!voice.playing) {
    voice.gain[0] = gain.left;
    voice.gain[1] = gain.right;
    voice.ramp_frames_left = 0;
    return;
  }
  voice.step[0] = (gain.left - voice.gain[0]) / float(ramp_frames_);
  voice.step[1] = (gain.right - voice.gain[1]) / float(ramp_frames_);
  voice.ramp_frames_left = ramp_frames_;
}

void MixEngine::stop(Voice& voice, bool rewind) const {
  if (voice.playing && (voice.gain[0] != 0.0f || voice.gain[1] != 0.0f)) {
    voice.tail_position_frames = voice.position_frames;
    voice.tail_frames_left = ramp_frames_;
    voice.tail_gain[0] = voice.gain[0];
    voice.tail_gain[1] = voice.gain[1];
  }
  voice.playing = false;
  if (rewind) {
    voice.position_frames = 0;
    voice.reached_end = false;
  }
}

bool MixEngine::render(float* out, int64_t frames) {
  bool sounding = false;
  {
    std::lock_guard lock(mutex_);
    for (int64_t done = 0; done < frames; done += kChunkFrames) {
      const int64_t chunk = std::min(kChunkFrames, frames - done);
      std::memset(sums_[0], 0, size_t(chunk) * sizeof(float));
      std::memset(sums_[1], 0, size_t(chunk) * sizeof(float));
      const Sums sums{sums_[0], sums_[1]};
      for (Voice* voice : voices_) {
        if (!voice->playing && voice->tail_frames_left == 0) continue;
        sounding = true;
        const MixFunctions& mix = mix_functions_for(*voice->data);
        if (voice->tail_frames_left > 0) mix.tail(*voice, sums, chunk, ramp_frames_);
        if (voice->playing) mix.voice(*voice, sums, chunk);
      }
      interleave_clamped(sums_[0], sums_[1], out + 2 * done, chunk);
    }
  }
  frames_rendered_.fetch_add(frames, std::memory_order_release);
  return sounding;
}

}  // namespace lumetta::sound
