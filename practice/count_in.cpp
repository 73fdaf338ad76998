#include "practice/count_in.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace lumetta::practice {
namespace {

// Short enough to stay a click at 300 BPM (a beat of 200 ms), long enough to
// have a pitch one hears as a metronome's.
constexpr double kClickMs = 30.0;
// The rise of the envelope: fast enough to be heard as a tick, slow enough
// that its edge is not a step.
constexpr double kAttackMs = 1.0;
constexpr double kClickHz = 1000.0;
constexpr double kFirstClickHz = 1500.0;
// -6 dBFS: clearly heard over a full mix, never clipping with it.
constexpr float kClickGain = 0.5f;

double beat_frames(const CountInPlan& plan) { return 60.0 * plan.sample_rate_hz / plan.bpm; }

}  // namespace

int64_t count_in_click_frame(const CountInPlan& plan, int k) { return std::llround(k * beat_frames(plan)); }

int64_t count_in_frames(const CountInPlan& plan) { return count_in_click_frame(plan, plan.clicks); }

ErrorOr<std::vector<float>> render_count_in(const CountInPlan& plan) {
  if (plan.clicks < 1 || plan.clicks > kMostCountInClicks) {
    return Error::of("a count-in has 1 to " + std::to_string(kMostCountInClicks) + " clicks, not " +
                     std::to_string(plan.clicks));
  }
  if (!(plan.bpm >= kSlowestCountInBpm && plan.bpm <= kFastestCountInBpm)) {
    return Error::of("a count-in's tempo is 20 to 300 BPM, not " + std::to_string(plan.bpm));
  }
  if (plan.sample_rate_hz <= 0) return Error::of("a count-in needs a sample rate");

  const int64_t total = count_in_frames(plan);
  std::vector<float> samples(size_t(total) * 2, 0.0f);
  const auto click_frames = int64_t(kClickMs * plan.sample_rate_hz / 1000.0);
  const double attack_frames = std::max(1.0, kAttackMs * plan.sample_rate_hz / 1000.0);
  const double decay_frames = double(click_frames) - attack_frames;
  for (int k = 0; k < plan.clicks; ++k) {
    const int64_t at = count_in_click_frame(plan, k);
    const double hz = k == 0 ? kFirstClickHz : kClickHz;
    for (int64_t i = 0; i < click_frames && at + i < total; ++i) {
      const double envelope =
          i < attack_frames ? 0.5 - 0.5 * std::cos(std::numbers::pi * double(i) / attack_frames)
                            : 0.5 + 0.5 * std::cos(std::numbers::pi * (double(i) - attack_frames) / decay_frames);
      const auto value = float(kClickGain * envelope *
                               std::cos(2.0 * std::numbers::pi * hz * double(i) / plan.sample_rate_hz));
      samples[size_t(at + i) * 2] = value;
      samples[size_t(at + i) * 2 + 1] = value;
    }
  }
  return samples;
}

}  // namespace lumetta::practice
