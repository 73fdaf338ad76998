// The speed trainer: a loop played from a slower tempo up to the one aimed
// at, a step faster after every few passes, as singers learn a hard phrase.
//
//   SpeedTrainer trainer({70, 100, 5, 2});   // 70 % up to 100 %, +5 % every 2 passes
//   play at trainer.tempo_percent(); at every pass of the loop: trainer.count_pass();
//
// Plain arithmetic: the window counts the passes and sets the tempo.
#pragma once

namespace lumetta::practice {

struct SpeedTrainerPlan {
  int start_percent = 70;
  int target_percent = 100;
  // Kept to the player's tempo steps, so every tempo heard is one the tempo box shows.
  int step_percent = 5;
  int passes_per_step = 2;
};

class SpeedTrainer {
 public:
  // The tempo range of the player, and its step.
  static constexpr int kSlowestPercent = 50, kFastestPercent = 150, kStepPercent = 5;

  // Tempos are clamped to the player's range and rounded to its steps; a
  // step below one or a pass count below one is taken as one.
  explicit SpeedTrainer(SpeedTrainerPlan plan);

  int tempo_percent() const { return tempo_; }
  int passes() const { return passes_; }
  bool reached_target() const { return tempo_ == plan_.target_percent; }
  const SpeedTrainerPlan& plan() const { return plan_; }
  // One more pass of the loop heard; the tempo for the next pass.
  int count_pass();

 private:
  SpeedTrainerPlan plan_;
  int passes_ = 0;
  int tempo_ = 100;
};

}  // namespace lumetta::practice
