// How long the output callback takes for one period, and whether the window
// thread can make it wait (LUMETTA_BENCH_DATA, made by bench/run).
//   BM_Callback/contended:0   10^6 periods of 256 frames, twelve tracks playing
//   BM_Callback/contended:1   the same while another thread changes singers,
//                             positions and play state and reads the position
//                             as fast as it can
//   BM_Callback/contended:2   the same with an A-B loop set while the other
//                             thread seeks every track as fast as it can:
//                             each seek crossfades, and a wrap splits a period
// Each period is timed on its own; the counters are its p50, p99, p99.9 and
// worst in microseconds. The worst is mostly the machine's own stalls
// (preemption, interrupts): reported, not a target.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/mixer/bench_song.h"

namespace lumetta::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kPeriods = 1'000'000;
constexpr int64_t kPeriodFrames = 256;
// Stop and play again every 64 periods (0.37 s): each restart fades every
// track out while it starts again, so flat out it would double the mixing.
constexpr int64_t kPeriodsPerRestart = 64;

// One change of each kind the window makes, the n-th of a fixed sequence.
void change_singer_and_position(TrackMixer& mixer, uint64_t n) {
  const auto t = TrackIndex(n % kSingerCount);
  (void)mixer.switch_track(t, (n / kSingerCount) % 4 != 0);
  mixer.pan_singer(t, static_cast<StagePosition>((n / 3) % 3));
  sound::SoundBuffer* buffer = mixer.buffer(TrackIndex(n % kTrackCount));
  // Somewhere in the first half, so a jump never ends the track.
  const uint64_t half = buffer->buffer_bytes() / 2;
  (void)buffer->set_current_position((n * 1'000'003u) % half);
  benchmark::DoNotOptimize(mixer.poll());
}

// Each thread on a core of its own, as the callback and the window thread
// would be: the scheduler moving them about would be measured too.
void pin_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

void restart(TrackMixer& mixer) {
  mixer.stop_all();
  mixer.play_all();
}

void report(benchmark::State& state, std::vector<uint32_t>& ns) {
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return double(ns[std::min(ns.size() - 1, size_t(q * double(ns.size())))]) / 1000.0; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["worst_us"] = double(ns.back()) / 1000.0;
}

// A seek somewhere in the song, the n-th of a fixed sequence; inside the
// loop or out of it (then the loop brings every track back at once).
void seek_somewhere(TrackMixer& mixer, uint64_t n) {
  mixer.seek_to_frame(int64_t((n * 1'000'003u) % uint64_t(mixer.end_frames() - 1)));
  benchmark::DoNotOptimize(mixer.poll());
}

void BM_Callback(benchmark::State& state) {
  const bool contended = state.range(0) != 0;
  const bool seeking = state.range(0) == 2;
  const int cpus = int(std::thread::hardware_concurrency());
  if (cpus > 1) pin_to_cpu(cpus - 1);
  auto song = load_song_or_exit(data_folder(), 0);
  TrackMixer& mixer = *song->mixer;
  sound::SoundDevice& device = *mixer.device();
  choose_all_singers(mixer);
  if (seeking) {
    // Two seconds from the middle: wrapped about every 345 periods.
    const int64_t a = mixer.end_frames() / 2;
    if (!mixer.set_loop(a, a + 2 * mixer.sample_rate_hz()).ok()) std::abort();
  }
  restart(mixer);
  std::vector<float> out(size_t(kPeriodFrames) * 2);
  std::vector<uint32_t> ns(static_cast<size_t>(kPeriods));

  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::atomic<uint64_t> changes{0};
    std::thread window;
    if (contended) {
      window = std::thread([&] {
        pin_to_cpu(0);
        int64_t restarted_at = 0;
        for (uint64_t n = 0; !done.load(std::memory_order_relaxed); ++n) {
          if (seeking) {
            seek_somewhere(mixer, n);
            changes.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          change_singer_and_position(mixer, n);
          const int64_t period = device.frames_rendered() / kPeriodFrames;
          if (period - restarted_at >= kPeriodsPerRestart) {
            restart(mixer);
            restarted_at = period;
          }
          changes.fetch_add(1, std::memory_order_relaxed);
        }
      });
      // Start timing once the other thread is busy.
      while (changes.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
    }
    for (int64_t p = 0; p < kPeriods; ++p) {
      // Round and round the song, so every period mixes twelve playing tracks.
      if (!contended && mixer.buffer(kAccompanimentRight)->reached_end()) restart(mixer);
      const auto start = Clock::now();
      device.render(out.data(), kPeriodFrames);
      const auto end = Clock::now();
      benchmark::DoNotOptimize(out.data());
      ns[size_t(p)] = uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
    done = true;
    if (window.joinable()) window.join();
    state.counters["changes_per_period"] = double(changes.load()) / double(kPeriods);
  }
  report(state, ns);
}

BENCHMARK(BM_Callback)->ArgName("contended")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumetta::bench

BENCHMARK_MAIN();
