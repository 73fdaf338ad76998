// The line finder on song 0 of the bench data folder (LUMETTA_BENCH_DATA):
//   BM_Lines   every singer's lines, the ten tracks one after another on one
//              thread, as the window's worker finds them after a load
// The tracks are read into memory first, 16-bit as the player holds them.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalogue/song_catalogue.h"
#include "practice/line_finder.h"

namespace lumetta::bench {
namespace {

struct Track {
  std::vector<int16_t> samples;
  int channels = 1;
  int64_t frames = 0;
  int sample_rate_hz = 0;
};

std::vector<Track> read_singers_or_exit() {
  const char* folder = std::getenv("LUMETTA_BENCH_DATA");
  if (!folder || !*folder) {
    std::fprintf(stderr, "LUMETTA_BENCH_DATA is not set (bench/run sets it)\n");
    std::exit(1);
  }
  const SongCatalogue catalogue(folder);
  std::vector<Track> tracks;
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    const std::string path = catalogue.track_file_name(0, t);
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), sf_strerror(nullptr));
      std::exit(1);
    }
    Track track;
    track.channels = info.channels;
    track.sample_rate_hz = info.samplerate;
    track.samples.resize(static_cast<size_t>(info.frames * info.channels));
    track.frames = sf_readf_short(file, track.samples.data(), info.frames);
    sf_close(file);
    tracks.push_back(std::move(track));
  }
  return tracks;
}

void BM_Lines(benchmark::State& state) {
  const std::vector<Track> tracks = read_singers_or_exit();
  size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    for (const Track& track : tracks) {
      lines += practice::find_lines(practice::TrackView::of_int16(track.samples.data(), track.channels, track.frames,
                                                                  track.sample_rate_hz))
                   .size();
    }
    benchmark::DoNotOptimize(lines);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["seconds_of_sound"] = static_cast<double>(tracks.front().frames) / tracks.front().sample_rate_hz;
}
BENCHMARK(BM_Lines)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace lumetta::bench

BENCHMARK_MAIN();
