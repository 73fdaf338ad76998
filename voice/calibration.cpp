#include "voice/calibration.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <thread>

namespace lumetta::voice {
namespace {

using Clock = std::chrono::steady_clock;

// The reader drains the microphone this often: a tenth of its ring, so
// nothing is dropped even when this thread is held up.
constexpr std::chrono::milliseconds kReadInterval{5};
// Heard after the last click: the longest round trip, and a margin for a
// server that hands the capture over in large fragments.
constexpr double kTailMarginMs = 300.0;
constexpr std::chrono::milliseconds kLeadInRecording{100};

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Each click heard on its own must lie where the whole train does: a
// server that dropped or inserted samples partway (a stall, an underrun)
// moves the clicks after it, and the train's lag would be neither's.
constexpr double kClickSearchMs = 20.0;
constexpr double kClicksAgreeMs = 1.0;

int64_t frames_to_ns(double frames, int sample_rate_hz) {
  return static_cast<int64_t>(std::llround(frames * 1e9 / sample_rate_hz));
}

}  // namespace

bool clicks_agree(const ClickTrain& train, std::span<const float> heard, int64_t lag_frames, int sample_rate_hz) {
  const auto search = static_cast<int64_t>(kClickSearchMs * sample_rate_hz / 1000.0);
  const auto agree = static_cast<int64_t>(std::ceil(kClicksAgreeMs * sample_rate_hz / 1000.0));
  const auto heard_frames = static_cast<int64_t>(heard.size());
  for (size_t c = 0; c < train.click_frames.size(); ++c) {
    const int64_t begin = train.click_frames[c];
    // A click lasts a few milliseconds; what follows it up to the next is silence.
    const int64_t next = c + 1 < train.click_frames.size() ? train.click_frames[c + 1]
                                                           : static_cast<int64_t>(train.samples.size());
    const int64_t end = std::min(next, begin + search);
    double best = -1.0;
    int64_t best_lag = lag_frames;
    for (int64_t lag = std::max<int64_t>(0, lag_frames - search); lag <= lag_frames + search; ++lag) {
      double sum = 0.0;
      for (int64_t k = begin; k < end && k + lag < heard_frames; ++k) {
        const float played = train.samples[static_cast<size_t>(k)];
        if (played != 0.0f) sum += static_cast<double>(played) * heard[static_cast<size_t>(k + lag)];
      }
      if (std::fabs(sum) > best) {
        best = std::fabs(sum);
        best_lag = lag;
      }
    }
    if (std::llabs(best_lag - lag_frames) > agree) return false;
  }
  return true;
}

ClickPlayer::ClickPlayer(int sample_rate_hz) : sample_rate_hz_(sample_rate_hz), train_(make_click_train(sample_rate_hz)) {}

void ClickPlayer::arm() { armed_.store(true, std::memory_order_release); }

bool ClickPlayer::pull(float* out, int64_t frames) {
  const int64_t now = now_ns();
  const int64_t before = pulled_frames_.load(std::memory_order_relaxed);
  std::memset(out, 0, static_cast<size_t>(frames) * 2 * sizeof(float));
  int64_t start = start_frame_.load(std::memory_order_relaxed);
  const int64_t line_ns = now - frames_to_ns(static_cast<double>(before), sample_rate_hz_);
  if (start < 0 && armed_.load(std::memory_order_acquire)) {
    start = before;
    line_frame_zero_ns_.store(line_ns, std::memory_order_relaxed);
    start_frame_.store(start, std::memory_order_release);
  } else if (start >= 0 && line_ns < line_frame_zero_ns_.load(std::memory_order_relaxed)) {
    line_frame_zero_ns_.store(line_ns, std::memory_order_relaxed);
  }
  if (start >= 0) {
    const auto total = static_cast<int64_t>(train_.samples.size());
    for (int64_t i = 0; i < frames; ++i) {
      const int64_t k = before + i - start;
      if (k >= total) break;
      out[2 * i] = out[2 * i + 1] = train_.samples[static_cast<size_t>(k)];
    }
    if (before + frames - start >= total) finished_.store(true, std::memory_order_release);
  }
  last_pull_ns_.store(now, std::memory_order_relaxed);
  pulled_frames_.store(before + frames, std::memory_order_release);
  return true;
}

int64_t ClickPlayer::clicks_handed_ns() const {
  const int64_t start = start_frame_.load(std::memory_order_acquire);
  if (start < 0) return 0;
  return line_frame_zero_ns_.load(std::memory_order_relaxed) + frames_to_ns(static_cast<double>(start), sample_rate_hz_);
}

namespace {

// `uneven`: set when the clicks came back unevenly, which another try may mend.
ErrorOr<Calibration> calibrate_once(ClickPlayer& clicks, sound::AudioOutput& output, Microphone& microphone,
                                    const CalibrationSettings& settings, bool& uneven) {
  uneven = false;
  const int rate = clicks.sample_rate_hz();
  std::vector<float> block(static_cast<size_t>(rate) / 10);
  std::vector<float> recorded;
  uint64_t recorded_from = 0;
  auto drain = [&](bool keep) {
    while (true) {
      const uint64_t at = microphone.read_position();
      const size_t n = microphone.read(block.data(), block.size());
      if (n == 0) return;
      if (!keep) continue;
      if (recorded.empty()) recorded_from = at;
      recorded.insert(recorded.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    }
  };

  // Both streams running steadily before the clicks.
  output.wake();
  const auto give_up = Clock::now() + settings.start_limit;
  auto steady_since = Clock::time_point::max();
  uint64_t last_captured = microphone.frames_captured();
  int64_t last_pulled = clicks.frames_pulled();
  while (true) {
    drain(false);
    const uint64_t captured = microphone.frames_captured();
    const int64_t pulled = clicks.frames_pulled();
    const bool running = output.state() == sound::OutputState::Playing &&
                         microphone.state() == MicrophoneState::Recording && captured > last_captured &&
                         pulled > last_pulled;
    last_captured = std::max(last_captured, captured);
    last_pulled = std::max(last_pulled, pulled);
    const auto now = Clock::now();
    if (running && steady_since == Clock::time_point::max()) steady_since = now;
    if (now - steady_since >= settings.settle) break;
    if (now >= give_up) {
      if (output.state() != sound::OutputState::Playing)
        return Error::of("the clicks cannot be played: " + (output.fallback_reason().empty()
                                                               ? std::string("no sound output")
                                                               : output.fallback_reason()));
      if (microphone.state() != MicrophoneState::Recording)
        return Error::of("the microphone is not recording: " + microphone.last_error());
      return Error::of("the output or the microphone did not run steadily (is the sound server busy?)");
    }
    // Progress is looked for over a few device periods, not every read.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }

  const uint64_t dropped_before = microphone.frames_dropped();
  const uint64_t gaps_before = microphone.recording_gaps();
  microphone.restart_clock_line();
  drain(false);
  // Recorded from a little before the clicks: the frame that arrived as the
  // first one was handed over lies inside the recording, whatever the
  // scheduling of the two callbacks.
  const auto lead_end = Clock::now() + kLeadInRecording;
  while (Clock::now() < lead_end) {
    drain(true);
    std::this_thread::sleep_for(kReadInterval);
  }
  clicks.arm();
  const auto train_ms = 1000.0 * static_cast<double>(clicks.train().samples.size()) / rate;
  const auto play_limit = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(train_ms + 3000.0));
  while (!clicks.finished()) {
    drain(true);
    if (Clock::now() >= play_limit) return Error::of("the output stopped while playing the clicks");
    std::this_thread::sleep_for(kReadInterval);
  }
  const auto tail_end =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(settings.max_round_trip_ms + kTailMarginMs));
  while (Clock::now() < tail_end) {
    drain(true);
    std::this_thread::sleep_for(kReadInterval);
  }
  drain(true);

  if (microphone.frames_dropped() != dropped_before || microphone.recording_gaps() != gaps_before)
    return Error::of("the microphone lost samples during the calibration; try again");
  if (output.state() != sound::OutputState::Playing)
    return Error::of("the sound output went away during the calibration");
  const Microphone::ClockLine line = microphone.clock_line();
  if (line.callbacks < 2 || recorded.empty()) return Error::of("the microphone gave nothing during the calibration");

  // The recording from the frame that arrived as the first click was handed over.
  const int64_t handed_ns = clicks.clicks_handed_ns();
  const auto first = static_cast<int64_t>(std::floor(static_cast<double>(handed_ns - line.frame_zero_ns) * rate / 1e9));
  const int64_t skip = first - static_cast<int64_t>(recorded_from);
  if (skip < 0 || skip >= static_cast<int64_t>(recorded.size()))
    return Error::of("the microphone's recording does not cover the clicks");
  const std::span<const float> heard(recorded.data() + skip, recorded.size() - static_cast<size_t>(skip));
  auto found = measure_round_trip(clicks.train().samples, heard, rate, settings.max_round_trip_ms);
  if (!found) return found.error();
  if (!clicks_agree(clicks.train(), heard, found.value().frames, rate)) {
    uneven = true;
    return Error::of("the sound stuttered during the calibration (the clicks came back unevenly); try again");
  }

  Calibration result;
  result.lag_ms = found.value().milliseconds;
  // first arrived at frame_zero + first/rate; the clicks lay lag later in it.
  const double arrived_ns = static_cast<double>(line.frame_zero_ns) + static_cast<double>(first) * 1e9 / rate;
  const double round_trip_ms = (arrived_ns - static_cast<double>(handed_ns)) / 1e6 + result.lag_ms;
  result.round_trip = found.value();
  result.round_trip.milliseconds = round_trip_ms;
  result.round_trip.frames = std::llround(round_trip_ms * rate / 1000.0);
  return result;
}

}  // namespace

ErrorOr<Calibration> calibrate(ClickPlayer& clicks, sound::AudioOutput& output, Microphone& microphone,
                               const CalibrationSettings& settings) {
  bool uneven = false;
  return calibrate_once(clicks, output, microphone, settings, uneven);
}

ErrorOr<Calibration> calibrate_devices(const sound::OutputSettings& output_settings,
                                       MicrophoneSettings microphone_settings, const CalibrationSettings& settings) {
  microphone_settings.sample_rate_hz = output_settings.mix_rate_hz;
  ErrorOr<Calibration> last = Error::of("no calibration was tried");
  for (int attempt = 0; attempt < std::max(1, settings.attempts); ++attempt) {
    // Held by the output's pulls too: an output whose manager is left behind
    // in a hung server still pulls from live memory.
    auto clicks = std::make_shared<ClickPlayer>(output_settings.mix_rate_hz);
    auto microphone = Microphone::start(microphone_settings);
    sound::AudioOutput output([clicks](float* out, int64_t frames) { return clicks->pull(out, frames); },
                              output_settings, sound::make_sdl_backend(output_settings));
    bool uneven = false;
    last = calibrate_once(*clicks, output, *microphone, settings, uneven);
    if (!uneven) break;
  }
  return last;
}

}  // namespace lumetta::voice
