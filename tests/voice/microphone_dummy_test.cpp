// The microphone on SDL's dummy driver, which "records" silence at about
// real-time pace: the samples reach the reader through the ring.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "voice/microphone.h"

namespace lumetta::voice {
namespace {

using namespace std::chrono_literals;

TEST(MicrophoneOnDummyDriver, RecordsAndHandsTheSamplesToTheReader) {
  auto mic = Microphone::start();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::vector<float> got, buffer(4096);
  while (got.size() < 22050 && std::chrono::steady_clock::now() < deadline) {
    const size_t n = mic->read(buffer.data(), buffer.size());
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(mic->state(), MicrophoneState::Recording) << mic->last_error();
  EXPECT_GE(got.size(), 22050u);
  EXPECT_GE(mic->frames_captured(), got.size());
  EXPECT_EQ(mic->frames_dropped(), 0u);
  EXPECT_EQ(mic->recording_gaps(), 0u);
  EXPECT_FALSE(mic->device_names().empty());
  // Listed beside the one recording, which goes on.
  EXPECT_EQ(list_capture_devices(), mic->device_names());
  const uint64_t before = mic->frames_captured();
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(mic->frames_captured(), before);
  EXPECT_EQ(mic->state(), MicrophoneState::Recording);
}

}  // namespace
}  // namespace lumetta::voice
