// A part song as people have them: 8 MP3 parts of 5 minutes at 44.1 kHz, and
// a full mix beside them. Made once into LUMETTA_BENCH_PARTS_DATA.
//
//   lumetta-bench-parts --make-data DIR    writes DIR/song (the 8 parts) and DIR/mix.mp3
//   lumetta-bench-parts --peak-memory DIR  loads DIR/song once; prints the decoded
//                                          size and the process's peak rise, in bytes
//   lumetta-bench-parts [benchmark flags]  BM_LoadParts, BM_DecodeAlone, BM_OffsetSearch
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "parts/alignment.h"
#include "parts/part_song.h"
#include "tests/parts/part_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace lumetta;

constexpr int kParts = 8;
constexpr double kSeconds = 300.0;
constexpr int kRateHz = 44100;
// The machine's two cores: the load decodes on as many threads as there are.
const int kThreads = int(std::max(1u, std::thread::hardware_concurrency()));
// Each part's file starts this much later than the mix, a few ms apart.
double part_delay_ms(int k) { return 40.0 * (k - kParts / 2) + 3.7; }

const char* const kNames[kParts] = {"Soprano 1", "Soprano 2", "Alto 1", "Alto 2", "Tenor 1", "Tenor 2", "Bass 1", "Bass 2"};

fs::path data_folder() {
  const char* dir = std::getenv("LUMETTA_BENCH_PARTS_DATA");
  return dir ? fs::path(dir) : fs::path("bench-data/parts");
}

bool make_data(const fs::path& dir) {
  fs::create_directories(dir / "song");
  std::vector<float> mix(size_t(kSeconds * kRateHz), 0.0f);
  for (int k = 0; k < kParts; ++k) {
    const testing::Voice voice(unsigned(100 + k), kSeconds);
    const auto part = testing::render(voice, kSeconds, kRateHz, part_delay_ms(k) / 1000.0);
    if (!testing::write_sound(dir / "song" / ("Evening Song - " + std::string(kNames[k]) + ".mp3"), part, 1, kRateHz,
                              testing::kMp3.sndfile_format))
      return false;
    const auto in_time = testing::render(voice, kSeconds, kRateHz);
    for (size_t i = 0; i < mix.size(); ++i) mix[i] += 0.3f * in_time[i];
  }
  return testing::write_sound(dir / "mix.mp3", mix, 1, kRateHz, testing::kMp3.sndfile_format);
}

// The whole process's CPU time (all threads), in ms: on a busy machine it
// tells the work apart from the waiting that the wall-clock time also holds.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Adds the CPU time per iteration of the timed loop as the counter cpu_ms.
class CpuCounter {
 public:
  explicit CpuCounter(benchmark::State& state) : state_(state), start_(process_cpu_ms()) {}
  ~CpuCounter() { state_.counters["cpu_ms"] = (process_cpu_ms() - start_) / double(std::max<int64_t>(1, state_.iterations())); }

 private:
  benchmark::State& state_;
  double start_;
};

parts::SongPlan plan_of(const fs::path& folder) {
  auto scan = parts::scan_part_folder(folder);
  if (!scan) throw std::runtime_error(scan.error().text());
  auto plan = parts::plan_part_song(scan.value().songs.at(0), kRateHz);
  if (!plan) throw std::runtime_error(plan.error().text());
  return plan.value();
}

void BM_LoadParts(benchmark::State& state) {
  const parts::SongPlan plan = plan_of(data_folder() / "song");
  CpuCounter cpu(state);
  for (auto _ : state) {
    auto song = parts::load_part_song(plan, {.output_rate_hz = kRateHz, .threads = kThreads});
    if (!song || song.value().parts.size() != kParts) state.SkipWithError("the song did not load");
    benchmark::DoNotOptimize(song);
  }
}

// The floor: the same files decoded by libsndfile to float on as many
// threads, each into a buffer of its whole length, nothing else done.
void BM_DecodeAlone(benchmark::State& state) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(data_folder() / "song")) files.push_back(e.path());
  CpuCounter cpu(state);
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
      for (size_t i; (i = next.fetch_add(1)) < files.size();) {
        SF_INFO info{};
        SNDFILE* file = sf_open(files[i].c_str(), SFM_READ, &info);
        std::vector<float> samples(size_t(info.frames + 4 * kRateHz) * size_t(info.channels));
        sf_count_t at = 0, got = 0;
        while ((got = sf_readf_float(file, samples.data() + at * info.channels, 16384)) > 0) at += got;
        sf_close(file);
        benchmark::DoNotOptimize(samples.data());
      }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < kThreads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
  }
}

// The offset search of the load, alone: 8 parts against the mix, on as many threads.
void BM_OffsetSearch(benchmark::State& state) {
  auto song = parts::load_part_song(plan_of(data_folder() / "song"), {.output_rate_hz = kRateHz, .threads = kThreads});
  auto mix = parts::decode_part(data_folder() / "mix.mp3", {.output_rate_hz = kRateHz});
  if (!song || !mix) {
    state.SkipWithError("no data");
    return;
  }
  double worst_error_ms = 0.0;
  CpuCounter cpu(state);
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::vector<std::optional<parts::Alignment>> found(song.value().parts.size());
    auto worker = [&] {
      for (size_t i; (i = next.fetch_add(1)) < found.size();)
        found[i] = parts::align_part(song.value().parts[i].samples, mix.value().samples, {.sample_rate_hz = kRateHz});
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < kThreads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
    for (size_t i = 0; i < found.size(); ++i) {
      // the parts load in name order; find each one's delay by its name
      int k = 0;
      while (k < kParts && song.value().parts[i].name != kNames[k]) ++k;
      const double error_ms = found[i] ? std::fabs(found[i]->offset_frames * 1000.0 / kRateHz + part_delay_ms(k)) : 1e9;
      worst_error_ms = std::max(worst_error_ms, error_ms);
    }
  }
  state.counters["worst_error_ms"] = worst_error_ms;
}

BENCHMARK(BM_LoadParts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DecodeAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OffsetSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

uint64_t status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  return 0;
}

int peak_memory(const fs::path& dir) {
  const parts::SongPlan plan = plan_of(dir / "song");
  const uint64_t before = status_kib("VmRSS:") * 1024;
  auto song = parts::load_part_song(plan, {.output_rate_hz = kRateHz, .threads = kThreads});
  if (!song) {
    std::cerr << song.error().text() << "\n";
    return 1;
  }
  uint64_t decoded = 0;
  for (const auto& p : song.value().parts) decoded += p.samples.size() * sizeof(float);
  const uint64_t peak = status_kib("VmHWM:") * 1024;
  std::printf("decoded_bytes %llu\npeak_rise_bytes %llu\nplanned_bytes %llu\n", (unsigned long long)decoded,
              (unsigned long long)(peak - before), (unsigned long long)plan.memory_bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--make-data") return make_data(argv[2]) ? 0 : 1;
  if (argc == 3 && std::string(argv[1]) == "--peak-memory") return peak_memory(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
