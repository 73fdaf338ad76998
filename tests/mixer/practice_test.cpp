// The practice controls of the track mixer: seek, pause and the A-B loop,
// always moving the twelve tracks together.
#include <gtest/gtest.h>

#include <random>

#include "mixer/track_mixer.h"
#include "tests/support/wav_fixture.h"

namespace lumetta {
namespace {

using lumetta::testing::TempDir;
using lumetta::testing::write_song;

// Two seconds at 44100 Hz (88200 frames): long enough for loops of 30000 frames and more, and for
// a 10000-frame run to the end.
constexpr int64_t kSongFrames = 2 * 44100;  // 2 s, room for loops of half a second

class PracticeTest : public ::testing::Test {
 protected:
  // Every track t holds the constant 0.01 * (t + 1), so the tracks differ and are never silent.
  // The offline device only advances playback when render() pulls frames. EXPECT is used here
  // because ASSERT cannot return from a constructor.
  PracticeTest() {
    catalogue_.set_folder(dir_.str());
    write_song(dir_.path(), catalogue_.stem(0), [](int t) { return 0.01f * float(t + 1); },
               [](int) { return kSongFrames; });
    mixer_.open_offline_device();
    const LoadReport report = mixer_.load_song(0);
    EXPECT_TRUE(report.playable);
  }

  // The output is interleaved stereo, two floats per frame, and is discarded: this only moves
  // playback on by `frames`.
  void render(int64_t frames) {
    std::vector<float> out(size_t(frames) * 2);
    mixer_.device()->render(out.data(), frames);
  }

  // Every track on one frame, and in one play state.
  void expect_all_on(int64_t frame, bool playing, const std::string& when) {
    // Each track is checked on its own, so a single track that drifts fails with its index named.
    for (TrackIndex t = 0; t < kTrackCount; ++t) {
      EXPECT_EQ(mixer_.buffer(t)->current_position_frames(), frame) << when << ", track " << t;
      EXPECT_EQ(mixer_.buffer(t)->is_playing(), playing) << when << ", track " << t;
    }
  }

  // Members are built in declaration order, and mixer_ takes catalogue_ by reference, so
  // catalogue_ must come before mixer_.
  TempDir dir_;
  SongCatalogue catalogue_;
  TrackMixer mixer_{catalogue_};
};

TEST_F(PracticeTest, TheSongsPositionAndEndAreInFramesAtTheMixRate) {
  EXPECT_EQ(mixer_.sample_rate_hz(), 44100);
  EXPECT_EQ(mixer_.end_frames(), kSongFrames);
  EXPECT_EQ(mixer_.position_frames(), 0);
  mixer_.play_all();
  render(1000);
  EXPECT_EQ(mixer_.position_frames(), 1000);
  // The cursor counts two bytes per frame, so 1000 frames read as 2000, while position_frames
  // stays in frames.
  EXPECT_EQ(mixer_.poll().play_cursor_bytes, 2000u) << "the labels keep their bytes";
}

TEST_F(PracticeTest, ASeekMovesEveryTrackToOneFramePlayingOrStopped) {
  struct Case {
    const char* name;
    bool playing;
    int64_t target;
    int64_t lands;
  };
  // A target before the start is clamped to frame 0.
  const Case cases[] = {{"playing, forward", true, 50000, 50000},
                        {"playing, back", true, 10, 10},
                        {"stopped", false, 30000, 30000},
                        {"before the start", true, -500, 0}};
  for (const Case& c : cases) {
    // stop_all rewinds to 0 first. The 700 frames then move a playing song off 0 before the seek,
    // and leave a stopped one where it is.
    mixer_.stop_all();
    if (c.playing) mixer_.play_all();
    render(700);
    mixer_.seek_to_frame(c.target);
    expect_all_on(c.lands, c.playing, c.name);
    render(300);
    // Playing tracks move on exactly 300 frames, and stopped tracks stay on the seek's frame.
    expect_all_on(c.playing ? c.lands + 300 : c.lands, c.playing, c.name);
    EXPECT_FALSE(mixer_.poll().ended) << c.name;
  }
  mixer_.stop_all();
  // A seek while stopped only moves the start point: Play then runs from 30000, so 100 frames land
  // on 30100.
  mixer_.seek_to_frame(30000);
  mixer_.play_all();
  render(100);
  expect_all_on(30100, true, "Play starts where a stopped seek left it");
}

TEST_F(PracticeTest, ASeekPastTheEndEndsTheSongAsReachingTheEndDoes) {
  for (bool playing : {true, false}) {
    mixer_.stop_all();
    if (playing) mixer_.play_all();
    render(500);
    // Ten frames past the last frame: the song ends at once, as when playback reaches the end.
    mixer_.seek_to_frame(kSongFrames + 10);
    const PollResult poll = mixer_.poll();
    EXPECT_TRUE(poll.ended) << playing;
    // Once ended, the cursor reads the song's end in bytes, while every track is rewound to 0 and
    // stopped.
    EXPECT_EQ(poll.play_cursor_bytes, mixer_.end_position_bytes()) << playing;
    expect_all_on(0, false, playing ? "ended while playing" : "ended while stopped");
    render(1000);
    EXPECT_TRUE(mixer_.poll().ended) << "it stays ended";
  }
  // And Play starts the song again, as after a natural end.
  mixer_.play_all();
  // Play after an end starts from frame 0, so 100 frames land on 100.
  render(100);
  EXPECT_FALSE(mixer_.poll().ended);
  expect_all_on(100, true, "played again");
}

TEST_F(PracticeTest, PauseAndResumeGoOnFromTheSameFrame) {
  mixer_.play_all();
  render(4321);
  mixer_.pause();
  EXPECT_TRUE(mixer_.is_paused());
  expect_all_on(4321, false, "paused");
  render(2000);
  expect_all_on(4321, false, "still paused");
  mixer_.resume();
  EXPECT_FALSE(mixer_.is_paused());
  render(1000);
  expect_all_on(5321, true, "resumed");

  // Play resumes a pause too; Stop still rewinds.
  mixer_.pause();
  // A seek while paused moves every track but leaves them all stopped.
  mixer_.seek_to_frame(20000);
  expect_all_on(20000, false, "a seek while paused");
  mixer_.play_all();
  render(10);
  expect_all_on(20010, true, "played on from the seek");
  mixer_.pause();
  // Stop while paused clears the pause and rewinds, so a later Play starts from 0.
  mixer_.stop_all();
  EXPECT_FALSE(mixer_.is_paused());
  expect_all_on(0, false, "stopped");
}

TEST_F(PracticeTest, ALoopRepeatsAndTheSongNeverEndsWhileItIsSet) {
  const int64_t a = 30000, b = 60000;
  ASSERT_TRUE(mixer_.set_loop(a, b).ok());
  EXPECT_EQ(mixer_.loop(), (LoopRange{a, b}));
  mixer_.play_all();
  // Ten times past the song's end.
  for (int i = 0; i < 10 * kSongFrames / 256; ++i) render(256);
  EXPECT_FALSE(mixer_.poll().ended);
  // 10 * 88200 / 256 = 3445 renders of 256 frames, or 881920 frames. The first pass runs 0 to b;
  // each wrap then returns to a. So the position is 30000 + (881920 - 60000) % 30000 = 30000 +
  // 11920 = 41920.
  const int64_t expected = a + (10 * kSongFrames / 256 * 256 - b) % (b - a);
  expect_all_on(expected, true, "looping");

  mixer_.clear_loop();
  EXPECT_FALSE(mixer_.loop());
  // 88200 / 256 + 1 = 345 + 1 = 346 renders, or 88576 frames. That is more than the whole song, so
  // the end is reached from any position.
  for (int i = 0; i < kSongFrames / 256 + 1; ++i) render(256);
  EXPECT_TRUE(mixer_.poll().ended) << "without the loop the song ends";
}

// Clicks as a count-in makes them: silence at both ends, a tone between.
std::vector<float> clicks_of(int64_t frames) {
  // Interleaved stereo of zeros, with frames 100 to 399 on both channels set to 0.25 * (i % 7 -
  // 3). That runs from -0.75 to 0.75, and is zero where i % 7 == 3.
  std::vector<float> clicks(size_t(frames) * 2, 0.0f);
  for (int64_t i = 100; i < 400; ++i) clicks[size_t(2 * i)] = clicks[size_t(2 * i + 1)] = 0.25f * float(i % 7 - 3);
  return clicks;
}

TEST_F(PracticeTest, ACountInPlaysItsClicksAndTheSongComesInOnTheFrameAfterTheLast) {
  struct Case {
    const char* name;
    int64_t played;  // -1: stopped
    bool paused;
    int64_t clicks;
  };
  // Three starting states, each with a different click length: never played, playing after 5000
  // frames, and paused after 3000 frames.
  const Case cases[] = {{"stopped", -1, false, 6000}, {"playing", 5000, false, 7777}, {"paused", 3000, true, 4410}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mixer_.stop_all();
    if (c.played >= 0) {
      mixer_.play_all();
      render(c.played);
      if (c.paused) mixer_.pause();
    }
    const std::vector<float> clicks = clicks_of(c.clicks);
    // The clicks play first, then the song starts at frame 40000, from whatever state came before.
    mixer_.play_after_count_in(40000, clicks);
    EXPECT_FALSE(mixer_.is_paused());
    std::vector<float> out(size_t(c.clicks + 1000) * 2);
    // After the clicks, the song plays 1000 frames, so every track stands on 41000.
    mixer_.device()->render(out.data(), c.clicks + 1000);
    expect_all_on(40000 + 1000, true, "came in");
    // Once what played has faded out: the clicks alone, exactly, then the song.
    const int ramp = mixer_.device()->ramp_frames();
    // The first ramp_frames frames may still hold the earlier playback fading out. From there to
    // the last click frame, the left channel is exactly the clicks.
    for (int64_t j = ramp; j < c.clicks; ++j) ASSERT_EQ(out[size_t(2 * j)], clicks[size_t(2 * j)]) << "frame " << j;
    // This is the left channel of the first frame after the clicks. Every track is a positive
    // constant, so the song's entry is non-zero here.
    EXPECT_NE(out[size_t(2 * c.clicks)], 0.0f) << "the song's first frame, on the frame after the last click's";
  }
}

TEST_F(PracticeTest, AStopOrAPauseInACountInSilencesItsClicks) {
  const std::vector<float> clicks = clicks_of(20000);
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "pause" : "stop");
    // The count-in is still in its leading silence when the 50 frames end.
    mixer_.play_after_count_in(10000, clicks);
    render(50);
    pause ? mixer_.pause() : mixer_.stop_all();
    // Lets the fade-out finish before the silence is checked.
    render(mixer_.device()->ramp_frames());
    std::vector<float> out(2000 * 2);
    mixer_.device()->render(out.data(), 2000);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    // The song has not started yet, so a pause leaves the tracks on the count-in's target, while a
    // stop rewinds them to 0.
    expect_all_on(pause ? 10000 : 0, false, "stood still");
    if (pause) {
      mixer_.resume();
      render(100);
      // Resume skips the rest of the clicks and plays the song from 10000 at once.
      expect_all_on(10100, true, "a resume plays at once");
    }
    mixer_.stop_all();
  }
}

TEST_F(PracticeTest, ARefusedLoopSaysWhyAndChangesNothing) {
  ASSERT_TRUE(mixer_.set_loop(10000, 40000).ok());
  struct Case {
    int64_t a, b;
    const char* says;
  };
  // In order: reversed, empty, one frame short of half a second (22050 frames at 44100 Hz),
  // starting before the song, and ending past it.
  const Case cases[] = {{40000, 10000, "after its start"},
                        {20000, 20000, "after its start"},
                        {20000, 20000 + 22049, "at least 500 ms"},
                        {-1, 30000, "before the song"},
                        {30000, kSongFrames + 1, "past the end"}};
  for (const Case& c : cases) {
    const LoopAnswer set = mixer_.set_loop(c.a, c.b);
    ASSERT_FALSE(set.ok()) << c.a << "-" << c.b;
    EXPECT_NE(set.error().text().find(c.says), std::string::npos) << set.error().text();
    // Each refusal keeps the loop set before it, 10000 to 40000.
    EXPECT_EQ(mixer_.loop(), (LoopRange{10000, 40000})) << c.says;
  }
  // 22050 frames is the shortest length accepted.
  EXPECT_TRUE(mixer_.set_loop(20000, 20000 + 22050).ok()) << "exactly half a second";
  EXPECT_TRUE(mixer_.set_loop(0, kSongFrames).ok()) << "the whole song";

  // The loop the engine plays is the one kept, not a refused one.
  ASSERT_TRUE(mixer_.set_loop(10000, 40000).ok());
  (void)mixer_.set_loop(1000, 1100);
  // Playback reaches 40000 and wraps to 10000, then plays 45000 - 40000 = 5000 more frames,
  // landing on 15000.
  mixer_.play_all();
  render(45000);
  expect_all_on(10000 + 5000, true, "wrapped at the loop kept");
}

// Random seeks, loops, pauses, singers and stops: afterwards every track is
// on one frame, and without a loop the song still ends on time.
TEST_F(PracticeTest, AnyMixOfPracticeControlsKeepsTheTracksTogether) {
  // A fixed seed makes the 2000 steps the same on every run.
  std::mt19937 random(1616);
  for (int step = 0; step < 2000; ++step) {
    // Cases 6, 7 and 8 all render, so about a third of the steps move playback on.
    switch (random() % 9) {
      // Targets run from -1000 to kSongFrames + 3999, covering clamping before the start and the
      // end past it.
      case 0: mixer_.seek_to_frame(int64_t(random() % (kSongFrames + 5000)) - 1000); break;
      case 1: {
        const int64_t a = int64_t(random() % kSongFrames);
        (void)mixer_.set_loop(a, a + int64_t(random() % kSongFrames));
        break;
      }
      case 2: mixer_.clear_loop(); break;
      case 3: mixer_.is_paused() ? mixer_.resume() : mixer_.pause(); break;
      case 4: (void)mixer_.switch_track(TrackIndex(random() % kSingerCount), random() % 2 == 0); break;
      // One time in four this stops; otherwise it plays, which also resumes a pause.
      case 5: random() % 4 == 0 ? mixer_.stop_all() : mixer_.play_all(); break;
      default: render(1 + int64_t(random() % 2000)); break;
    }
    // Stopping after an end rewinds, so the following steps start from a known state.
    if (mixer_.poll().ended) mixer_.stop_all();
  }
  render(500);
  // The right accompaniment track is the reference that every other track must match.
  const int64_t frame = mixer_.buffer(kAccompanimentRight)->current_position_frames();
  const bool playing = mixer_.buffer(kAccompanimentRight)->is_playing();
  expect_all_on(frame, playing, "after the soak");

  mixer_.clear_loop();
  // With no loop, 10000 frames from kSongFrames - 10000 reach exactly the last frame.
  mixer_.seek_to_frame(kSongFrames - 10000);
  mixer_.play_all();
  render(10000);
  EXPECT_TRUE(mixer_.poll().ended) << "ends on time";
}

}  // namespace
}  // namespace lumetta
