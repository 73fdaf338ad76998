/*
 * Tests TrackMixer against a temporary folder that holds two songs written by write_song, where
 * every track is one constant level, so a single rendered frame shows which tracks are heard and
 * on which side. The fixture points the catalogue at the folder, writes songs 0 and 1 and opens an
 * offline device, so nothing plays until a test calls device()->render. Tests load a song with
 * load_song or start_load, switch and pan tracks, render, and check the last frame or what poll
 * reports. For the asynchronous loads, OwnerLoop stands in for the owner's thread by queueing the
 * posted tasks and running them one at a time, and hanging_on holds one file's decode back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "mixer/track_mixer.h"
#include "tests/support/wav_fixture.h"

namespace lumetta {
namespace {

using lumetta::testing::TempDir;
using lumetta::testing::write_song;

// At 44.1 kHz this is 0.1 s, and as 16-bit mono data it is 4410 × 2 = 8820 bytes, which is the end
// position the tests expect.
constexpr int64_t kTrackFrames = 4410;  // 0.1 s: every track of a test song

// Each track holds its own constant level, so a rendered frame tells who is
// heard where: singer t of song s at 0.01 x (t + 1) (+ 0.005 for song 1).
float level(SongIndex s, TrackIndex t) {
  // The accompaniment levels differ between the songs, so a frame shows which song is loaded; for
  // example, singer 3 of song 1 is 0.04 + 0.005 = 0.045.
  if (t == kAccompanimentLeft) return s == 0 ? 0.2f : 0.25f;
  if (t == kAccompanimentRight) return s == 0 ? 0.3f : 0.35f;
  return 0.01f * float(t + 1) + (s == 0 ? 0.0f : 0.005f);
}

struct Frame {
  float left;
  float right;
};

class MixerTest : public ::testing::Test {
 protected:
  // The members are built in declaration order: dir_, then catalogue_, then mixer_, which takes
  // catalogue_, so the folder exists before anything is written. Every track of both songs is
  // written before the device opens.
  MixerTest() {
    catalogue_.set_folder(dir_.str());
    for (SongIndex s : {0, 1}) {
      write_song(dir_.path(), catalogue_.stem(s), [s](int t) { return level(s, t); },
                 [](int) { return kTrackFrames; });
    }
    mixer_.open_offline_device();
  }

  // Renders `frames` frames and returns the last one, where any ramp has settled.
  Frame render(int64_t frames) {
    // The output is interleaved stereo, two floats per frame, so the last frame is the final pair;
    // `frames` must be at least 1.
    std::vector<float> out(size_t(frames) * 2);
    mixer_.device()->render(out.data(), frames);
    return {out[out.size() - 2], out[out.size() - 1]};
  }

  // The message names only the first failure's file and reason.
  void load(SongIndex s) {
    LoadReport report = mixer_.load_song(s);
    ASSERT_FALSE(report.abandoned);
    ASSERT_TRUE(report.failures.empty()) << report.failures.front().file << ": " << report.failures.front().reason;
    ASSERT_TRUE(report.playable);
  }

  TempDir dir_;
  SongCatalogue catalogue_;
  TrackMixer mixer_{catalogue_};
};

// Each track gets one before call and one after call in track order, which is 24 entries in all.
// The before hook checks that track_files() already names the track's file when the hook runs.
TEST_F(MixerTest, AfterALoadOnlyTheAccompanimentIsHeardEachOnItsSide) {
  std::vector<std::string> calls;
  LoadHooks hooks;
  hooks.before = [&](TrackIndex t) {
    calls.push_back("before " + std::to_string(t));
    EXPECT_EQ(mixer_.track_files()[t], catalogue_.track_file_name(0, t)) << "the file is named first";
  };
  hooks.after = [&](TrackIndex t, const ErrorOr<void>& loaded) {
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    calls.push_back("after " + std::to_string(t));
  };
  LoadReport report = mixer_.load_song(0, hooks);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_TRUE(report.playable);
  ASSERT_EQ(calls.size(), 24u);
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    EXPECT_EQ(calls[2 * t], "before " + std::to_string(t));
    EXPECT_EQ(calls[2 * t + 1], "after " + std::to_string(t));
  }
  // No singer is switched on after a load, so only the accompaniment sounds: 0.2 on the left and
  // 0.3 on the right.
  EXPECT_EQ(mixer_.end_position_bytes(), uint64_t(kTrackFrames) * 2);  // 16-bit mono data size

  mixer_.play_all();
  const Frame frame = render(1000);
  EXPECT_NEAR(frame.left, level(0, kAccompanimentLeft), 1e-4);
  EXPECT_NEAR(frame.right, level(0, kAccompanimentRight), 1e-4);
}

// Singer 3 (0.04) is switched on while playing and goes into both channels; each pan case then
// moves it alone, and rendering 512 frames lets any ramp settle before the frame is read.
TEST_F(MixerTest, ASingerSwitchedOnWhilePlayingIsHeardCentredUntilPanned) {
  load(0);
  mixer_.play_all();
  render(256);
  const TrackIndex singer = 3;
  const float voice = level(0, singer);
  const float left = level(0, kAccompanimentLeft), right = level(0, kAccompanimentRight);
  (void)mixer_.switch_track(singer, true);
  Frame frame = render(512);
  EXPECT_NEAR(frame.left, left + voice, 1e-4);
  EXPECT_NEAR(frame.right, right + voice, 1e-4);

  struct Case {
    StagePosition position;
    float left;
    float right;
  };
  const Case cases[] = {{StagePosition::Left, left + voice, right},
                        {StagePosition::Right, left, right + voice},
                        {StagePosition::Centre, left + voice, right + voice}};
  for (const auto& c : cases) {
    mixer_.pan_singer(singer, c.position);
    frame = render(512);
    EXPECT_NEAR(frame.left, c.left, 1e-4) << int(c.position);
    EXPECT_NEAR(frame.right, c.right, 1e-4) << int(c.position);
  }
  (void)mixer_.switch_track(singer, false);
  frame = render(512);
  EXPECT_NEAR(frame.left, left, 1e-4);
  EXPECT_NEAR(frame.right, right, 1e-4);
}

// The first render reaches 2205 frames, or 4410 bytes. The second goes 10 frames past the end, and
// the cursor is expected to stop at 8820 bytes instead of 8840.
TEST_F(MixerTest, TheSongEndsWhenTrackElevenHasPlayedToItsEnd) {
  load(0);
  mixer_.play_all();
  // Nothing has been mixed yet: a cursor of 0 right after Play is not an end.
  PollResult poll = mixer_.poll();
  EXPECT_EQ(poll.play_cursor_bytes, 0u);
  EXPECT_FALSE(poll.ended);
  render(kTrackFrames / 2);
  poll = mixer_.poll();
  EXPECT_EQ(poll.play_cursor_bytes, uint64_t(kTrackFrames / 2) * 2);
  EXPECT_FALSE(poll.ended);
  render(kTrackFrames / 2 + 10);
  poll = mixer_.poll();
  EXPECT_TRUE(poll.ended);
  EXPECT_EQ(poll.play_cursor_bytes, mixer_.end_position_bytes());
}

// Stopping fades out over ramp_frames, so the frame after the fade must be exactly zero. Playing
// again from the start for 100 frames gives a cursor of 200 bytes, not one that continues from the
// 1000 frames played before.
TEST_F(MixerTest, StopRewindsEveryTrackAndPlayStartsAgainFromTheStart) {
  load(0);
  (void)mixer_.switch_track(0, true);
  mixer_.play_all();
  render(1000);
  mixer_.stop_all();
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    EXPECT_FALSE(mixer_.buffer(t)->is_playing()) << t;
    EXPECT_EQ(mixer_.buffer(t)->current_position_bytes(), 0u) << t;
  }
  EXPECT_EQ(render(mixer_.device()->ramp_frames() + 1).left, 0.0f) << "silent once the fade is over";
  mixer_.play_all();
  render(100);
  EXPECT_EQ(mixer_.poll().play_cursor_bytes, 200u);
}

// Song 1 is loaded over song 0 with track 3 missing and track 5 holding text. The failures are
// listed in track order, and both tracks end up without a buffer instead of keeping song 0's
// audio. Switching and panning them does nothing, so only song 1's accompaniment (0.25 and 0.35)
// is heard.
TEST_F(MixerTest, AFailedTrackIsEmptiedAndReportedNeverLeftFromTheSongBefore) {
  load(0);
  std::filesystem::remove(catalogue_.track_file_name(1, 3));
  std::ofstream(catalogue_.track_file_name(1, 5)) << "not a wave file";
  LoadReport report = mixer_.load_song(1);
  ASSERT_EQ(report.failures.size(), 2u);
  EXPECT_EQ(report.failures[0].track, 3);
  EXPECT_EQ(report.failures[0].file, catalogue_.track_file_name(1, 3));
  EXPECT_NE(report.failures[0].reason.find("not found"), std::string::npos) << report.failures[0].reason;
  EXPECT_EQ(report.failures[1].track, 5);
  EXPECT_FALSE(report.failures[1].reason.empty());
  EXPECT_TRUE(report.playable);
  EXPECT_FALSE(mixer_.has_buffer(3));
  EXPECT_FALSE(mixer_.has_buffer(5));

  // The empty tracks are silent and every operation on them is harmless.
  for (TrackIndex t : {3, 5}) {
    (void)mixer_.switch_track(t, true);
    mixer_.pan_singer(t, StagePosition::Left);
  }
  mixer_.play_all();
  const Frame frame = render(1000);
  EXPECT_NEAR(frame.left, level(1, kAccompanimentLeft), 1e-4);
  EXPECT_NEAR(frame.right, level(1, kAccompanimentRight), 1e-4);
}

// Track 11 sets the end. Without it the end is 0 bytes, and poll reports the song as ended at
// once, so a player polling for the end does not wait forever.
TEST_F(MixerTest, WithoutTrackElevenTheSongCannotBePlayedButNothingBreaks) {
  std::filesystem::remove(catalogue_.track_file_name(0, kAccompanimentRight));
  LoadReport report = mixer_.load_song(0);
  EXPECT_FALSE(report.playable);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].track, kAccompanimentRight);
  EXPECT_EQ(mixer_.end_position_bytes(), 0u);
  mixer_.play_all();
  render(100);
  EXPECT_TRUE(mixer_.poll().ended) << "nothing to wait for";
  mixer_.stop_all();
}

// The before hook for track 4 runs a whole new load synchronously. The outer load must then give
// up: its after hook has run only for tracks 0 to 3, and every file and buffer comes from song 1.
// With all singers on, the sum of ten levels is checked with a looser tolerance.
TEST_F(MixerTest, ANewLoadStartedFromAHookWinsAndTheOldOneStops) {
  std::vector<TrackIndex> outer_after;
  LoadReport inner;
  LoadHooks hooks;
  hooks.before = [&](TrackIndex t) {
    if (t == 4) inner = mixer_.load_song(1);
  };
  hooks.after = [&](TrackIndex t, const ErrorOr<void>&) { outer_after.push_back(t); };
  LoadReport outer = mixer_.load_song(0, hooks);
  EXPECT_TRUE(outer.abandoned);
  EXPECT_FALSE(inner.abandoned);
  EXPECT_TRUE(inner.playable);
  EXPECT_EQ(outer_after, (std::vector<TrackIndex>{0, 1, 2, 3})) << "the old load touched nothing after";
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    EXPECT_EQ(mixer_.track_files()[t], catalogue_.track_file_name(1, t)) << t;
    ASSERT_TRUE(mixer_.has_buffer(t)) << t;
    EXPECT_EQ(mixer_.buffer(t)->data().file_name, catalogue_.track_file_name(1, t)) << t;
  }
  // Only the new song is heard, with its default mix.
  for (TrackIndex t = 0; t < kSingerCount; ++t) (void)mixer_.switch_track(t, true);
  mixer_.play_all();
  float singers = 0.0f;
  for (TrackIndex t = 0; t < kSingerCount; ++t) singers += level(1, t);
  const Frame frame = render(1000);
  EXPECT_NEAR(frame.left, level(1, kAccompanimentLeft) + singers, 1e-3);
  EXPECT_NEAR(frame.right, level(1, kAccompanimentRight) + singers, 1e-3);
}

// A release from track 2's after hook abandons the load, drops the device and empties every
// buffer. The later calls must not crash, and a load with no device fails every track.
TEST_F(MixerTest, ReleaseDuringALoadStopsItAndLeavesNothingBehind) {
  LoadHooks hooks;
  hooks.after = [&](TrackIndex t, const ErrorOr<void>&) {
    if (t == 2) mixer_.release();
  };
  EXPECT_TRUE(mixer_.load_song(0, hooks).abandoned);
  EXPECT_EQ(mixer_.device(), nullptr);
  for (TrackIndex t = 0; t < kTrackCount; ++t) EXPECT_FALSE(mixer_.has_buffer(t));
  // Calls after release do nothing.
  mixer_.play_all();
  (void)mixer_.switch_track(10, true);
  mixer_.stop_all();
  EXPECT_TRUE(mixer_.poll().ended);
  // And a load without a device reports every track.
  EXPECT_EQ(mixer_.load_song(0).failures.size(), size_t(kTrackCount));
}

// The owner's thread of a test without Qt: the tasks a load posts queue
// here, and run when the test says.
class OwnerLoop {
 public:
  // The returned closure holds `this`, so the loop must outlive any load that can still post to
  // it. The lock is needed because a load's worker threads post from off this thread.
  PostToOwner poster() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      ready_.notify_one();
    };
  }
  // Runs one posted task, waiting up to `timeout` for it; false if none came.
  bool run_one(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The task runs outside the lock, so it can post further tasks without deadlocking. The
    // predicate form of wait_for also catches tasks posted before the wait began.
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait_for(lock, timeout, [&] { return !tasks_.empty(); })) return false;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    return true;
  }
  size_t pending() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

// start_load returns before any hook runs. Each task hands over exactly one track, with its before
// and after calls, in order, and a 13th task delivers done. After that nothing is left queued.
TEST_F(MixerTest, AnAsynchronousLoadHandsOverOneTrackPerTaskInOrder) {
  OwnerLoop owner;
  std::vector<std::string> calls;
  std::optional<LoadReport> report;
  LoadHooks hooks;
  hooks.before = [&](TrackIndex t) { calls.push_back("before " + std::to_string(t)); };
  hooks.after = [&](TrackIndex t, const ErrorOr<void>&) { calls.push_back("after " + std::to_string(t)); };
  hooks.done = [&](const LoadReport& r) { report = r; };
  mixer_.start_load(0, hooks, owner.poster());
  EXPECT_TRUE(mixer_.is_loading());
  EXPECT_TRUE(calls.empty()) << "nothing runs on the owner's thread before its loop does";
  for (TrackIndex t = 0; t < kTrackCount; ++t) {
    ASSERT_TRUE(owner.run_one()) << t;
    ASSERT_EQ(calls.size(), size_t(2 * (t + 1))) << "one track per task";
    EXPECT_EQ(calls[2 * t], "before " + std::to_string(t));
    EXPECT_EQ(calls[2 * t + 1], "after " + std::to_string(t));
    EXPECT_FALSE(report) << "the end is a task of its own";
  }
  ASSERT_TRUE(owner.run_one());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->playable);
  EXPECT_FALSE(mixer_.is_loading());
  EXPECT_EQ(mixer_.end_position_bytes(), uint64_t(kTrackFrames) * 2);
  EXPECT_EQ(owner.pending(), 0u);
}

// A disk that does not answer for one file until `answers` is set.
TrackDecoder hanging_on(const std::string& slow_path, const std::atomic<bool>& answers) {
  // `answers` is held by reference, so the atomic must outlive the decoder. Only the one path
  // polls every millisecond until it is set; every other file decodes at once.
  return [slow_path, &answers](const std::string& path, const sound::DecodeOptions& options) {
    while (path == slow_path && !answers.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sound::decode_wav_file(path, options);
  };
}

// While track 0 hangs, no task is posted within 50 ms: later tracks are not handed over out of
// order, and the test's thread stays free to wait. Once the disk answers, tasks are run until done
// arrives.
TEST_F(MixerTest, ASlowTrackLeavesTheOwnersThreadFree) {
  std::atomic<bool> disk_answers{false};
  TrackMixer mixer(catalogue_, hanging_on(catalogue_.track_file_name(0, 0), disk_answers));
  mixer.open_offline_device();
  OwnerLoop owner;
  std::optional<LoadReport> report;
  LoadHooks hooks;
  hooks.done = [&](const LoadReport& r) { report = r; };
  mixer.start_load(0, hooks, owner.poster());
  // Track 0 holds back every later one: nothing is handed over meanwhile.
  EXPECT_FALSE(owner.run_one(std::chrono::milliseconds(50)));
  disk_answers.store(true);
  while (!report) ASSERT_TRUE(owner.run_one());
  EXPECT_TRUE(report->failures.empty());
  EXPECT_TRUE(report->playable);
}

// A separate mixer uses the hanging decoder. Running two tasks hands over tracks 0 and 1, and the
// worker then blocks on track 2.
TEST_F(MixerTest, ANewLoadCancelsASlowOneAtOnceAndTheOldOneTouchesNothingMore) {
  // Song 0's track 2 hangs until the new load is done; the new load must not wait for it.
  std::atomic<bool> disk_answers{false};
  TrackMixer mixer(catalogue_, hanging_on(catalogue_.track_file_name(0, 2), disk_answers));
  mixer.open_offline_device();
  OwnerLoop owner;
  std::vector<TrackIndex> old_tracks;
  bool old_done = false;
  LoadHooks hooks;
  hooks.before = [&](TrackIndex t) { old_tracks.push_back(t); };
  hooks.done = [&](const LoadReport&) { old_done = true; };
  mixer.start_load(0, hooks, owner.poster());
  ASSERT_TRUE(owner.run_one());
  ASSERT_TRUE(owner.run_one());
  EXPECT_EQ(old_tracks, (std::vector<TrackIndex>{0, 1}));

  // This runs while the old worker is still blocked, so it returning at all shows that the new
  // load does not wait for the old one.
  const LoadReport inner = mixer.load_song(1);
  // The disk answers only after the new load has finished, so the old worker's late result is what
  // the rest of the test checks against.
  disk_answers.store(true);  // the old worker may now finish its decode
  EXPECT_TRUE(inner.playable);
  EXPECT_TRUE(inner.failures.empty());
  for (TrackIndex t = 0; t < kTrackCount; ++t)
    EXPECT_EQ(mixer.buffer(t)->data().file_name, catalogue_.track_file_name(1, t)) << t;
  // Whatever the old load had posted does nothing when it runs.
  while (owner.run_one(std::chrono::milliseconds(100))) {
  }
  EXPECT_EQ(old_tracks, (std::vector<TrackIndex>{0, 1}));
  EXPECT_FALSE(old_done);
  for (TrackIndex t = 0; t < kTrackCount; ++t)
    EXPECT_EQ(mixer.buffer(t)->data().file_name, catalogue_.track_file_name(1, t)) << t;
}

}  // namespace
}  // namespace lumetta
