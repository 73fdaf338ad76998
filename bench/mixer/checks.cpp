// The figures that are counts rather than times, printed as "name value" lines:
//   latency_*     frames from a switch or pan made while playing to the output
//   sync_skew     spread of the output frames twelve impulses started together land on
//   second_song_* how much a second load in the same process raises the peak memory
// Latency and sync use small songs written here; the memory check uses song 0
// of LUMETTA_BENCH_DATA.
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/mixer/bench_song.h"
#include "sound/files/sound_file_writer.h"

namespace lumetta::bench {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    path = fs::temp_directory_path() / ("lumetta-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void write_track(const fs::path& file, int64_t frames, const std::function<float(int64_t)>& sample) {
  std::vector<float> samples(static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) samples[size_t(i)] = sample(i);
  // libsndfile's own 16-bit conversion, as these tracks have always been made.
  sound::WriterOptions options;
  options.channels = 1;
  options.sndfile_format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  auto out = sound::SoundFileWriter::create(file.string(), options);
  ErrorOr<void> written = out ? out.value()->write(samples.data(), frames) : ErrorOr<void>(out.error());
  if (written) written = out.value()->finish();
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().text().c_str());
    std::exit(1);
  }
}

// Writes song 0 into the folder, every track made by `sample`.
void write_song(const fs::path& folder, int64_t frames, const std::function<float(int64_t)>& sample) {
  SongCatalogue catalogue(folder.string());
  for (TrackIndex t = 0; t < kTrackCount; ++t) write_track(catalogue.track_file_name(0, t), frames, sample);
}

struct Frame {
  float left, right;
  bool operator==(const Frame&) const = default;
};

std::vector<Frame> render(TrackMixer& mixer, int periods) {
  sound::SoundDevice& device = *mixer.device();
  const int period = device.period_frames();
  std::vector<Frame> out(size_t(periods) * size_t(period));
  for (int p = 0; p < periods; ++p) device.render(&out[size_t(p) * size_t(period)].left, period);
  return out;
}

// A change made between two periods, as the window thread makes it while the
// callback runs: how many frames into the next periods the output first moves,
// and how many until it holds its new level.
struct Latency {
  int64_t first_change = -1;
  int64_t settled = -1;
};

Latency measure_change(TrackMixer& mixer, const std::function<void()>& change) {
  const Frame before = render(mixer, 2).back();
  change();
  const std::vector<Frame> after = render(mixer, 8);
  Latency latency;
  for (size_t i = 0; i < after.size(); ++i)
    if (!(after[i] == before)) {
      latency.first_change = int64_t(i);
      break;
    }
  for (size_t i = after.size(); i-- > 0;)
    if (!(after[i] == after.back())) {
      latency.settled = int64_t(i) + 1;
      break;
    }
  return latency;
}

void control_latency(const fs::path& folder) {
  write_song(folder, 44100, [](int64_t) { return 0.25f; });
  auto song = load_song_or_exit(folder.string(), 0);
  TrackMixer& mixer = *song->mixer;
  mixer.play_all();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"switch_on", [&] { (void)mixer.switch_track(0, true); }},
      {"pan_left", [&] { mixer.pan_singer(0, StagePosition::Left); }},
      {"pan_right", [&] { mixer.pan_singer(0, StagePosition::Right); }},
      {"switch_off", [&] { (void)mixer.switch_track(0, false); }},
  };
  int64_t first = 0, settled = 0;
  for (const Case& c : cases) {
    const Latency latency = measure_change(mixer, c.change);
    std::printf("latency_%s_first_change_frames %lld\n", c.name, (long long)latency.first_change);
    std::printf("latency_%s_settled_frames %lld\n", c.name, (long long)latency.settled);
    if (latency.first_change < 0) first = -1;
    if (first >= 0) first = std::max(first, latency.first_change);
    settled = std::max(settled, latency.settled);
  }
  std::printf("latency_first_change_frames %lld\n", (long long)first);
  std::printf("latency_settled_frames %lld\n", (long long)settled);
  std::printf("ramp_frames %d\n", mixer.device()->ramp_frames());
  std::printf("offline_period_frames %d\n", mixer.device()->period_frames());
}

// The period the output gives for the 256 frames asked. With no sound card
// here (SDL_AUDIODRIVER=dummy) the silent clock stands in with the period
// asked, as real drivers keep a request that is a power of two.
void sdl_period() {
  if (!std::getenv("SDL_AUDIODRIVER")) ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  auto device = sound::SoundDevice::open_output();
  if (!device->wait_for_first_output_try(std::chrono::seconds(5))) {
    std::printf("sdl_period_frames -1\n");
    return;
  }
  std::printf("sdl_period_frames %d\n", device->period_frames());
  std::printf("sdl_driver %s\n", device->driver_name().c_str());
}

void start_sync(const fs::path& folder) {
  // One impulse per track, all on the same frame of their files.
  constexpr int64_t kImpulseFrame = 1000;
  write_song(folder, 4410, [](int64_t i) { return i == kImpulseFrame ? 0.05f : 0.0f; });
  auto song = load_song_or_exit(folder.string(), 0);
  TrackMixer& mixer = *song->mixer;
  choose_all_singers(mixer);
  // Start in the middle of the output's life, not at its first frame.
  render(mixer, 3);
  mixer.play_all();
  const std::vector<Frame> out = render(mixer, 20);
  int64_t first = -1, last = -1;
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i].left != 0.0f || out[i].right != 0.0f) {
      if (first < 0) first = int64_t(i);
      last = int64_t(i);
    }
  // Every track must be in that one frame: the sum there is all twelve impulses at their gains.
  Frame expected{0.0f, 0.0f};
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    const sound::SoundBuffer& buffer = *mixer.buffer(t);
    const sound::StereoGain gain = sound::stereo_gain(buffer.volume(), buffer.pan());
    const float sample = float(buffer.data().int16_samples[kImpulseFrame]) / 32768.0f;
    expected.left += sample * gain.left;
    expected.right += sample * gain.right;
  }
  const bool whole = first >= 0 && std::abs(out[size_t(first)].left - expected.left) < 1e-6f &&
                     std::abs(out[size_t(first)].right - expected.right) < 1e-6f;
  std::printf("sync_all_tracks_in_frame %d\n", whole ? 1 : 0);
  std::printf("sync_first_frame %lld\n", (long long)first);
  std::printf("sync_expected_frame %lld\n", (long long)kImpulseFrame);
  std::printf("sync_skew_frames %lld\n", first < 0 ? -1LL : (long long)(last - first));
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Song 0 of the data folder, then the same files under song 1's names.
void second_song(const fs::path& folder) {
  const std::string data = data_folder();
  if (data.empty()) return;
  const SongCatalogue source(data), linked(folder.string());
  for (TrackIndex t = 0; t < kTrackCount; ++t)
    for (SongIndex s : {0, 1})
      fs::create_symlink(fs::absolute(source.track_file_name(0, t)), linked.track_file_name(s, t));
  auto song = load_song_or_exit(folder.string(), 0);
  uint64_t largest_track = 0, song_bytes = 0;
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    largest_track = std::max(largest_track, song->mixer->buffer(t)->data().memory_bytes());
    song_bytes += song->mixer->buffer(t)->data().memory_bytes();
  }
  const long first = peak_rss_kib();
  song->mixer->load_song(1);
  const long second = peak_rss_kib();
  std::printf("song_pcm_bytes %llu\n", (unsigned long long)song_bytes);
  std::printf("track_bytes %llu\n", (unsigned long long)largest_track);
  std::printf("first_song_peak_rss_bytes %lld\n", (long long)first * 1024);
  std::printf("second_song_peak_rss_bytes %lld\n", (long long)second * 1024);
  std::printf("second_song_rise_bytes %lld\n", (long long)(second - first) * 1024);
}

}  // namespace
}  // namespace lumetta::bench

int main() {
  using namespace lumetta::bench;
  {
    TempFolder folder;
    control_latency(folder.path);
  }
  {
    TempFolder folder;
    start_sync(folder.path);
  }
  {
    TempFolder folder;
    second_song(folder.path);
  }
  sdl_period();
  return 0;
}
