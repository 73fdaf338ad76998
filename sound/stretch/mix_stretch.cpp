#include "sound/stretch/mix_stretch.h"

namespace lumetta::sound {

MixBlock StretchedMix::EngineSource::pull(float* out, int64_t frames) {
  if (engine_.render(out, frames)) sounded.store(true, std::memory_order_relaxed);
  const uint64_t moves = engine_.position_moves();
  const bool restart = moves != moves_seen_;
  moves_seen_ = moves;
  return {engine_.block_song_frame(), restart, !engine_.block_song_moves()};
}

StretchedMix::StretchedMix(EngineTap& engine, int sample_rate_hz, bool run_ahead) : source_(engine) {
  if (run_ahead) run_ahead_ = std::make_unique<RunAheadStretcher>(source_, sample_rate_hz, kEngine);
  else in_place_ = std::make_unique<TempoKeyStretcher>(source_, sample_rate_hz, kEngine);
}

StretchedMix::~StretchedMix() = default;

void StretchedMix::set(TempoKey tempo_key) {
  wanted_.store(pack(tempo_key.clamped()), std::memory_order_release);
  // The run-ahead stretcher takes its settings through an atomic of its own,
  // from any thread: handed over here once, not copied again every period.
  if (run_ahead_) run_ahead_->set(tempo_key);
}

bool StretchedMix::render(float* out, int64_t frames) {
  if (run_ahead_) {
    run_ahead_->render(out, frames);
  } else {
    // In place, the stretcher is the render thread's alone: it takes the
    // setting here.
    in_place_->set(unpack(wanted_.load(std::memory_order_acquire)));
    in_place_->render(out, frames);
  }
  rendered_.store(true, std::memory_order_release);
  // A pull the run-ahead thread made counts for the next callback: the
  // output's idle watch only needs to see that something still sounds.
  return source_.sounded.exchange(false, std::memory_order_relaxed);
}

int64_t StretchedMix::heard_song_frame() const {
  return run_ahead_ ? run_ahead_->heard_song_frame() : in_place_->heard_song_frame();
}

}  // namespace lumetta::sound
