// The speed trainer's tempo pass by pass: up (or down) by its step after
// every N passes, never past the target, always a tempo the player offers.
#include <gtest/gtest.h>

#include <vector>

#include "practice/speed_trainer.h"

namespace lumetta::practice {
namespace {

TEST(SpeedTrainer, StepsTowardsTheTargetAfterEveryNPassesAndStopsThere) {
  struct Case {
    const char* name;
    SpeedTrainerPlan plan;
    std::vector<int> tempos;  // at the start, then after each pass
  };
  const Case cases[] = {
      {"70 to 100 by 5 every 2", {70, 100, 5, 2}, {70, 70, 75, 75, 80, 80, 85, 85, 90, 90, 95, 95, 100, 100, 100}},
      {"every pass, by 10", {80, 100, 10, 1}, {80, 90, 100, 100}},
      {"a step past the target stops at it", {90, 100, 15, 1}, {90, 100, 100}},
      {"slowing down works too", {100, 80, 10, 1}, {100, 90, 80, 80}},
      {"off-step tempos are rounded to the player's steps", {72, 98, 4, 1}, {70, 75, 80, 85, 90, 95, 100, 100}},
      {"out of range is clamped", {20, 200, 50, 1}, {50, 100, 150, 150}},
      {"no passes per step is one", {70, 80, 5, 0}, {70, 75, 80}},
      {"start at the target", {100, 100, 5, 1}, {100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeedTrainer trainer(c.plan);
    std::vector<int> tempos{trainer.tempo_percent()};
    while (tempos.size() < c.tempos.size()) tempos.push_back(trainer.count_pass());
    EXPECT_EQ(tempos, c.tempos);
    EXPECT_TRUE(trainer.reached_target());
  }
}

}  // namespace
}  // namespace lumetta::practice
