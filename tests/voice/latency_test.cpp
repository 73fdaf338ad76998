#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "voice/latency.h"
#include "voice/synthetic_voice.h"

namespace lumetta::voice {
namespace {

// What the room does to what the loudspeaker plays before the microphone
// hears it: a delay (fractional), a reflection, a band-pass of cheap
// hardware, a level change, perhaps an inverted polarity, and noise.
struct Room {
  double delay_ms;
  float gain = 0.3f;
  bool inverted = false;
  float noise = 0.01f;  // -40 dBFS-ish hiss
  bool hardware = true;  // the loudspeaker's and microphone's filters, and a reflection; off: a plain wire
};

std::vector<float> through_room(const std::vector<float>& played, int rate, const Room& room, size_t extra_frames) {
  std::vector<float> out(played.size() + extra_frames, 0.0f);
  const double delay = room.delay_ms * rate / 1000.0;
  const auto whole = static_cast<int64_t>(std::floor(delay));
  const double frac = delay - static_cast<double>(whole);
  const auto echo = static_cast<int64_t>(0.007 * rate);
  for (size_t i = 0; i < played.size(); ++i) {
    for (auto [at, g] : {std::pair<int64_t, float>{whole, 1.0f}, {whole + echo, room.hardware ? 0.4f : 0.0f}}) {
      const int64_t k = static_cast<int64_t>(i) + at;
      if (k + 1 < static_cast<int64_t>(out.size())) {
        out[static_cast<size_t>(k)] += g * static_cast<float>(1.0 - frac) * played[i];
        out[static_cast<size_t>(k + 1)] += g * static_cast<float>(frac) * played[i];
      }
    }
  }
  // A small loudspeaker (high-pass near 150 Hz) and microphone (low-pass near 5 kHz).
  const float hp = std::exp(-2.0f * 3.14159f * 150.0f / rate), lp = 1.0f - std::exp(-2.0f * 3.14159f * 5000.0f / rate);
  float hp_in = 0.0f, hp_out = 0.0f, lp_out = 0.0f;
  uint32_t seed = 99;
  for (float& v : out) {
    hp_out = hp * (hp_out + v - hp_in);
    hp_in = v;
    lp_out += lp * (hp_out - lp_out);
    seed = seed * 1664525u + 1013904223u;
    const float noise = room.noise * (static_cast<float>(seed >> 8) / static_cast<float>(1 << 24) - 0.5f) * 3.46f;
    v = (room.inverted ? -1.0f : 1.0f) * room.gain * (room.hardware ? lp_out : v) + noise;
  }
  return out;
}

TEST(RoundTrip, FoundWithinTwoMillisecondsThroughADelayedNoisyFilteredRoom) {
  for (int rate : {44100, 48000}) {
    const ClickTrain train = make_click_train(rate);
    for (const Room& room : {Room{0.0}, Room{5.8}, Room{100.0}, Room{187.3}, Room{330.0, 0.05f}, Room{140.0, 0.3f, true},
                             Room{250.0, 0.1f, false, 0.05f}}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(room.delay_ms) + " ms");
      const auto recorded = through_room(train.samples, rate, room, static_cast<size_t>(rate / 2));
      auto trip = measure_round_trip(train.samples, recorded, rate, 1000.0);
      ASSERT_TRUE(trip) << trip.error().text();
      EXPECT_NEAR(trip.value().milliseconds, room.delay_ms, 2.0);
      EXPECT_EQ(trip.value().frames, std::llround(trip.value().milliseconds * rate / 1000.0));
    }
  }
}

TEST(RoundTrip, SaysSoWhenTheClicksWereNotHeard) {
  const int rate = 48000;
  const ClickTrain train = make_click_train(rate);
  std::vector<float> noise(train.samples.size() + rate / 2);
  uint32_t seed = 5;
  for (float& v : noise) {
    seed = seed * 1664525u + 1013904223u;
    v = 0.1f * (static_cast<float>(seed >> 8) / static_cast<float>(1 << 24) - 0.5f);
  }
  for (const auto& recorded : {std::vector<float>(noise.size(), 0.0f), noise}) {
    auto trip = measure_round_trip(train.samples, recorded, rate, 1000.0);
    ASSERT_FALSE(trip);
    EXPECT_NE(trip.error().why.find("check the microphone"), std::string::npos) << trip.error().text();
  }
}

TEST(TakePlacement, ATakeStartsOnTheSongFrameHeardWhenItsFirstFrameWasSung) {
  struct Case {
    int64_t capture_start, round_trip;
    TakePlacement expected;
  };
  for (const Case& c : {Case{44100, 8000, {36100, 0}}, Case{5000, 8000, {0, 3000}}, Case{8000, 8000, {0, 0}},
                        Case{0, 0, {0, 0}}}) {
    const TakePlacement got = place_take(c.capture_start, c.round_trip);
    EXPECT_EQ(got.song_frame, c.expected.song_frame) << c.capture_start << " " << c.round_trip;
    EXPECT_EQ(got.skip_take_frames, c.expected.skip_take_frames) << c.capture_start << " " << c.round_trip;
  }
}

// The whole road, as the sound server's loopback stands for the room: the
// round trip measured with clicks, then a take of the song's own output
// placed by it: what is left after taking the song out is far under the take.
TEST(TakePlacement, ATakeOfTheOutputPlacedByTheMeasuredRoundTripCancelsAgainstTheSong) {
  const int rate = 44100;
  const Room loopback{7188.0 / 44.1, 0.8f, false, 0.0003f, false};
  const ClickTrain train = make_click_train(rate);
  auto trip = measure_round_trip(train.samples, through_room(train.samples, rate, loopback, rate / 2), rate, 1000.0);
  ASSERT_TRUE(trip) << trip.error().text();
  EXPECT_EQ(trip.value().frames, 7188);

  const auto song = synthetic::standard_voices(rate)[0].samples;
  const int64_t capture_start = rate;  // the capture began one second into the song
  std::vector<float> take = through_room(song, rate, loopback, 0);
  take.erase(take.begin(), take.begin() + capture_start);
  const TakePlacement placed = place_take(capture_start, trip.value().frames);
  double take_energy = 0.0, residual = 0.0;
  for (size_t i = static_cast<size_t>(placed.skip_take_frames); i < take.size(); ++i) {
    const auto song_frame = static_cast<size_t>(placed.song_frame) + i - static_cast<size_t>(placed.skip_take_frames);
    if (song_frame >= song.size()) break;
    take_energy += double(take[i]) * take[i];
    const double diff = double(take[i]) - loopback.gain * song[song_frame];
    residual += diff * diff;
  }
  ASSERT_GT(take_energy, 0.0);
  EXPECT_LT(10.0 * std::log10(residual / take_energy), -30.0);
}

}  // namespace
}  // namespace lumetta::voice
