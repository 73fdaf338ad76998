/*
 * Supplies the benchmarks' song. data_folder reads the environment, and load_song_or_exit builds a
 * catalogue and a mixer on an offline device, then loads one song. choose_all_singers then
 * switches every singer on and spreads them across positions.
 */
#include "bench/mixer/bench_song.h"

#include <cstdio>
#include <cstdlib>

namespace lumetta::bench {

std::string data_folder() {
  const char* folder = std::getenv("LUMETTA_BENCH_DATA");
  return folder ? folder : "";
}

void choose_all_singers(TrackMixer& mixer) {
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    (void)mixer.switch_track(t, true);
    // Positions cycle through the enum's first three values: t = 4 gives value 1.
    mixer.pan_singer(t, static_cast<StagePosition>(t % 3));
  }
}

std::unique_ptr<LoadedSong> load_song_or_exit(const std::string& folder, SongIndex s) {
  if (folder.empty()) {
    std::fprintf(stderr, "set LUMETTA_BENCH_DATA to a song data folder (bench/run does)\n");
    std::exit(2);
  }
  auto song = std::make_unique<LoadedSong>();
  song->catalogue.set_folder(folder);
  song->mixer = std::make_unique<TrackMixer>(song->catalogue);
  song->mixer->open_offline_device();
  const LoadReport report = song->mixer->load_song(s);
  for (const auto& failure : report.failures)
    std::fprintf(stderr, "track %d (%s): %s\n", failure.track, failure.file.c_str(), failure.reason.c_str());
  // Every failure is printed before exiting, not just the first.
  if (!report.failures.empty()) std::exit(1);
  return song;
}

}  // namespace lumetta::bench
