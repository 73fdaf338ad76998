// Load and mixing speed on a real song folder (LUMETTA_BENCH_DATA, made by bench/run).
//   BM_Load        the mixer's load of song 0, start to Play enabled
//   BM_PlainRead   the floor for it: the twelve files read into fresh memory with read()
//   BM_Mix         the offline render in blocks, twelve tracks playing (no I/O)
//   BM_Period      one output period of 256 frames, as the callback renders it
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/mixer/bench_song.h"

namespace lumetta::bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Load(benchmark::State& state) {
  SongCatalogue catalogue(data_folder());
  for (auto _ : state) {
    // A fresh mixer each time: freeing the previous song is not part of a load.
    auto mixer = std::make_unique<TrackMixer>(catalogue);
    mixer->open_offline_device();
    const auto start = Clock::now();
    const LoadReport report = mixer->load_song(0);
    state.SetIterationTime(seconds_since(start));
    if (!report.failures.empty() || !report.playable) {
      state.SkipWithError("song 0 did not load");
      break;
    }
    mixer.reset();
  }
}

// Whole file in one read() loop into memory never touched before, as a loader
// that knew nothing of WAV would do.
std::unique_ptr<char[]> read_whole(const std::string& path, size_t& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return nullptr;
  bytes = size_t(st.st_size);
  std::unique_ptr<char[]> data(new char[bytes]);
  size_t done = 0;
  while (done < bytes) {
    const ssize_t got = ::read(fd, data.get() + done, bytes - done);
    if (got <= 0) break;
    done += size_t(got);
  }
  ::close(fd);
  return done == bytes ? std::move(data) : nullptr;
}

std::vector<std::string> song_files() {
  SongCatalogue catalogue(data_folder());
  std::vector<std::string> files;
  for (TrackIndex t = 0; t < kTrackCount; ++t) files.push_back(catalogue.track_file_name(0, t));
  return files;
}

void BM_PlainRead(benchmark::State& state) {
  const auto files = song_files();
  const int threads = int(state.range(0));
  for (auto _ : state) {
    std::vector<std::unique_ptr<char[]>> held(files.size());
    std::vector<size_t> sizes(files.size());
    const auto start = Clock::now();
    auto work = [&](int first) {
      for (size_t i = size_t(first); i < files.size(); i += size_t(threads)) held[i] = read_whole(files[i], sizes[i]);
    };
    std::vector<std::thread> workers;
    for (int i = 1; i < threads; ++i) workers.emplace_back(work, i);
    work(0);
    for (auto& worker : workers) worker.join();
    state.SetIterationTime(seconds_since(start));
    for (auto& data : held)
      if (!data) state.SkipWithError("a track file could not be read");
  }
}

// The song loaded once and shared by the mixing benchmarks.
LoadedSong& playing_song() {
  static std::unique_ptr<LoadedSong> song = [] {
    auto loaded = load_song_or_exit(data_folder(), 0);
    choose_all_singers(*loaded->mixer);
    return loaded;
  }();
  return *song;
}

void render_blocks(benchmark::State& state, int64_t block_frames) {
  TrackMixer& mixer = *playing_song().mixer;
  sound::SoundDevice& device = *mixer.device();
  std::vector<float> out(size_t(block_frames) * 2);
  mixer.stop_all();
  mixer.play_all();
  for (auto _ : state) {
    device.render(out.data(), block_frames);
    benchmark::DoNotOptimize(out.data());
    // Round and round the song, so every block mixes twelve playing tracks.
    if (mixer.buffer(kAccompanimentRight)->reached_end()) {
      mixer.stop_all();
      mixer.play_all();
    }
  }
  state.SetItemsProcessed(state.iterations() * block_frames);
  state.counters["x_realtime"] = benchmark::Counter(double(block_frames) / device.mix_rate_hz(),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Mix(benchmark::State& state) { render_blocks(state, state.range(0)); }

void BM_Period(benchmark::State& state) {
  render_blocks(state, playing_song().mixer->device()->period_frames());
}

BENCHMARK(BM_Load)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_PlainRead)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_Mix)->Arg(8192)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Period)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
}  // namespace lumetta::bench

BENCHMARK_MAIN();
