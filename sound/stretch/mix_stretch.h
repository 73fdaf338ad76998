// Tempo and key on the live mix: the stretcher (stretcher.h) between the mix
// engine and whoever pulls the output, and the one adapter of the engine to
// the stretcher's source. Internal to sound/; the device owns one once a
// tempo or key other than 100 %/0 is first asked for, so a device that never
// stretches pulls the engine exactly as before.
//
// The path of a pull: engine -> StretchedMix (the MixSource) -> stretcher -> out.
// - An output with no sound server's buffer in front of it (ALSA's two
//   periods, the silent clock) goes through a RunAheadStretcher: the finer
//   engine's bursts run on a thread of its own, at most kRunAheadMs ahead;
//   at 100 %/0 the caller drives it directly, a copy, no latency added.
// - A sound server's stream (its buffer absorbs the bursts) and an offline
//   device (render()) go through a TempoKeyStretcher on the pulling thread:
//   running ahead there would only add its ring to every change heard, and
//   offline the output stays deterministic for tests. The device chooses
//   (SoundDevice::stretches_in_pull()).
// - A cursor move applied by the engine (a seek, a rewind, a finish) restarts
//   the stretcher: what it holds of the old place is not heard. A loop wrap
//   does not: the engine crossfades it, the stream stays continuous, and the
//   stretcher's delay line carries over it without a fresh start pad. The
//   engine says where inside a block the wrap fell, so the song frame heard
//   is right to the frame and nobody above corrects it.
//
// Threads: set() from the control side (the owner's thread); render() from
// the single thread that pulls the output at the time (the engine's render
// side). The engine itself is pulled on that thread, or on the run-ahead
// thread while it owns the stretcher; the two never run at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sound/engine/mix_engine.h"
#include "sound/stretch/stretcher.h"

namespace lumetta::sound {

class StretchedMix final : private MixSource {
 public:
  // `engine` outlives this.
  StretchedMix(MixEngine& engine, int sample_rate_hz, bool run_ahead);
  ~StretchedMix() override;
  StretchedMix(const StretchedMix&) = delete;
  StretchedMix& operator=(const StretchedMix&) = delete;

  // The control side: taken up at the next render().
  void set(TempoKey tempo_key);
  TempoKey wanted() const { return run_ahead_ ? run_ahead_->wanted() : wanted_.load(); }

  // The render side. True while anything the engine pulled since the last
  // call played or faded.
  bool render(float* out, int64_t frames);

  // Any thread: the song frame being heard at the end of the last render(),
  // and whether render() has run at all (before, the frame means nothing).
  int64_t heard_song_frame() const;
  bool rendered() const { return rendered_.load(std::memory_order_acquire); }

 private:
  // The stretcher's source: the engine's next frames and the song frames they hold.
  MixBlock pull(float* out, int64_t frames) override;

  MixEngine& engine_;
  uint64_t moves_seen_;
  std::atomic<bool> sounded_{false};
  std::unique_ptr<TempoKeyStretcher> in_place_;
  std::unique_ptr<RunAheadStretcher> run_ahead_;
  // In place only: the run-ahead stretcher keeps its own, for its worker.
  AtomicTempoKey wanted_;
  std::atomic<bool> rendered_{false};
};

}  // namespace lumetta::sound
