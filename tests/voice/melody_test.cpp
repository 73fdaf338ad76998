/*
 * Tests smooth_melody's cleanup of raw pitch frames and melody_of_file's path from a sound file to
 * frames. Smoothing cases are built from runs of midi values, with 0 meaning unvoiced, and are
 * compared after smoothing with unvoiced frames read as 0. The file tests write a made voice at
 * 44100 and 48000 Hz in mono and stereo and judge its frames against the voice's known truth. An
 * empty file, a silent 4000 Hz file, text, a missing file and a cancel flag already set must each
 * give an error naming the file or the cancel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <vector>

#include "tests/support/wav_fixture.h"
#include "voice/melody.h"
#include "voice/synthetic_voice.h"

namespace lumetta::voice {
namespace {

// midi 0 makes an unvoiced frame; seconds follow the frame grid.
PitchFrame frame(size_t i, float midi) {
  PitchFrame f;
  f.seconds = i * kFrameSeconds;
  f.voiced = midi > 0.0f;
  f.midi = midi;
  return f;
}

TEST(SmoothMelody, FoldsOctaveErrorsDropsBlipsAndBridgesShortGaps) {
  struct Case {
    const char* what;
    std::vector<float> raw;
    std::vector<float> expected;
  };
  // run gives n copies of a value; join concatenates runs.
  auto run = [](float value, int n) { return std::vector<float>(static_cast<size_t>(n), value); };
  auto join = [](std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Together these bound the smoothing: a 3-frame octave jump is folded back but a 20-frame one
  // kept, a 2-frame blip or break is removed or bridged, and an 8-frame rest is kept.
  const std::vector<Case> cases = {
      {"three frames an octave up", join({run(60, 10), run(72, 3), run(60, 10)}), run(60, 23)},
      {"a real octave leap", join({run(60, 20), run(72, 20)}), join({run(60, 20), run(72, 20)})},
      {"a two-frame blip in silence", join({run(0, 10), run(64, 2), run(0, 10)}), run(0, 22)},
      {"a two-frame break in a note", join({run(64, 10), run(0, 2), run(64, 10)}), run(64, 22)},
      {"a long rest between notes", join({run(64, 10), run(0, 8), run(67, 10)}), join({run(64, 10), run(0, 8), run(67, 10)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PitchFrame> frames;
    for (size_t i = 0; i < c.raw.size(); ++i) frames.push_back(frame(i, c.raw[i]));
    smooth_melody(frames);
    std::vector<float> got;
    // Unvoiced frames read as 0, so whatever midi smoothing leaves in them does not matter.
    for (const auto& f : frames) got.push_back(f.voiced ? f.midi : 0.0f);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(SmoothMelody, ANotesFadingTailFarUnderItsPeakIsNotSung) {
  std::vector<PitchFrame> frames;
  // Swells from -40 to -14 dBFS (all of it sung), then decays 2 dB a frame.
  for (size_t i = 0; i < 40; ++i) {
    PitchFrame f = frame(i, 64.0f);
    // Frames 0 to 12 rise from -40 to -16, frame 13 peaks at -14, and then each frame falls 2 dB,
    // reaching -34 at frame 23.
    f.level_dbfs = i < 13 ? -40.0f + 2.0f * static_cast<float>(i) : -14.0f - 2.0f * static_cast<float>(i - 13);
    frames.push_back(f);
  }
  smooth_melody(frames);
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool swelling = i < 13;
    // Frames after the peak stay voiced only down to 20 dB under it, so 13 to 23 are sung and 24
    // on are not; the quieter swell stays sung, so this is no fixed floor.
    EXPECT_EQ(frames[i].voiced, swelling || frames[i].level_dbfs >= -34.0f) << i << " at " << frames[i].level_dbfs << " dBFS";
  }
}

TEST(MelodyOfFile, ReadsAMadeVoiceAtItsOwnRateMonoOrStereo) {
  testing::TempDir dir;
  for (int rate : {44100, 48000}) {
    const auto voice = synthetic::standard_voices(rate)[0];
    for (int channels : {1, 2}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
      std::vector<float> interleaved;
      // Each sample is repeated per channel, so stereo sides are identical.
      for (float v : voice.samples) interleaved.insert(interleaved.end(), static_cast<size_t>(channels), v);
      const auto path = dir.path() / ("voice" + std::to_string(rate) + "_" + std::to_string(channels) + ".wav");
      ASSERT_TRUE(testing::write_wav(path, interleaved, {channels, rate, 0}));
      auto melody = melody_of_file(path.string());
      ASSERT_TRUE(melody) << melody.error().text();
      EXPECT_EQ(melody.value().sample_rate_hz, rate);
      EXPECT_FALSE(melody.value().cut_short);
      // About 100 frames per second of audio, give or take one frame.
      EXPECT_NEAR(static_cast<double>(melody.value().frames.size()), voice.samples.size() * 100.0 / rate, 1.0);
      const auto j = synthetic::judge(melody.value().frames, voice.truth);
      EXPECT_LE(j.median_cents, 3.0);
      EXPECT_LE(j.over_50_cents, 0.02);
      EXPECT_GE(j.voicing_recall, 0.95);
      EXPECT_GE(j.voicing_precision, 0.95);
    }
  }
}

TEST(MelodyOfFile, RefusesWhatHoldsNoMelodyNamingTheFile) {
  testing::TempDir dir;
  const auto empty = dir.path() / "empty.wav";
  ASSERT_TRUE(testing::write_wav(empty, {}));
  const auto low = dir.path() / "low.wav";
  ASSERT_TRUE(testing::write_wav(low, std::vector<float>(4000, 0.0f), {1, 4000, 0}));
  const auto text = dir.path() / "notes.wav";
  { std::ofstream(text) << "not a sound file"; }
  // Each path must fail and its error text must contain the path.
  for (const auto& path : {empty, low, text, dir.path() / "missing.wav"}) {
    SCOPED_TRACE(path.string());
    auto melody = melody_of_file(path.string());
    ASSERT_FALSE(melody);
    EXPECT_NE(melody.error().text().find(path.string()), std::string::npos) << melody.error().text();
  }
}

TEST(MelodyOfFile, StopsWhenCancelled) {
  testing::TempDir dir;
  const auto path = dir.path() / "voice.wav";
  ASSERT_TRUE(testing::write_wav(path, synthetic::standard_voices(44100)[1].samples));
  // Set before the call, so melody_of_file has to see the flag before it finishes.
  std::atomic<bool> cancel{true};
  auto melody = melody_of_file(path.string(), {&cancel});
  ASSERT_FALSE(melody);
  EXPECT_NE(melody.error().why.find("cancelled"), std::string::npos);
}

}  // namespace
}  // namespace lumetta::voice
