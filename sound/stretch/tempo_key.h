// Tempo and key as a person sets them: the value type, its ranges, and the
// stretcher engine the player and its saved files use. Every room that
// passes a tempo or key on takes it from here; the stretchers themselves are
// in stretcher.h (real time) and offline_stretch.h.
//
// A value is kept within the ranges where a person's input enters (the
// window's spin boxes, lumetta-mix's command line, which refuses the rest);
// the layers below take it as it comes and do not clamp it again.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

namespace lumetta::sound {

enum class StretchEngine { Faster /* R2 */, Finer /* R3 */ };
const char* to_string(StretchEngine engine);
// The engine the player and its saved files use, so a file sounds as playback
// does: the finer one keeps voices cleaner at the tempos singers practise at,
// and its extra cost (about 0.15 s of CPU per second of sound) fits playback.
inline constexpr StretchEngine kStretchEngine = StretchEngine::Finer;

// What the player offers: tempo in whole percent, key in semitones.
inline constexpr int kTempoMinPercent = 50;
inline constexpr int kTempoMaxPercent = 150;
inline constexpr int kKeyMinSemitones = -6;
inline constexpr int kKeyMaxSemitones = 6;

struct TempoKey {
  int tempo_percent = 100;
  int key_semitones = 0;

  // The stretcher is out of the path only here.
  bool is_identity() const { return tempo_percent == 100 && key_semitones == 0; }
  double tempo() const { return tempo_percent / 100.0; }
  // Rubber Band's terms: output duration / input duration, and frequency factor.
  double time_ratio() const { return 100.0 / tempo_percent; }
  double pitch_scale() const { return std::exp2(key_semitones / 12.0); }
  // Within the ranges above: what every layer below the input takes for granted.
  bool in_range() const {
    return tempo_percent >= kTempoMinPercent && tempo_percent <= kTempoMaxPercent &&
           key_semitones >= kKeyMinSemitones && key_semitones <= kKeyMaxSemitones;
  }
  bool operator==(const TempoKey&) const = default;
};

// A tempo and key that one thread sets and others read, in one atomic word
// (tempo in the high half, key in the low), so a reader never sees the
// tempo of one setting with the key of another. Lock-free: the audio
// callback may read it.
class AtomicTempoKey {
 public:
  void store(TempoKey tempo_key) { word_.store(pack(tempo_key), std::memory_order_release); }
  TempoKey load() const { return unpack(word_.load(std::memory_order_acquire)); }

 private:
  static constexpr uint64_t pack(TempoKey tk) {
    return uint64_t(uint32_t(tk.tempo_percent)) << 32 | uint32_t(tk.key_semitones);
  }
  static constexpr TempoKey unpack(uint64_t word) { return {int(int32_t(word >> 32)), int(int32_t(uint32_t(word)))}; }
  std::atomic<uint64_t> word_{pack(TempoKey{})};
  static_assert(std::atomic<uint64_t>::is_always_lock_free);
};

}  // namespace lumetta::sound
