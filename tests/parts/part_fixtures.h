// Part folders made at run time (for tests and benchmarks alike, so it
// needs nothing of the test framework): sound in any format libsndfile writes, and
// made-up voices whose notes start at random moments, so that lining one up
// against a mix has a single right answer at any sample rate.
#pragma once

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>
#include <algorithm>

namespace lumetta::testing {

struct SoundFormat {
  const char* extension;
  int sndfile_format;
};
inline constexpr SoundFormat kWav16{".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16};
inline constexpr SoundFormat kWavFloat{".wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT};
inline constexpr SoundFormat kFlac{".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16};
inline constexpr SoundFormat kOgg{".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS};
inline constexpr SoundFormat kOpus{".opus", SF_FORMAT_OGG | SF_FORMAT_OPUS};
inline constexpr SoundFormat kMp3{".mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III};

// Writes straight through libsndfile (not the export's writer, which is
// what is tested elsewhere); false on failure.
inline bool write_sound(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels,
                        int sample_rate_hz, int sndfile_format) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = sample_rate_hz;
  info.format = sndfile_format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return false;
  const sf_count_t frames = sf_count_t(interleaved.size()) / channels;
  const bool written = sf_writef_float(file, interleaved.data(), frames) == frames;
  return sf_close(file) == 0 && written;
}

// A made-up voice as a function of time in seconds, so the same voice can
// be written at any rate: notes of random pitch and length, each with a quick
// attack. Silent before 0.
class Voice {
 public:
  explicit Voice(unsigned seed, double seconds) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> length(0.12, 0.45), pitch_hz(140.0, 900.0);
    for (double t = 0.0; t < seconds; t += notes_.empty() ? 0.0 : notes_.back().length) {
      notes_.push_back({t, length(random), pitch_hz(random)});
    }
  }
  float operator()(double t) const {
    if (t < 0.0 || notes_.empty()) return 0.0f;
    size_t low = 0, high = notes_.size();
    while (high - low > 1) {
      const size_t mid = (low + high) / 2;
      (notes_[mid].start <= t ? low : high) = mid;
    }
    const Note& n = notes_[low];
    const double in = t - n.start;
    if (in > n.length) return 0.0f;
    const double envelope = std::min(1.0, in / 0.01) * std::exp(-2.0 * in);
    return float(0.25 * envelope * (std::sin(2 * M_PI * n.pitch_hz * in) + 0.4 * std::sin(4 * M_PI * n.pitch_hz * in)));
  }

 private:
  struct Note {
    double start, length, pitch_hz;
  };
  std::vector<Note> notes_;
};

// `seconds` of `sound(t)` at `sample_rate_hz`, mono.
template <class Sound>
std::vector<float> render(const Sound& sound, double seconds, int sample_rate_hz, double delay_seconds = 0.0) {
  std::vector<float> out(size_t(std::llround(seconds * sample_rate_hz)));
  for (size_t i = 0; i < out.size(); ++i) out[i] = sound(double(i) / sample_rate_hz - delay_seconds);
  return out;
}

// Two mono signals as one stereo one.
inline std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<float> out(2 * std::max(left.size(), right.size()), 0.0f);
  for (size_t i = 0; i < left.size(); ++i) out[2 * i] = left[i];
  for (size_t i = 0; i < right.size(); ++i) out[2 * i + 1] = right[i];
  return out;
}

}  // namespace lumetta::testing
