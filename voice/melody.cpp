#include "voice/melody.h"

#include <algorithm>
#include <cmath>

#include <sndfile.h>

#include <fstream>
#include <string_view>

#include "sound/files/wav_decoder.h"

namespace lumetta::voice {
namespace {

// Octave errors: a frame an octave (within a semitone) from the median of
// the voiced frames this far on each side is folded back. A real leap of an
// octave holds longer than this on its own side, so the median follows it.
constexpr int kOctaveContextFrames = 10;
constexpr float kOctaveToleranceSemitones = 1.0f;
// The median that takes out what is left of single-frame wobbles.
constexpr int kMedianHalfFrames = 2;
// Voiced runs shorter than this are consonants or noise, not notes.
constexpr int kShortestVoicedFrames = 5;
// Gaps this short inside a note are a consonant's break; the note goes on.
constexpr int kLongestBridgedGapFrames = 2;
constexpr float kBridgeSemitones = 1.0f;

// How far under a note's peak its fading tail stops counting as sung.
constexpr float kReleaseBelowPeakDb = 20.0f;

// Lower than this, a voice's harmonics no longer fit under the Nyquist frequency.
constexpr int kLowestSampleRateHz = 8000;
constexpr int64_t kBlockFrames = 16384;

// Mixes a block down to mono floats; the common cases get loops of their own, which vectorise.
void to_mono(const int16_t* shorts, const float* floats, int channels, int64_t frames, float* out) {
  constexpr float kScale = 1.0f / 32768.0f;
  if (shorts && channels == 1) {
    for (int64_t i = 0; i < frames; ++i) out[i] = static_cast<float>(shorts[i]) * kScale;
  } else if (shorts) {
    for (int64_t i = 0; i < frames; ++i) out[i] = (static_cast<float>(shorts[2 * i]) + static_cast<float>(shorts[2 * i + 1])) * (0.5f * kScale);
  } else if (channels == 1) {
    std::copy_n(floats, frames, out);
  } else {
    for (int64_t i = 0; i < frames; ++i) out[i] = (floats[2 * i] + floats[2 * i + 1]) * 0.5f;
  }
}

float median(std::vector<float>& values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

void smooth_melody(std::vector<PitchFrame>& frames) {
  const int n = static_cast<int>(frames.size());
  std::vector<float> window;
  std::vector<float> midi(static_cast<size_t>(n), 0.0f);
  for (int i = 0; i < n; ++i) midi[static_cast<size_t>(i)] = frames[static_cast<size_t>(i)].midi;

  // Octaves, against the pitch around each frame.
  std::vector<float> folded = midi;
  for (int i = 0; i < n; ++i) {
    if (!frames[static_cast<size_t>(i)].voiced) continue;
    window.clear();
    for (int j = std::max(0, i - kOctaveContextFrames); j <= std::min(n - 1, i + kOctaveContextFrames); ++j) {
      if (frames[static_cast<size_t>(j)].voiced) window.push_back(midi[static_cast<size_t>(j)]);
    }
    const float reference = median(window);
    const float off = midi[static_cast<size_t>(i)] - reference;
    if (std::fabs(std::fabs(off) - 12.0f) < kOctaveToleranceSemitones) {
      folded[static_cast<size_t>(i)] -= std::copysign(12.0f, off);
    }
  }
  // A short median among the voiced neighbours.
  for (int i = 0; i < n; ++i) {
    if (!frames[static_cast<size_t>(i)].voiced) continue;
    window.clear();
    for (int j = std::max(0, i - kMedianHalfFrames); j <= std::min(n - 1, i + kMedianHalfFrames); ++j) {
      if (frames[static_cast<size_t>(j)].voiced) window.push_back(folded[static_cast<size_t>(j)]);
    }
    midi[static_cast<size_t>(i)] = median(window);
  }
  // Bridge short gaps inside a note.
  for (int i = 0; i < n;) {
    if (frames[static_cast<size_t>(i)].voiced) {
      ++i;
      continue;
    }
    int end = i;
    while (end < n && !frames[static_cast<size_t>(end)].voiced) ++end;
    if (i > 0 && end < n && end - i <= kLongestBridgedGapFrames &&
        std::fabs(midi[static_cast<size_t>(i - 1)] - midi[static_cast<size_t>(end)]) < kBridgeSemitones) {
      for (int j = i; j < end; ++j) {
        const float t = static_cast<float>(j - i + 1) / static_cast<float>(end - i + 1);
        midi[static_cast<size_t>(j)] = midi[static_cast<size_t>(i - 1)] * (1.0f - t) + midi[static_cast<size_t>(end)] * t;
        frames[static_cast<size_t>(j)].voiced = true;
      }
    }
    i = end;
  }
  // A note's fading tail, far under the loudest it was, is a release, not
  // singing: the voice has let go, what rings on is its decay.
  for (int i = 0; i < n;) {
    if (!frames[static_cast<size_t>(i)].voiced) {
      ++i;
      continue;
    }
    float peak = frames[static_cast<size_t>(i)].level_dbfs;
    for (; i < n && frames[static_cast<size_t>(i)].voiced; ++i) {
      PitchFrame& f = frames[static_cast<size_t>(i)];
      peak = std::max(peak, f.level_dbfs);
      if (f.level_dbfs < peak - kReleaseBelowPeakDb) f.voiced = false;
    }
  }
  // Drop runs of voicing too short to be sung.
  for (int i = 0; i < n;) {
    if (!frames[static_cast<size_t>(i)].voiced) {
      ++i;
      continue;
    }
    int end = i;
    while (end < n && frames[static_cast<size_t>(end)].voiced) ++end;
    if (end - i < kShortestVoicedFrames) {
      for (int j = i; j < end; ++j) frames[static_cast<size_t>(j)].voiced = false;
    }
    i = end;
  }
  for (int i = 0; i < n; ++i) {
    PitchFrame& f = frames[static_cast<size_t>(i)];
    if (f.voiced) {
      f.midi = midi[static_cast<size_t>(i)];
      f.hz = static_cast<float>(hz_of_midi(f.midi));
    } else {
      f.midi = 0.0f;
      f.hz = 0.0f;
    }
  }
}

std::vector<PitchFrame> melody_of_samples(std::span<const float> mono, int sample_rate_hz) {
  PitchTracker tracker(sample_rate_hz);
  std::vector<PitchFrame> frames;
  frames.reserve(mono.size() * kFramesPerSecond / static_cast<size_t>(sample_rate_hz) + 2);
  tracker.push(mono, frames);
  tracker.finish(frames);
  smooth_melody(frames);
  return frames;
}

namespace {

Error rate_too_low(const std::string& path, int rate) {
  return Error::at(path, "the sample rate " + std::to_string(rate) + " Hz is too low for a voice's pitch (" +
                             std::to_string(kLowestSampleRateHz) + " Hz or more)");
}

// A take is FLAC (take_recorder.h), which the track decoder does not read:
// libsndfile reads it here, block by block. A FLAC stream that ends before
// the length its header gives is cut short, as a WAV is.
ErrorOr<Melody> melody_of_flac(const std::string& path, const MelodyOptions& options) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return Error::at(path, std::string("cannot read: ") + sf_strerror(nullptr));
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{file};
  if (info.samplerate < kLowestSampleRateHz) return rate_too_low(path, info.samplerate);
  if (info.channels < 1) return Error::at(path, "the file has no channels");
  Melody melody;
  melody.sample_rate_hz = info.samplerate;
  const int channels = info.channels;
  std::vector<float> block(static_cast<size_t>(kBlockFrames * channels));
  std::vector<float> mono(static_cast<size_t>(kBlockFrames));
  PitchTracker tracker(info.samplerate);
  int64_t read = 0;
  while (true) {
    if (options.cancel && options.cancel->load(std::memory_order_relaxed)) return Error::at(path, "cancelled");
    const sf_count_t got = sf_readf_float(file, block.data(), kBlockFrames);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += block[static_cast<size_t>(i * channels + c)];
      mono[static_cast<size_t>(i)] = sum / static_cast<float>(channels);
    }
    tracker.push(std::span<const float>(mono.data(), static_cast<size_t>(got)), melody.frames);
    read += got;
  }
  if (read == 0) return Error::at(path, "the file holds no samples");
  melody.source_frames = read;
  melody.cut_short = info.frames > 0 && read < info.frames;
  tracker.finish(melody.frames);
  smooth_melody(melody.frames);
  return melody;
}

bool is_flac(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::string_view(magic, 4) == "fLaC";
}

}  // namespace

ErrorOr<Melody> melody_of_file(const std::string& path, const MelodyOptions& options) {
  if (is_flac(path)) return melody_of_flac(path, options);
  // First what the file is, then its samples at its own rate: no resampling.
  std::unique_ptr<sound::TrackReader> reader = TRY(sound::TrackReader::open(path, {}));
  const int rate = reader->info().file_sample_rate_hz;
  if (rate < kLowestSampleRateHz) return rate_too_low(path, rate);
  if (rate != 44100) {
    sound::DecodeOptions decode;
    decode.mix_rate_hz = rate;
    reader = TRY(sound::TrackReader::open(path, decode));
  }
  Melody melody;
  melody.sample_rate_hz = rate;
  melody.source_frames = reader->frames();
  melody.cut_short = reader->info().cut_short();
  if (melody.source_frames <= 0) return Error::at(path, "the file holds no samples");

  const int channels = reader->channels();
  const bool is_float = reader->type() == sound::SampleType::Float32;
  std::vector<int16_t> int16_block;
  std::vector<float> float_block;
  if (is_float) float_block.resize(static_cast<size_t>(kBlockFrames * channels));
  else int16_block.resize(static_cast<size_t>(kBlockFrames * channels));
  std::vector<float> mono(static_cast<size_t>(kBlockFrames));
  PitchTracker tracker(rate);
  melody.frames.reserve(static_cast<size_t>(melody.source_frames * kFramesPerSecond / rate + 2));
  while (true) {
    if (options.cancel && options.cancel->load(std::memory_order_relaxed)) return Error::at(path, "cancelled");
    const int64_t frames =
        TRY(reader->read(is_float ? static_cast<void*>(float_block.data()) : int16_block.data(), kBlockFrames));
    if (frames == 0) break;
    to_mono(is_float ? nullptr : int16_block.data(), is_float ? float_block.data() : nullptr, channels, frames, mono.data());
    tracker.push(std::span<const float>(mono.data(), static_cast<size_t>(frames)), melody.frames);
  }
  tracker.finish(melody.frames);
  smooth_melody(melody.frames);
  return melody;
}

}  // namespace lumetta::voice
