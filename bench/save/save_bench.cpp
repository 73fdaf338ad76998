// Saving the mix from the player window, in-process, on song 0 of
// LUMETTA_BENCH_DATA (made by bench/run) with all ten singers on:
//   BM_SaveFromMemory/<format>  from the song loaded in memory to a complete
//                               file in place: the snapshot the window takes
//                               when Save is pressed, then what its worker
//                               thread runs (mix, encode, write, rename)
//   BM_WriteFloor               the floor under the WAV float save: the same
//                               number of bytes written to a new file and
//                               renamed over the old one, with no mixing
// The files go to LUMETTA_BENCH_OUT, or the system's temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench/mixer/bench_song.h"
#include "mixer/song_export.h"

namespace lumetta::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

fs::path output_folder() {
  const char* folder = std::getenv("LUMETTA_BENCH_OUT");
  return folder && *folder ? fs::path(folder) : fs::temp_directory_path();
}

LoadedSong& song() {
  static std::unique_ptr<LoadedSong> loaded = [] {
    auto s = load_song_or_exit(data_folder(), 0);
    choose_all_singers(*s->mixer);
    return s;
  }();
  return *loaded;
}

void BM_SaveFromMemory(benchmark::State& state) {
  const auto format = static_cast<sound::FileFormat>(state.range(0));
  const fs::path path = output_folder() / ("lumetta-bench-save." + std::string(sound::format_extension(format)));
  TrackMixer& mixer = *song().mixer;
  SaveTarget target;  // the rate is the snapshot's
  target.path = path.string();
  target.options.format = format;
  int64_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const SongMixSnapshot snapshot = snapshot_of(mixer);
    const ErrorOr<void> saved = save_song_mix(snapshot, target);
    state.SetIterationTime(seconds_since(start));
    if (!saved) {
      state.SkipWithError(saved.error().text().c_str());
      break;
    }
    bytes = int64_t(fs::file_size(path));
  }
  state.counters["file_MiB"] = double(bytes) / 1048576.0;
  state.SetLabel(std::string(sound::format_name(format)));
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A 32-bit float stereo WAV of the song: its header and data.
int64_t wav_float_bytes() {
  const SongMixSnapshot snapshot = snapshot_of(*song().mixer);
  return 44 + snapshot.end_frames * 2 * int64_t(sizeof(float));
}

void BM_WriteFloor(benchmark::State& state) {
  const fs::path path = output_folder() / "lumetta-bench-floor.wav";
  const fs::path temporary = output_folder() / "lumetta-bench-floor.wav.part";
  const int64_t bytes = wav_float_bytes();
  // The mix writes blocks of about this size; the data is in cache, as the mix is.
  std::vector<char> block(size_t(1) << 20, 1);
  for (auto _ : state) {
    const auto start = Clock::now();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (int64_t done = 0; ok && done < bytes;) {
      const ssize_t wrote = ::write(fd, block.data(), size_t(std::min<int64_t>(int64_t(block.size()), bytes - done)));
      ok = wrote > 0;
      done += wrote;
    }
    ok = fd >= 0 && ::close(fd) == 0 && ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    state.SetIterationTime(seconds_since(start));
    if (!ok) {
      state.SkipWithError("cannot write the floor's file");
      break;
    }
  }
  state.counters["file_MiB"] = double(bytes) / 1048576.0;
  std::error_code ignored;
  fs::remove(path, ignored);
}

BENCHMARK(BM_SaveFromMemory)
    ->Arg(int(sound::FileFormat::WavFloat))
    ->Arg(int(sound::FileFormat::WavPcm16))
    ->Arg(int(sound::FileFormat::Flac))
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFloor)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumetta::bench

BENCHMARK_MAIN();
