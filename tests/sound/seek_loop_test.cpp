// Seeks, pauses and the A-B loop of a group of twelve tracks: every track on
// one frame, the output bit for bit the offline mix once a crossfade is over,
// and no drift however many times a loop comes round.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "sound/engine/mix_engine.h"
#include "sound/engine/mix_kernels.h"
#include "sound/device/sound_device.h"
#include "tests/support/memory_track.h"

namespace lumetta::sound {
namespace {

constexpr int kTracks = 12;

// A mono 16-bit track whose every frame differs from its neighbours and from
// the other tracks', so a frame out of place shows in the mix.
std::shared_ptr<const SampleData> varied_track(int64_t frames, int t) {
  return testing::memory_track(frames, "track" + std::to_string(t) + ".wav", [t](int64_t i) {
    return int16_t(((i * (t + 3) * 37 + t * 1000) % 2001 - 1000) * 2);
  });
}

// A track at one level all through: a crossfade of it with itself is flat.
std::shared_ptr<const SampleData> constant_track(int64_t frames, int16_t level) {
  return testing::memory_track(frames, "constant.wav", [level](int64_t) { return level; });
}

// Twelve tracks on an offline device, each at its own level and side, and
// the whole song mixed offline by the shared kernels: the reference every
// rendered frame is held to.
class Group {
 public:
  explicit Group(int64_t frames, bool constant = false) : device_(SoundDevice::open_offline()) {
    for (int t = 0; t < kTracks; ++t) {
      buffers_.push_back(device_->create_buffer(constant ? constant_track(frames, 1024) : varied_track(frames, t)));
      group_.push_back(buffers_.back().get());
      const int32_t volume = -150 * t, pan = (t % 3 - 1) * 600;
      EXPECT_TRUE(buffers_.back()->set_volume(volume).ok());
      EXPECT_TRUE(buffers_.back()->set_pan(pan).ok());
      gains_.push_back(stereo_gain(volume, pan));
    }
    offline_.resize(size_t(frames) * 2);
    std::vector<KernelSource> sources;
    for (auto& buffer : buffers_) sources.push_back({SampleType::Int16, 1, buffer->data().int16_samples.get()});
    mix_steady_block(sources, gains_, offline_.data(), frames);
  }

  SoundDevice& device() { return *device_; }
  std::span<SoundBuffer* const> all() const { return group_; }
  SoundBuffer& reference() { return *buffers_.back(); }
  int ramp() const { return device_->ramp_frames(); }

  std::vector<float> render(int64_t frames) {
    std::vector<float> out(size_t(frames) * 2);
    device_->render(out.data(), frames);
    return out;
  }
  // True while anything sounded in the next `frames` frames.
  bool sounding(int64_t frames) {
    std::vector<float> out(size_t(frames) * 2);
    return device_->render(out.data(), frames);
  }
  // Offline frame `frame`, channel `c`.
  float offline(int64_t frame, int c) const { return offline_[size_t(2 * frame + c)]; }

  // Every track on `frame`, in the same play state.
  void expect_on(int64_t frame, bool playing, const char* when) {
    for (int t = 0; t < kTracks; ++t) {
      EXPECT_EQ(group_[size_t(t)]->current_position_frames(), frame) << when << ", track " << t;
      EXPECT_EQ(group_[size_t(t)]->is_playing(), playing) << when << ", track " << t;
    }
  }

 private:
  std::shared_ptr<SoundDevice> device_;
  std::vector<std::shared_ptr<SoundBuffer>> buffers_;
  std::vector<SoundBuffer*> group_;
  std::vector<StereoGain> gains_;
  std::vector<float> offline_;
};

// Output frames [from, out's end) equal the offline mix from `song_frame`, bit for bit.
void expect_offline(const Group& group, const std::vector<float>& out, int64_t from, int64_t song_frame,
                    const char* what) {
  for (int64_t j = from; j < int64_t(out.size() / 2); ++j)
    for (int c = 0; c < 2; ++c)
      ASSERT_EQ(out[size_t(2 * j + c)], group.offline(song_frame + j, c))
          << what << ": output frame " << j << " channel " << c;
}

TEST(SoundSeek, ASeekLandsEveryTrackOnOneFrameAndPlaysTheOfflineMixFromThere) {
  struct Case {
    const char* name;
    int64_t played;  // frames before the seek
    int64_t target;
  };
  const Case cases[] = {{"forward", 1000, 30000}, {"back", 20000, 777}, {"to the start", 5000, 0},
                        {"mid-period", 1234, 40001}, {"to where it is", 3000, 3000}};
  for (const Case& c : cases) {
    Group group(60000);
    group.device().play_group(group.all());
    group.render(c.played);
    group.device().seek_group(group.all(), c.target, /*play=*/true);
    group.expect_on(c.target, true, c.name);
    const auto out = group.render(1024);
    group.expect_on(c.target + 1024, true, c.name);
    // After one ramp the old place has faded out and the new one is in at full level.
    expect_offline(group, out, group.ramp(), c.target, c.name);
  }
}

TEST(SoundSeek, ASeekWhileStoppedSetsWherePlayStarts) {
  Group group(60000);
  group.device().seek_group(group.all(), 12345, /*play=*/false);
  group.expect_on(12345, false, "stopped");
  EXPECT_FALSE(group.sounding(256)) << "nothing sounds";
  group.expect_on(12345, false, "still stopped");
  group.device().play_group(group.all());
  const auto out = group.render(700);
  expect_offline(group, out, 0, 12345, "play after a seek");  // a plain Play starts at full level
}

// A crossfade of the same steady sound with itself is flat: a seek neither dips nor clicks.
TEST(SoundSeek, ASeekWhilePlayingNeitherDipsNorClicks) {
  Group group(60000, /*constant=*/true);
  group.device().play_group(group.all());
  const float steady_left = group.render(500)[998];
  for (int64_t target : {100, 50000, 7, 20000}) {
    group.device().seek_group(group.all(), target, true);
    const auto out = group.render(300);
    for (size_t i = 0; i < out.size(); i += 2) ASSERT_NEAR(out[i], steady_left, 1e-6f) << "seek to " << target;
  }
}

TEST(SoundSeek, FloodedSeeksLandOnTheLastOneAndNeverCrossAStop) {
  Group group(60000);
  group.device().play_group(group.all());
  group.render(256);
  // More than the queue holds before anything renders: the rest waits, and
  // a newer seek stands in for the one waiting last.
  for (int i = 0; i < 2000; ++i) group.device().seek_group(group.all(), 100 + i, true);
  group.device().stop_group(group.all(), /*rewind=*/true);
  for (int i = 0; i < 2000; ++i) group.device().seek_group(group.all(), 5000 + i, false);
  group.expect_on(6999, false, "as the GUI sees it at once");
  // The GUI thread's polls between periods send what waits.
  for (int period = 0; period < 10; ++period) {
    (void)group.reference().is_playing();
    group.render(256);
  }
  group.expect_on(6999, false, "after the flood");
  group.device().play_group(group.all());
  expect_offline(group, group.render(512), 0, 6999, "play after the flood");
}

TEST(SoundPause, PauseAndResumeLoseAndRepeatNoFrame) {
  struct Case {
    const char* name;
    int64_t played;
    int64_t paused;  // frames rendered while paused; 0: resumed before the next period
  };
  const Case cases[] = {{"long pause", 3001, 5000}, {"pause shorter than the fade", 4410, 100},
                        {"pause and resume in one period", 2500, 0}};
  for (const Case& c : cases) {
    Group group(60000);
    group.device().play_group(group.all());
    group.render(c.played);
    group.device().stop_group(group.all(), /*rewind=*/false);
    group.expect_on(c.played, false, c.name);
    if (c.paused > 0) {
      group.render(c.paused);
      group.expect_on(c.played, false, c.name);
    }
    group.device().resume_group(group.all());
    const auto out = group.render(1000);
    group.expect_on(c.played + 1000, true, c.name);
    expect_offline(group, out, group.ramp(), c.played, c.name);
  }
}

TEST(SoundPause, FinishEndsEveryTrackAsPlayingToTheEndDoes) {
  Group group(10000);
  group.device().play_group(group.all());
  group.render(500);
  group.device().finish_group(group.all());
  group.expect_on(0, false, "finished");
  for (SoundBuffer* buffer : group.all()) EXPECT_TRUE(buffer->reached_end());
  group.render(group.ramp());
  EXPECT_FALSE(group.sounding(64)) << "faded out";
  for (SoundBuffer* buffer : group.all()) EXPECT_TRUE(buffer->reached_end());
}

// Renders `frames` in periods of `period` frames and checks every frame
// outside the crossfades against the offline mix, following the loop's
// arithmetic from `position`. Stops at the first frame that differs.
struct LoopRun {
  int64_t position = 0;
  int64_t wraps = 0;
  bool all_equal = true;
};
LoopRun play_loop_and_check(Group& group, int64_t position, int64_t a, int64_t b, int64_t frames, int64_t period) {
  LoopRun run{position};
  int64_t since_wrap = INT64_MAX / 2;
  for (int64_t done = 0; done < frames; done += period) {
    const auto out = group.render(period);
    for (int64_t j = 0; j < period; ++j) {
      if (run.position >= b) {
        run.position = a;
        since_wrap = 0;
        ++run.wraps;
      }
      for (int c = 0; c < 2 && since_wrap >= group.ramp(); ++c) {
        if (out[size_t(2 * j + c)] == group.offline(run.position, c)) continue;
        ADD_FAILURE() << "frame " << done + j << " at song frame " << run.position << " after " << run.wraps
                      << " wraps";
        run.all_equal = false;
        return run;
      }
      ++run.position;
      ++since_wrap;
    }
  }
  return run;
}

TEST(SoundLoop, ALoopPlaysTheOfflineMixOfAToBRepeatedWithoutDriftOver100Wraps) {
  struct Case {
    const char* name;
    int64_t start, a, b, period;
  };
  const Case cases[] = {
      {"from before A", 1000, 2000, 3237, 256},
      {"odd period", 2500, 2000, 3237, 173},
      {"period longer than the loop", 0, 500, 1100, 4096},
      {"to the end of the data", 7000, 8000, 12000, 256},
  };
  for (const Case& c : cases) {
    Group group(12000);
    group.device().seek_group(group.all(), c.start, false);
    group.device().set_loop(group.all(), group.reference(), c.a, c.b);
    group.device().play_group(group.all());
    const int64_t frames = c.a - c.start + 101 * (c.b - c.a);
    const LoopRun run = play_loop_and_check(group, c.start, c.a, c.b, frames, c.period);
    EXPECT_TRUE(run.all_equal) << c.name;
    EXPECT_GE(run.wraps, 100) << c.name;
    group.expect_on(run.position, true, c.name);
    for (SoundBuffer* buffer : group.all()) EXPECT_FALSE(buffer->reached_end()) << c.name;
  }
}

TEST(SoundLoop, ALoopSetBeyondItsEndWrapsAtOnceAndAClearedOneGoesStraightOn) {
  Group group(20000);
  group.device().play_group(group.all());
  group.render(5000);
  group.device().set_loop(group.all(), group.reference(), 1000, 3000);
  auto out = group.render(600);
  group.expect_on(1600, true, "wrapped at once");
  expect_offline(group, out, group.ramp(), 1000, "after the wrap");

  group.device().set_loop(group.all(), group.reference(), 0, 0);
  group.render(1400);  // to B
  out = group.render(2000);
  group.expect_on(5000, true, "through B");
  expect_offline(group, out, 0, 3000, "past B, straight on");
}

// A wrap moves a steady sound onto itself: flat across the wrap.
TEST(SoundLoop, AWrapNeitherDipsNorClicks) {
  Group group(20000, /*constant=*/true);
  group.device().set_loop(group.all(), group.reference(), 100, 700);
  group.device().play_group(group.all());
  const auto first = group.render(256);
  const float steady = first[2 * 255];
  for (int i = 0; i < 20; ++i) {
    const auto out = group.render(256);
    for (size_t k = 0; k < out.size(); k += 2) ASSERT_NEAR(out[k], steady, 1e-6f) << "period " << i;
  }
}

// Random seeks, loops, pauses and level changes, in random periods: at the
// end every track is on one frame, and the song still ends.
TEST(SoundLoop, AnyMixOfSeeksLoopsPausesAndLevelsLeavesEveryTrackOnOneFrame) {
  std::mt19937 random(16);
  Group group(44100);
  bool playing = false;
  for (int step = 0; step < 3000; ++step) {
    switch (random() % 7) {
      case 0: group.device().seek_group(group.all(), int64_t(random() % 44100), playing); break;
      case 1: {
        const int64_t a = int64_t(random() % 40000);
        group.device().set_loop(group.all(), group.reference(), a, a + 300 + int64_t(random() % 4000));
        break;
      }
      case 2: group.device().set_loop(group.all(), group.reference(), 0, 0); break;
      case 3:
        if (playing) group.device().stop_group(group.all(), false);
        else group.device().resume_group(group.all());
        playing = !playing;
        break;
      case 4: (void)group.all()[random() % kTracks]->set_volume(-int32_t(random() % 3000)); break;
      default: group.render(1 + int64_t(random() % 700)); break;
    }
    if (group.reference().reached_end()) {
      group.device().seek_group(group.all(), 0, false);
      playing = false;
    }
  }
  group.render(1000);
  const int64_t frame = group.reference().current_position_frames();
  for (SoundBuffer* buffer : group.all()) EXPECT_EQ(buffer->current_position_frames(), frame);
  group.device().set_loop(group.all(), group.reference(), 0, 0);
  group.device().resume_group(group.all());
  for (int i = 0; i < 200 && !group.reference().reached_end(); ++i) group.render(256);
  for (SoundBuffer* buffer : group.all()) EXPECT_TRUE(buffer->reached_end());
}

// ---- A count-in: a lead (the clicks) from its start, the group after it ----

// A lead whose every frame differs, silent at both ends as a count-in is.
std::shared_ptr<const SampleData> lead_track(int64_t frames, bool silent = false) {
  return testing::memory_track(frames, "lead.wav", [frames, silent](int64_t i) {
    if (silent || i == 0 || i == frames - 1) return int16_t(0);
    return int16_t(((i * 53) % 2001 - 1000) * 3);
  });
}

// Renders `frames` in periods of `period` (the last one shorter) into one take.
std::vector<float> render_in_periods(Group& group, int64_t frames, int64_t period) {
  std::vector<float> take;
  for (int64_t done = 0; done < frames; done += period) {
    const auto out = group.render(std::min(period, frames - done));
    take.insert(take.end(), out.begin(), out.end());
  }
  return take;
}

TEST(SoundCountIn, TheGroupComesInExactlyDelayFramesAfterTheLeadsFirstFrame) {
  struct Case {
    const char* name;
    int64_t played;  // frames played before the count-in; -1: stopped
    int64_t at, delay, period;
  };
  const Case cases[] = {
      {"stopped, from the start", -1, 0, 7000, 256},
      {"while playing, odd periods", 3000, 20000, 4411, 173},
      {"a wait shorter than a period", 500, 9000, 100, 1024},
      {"a wait across the engine's chunks", 2000, 30001, 9999, 4096},
      {"back to where it plays", 4000, 4000, 2048, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group group(60000);
    auto lead = group.device().create_buffer(lead_track(c.delay));
    if (c.played >= 0) {
      group.device().play_group(group.all());
      group.render(c.played);
    }
    group.device().play_group_after(group.all(), c.at, c.delay, lead.get());
    group.expect_on(c.at, true, "as sent");
    const auto out = render_in_periods(group, c.delay, c.period);
    group.expect_on(c.at, true, "still and waiting through the count-in");
    // The lead alone, once what played before has faded out.
    for (int64_t j = c.played >= 0 ? group.ramp() : 0; j < c.delay; ++j) {
      const float lead_sample = float(lead->data().int16_samples[size_t(j)]) / 32768.0f;
      ASSERT_EQ(out[size_t(2 * j)], lead_sample) << "frame " << j;
      ASSERT_EQ(out[size_t(2 * j + 1)], lead_sample) << "frame " << j;
    }
    const auto after = group.render(2000);
    group.expect_on(c.at + 2000, true, "in");
    EXPECT_FALSE(lead->is_playing()) << "the lead played to its end";
    // The group's first frame is the lead's length after the lead's first:
    // its fade-in's first step (unless what played before still fades out
    // over it), then the offline mix from one ramp on.
    for (int ch = 0; ch < 2 && (c.played < 0 || c.delay >= group.ramp()); ++ch) {
      EXPECT_NE(after[size_t(ch)], 0.0f);
      EXPECT_NEAR(after[size_t(ch)], group.offline(c.at, ch) / float(group.ramp()), 1e-6f);
    }
    expect_offline(group, after, group.ramp(), c.at, c.name);
  }
}

// A steady sound counted in: silence to the seam, then a rise of one ramp in
// equal steps to the steady level, no step anywhere.
TEST(SoundCountIn, TheSeamRisesOutOfSilenceWithoutAStep) {
  Group group(60000, /*constant=*/true);
  group.device().play_group(group.all());
  const float steady = group.render(600)[2 * 599];
  auto lead = group.device().create_buffer(lead_track(3000, /*silent=*/true));
  group.device().play_group_after(group.all(), 10000, 3000, lead.get());
  const auto out = render_in_periods(group, 3000 + 3 * group.ramp(), 256);
  float largest_step = 0.0f;
  for (size_t k = 2; k < out.size(); k += 2) largest_step = std::max(largest_step, std::abs(out[k] - out[k - 2]));
  EXPECT_LE(largest_step, steady / float(group.ramp()) * 1.001f) << "the fade-out before and the fade-in after";
  EXPECT_EQ(out[2 * (3000 - 1)], 0.0f);
  EXPECT_GT(out[2 * 3000], 0.0f);
  EXPECT_NEAR(out[out.size() - 2], steady, 1e-6f);
}

TEST(SoundCountIn, AStopInTheWaitEndsItAndASeekMovesWhereTheGroupComesIn) {
  {
    Group group(60000);
    group.device().play_group_after(group.all(), 5000, 8000, nullptr);
    group.render(1000);
    group.device().stop_group(group.all(), /*rewind=*/false);
    group.expect_on(5000, false, "paused in the wait");
    EXPECT_FALSE(group.sounding(256));
    group.device().resume_group(group.all());
    const auto out = group.render(1000);
    group.expect_on(6000, true, "resumed at once");
    expect_offline(group, out, group.ramp(), 5000, "after the resume");
  }
  {
    Group group(60000);
    group.device().play_group_after(group.all(), 5000, 8000, nullptr);
    group.render(1000);
    group.device().seek_group(group.all(), 20000, /*play=*/true);
    const auto waiting = group.render(7000);
    for (float v : waiting) ASSERT_EQ(v, 0.0f) << "still waiting";
    group.expect_on(20000, true, "moved, still waiting");
    const auto out = group.render(1000);
    group.expect_on(21000, true, "came in where it was moved");
    expect_offline(group, out, group.ramp(), 20000, "after the wait");
  }
}

}  // namespace
}  // namespace lumetta::sound
