// Where a singer sings: the sung lines of one singer's own track, found from
// its level alone (no pitch, no words).
//
//   auto lines = lumetta::practice::find_lines(
//       lumetta::practice::TrackView::of_int16(samples, channels, frames, sample_rate_hz));
//   for (const auto& line : lines) ...  // [start_frame, end_frame), in the track's frames
//
// The level is measured in short hops. A line opens where the level rises
// well above the track's quiet parts and close to its sung level, and it
// reaches back and forward as long as the level stays above a lower, closing
// level (a gate with hysteresis: a fading note is followed to its end, a
// breath or a noise floor never opens one). Gaps shorter than a breath
// between words are bridged, and blips too short to be a syllable dropped.
// Both thresholds follow the track's own levels, so a quiet recording is
// read as a loud one is.
//
// Pure and thread-safe: the window runs it on a worker after a load.
#pragma once

#include <cstdint>
#include <vector>

namespace lumetta::practice {

struct SungLine {
  int64_t start_frame = 0;
  int64_t end_frame = 0;  // one past the last sung frame
  friend bool operator==(const SungLine&, const SungLine&) = default;
};

// One track's samples as the decoder holds them: interleaved 16-bit or float.
struct TrackView {
  const int16_t* int16_samples = nullptr;
  const float* float_samples = nullptr;
  int channels = 1;
  int64_t frames = 0;
  int sample_rate_hz = 44100;

  static TrackView of_int16(const int16_t* samples, int channels, int64_t frames, int sample_rate_hz) {
    return {samples, nullptr, channels, frames, sample_rate_hz};
  }
  static TrackView of_float(const float* samples, int channels, int64_t frames, int sample_rate_hz) {
    return {nullptr, samples, channels, frames, sample_rate_hz};
  }
};

struct LineFinderOptions {
  // Short enough to place a line's ends well within what an ear tells apart
  // in a loop, long enough to hold a few periods of a low voice.
  double hop_ms = 5.0;
  // A line opens this far below the track's sung level...
  double open_below_sung_db = 24.0;
  // ...and runs on until the level falls this far below the note before it
  // (the loudest moment of the last note_memory_ms): a released note is
  // followed until it has all but died away...
  double note_fall_db = 37.0;
  // Longer than the slowest release takes to fall that far (a hummed note
  // with a quarter-second release: about a second), or a slow fade would
  // outlive its own reference and run on.
  double note_memory_ms = 1500.0;
  // ...and never below this far under the track's sung level.
  double close_below_sung_db = 50.0;
  // Neither threshold comes closer than this to the track's quiet parts (its
  // noise floor, or bleed from the other singers).
  double open_above_floor_db = 18.0;
  double close_above_floor_db = 4.0;
  // Nothing quieter opens a line, however quiet the track: a voice recorded
  // for practice sits 30 dB and more above this, hiss and bleed below it.
  double least_open_dbfs = -54.0;
  // A line is followed down to dither and hiss, no further.
  double least_close_dbfs = -75.0;
  // A pause shorter than this is a breath inside a line, not its end.
  double bridge_ms = 300.0;
  // Shorter sound is a click or a consonant alone, not a line.
  double shortest_line_ms = 80.0;
};

std::vector<SungLine> find_lines(const TrackView& track, const LineFinderOptions& options = {});

// Levels the gate worked from, for tests and for tuning on real recordings.
struct TrackLevels {
  double sung_dbfs = 0.0;   // the track's loud, sung level
  double floor_dbfs = 0.0;  // its quiet parts
  double open_dbfs = 0.0;
  double close_dbfs = 0.0;
};
TrackLevels measure_levels(const TrackView& track, const LineFinderOptions& options = {});

}  // namespace lumetta::practice
