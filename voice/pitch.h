// The pitch of one voice, every 10 ms: a YIN detector of our own, run at a
// quarter of the usual rates (11025 Hz for 44.1 kHz input), so the melody of
// a whole song takes a fraction of a second while the live trace stays
// within a few cents.
//
//   input (any rate) -> Decimator (linear-phase low-pass, by an integer
//   factor) -> YIN on a window centred on each 10 ms tick -> raw frames
//   -> LiveSmoother (median of three, octave jumps held back) for the trace,
//      or smooth_melody() (melody.h) for a whole track.
//
// Why our own YIN and not aubio's (bench/voice, the same made voices through
// the same live smoother, aubio at its usual 2048/441 at 44.1 kHz, its times
// aligned to suit it):
//                     median error  over 50 cents  CPU a frame
//   this YIN            0.4 cents       0.0 %         3.3 us
//   aubio yinfft        4.1 cents       5.8 %          18 us
//   aubio yin           3.2 cents       1.9 %         222 us
//   aubio yinfast       3.2 cents       1.9 %          28 us
// The gain in accuracy comes from measuring every lag on stretches centred
// on the tick (a plain YIN window measures short periods up to 8 ms early),
// judging dips at their interpolated bottoms, and a low-pass at 2.2 kHz
// before the analysis; the gain in speed from a quarter of the rate, so ten
// five-minute tracks take about 1.2 s of one core.
//
// Threads: a PitchTracker or LiveSmoother belongs to one thread at a time,
// the reader's: they allocate as their buffers grow, so none of it runs in
// an audio callback (the capture hands the samples over through a ring).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lumetta::voice {

// Every frame stands for this much time, centred on its tick.
inline constexpr double kFrameSeconds = 0.010;
inline constexpr int kFramesPerSecond = 100;

// What singers reach: C2 (65 Hz, the demo bass) a little lower for a low
// voice, up to A6 (1760 Hz) and a little above for a high soprano.
inline constexpr double kLowestHz = 60.0;
inline constexpr double kHighestHz = 1900.0;

// Below this level a frame is silence, whatever its shape: the demo singers
// peak near -14 dBFS, a microphone's room noise sits well under -60.
inline constexpr float kSilenceDbfs = -50.0f;

struct PitchFrame {
  double seconds = 0.0;     // the centre of the frame on the input's time
  bool voiced = false;
  float hz = 0.0f;          // 0 when not voiced
  float midi = 0.0f;        // MIDI note number with its fraction (69 = A4 = 440 Hz); 0 when not voiced
  float clarity = 0.0f;     // 1 - YIN's aperiodicity: 1 a perfect period, 0 none
  float level_dbfs = -120.0f;
};

// Note arithmetic, A4 = 440 Hz.
float midi_of_hz(double hz);
double hz_of_midi(double midi);
// How far above (+) or below (-) the nearest equal-tempered note, -50..+50.
float cents_from_nearest_note(float midi);
// "A4", "C#3": the nearest note's name in English letters.
std::string note_name(float midi);

// A low-pass and a decimation by an integer factor, streaming. Output sample
// k stands for input sample k * factor (the filter's delay is taken out).
class Decimator {
 public:
  Decimator(int input_rate_hz, int factor);
  int factor() const { return factor_; }
  // Appends the output samples that `input` completes.
  void push(std::span<const float> input, std::vector<float>& out);
  // The last outputs, as if the input went on with silence.
  void finish(std::vector<float>& out);

 private:
  int factor_;
  std::vector<float> taps_;
  std::vector<float> history_;  // input not yet consumed, the filter's length before it
  int64_t consumed_ = 0;        // input samples dropped from history_'s front
  int64_t next_output_ = 0;     // the next output's index
  int64_t pushed_ = 0;
};

// The analysis rate for an input rate: the input divided by the largest whole
// factor that keeps it at 11025 Hz or more (8000-11024 Hz stay as they are).
int decimation_factor(int input_rate_hz);

// Streams mono samples at the input rate and gives a raw (unsmoothed) frame
// for every 10 ms tick whose window the input has filled.
class PitchTracker {
 public:
  explicit PitchTracker(int input_rate_hz);
  int input_rate_hz() const { return input_rate_hz_; }
  int analysis_rate_hz() const { return analysis_rate_hz_; }
  // Seconds of input after a tick before its frame can be given: half the
  // window, plus the low-pass's lookahead.
  double latency_seconds() const;

  void push(std::span<const float> mono, std::vector<PitchFrame>& out);
  // Frames for the ticks up to the end of the input so far.
  void finish(std::vector<PitchFrame>& out);

 private:
  void emit_ready(std::vector<PitchFrame>& out, bool at_end);
  PitchFrame analyse(int64_t centre) const;

  int input_rate_hz_;
  int analysis_rate_hz_;
  Decimator decimator_;
  int max_lag_;
  int min_lag_;
  int window_;                  // YIN's integration window, in analysis samples
  std::vector<float> samples_;  // analysis-rate samples from samples_start_ on
  int64_t samples_start_ = 0;
  int64_t input_samples_ = 0;
  int64_t next_tick_ = 0;
  mutable std::vector<float> difference_;  // scratch, sized once
};

// For the live trace: a median of three frames (one frame of delay) and an
// octave jump believed only when the next frame agrees. The frame it gives
// back is the one before the last pushed.
class LiveSmoother {
 public:
  // Takes the newest raw frame; returns true and fills `out` once a smoothed
  // frame is ready.
  bool push(const PitchFrame& raw, PitchFrame& out);

 private:
  PitchFrame recent_[3];
  int count_ = 0;
  float reference_midi_ = 0.0f;  // the last smoothed voiced pitch
  int frames_since_voiced_ = 1000;
};

}  // namespace lumetta::voice
