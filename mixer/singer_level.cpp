/*
 * Converts a singer's level between text, whole decibels and track volume, and builds the focused
 * set of levels from the current ones; parse, volume and text all read the same optional decibel
 * value.
 */
#include "mixer/singer_level.h"

#include <charconv>

#include "sound/engine/gain.h"

namespace lumetta {

namespace {
constexpr int32_t kHundredthsPerDb = 100;
}

ErrorOr<SingerLevel> SingerLevel::parse(std::string_view text) {
  if (text == "off") return off();
  std::string_view digits = text;
  // A lone "+" is left in place so that from_chars rejects it; "+0" reads as 0, while "+5" reads
  // as 5 and then fails the range check.
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  int db = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), db);
  if (text.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Error::of("not a level: \"" + std::string(text) + "\" (a whole number of dB from -40 to 0, or off)");
  }
  if (db < kSoftestDb || db > kFullDb) {
    return Error::of("level " + std::string(text) + " dB is out of range (from -40 to 0 dB, or off)");
  }
  return at_db(db);
}

// For example, -12 dB gives -1200 hundredths, and off gives the engine's minimum volume.
int32_t SingerLevel::volume() const { return db_ ? *db_ * kHundredthsPerDb : sound::kVolumeMin; }

std::string SingerLevel::text() const { return db_ ? std::to_string(*db_) + " dB" : std::string("off"); }

SingerLevels focus_levels(const SingerLevels& levels, const std::array<bool, kSingerCount>& on, TrackIndex singer,
                          int soft_db) {
  SingerLevels focused = levels;
  for (TrackIndex t = 0; t < kSingerCount; ++t) {
    const auto i = static_cast<size_t>(t);
    // The focused singer is set to full even when switched off; other singers change only when
    // switched on.
    if (t == singer) {
      focused[i] = SingerLevel::at_db(SingerLevel::kFullDb);
    } else if (on[i]) {
      focused[i] = SingerLevel::at_db(soft_db);
    }
  }
  return focused;
}

}  // namespace lumetta
