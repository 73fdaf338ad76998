/*
 * Tests the buffers of an offline sound device: each test writes a mono WAV into its own temporary
 * folder, loads it as a buffer, and pulls interleaved stereo frames with render, which is what
 * advances every playing buffer. The checks cover the byte cursor at the end and at stops, level
 * limits, volume, pan and stop ramps, saturation of the sum, and groups that start and stop on one
 * frame.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sound/device/sound_device.h"
#include "tests/support/wav_fixture.h"

namespace lumetta::sound {
namespace {

using lumetta::testing::constant;
using lumetta::testing::TempDir;
using lumetta::testing::write_wav;

class SoundBufferTest : public ::testing::Test {
 protected:
  // Tests that hold several buffers at once give each its own file name.
  std::shared_ptr<SoundBuffer> buffer_of(const std::vector<float>& mono, const std::string& name = "t.wav") {
    const auto path = dir_.path() / name;
    EXPECT_TRUE(write_wav(path, mono));
    auto buffer = device_->create_buffer_from_file(path.string());
    EXPECT_TRUE(buffer.ok());
    return buffer.ok() ? buffer.value() : nullptr;
  }
  // Frame i lands at out[2 * i] for left and out[2 * i + 1] for right.
  std::vector<float> render(int64_t frames) {
    std::vector<float> out(size_t(frames * 2));
    device_->render(out.data(), frames);
    return out;
  }

  TempDir dir_;
  std::shared_ptr<SoundDevice> device_ = SoundDevice::open_offline();
};

TEST_F(SoundBufferTest, PlaysOnceThenStopsWithTheCursorBackAtTheStart) {
  auto buffer = buffer_of(constant(1000, 0.5f));
  // The numbers show two bytes per frame: 1000 frames are 2000 bytes, and 600 rendered frames put
  // the cursor at 1200.
  EXPECT_EQ(buffer->buffer_bytes(), 2000u);
  buffer->play();
  auto out = render(600);
  EXPECT_NEAR(out[0], 0.5f, 1e-4);
  EXPECT_EQ(buffer->current_position_bytes(), 1200u);
  EXPECT_FALSE(buffer->reached_end());
  // Only 400 frames remain, so frame 399 still sounds and frame 400 is silent; reaching the end
  // stops the buffer and rewinds its cursor to 0.
  out = render(600);
  EXPECT_NEAR(out[2 * 399], 0.5f, 1e-4);
  EXPECT_EQ(out[2 * 400], 0.0f) << "nothing after the end";
  EXPECT_FALSE(buffer->is_playing());
  EXPECT_TRUE(buffer->reached_end());
  EXPECT_EQ(buffer->current_position_bytes(), 0u);
  // The next play starts from the beginning.
  buffer->play();
  EXPECT_FALSE(buffer->reached_end());
  render(10);
  // Ten frames at two bytes each move the cursor to 20.
  EXPECT_EQ(buffer->current_position_bytes(), 20u);
}

TEST_F(SoundBufferTest, StopHoldsThePositionAndPositionsAreChecked) {
  auto buffer = buffer_of(constant(1000, 0.5f));
  buffer->play();
  render(100);
  buffer->stop();
  render(100);
  // A stopped buffer ignores the second render: 100 frames give 200 bytes, not 400.
  EXPECT_EQ(buffer->current_position_bytes(), 200u);
  EXPECT_TRUE(buffer->set_current_position(301).ok());
  // Byte 301 falls inside frame 150, so the cursor lands on 300; a refused position leaves it
  // there.
  EXPECT_EQ(buffer->current_position_bytes(), 300u) << "rounded down to a whole frame";
  EXPECT_FALSE(buffer->set_current_position(2000).ok()) << "past the end";
  EXPECT_EQ(buffer->current_position_bytes(), 300u);
}

TEST_F(SoundBufferTest, LevelsOutOfRangeAreRefused) {
  auto buffer = buffer_of(constant(10, 0.5f));
  // Volume 0 and -10000 are accepted elsewhere in these tests; 1 and -10001 lie just outside that
  // range, as does pan 10001 against the accepted -10000.
  EXPECT_FALSE(buffer->set_volume(1).ok());
  EXPECT_FALSE(buffer->set_volume(-10001).ok());
  EXPECT_FALSE(buffer->set_pan(10001).ok());
  EXPECT_TRUE(buffer->set_pan(-10000).ok());
  EXPECT_EQ(buffer->pan(), -10000);
}

// A change while playing moves one way, sample by sample, and lands on the target.
TEST_F(SoundBufferTest, ChangesWhilePlayingAreRampedOntoTheTarget) {
  auto buffer = buffer_of(constant(20000, 0.5f));
  ASSERT_TRUE(buffer->set_volume(-10000).ok());
  buffer->play();
  render(256);
  ASSERT_TRUE(buffer->set_volume(0).ok());
  // At 44100 Hz, 44 and 441 frames are one and ten milliseconds.
  const int ramp = device_->ramp_frames();
  ASSERT_GT(ramp, 44);   // at least a millisecond
  ASSERT_LT(ramp, 441);  // at most ten
  auto out = render(1024);
  float previous = 0.0f;
  for (int i = 0; i < 1024; ++i) {
    EXPECT_GE(out[2 * i], previous) << "frame " << i;
    // Rising from silence to 0.5 over ramp frames allows at most 0.5 / ramp per frame, plus a
    // little float slack.
    EXPECT_LE(out[2 * i] - previous, 0.5f / float(ramp) + 1e-5f) << "frame " << i;  // no step
    previous = out[2 * i];
  }
  EXPECT_FLOAT_EQ(out[2 * (ramp - 1)], 0.5f);
  EXPECT_FLOAT_EQ(out[2 * 1023], 0.5f);

  // And back down, towards the left only.
  ASSERT_TRUE(buffer->set_pan(-10000).ok());
  out = render(1024);
  // Odd indices are the right channel, which falls to 0 by the last frame while the left stays at
  // 0.5.
  for (int i = 1; i < 1024; ++i) EXPECT_LE(out[2 * i + 1], out[2 * i - 1]) << "frame " << i;
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[2 * 1023 + 1], 0.0f);
}

TEST_F(SoundBufferTest, AStopFadesOutInsteadOfCuttingOff) {
  auto buffer = buffer_of(constant(20000, 0.5f));
  buffer->play();
  render(300);
  SoundBuffer* group[] = {buffer.get()};
  // With rewind the cursor is at 0 straight away, yet the output still fades from 0.5 to 0 over
  // ramp frames.
  device_->stop_group(group, /*rewind=*/true);
  EXPECT_EQ(buffer->current_position_bytes(), 0u) << "the cursor moves at once";
  EXPECT_FALSE(buffer->is_playing());
  const int ramp = device_->ramp_frames();
  auto out = render(ramp + 10);
  EXPECT_NEAR(out[0], 0.5f, 0.5f / float(ramp) + 1e-5f);
  for (int i = 1; i < ramp + 10; ++i) {
    EXPECT_LE(out[2 * i], out[2 * i - 2]) << "frame " << i;
    EXPECT_LE(out[2 * i - 2] - out[2 * i], 0.5f / float(ramp) + 1e-5f) << "frame " << i;
  }
  EXPECT_EQ(out[2 * ramp], 0.0f);
}

TEST_F(SoundBufferTest, ChangesWhileStoppedApplyAtOnce) {
  auto buffer = buffer_of(constant(1000, 0.5f));
  ASSERT_TRUE(buffer->set_pan(10000).ok());
  buffer->play();
  auto out = render(1);
  // Pan set before play takes effect on the first frame with no ramp: the left is silent and the
  // right carries the full level.
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[1], 0.5f, 1e-4);
}

TEST_F(SoundBufferTest, TheSumSaturatesInsteadOfWrapping) {
  auto a = buffer_of(constant(100, 0.99f), "a.wav");
  auto b = buffer_of(constant(100, 0.99f), "b.wav");
  auto c = buffer_of(constant(100, -0.99f), "c.wav");
  SoundBuffer* both[] = {a.get(), b.get()};
  device_->play_group(both);
  auto out = render(10);
  // 0.99 + 0.99 would be 1.98; the sum is held at 1.0.
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 1.0f);
  device_->stop_group(both, true);
  // The same buffer listed twice would sum to -1.98, which must not go below -1.
  SoundBuffer* negative[] = {c.get(), c.get()};
  device_->play_group(negative);
  EXPECT_GE(render(10)[0], -1.0f);
}

TEST_F(SoundBufferTest, AGroupStartsAndStopsOnOneFrame) {
  std::vector<std::shared_ptr<SoundBuffer>> buffers;
  std::vector<SoundBuffer*> group;
  for (int t = 0; t < 12; ++t) {
    std::vector<float> impulse(500, 0.0f);
    impulse[0] = 0.05f;
    buffers.push_back(buffer_of(impulse, "impulse" + std::to_string(t) + ".wav"));
    group.push_back(buffers.back().get());
  }
  device_->play_group(group);
  auto out = render(500);
  // Twelve impulses of 0.05 add to 0.6 only when all start on frame 0.
  EXPECT_NEAR(out[0], 0.6f, 1e-3) << "all twelve impulses on frame 0";
  for (int i = 1; i < 500; ++i) ASSERT_EQ(out[2 * i], 0.0f) << "frame " << i;

  device_->play_group(group);
  render(123);
  device_->stop_group(group, /*rewind=*/true);
  for (auto* buffer : group) {
    EXPECT_FALSE(buffer->is_playing());
    EXPECT_EQ(buffer->current_position_bytes(), 0u);
  }
}

TEST_F(SoundBufferTest, DroppingAPlayingBufferSilencesIt) {
  auto buffer = buffer_of(constant(1000, 0.5f));
  buffer->play();
  render(10);
  // Releasing the test's pointer mid-play leaves the next render silent from its first frame.
  buffer.reset();
  auto out = render(10);
  EXPECT_EQ(out[0], 0.0f);
}

}  // namespace
}  // namespace lumetta::sound
