#include "voice/pitch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace lumetta::voice {
namespace {

// The analysis rate stays at or above this: the harmonics that carry a
// voice's pitch reach 4-5 kHz, and YIN's lag resolution gets coarse below.
constexpr int kAnalysisFloorHz = 11025;
// The low-pass: linear phase, this many taps a unit of the factor on each
// side (33 taps for 44.1 kHz), cut off at a fifth of the output rate (2.2
// kHz). Above that a voice's harmonics only make YIN's dip too narrow to be
// sampled at whole lags (an 880 Hz note then looked deeper an octave down),
// and nothing is left to fold back from above the output's Nyquist frequency.
constexpr int kTapsPerFactorEachSide = 4;
constexpr double kCutoffShareOfOutputRate = 0.20;

// YIN: the first dip of the normalised difference below kPickThreshold is
// the period; a frame whose dip stays above kVoicedAperiodicity has none.
// Breathy voices (a tenth of noise and more) reach 0.2 on a clean note.
constexpr float kPickThreshold = 0.15f;
constexpr float kVoicedAperiodicity = 0.35f;
// A dip this deep is the period itself; a shallower one is checked against
// the dip at twice its lag, which wins when under this share of it.
constexpr float kCleanDip = 0.05f;
constexpr float kDeeperShare = 0.5f;
// Only dips above this are doubted (half a period of a low voice is no
// formant's doing).
constexpr int kLowestOctaveCheckedHz = 150;

// Live octave check: two frames an octave apart (within this) are the same note.
constexpr float kOctaveToleranceSemitones = 1.0f;
// After this many silent frames the last pitch no longer says where the voice is.
constexpr int kReferenceForgottenFrames = 30;

std::vector<float> low_pass_taps(int factor) {
  const int half = kTapsPerFactorEachSide * factor;
  const int count = 2 * half + 1;
  const double cutoff = kCutoffShareOfOutputRate / factor;  // cycles per input sample
  std::vector<float> taps(static_cast<size_t>(count));
  double sum = 0.0;
  for (int n = 0; n < count; ++n) {
    const double k = n - half;
    const double sinc = k == 0 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * k) / (std::numbers::pi * k);
    // Blackman: -74 dB side lobes, enough for a pitch detector.
    const double x = static_cast<double>(n) / (count - 1);
    const double window = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * x) + 0.08 * std::cos(4.0 * std::numbers::pi * x);
    taps[static_cast<size_t>(n)] = static_cast<float>(sinc * window);
    sum += sinc * window;
  }
  for (float& t : taps) t = static_cast<float>(t / sum);  // unity gain at DC
  return taps;
}

// YIN's products for every lag, the analysis's whole cost: built twice, for
// AVX2 with FMA where the processor has them (chosen once, at load time) and
// for the baseline every x86-64 has. Not under ThreadSanitizer: it
// instruments the clones' resolver, which runs while the program is still
// being relocated, before the sanitizer is set up (a crash at start).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void products(const float* frame, int window, int max_lag, float* out) {
  for (int tau = 1; tau <= max_lag; ++tau) {
    const float* x = frame + (max_lag - tau) / 2;
    const float* y = x + tau;
    float product = 0.0f;
    for (int j = 0; j < window; ++j) product += x[j] * y[j];
    out[tau] = product;
  }
}

float median_of(float a, float b, float c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

}  // namespace

float midi_of_hz(double hz) { return static_cast<float>(69.0 + 12.0 * std::log2(hz / 440.0)); }
double hz_of_midi(double midi) { return 440.0 * std::exp2((midi - 69.0) / 12.0); }

float cents_from_nearest_note(float midi) { return 100.0f * (midi - std::round(midi)); }

std::string note_name(float midi) {
  static constexpr std::array<const char*, 12> kNames = {"C", "C#", "D", "D#", "E", "F",
                                                         "F#", "G", "G#", "A", "A#", "B"};
  const int note = static_cast<int>(std::lround(midi));
  const int octave = note / 12 - 1;
  return std::string(kNames[static_cast<size_t>(((note % 12) + 12) % 12)]) + std::to_string(octave);
}

int decimation_factor(int input_rate_hz) { return std::max(1, input_rate_hz / kAnalysisFloorHz); }

Decimator::Decimator(int input_rate_hz, int factor) : factor_(std::max(1, factor)) {
  (void)input_rate_hz;
  if (factor_ > 1) taps_ = low_pass_taps(factor_);
  // The filter looks half its length back: what came before the start is silence.
  const int half = static_cast<int>(taps_.size() / 2);
  history_.assign(static_cast<size_t>(half), 0.0f);
  consumed_ = -half;
}

void Decimator::push(std::span<const float> input, std::vector<float>& out) {
  pushed_ += static_cast<int64_t>(input.size());
  if (taps_.empty()) {
    out.insert(out.end(), input.begin(), input.end());
    next_output_ = pushed_;
    return;
  }
  history_.insert(history_.end(), input.begin(), input.end());
  const int64_t half = static_cast<int64_t>(taps_.size() / 2);
  const int64_t available_end = consumed_ + static_cast<int64_t>(history_.size());
  while (next_output_ * factor_ + half < available_end) {
    const float* x = history_.data() + (next_output_ * factor_ - half - consumed_);
    float sum = 0.0f;
    for (size_t n = 0; n < taps_.size(); ++n) sum += taps_[n] * x[n];
    out.push_back(sum);
    ++next_output_;
  }
  const int64_t keep_from = next_output_ * factor_ - half;
  if (keep_from > consumed_) {
    history_.erase(history_.begin(), history_.begin() + (keep_from - consumed_));
    consumed_ = keep_from;
  }
}

void Decimator::finish(std::vector<float>& out) {
  if (taps_.empty()) return;
  const int64_t last_needed = (pushed_ - 1) / factor_;  // the last output whose own sample was input
  const int64_t half = static_cast<int64_t>(taps_.size() / 2);
  const int64_t want_end = last_needed * factor_ + half + 1;
  const int64_t have_end = consumed_ + static_cast<int64_t>(history_.size());
  if (want_end > have_end) history_.resize(history_.size() + static_cast<size_t>(want_end - have_end), 0.0f);
  const int64_t real_pushed = pushed_;
  std::vector<float> none;
  push(none, out);
  pushed_ = real_pushed;
}

PitchTracker::PitchTracker(int input_rate_hz)
    : input_rate_hz_(input_rate_hz),
      analysis_rate_hz_(input_rate_hz / decimation_factor(input_rate_hz)),
      decimator_(input_rate_hz, decimation_factor(input_rate_hz)),
      max_lag_(static_cast<int>(std::ceil(analysis_rate_hz_ / kLowestHz))),
      min_lag_(std::max(2, static_cast<int>(std::floor(analysis_rate_hz_ / kHighestHz)))),
      // Three quarters of the lowest note's period: YIN compares the window with
      // itself a period later, so the two stretches together still span more
      // than the period, and the cost falls with the window's square.
      window_(max_lag_ * 3 / 4) {
  difference_.resize(static_cast<size_t>(max_lag_ + 2));
}

double PitchTracker::latency_seconds() const {
  const double half_span = (window_ + max_lag_) / 2.0 / analysis_rate_hz_;
  const double filter = kTapsPerFactorEachSide * (decimator_.factor() > 1 ? decimator_.factor() : 0) /
                        static_cast<double>(input_rate_hz_);
  return half_span + filter;
}

void PitchTracker::push(std::span<const float> mono, std::vector<PitchFrame>& out) {
  input_samples_ += static_cast<int64_t>(mono.size());
  decimator_.push(mono, samples_);
  emit_ready(out, false);
}

void PitchTracker::finish(std::vector<PitchFrame>& out) {
  decimator_.finish(samples_);
  emit_ready(out, true);
}

void PitchTracker::emit_ready(std::vector<PitchFrame>& out, bool at_end) {
  const int64_t span = window_ + max_lag_;
  const int64_t have_end = samples_start_ + static_cast<int64_t>(samples_.size());
  const double ticks_per_second = kFramesPerSecond;
  const double input_seconds = static_cast<double>(input_samples_) / input_rate_hz_;
  while (true) {
    const double tick_seconds = static_cast<double>(next_tick_) / ticks_per_second;
    const int64_t centre = std::llround(tick_seconds * analysis_rate_hz_);
    const int64_t end = centre - span / 2 + span;
    if (at_end ? tick_seconds >= input_seconds : end > have_end) break;
    PitchFrame frame = analyse(centre);
    frame.seconds = tick_seconds;
    out.push_back(frame);
    ++next_tick_;
  }
  // Keep what the next tick's window still reaches.
  const int64_t next_centre = std::llround(static_cast<double>(next_tick_) / ticks_per_second * analysis_rate_hz_);
  const int64_t keep_from = next_centre - span / 2;
  if (keep_from > samples_start_) {
    const int64_t drop = std::min<int64_t>(keep_from - samples_start_, static_cast<int64_t>(samples_.size()));
    samples_.erase(samples_.begin(), samples_.begin() + drop);
    samples_start_ += drop;
  }
}

PitchFrame PitchTracker::analyse(int64_t centre) const {
  const int span = window_ + max_lag_;
  // The window's samples, silence where it reaches past what exists.
  thread_local std::vector<float> frame;
  frame.assign(static_cast<size_t>(span), 0.0f);
  const int64_t first = centre - span / 2;
  const int64_t have_end = samples_start_ + static_cast<int64_t>(samples_.size());
  for (int64_t i = std::max(first, samples_start_); i < std::min(first + span, have_end); ++i) {
    frame[static_cast<size_t>(i - first)] = samples_[static_cast<size_t>(i - samples_start_)];
  }
  PitchFrame result;
  double energy = 0.0;
  for (float v : frame) energy += static_cast<double>(v) * v;
  const double rms = std::sqrt(energy / span);
  // dBFS of a sine: a full-scale sine is 0 dB.
  result.level_dbfs = rms > 0.0 ? static_cast<float>(20.0 * std::log10(rms * std::numbers::sqrt2)) : -120.0f;
  if (result.level_dbfs < kSilenceDbfs) return result;

  // d(tau) = sum over the window of (x[j] - x[j + tau])^2, the pair of
  // stretches centred on the tick for every lag: otherwise short periods
  // would be measured earlier than long ones, by up to 8 ms. Written as the
  // two stretches' energies less twice their product, so the inner loop is
  // one dot product; the energies slide along with running sums.
  float* d = difference_.data();
  d[0] = 0.0f;
  thread_local std::vector<double> energy_before;  // sum of x[k]^2 for k < i
  energy_before.resize(static_cast<size_t>(span + 1));
  energy_before[0] = 0.0;
  for (int i = 0; i < span; ++i) {
    energy_before[static_cast<size_t>(i + 1)] = energy_before[static_cast<size_t>(i)] + static_cast<double>(frame[static_cast<size_t>(i)]) * frame[static_cast<size_t>(i)];
  }
  auto energy_of = [&](int from) {
    return energy_before[static_cast<size_t>(from + window_)] - energy_before[static_cast<size_t>(from)];
  };
  products(frame.data(), window_, max_lag_, d);
  for (int tau = 1; tau <= max_lag_; ++tau) {
    const int from = (max_lag_ - tau) / 2;
    d[tau] = std::max(0.0f, static_cast<float>(energy_of(from) + energy_of(from + tau) - 2.0 * d[tau]));
  }
  // The cumulative mean normalised difference, and its first dip below the threshold.
  float running = 0.0f;
  int best = -1;
  float best_value = 2.0f;
  int global = -1;
  float global_value = 1e30f;
  thread_local std::vector<float> normalised;
  normalised.assign(static_cast<size_t>(max_lag_ + 1), 1.0f);
  for (int tau = 1; tau <= max_lag_; ++tau) {
    running += d[tau];
    normalised[static_cast<size_t>(tau)] = running > 0.0f ? d[tau] * static_cast<float>(tau) / running : 1.0f;
  }
  // Dips are judged at their interpolated bottoms: a short period (a dozen
  // samples) sampled at whole lags looks shallower than it is, and would
  // lose to the dip at twice its lag.
  auto bottom = [&](int tau) {
    if (tau <= 0 || tau >= max_lag_) return normalised[static_cast<size_t>(tau)];
    const float a = normalised[static_cast<size_t>(tau - 1)], b = normalised[static_cast<size_t>(tau)],
                c = normalised[static_cast<size_t>(tau + 1)];
    const float curve = a - 2.0f * b + c;
    return curve > 0.0f ? std::max(0.0f, b - (a - c) * (a - c) / (8.0f * curve)) : b;
  };
  for (int tau = min_lag_; tau <= max_lag_; ++tau) {
    const float v = normalised[static_cast<size_t>(tau)];
    if (v < global_value) {
      global_value = v;
      global = tau;
    }
    const bool dip = tau < max_lag_ && v <= normalised[static_cast<size_t>(tau - 1)] && v <= normalised[static_cast<size_t>(tau + 1)];
    if (dip && bottom(tau) < kPickThreshold) {
      best = tau;
      best_value = bottom(tau);
      break;
    }
  }
  if (best < 0) {
    best = global;
    best_value = global_value;
  }
  // A vowel whose first formant lifts the second harmonic over the first
  // makes a shallow dip at half the period: when the dip at twice the lag is
  // far deeper, that is the period.
  if (best > 1 && best < analysis_rate_hz_ / kLowestOctaveCheckedHz && 2 * best + 3 <= max_lag_ &&
      best_value > kCleanDip) {
    int twice = 2 * best - 2;
    for (int tau = 2 * best - 1; tau <= 2 * best + 2; ++tau) {
      if (normalised[static_cast<size_t>(tau)] < normalised[static_cast<size_t>(twice)]) twice = tau;
    }
    if (bottom(twice) < kDeeperShare * best_value) {
      best = twice;
      best_value = bottom(twice);
    }
  }
  result.clarity = std::clamp(1.0f - best_value, 0.0f, 1.0f);
  if (best < 0 || best_value > kVoicedAperiodicity || best >= max_lag_) return result;

  // The dip between samples: a parabola through the raw difference.
  double lag = best;
  if (best > 1 && best < max_lag_) {
    const double a = d[best - 1], b = d[best], c = d[best + 1];
    const double curve = a - 2.0 * b + c;
    if (curve > 0.0) lag += std::clamp(0.5 * (a - c) / curve, -0.5, 0.5);
  }
  result.voiced = true;
  result.hz = static_cast<float>(analysis_rate_hz_ / lag);
  result.midi = midi_of_hz(result.hz);
  return result;
}

bool LiveSmoother::push(const PitchFrame& raw, PitchFrame& out) {
  recent_[0] = recent_[1];
  recent_[1] = recent_[2];
  recent_[2] = raw;
  if (count_ < 3) ++count_;
  if (count_ < 2) return false;
  const PitchFrame* frames[3] = {count_ == 3 ? &recent_[0] : nullptr, &recent_[1], &recent_[2]};
  out = recent_[1];
  int voiced = 0;
  float m[3];
  for (int i = 0; i < 3; ++i) {
    if (frames[i] && frames[i]->voiced) m[voiced++] = frames[i]->midi;
  }
  const bool have_reference = frames_since_voiced_ < kReferenceForgottenFrames;
  // A lone frame between two silent ones is a blip; a lone gap between two voiced ones is a consonant.
  if (voiced < 2) {
    out.voiced = false;
  } else if (voiced == 3) {
    out.voiced = true;
    out.midi = median_of(m[0], m[1], m[2]);
  } else {
    out.voiced = true;
    // Two frames: when they disagree by an octave, the one nearer the last pitch.
    float pick = recent_[1].voiced ? recent_[1].midi : m[0];
    if (have_reference && std::fabs(std::fabs(m[0] - m[1]) - 12.0f) < kOctaveToleranceSemitones) {
      pick = std::fabs(m[0] - reference_midi_) < std::fabs(m[1] - reference_midi_) ? m[0] : m[1];
    }
    out.midi = pick;
  }
  if (out.voiced) {
    out.hz = static_cast<float>(hz_of_midi(out.midi));
    reference_midi_ = out.midi;
    frames_since_voiced_ = 0;
  } else {
    out.hz = 0.0f;
    out.midi = 0.0f;
    ++frames_since_voiced_;
  }
  return true;
}

}  // namespace lumetta::voice
