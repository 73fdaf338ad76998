// The round trip from a played signal to its recording, measured rather than
// asked for (what a system reports is often wrong by tens of milliseconds):
// a train of clicks is played, the microphone records it, and the lag that
// best lines the recording up with the clicks is the round trip. Then a
// take is placed on the song's time by it.
//
// Plain arithmetic on sample arrays; the capture and the output that play
// and record the clicks live elsewhere.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error_or.h"

namespace lumetta::voice {

// Clicks at uneven intervals, so no lag but the true one lines up more than
// one click, however long the round trip.
struct ClickTrain {
  std::vector<float> samples;        // mono, silence between clicks
  std::vector<int64_t> click_frames;  // where each click starts
};
ClickTrain make_click_train(int sample_rate_hz);

struct RoundTrip {
  double milliseconds = 0.0;
  int64_t frames = 0;       // rounded to the nearest frame
  double clarity = 0.0;     // the best lag's match against the next best away from it (1: no rival)
};

// The lag (0 .. max_ms) at which `recorded` best matches `played` (the
// recording started as the playing did). Polarity does not matter (a
// microphone or a cable may invert). Fails when nothing in the recording
// stands out: the clicks were not heard.
ErrorOr<RoundTrip> measure_round_trip(std::span<const float> played, std::span<const float> recorded,
                                      int sample_rate_hz, double max_ms);

// Where a take lies on the song: its recording began while the output was
// playing song frame `song_frame_at_capture_start`, and everything reaches
// the take `round_trip_frames` late. Frames of the take that came before the
// song's start are dropped.
struct TakePlacement {
  int64_t song_frame = 0;      // the song frame of the take's first kept frame
  int64_t skip_take_frames = 0;  // frames at the take's start that are dropped
};
TakePlacement place_take(int64_t song_frame_at_capture_start, int64_t round_trip_frames);

}  // namespace lumetta::voice
