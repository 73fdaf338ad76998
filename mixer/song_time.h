// A time in the song as messages about a part of it write one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lumetta {

// m:ss.s, rounded towards 0:00 to the tenth: close enough to find the place
// by ear, short enough for a message. A time before the start (a request
// out of range) keeps its sign; 0:00.0 without a rate.
inline std::string minutes_seconds_tenths(int64_t frames, int sample_rate_hz) {
  if (frames < 0) return "-" + minutes_seconds_tenths(-frames, sample_rate_hz);
  const int64_t tenths = sample_rate_hz > 0 ? frames * 10 / sample_rate_hz : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld.%lld", static_cast<long long>(tenths / 600),
                static_cast<long long>(tenths / 10 % 60), static_cast<long long>(tenths % 10));
  return text;
}

}  // namespace lumetta
