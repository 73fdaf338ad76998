// The microphone with no sound system to record from: it says so, gives no
// samples and stops at once; everything else goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sound/output/audio_output.h"
#include "voice/calibration.h"
#include "voice/microphone.h"

namespace lumetta::voice {
namespace {

using namespace std::chrono_literals;

TEST(MicrophoneWithoutDevice, SaysAbsentGivesNothingAndNeverMakesTheCallerWait) {
  MicrophoneSettings settings;
  settings.retry_interval = 50ms;
  const auto started = std::chrono::steady_clock::now();
  auto mic = Microphone::start(settings);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (mic->state_changes() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(mic->state_changes(), 1u);
  EXPECT_EQ(mic->state(), MicrophoneState::Absent);
  EXPECT_FALSE(mic->last_error().empty());
  std::this_thread::sleep_for(200ms);  // a few retries
  EXPECT_EQ(mic->state(), MicrophoneState::Absent);
  EXPECT_EQ(mic->state_changes(), 1u);  // retries that fail alike are no news
  float buffer[256];
  EXPECT_EQ(mic->read(buffer, 256), 0u);
  EXPECT_EQ(mic->frames_captured(), 0u);
  const auto stopping = std::chrono::steady_clock::now();
  mic.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 500ms);
}

TEST(MicrophoneWithoutDevice, ListsNoDevicesWhileOneRuns) {
  MicrophoneSettings settings;
  settings.retry_interval = 50ms;
  auto mic = Microphone::start(settings);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(list_capture_devices().empty());
  EXPECT_EQ(mic->state(), MicrophoneState::Absent);
}

// With no sound system the calibration gives up within its limit and says
// why, rather than measuring silence or waiting for ever.
TEST(CalibrationWithoutDevices, SaysWhyWithinItsLimit) {
  sound::OutputSettings output_settings;
  output_settings.timings.retry_interval = 50ms;
  MicrophoneSettings mic_settings;
  mic_settings.retry_interval = 50ms;
  CalibrationSettings settings;
  settings.start_limit = 500ms;
  const auto started = std::chrono::steady_clock::now();
  auto found = calibrate_devices(output_settings, mic_settings, settings);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().text().find("cannot be played"), std::string::npos) << found.error().text();
}

}  // namespace
}  // namespace lumetta::voice
