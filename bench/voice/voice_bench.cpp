// The voice's pitch, measured.
//   BM_LivePitch/ours              the live path (tracker + smoother) on the
//                                  made voices: median error, share of frames
//                                  over 50 cents, voicing recall/precision,
//                                  microseconds a frame
//   BM_LivePitch/aubio_<method>    aubio's yinfft, yin and yinfast at their
//                                  usual 2048/441 at 44.1 kHz, through the same
//                                  smoother: the yardstick
//   BM_SongMelody                  the melody of the ten singers of
//                                  $LUMETTA_BENCH_DATA (song_ame, 300 s) one
//                                  after another on one thread, as the worker does
//   BM_DemoMelody                  those singers against the notes the demo
//                                  generator wrote beside them
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef LUMETTA_HAVE_AUBIO
#include <aubio/aubio.h>
#endif

#include "voice/latency.h"
#include "voice/melody.h"
#include "voice/microphone.h"
#include "voice/note_truth.h"
#include "voice/synthetic_voice.h"

namespace lumetta::bench {
namespace {

using namespace voice;
using Clock = std::chrono::steady_clock;

// The machine is shared: a frame's cost is the thread's own CPU time.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
constexpr int kRate = 44100;

const std::vector<synthetic::Voice>& voices() {
  static const auto all = synthetic::standard_voices(kRate);
  return all;
}

// Pools the frames of every voice and judges them together. With
// `align`, the frames are first moved by the whole number of frames
// (-3..+3) that suits them best: aubio's methods report a frame's time
// differently (yin 10-20 ms late), which is no fault of their pitch.
void report(benchmark::State& state, const std::vector<std::vector<PitchFrame>>& per_voice, double seconds, size_t frames,
            bool align) {
  synthetic::Judgement j;
  int best_shift = 0;
  for (int shift = align ? -3 : 0; shift <= (align ? 3 : 0); ++shift) {
    std::vector<PitchFrame> all;
    std::vector<synthetic::TruthFrame> truth;
    double offset = 0.0;
    for (size_t v = 0; v < voices().size(); ++v) {
      for (PitchFrame f : per_voice[v]) {
        f.seconds += offset + shift * kFrameSeconds;
        all.push_back(f);
      }
      truth.insert(truth.end(), voices()[v].truth.begin(), voices()[v].truth.end() - 1);
      offset += (voices()[v].truth.size() - 1) / 100.0;
    }
    const auto candidate = synthetic::judge(all, truth);
    if (shift == (align ? -3 : 0) || candidate.median_cents < j.median_cents) {
      j = candidate;
      best_shift = shift;
    }
  }
  state.counters["shift_frames"] = best_shift;
  state.counters["median_cents"] = j.median_cents;
  state.counters["over_50_pct"] = 100.0 * j.over_50_cents;
  state.counters["recall"] = j.voicing_recall;
  state.counters["precision"] = j.voicing_precision;
  state.counters["judged_frames"] = j.judged_frames;
  state.counters["us_per_frame"] = 1e6 * seconds / static_cast<double>(frames);
}

void BM_LivePitchOurs(benchmark::State& state) {
  std::vector<std::vector<PitchFrame>> per_voice;
  double seconds = 0.0;
  size_t frames = 0;
  for (auto _ : state) {
    per_voice.clear();
    const double start = cpu_seconds();
    for (const auto& v : voices()) per_voice.push_back(synthetic::live_pitch(v));
    seconds = cpu_seconds() - start;
    frames = 0;
    for (const auto& p : per_voice) frames += p.size();
  }
  report(state, per_voice, seconds, frames, false);
}
// How late the trace is behind the voice, by construction: the capture's
// period (SDL's 512 frames), half the analysis window and the low-pass's
// lookahead, and the smoother's one frame; the sound server's own capture
// buffer comes on top and is not counted.
void BM_TraceDelay(benchmark::State& state) {
  const MicrophoneSettings mic;
  PitchTracker tracker(mic.sample_rate_hz);
  for (auto _ : state) benchmark::DoNotOptimize(tracker.latency_seconds());
  state.counters["trace_delay_ms"] =
      1000.0 * (static_cast<double>(mic.period_frames) / mic.sample_rate_hz + tracker.latency_seconds() + kFrameSeconds);
}
BENCHMARK(BM_TraceDelay)->Iterations(1);

BENCHMARK(BM_LivePitchOurs)->Name("BM_LivePitch/ours")->Iterations(3)->Unit(benchmark::kMillisecond);

#ifdef LUMETTA_HAVE_AUBIO
constexpr int kAubioWindow = 2048;
constexpr int kAubioHop = 441;

void BM_LivePitchAubio(benchmark::State& state, const char* method) {
  std::vector<std::vector<PitchFrame>> per_voice;
  double seconds = 0.0;
  size_t frames = 0;
  for (auto _ : state) {
    per_voice.clear();
    frames = 0;
    const double start = cpu_seconds();
    for (const auto& v : voices()) {
      aubio_pitch_t* pitch = new_aubio_pitch(method, kAubioWindow, kAubioHop, kRate);
      aubio_pitch_set_unit(pitch, "Hz");
      aubio_pitch_set_silence(pitch, kSilenceDbfs);
      fvec_t* in = new_fvec(kAubioHop);
      fvec_t* out = new_fvec(1);
      LiveSmoother smoother;
      std::vector<PitchFrame> got;
      // aubio's frame j ends at sample (j + 1) * hop: its centre is a window's half earlier.
      for (size_t at = 0; at + kAubioHop <= v.samples.size(); at += kAubioHop) {
        std::copy_n(v.samples.begin() + static_cast<std::ptrdiff_t>(at), kAubioHop, in->data);
        aubio_pitch_do(pitch, in, out);
        PitchFrame raw;
        raw.seconds = (static_cast<double>(at + kAubioHop) - kAubioWindow / 2.0) / kRate;
        const float hz = out->data[0];
        // aubio says 0 Hz for silence and for a frame under its own tolerance.
        raw.voiced = hz > kLowestHz && hz < kHighestHz;
        raw.hz = raw.voiced ? hz : 0.0f;
        raw.midi = raw.voiced ? midi_of_hz(hz) : 0.0f;
        PitchFrame smoothed;
        if (smoother.push(raw, smoothed)) got.push_back(smoothed);
      }
      frames += got.size();
      per_voice.push_back(std::move(got));
      del_fvec(in);
      del_fvec(out);
      del_aubio_pitch(pitch);
    }
    seconds = cpu_seconds() - start;
  }
  report(state, per_voice, seconds, frames, true);
}
BENCHMARK_CAPTURE(BM_LivePitchAubio, yinfft, "yinfft")->Name("BM_LivePitch/aubio_yinfft")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LivePitchAubio, yin, "yin")->Name("BM_LivePitch/aubio_yin")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LivePitchAubio, yinfast, "yinfast")->Name("BM_LivePitch/aubio_yinfast")->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

void BM_SongMelody(benchmark::State& state) {
  const char* data = std::getenv("LUMETTA_BENCH_DATA");
  if (!data) {
    state.SkipWithError("LUMETTA_BENCH_DATA is not set (bench/run sets it)");
    return;
  }
  std::vector<std::string> tracks;
  for (int t = 0; t < 10; ++t) {
    char name[64];
    std::snprintf(name, sizeof name, "song_ame000%02d.wav", t);
    tracks.push_back((std::filesystem::path(data) / name).string());
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    size_t frames = 0;
    for (const auto& track : tracks) {
      auto melody = melody_of_file(track);
      if (!melody) {
        state.SkipWithError(melody.error().text().c_str());
        return;
      }
      frames += melody.value().frames.size();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["cpu_s"] = cpu_seconds() - cpu_start;
  }
}
BENCHMARK(BM_SongMelody)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The round trip measured with clicks through made rooms (a delay from 0 to
// 330 ms, a reflection, cheap hardware's band-pass, hiss, an inverted
// polarity), and a take of a song through a plain loopback placed by the
// measure: the worst error in milliseconds, and what is left of the take
// after the song is taken out. Made rooms, not a sound server's loopback.
void BM_Calibration(benchmark::State& state) {
  constexpr int kRate = 44100;
  const std::vector<synthetic::Room> rooms = {{0.0}, {5.8}, {100.0}, {187.3}, {330.0, 0.05f},
                                              {140.0, 0.3f, true}, {250.0, 0.1f, false, 0.05f}};
  const ClickTrain train = make_click_train(kRate);
  double worst_ms = 0.0;
  for (auto _ : state) {
    for (const auto& room : rooms) {
      auto trip = measure_round_trip(train.samples, synthetic::through_room(train.samples, kRate, room, kRate / 2), kRate, 1000.0);
      if (!trip) {
        state.SkipWithError(trip.error().text().c_str());
        return;
      }
      worst_ms = std::max(worst_ms, std::fabs(trip.value().milliseconds - room.delay_ms));
    }
  }
  // The take: the song's own sound through a loopback of a whole number of frames.
  const synthetic::Room loopback{7188.0 / 44.1, 0.8f, false, 0.0003f, false};
  auto trip = measure_round_trip(train.samples, synthetic::through_room(train.samples, kRate, loopback, kRate / 2), kRate, 1000.0);
  const auto song = synthetic::standard_voices(kRate)[0].samples;
  const int64_t capture_start = kRate;
  std::vector<float> take = synthetic::through_room(song, kRate, loopback, 0);
  take.erase(take.begin(), take.begin() + capture_start);
  const TakePlacement placed = place_take(capture_start, trip ? trip.value().frames : 0);
  double energy = 0.0, residual = 0.0;
  for (size_t i = static_cast<size_t>(placed.skip_take_frames); i < take.size(); ++i) {
    const auto k = static_cast<size_t>(placed.song_frame) + i - static_cast<size_t>(placed.skip_take_frames);
    if (k >= song.size()) break;
    energy += double(take[i]) * take[i];
    const double diff = double(take[i]) - loopback.gain * song[k];
    residual += diff * diff;
  }
  state.counters["worst_error_ms"] = worst_ms;
  state.counters["take_residual_db"] = 10.0 * std::log10(residual / energy);
}
BENCHMARK(BM_Calibration)->Iterations(1)->Unit(benchmark::kMillisecond);

// The ten singers of the bench song against the notes the generator wrote
// beside it, pooled: the share of frames within 50 cents of the note, and
// voicing recall and precision, a note's start and end judged to +-100 ms
// (as tests/voice/demo_melody_test.cpp does).
void BM_DemoMelody(benchmark::State& state) {
  const char* data = std::getenv("LUMETTA_BENCH_DATA");
  if (!data) {
    state.SkipWithError("LUMETTA_BENCH_DATA is not set (bench/run sets it)");
    return;
  }
  const auto notes = synthetic::read_notes_file((std::filesystem::path(data) / "song_ame.notes.csv").string());
  if (!notes) {
    state.SkipWithError(notes.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    int64_t judged = 0, within = 0;
    double recall_sum = 0.0, precision_sum = 0.0;
    double worst_within = 1.0, worst_recall = 1.0, worst_precision = 1.0;
    for (int singer = 0; singer < 10; ++singer) {
      char name[64];
      std::snprintf(name, sizeof name, "song_ame000%02d.wav", singer);
      auto melody = melody_of_file((std::filesystem::path(data) / name).string());
      if (!melody) {
        state.SkipWithError(melody.error().text().c_str());
        return;
      }
      const auto& frames = melody.value().frames;
      const auto j = synthetic::judge(frames, synthetic::truth_of_notes(notes.value(), singer, frames.size(), 0.100));
      judged += j.judged_frames;
      within += std::llround(j.judged_frames * (1.0 - j.over_50_cents));
      recall_sum += j.voicing_recall;
      precision_sum += j.voicing_precision;
      worst_within = std::min(worst_within, 1.0 - j.over_50_cents);
      worst_recall = std::min(worst_recall, j.voicing_recall);
      worst_precision = std::min(worst_precision, j.voicing_precision);
    }
    state.counters["within_50_pct"] = 100.0 * static_cast<double>(within) / static_cast<double>(judged);
    state.counters["recall"] = recall_sum / 10.0;
    state.counters["precision"] = precision_sum / 10.0;
    state.counters["worst_singer_within_50_pct"] = 100.0 * worst_within;
    state.counters["worst_singer_recall"] = worst_recall;
    state.counters["worst_singer_precision"] = worst_precision;
  }
}
BENCHMARK(BM_DemoMelody)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumetta::bench

BENCHMARK_MAIN();
