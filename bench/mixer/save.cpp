// Saving the loaded song's mix from memory, as the player window's Save does:
// song 0 of LUMETTA_BENCH_DATA loaded, all singers on, then the whole song
// written as WAV float, timed in-process. Prints "name value" lines:
//   save_wav_float_seconds   median of the runs (each to a new file, after a sync)
//   save_wav_float_bytes     the file's size
//   lumetta-bench-save OUT.wav [RUNS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench/mixer/bench_song.h"
#include "mixer/song_export.h"

int main(int argc, char** argv) {
  using namespace lumetta;
  if (argc < 2) {
    std::fprintf(stderr, "usage: lumetta-bench-save OUT.wav [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  auto song = bench::load_song_or_exit(bench::data_folder(), 0);
  bench::choose_all_singers(*song->mixer);
  const SongMixSnapshot snapshot = snapshot_of(*song->mixer);
  SaveTarget target{argv[1], {}};
  std::vector<double> seconds;
  for (int i = 0; i <= runs; ++i) {
    // Each run saves a new file, as a first Save does; the previous run's
    // file goes first, outside the timing (freeing its 100 MB is the file
    // system's work, not the save's).
    std::error_code ignored;
    std::filesystem::remove(argv[1], ignored);
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    auto saved = export_song_mix({snapshot, target});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().text().c_str());
      return 1;
    }
    if (i > 0) seconds.push_back(took.count());  // the first only warms up
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("save_wav_float_seconds %.4f\n", seconds[seconds.size() / 2]);
  std::printf("save_wav_float_bytes %llu\n", (unsigned long long)std::filesystem::file_size(argv[1]));
  return 0;
}
