// Tempo and key as a person sets them: the value type, its ranges, and the
// stretcher engine the player and its saved files use. Every room that
// passes a tempo or key on takes it from here; the stretchers themselves are
// in stretcher.h (real time) and offline_stretch.h.
#pragma once

#include <cmath>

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
  // Within the ranges above.
  TempoKey clamped() const;
  bool operator==(const TempoKey&) const = default;
};

}  // namespace lumetta::sound
