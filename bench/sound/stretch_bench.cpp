// What tempo and key cost the output callback, at 80 % and +2 semitones, on a
// stand-in mix (a chord over noise: the stretcher's work does not depend on
// what it stretches, and no song folder is needed).
//   BM_Pull/engine:N        the stretcher in the callback: each 256-frame
//                           pull timed on its own, 60 s of output
//   BM_Restart/engine:N     a seek: reset() and the first pull after it
//   BM_RunAheadCallback/... the callback's copy from the ring while the
//                           worker stretches, paced as a device pulls, 10 s
// Counters: mean, p99.9 and worst in microseconds; cpu_pct is the mean over
// the period (5.8 ms), the share of one core the stretching takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <numeric>
#include <thread>
#include <vector>

#include "sound/stretch/stretcher.h"

namespace lumetta::bench {
namespace {

using Clock = std::chrono::steady_clock;
using sound::StretchEngine;

constexpr int kRate = 44100;
constexpr int64_t kPeriodFrames = 256;
constexpr double kPeriodUs = 1e6 * kPeriodFrames / kRate;
constexpr sound::TempoKey kSetting{80, 2};

class ChordSource : public sound::MixSource {
 public:
  sound::MixBlock pull(float* out, int64_t frames) override {
    const sound::MixBlock block{next_, false};
    for (int64_t i = 0; i < frames; ++i, ++next_) {
      const double t = double(next_) / kRate;
      seed_ = seed_ * 1664525u + 1013904223u;
      const float noise = 0.05f * (float(seed_ >> 8) / float(1 << 24) - 0.5f);
      const float chord = float(0.2 * (std::sin(2 * std::numbers::pi * 220 * t) + std::sin(2 * std::numbers::pi * 277.2 * t) +
                                       std::sin(2 * std::numbers::pi * 329.6 * t)));
      out[i * 2] = chord + noise;
      out[i * 2 + 1] = chord - noise;
    }
    return block;
  }

 private:
  int64_t next_ = 0;
  uint32_t seed_ = 1;
};

StretchEngine engine_of(const benchmark::State& state) {
  return state.range(0) == 3 ? StretchEngine::Finer : StretchEngine::Faster;
}

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  const double mean = std::accumulate(us.begin(), us.end(), 0.0) / double(us.size());
  state.counters["mean_us"] = mean;
  state.counters["p999_us"] = us[std::min(us.size() - 1, size_t(0.999 * double(us.size())))];
  state.counters["worst_us"] = us.back();
  state.counters["cpu_pct"] = 100.0 * mean / kPeriodUs;
}

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The stretcher in the callback at kSetting, past the crossfade into the
// path: the steady state is what is measured.
struct SteadyStretcher {
  explicit SteadyStretcher(const benchmark::State& state) : stretcher(source, kRate, engine_of(state)) {
    stretcher.set(kSetting);
    for (int i = 0; i < 100; ++i) stretcher.render(out.data(), kPeriodFrames);
  }
  ChordSource source;
  sound::TempoKeyStretcher stretcher;
  std::vector<float> out = std::vector<float>(size_t(kPeriodFrames) * 2);
};

void BM_Pull(benchmark::State& state) {
  SteadyStretcher steady(state);
  sound::TempoKeyStretcher& stretcher = steady.stretcher;
  std::vector<float>& out = steady.out;
  const int64_t pulls = 60 * kRate / kPeriodFrames;
  std::vector<double> us(static_cast<size_t>(pulls));
  for (auto _ : state) {
    for (int64_t p = 0; p < pulls; ++p) {
      const auto start = Clock::now();
      stretcher.render(out.data(), kPeriodFrames);
      us[size_t(p)] = us_since(start);
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state, us);
}

void BM_Restart(benchmark::State& state) {
  SteadyStretcher steady(state);
  sound::TempoKeyStretcher& stretcher = steady.stretcher;
  std::vector<float>& out = steady.out;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    stretcher.reset();
    stretcher.render(out.data(), kPeriodFrames);
    us.push_back(us_since(start));
    for (int i = 0; i < 20; ++i) stretcher.render(out.data(), kPeriodFrames);
  }
  report(state, us);
  state.counters.erase("cpu_pct");
}

void BM_RunAheadCallback(benchmark::State& state) {
  ChordSource source;
  sound::RunAheadStretcher stretcher(source, kRate, engine_of(state));
  std::vector<float> out(size_t(kPeriodFrames) * 2);
  const int64_t pulls = 10 * kRate / kPeriodFrames;
  std::vector<double> us(static_cast<size_t>(pulls));
  const auto period = std::chrono::nanoseconds(int64_t(kPeriodUs * 1000));
  for (auto _ : state) {
    stretcher.set(kSetting);
    auto next = Clock::now();
    for (int64_t p = 0; p < pulls; ++p) {
      std::this_thread::sleep_until(next += period);
      const auto start = Clock::now();
      stretcher.render(out.data(), kPeriodFrames);
      us[size_t(p)] = us_since(start);
    }
  }
  report(state, us);
  state.counters["underrun_frames"] = double(stretcher.underrun_frames());
}

BENCHMARK(BM_Pull)->ArgName("engine")->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restart)->ArgName("engine")->Arg(2)->Arg(3)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunAheadCallback)->ArgName("engine")->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumetta::bench

BENCHMARK_MAIN();
