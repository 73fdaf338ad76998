// The live output on a real sound server: a private PulseAudio with a null
// sink, started, killed and started again by its own PID. SDL chooses its
// driver as it would on a desktop (no SDL_AUDIODRIVER).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "sound/device/sound_device.h"
#include "tests/support/private_pulse.h"
#include "tests/support/wav_fixture.h"

// SDL's pulseaudio driver and libpulse lose a few small blocks in their own
// threads when a server comes and goes (device lists, sink queries). This
// program alone lets them pass the leak check; the disk-driver tests still
// hold SDL to it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\nleak:libSDL2-2.0.so\n"; }

namespace lumetta::sound {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::wait_until;

// The private server, and the number of streams it plays.
class PrivatePulse : public testing::PrivatePulse {
 public:
  using testing::PrivatePulse::PrivatePulse;

  int sink_inputs() const {
    const std::string out = client_output("pactl list short sink-inputs");
    return int(std::count(out.begin(), out.end(), '\n'));
  }
};

std::shared_ptr<const SampleData> tone(double seconds, double hz) {
  auto data = std::make_shared<SampleData>();
  data->file_name = "tone";
  data->channels = 1;
  data->frames = int64_t(seconds * 44100);
  data->file_sample_rate_hz = 44100;
  data->file_frames = data->frames;
  data->file_bytes_per_frame = 2;
  data->int16_samples.reset(new int16_t[size_t(data->frames)]);
  for (int64_t i = 0; i < data->frames; ++i)
    data->int16_samples[i] = int16_t(8000 * std::sin(2 * M_PI * hz * double(i) / 44100.0));
  return data;
}

double seconds_at(const SoundBuffer& buffer) { return double(buffer.current_position_bytes()) / 2.0 / 44100.0; }

class SoundPulseOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivatePulse::installed()) GTEST_SKIP() << "pulseaudio is not installed";
    server_ = std::make_unique<PrivatePulse>(dir_.path());
  }

  void play(SoundDevice& device, std::vector<std::shared_ptr<SoundBuffer>>& buffers) {
    std::vector<SoundBuffer*> group;
    for (auto& b : buffers) group.push_back(b.get());
    device.play_group(group);
  }

  testing::TempDir dir_;
  std::unique_ptr<PrivatePulse> server_;
};

TEST_F(SoundPulseOutput, NoStreamWhileNothingPlaysAndPlayOpensOne) {
  ASSERT_TRUE(server_->start());
  auto device = SoundDevice::open_output();
  ASSERT_TRUE(device->wait_for_first_output_try(5s));
  EXPECT_EQ(device->output_state(), OutputState::Playing);
  EXPECT_EQ(device->driver_name(), "pulseaudio");
  EXPECT_FALSE(device->is_silent());

  // Loaded and stopped: the stream closes and the server has nothing to feed.
  std::vector<std::shared_ptr<SoundBuffer>> buffers{device->create_buffer(tone(5, 440))};
  ASSERT_TRUE(wait_until([&] { return device->output_state() == OutputState::Idle; }, 8s));
  EXPECT_EQ(server_->sink_inputs(), 0);

  // Play: a stream again, and the song moves.
  const auto pressed = Clock::now();
  play(*device, buffers);
  ASSERT_TRUE(wait_until([&] { return buffers[0]->current_position_bytes() > 0; }, 3s));
  const auto moving = Clock::now() - pressed;
  EXPECT_EQ(device->output_state(), OutputState::Playing);
  EXPECT_EQ(server_->sink_inputs(), 1);
  std::printf("Play to the first mixed period after idle: %.1f ms\n",
              std::chrono::duration<double, std::milli>(moving).count());

  buffers[0]->stop();
  ASSERT_TRUE(wait_until([&] { return device->output_state() == OutputState::Idle; }, 8s));
  EXPECT_EQ(server_->sink_inputs(), 0);
}

TEST_F(SoundPulseOutput, ALostServerIsBridgedByTheClockAndTheSoundComesBack) {
  ASSERT_TRUE(server_->start());
  auto device = SoundDevice::open_output();
  ASSERT_TRUE(device->wait_for_first_output_try(5s));
  std::vector<OutputState> told;
  std::mutex told_mutex;
  device->set_output_status_callback([&](OutputState state) {
    std::lock_guard lock(told_mutex);
    told.push_back(state);
  });
  std::vector<std::shared_ptr<SoundBuffer>> buffers{device->create_buffer(tone(60, 440)),
                                                    device->create_buffer(tone(60, 660))};
  play(*device, buffers);
  // A null sink just started may take the first buffer and then ask for
  // nothing for a second or two before it plays at its pace; a loaded
  // machine (or a sanitizer build) stretches that.
  ASSERT_TRUE(wait_until([&] { return seconds_at(*buffers[0]) > 0.5; }, 15s));

  // The server dies mid-song.
  const auto killed = Clock::now();
  server_->stop();
  ASSERT_TRUE(wait_until([&] { return device->output_state() == OutputState::Lost; }, 3s));
  EXPECT_LT(Clock::now() - killed, 1s);
  EXPECT_TRUE(device->is_silent());
  EXPECT_FALSE(device->fallback_reason().empty());

  // The song goes on in real time, every track together.
  const double at_loss = seconds_at(*buffers[0]);
  const auto measured_from = Clock::now();
  std::this_thread::sleep_for(2s);
  const double moved = seconds_at(*buffers[0]) - at_loss;
  const double elapsed = std::chrono::duration<double>(Clock::now() - measured_from).count();
  EXPECT_NEAR(moved, elapsed, 0.1);
  EXPECT_EQ(buffers[0]->current_position_bytes(), buffers[1]->current_position_bytes());

  // The server is back: the song moves onto it by itself, where it was.
  ASSERT_TRUE(server_->start());
  const double before_return = seconds_at(*buffers[0]);
  ASSERT_TRUE(wait_until([&] { return device->output_state() == OutputState::Playing; }, 5s));
  EXPECT_FALSE(device->is_silent());
  EXPECT_GE(seconds_at(*buffers[0]), before_return);
  EXPECT_TRUE(buffers[0]->is_playing());
  EXPECT_EQ(buffers[0]->current_position_bytes(), buffers[1]->current_position_bytes());
  EXPECT_TRUE(wait_until([&] { return server_->sink_inputs() == 1; }, 3s));
  std::lock_guard lock(told_mutex);
  EXPECT_EQ(told, (std::vector<OutputState>{OutputState::Lost, OutputState::Playing}));
}

TEST_F(SoundPulseOutput, NoServerAtStartThenOneStarts) {
  auto device = SoundDevice::open_output();
  ASSERT_TRUE(device->wait_for_first_output_try(5s));
  EXPECT_EQ(device->output_state(), OutputState::Silent);
  EXPECT_TRUE(device->is_silent());
  std::vector<std::shared_ptr<SoundBuffer>> buffers{device->create_buffer(tone(30, 440))};
  play(*device, buffers);
  ASSERT_TRUE(wait_until([&] { return seconds_at(*buffers[0]) > 0.2; }, 3s)) << "plays on the clock";

  ASSERT_TRUE(server_->start());
  ASSERT_TRUE(wait_until([&] { return device->output_state() == OutputState::Playing; }, 5s));
  EXPECT_EQ(device->driver_name(), "pulseaudio");
  EXPECT_TRUE(wait_until([&] { return server_->sink_inputs() == 1; }, 3s));
}

// A server that hangs mid-song holds SDL's close of its stream: the device is
// gone within a second all the same, and the manager left behind is told.
TEST_F(SoundPulseOutput, ClosingOnAHungServerReturnsWithinASecond) {
  ASSERT_TRUE(server_->start());
  auto device = SoundDevice::open_output();
  ASSERT_TRUE(device->wait_for_first_output_try(5s));
  ASSERT_EQ(device->output_state(), OutputState::Playing);
  std::vector<std::shared_ptr<SoundBuffer>> buffers{device->create_buffer(tone(30, 440))};
  play(*device, buffers);
  ASSERT_TRUE(wait_until([&] { return seconds_at(*buffers[0]) > 0.2; }, 15s));

  server_->freeze(true);
  const auto closing = Clock::now();
  buffers.clear();
  device.reset();
  const auto took = Clock::now() - closing;
  std::printf("close on a hung server: %.0f ms (abandoned: %d)\n",
              std::chrono::duration<double, std::milli>(took).count(), int(output_thread_abandoned()));
  EXPECT_LT(took, 1s);
  // Let it go, so the manager finishes before the server is killed.
  server_->freeze(false);
}

}  // namespace
}  // namespace lumetta::sound
