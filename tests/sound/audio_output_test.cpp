// The output's clock and state machine, against a stand-in device whose
// loss and return the test controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "sound/output/audio_output.h"
#include "tests/support/fake_output.h"
#include "tests/support/wait_until.h"

namespace lumetta::sound {
namespace {

using testing::FakeBackend;
using testing::FakeDeviceControl;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::wait_until;

// A mix that counts what is pulled, says whether it is "playing", and
// notices two pulls at once.
struct CountingMix {
  std::atomic<int64_t> frames{0};
  std::atomic<bool> playing{true};
  std::atomic<int> in_flight{0};
  std::atomic<int> overlaps{0};
  std::atomic<int64_t> first_pull_ns{0};
  float level = 0.5f;

  MixPull source() {
    return [this](float* out, int64_t n) {
      if (in_flight.fetch_add(1) != 0) overlaps.fetch_add(1);
      int64_t expected = 0;
      first_pull_ns.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
      const bool on = playing.load();
      std::fill(out, out + 2 * n, on ? level : 0.0f);
      if (on) frames.fetch_add(n);
      in_flight.fetch_sub(1);
      return on;
    };
  }
};

// Waits a test can see through in a few hundred milliseconds.
OutputSettings quick_settings() {
  OutputSettings settings;
  settings.timings.idle_grace = 200ms;
  settings.timings.retry_interval = 100ms;
  settings.timings.stall_limit = 600ms;
  return settings;
}

struct SoundLiveOutput : ::testing::Test {
  std::shared_ptr<FakeDeviceControl> device = std::make_shared<FakeDeviceControl>();
  CountingMix mix;
  std::unique_ptr<AudioOutput> output;

  // Starts the output and waits for its first attempt, so the state means something.
  void start(OutputSettings settings = quick_settings()) {
    output = std::make_unique<AudioOutput>(mix.source(), settings, std::make_unique<FakeBackend>(device));
    ASSERT_TRUE(output->wait_for_first_try(2s));
  }
  void TearDown() override {
    output.reset();
    EXPECT_EQ(mix.overlaps.load(), 0) << "two threads pulled the mix at once";
  }
};

// ---- The silent clock ----

// The clock renders period k at k periods after its start, by absolute
// deadlines: it can never be ahead of real time by more than the period it
// is about to play, however loaded the machine. It can fall behind for a
// moment when the machine stalls, but catches up at once, so the best of a
// few late readings is close to on time. A clock 5 % off would be 150 ms out
// after 3 s, far past either bound.
TEST_F(SoundLiveOutput, TheSilentClockKeepsRealTime) {
  device->available = false;
  device->retry = false;
  start();
  ASSERT_EQ(output->state(), OutputState::Silent);
  EXPECT_EQ(output->fallback_reason(), "no device here");
  output->wake();
  ASSERT_TRUE(wait_until([&] { return mix.first_pull_ns.load() != 0; }));
  const auto start_time = Clock::time_point(Clock::duration(mix.first_pull_ns.load()));
  constexpr double kRate = 44100.0;
  constexpr double kPeriodFrames = 256.0;

  double most_ahead_frames = -1e9;
  double least_behind_frames = 1e9;  // over the last half second
  const auto end = start_time + 3s;
  while (Clock::now() < end) {
    const int64_t frames = mix.frames.load();
    const double elapsed_s = std::chrono::duration<double>(Clock::now() - start_time).count();
    const double ahead = double(frames) - elapsed_s * kRate;
    most_ahead_frames = std::max(most_ahead_frames, ahead);
    if (end - Clock::now() < 500ms) least_behind_frames = std::min(least_behind_frames, -ahead);
    std::this_thread::sleep_for(7ms);
  }
  // Ahead: one period, and a little for reading the time after the count.
  EXPECT_LE(most_ahead_frames, kPeriodFrames + 0.002 * kRate);
  // Behind at its best moment of the last half second: within 60 ms (2 %).
  EXPECT_LE(least_behind_frames, 0.060 * kRate);
  EXPECT_EQ(device->opens.load(), 0) << "a silent driver chosen on purpose is not tried again";
}

TEST_F(SoundLiveOutput, TheSilentClockRestsWhileNothingPlaysAndStartsAtPlay) {
  device->available = false;
  device->retry = false;
  mix.playing = false;
  start();
  std::this_thread::sleep_for(400ms);  // past the grace: the clock rests
  const int64_t rested = mix.frames.load();
  EXPECT_EQ(rested, 0);
  mix.playing = true;
  const auto play = Clock::now();
  output->wake();
  ASSERT_TRUE(wait_until([&] { return mix.frames.load() > 0; }));
  EXPECT_LT(Clock::now() - play, 100ms) << "Play is heard on the clock at once";
}

// ---- Idle close and wake ----

TEST_F(SoundLiveOutput, ClosesWhenNothingPlaysAndOpensAgainAtPlay) {
  mix.playing = false;
  start();
  EXPECT_EQ(output->state(), OutputState::Playing);
  EXPECT_EQ(device->opens.load(), 1);
  // Nothing sounds: after the grace the device closes and the server may idle.
  ASSERT_TRUE(wait_until([&] { return output->state() == OutputState::Idle; }, 2s));
  EXPECT_FALSE(device->open_now.load());
  EXPECT_EQ(device->closes.load(), 1);

  // Play: the device opens again and pulls from the first frame, whole.
  mix.playing = true;
  const int64_t before = mix.frames.load();
  output->wake();
  ASSERT_TRUE(wait_until([&] { return output->state() == OutputState::Playing && mix.frames.load() > before; }, 2s));
  EXPECT_EQ(device->opens.load(), 2);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(device->mutex);
    return !device->first_period.empty();
  }));
  {
    std::lock_guard lock(device->mutex);
    EXPECT_EQ(device->first_period.front(), mix.level) << "no fade-in at a Play: the first frame is exact";
  }

  // A Play within the grace keeps the device open.
  mix.playing = false;
  std::this_thread::sleep_for(100ms);
  mix.playing = true;
  output->wake();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(output->state(), OutputState::Playing);
  EXPECT_EQ(device->opens.load(), 2);
}

// ---- Losing and regaining the output ----

TEST_F(SoundLiveOutput, ALostOutputHandsTheMixToTheClockAndComesBack) {
  std::vector<OutputState> told;
  std::mutex told_mutex;
  start();
  output->set_status_callback([&](OutputState state) {
    std::lock_guard lock(told_mutex);
    told.push_back(state);
  });
  output->wake();
  ASSERT_TRUE(wait_until([&] { return mix.frames.load() > 4410; }));

  // The device goes away mid-song and cannot be opened again for a while.
  device->available = false;
  device->stopped = true;
  const auto lost_at = Clock::now();
  const uint64_t changes = output->state_changes();
  ASSERT_TRUE(wait_until([&] { return output->state() == OutputState::Lost; }, 2s));
  EXPECT_LT(Clock::now() - lost_at, 1s);
  EXPECT_EQ(output->state_changes(), changes + 1);
  EXPECT_FALSE(output->fallback_reason().empty());

  // The mix goes on in real time against the clock, past a few failed retries.
  const int64_t at_loss = mix.frames.load();
  const auto measured_from = Clock::now();
  std::this_thread::sleep_for(500ms);
  const int64_t moved = mix.frames.load() - at_loss;
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - measured_from).count();
  EXPECT_NEAR(double(moved) / 44100.0, elapsed_s, 0.1);
  EXPECT_EQ(output->state(), OutputState::Lost);
  EXPECT_EQ(device->opens.load(), 1);

  // The output is back: the mix moves onto it by itself, fading in.
  device->available = true;
  ASSERT_TRUE(wait_until([&] { return output->state() == OutputState::Playing; }, 3s));
  EXPECT_EQ(device->opens.load(), 2);
  EXPECT_TRUE(output->fallback_reason().empty());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(device->mutex);
    return !device->first_period.empty();
  }));
  {
    std::lock_guard lock(device->mutex);
    EXPECT_LT(device->first_period.front(), 0.1f * mix.level) << "starts near silence";
    EXPECT_GT(device->first_period[2 * 255], device->first_period.front()) << "and rises";
  }
  std::lock_guard lock(told_mutex);
  EXPECT_EQ(told, (std::vector<OutputState>{OutputState::Lost, OutputState::Playing}));
}

// A device found again that takes one buffer and then asks for nothing for
// a while: the clock keeps the song moving until the device really plays, so
// the song neither stands still nor jumps.
TEST_F(SoundLiveOutput, AFoundDeviceThatIsSlowToStartDoesNotStandTheSongStill) {
  start();
  output->wake();
  ASSERT_TRUE(wait_until([&] { return mix.frames.load() > 4410; }));
  device->available = false;
  device->stopped = true;
  ASSERT_TRUE(wait_until([&] { return output->state() == OutputState::Lost; }, 2s));

  device->quiet_after_first_buffer_ms = 500;
  device->available = true;
  ASSERT_TRUE(wait_until([&] { return output->state() == OutputState::Playing; }, 3s));
  // Across the device's quiet start and well into its steady pulls.
  const int64_t from = mix.frames.load();
  const auto started = Clock::now();
  std::this_thread::sleep_for(900ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double moved_s = double(mix.frames.load() - from) / 44100.0;
  EXPECT_GT(moved_s, seconds - 0.25) << "the song stood still while the device was quiet";
  EXPECT_LT(moved_s, seconds + 0.25);
}

TEST_F(SoundLiveOutput, NoOutputAtStartThenOneAppears) {
  device->available = false;
  start();
  EXPECT_EQ(output->state(), OutputState::Silent);
  EXPECT_FALSE(output->fallback_reason().empty());
  output->wake();
  ASSERT_TRUE(wait_until([&] { return mix.frames.load() > 0; })) << "plays on the clock meanwhile";
  device->available = true;
  ASSERT_TRUE(wait_until([&] { return output->state() == OutputState::Playing; }, 3s));
  const int64_t on_device = mix.frames.load();
  ASSERT_TRUE(wait_until([&] { return mix.frames.load() > on_device + 4410; }));
  EXPECT_EQ(device->opens.load(), 1);
}

// A device that goes on existing but stops calling back (a server that hangs)
// is lost as well.
TEST_F(SoundLiveOutput, ADeviceThatStopsAnsweringIsLost) {
  start();
  output->wake();
  ASSERT_TRUE(wait_until([&] { return mix.frames.load() > 0; }));
  device->available = false;
  device->hung = true;
  ASSERT_TRUE(wait_until([&] { return output->state() == OutputState::Lost; }, 2s));
  const int64_t at_loss = mix.frames.load();
  ASSERT_TRUE(wait_until([&] { return mix.frames.load() > at_loss + 4410; })) << "the clock carries on";
}

// ---- Starting and closing never wait on the output library ----

// The first attempt is news to a poller whatever it finds: a change to
// Playing, or Silent again with a reason, so a machine with no sound is told.
TEST_F(SoundLiveOutput, TheFirstAttemptIsAChangeWhateverItFinds) {
  const struct {
    bool available;
    OutputState expected;
  } cases[] = {{true, OutputState::Playing}, {false, OutputState::Silent}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available ? "an output" : "none");
    device->available = c.available;
    start();
    EXPECT_EQ(output->state_changes(), 1u);
    EXPECT_EQ(output->state(), c.expected);
    EXPECT_EQ(output->fallback_reason().empty(), c.available);
    output.reset();
  }
}

// An open held inside the output library: the output still starts at once,
// Silent with no change yet, and the attempt's outcome comes when it returns.
TEST_F(SoundLiveOutput, StartingReturnsAtOnceWhileTheFirstOpenIsHeld) {
  device->open_held = true;
  const auto started = Clock::now();
  output = std::make_unique<AudioOutput>(mix.source(), quick_settings(), std::make_unique<FakeBackend>(device));
  EXPECT_LT(Clock::now() - started, 100ms);
  EXPECT_EQ(output->state(), OutputState::Silent);
  EXPECT_EQ(output->state_changes(), 0u);
  EXPECT_FALSE(output->wait_for_first_try(50ms));
  device->open_held = false;
  ASSERT_TRUE(output->wait_for_first_try(2s));
  EXPECT_EQ(output->state(), OutputState::Playing);
  EXPECT_EQ(output->state_changes(), 1u);
}

// A device whose close never returns (a sound server stopped with SIGSTOP
// holds SDL's close so): closing the output returns within its limit, and
// the manager left behind finishes safely once the close is let go.
TEST_F(SoundLiveOutput, ClosingReturnsInTimeWhenTheDeviceCloseHangs) {
  OutputSettings settings = quick_settings();
  settings.timings.close_limit = 200ms;
  start(settings);
  output->wake();
  ASSERT_TRUE(wait_until([&] { return mix.frames.load() > 0; }));
  device->close_held = true;
  const auto closing = Clock::now();
  output.reset();
  const auto took = Clock::now() - closing;
  EXPECT_LT(took, 1s);
  EXPECT_GE(took, 200ms) << "a close that could finish was given its time";
  EXPECT_TRUE(output_thread_abandoned());
  // Let go: the manager closes the device and frees what it held, touching
  // nothing the test freed (the sanitizer builds would see it).
  device->close_held = false;
  EXPECT_TRUE(wait_until([&] { return device->closes.load() == 1 && !device->open_now.load(); }, 2s));
}

TEST(SoundOutputSetting, BufferFromTheEnvironment) {
  const struct {
    const char* text;  // null: unset
    int expected;
  } cases[] = {{nullptr, 40}, {"", 40}, {"25", 25}, {"5", 5}, {"500", 500},
               {"4", 40}, {"501", 40}, {"20ms", 40}, {"-30", 40}, {"abc", 40}};
  for (const auto& c : cases) {
    if (c.text) ::setenv("LUMETTA_AUDIO_BUFFER_MS", c.text, 1);
    else ::unsetenv("LUMETTA_AUDIO_BUFFER_MS");
    EXPECT_EQ(buffer_ms_from_environment(40), c.expected) << (c.text ? c.text : "(unset)");
  }
  ::unsetenv("LUMETTA_AUDIO_BUFFER_MS");
}

}  // namespace
}  // namespace lumetta::sound
