/*
 * Keeps a plan on the player's tempo grid, then works each pass's tempo out afresh from the pass
 * count, so the target is never overshot.
 */
#include "practice/speed_trainer.h"

#include <algorithm>

namespace lumetta::practice {
namespace {

int to_tempo_step(int percent) {
  const int clamped = std::clamp(percent, SpeedTrainer::kSlowestPercent, SpeedTrainer::kFastestPercent);
  // Rounds to the nearest step, halves up: 72 gives 70, 73 gives 75.
  return (clamped + SpeedTrainer::kStepPercent / 2) / SpeedTrainer::kStepPercent * SpeedTrainer::kStepPercent;
}

}  // namespace

SpeedTrainer::SpeedTrainer(SpeedTrainerPlan plan) : plan_(plan) {
  plan_.start_percent = to_tempo_step(plan.start_percent);
  plan_.target_percent = to_tempo_step(plan.target_percent);
  // A step of 2 rounds to 0, so it is raised to 5.
  plan_.step_percent = std::max(kStepPercent, (plan.step_percent + kStepPercent / 2) / kStepPercent * kStepPercent);
  plan_.passes_per_step = std::max(1, plan.passes_per_step);
  tempo_ = plan_.start_percent;
}

int SpeedTrainer::count_pass() {
  ++passes_;
  // With 2 passes a step, pass 4 gives 2 steps: 70 + 2 × 5 = 80.
  const int steps = passes_ / plan_.passes_per_step;
  // Towards the target from either side (a trainer may slow down, too), never past it.
  if (plan_.target_percent >= plan_.start_percent) {
    tempo_ = std::min(plan_.target_percent, plan_.start_percent + steps * plan_.step_percent);
  } else {
    tempo_ = std::max(plan_.target_percent, plan_.start_percent - steps * plan_.step_percent);
  }
  return tempo_;
}

}  // namespace lumetta::practice
