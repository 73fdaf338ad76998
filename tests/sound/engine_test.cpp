// The hand-over between the GUI thread and the render side: changes made while
// another thread renders, voices dropped while they play, bursts of changes
// bigger than the queue, and what render() says about silence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "sound/engine/mix_engine.h"
#include "sound/device/sound_device.h"
#include "tests/support/memory_track.h"

namespace lumetta::sound {
namespace {

using namespace std::chrono_literals;

// A mono 16-bit track of `frames` frames at one level, made in memory.
// `on_free` runs where the last reference goes.
std::shared_ptr<const SampleData> track(int64_t frames, int16_t level, std::function<void()> on_free = {}) {
  return std::shared_ptr<const SampleData>(
      testing::memory_track(frames, "track.wav", [level](int64_t) { return level; }).release(),
      [on_free](const SampleData* d) {
        if (on_free) on_free();
        delete d;
      });
}

// Renders periods on its own thread, as the output does, until destroyed;
// hands each period to `check` on that thread.
class RenderThread {
 public:
  explicit RenderThread(SoundDevice& device, std::function<void(const std::vector<float>&)> check = {},
                        std::chrono::microseconds pause = {})
      : thread_([this, &device, check, pause] {
          std::vector<float> out(2 * kPeriodFrames);
          while (!done_.load()) {
            device.render(out.data(), kPeriodFrames);
            if (check) check(out);
            periods_.fetch_add(1);
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
          }
        }) {}
  ~RenderThread() {
    done_ = true;
    thread_.join();
  }
  // Waits (on the calling thread) until `count` more periods are rendered.
  void wait_periods(int64_t count) const {
    const int64_t until = periods_.load() + count;
    while (periods_.load() < until) std::this_thread::yield();
  }
  static constexpr int64_t kPeriodFrames = 256;

 private:
  std::atomic<bool> done_{false};
  std::atomic<int64_t> periods_{0};
  std::thread thread_;
};

// Twelve tracks at 1/16 each: the whole group sums to exactly 0.75, half of
// it to 0.375, so a group split across periods shows in the output.
TEST(SoundEngineThreads, AGroupChangedWhileRenderingIsHeardWholeOnAPeriodStart) {
  auto device = SoundDevice::open_offline();
  const int ramp = device->ramp_frames();
  std::vector<std::shared_ptr<SoundBuffer>> buffers;
  std::vector<SoundBuffer*> group;
  for (int t = 0; t < 12; ++t) {
    buffers.push_back(device->create_buffer(track(44100, 2048)));
    group.push_back(buffers.back().get());
  }

  // Checked on the render thread, sample by sample, across periods.
  enum class Phase { Silent, Playing, Fading } phase = Phase::Silent;
  float previous = 0.0f;
  int fade_frames = 0;
  std::atomic<int> starts{0}, faults{0};
  std::string first_fault;
  auto check = [&](const std::vector<float>& out) {
    for (int64_t i = 0; i < RenderThread::kPeriodFrames; ++i) {
      const float v = out[size_t(2 * i)];
      bool ok = out[size_t(2 * i + 1)] == v;
      switch (phase) {
        case Phase::Silent:
          if (v != 0.0f) {
            ok = ok && v == 0.75f && i == 0;  // all twelve, on the first frame of a period
            phase = Phase::Playing;
            starts.fetch_add(1);
          }
          break;
        case Phase::Playing:
          if (v == 0.0f) phase = Phase::Silent;  // all twelve ended together
          else if (v != 0.75f) {
            ok = ok && i == 0 && v < 0.75f;  // all twelve stopped on one frame
            phase = Phase::Fading;
            fade_frames = 1;
          }
          break;
        case Phase::Fading:
          ok = ok && v <= previous && ++fade_frames <= ramp;
          if (v == 0.0f) phase = Phase::Silent;
          break;
      }
      if (!ok && faults.fetch_add(1) == 0)
        first_fault = "frame " + std::to_string(i) + " value " + std::to_string(v);
      previous = v;
    }
  };

  {
    RenderThread render(*device, check);
    for (int round = 0; round < 60; ++round) {
      device->play_group(group);
      render.wait_periods(2);
      device->stop_group(group, /*rewind=*/round % 2 == 0);
      render.wait_periods(2 + ramp / RenderThread::kPeriodFrames);
    }
  }
  EXPECT_EQ(faults.load(), 0) << first_fault;
  EXPECT_EQ(starts.load(), 60);
}

// Levels set from the GUI thread while another renders land whole: once the
// render side has taken them, the output is exactly the new mix.
TEST(SoundEngineThreads, LevelsSetWhileRenderingEndOnTheirTargets) {
  auto device = SoundDevice::open_offline();
  std::vector<std::shared_ptr<SoundBuffer>> buffers;
  std::vector<SoundBuffer*> group;
  for (int t = 0; t < 4; ++t) {
    buffers.push_back(device->create_buffer(track(60 * 44100, 8192)));  // 0.25 each, for a minute
    group.push_back(buffers.back().get());
  }
  std::atomic<float> last_left{0.0f}, last_right{0.0f};
  // Paced, so the tracks outlast the test on a busy machine.
  RenderThread render(
      *device,
      [&](const std::vector<float>& out) {
        last_left = out[out.size() - 2];
        last_right = out[out.size() - 1];
      },
      200us);
  device->play_group(group);
  const int ramp_periods = device->ramp_frames() / int(RenderThread::kPeriodFrames) + 2;
  struct Mix {
    int32_t volume[4];
    int32_t pan[4];
    float left, right;
  };
  const Mix mixes[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 1.0f, 1.0f},
      {{0, -10000, 0, -10000}, {0, 0, 0, 0}, 0.5f, 0.5f},
      {{0, 0, -10000, -10000}, {-10000, 10000, 0, 0}, 0.25f, 0.25f},
      {{0, 0, 0, 0}, {-10000, -10000, -10000, 0}, 1.0f, 0.25f},
  };
  for (int round = 0; round < 20; ++round) {
    for (const Mix& mix : mixes) {
      for (int t = 0; t < 4; ++t) {
        ASSERT_TRUE(buffers[size_t(t)]->set_volume(mix.volume[t]).ok());
        ASSERT_TRUE(buffers[size_t(t)]->set_pan(mix.pan[t]).ok());
      }
      render.wait_periods(ramp_periods);
      ASSERT_EQ(last_left.load(), mix.left) << "round " << round;
      ASSERT_EQ(last_right.load(), mix.right) << "round " << round;
    }
  }
}

// A buffer dropped while it plays leaves the mix at once; its voice and its
// samples are freed on the GUI thread, never by the render side.
TEST(SoundEngineThreads, ADroppedBufferIsFreedOnTheGuiThread) {
  auto device = SoundDevice::open_offline();
  auto keeper = device->create_buffer(track(100, 0));
  const auto gui = std::this_thread::get_id();
  RenderThread render(*device);
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> freed{false};
    std::thread::id freed_on;
    auto buffer = device->create_buffer(track(10 * 44100, 1000, [&] {
      freed_on = std::this_thread::get_id();
      freed = true;
    }));
    buffer->play();
    render.wait_periods(2);  // playing in the render side's hands
    buffer.reset();
    // Any later call on the GUI thread frees it, once no period holds it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!freed && std::chrono::steady_clock::now() < deadline) {
      (void)keeper->is_playing();
      std::this_thread::yield();
    }
    ASSERT_TRUE(freed) << "round " << round;
    ASSERT_EQ(freed_on, gui) << "round " << round;
  }
}

TEST(SoundEngine, ABufferDroppedWhileNothingRendersIsFreedAtOnce) {
  auto device = SoundDevice::open_offline();
  bool freed = false;
  auto buffer = device->create_buffer(track(1000, 1000, [&] { freed = true; }));
  buffer->play();
  buffer.reset();
  EXPECT_TRUE(freed);
}

// Changes sent faster than the render side takes them wait, in order, on the
// GUI side: the GUI thread never waits, and no change is lost. While they
// wait, a newer level or position stands in for an older one of the same
// voice, but never across a play or stop of it, so a flood stays small.
TEST(SoundEngine, ABurstBiggerThanTheQueueWaitsInOrderAndStaysSmall) {
  MixEngine engine(100);
  Voice* voice = engine.add(track(100000, 16384));  // 0.5
  auto send = [&](CommandKind kind, int64_t position = 0, float gain = 0.0f) {
    const Command command = engine.command(*voice, kind, position, {gain, gain});
    engine.send({&command, 1});
  };
  const auto capacity = int64_t(CommandQueue::kCapacity);
  for (int64_t i = 0; i < 5 * capacity; ++i) send(CommandKind::SetPosition, i);
  for (int i = 0; i < 100000; ++i) send(CommandKind::SetGain, 0, float(i % 4) / 4.0f);
  send(CommandKind::SetGain, 0, 0.0f);
  send(CommandKind::Play);
  for (int i = 0; i < 100000; ++i) send(CommandKind::SetGain, 0, float(i % 4) / 4.0f);
  send(CommandKind::SetGain, 0, 1.0f);
  EXPECT_EQ(engine.waiting_commands(), 4u) << "the last position, silence, the play, the last level";
  EXPECT_TRUE(engine.state(*voice).playing) << "the GUI sees its changes at once";
  EXPECT_EQ(engine.state(*voice).position_frames, 5 * capacity - 1);

  // The first period takes what the queue held, first to last; the rest goes
  // in as soon as the GUI thread calls again.
  std::vector<float> out(2);
  engine.render(out.data(), 1);
  EXPECT_EQ(engine.published(*voice).position_frames, capacity - 1);
  EXPECT_EQ(out[0], 0.0f);
  engine.tidy();
  EXPECT_EQ(engine.waiting_commands(), 0u);
  // The rest in one period: silence while stopped, then the play, then a
  // level that glides up from that silence (it came after the play).
  EXPECT_TRUE(engine.render(out.data(), 1));
  EXPECT_NEAR(out[0], 0.5f / 100.0f, 1e-6f);
  EXPECT_EQ(engine.state(*voice).position_frames, 5 * capacity);
  EXPECT_GE(voice->published_seq.load(), voice->sent_seq) << "all applied";
}

// Through the buffers: a burst of changes to twelve tracks, then a group start,
// all sent before anything renders, play exactly as the last of them say.
TEST(SoundEngine, ABurstEndsAsItsLastChangesSay) {
  auto device = SoundDevice::open_offline();
  std::vector<std::shared_ptr<SoundBuffer>> buffers;
  std::vector<SoundBuffer*> group;
  for (int t = 0; t < 12; ++t) {
    buffers.push_back(device->create_buffer(track(10000, 2048)));
    group.push_back(buffers.back().get());
  }
  for (int i = 0; i < 1000; ++i) {
    for (int t = 0; t < 12; ++t) {
      auto& buffer = *buffers[size_t(t)];
      ASSERT_TRUE(buffer.set_current_position(uint64_t(2 * ((i + t) % 5000))).ok());
      ASSERT_TRUE(buffer.set_volume(i % 2 == 0 ? kVolumeMin : kVolumeMax).ok());
      ASSERT_TRUE(buffer.set_pan(t < 6 ? kPanLeft : kPanRight).ok());
    }
  }
  device->play_group(group);
  for (int t = 0; t < 12; ++t) {
    EXPECT_TRUE(buffers[size_t(t)]->is_playing());
    EXPECT_EQ(buffers[size_t(t)]->current_position_bytes(), uint64_t(2 * ((999 + t) % 5000)));
  }
  // A GUI call between periods sends what waited; the group goes last.
  std::vector<float> out(2 * 16);
  bool started = false;
  for (int period = 0; period < 1000 && !started; ++period) {
    device->render(out.data(), 16);
    started = out[0] != 0.0f;
    if (started) {
      EXPECT_EQ(out[0], 0.375f) << "six tracks on the left, at full volume, together";
      EXPECT_EQ(out[1], 0.375f);
    } else {
      (void)buffers[0]->is_playing();
    }
  }
  ASSERT_TRUE(started);
  for (int t = 0; t < 12; ++t)
    EXPECT_EQ(buffers[size_t(t)]->current_position_bytes(), uint64_t(2 * ((999 + t) % 5000) + 2 * 16));
}

// A slot freed by a dropped voice may serve a new one at once; changes still
// queued for the old voice do not reach the new one.
TEST(SoundEngine, ChangesForADroppedVoiceNeverReachItsSuccessor) {
  MixEngine engine(220);
  Voice* old_voice = engine.add(track(1000, 1000));
  const Command commands[] = {engine.command(*old_voice, CommandKind::SetPosition, 500),
                              engine.command(*old_voice, CommandKind::Play)};
  engine.send(commands);
  engine.remove(old_voice);
  Voice* voice = engine.add(track(1000, 1000));
  ASSERT_EQ(voice->slot, commands[0].slot) << "the slot is reused";
  std::vector<float> out(2 * 10);
  EXPECT_FALSE(engine.render(out.data(), 10));
  EXPECT_FALSE(engine.state(*voice).playing);
  EXPECT_EQ(engine.state(*voice).position_frames, 0);
  EXPECT_EQ(out[0], 0.0f);
}

// render() is true while anything plays or fades out, so the output can be
// closed while it is false.
TEST(SoundEngine, RenderSaysWhenThePeriodWasSilence) {
  auto device = SoundDevice::open_offline();
  const int ramp = device->ramp_frames();
  std::vector<float> out(2 * 1024);
  EXPECT_FALSE(device->render(out.data(), 256)) << "no buffers";
  auto buffer = device->create_buffer(track(1000, 2048));
  EXPECT_FALSE(device->render(out.data(), 256)) << "a stopped buffer";

  ASSERT_TRUE(buffer->set_volume(kVolumeMin).ok());
  buffer->play();
  EXPECT_TRUE(device->render(out.data(), 256)) << "playing, if muted";
  EXPECT_TRUE(device->render(out.data(), 1000)) << "plays to its end in this period";
  EXPECT_FALSE(buffer->is_playing());
  EXPECT_FALSE(device->render(out.data(), 256)) << "ended";

  ASSERT_TRUE(buffer->set_volume(kVolumeMax).ok());
  buffer->play();
  device->render(out.data(), 10);
  buffer->stop();
  EXPECT_TRUE(device->render(out.data(), ramp / 2)) << "fading out";
  EXPECT_TRUE(device->render(out.data(), ramp - ramp / 2)) << "still fading out";
  EXPECT_FALSE(device->render(out.data(), 256)) << "faded out";
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_FALSE(device->render(out.data(), 0));
}

// One ramp type for level changes and stop fades: equal steps, landing exactly
// on the target, and a jump ends a glide at once.
TEST(SoundEngine, ARampGlidesInEqualStepsOntoItsTarget) {
  struct Case {
    float from, to;
    int frames;
  };
  for (const Case c : {Case{0.0f, 1.0f, 220}, Case{1.0f, 0.0f, 220}, Case{0.3f, 0.7f, 7}, Case{0.5f, 0.5f, 10},
                       Case{0.25f, 1.0f, 1}}) {
    Ramp ramp(c.from);
    ramp.glide_to(c.to, c.frames);
    float previous = c.from;
    for (int i = 0; i < c.frames; ++i) {
      ASSERT_TRUE(ramp.moving());
      const float v = ramp.next();
      EXPECT_NEAR(v - previous, (c.to - c.from) / float(c.frames), 1e-6f) << c.from << " -> " << c.to << " at " << i;
      previous = v;
    }
    EXPECT_FALSE(ramp.moving());
    EXPECT_EQ(ramp.value(), c.to);
  }
  Ramp ramp(1.0f);
  ramp.glide_to(0.0f, 100);
  ramp.next();
  ramp.jump_to(0.5f);
  EXPECT_FALSE(ramp.moving());
  EXPECT_EQ(ramp.value(), 0.5f);
  EXPECT_EQ(ramp.target(), 0.5f);
}

}  // namespace
}  // namespace lumetta::sound
