// How loud each singer is heard beside the switch that turns it on: full,
// softer in whole decibels, or off. A practising singer hears her own part
// full and the others softer ("focus"), as choir learning tracks are made.
// The level goes into the one volume each track already has (in hundredths
// of a dB), so playback, the player's save and lumetta-mix all hear it alike,
// and a change is ramped as every volume change is.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_or.h"
#include "catalogue/song_catalogue.h"

namespace lumetta {

class SingerLevel {
 public:
  static constexpr int kFullDb = 0;
  // Forty dB down a voice is lost under nine others and the accompaniment:
  // the step after it is off.
  static constexpr int kSoftestDb = -40;
  // Focus sets the other singers this far down unless the user chose another
  // depth: far enough to hear one's own part stand out, near enough to sing with.
  static constexpr int kFocusSoftDb = -12;

  SingerLevel() = default;
  // Clamped to kSoftestDb..kFullDb.
  static SingerLevel at_db(int db) { return SingerLevel(std::clamp(db, kSoftestDb, kFullDb)); }
  static SingerLevel off() { return SingerLevel(std::nullopt); }
  // "0" to "-40" (a leading "+" on 0 allowed), or "off"; anything else is
  // refused with the reason.
  static ErrorOr<SingerLevel> parse(std::string_view text);

  bool is_off() const { return !db_; }
  // Whole dB below full; kSoftestDb - 1 when off, so levels order from off up.
  int db() const { return db_ ? *db_ : kSoftestDb - 1; }
  // One step of 1 dB; off is the step below kSoftestDb.
  SingerLevel louder() const { return db_ ? at_db(*db_ + 1) : at_db(kSoftestDb); }
  SingerLevel softer() const { return !db_ || *db_ <= kSoftestDb ? off() : at_db(*db_ - 1); }
  // The track volume it stands for, in hundredths of a dB (sound::kVolumeMin when off).
  int32_t volume() const;
  // As shown and spoken: "0 dB", "-12 dB", "off".
  std::string text() const;

  friend bool operator==(const SingerLevel&, const SingerLevel&) = default;

 private:
  explicit SingerLevel(std::optional<int> db) : db_(db) {}
  std::optional<int> db_ = kFullDb;
};

using SingerLevels = std::array<SingerLevel, kSingerCount>;

// Focus on one singer: `singer` full, every other switched-on singer at
// `soft_db` (clamped to the level range); switched-off singers keep their
// levels, to be heard so when switched on again.
SingerLevels focus_levels(const SingerLevels& levels, const std::array<bool, kSingerCount>& on, TrackIndex singer,
                          int soft_db = SingerLevel::kFocusSoftDb);

}  // namespace lumetta
