#include "voice/latency.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lumetta::voice {
namespace {

// A click: a few cycles of 2 kHz under a Hann window, 3 ms long. Its energy
// sits where any microphone and loudspeaker pass sound, and it is short
// enough to stand for an instant.
constexpr double kClickHz = 2000.0;
constexpr double kClickMs = 3.0;
constexpr float kClickLevel = 0.5f;
// The gaps between clicks, in milliseconds: all different, so two clicks
// never line up with two others at a wrong lag. The whole train lasts 3.5 s.
constexpr int kGapsMs[] = {350, 410, 290, 470, 330, 390, 530, 310};
constexpr int kLeadInMs = 100;

// Two lags closer than this belong to the same peak.
constexpr double kPeakWidthMs = 2.0;
// The best lag must beat every rival away from it by this much.
constexpr double kLeastClarity = 1.5;

}  // namespace

ClickTrain make_click_train(int sample_rate_hz) {
  ClickTrain train;
  const auto click_frames = static_cast<int64_t>(std::llround(kClickMs * sample_rate_hz / 1000.0));
  int64_t at = kLeadInMs * static_cast<int64_t>(sample_rate_hz) / 1000;
  for (int gap : kGapsMs) {
    train.click_frames.push_back(at);
    at += static_cast<int64_t>(gap) * sample_rate_hz / 1000;
  }
  train.click_frames.push_back(at);
  train.samples.assign(static_cast<size_t>(at + click_frames + kLeadInMs * static_cast<int64_t>(sample_rate_hz) / 1000), 0.0f);
  for (int64_t start : train.click_frames) {
    for (int64_t k = 0; k < click_frames; ++k) {
      const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (k + 0.5) / click_frames);
      train.samples[static_cast<size_t>(start + k)] =
          kClickLevel * static_cast<float>(window * std::sin(2.0 * std::numbers::pi * kClickHz * k / sample_rate_hz));
    }
  }
  return train;
}

ErrorOr<RoundTrip> measure_round_trip(std::span<const float> played, std::span<const float> recorded, int sample_rate_hz,
                                      double max_ms) {
  const auto max_lag = static_cast<int64_t>(std::llround(max_ms * sample_rate_hz / 1000.0));
  // Only the sounding samples of what was played count: a click train is
  // mostly silence, so the correlation costs clicks x lags, not the square.
  struct Sample {
    int64_t at;
    float value;
  };
  std::vector<Sample> sounding;
  for (size_t i = 0; i < played.size(); ++i) {
    if (played[i] != 0.0f) sounding.push_back({static_cast<int64_t>(i), played[i]});
  }
  if (sounding.empty()) return Error::of("nothing was played");
  const auto n = static_cast<int64_t>(recorded.size());
  std::vector<double> match(static_cast<size_t>(max_lag + 1), 0.0);
  for (int64_t lag = 0; lag <= max_lag; ++lag) {
    double sum = 0.0;
    for (const Sample& s : sounding) {
      const int64_t k = s.at + lag;
      if (k >= n) break;
      sum += static_cast<double>(s.value) * recorded[static_cast<size_t>(k)];
    }
    match[static_cast<size_t>(lag)] = std::fabs(sum);
  }
  const auto best = static_cast<int64_t>(std::max_element(match.begin(), match.end()) - match.begin());
  const double peak = match[static_cast<size_t>(best)];
  const auto width = static_cast<int64_t>(std::ceil(kPeakWidthMs * sample_rate_hz / 1000.0));
  double rival = 0.0;
  for (int64_t lag = 0; lag <= max_lag; ++lag) {
    if (std::llabs(lag - best) > width) rival = std::max(rival, match[static_cast<size_t>(lag)]);
  }
  if (peak <= 0.0) return Error::of("the recording is silent: were the clicks heard? (check the microphone and the volume)");
  const double clarity = rival > 0.0 ? peak / rival : 1e9;
  if (clarity < kLeastClarity) {
    return Error::of("the clicks did not stand out from the rest of the recording (check the microphone and the volume)");
  }
  // Between frames: a parabola through the peak and its neighbours.
  double lag = static_cast<double>(best);
  if (best > 0 && best < max_lag) {
    const double a = match[static_cast<size_t>(best - 1)], b = peak, c = match[static_cast<size_t>(best + 1)];
    const double curve = a - 2.0 * b + c;
    if (curve < 0.0) lag += std::clamp(0.5 * (a - c) / curve, -0.5, 0.5);
  }
  RoundTrip trip;
  trip.milliseconds = 1000.0 * lag / sample_rate_hz;
  trip.frames = std::llround(lag);
  trip.clarity = clarity;
  return trip;
}

TakePlacement place_take(int64_t song_frame_at_capture_start, int64_t round_trip_frames) {
  // Take frame k was sung to what the listener heard round_trip frames before it reached the take.
  TakePlacement placement;
  placement.song_frame = song_frame_at_capture_start - round_trip_frames;
  if (placement.song_frame < 0) {
    placement.skip_take_frames = -placement.song_frame;
    placement.song_frame = 0;
  }
  return placement;
}

}  // namespace lumetta::voice
