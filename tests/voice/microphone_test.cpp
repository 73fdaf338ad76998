// The microphone with no sound system to record from: it says so, gives no
// samples and stops at once; everything else goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace lumetta::voice
