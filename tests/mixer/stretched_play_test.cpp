// The mixer playing through the tempo and key stretcher: what comes out, the
// position shown and the song's end, on an offline device (deterministic)
// and on the silent clock (real time).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <filesystem>
#include <thread>

#include "mixer/track_mixer.h"
#include "tests/support/fake_output.h"
#include "tests/support/wav_fixture.h"

namespace lumetta {
namespace {

using lumetta::testing::TempDir;
using lumetta::testing::make_signal;
using lumetta::testing::write_song_tracks;

constexpr int kRate = 44100;
constexpr int64_t kPeriod = 256;
// The most input the finer engine holds ahead of what is heard (its start
// pad plus its window, about 3000 frames at the widest tempo), as output frames
// at the slowest tempo used here: the bound on when a change is heard.
constexpr int64_t kDelayFrames = 4096;

// Every track a tone of its own, so the output tells a click or a gap.
std::vector<float> tone(int t, int64_t frames) {
  const double hz = 110.0 * (t + 2);
  const float level = t >= 10 ? 0.2f : 0.05f;
  return make_signal(frames, [&](int64_t i) { return level * float(std::sin(2 * std::numbers::pi * hz * i / kRate)); });
}

struct Song {
  explicit Song(int64_t frames) {
    catalogue.set_folder(dir.str());
    EXPECT_TRUE(write_song_tracks(dir.path(), catalogue.stem(0), [&](int t) { return tone(t, frames); }));
  }
  TempDir dir;
  SongCatalogue catalogue;
};

struct Player {
  // Offline: the test pulls the mix. SilentClock: no output and none to come,
  // so the mix plays on the real-time clock that stands in for one. Device:
  // a stand-in device calling back in real time, named as `driver`.
  enum class Output { Offline, SilentClock, Device };
  explicit Player(const Song& song, Output output = Output::Offline, const char* driver = "fake")
      : mixer(song.catalogue) {
    if (output == Output::Offline) {
      mixer.open_offline_device({});
      return;
    }
    auto control = std::make_shared<lumetta::testing::FakeDeviceControl>();
    control->available.store(output == Output::Device);
    control->retry.store(false);
    control->driver = driver;
    mixer.open_device({}, std::make_unique<lumetta::testing::FakeBackend>(control));
    EXPECT_TRUE(mixer.device()->wait_for_first_output_try(std::chrono::seconds(5)));
  }
  void load() { ASSERT_TRUE(mixer.load_song(0).playable); }
  std::vector<float> render(int64_t frames) {
    std::vector<float> out(size_t(frames) * 2);
    mixer.device()->render(out.data(), frames);
    return out;
  }
  TrackMixer mixer;
};

// The largest step between neighbouring samples: a click is a step far
// above what the tones make (at most 2 pi 1320 / 44100 of a level 0.2 tone,
// about 0.04, summed over a few).
float max_step(const std::vector<float>& out, float& last) {
  float step = 0;
  for (size_t i = 0; i < out.size(); i += 2) {
    step = std::max(step, std::abs(out[i] - last));
    last = out[i];
  }
  return step;
}
constexpr float kClick = 0.15f;

// At 100 %/0 the stretcher, once in the output's path, passes the mix on bit
// for bit, through seeks, a singer switched and a loop wrap.
TEST(StretchedPlay, AtNormalTempoAndKeyTheOutputIsTheEnginesBitForBit) {
  const Song song(kRate);
  Player plain(song), through(song);
  plain.load();
  through.load();
  through.mixer.set_tempo_key({80, 0});  // makes the stretcher
  through.mixer.set_tempo_key({100, 0});
  ASSERT_EQ(through.mixer.tempo_key(), (sound::TempoKey{100, 0}));
  for (Player* p : {&plain, &through}) {
    p->mixer.play_all();
    ASSERT_TRUE(p->mixer.set_loop(10000, 10000 + kRate * 6 / 10).ok());
  }
  for (int step = 0; step < 200; ++step) {
    for (Player* p : {&plain, &through}) {
      if (step == 20) {
        ASSERT_TRUE(p->mixer.switch_track(0, true).ok());
      }
      if (step == 60) p->mixer.seek_to_frame(12345);
    }
    const int64_t frames = step % 3 == 0 ? 300 : kPeriod;
    ASSERT_EQ(plain.render(frames), through.render(frames)) << "pull " << step;
    ASSERT_EQ(plain.mixer.position_frames(), through.mixer.position_frames()) << "pull " << step;
  }
  EXPECT_TRUE(through.mixer.device()->follows_stretcher());
}

// At a tempo the song lasts its length / tempo in output frames, and poll()
// says ended when its last frame is heard, not when the engine pulled it.
TEST(StretchedPlay, ASlowerSongLastsLongerAndEndsWhenItsLastFrameIsHeard) {
  constexpr int64_t kSongFrames = kRate;
  const Song song(kSongFrames);
  for (const int tempo : {80, 125}) {
    SCOPED_TRACE(std::to_string(tempo) + " %");
    Player p(song);
    p.load();
    p.mixer.set_tempo_key({tempo, 0});
    p.mixer.play_all();
    int64_t out_frames = 0;
    int64_t engine_done_at = -1;
    int64_t last_position = 0;
    while (!p.mixer.poll().ended && out_frames < 4 * kSongFrames) {
      p.render(kPeriod);
      out_frames += kPeriod;
      if (engine_done_at < 0 && p.mixer.buffer(kAccompanimentRight)->reached_end()) engine_done_at = out_frames;
      const int64_t position = p.mixer.position_frames();
      EXPECT_GE(position, last_position) << "at output frame " << out_frames;
      last_position = position;
    }
    const double expected = double(kSongFrames) * 100.0 / tempo;
    EXPECT_NEAR(double(out_frames), expected, double(kPeriod + kDelayFrames / 8)) << "output frames to the end";
    EXPECT_LT(engine_done_at, out_frames) << "the engine is done before the end is heard";
    EXPECT_EQ(p.mixer.position_frames(), kSongFrames);
    std::printf("%d %%: ended after %lld output frames, expected %.0f; engine done at %lld\n", tempo,
                (long long)out_frames, expected, (long long)engine_done_at);
  }
}

// A seek while stretching shows the new place within a period and the
// stretcher's delay, with no click on the way.
TEST(StretchedPlay, ASeekWhileStretchingIsShownSoonAndDoesNotClick) {
  const Song song(2 * kRate);
  Player p(song);
  p.load();
  p.mixer.set_tempo_key({80, 2});
  p.mixer.play_all();
  float last = 0;
  float step = 0;
  for (int i = 0; i < 40; ++i) step = std::max(step, max_step(p.render(kPeriod), last));
  const int64_t before = p.mixer.position_frames();
  EXPECT_NEAR(double(before), 40.0 * kPeriod * 0.8, 2.0 * kPeriod) << "position as heard at 80 %";
  constexpr int64_t kTarget = 60000;
  p.mixer.seek_to_frame(kTarget);
  int64_t waited = 0;
  while (p.mixer.position_frames() < kTarget && waited < 20 * kDelayFrames) {
    step = std::max(step, max_step(p.render(kPeriod), last));
    waited += kPeriod;
  }
  EXPECT_LE(waited, kPeriod + kDelayFrames) << "output frames until the new place is shown";
  std::printf("a seek at 80 %%/+2 is shown after %lld output frames\n", (long long)waited);
  EXPECT_LT(p.mixer.position_frames(), kTarget + kDelayFrames);
  for (int i = 0; i < 20; ++i) step = std::max(step, max_step(p.render(kPeriod), last));
  EXPECT_LT(step, kClick);
}

// A loop wraps inside one of the engine's blocks: the engine says where, so
// the position shown while stretching goes from just before B to just after
// A, never past B, and moves on steadily in between (at 120 %, 256 output
// frames are about 307 song frames).
TEST(StretchedPlay, ALoopWrapWhileStretchingIsShownWhereItIsHeard) {
  const Song song(2 * kRate);
  for (const sound::TempoKey tempo_key : {sound::TempoKey{80, 0}, sound::TempoKey{120, -2}}) {
    SCOPED_TRACE(tempo_key.tempo_percent);
    Player p(song);
    p.load();
    constexpr int64_t kA = 20000;
    constexpr int64_t kB = kA + kRate * 6 / 10;
    ASSERT_TRUE(p.mixer.set_loop(kA, kB).ok());
    p.mixer.set_tempo_key(tempo_key);
    p.mixer.seek_to_frame(kA);
    p.mixer.play_all();
    int wraps = 0;
    int64_t last = p.mixer.position_frames();
    for (int i = 0; i < 400; ++i) {
      p.render(kPeriod);
      const int64_t now = p.mixer.position_frames();
      ASSERT_LT(now, kB) << "pull " << i;
      if (now < last) {
        ++wraps;
        EXPECT_GE(last, kB - 2 * kPeriod) << "wrapped early, pull " << i;
        EXPECT_LE(now, kA + 2 * kPeriod) << "wrapped past A, pull " << i;
      } else if (last >= kA + kRate / 10) {
        EXPECT_LE(now - last, 2 * kPeriod) << "leapt, pull " << i;
      }
      last = now;
    }
    EXPECT_GE(wraps, 2);
  }
}

// A count-in while stretching is stretched with the song: its clicks and the
// song's entry come at the tempo set, the song in after the clicks' length
// over the tempo (plus the stretcher's delay), the position shown standing
// at the song's entry meanwhile, and no click on the way.
TEST(StretchedPlay, ACountInWhileStretchingLastsItsLengthAtTheTempoAndThePositionWaits) {
  const Song song(2 * kRate);
  Player p(song);
  p.load();
  p.mixer.set_tempo_key({80, 0});
  p.mixer.play_all();
  float last = 0;
  float step = 0;
  for (int i = 0; i < 20; ++i) step = std::max(step, max_step(p.render(kPeriod), last));
  constexpr int64_t kEntry = 30000;
  constexpr int64_t kLeadFrames = 20000;  // a count-in of silence: only the song's entry is heard
  p.mixer.play_after_count_in(kEntry, std::vector<float>(2 * kLeadFrames, 0.0f));
  const double stretched = kLeadFrames / 0.8;
  int64_t rendered = 0;
  int64_t heard_at = -1;
  while (heard_at < 0 && rendered < 2 * kLeadFrames) {
    const std::vector<float> out = p.render(kPeriod);
    step = std::max(step, max_step(out, last));
    rendered += kPeriod;
    if (rendered <= kDelayFrames) continue;
    // What played before has gone by now: the song stands at its entry
    // until it comes in (a period early at most).
    if (double(rendered) < stretched - 2 * kPeriod) {
      ASSERT_EQ(p.mixer.position_frames(), kEntry) << "output frame " << rendered;
    }
    for (int64_t j = 0; j < kPeriod && heard_at < 0; ++j)
      if (std::abs(out[size_t(2 * j)]) > 0.01f) heard_at = rendered - kPeriod + j;
  }
  std::printf("a count-in of %lld frames at 80 %% heard for %lld output frames (%.0f stretched)\n",
              (long long)kLeadFrames, (long long)heard_at, stretched);
  EXPECT_GE(double(heard_at), stretched - kPeriod);
  EXPECT_LE(double(heard_at), stretched + kDelayFrames);
  for (int i = 0; i < 40; ++i) step = std::max(step, max_step(p.render(kPeriod), last));
  EXPECT_GT(p.mixer.position_frames(), kEntry) << "and then it moves on";
  EXPECT_LT(step, kClick);
}

// In and out of the path while playing: no click, and the position moves on
// at the tempo, never back and never by a leap.
TEST(StretchedPlay, GoingInAndOutOfTheStretcherWhilePlayingNeitherClicksNorJumps) {
  const Song song(4 * kRate);
  Player p(song);
  p.load();
  p.mixer.play_all();
  float last = 0;
  float step = 0;
  int64_t position = 0;
  for (const sound::TempoKey tk : {sound::TempoKey{100, 0}, {70, 0}, {100, 0}, {130, -3}, {100, 0}, {90, 1}}) {
    p.mixer.set_tempo_key(tk);
    for (int i = 0; i < 60; ++i) {
      // A pause, and a resume within the stretcher's delay, while stretching.
      if (tk.tempo_percent == 90 && i == 20) p.mixer.pause();
      if (tk.tempo_percent == 90 && i == 24) p.mixer.resume();
      step = std::max(step, max_step(p.render(kPeriod), last));
      const int64_t now = p.mixer.position_frames();
      EXPECT_GE(now, position) << tk.tempo_percent << " %, pull " << i;
      EXPECT_LE(now - position, 2 * kPeriod) << tk.tempo_percent << " %, pull " << i;
      position = now;
    }
  }
  EXPECT_LT(step, kClick);
}

// A singer switched on while stretching is heard after the stretcher's
// delay: the output parts from that of the same play without the switch.
TEST(StretchedPlay, ASingerSwitchedWhileStretchingIsHeardAfterTheDelay) {
  const Song song(2 * kRate);
  Player with(song), without(song);
  for (Player* p : {&with, &without}) {
    p->load();
    p->mixer.set_tempo_key({80, 0});
    p->mixer.play_all();
    for (int i = 0; i < 20; ++i) p->render(kPeriod);
  }
  ASSERT_TRUE(with.mixer.switch_track(3, true).ok());
  int64_t heard_after = -1;
  for (int64_t done = 0; done < 4 * kDelayFrames && heard_after < 0; done += kPeriod) {
    const std::vector<float> a = with.render(kPeriod), b = without.render(kPeriod);
    for (int64_t i = 0; i < kPeriod && heard_after < 0; ++i)
      if (std::abs(a[size_t(i) * 2] - b[size_t(i) * 2]) > 1e-3f) heard_after = done + i;
  }
  ASSERT_GE(heard_after, 0) << "never heard";
  EXPECT_LE(heard_after, kPeriod + kDelayFrames);
  std::printf("singer heard after %lld output frames (%.1f ms) at 80 %%\n", (long long)heard_after,
              heard_after * 1000.0 / kRate);
}

// Without an output the silent clock pulls output frames in real time
// through the stretcher: a 1 s song at 50 % ends after 2 s.
TEST(StretchedPlay, TheSilentClockMovesAtTheTempoSet) {
  constexpr int64_t kSongFrames = kRate;
  const Song song(kSongFrames);
  Player p(song, Player::Output::SilentClock);
  p.load();
  p.mixer.set_tempo_key({50, 0});
  const auto start = std::chrono::steady_clock::now();
  p.mixer.play_all();
  while (!p.mixer.poll().ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(6))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(p.mixer.device()->is_silent());
  // One period, the stretcher's delay and the run-ahead ring, plus the
  // polling and a loaded machine's scheduling.
  EXPECT_NEAR(seconds, 2.0, (kPeriod + kDelayFrames) / double(kRate) + 0.02 + 0.05);
  std::printf("1 s at 50 %% ended on the silent clock after %.3f s\n", seconds);
}

// The window thread changing everything while the run-ahead thread pulls the
// engine on the clock: nothing lost, every track still on one frame. (The
// thread-sanitizer run takes it too.)
// Where the stretcher runs: in the callback of a sound server's stream,
// whose buffer absorbs its bursts (no thread of its own, nothing added to
// the latency), and ahead of the callback on a thread of its own for a
// device with no server in front of it. Either way the song plays at the
// tempo set.
TEST(StretchedPlay, OnASoundServerTheStretcherRunsInTheCallbackElseAhead) {
  constexpr int64_t kSongFrames = kRate;
  const Song song(kSongFrames);
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  for (const auto& [driver, more_threads] : {std::pair{"pulseaudio", 0}, std::pair{"alsa", 1}}) {
    SCOPED_TRACE(driver);
    Player p(song, Player::Output::Device, driver);
    p.load();
    const auto before = threads();
    p.mixer.set_tempo_key({50, 0});
    EXPECT_EQ(threads() - before, more_threads);
    const auto start = std::chrono::steady_clock::now();
    p.mixer.play_all();
    while (!p.mixer.poll().ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(6))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(p.mixer.device()->driver_name(), driver);
    EXPECT_NEAR(seconds, 2.0, (kPeriod + kDelayFrames) / double(kRate) + 0.02 + 0.05);
  }
}

TEST(StretchedPlay, ChangesWhileRunningAheadOnTheClockKeepTheTracksTogether) {
  const Song song(4 * kRate);
  Player p(song, Player::Output::SilentClock);
  p.load();
  p.mixer.play_all();
  const sound::TempoKey settings[] = {{80, 2}, {100, 0}, {120, -1}, {50, 6}, {100, 0}, {65, 0}};
  for (int i = 0; i < 60; ++i) {
    p.mixer.set_tempo_key(settings[i % 6]);
    if (i % 4 == 1) p.mixer.seek_to_frame(int64_t(i) * 1000);
    if (i % 5 == 2) {
      ASSERT_TRUE(p.mixer.switch_track(i % 10, i % 2 == 0).ok());
    }
    if (i == 30) p.mixer.pause();
    if (i == 33) p.mixer.resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(p.mixer.position_frames(), p.mixer.end_frames());
  }
  p.mixer.pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int64_t frame = p.mixer.buffer(0)->current_position_frames();
  for (TrackIndex t = 0; t < kTrackCount; ++t)
    EXPECT_EQ(p.mixer.buffer(t)->current_position_frames(), frame) << "track " << t;
}

}  // namespace
}  // namespace lumetta
