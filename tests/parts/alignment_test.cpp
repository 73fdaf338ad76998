#include <gtest/gtest.h>

#include "part_fixtures.h"
#include "tests/support/wav_fixture.h"
#include "parts/alignment.h"

namespace lumetta::parts {
namespace {

using testing::Voice;

constexpr double kSeconds = 30.0;

std::vector<float> mix_of(const std::vector<std::vector<float>>& parts) {
  std::vector<float> out(parts[0].size(), 0.0f);
  for (const auto& p : parts)
    for (size_t i = 0; i < out.size() && i < p.size(); ++i) out[i] += p[i];
  return out;
}

// A part whose sound starts `delay_ms` later in its file than in the mix
// starts that much before the mix: found within a millisecond, at both rates.
TEST(Alignment, EachPartsOffsetAgainstTheMixIsFoundWithinAMillisecond) {
  const Voice voices[] = {Voice(1, kSeconds), Voice(2, kSeconds), Voice(3, kSeconds), Voice(4, kSeconds)};
  for (int rate : {44100, 48000}) {
    std::vector<std::vector<float>> in_time;
    for (const auto& v : voices) in_time.push_back(testing::render(v, kSeconds, rate));
    const std::vector<float> mix = mix_of(in_time);
    int k = 0;
    for (double delay_ms : {-250.0, -101.3, 0.0, 37.5, 250.0}) {
      const auto part = testing::render(voices[k++ % 4], kSeconds, rate, delay_ms / 1000.0);
      auto found = align_part(part, mix, {.sample_rate_hz = rate});
      ASSERT_TRUE(found) << rate << " Hz, " << delay_ms << " ms";
      const double found_ms = found->offset_frames * 1000.0 / rate;
      EXPECT_NEAR(found_ms, -delay_ms, 1.0) << rate << " Hz";
      EXPECT_GT(found->similarity, kMinSimilarity);
    }
  }
}

TEST(Alignment, AVoiceThatIsNotInTheMixDoesNotMatch) {
  const int rate = 44100;
  const auto mix = mix_of({testing::render(Voice(1, kSeconds), kSeconds, rate),
                           testing::render(Voice(2, kSeconds), kSeconds, rate)});
  const auto stranger = testing::render(Voice(99, kSeconds), kSeconds, rate);
  auto found = align_part(stranger, mix, {.sample_rate_hz = rate});
  EXPECT_TRUE(!found || found->similarity < kMinSimilarity) << found->similarity;
  EXPECT_FALSE(align_part(std::vector<float>(size_t(rate), 0.0f), mix, {.sample_rate_hz = rate}));
}

// The side of a predominant file that holds the part is the one least like
// the rest of the song, whichever side that is and whatever the other side
// carries (the other voices, or the whole mix).
TEST(Alignment, ThePredominantSideIsFound) {
  const int rate = 44100;
  std::vector<std::vector<float>> v;
  for (unsigned seed = 10; seed < 14; ++seed) v.push_back(testing::render(Voice(seed, kSeconds), kSeconds, rate));
  const auto mix = mix_of(v);
  const auto rest = mix_of({v[1], v[2], v[3]});
  EXPECT_EQ(predominant_side(v[0], rest, mix, {.sample_rate_hz = rate}), Side::Left);
  EXPECT_EQ(predominant_side(rest, v[0], mix, {.sample_rate_hz = rate}), Side::Right);
  EXPECT_EQ(predominant_side(mix, v[0], mix, {.sample_rate_hz = rate}), Side::Right);
  // the others summed stand in for a missing mix
  EXPECT_EQ(predominant_side(v[0], rest, mix_of({rest, mix}), {.sample_rate_hz = rate}), Side::Left);
  // two sides alike cannot be told apart: the user is asked
  EXPECT_FALSE(predominant_side(mix, mix, mix, {.sample_rate_hz = rate}));
}

}  // namespace
}  // namespace lumetta::parts
