#include "sound/stretch/mix_stretch.h"

namespace lumetta::sound {

StretchedMix::StretchedMix(MixEngine& engine, int sample_rate_hz, bool run_ahead)
    : engine_(engine), moves_seen_(engine.position_moves()) {
  MixSource& source = *this;
  if (run_ahead) run_ahead_ = std::make_unique<RunAheadStretcher>(source, sample_rate_hz, kStretchEngine);
  else in_place_ = std::make_unique<TempoKeyStretcher>(source, sample_rate_hz, kStretchEngine);
}

// The stretchers go first: the run-ahead one joins its worker, which may be
// inside pull() until then.
StretchedMix::~StretchedMix() {
  run_ahead_.reset();
  in_place_.reset();
}

MixBlock StretchedMix::pull(float* out, int64_t frames) {
  if (engine_.render(out, frames)) sounded_.store(true, std::memory_order_relaxed);
  const uint64_t moves = engine_.position_moves();
  const bool restart = moves != moves_seen_;
  moves_seen_ = moves;
  return {engine_.block_song_frame(), restart, !engine_.block_song_moves(), engine_.block_wrap_offset(),
          engine_.block_wrap_song_frame()};
}

void StretchedMix::set(TempoKey tempo_key) {
  // The run-ahead stretcher takes its setting through an atomic of its own,
  // from any thread: handed over here once, not copied again every period.
  if (run_ahead_) run_ahead_->set(tempo_key);
  else wanted_.store(tempo_key);
}

bool StretchedMix::render(float* out, int64_t frames) {
  if (run_ahead_) {
    run_ahead_->render(out, frames);
  } else {
    // In place, the stretcher is the render thread's alone: it takes the
    // setting here.
    in_place_->set(wanted_.load());
    in_place_->render(out, frames);
  }
  rendered_.store(true, std::memory_order_release);
  // A pull the run-ahead thread made counts for the next callback: the
  // output's idle watch only needs to see that something still sounds.
  return sounded_.exchange(false, std::memory_order_relaxed);
}

int64_t StretchedMix::heard_song_frame() const {
  return run_ahead_ ? run_ahead_->heard_song_frame() : in_place_->heard_song_frame();
}

}  // namespace lumetta::sound
