/*
 * Tests the pitch side of the voice code: note arithmetic and names, a decimator that lowers the
 * sample rate by a whole factor, the PitchTracker that turns samples into frames on a fixed time
 * grid, the LiveSmoother that repairs single-frame errors at the cost of one frame of delay, and
 * live pitch tracking of made voices judged against their known pitch. Signals are pure sines,
 * silence, repeatable noise or the synthetic voices. raw_frames feeds a tracker in one push and
 * then calls finish, so the frames for the whole signal come out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "voice/pitch.h"
#include "voice/synthetic_voice.h"

namespace lumetta::voice {
namespace {

std::vector<float> sine(double hz, double seconds, int rate, float amplitude = 0.2f) {
  std::vector<float> out(static_cast<size_t>(seconds * rate));
  // Sample i has phase 2π·hz·i/rate, so the tone starts at zero.
  for (size_t i = 0; i < out.size(); ++i) out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
  return out;
}

std::vector<PitchFrame> raw_frames(const std::vector<float>& samples, int rate) {
  PitchTracker tracker(rate);
  std::vector<PitchFrame> frames;
  tracker.push(samples, frames);
  tracker.finish(frames);
  return frames;
}

TEST(NoteMath, NamesAndCentsOfKnownPitches) {
  struct Case {
    double hz;
    float midi;
    const char* name;
  };
  // 1760 Hz is two octaves above 440 Hz, so 24 semitones above 69 gives 93.
  for (const Case& c : {Case{440.0, 69.0f, "A4"}, Case{261.6256, 60.0f, "C4"}, Case{65.40639, 36.0f, "C2"},
                        Case{1760.0, 93.0f, "A6"}, Case{277.1826, 61.0f, "C#4"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(midi_of_hz(c.hz), c.midi, 1e-3);
    EXPECT_NEAR(hz_of_midi(c.midi), c.hz, 1e-3);
    EXPECT_EQ(note_name(c.midi), c.name);
  }
  // 69.25 lies a quarter semitone above A4, 25 cents; 68.6 lies 0.4 below 69, -40 cents.
  EXPECT_NEAR(cents_from_nearest_note(69.25f), 25.0f, 1e-3);
  EXPECT_NEAR(cents_from_nearest_note(68.6f), -40.0f, 1e-3);
  EXPECT_EQ(note_name(68.6f), "A4");  // the nearest note, with -40 cents
}

TEST(Decimator, PassesTheLowVoiceBandWithoutDelayAndStopsWhatWouldFoldIntoIt) {
  const int rate = 44100;
  Decimator decimator(rate, 4);
  const auto in = sine(200.0, 1.0, rate, 0.5f);
  std::vector<float> out;
  decimator.push(std::span<const float>(in.data(), 10000), out);
  decimator.push(std::span<const float>(in.data() + 10000, in.size() - 10000), out);
  decimator.finish(out);
  // One output per four inputs, rounding up: one second at 44100 Hz gives 11025.
  ASSERT_EQ(out.size(), in.size() / 4 + (in.size() % 4 ? 1 : 0));
  // Output k is input 4k: same phase, same level, away from the ends.
  for (size_t k = 100; k < out.size() - 100; k += 37) EXPECT_NEAR(out[k], in[k * 4], 0.0025f) << k;

  // What lies above the output's Nyquist frequency (5512 Hz) must not fold back into it.
  struct Stop {
    double hz;
    double at_most_db;
  };
  // 5600 Hz lies just above the output's Nyquist frequency and is held to less than the tones far
  // above it.
  for (const Stop& stop : {Stop{5600.0, -55.0}, Stop{8000.0, -70.0}, Stop{15000.0, -70.0}}) {
    Decimator high(rate, 4);
    std::vector<float> folded;
    high.push(sine(stop.hz, 1.0, rate, 0.5f), folded);
    float peak = 0.0f;
    for (size_t k = 100; k < folded.size() - 100; ++k) peak = std::max(peak, std::fabs(folded[k]));
    // Level relative to the input's 0.5 amplitude: a peak of 0.00089 gives about -55 dB.
    EXPECT_LT(20.0 * std::log10(peak / 0.5), stop.at_most_db) << stop.hz << " Hz";
  }
}

TEST(PitchTracker, FindsSinesAcrossTheSingingRangeAtCommonRates) {
  for (int rate : {44100, 48000, 22050, 16000, 8000}) {
    for (double hz : {65.4, 110.0, 220.0, 440.0, 880.0, 1500.0}) {
      // Pairs where three times the tone lies above the rate's Nyquist frequency are skipped; 1500
      // Hz at 8000 Hz is skipped, 880 Hz kept.
      if (hz * 3 > rate / 2) continue;
      SCOPED_TRACE(std::to_string(rate) + " Hz rate, " + std::to_string(hz) + " Hz tone");
      const auto frames = raw_frames(sine(hz, 0.6, rate), rate);
      // 0.6 s on the 10 ms grid gives 60 frames whatever the rate.
      ASSERT_EQ(frames.size(), 60u);
      // The first and last ten frames, near the tone's edges, are left out.
      for (size_t i = 10; i < 50; ++i) {
        ASSERT_TRUE(frames[i].voiced) << i;
        EXPECT_NEAR(frames[i].midi, midi_of_hz(hz), 0.03) << i;  // 3 cents
      }
    }
  }
}

TEST(PitchTracker, FramesAreOnTheTenMillisecondGridAndFollowTheInputWhateverTheBlocks) {
  const int rate = 44100;
  // Silence, then a tone from exactly 0.5 s.
  std::vector<float> samples(static_cast<size_t>(rate / 2), 0.0f);
  const auto tone = sine(330.0, 0.5, rate);
  samples.insert(samples.end(), tone.begin(), tone.end());
  const auto whole = raw_frames(samples, rate);
  PitchTracker tracker(rate);
  std::vector<PitchFrame> pieces;
  // Blocks of 97 samples do not line up with frames, so equal results show the tracker carries
  // partial frames over from one push to the next.
  for (size_t at = 0; at < samples.size(); at += 97) {
    tracker.push(std::span<const float>(samples.data() + at, std::min<size_t>(97, samples.size() - at)), pieces);
  }
  tracker.finish(pieces);
  ASSERT_EQ(whole.size(), pieces.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_DOUBLE_EQ(whole[i].seconds, i * kFrameSeconds);
    EXPECT_EQ(whole[i].voiced, pieces[i].voiced) << i;
    EXPECT_FLOAT_EQ(whole[i].midi, pieces[i].midi) << i;
  }
  // The onset is found where it is, within two frames.
  size_t first_voiced = 0;
  while (first_voiced < whole.size() && !whole[first_voiced].voiced) ++first_voiced;
  // The tone starts at sample 22050, which is 0.5 s or frame 50.
  EXPECT_NEAR(static_cast<double>(first_voiced), 50.0, 2.0);
}

TEST(PitchTracker, SilenceAndNoiseAreNotVoiced) {
  const int rate = 44100;
  std::vector<float> noise(static_cast<size_t>(rate));
  uint32_t state = 7;
  for (float& v : noise) {
    // A fixed seed makes the noise the same each run; the top 24 bits scaled and centred give
    // values in [-0.1, 0.1).
    state = state * 1664525u + 1013904223u;
    v = 0.2f * (static_cast<float>(state >> 8) / static_cast<float>(1 << 24) - 0.5f);
  }
  for (const auto& signal : {std::vector<float>(static_cast<size_t>(rate), 0.0f), noise}) {
    int voiced = 0;
    for (const PitchFrame& f : raw_frames(signal, rate)) voiced += f.voiced;
    // Up to two stray voiced frames are tolerated.
    EXPECT_LE(voiced, 2);
  }
}

// hz is kept consistent with midi, and 0 at every field for an unvoiced frame.
PitchFrame voiced_frame(double seconds, float midi) {
  PitchFrame f;
  f.seconds = seconds;
  f.voiced = midi > 0.0f;
  f.midi = midi;
  f.hz = f.voiced ? static_cast<float>(hz_of_midi(midi)) : 0.0f;
  return f;
}

TEST(LiveSmoother, HoldsBackOneFrameOctaveErrorsAndBlipsButFollowsRealLeaps) {
  struct Case {
    const char* what;
    std::vector<float> raw;       // midi a frame, 0 unvoiced
    std::vector<float> expected;  // what comes out, a frame behind
  };
  const std::vector<Case> cases = {
      {"an octave up for one frame", {60, 60, 72, 60, 60}, {60, 60, 60, 60}},
      {"an octave down for one frame", {60, 60, 48, 60, 60}, {60, 60, 60, 60}},
      {"a real leap of an octave", {60, 60, 72, 72, 72, 72}, {60, 60, 72, 72, 72}},
      {"a blip in silence", {0, 0, 65, 0, 0}, {0, 0, 0, 0}},
      {"a one-frame gap in a note", {62, 62, 0, 62, 62}, {62, 62, 62, 62}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LiveSmoother smoother;
    std::vector<float> got;
    for (size_t i = 0; i < c.raw.size(); ++i) {
      PitchFrame out;
      // push returns true once it has a frame to give, which is the frame before the one pushed;
      // the first push gives nothing, so each expected list is one shorter than its raw list.
      if (smoother.push(voiced_frame(i * 0.01, c.raw[i]), out)) {
        EXPECT_NEAR(out.seconds, (i - 1) * 0.01, 1e-9);
        got.push_back(out.voiced ? out.midi : 0.0f);
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(LivePitch, MadeVoicesAreTrackedWithinAFewCents) {
  for (const auto& voice : synthetic::standard_voices(44100)) {
    SCOPED_TRACE(voice.name);
    const auto j = synthetic::judge(synthetic::live_pitch(voice), voice.truth);
    // Silence has no voiced frames in its truth, so nothing is judged.
    if (voice.name == "silence") {
      EXPECT_EQ(j.judged_frames, 0);
      continue;
    }
    EXPECT_LE(j.median_cents, 3.0);
    EXPECT_LE(j.over_50_cents, 0.02);
    EXPECT_GE(j.voicing_recall, 0.95);
    EXPECT_GE(j.voicing_precision, 0.95);
  }
}

}  // namespace
}  // namespace lumetta::voice
