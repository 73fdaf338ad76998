// The count-in's clicks, found on the rendered samples: each where the plan
// puts it, the song's A on the beat after the last, no edge but the clicks'
// own attack, and plans out of range refused.
#include "practice/count_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace lumetta::practice {
namespace {

// The frames where the left channel rises out of silence.
std::vector<int64_t> onsets(const std::vector<float>& stereo) {
  constexpr float kHeard = 1e-3f;
  // Longer than any click's own quiet stretches, shorter than the shortest beat.
  constexpr int64_t kQuietFrames = 2000;
  std::vector<int64_t> found;
  int64_t quiet = kQuietFrames;
  for (size_t i = 0; i < stereo.size() / 2; ++i) {
    if (std::abs(stereo[i * 2]) > kHeard) {
      if (quiet >= kQuietFrames) found.push_back(int64_t(i));
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return found;
}

TEST(CountIn, EachClickStandsWhereThePlanPutsItAndAFollowsTheLastOnTheBeat) {
  const CountInPlan plans[] = {{4, 120.0, 44100}, {3, 97.3, 48000}, {8, 300.0, 44100}, {1, 20.0, 22050}};
  for (const CountInPlan& plan : plans) {
    SCOPED_TRACE(testing::Message() << plan.clicks << " clicks at " << plan.bpm << " BPM, " << plan.sample_rate_hz);
    auto rendered = render_count_in(plan);
    ASSERT_TRUE(rendered.ok()) << rendered.error().text();
    const std::vector<float>& samples = rendered.value();
    const double beat = 60.0 * plan.sample_rate_hz / plan.bpm;
    ASSERT_EQ(int64_t(samples.size()), 2 * count_in_frames(plan));
    EXPECT_NEAR(double(count_in_frames(plan)), plan.clicks * beat, 0.5) << "A falls on the beat after the last click";

    const std::vector<int64_t> found = onsets(samples);
    ASSERT_EQ(found.size(), size_t(plan.clicks));
    // A click is heard from its second or third sample (the envelope starts at zero).
    const int64_t attack = plan.sample_rate_hz / 1000;
    for (int k = 0; k < plan.clicks; ++k) {
      EXPECT_EQ(count_in_click_frame(plan, k), std::llround(k * beat)) << k;
      EXPECT_GE(found[size_t(k)], count_in_click_frame(plan, k)) << k;
      EXPECT_LE(found[size_t(k)], count_in_click_frame(plan, k) + attack) << k;
    }
    // Both channels alike.
    for (size_t i = 0; i < samples.size(); i += 2) ASSERT_EQ(samples[i], samples[i + 1]) << i / 2;
  }
}

TEST(CountIn, NothingStepsButTheTonesOwnSwingAndEachClickEndsInSilence) {
  const CountInPlan plan{4, 180.0, 44100};
  auto rendered = render_count_in(plan);
  ASSERT_TRUE(rendered.ok());
  const std::vector<float>& s = rendered.value();
  // The steepest a -6 dBFS tone of the higher pitch moves in one sample; a
  // step into or out of a click would be up to half of full scale.
  const double steepest = 0.5 * 2.0 * std::numbers::pi * 1500.0 / plan.sample_rate_hz;
  float largest = 0.0f;
  for (size_t i = 2; i < s.size(); i += 2) largest = std::max(largest, std::abs(s[i] - s[i - 2]));
  EXPECT_LE(largest, steepest * 1.01);
  EXPECT_GT(largest, 0.0f);
  for (int k = 0; k < plan.clicks; ++k) {
    const int64_t at = count_in_click_frame(plan, k);
    EXPECT_EQ(s[size_t(at) * 2], 0.0f) << "click " << k << " starts at zero";
    EXPECT_EQ(s[size_t(count_in_click_frame(plan, k + 1) - 1) * 2], 0.0f) << "and is silent before the next";
  }
}

TEST(CountIn, PlansOutOfRangeAreRefusedWithTheReason) {
  const CountInPlan refused[] = {{0, 120.0, 44100}, {9, 120.0, 44100}, {4, 19.9, 44100},
                                 {4, 301.0, 44100}, {4, std::nan(""), 44100}, {4, 120.0, 0}};
  for (const CountInPlan& plan : refused) {
    SCOPED_TRACE(testing::Message() << plan.clicks << " clicks at " << plan.bpm << " BPM, " << plan.sample_rate_hz);
    auto rendered = render_count_in(plan);
    ASSERT_FALSE(rendered.ok());
    EXPECT_FALSE(rendered.error().text().empty());
  }
}

}  // namespace
}  // namespace lumetta::practice
