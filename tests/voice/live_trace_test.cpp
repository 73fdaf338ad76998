/*
 * Tests LiveTrace's polling of a capture callback, and cents_off_part's comparison of a sung frame
 * with a part. A Feed stands in for the capture: each loop pass moves its until mark on by an
 * uneven amount, and poll drains what is there through the callback and returns the frames it
 * newly finished. After record_into, the drained samples are also expected to reach the
 * TakeRecorder. The frames must be evenly spaced and follow the voice's truth, and the take, once
 * finished and read back, must equal the input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "tests/support/wav_fixture.h"
#include "voice/live_trace.h"
#include "voice/synthetic_voice.h"
#include "voice/take_recorder.h"

namespace lumetta::voice {
namespace {

// Hands out a made voice in uneven pieces, as a ring drained on a timer does.
struct Feed {
  // Borrowed by reference, so the vector must outlive the Feed.
  const std::vector<float>& samples;
  size_t at = 0;
  size_t until = 0;  // how far the "capture" has got
  // Copies at most max samples and never past until, so it returns 0 once the reader has caught
  // up; until must stay at or above at.
  size_t read(float* out, size_t max) {
    const size_t n = std::min(max, until - at);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, out);
    at += n;
    return n;
  }
};

TEST(LiveTrace, TurnsWhatIsCapturedIntoSmoothedFramesAndRecordsTheTake) {
  const auto voice = synthetic::standard_voices(44100)[0];
  Feed feed{voice.samples};
  LiveTrace trace([&feed](float* out, size_t max) { return feed.read(out, max); }, 44100);
  testing::TempDir dir;
  auto take = TakeRecorder::start((dir.path() / "take.flac").string(), 44100);
  ASSERT_TRUE(take);
  trace.record_into(take.value().get());

  std::vector<PitchFrame> frames;
  // Times three, these give 2100, 9000, 3, 15000 and 1323 samples per poll, so some polls get less
  // than one frame's worth and some several frames.
  const size_t steps[] = {700, 3000, 1, 5000, 441};
  for (size_t i = 0; feed.until < voice.samples.size(); ++i) {
    // Clamped to the voice's length, so the last poll drains exactly the remaining samples and the
    // loop then ends.
    feed.until = std::min(voice.samples.size(), feed.until + steps[i % 5] * 3);
    const auto& got = trace.poll();
    frames.insert(frames.end(), got.begin(), got.end());
  }
  // Frames from all polls join with no gap or repeat: frame i sits at i * kFrameSeconds.
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_NEAR(frames[i].seconds, i * kFrameSeconds, 1e-9) << i;
  const auto j = synthetic::judge(frames, voice.truth);
  EXPECT_LE(j.median_cents, 3.0);
  EXPECT_LE(j.over_50_cents, 0.02);

  ASSERT_TRUE(take.value()->finish());
  const auto back = testing::read_sound_file(dir.path() / "take.flac");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->floats.size(), voice.samples.size());
  // Every 101st sample is checked, allowing one step of 16-bit quantisation in the stored take.
  for (size_t i = 0; i < voice.samples.size(); i += 101) EXPECT_NEAR(back->floats[i], voice.samples[i], 1.0 / 32768.0);
  EXPECT_FALSE(trace.take_error());
}

TEST(CentsOffPart, HowFarFromThePartWhateverTheOctave) {
  Melody part;
  for (int i = 0; i < 10; ++i) {
    PitchFrame f;
    f.seconds = i * kFrameSeconds;
    f.voiced = i < 8;
    f.midi = f.voiced ? 69.0f : 0.0f;
    part.frames.push_back(f);
  }
  struct Case {
    const char* what;
    float sung_midi;  // 0: not singing
    double at_seconds;
    std::optional<float> expected;
  };
  // The part holds midi 69 for frames 0 to 7 and rests after. Deviations fold to the nearest
  // octave: 57.1 is 11.9 semitones under 69, so +10 cents; 92.6 is 23.6 over, so -40; a fifth,
  // +700 cents, folds to -500.
  const Case cases[] = {
      {"a little sharp", 69.2f, 0.03, 20.0f},
      {"flat", 68.7f, 0.05, -30.0f},
      {"an octave down, a little sharp", 57.1f, 0.02, 10.0f},
      {"two octaves up, flat", 92.6f, 0.04, -40.0f},
      {"a fifth up", 76.0f, 0.01, -500.0f},
      {"not singing", 0.0f, 0.02, std::nullopt},
      {"the part rests there", 69.0f, 0.09, std::nullopt},
      {"past the part's end", 69.0f, 0.5, std::nullopt},
      {"before the song", 69.0f, -0.2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PitchFrame sung;
    sung.voiced = c.sung_midi > 0.0f;
    sung.midi = c.sung_midi;
    const auto off = cents_off_part(sung, part, c.at_seconds);
    // Presence is checked first, so an empty expected value is never dereferenced.
    ASSERT_EQ(off.has_value(), c.expected.has_value());
    if (off) {
      EXPECT_NEAR(*off, *c.expected, 0.01f);
    }
  }
}

}  // namespace
}  // namespace lumetta::voice
