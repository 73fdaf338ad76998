// A count-in before a loop's A: a few clicks at the song's tapped (or a
// typed) tempo, rendered once, off the audio thread, into a small stereo
// buffer that the mix plays as one more source; the callback only reads it.
//
//   auto clicks = practice::render_count_in({.clicks = 4, .bpm = 96.0, .sample_rate_hz = 44100});
//   if (!clicks) { tell(clicks.error().text()); ... }
//   // play clicks.value() starting on output frame F, and the song from A on
//   // frame F + count_in_frames(plan): A falls on the beat after the last click.
//
// Click k stands at frame round(k * beat) from the buffer's start, worked out
// from the start each time so no rounding builds up, and the buffer is
// round(clicks * beat) frames long. Each click is a short tone under a
// raised-cosine envelope that starts and ends at exactly zero, so the only
// edge heard is the click's own attack; the first click is higher, as a
// metronome marks the bar.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error_or.h"

namespace lumetta::practice {

struct CountInPlan {
  int clicks = 4;
  double bpm = 120.0;
  int sample_rate_hz = 44100;
};

// The range a tapped or typed tempo must fall in, and how many clicks a
// count-in may have: one bar of up to eight.
inline constexpr double kSlowestCountInBpm = 20.0;
inline constexpr double kFastestCountInBpm = 300.0;
inline constexpr int kMostCountInClicks = 8;

// Where click `k` (0 first) starts, and how long the whole count-in is, in frames.
int64_t count_in_click_frame(const CountInPlan& plan, int k);
int64_t count_in_frames(const CountInPlan& plan);

// Interleaved stereo float samples, count_in_frames(plan) frames long. A
// plan out of range (no clicks, too many, a tempo outside the range above,
// no sample rate) is refused with the reason.
ErrorOr<std::vector<float>> render_count_in(const CountInPlan& plan);

}  // namespace lumetta::practice
