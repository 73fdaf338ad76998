/*
 * Builds synthetic sung voices with a known pitch for every 10 ms tick, and tools to measure a
 * pitch tracker against them. make_voice renders each segment as harmonics shaped by vowel
 * formants, with optional white breath noise, and writes the true pitch and edge flags beside the
 * samples. live_pitch feeds a voice block by block through PitchTracker and LiveSmoother as live
 * capture would, and judge scores those frames against the truth. through_room imitates playback
 * heard by a microphone, with delay, optional echo, filtering, gain, polarity and noise.
 */
#include "voice/synthetic_voice.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace lumetta::voice::synthetic {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Onsets and ends rise and fall over this long, as a sung note does.
constexpr double kRampSeconds = 0.020;
// Frames this near a sung segment's start or end are left out of judgements.
constexpr double kEdgeSeconds = 0.030;
// Each sung sample sums up to this many harmonics; those at 0.45 of the sample rate or above get
// no level.
constexpr int kHarmonics = 30;

struct Formants {
  std::array<double, 3> hz;
  std::array<double, 3> bandwidth_hz;
  std::array<double, 3> gain;
};

// Rough formants of sung vowels (a mezzo's), enough to shape the harmonics
// as a vowel does: some harmonics well above the fundamental.
Formants formants_of(Vowel vowel) {
  switch (vowel) {
    case Vowel::A: return {{800, 1150, 2900}, {80, 90, 120}, {1.0, 0.6, 0.25}};
    case Vowel::E: return {{400, 2000, 2600}, {70, 100, 120}, {1.0, 0.5, 0.3}};
    case Vowel::I: return {{270, 2300, 3000}, {60, 100, 120}, {1.0, 0.6, 0.4}};
    case Vowel::O: return {{450, 800, 2830}, {70, 80, 100}, {1.0, 0.5, 0.15}};
    case Vowel::U: return {{325, 700, 2530}, {50, 60, 170}, {1.0, 0.3, 0.1}};
  }
  // Reached only for a value outside the enum, which gives all-zero formants.
  return {};
}

// The level a harmonic at `hz` gets: a falling source (-12 dB an octave) under the formants.
double harmonic_level(double hz, double f0, const Formants& f) {
  // The 0.05 floor keeps harmonics far from any formant audible. Each formant adds a peak of its
  // gain that falls to half at bandwidth/2 from its centre.
  double shape = 0.05;
  for (size_t k = 0; k < 3; ++k) {
    const double x = (hz - f.hz[k]) / (f.bandwidth_hz[k] * 0.5);
    shape += f.gain[k] / (1.0 + x * x);
  }
  const double h = hz / f0;
  // Dividing by the harmonic number squared gives -12 dB an octave. For f0 200 Hz and the harmonic
  // at 800 Hz with vowel A, shape is about 1.06, and 1.06 / 16 * 4 gives about 0.265.
  return shape / (h * h) * 4.0;
}

}  // namespace

Voice make_voice(const std::string& name, const std::vector<Segment>& segments, int sample_rate_hz, uint32_t noise_seed) {
  Voice voice;
  voice.name = name;
  voice.sample_rate_hz = sample_rate_hz;
  double total = 0.0;
  for (const Segment& s : segments) total += s.seconds;
  // Segment boundaries come from the rounded running start time, so rounding never builds up into
  // gaps or overlaps.
  const int64_t frames = std::llround(total * sample_rate_hz);
  voice.samples.assign(static_cast<size_t>(frames), 0.0f);
  // There is one truth frame for each tick, counting both ends: 1.0 s gives 101.
  const int64_t ticks = std::llround(total * 100.0) + 1;
  voice.truth.assign(static_cast<size_t>(ticks), TruthFrame{});

  // A xorshift state of zero stays zero, so seed 0 is replaced by 1. The output is the state read
  // as signed and scaled into [-1, 1).
  uint32_t noise = noise_seed ? noise_seed : 1u;
  auto white = [&noise] {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    return static_cast<double>(static_cast<int32_t>(noise)) / 2147483648.0;
  };
  // Phase carries over from one segment to the next, so a sung note following another continues
  // without a jump.
  double phase = 0.0;
  double start = 0.0;
  for (const Segment& s : segments) {
    const int64_t first = std::llround(start * sample_rate_hz);
    const int64_t last = std::min<int64_t>(frames, std::llround((start + s.seconds) * sample_rate_hz));
    const Formants f = formants_of(s.vowel);
    // Normalise the tone to its level by the harmonics' power at the segment's first pitch.
    const double f0_start = static_cast<float>(hz_of_midi(s.start_midi));
    double power = 0.0;
    for (int h = 1; h <= kHarmonics; ++h) {
      const double a = harmonic_level(h * f0_start, f0_start, f);
      power += a * a / 2.0;
    }
    // Because power is the mean square of the harmonic sum, the tone's rms equals that of a sine
    // whose peak is level_dbfs. At -14 dBFS that peak is about 0.2, so the rms is about 0.141.
    const double tone_gain = std::pow(10.0, s.level_dbfs / 20.0) / std::sqrt(2.0 * power);
    const double breath_gain = std::pow(10.0, s.breath_dbfs / 20.0) * std::sqrt(3.0);  // white in [-1,1) has rms 1/sqrt3
    std::array<double, kHarmonics + 1> amp{};
    // -1 forces the levels to be computed on the first sample, because any f0 differs from it by
    // more than -0.002.
    double amp_f0 = -1.0;
    for (int64_t i = first; i < last; ++i) {
      const double t = static_cast<double>(i - first) / sample_rate_hz;
      // Breath at or below -120 dBFS means none, and then no noise is drawn, so the generator does
      // not advance.
      double sample = s.breath_dbfs > -120.0f ? breath_gain * white() : 0.0;
      if (s.sung) {
        // Pitch glides linearly in MIDI units, and so geometrically in Hz, from start to end, with
        // a vibrato of vibrato_cents depth laid over it.
        const double midi = s.start_midi + (s.end_midi - s.start_midi) * (t / s.seconds) +
                            s.vibrato_cents / 100.0 * std::sin(kTwoPi * s.vibrato_hz * t);
        const double f0 = static_cast<float>(hz_of_midi(midi));
        phase += kTwoPi * f0 / sample_rate_hz;
        // Phase is reduced only after a million turns, which keeps sin() accurate without a fmod
        // on every sample.
        if (phase > kTwoPi * 1e6) phase = std::fmod(phase, kTwoPi);
        // The harmonics' levels move with the pitch; recomputed every few cents is plenty.
        if (std::fabs(f0 - amp_f0) > amp_f0 * 0.002) {
          amp_f0 = f0;
          for (int h = 1; h <= kHarmonics; ++h) {
            // At 44100 Hz harmonics from 19845 Hz up are left out, keeping every partial below
            // Nyquist.
            amp[static_cast<size_t>(h)] = h * f0 < sample_rate_hz * 0.45 ? harmonic_level(h * f0, f0, f) : 0.0;
          }
        }
        double tone = 0.0;
        for (int h = 1; h <= kHarmonics; ++h) {
          // The fixed offset of 0.3·h² radians gives each harmonic its own starting phase.
          if (amp[static_cast<size_t>(h)] > 0.0) tone += amp[static_cast<size_t>(h)] * std::sin(h * phase + 0.3 * h * h);
        }
        // A linear fade in and out over 20 ms. A segment shorter than 40 ms never reaches full
        // level, and max() stops rounding near the end from making the ramp negative.
        const double ramp = std::min({1.0, t / kRampSeconds, (s.seconds - t) / kRampSeconds});
        sample += tone_gain * tone * std::max(0.0, ramp);
      }
      voice.samples[static_cast<size_t>(i)] = static_cast<float>(sample);
    }
    if (s.sung) {
      // Ticks from the first one at or after the segment's start up to its end take the same pitch
      // formula as the tone, evaluated at the tick's time.
      for (int64_t k = std::llround(std::ceil(start * 100.0)); k < ticks && k / 100.0 < start + s.seconds; ++k) {
        const double t = k / 100.0 - start;
        TruthFrame& truth = voice.truth[static_cast<size_t>(k)];
        truth.voiced = true;
        truth.midi = static_cast<float>(s.start_midi + (s.end_midi - s.start_midi) * (t / s.seconds) +
                                        s.vibrato_cents / 100.0 * std::sin(kTwoPi * s.vibrato_hz * t));
        truth.near_edge = t < kEdgeSeconds || s.seconds - t < kEdgeSeconds;
      }
    }
    // The frames just outside a sung segment are edges too.
    for (double edge : {start, start + s.seconds}) {
      // Ticks within 30 ms on both sides of a sung segment's boundaries are also marked, including
      // ticks in the neighbouring unsung segment, so judge skips the onsets and ends.
      for (int64_t k = std::llround(std::ceil((edge - kEdgeSeconds) * 100.0)); k <= std::llround((edge + kEdgeSeconds) * 100.0); ++k) {
        if (k >= 0 && k < ticks && s.sung) voice.truth[static_cast<size_t>(k)].near_edge = true;
      }
    }
    start += s.seconds;
  }
  return voice;
}

// Each voice has its own fixed seed, so its breath noise is the same on every run. The last voice
// has no sung ticks and so tests only voicing precision.
std::vector<Voice> standard_voices(int rate) {
  const float kNoBreath = -120.0f;
  std::vector<Voice> voices;
  // A melody of held notes with vibrato in a mezzo's range, one vowel a note.
  voices.push_back(make_voice("notes with vibrato",
                              {{0.3, false},
                               {0.8, true, 67, 67, 50, 5.5f, Vowel::A},
                               {0.7, true, 69, 69, 40, 6.0f, Vowel::E},
                               {0.2, false},
                               {0.9, true, 72, 72, 50, 5.0f, Vowel::O},
                               {0.6, true, 64, 64, 30, 6.5f, Vowel::I},
                               {0.8, true, 62, 62, 50, 5.5f, Vowel::U},
                               {0.3, false}},
                              rate, 11));
  voices.push_back(make_voice("glides over two octaves",
                              {{0.2, false},
                               {2.0, true, 48, 72, 0, 5.5f, Vowel::A},
                               {1.5, true, 76, 60, 20, 5.5f, Vowel::O},
                               {0.2, false}},
                              rate, 12));
  voices.push_back(make_voice("low voice",
                              {{0.2, false},
                               {0.8, true, 36, 36, 30, 5.0f, Vowel::O},
                               {0.8, true, 41, 41, 30, 5.0f, Vowel::A},
                               {0.8, true, 45, 48, 20, 5.0f, Vowel::U},
                               {0.2, false}},
                              rate, 13));
  voices.push_back(make_voice("high voice",
                              {{0.2, false},
                               {0.8, true, 81, 81, 50, 6.0f, Vowel::I},
                               {0.8, true, 86, 86, 40, 6.0f, Vowel::A},
                               {0.8, true, 91, 93, 30, 6.0f, Vowel::E},
                               {0.2, false}},
                              rate, 14));
  voices.push_back(make_voice("breathy, with breath between",
                              {{0.3, false, 0, 0, 0, 0, Vowel::A, -14, -40},
                               {1.0, true, 60, 60, 40, 5.5f, Vowel::U, -16, -30},
                               {0.4, false, 0, 0, 0, 0, Vowel::A, -14, -36},
                               {1.0, true, 65, 67, 30, 5.5f, Vowel::A, -16, -30},
                               {0.3, false, 0, 0, 0, 0, Vowel::A, -14, -40}},
                              rate, 15));
  voices.push_back(make_voice("quiet singer", {{0.3, false}, {1.2, true, 57, 57, 50, 5.0f, Vowel::E, -36, kNoBreath}, {0.3, false}},
                              rate, 16));
  voices.push_back(make_voice("silence", {{1.0, false}}, rate, 17));
  return voices;
}

// Each frame goes to the nearest tick (round(seconds × 100)), and frames out of range or near an
// edge are ignored. Recall is the share of truly voiced ticks that were called voiced, and
// precision is the share of voiced calls that were truly voiced. Both stay at their defaults when
// their count is zero.
Judgement judge(const std::vector<PitchFrame>& frames, const std::vector<TruthFrame>& truth) {
  Judgement j;
  std::vector<double> errors;
  int truth_voiced = 0, found = 0, called = 0, called_right = 0;
  for (const PitchFrame& f : frames) {
    const int64_t k = std::llround(f.seconds * 100.0);
    if (k < 0 || k >= static_cast<int64_t>(truth.size())) continue;
    const TruthFrame& t = truth[static_cast<size_t>(k)];
    if (t.near_edge) continue;
    if (t.voiced) ++truth_voiced;
    if (f.voiced) ++called;
    if (t.voiced && f.voiced) {
      ++found;
      ++called_right;
      errors.push_back(std::fabs(100.0 * (f.midi - t.midi)));
    }
  }
  j.judged_frames = static_cast<int>(errors.size());
  if (!errors.empty()) {
    std::sort(errors.begin(), errors.end());
    // With an even count this takes the upper middle: with 4 errors it takes the third smallest.
    j.median_cents = errors[errors.size() / 2];
    j.over_50_cents = static_cast<double>(std::count_if(errors.begin(), errors.end(), [](double e) { return e > 50.0; })) /
                      static_cast<double>(errors.size());
  }
  if (truth_voiced > 0) j.voicing_recall = static_cast<double>(found) / truth_voiced;
  if (called > 0) j.voicing_precision = static_cast<double>(called_right) / called;
  return j;
}

// block_frames must be above zero. finish is never called, so the output stops short of the
// input's end by the tracker's latency and the smoother's one frame.
std::vector<PitchFrame> live_pitch(const Voice& voice, int block_frames) {
  PitchTracker tracker(voice.sample_rate_hz);
  LiveSmoother smoother;
  std::vector<PitchFrame> raw, out;
  for (size_t at = 0; at < voice.samples.size(); at += static_cast<size_t>(block_frames)) {
    const size_t n = std::min(static_cast<size_t>(block_frames), voice.samples.size() - at);
    raw.clear();
    tracker.push(std::span<const float>(voice.samples.data() + at, n), raw);
    for (const PitchFrame& f : raw) {
      PitchFrame smoothed;
      if (smoother.push(f, smoothed)) out.push_back(smoothed);
    }
  }
  return out;
}

std::vector<float> through_room(const std::vector<float>& played, int rate, const Room& room, size_t extra_frames) {
  std::vector<float> out(played.size() + extra_frames, 0.0f);
  // The delay is split into whole and fractional samples. 10.3 ms at 48000 Hz is 494.4 samples, so
  // 0.6 of each sample lands at i+494 and 0.4 at i+495.
  const double delay = room.delay_ms * rate / 1000.0;
  const auto whole = static_cast<int64_t>(std::floor(delay));
  const double frac = delay - static_cast<double>(whole);
  // With hardware, a second copy arrives 7 ms after the direct one at 0.4 gain; without it, that
  // copy's gain is 0.
  const auto echo = static_cast<int64_t>(0.007 * rate);
  for (size_t i = 0; i < played.size(); ++i) {
    for (auto [at, g] : {std::pair<int64_t, float>{whole, 1.0f}, {whole + echo, room.hardware ? 0.4f : 0.0f}}) {
      const int64_t k = static_cast<int64_t>(i) + at;
      // Contributions that would land past the end, extra_frames included, are dropped.
      if (k + 1 < static_cast<int64_t>(out.size())) {
        out[static_cast<size_t>(k)] += g * static_cast<float>(1.0 - frac) * played[i];
        out[static_cast<size_t>(k + 1)] += g * static_cast<float>(frac) * played[i];
      }
    }
  }
  // A small loudspeaker (high-pass near 150 Hz) and microphone (low-pass near 5 kHz).
  const float hp = std::exp(-2.0f * 3.14159f * 150.0f / rate), lp = 1.0f - std::exp(-2.0f * 3.14159f * 5000.0f / rate);
  float hp_in = 0.0f, hp_out = 0.0f, lp_out = 0.0f;
  uint32_t seed = 99;
  for (float& v : out) {
    hp_out = hp * (hp_out + v - hp_in);
    hp_in = v;
    lp_out += lp * (hp_out - lp_out);
    seed = seed * 1664525u + 1013904223u;
    // Noise from a linear congruential generator is uniform in [-0.5, 0.5), with rms 1/√12.
    // Scaling by 3.46 makes its rms about room.noise. The fixed seed repeats the same noise on
    // every call.
    const float noise = room.noise * (static_cast<float>(seed >> 8) / static_cast<float>(1 << 24) - 0.5f) * 3.46f;
    // Only with hardware does the filtered signal replace the delayed one. Gain, polarity and
    // noise apply in both cases.
    v = (room.inverted ? -1.0f : 1.0f) * room.gain * (room.hardware ? lp_out : v) + noise;
  }
  return out;
}

}  // namespace lumetta::voice::synthetic
