// Tempo and key on the live mix: the stretcher (stretcher.h) between the mix
// engine and whoever pulls the output. Internal to the sound library; the
// device owns one once a tempo or key other than 100 %/0 is first asked for,
// so a device that never stretches pulls the engine exactly as before.
//
// The path of a pull: engine -> EngineSource (a MixSource) -> stretcher -> out.
// - A live output (the device's callback and the silent clock) goes through
//   a RunAheadStretcher: the finer engine's bursts run on a thread of its own,
//   at most kRunAheadMs ahead; at 100 %/0 the caller drives it directly, a
//   copy, no latency added.
// - An offline device (render()) goes through a TempoKeyStretcher on the
//   caller's thread: running ahead buys nothing without a deadline, and the
//   output stays deterministic for tests.
// - A cursor move applied by the engine (a seek, a rewind, a finish) restarts
//   the stretcher: what it holds of the old place is not heard. A loop wrap
//   does not: the engine crossfades it, the stream stays continuous, and the
//   stretcher's delay line carries over it without a fresh start pad.
//
// Threads: set() from any thread (one atomic word); render() from the single
// thread that pulls the output at the time (the engine's render side). The
// engine itself is pulled on that thread, or on the run-ahead thread while it
// owns the stretcher; the two never run at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sound/stretch/stretcher.h"

namespace lumetta::sound {

// What the stretcher's source needs of the mix engine, on the render side.
class EngineTap {
 public:
  virtual ~EngineTap() = default;
  virtual bool render(float* out, int64_t frames) = 0;
  virtual int64_t block_song_frame() const = 0;
  virtual bool block_song_moves() const { return true; }
  virtual uint64_t position_moves() const = 0;
};

class StretchedMix {
 public:
  // The engine playback uses: the finer one (R3), run ahead.
  static constexpr StretchEngine kEngine = StretchEngine::Finer;

  StretchedMix(EngineTap& engine, int sample_rate_hz, bool run_ahead);
  ~StretchedMix();
  StretchedMix(const StretchedMix&) = delete;
  StretchedMix& operator=(const StretchedMix&) = delete;

  // Any thread: taken up at the next render().
  void set(TempoKey tempo_key);
  TempoKey wanted() const { return unpack(wanted_.load(std::memory_order_acquire)); }

  // The render side. True while anything the engine pulled since the last
  // call played or faded.
  bool render(float* out, int64_t frames);

  // Any thread: the song frame being heard at the end of the last render(),
  // and whether render() has run at all (before, the frame means nothing).
  int64_t heard_song_frame() const;
  bool rendered() const { return rendered_.load(std::memory_order_acquire); }

 private:
  class EngineSource final : public MixSource {
   public:
    explicit EngineSource(EngineTap& engine) : engine_(engine), moves_seen_(engine.position_moves()) {}
    MixBlock pull(float* out, int64_t frames) override;
    std::atomic<bool> sounded{false};

   private:
    EngineTap& engine_;
    uint64_t moves_seen_;
  };
  static uint64_t pack(TempoKey tk) { return uint64_t(uint32_t(tk.tempo_percent)) << 32 | uint32_t(tk.key_semitones); }
  static TempoKey unpack(uint64_t v) { return {int(int32_t(v >> 32)), int(int32_t(uint32_t(v)))}; }

  EngineSource source_;
  std::unique_ptr<TempoKeyStretcher> in_place_;
  std::unique_ptr<RunAheadStretcher> run_ahead_;
  std::atomic<uint64_t> wanted_{pack(TempoKey{})};
  std::atomic<bool> rendered_{false};
};

}  // namespace lumetta::sound
