// The data folder disappears while the player runs (a USB stick pulled out):
// the next load reports every track as missing and nothing crashes, while a
// song loaded before keeps playing from memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "mixer/track_mixer.h"
#include "tests/support/wav_fixture.h"

namespace lumetta {
namespace {
namespace fs = std::filesystem;

constexpr SongIndex kSongA = 0;
constexpr SongIndex kSongB = 1;
// 1 s per track: long enough to keep playing well after the folder is gone.
constexpr int64_t kTrackFrames = 44100;
constexpr float kLevelTolerance = 2.0f / 32768;

float level(SongIndex s, TrackIndex t) {
  if (t == kAccompanimentLeft) return s == kSongA ? 0.2f : 0.15f;
  if (t == kAccompanimentRight) return s == kSongA ? 0.3f : 0.35f;
  return 0.01f * float(t + 1) + (s == kSongA ? 0.0f : 0.005f);
}

class HostileVanishingData : public ::testing::Test {
 protected:
  HostileVanishingData() {
    fs::create_directory(data_);
    catalogue_.set_folder(data_.string());
    for (SongIndex s : {kSongA, kSongB})
      testing::write_song(data_, catalogue_.stem(s), [s](int t) { return level(s, t); },
                          [](int) { return kTrackFrames; });
  }

  void pull_the_stick() { fs::rename(data_, dir_.path() / "gone"); }
  void put_it_back() { fs::rename(dir_.path() / "gone", data_); }

  // Renders `frames` frames offline; returns the last frame (left, right).
  std::pair<float, float> render(int64_t frames = 1024) {
    std::vector<float> out(size_t(frames) * 2);
    mixer_.device()->render(out.data(), frames);
    return {out[out.size() - 2], out[out.size() - 1]};
  }

  void expect_every_track_missing(const LoadReport& report, SongIndex s) {
    EXPECT_FALSE(report.abandoned);
    EXPECT_FALSE(report.playable);
    ASSERT_EQ(report.failures.size(), size_t(kTrackCount));
    for (TrackIndex t = 0; t < kTrackCount; ++t) {
      EXPECT_EQ(report.failures[t].track, t);
      EXPECT_EQ(report.failures[t].file, catalogue_.track_file_name(s, t));
      EXPECT_NE(report.failures[t].reason.find("not found"), std::string::npos) << report.failures[t].reason;
      EXPECT_FALSE(mixer_.has_buffer(t));
    }
  }

  testing::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  SongCatalogue catalogue_;
  TrackMixer mixer_{catalogue_};
};

TEST_F(HostileVanishingData, NextLoadReportsEveryTrackMissingAndNothingBreaks) {
  mixer_.open_offline_device();
  ASSERT_TRUE(mixer_.load_song(kSongA).playable);
  mixer_.play_all();
  render();
  mixer_.stop_all();

  pull_the_stick();
  expect_every_track_missing(mixer_.load_song(kSongB), kSongB);
  // Every operation of the player still answers, on a song with no tracks.
  (void)mixer_.switch_track(0, true);
  mixer_.pan_singer(0, StagePosition::Left);
  mixer_.play_all();
  EXPECT_TRUE(mixer_.poll().ended) << "no track 11: nothing to wait for";
  const auto [left, right] = render();
  EXPECT_EQ(left, 0.0f);
  EXPECT_EQ(right, 0.0f);
  mixer_.stop_all();
  expect_every_track_missing(mixer_.load_song(kSongA), kSongA);

  put_it_back();
  LoadReport report = mixer_.load_song(kSongB);
  EXPECT_TRUE(report.failures.empty());
  ASSERT_TRUE(report.playable);
  mixer_.play_all();
  const auto [back_left, back_right] = render();
  EXPECT_NEAR(back_left, level(kSongB, kAccompanimentLeft), kLevelTolerance);
  EXPECT_NEAR(back_right, level(kSongB, kAccompanimentRight), kLevelTolerance);
}

TEST_F(HostileVanishingData, LoadedSongPlaysOnFromMemory) {
  mixer_.open_offline_device();
  ASSERT_TRUE(mixer_.load_song(kSongA).playable);
  (void)mixer_.switch_track(4, true);
  mixer_.play_all();
  render();
  pull_the_stick();
  fs::remove_all(dir_.path() / "gone");

  // Play on to the end of the song: every period still holds song A's mix,
  // and a singer switched on now is heard too.
  (void)mixer_.switch_track(6, true);
  const float centre = level(kSongA, 4) + level(kSongA, 6);
  int64_t frames_played = 1024;
  while (frames_played + 4096 < kTrackFrames) {
    const auto [left, right] = render(4096);
    frames_played += 4096;
    ASSERT_NEAR(left, level(kSongA, kAccompanimentLeft) + centre, kLevelTolerance) << "at frame " << frames_played;
    ASSERT_NEAR(right, level(kSongA, kAccompanimentRight) + centre, kLevelTolerance) << "at frame " << frames_played;
    ASSERT_FALSE(mixer_.poll().ended);
  }
  render(kTrackFrames);
  EXPECT_TRUE(mixer_.poll().ended);
}

// The folder goes away in the middle of a load: tracks already read are
// kept, every later one is reported missing, and none is half there.
TEST_F(HostileVanishingData, FolderPulledDuringALoad) {
  mixer_.open_offline_device();
  LoadHooks hooks;
  hooks.before = [&](TrackIndex t) {
    if (t == 5) pull_the_stick();
  };
  LoadReport report = mixer_.load_song(kSongA, hooks);
  EXPECT_FALSE(report.abandoned);
  for (const TrackFailure& failure : report.failures) {
    EXPECT_GE(failure.track, 5) << "tracks before the pull were there to read";
    EXPECT_NE(failure.reason.find("not found"), std::string::npos) << failure.reason;
  }
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    if (!mixer_.has_buffer(t)) continue;
    EXPECT_EQ(mixer_.buffer(t)->data().frames, kTrackFrames) << "track " << t;
  }
  EXPECT_EQ(report.playable, mixer_.has_buffer(kAccompanimentRight));
  mixer_.play_all();
  render();
  mixer_.stop_all();
}

// The same with SDL's dummy output, whose callback thread mixes on its own
// while the folder goes: the song plays on and its position keeps moving.
TEST_F(HostileVanishingData, LoadedSongPlaysOnWithALiveOutput) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  mixer_.open_device();
  ASSERT_TRUE(mixer_.load_song(kSongA).playable);
  mixer_.play_all();
  pull_the_stick();
  expect_every_track_missing(mixer_.load_song(kSongB), kSongB);
  put_it_back();
  ASSERT_TRUE(mixer_.load_song(kSongA).playable);
  mixer_.play_all();
  pull_the_stick();
  // Poll for a while (not past the song's end: a loaded machine may sleep long).
  uint64_t last = 0;
  int polls = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until && (last == 0 || polls < 10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const PollResult poll = mixer_.poll();
    if (poll.ended) break;
    EXPECT_GE(poll.play_cursor_bytes, last) << "the position only moves on";
    last = poll.play_cursor_bytes;
    ++polls;
  }
  EXPECT_GT(last, 0u) << "the song played on from memory";
  mixer_.release();
}

}  // namespace
}  // namespace lumetta
