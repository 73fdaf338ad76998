// Microphone to trace on screen, on a private PulseAudio. A made voice
// (silence, then a sung A3, again and again) is written into a null sink
// whose monitor is the default capture source, and the practice panel's own
// pieces trace it as the player does: PracticePanel, VoiceStrip and LiveVoice
// with its TraceWorker, in an offscreen window, ticked at the player's own
// interval (PracticePanelHook's follow timer, read from its source when the
// bench is configured). For each onset of the voice two spans are taken:
//
//   server  from the onset handed to the server (pa_simple_write returned
//           with it) to the onset reaching the program: the capture callback
//           that brought it, seen by voice::Microphone::frames_captured()
//           polled every millisecond (the clock line, a lower envelope
//           through the callbacks, dates a server's bursts too early). The
//           feeding stream's buffer, the null sink's block and the capture
//           stream's buffer: the server's part;
//   trace   from there to the first voiced point of it in VoiceStrip::sung()
//           and the strip painted after: the capture period the program asks
//           for, the trace thread's drain, the pitch's look-ahead, the queued
//           batch (placed as it comes, as the player's panel does) and the
//           paint.
//
// Prints "name value" lines, or "skipped REASON" when the server cannot run
// here (exit 0), or "failed REASON" (exit 1).
#include <pulse/error.h>
#include <pulse/simple.h>
#include <stdlib.h>

#include <QApplication>
#include <QColor>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sound/files/sound_file_writer.h"
#include "tests/support/private_pulse.h"
#include "voice/microphone.h"
#include "voice/synthetic_voice.h"
#include "windows/live_voice.h"
#include "windows/practice_panel.h"
#include "windows/voice_strip.h"

namespace lumetta {
namespace {

namespace synthetic = voice::synthetic;

constexpr int kRate = 44100;
constexpr int kTickMs = LUMETTA_BENCH_TICK_MS;
constexpr int kOnsets = 40;
// A short sung note: long enough for the pitch's window to fill.
constexpr double kToneSeconds = 0.4;
// Long enough for the trace to go unvoiced between notes; each gap a little
// longer or shorter, so the notes fall at every phase of the window's tick
// and the trace's drain (whole ticks apart, all would meet them alike).
constexpr double kGapSeconds = 0.6;
constexpr int kPhaseStride = 7;  // prime to kOnsets: each phase once
constexpr float kToneMidi = 57.0f;  // A3, 220 Hz
// Written 10 ms at a time; a note's moment of writing is its chunk's, and
// as much later as it starts into the chunk.
constexpr int kChunkFrames = kRate / 100;
// The feeding stream's own buffer: small, so little of "server" is the bench's.
constexpr int kFeedBufferMs = 20;
// The same finder on what was written and what was heard: a level crossed
// after a stretch of quiet, so a note's fade-in counts alike on both sides.
constexpr float kOnsetLevel = 0.02f;
constexpr uint64_t kQuietFrames = kRate * 3 / 10;
// The part sung in the song: notes around the voice's, so its line and the
// trace share the strip's range.
constexpr double kSongSeconds = 90.0;
constexpr double kSongStartSeconds = 5.0;
// Setting up waits no longer than these (the melody is taken on a worker,
// the capture device opens in the background).
constexpr auto kMelodyWaitLimit = std::chrono::seconds(30);
constexpr auto kHearingWaitLimit = std::chrono::seconds(15);
// The monitor of a null sink delivers steadily a moment after a stream plays into it.
constexpr auto kSettle = std::chrono::milliseconds(1500);
// How often the callbacks' arrivals are looked for: the figures' resolution.
constexpr auto kPollInterval = std::chrono::milliseconds(1);
// A trace point belongs to an onset when it lies within this of where the onset reached the song.
constexpr double kMatchBeforeSeconds = 0.15;
// After the voice's end, the trace has this long to draw its last note.
constexpr double kLastNoteSeconds = 1.0;

using Clock = std::chrono::steady_clock;
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class OnsetFinder {
 public:
  // Onsets in `samples`, the first of which is frame `first_frame`.
  void push(const float* samples, size_t count, uint64_t first_frame, std::vector<uint64_t>& found) {
    for (size_t i = 0; i < count; ++i) {
      if (std::fabs(samples[i]) >= kOnsetLevel) {
        if (quiet_ >= kQuietFrames) found.push_back(first_frame + i);
        quiet_ = 0;
      } else {
        ++quiet_;
      }
    }
  }

 private:
  uint64_t quiet_ = 0;
};

// The default microphone, as the player opens it, whose reads are watched for onsets.
class WatchedMicrophone : public VoiceInput {
 public:
  WatchedMicrophone() : microphone_(voice::Microphone::start(voice::MicrophoneSettings{})) {}
  voice::MicrophoneState state() const override { return microphone_->state(); }
  std::string why_not() const override { return microphone_->last_error(); }
  int sample_rate_hz() const override { return kRate; }
  size_t read(float* out, size_t max) override {
    const uint64_t first = microphone_->read_position();
    const size_t got = microphone_->read(out, max);
    std::vector<uint64_t> found;
    finder_.push(out, got, first, found);
    if (!found.empty()) {
      std::lock_guard lock(mutex_);
      onsets_.insert(onsets_.end(), found.begin(), found.end());
    }
    return got;
  }
  voice::Microphone& microphone() { return *microphone_; }
  std::vector<uint64_t> onsets() const {
    std::lock_guard lock(mutex_);
    return onsets_;
  }

 private:
  std::unique_ptr<voice::Microphone> microphone_;
  OnsetFinder finder_;
  mutable std::mutex mutex_;
  std::vector<uint64_t> onsets_;
};

// When each capture callback's block arrived: frames_captured() as it grows.
class ArrivalWatch {
 public:
  explicit ArrivalWatch(const voice::Microphone& microphone) : microphone_(microphone) {
    thread_ = std::thread([this] {
      uint64_t seen = microphone_.frames_captured();
      while (!stop_) {
        const uint64_t captured = microphone_.frames_captured();
        if (captured != seen) {
          arrivals_.push_back({captured, now_ns()});
          seen = captured;
        }
        std::this_thread::sleep_for(kPollInterval);
      }
    });
  }
  ~ArrivalWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After stop(): when frame `frame` (counted as frames_captured() counts) had arrived, 0 if never.
  int64_t arrival_ns(uint64_t frame) const {
    for (const Arrival& a : arrivals_)
      if (a.captured > frame) return a.ns;
    return 0;
  }

 private:
  struct Arrival {
    uint64_t captured;
    int64_t ns;
  };
  const voice::Microphone& microphone_;
  std::vector<Arrival> arrivals_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The strip, telling when it has painted.
class TimedStrip : public VoiceStrip {
 public:
  using VoiceStrip::VoiceStrip;
  std::function<void()> painted;

 protected:
  void paintEvent(QPaintEvent* event) override {
    VoiceStrip::paintEvent(event);
    if (painted) painted();
  }
};

// Writes the voice into the null sink "mic" on a thread of its own: silence
// until told to go, then the voice, then silence until told to stop, so the
// monitor never idles.
class Feed {
 public:
  explicit Feed(std::vector<float> voice) : voice_(std::move(voice)) {
    std::vector<uint64_t> found;
    OnsetFinder().push(voice_.data(), voice_.size(), 0, found);
    onset_frames_ = found;
    written_ns_.assign(found.size(), 0);
  }
  ~Feed() { stop(); }

  void start() { thread_ = std::thread([this] { run(); }); }
  void go() { go_ = true; }
  bool done() const { return done_; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After stop().
  const std::string& error() const { return error_; }
  const std::vector<uint64_t>& onset_frames() const { return onset_frames_; }
  const std::vector<int64_t>& written_ns() const { return written_ns_; }

 private:
  void run() {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 1};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kFeedBufferMs * 1000, &format));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    pa_simple* stream =
        pa_simple_new(nullptr, "lumetta-bench-trace", PA_STREAM_PLAYBACK, "mic", "voice", &format, nullptr, &attr, &error);
    if (!stream) {
      error_ = std::string("cannot play into the virtual microphone: ") + pa_strerror(error);
      done_ = true;
      return;
    }
    const std::vector<float> silence(kChunkFrames, 0.0f);
    size_t at = 0, next_onset = 0;
    while (!stop_) {
      const bool voicing = go_ && at < voice_.size();
      const size_t count = voicing ? std::min<size_t>(kChunkFrames, voice_.size() - at) : silence.size();
      const float* chunk = voicing ? voice_.data() + at : silence.data();
      if (pa_simple_write(stream, chunk, count * sizeof(float), &error) < 0) {
        error_ = std::string("writing to the virtual microphone: ") + pa_strerror(error);
        break;
      }
      if (!voicing) {
        if (go_ && at >= voice_.size()) done_ = true;
        continue;
      }
      const int64_t handed_ns = now_ns();
      // An onset a few frames into its chunk is due that much after the chunk's first frame.
      for (; next_onset < onset_frames_.size() && onset_frames_[next_onset] < at + count; ++next_onset) {
        written_ns_[next_onset] = handed_ns + static_cast<int64_t>(onset_frames_[next_onset] - at) * 1'000'000'000 / kRate;
      }
      at += count;
    }
    pa_simple_free(stream);
    done_ = true;
  }

  std::vector<float> voice_;
  std::vector<uint64_t> onset_frames_;
  std::vector<int64_t> written_ns_;
  std::thread thread_;
  std::atomic<bool> go_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::string error_;
};

std::vector<float> onsets_voice() {
  std::vector<synthetic::Segment> segments;
  synthetic::Segment quiet;
  quiet.sung = false;
  quiet.seconds = 1.0;
  segments.push_back(quiet);
  for (int i = 0; i < kOnsets; ++i) {
    synthetic::Segment note;
    note.seconds = kToneSeconds;
    note.start_midi = note.end_midi = kToneMidi;
    note.vowel = synthetic::Vowel::A;
    segments.push_back(note);
    const int phase = (i * kPhaseStride) % kOnsets;
    quiet.seconds = kGapSeconds + kTickMs / 1000.0 * phase / kOnsets;
    segments.push_back(quiet);
  }
  return synthetic::make_voice("onsets", segments, kRate).samples;
}

// The chosen singer's part: notes a little below and above the voice's.
bool write_part(const std::filesystem::path& path) {
  std::vector<synthetic::Segment> segments;
  double seconds = 0.0;
  const float notes[] = {55.0f, 57.0f, 60.0f, 59.0f};
  for (int i = 0; seconds < kSongSeconds; ++i) {
    synthetic::Segment note;
    note.seconds = 2.0;
    note.start_midi = note.end_midi = notes[i % 4];
    segments.push_back(note);
    synthetic::Segment quiet;
    quiet.sung = false;
    quiet.seconds = 0.5;
    segments.push_back(quiet);
    seconds += 2.5;
  }
  const std::vector<float> samples = synthetic::make_voice("part", segments, kRate).samples;
  sound::WriterOptions options;
  options.format = sound::FileFormat::WavPcm16;
  options.sample_rate_hz = kRate;
  options.channels = 1;
  auto writer = sound::SoundFileWriter::create(path.string(), options);
  return writer && writer.value()->write(samples.data(), static_cast<int64_t>(samples.size())) &&
         writer.value()->finish();
}

bool wait_until(const std::function<bool()>& done, Clock::duration limit) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= give_up) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

int fail(const std::string& why) {
  std::printf("failed %s\n", why.c_str());
  return 1;
}

struct Onset {
  uint64_t heard_frame = 0;
  int64_t reached_ns = 0;
  int64_t drawn_ns = 0;
  int64_t painted_ns = 0;
};

int measure(const std::filesystem::path& dir, int argc, char** argv) {
  testing::PrivatePulse server(dir, "--load='module-null-sink sink_name=out' --load='module-null-sink sink_name=mic'");
  if (!server.start() || !server.client("pactl set-default-sink out") ||
      !server.client("pactl set-default-source mic.monitor")) {
    std::printf("skipped the private server did not start\n");
    return 0;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("lumetta-bench-trace"));

  const std::filesystem::path part = dir / "part.wav";
  if (!write_part(part)) return fail("cannot write the part's track");
  PracticePanel panel;
  panel.resize(900, panel.height());
  TimedStrip strip(panel, QString::fromStdString((dir / "melodies").string()));
  LiveVoice live(panel, strip);
  WatchedMicrophone* microphone = nullptr;
  // The chooser's listing is no part of the trace, and a listing thread left
  // inside SDL at the bench's end would outlive the server.
  live.set_device_lister([] { return std::vector<std::string>{}; });
  live.set_input_opener([&microphone] {
    auto opened = std::make_unique<WatchedMicrophone>();
    microphone = opened.get();
    return opened;
  });
  QStringList names;
  for (int t = 0; t < kSingerCount; ++t) names << QStringLiteral("singer %1").arg(t + 1);
  panel.set_song(static_cast<int64_t>(kSongSeconds * kRate), kRate, names);
  strip.set_song(1, kRate, [part](int singer) { return singer == 0 ? QString::fromStdString(part.string()) : QString(); });
  panel.show();
  strip.follow();
  if (!wait_until([&] { return strip.melody(0) != nullptr; }, kMelodyWaitLimit))
    return fail("the part's melody was not taken");

  Feed feed(onsets_voice());
  feed.start();
  live.set_on(true);
  if (!wait_until([&] { return live.hearing() && microphone && microphone->microphone().frames_captured() > 0; },
                  kHearingWaitLimit)) {
    feed.stop();
    return fail("the microphone did not hear the virtual one: " + (microphone ? live.state_label()->toolTip().toStdString()
                                                                             : feed.error()));
  }
  wait_until([] { return false; }, kSettle);
  voice::Microphone& device = microphone->microphone();
  // The clock line only tells which onset a point of the trace is (its bursts
  // are dated early, see above): from here, past the opening's unsteady callbacks.
  device.restart_clock_line();
  const uint64_t gaps_before = device.recording_gaps();
  const uint64_t heard_from = device.read_position();
  ArrivalWatch arrivals(device);

  // The song plays from kSongStartSeconds on the steady clock, as a mixer's position moves.
  const int64_t started_ns = now_ns();
  auto song_seconds_at = [&](int64_t ns) { return kSongStartSeconds + 1e-9 * static_cast<double>(ns - started_ns); };
  auto line_ns = [&](uint64_t frame) {
    return device.clock_line().frame_zero_ns + static_cast<int64_t>(frame) * 1'000'000'000 / kRate;
  };
  std::vector<Onset> onsets;
  size_t heard_taken = 0;
  double scanned_to_s = -1.0;
  int64_t done_at_ns = 0;

  // Each onset heard, matched to the first voiced point of the trace near
  // it: looked for at every tick and every paint, so a point drawn as its
  // batch came counts from then.
  auto scan = [&](int64_t now) {
    const std::vector<uint64_t> heard = microphone->onsets();
    for (; heard_taken < heard.size(); ++heard_taken)
      if (heard[heard_taken] >= heard_from) onsets.push_back({heard[heard_taken], 0, 0, 0});
    double newest_s = scanned_to_s;
    for (const VoiceStrip::SungPoint& point : strip.sung()) {
      if (point.song_seconds <= scanned_to_s) continue;
      newest_s = std::max(newest_s, point.song_seconds);
      if (point.midi <= 0.0f) continue;
      for (Onset& onset : onsets) {
        if (onset.drawn_ns) continue;
        const double reached_s = song_seconds_at(line_ns(onset.heard_frame));
        if (point.song_seconds >= reached_s - kMatchBeforeSeconds && point.song_seconds <= reached_s + kToneSeconds)
          onset.drawn_ns = now;
      }
    }
    scanned_to_s = newest_s;
  };
  strip.painted = [&] {
    const int64_t now = now_ns();
    scan(now);
    for (Onset& onset : onsets)
      if (onset.drawn_ns && !onset.painted_ns) onset.painted_ns = now;
  };
  // As the player's panel does: what the microphone gives is placed when it comes.
  live.set_song_clock([&] {
    return LiveVoice::SongClock{std::llround(song_seconds_at(now_ns()) * kRate), kRate, {}};
  });
  // A loop of its own: the application's quit would close the panel, and the microphone with it.
  QEventLoop measuring;
  QTimer tick;
  tick.setInterval(kTickMs);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const int64_t now = now_ns();
    const int64_t position_frames = std::llround(song_seconds_at(now) * kRate);
    panel.show_position(position_frames);
    strip.follow();
    live.follow(position_frames, kRate);
    scan(now);
    if (feed.done() && !done_at_ns) done_at_ns = now;
    if (done_at_ns && now - done_at_ns > static_cast<int64_t>(kLastNoteSeconds * 1e9)) measuring.quit();
  });
  feed.go();
  tick.start();
  measuring.exec();
  tick.stop();
  strip.painted = nullptr;
  feed.stop();
  arrivals.stop();
  if (!feed.error().empty()) return fail(feed.error());
  // Read positions and frames captured count alike only while nothing was dropped.
  if (device.frames_dropped() != 0 || device.recording_gaps() != gaps_before)
    return fail("the microphone lost samples while measuring");

  std::vector<double> server_ms, trace_ms, to_strip_ms;
  const std::vector<int64_t>& written = feed.written_ns();
  for (Onset& onset : onsets) onset.reached_ns = arrivals.arrival_ns(onset.heard_frame);
  for (const Onset& onset : onsets) {
    // The written onset this one is: the last handed over before it arrived.
    int64_t handed = 0;
    for (int64_t w : written)
      if (w && w <= onset.reached_ns) handed = w;
    if (!handed || !onset.reached_ns || !onset.painted_ns) continue;
    server_ms.push_back(1e-6 * static_cast<double>(onset.reached_ns - handed));
    trace_ms.push_back(1e-6 * static_cast<double>(onset.painted_ns - onset.reached_ns));
    to_strip_ms.push_back(1e-6 * static_cast<double>(onset.drawn_ns - onset.reached_ns));
  }
  if (trace_ms.empty()) return fail("no onset was traced (" + std::to_string(onsets.size()) + " heard)");

  // The trace is on the strip: its colour where the part's range is drawn.
  const QImage drawn = strip.grab().toImage();
  const QColor sung = VoiceStrip::sung_colour();
  int sung_pixels = 0;
  for (int y = 0; y < drawn.height(); ++y)
    for (int x = 0; x < drawn.width(); ++x) {
      const QColor seen = drawn.pixelColor(x, y);
      if (std::abs(seen.red() - sung.red()) + std::abs(seen.green() - sung.green()) + std::abs(seen.blue() - sung.blue()) < 30)
        ++sung_pixels;
    }

  std::printf("tick_ms %d\n", kTickMs);
  std::printf("feed_buffer_ms %d\n", kFeedBufferMs);
  std::printf("capture_period_frames %d\n", voice::MicrophoneSettings{}.period_frames);
  std::printf("onsets_written %zu\n", written.size());
  std::printf("onsets_heard %zu\n", onsets.size());
  std::printf("onsets_traced %zu\n", trace_ms.size());
  std::printf("server_median_ms %.1f\n", quantile(server_ms, 0.5));
  std::printf("server_p90_ms %.1f\n", quantile(server_ms, 0.9));
  std::printf("trace_median_ms %.1f\n", quantile(trace_ms, 0.5));
  std::printf("trace_p90_ms %.1f\n", quantile(trace_ms, 0.9));
  std::printf("trace_worst_ms %.1f\n", quantile(trace_ms, 1.0));
  // Of which: up to the point being in the strip (the rest is the paint's wait).
  std::printf("to_strip_median_ms %.1f\n", quantile(to_strip_ms, 0.5));
  std::printf("sung_pixels %d\n", sung_pixels);
  return 0;
}

}  // namespace
}  // namespace lumetta

int main(int argc, char** argv) {
  // Line by line: a pipe reads the figures as they come.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!lumetta::testing::PrivatePulse::installed()) {
    std::printf("skipped pulseaudio is not installed\n");
    return 0;
  }
  char dir_template[] = "/tmp/lumetta-bench-trace-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return lumetta::fail("no temporary folder");
  const std::filesystem::path dir = dir_template;
  const int status = lumetta::measure(dir, argc, argv);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
