// Times as the windows show them.
#pragma once

#include <QString>
#include <cstdint>

namespace lumetta {

// A time as m:ss, the way players show one (whole seconds, rounded down).
inline QString minutes_and_seconds(double seconds) {
  const qint64 whole = seconds > 0 ? qint64(seconds) : 0;
  return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

// The same for a frame count at `sample_rate_hz` (0:00 without a rate).
inline QString minutes_and_seconds(int64_t frames, int sample_rate_hz) {
  return minutes_and_seconds(sample_rate_hz > 0 ? double(frames) / sample_rate_hz : 0.0);
}

}  // namespace lumetta
