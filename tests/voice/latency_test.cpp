#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "voice/calibration.h"
#include "voice/latency.h"
#include "voice/synthetic_voice.h"

namespace lumetta::voice {
namespace {

using synthetic::Room;
using synthetic::through_room;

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

// The output's side of the calibration, pulled as an output pulls: silence
// until armed, then the whole train once from the first frame of the next
// pull, the same on both channels, then silence; and the time its first
// frame was handed over no later than that pull.
TEST(ClickPlayer, PlaysTheTrainOnceFromThePullAfterArming) {
  ClickPlayer clicks(44100);
  const auto& train = clicks.train().samples;
  constexpr int64_t kPull = 441;  // not a divisor of the train: its end falls inside a pull
  std::vector<float> out(2 * kPull);
  std::vector<float> played;
  EXPECT_TRUE(clicks.pull(out.data(), kPull));
  EXPECT_EQ(clicks.clicks_handed_ns(), 0);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  clicks.arm();
  int64_t after_arming_pull_ns = 0;
  while (!clicks.finished()) {
    ASSERT_TRUE(clicks.pull(out.data(), kPull));
    if (after_arming_pull_ns == 0)
      after_arming_pull_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    for (int64_t i = 0; i < kPull; ++i) {
      ASSERT_EQ(out[2 * i], out[2 * i + 1]);
      played.push_back(out[2 * i]);
    }
    ASSERT_LT(played.size(), train.size() + kPull);
  }
  ASSERT_GE(played.size(), train.size());
  EXPECT_TRUE(std::equal(train.begin(), train.end(), played.begin()));
  EXPECT_TRUE(std::all_of(played.begin() + static_cast<std::ptrdiff_t>(train.size()), played.end(),
                          [](float v) { return v == 0.0f; }));
  ASSERT_TRUE(clicks.pull(out.data(), kPull));
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(clicks.frames_pulled(), static_cast<int64_t>(played.size()) + 2 * kPull);
  const int64_t handed_ns = clicks.clicks_handed_ns();
  EXPECT_GT(handed_ns, 0);
  // The earliest line through the pulls: never later than the arming pull ran.
  EXPECT_LE(handed_ns, after_arming_pull_ns);
}

// A recording whose server dropped or inserted a few milliseconds between
// two clicks. Shifted in the middle, the train matches at two lags alike and
// measure_round_trip refuses it; shifted before the last click, the train
// still lines up, and only the clicks one by one tell.
TEST(ClicksAgree, OnlyWhenNothingShiftedBetweenTheFirstClickAndTheLast) {
  constexpr int kRate = 44100;
  const ClickTrain train = make_click_train(kRate);
  const auto lag = static_cast<int64_t>(0.120 * kRate);
  const size_t last = train.click_frames.size() - 1;
  struct Case {
    const char* what;
    size_t after_click;
    double shift_ms;  // samples inserted (+) or dropped (-) after that click
    bool agree;
  };
  const Case cases[] = {
      {"steady", 3, 0.0, true},
      {"half a millisecond: within the promise", 3, 0.5, true},
      {"a 4 ms stall mid-train", 3, 4.0, false},
      {"16 ms dropped mid-train", 3, -16.0, false},
      {"a 4 ms stall before the last click", last - 1, 4.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> heard(static_cast<size_t>(lag), 0.0f);
    heard.insert(heard.end(), train.samples.begin(), train.samples.end());
    heard.resize(heard.size() + kRate / 2, 0.0f);
    // Halfway between two clicks, where the recording is silent.
    const auto at = static_cast<size_t>(
        lag + (train.click_frames[c.after_click] + train.click_frames[c.after_click + 1]) / 2);
    const auto frames = static_cast<size_t>(std::llround(std::fabs(c.shift_ms) * kRate / 1000.0));
    if (c.shift_ms > 0) heard.insert(heard.begin() + static_cast<std::ptrdiff_t>(at), frames, 0.0f);
    if (c.shift_ms < 0)
      heard.erase(heard.begin() + static_cast<std::ptrdiff_t>(at), heard.begin() + static_cast<std::ptrdiff_t>(at + frames));
    EXPECT_EQ(clicks_agree(train, heard, lag, kRate), c.agree);
    if (c.after_click == last - 1) {
      auto trip = measure_round_trip(train.samples, heard, kRate, 1000.0);
      ASSERT_TRUE(trip) << trip.error().text();
      EXPECT_NEAR(trip.value().milliseconds, 120.0, 0.1) << "the train alone does not see the shift";
    }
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
