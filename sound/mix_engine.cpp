#include "sound/mix_engine.h"

#include <algorithm>
#include <cstring>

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

// The steady part of a voice: constant gains, the loop the compiler vectorises.
template <class Sample, int Channels>
void mix_steady(const Sample* __restrict src, float* __restrict out, int64_t frames, float gain_left,
                float gain_right) {
  const float left = gain_left * kSampleScale<Sample>;
  const float right = gain_right * kSampleScale<Sample>;
  for (int64_t i = 0; i < frames; ++i) {
    if constexpr (Channels == 1) {
      const float s = float(src[i]);
      out[2 * i] += s * left;
      out[2 * i + 1] += s * right;
    } else {
      out[2 * i] += float(src[2 * i]) * left;
      out[2 * i + 1] += float(src[2 * i + 1]) * right;
    }
  }
}

template <class Sample, int Channels>
void mix_voice(Voice& voice, float* out, int64_t frames) {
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
    out[2 * i] += l * voice.gain[0];
    out[2 * i + 1] += r * voice.gain[1];
  }
  // A muted voice still advances: it stays in step with the others.
  if (i < n && (voice.gain[0] != 0.0f || voice.gain[1] != 0.0f))
    mix_steady<Sample, Channels>(src + i * Channels, out + 2 * i, n - i, voice.gain[0], voice.gain[1]);
  voice.position_frames += n;
  if (voice.position_frames >= data.frames) {
    // Played once to the end: stop, and the cursor goes back to the start.
    voice.playing = false;
    voice.position_frames = 0;
    voice.reached_end = true;
  }
}

using MixFunction = void (*)(Voice&, float*, int64_t);

MixFunction mix_function_for(const SampleData& data) {
  const bool stereo = data.channels == 2;
  if (data.type == SampleType::Int16) return stereo ? mix_voice<int16_t, 2> : mix_voice<int16_t, 1>;
  return stereo ? mix_voice<float, 2> : mix_voice<float, 1>;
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

void MixEngine::render(float* out, int64_t frames) {
  std::memset(out, 0, size_t(frames) * 2 * sizeof(float));
  {
    std::lock_guard lock(mutex_);
    for (Voice* voice : voices_) {
      if (voice->playing) mix_function_for(*voice->data)(*voice, out, frames);
    }
  }
  for (int64_t i = 0; i < frames * 2; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
  frames_rendered_.fetch_add(frames, std::memory_order_release);
}

}  // namespace lumetta::sound
