// The live trace for the practice panel: what the microphone has captured,
// read every few milliseconds on a thread of the window's own
// (windows/live_voice.h), turned into smoothed pitch frames; and how far the
// voice is from the part at that moment of the song.
//
// One thread (the reader's) calls everything here; the capture callback only
// fills the ring that `read` drains.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error_or.h"
#include "voice/melody.h"
#include "voice/pitch.h"

namespace lumetta::voice {

class TakeRecorder;

class LiveTrace {
 public:
  // `read` hands over what has been captured since the last call (up to the
  // room given), mono at `sample_rate_hz`: Microphone::read, or a test's feed.
  using Reader = std::function<size_t(float* out, size_t max)>;
  LiveTrace(Reader read, int sample_rate_hz);

  // Drains what has been captured and returns the smoothed frames it
  // completes, their seconds counted from the first captured frame. What is
  // read also goes to the take being recorded, if any; a take that fails to
  // write (a full disk) is let go and its error kept in take_error(), the
  // trace goes on.
  const std::vector<PitchFrame>& poll();

  // From the next read on, what is read also goes to `take` (null: to no take).
  void record_into(TakeRecorder* take) {
    take_ = take;
    take_error_.reset();
  }
  const std::optional<Error>& take_error() const { return take_error_; }
  const std::vector<PitchFrame>& last_frames() const { return smoothed_; }

 private:
  Reader read_;
  PitchTracker tracker_;
  LiveSmoother smoother_;
  TakeRecorder* take_ = nullptr;
  std::optional<Error> take_error_;
  std::vector<float> block_;
  std::vector<PitchFrame> raw_;
  std::vector<PitchFrame> smoothed_;
};

// How many cents the sung frame is above (+) or below (-) the part at
// `song_seconds`; octaves do not count (a low voice singing a high part an
// octave down is on it). Nothing when either is silent there.
std::optional<float> cents_off_part(const PitchFrame& sung, const Melody& part, double song_seconds);

}  // namespace lumetta::voice
