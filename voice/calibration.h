// The round trip measured on the real devices: the click train
// (latency.h) is played through an output and heard back through the
// microphone, and both streams are put on the steady clock, so the lag
// found in the recording becomes the time from "frame handed to the output"
// to "frame received from the microphone".
//
// The clock: every output pull and every capture callback notes, in
// atomics, the steady-clock time of a frame count. Scheduling only ever
// makes a callback late, so the earliest line through each stream's
// callbacks is that device's pace; the two lines give when the clicks'
// first frame was handed over and when any recorded frame arrived.
//
// Threads: calibrate() runs on a worker of the caller's (it takes seconds
// and waits); the ClickPlayer's pull runs on the output's pulling thread,
// with no lock, no allocation, no I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error_or.h"
#include "sound/output/audio_output.h"
#include "voice/latency.h"
#include "voice/microphone.h"

namespace lumetta::voice {

// The clicks as the mix an output pulls: silence until armed, then the
// train once, at the first frame of the next pull, then silence again.
// Keeps saying it sounds, so the output stays open for the whole calibration.
class ClickPlayer {
 public:
  explicit ClickPlayer(int sample_rate_hz);

  const ClickTrain& train() const { return train_; }
  int sample_rate_hz() const { return sample_rate_hz_; }

  // The output's pulling thread (a sound::MixPull): interleaved stereo.
  bool pull(float* out, int64_t frames);

  void arm();
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  int64_t frames_pulled() const { return pulled_frames_.load(std::memory_order_acquire); }
  int64_t last_pull_ns() const { return last_pull_ns_.load(std::memory_order_relaxed); }
  // When the clicks' first frame was handed to the output, on the earliest
  // line through the pulls since arming; 0 before the clicks started.
  int64_t clicks_handed_ns() const;

 private:
  const int sample_rate_hz_;
  const ClickTrain train_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int64_t> pulled_frames_{0};
  std::atomic<int64_t> last_pull_ns_{0};
  std::atomic<int64_t> start_frame_{-1};       // pulled frames when the clicks began
  std::atomic<int64_t> line_frame_zero_ns_{0};  // the earliest pull line since the clicks began
};

// Whether each click, found on its own near `lag_frames`, lies within a
// millisecond of it in `heard`: a sound server that dropped or inserted
// samples partway (a stall, an underrun) moves the clicks after it, and the
// train's lag is then neither's.
bool clicks_agree(const ClickTrain& train, std::span<const float> heard, int64_t lag_frames, int sample_rate_hz);

struct CalibrationSettings {
  // Longer than any round trip users report (USB microphones: ~190 ms;
  // Bluetooth headsets: up to half a second).
  double max_round_trip_ms = 1000.0;
  // Both streams must have run this long before the clicks: an idle sound
  // server hands a new stream buffers in bursts at first, which are not
  // the device's pace.
  std::chrono::milliseconds settle{600};
  // How long to wait for both streams to run at all.
  std::chrono::milliseconds start_limit{8000};
  // calibrate_devices() plays the clicks again, on devices opened afresh,
  // when they came back unevenly (a stall of the sound server), up to this
  // many times in all.
  int attempts = 3;
};

struct Calibration {
  RoundTrip round_trip;      // frame handed to the output -> frame received from the microphone
  double lag_ms = 0.0;       // where the clicks lay in the recording, before the clocks
};

// Plays `clicks` (already pulled by `output`) and records `microphone`; the
// microphone is read here, so nothing else may read it meanwhile. Fails with
// a readable reason when either device does not run, the microphone lost
// samples, or the clicks were not heard or came back unevenly (each click
// is found on its own too, and must lie within a millisecond of the train).
ErrorOr<Calibration> calibrate(ClickPlayer& clicks, sound::AudioOutput& output, Microphone& microphone,
                               const CalibrationSettings& settings = {});

// The same on devices of its own: an output stream beside any the program
// already plays (the same server buffer as the player's when given the
// player's settings) and the microphone `microphone_settings` names, both
// closed before it returns. Both must run at one rate (the output's).
ErrorOr<Calibration> calibrate_devices(const sound::OutputSettings& output_settings,
                                       MicrophoneSettings microphone_settings,
                                       const CalibrationSettings& settings = {});

}  // namespace lumetta::voice
