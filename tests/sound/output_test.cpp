// Through the real SDL output: the disk driver captures exactly what goes to
// the device, and a missing sound card falls back to silent real-time playing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <thread>

#include "sound/device/sound_device.h"
#include "tests/support/wait_until.h"
#include "tests/support/wav_fixture.h"

namespace lumetta::sound {
namespace {

using lumetta::testing::make_signal;
using lumetta::testing::TempDir;
using lumetta::testing::write_wav;
using namespace std::chrono_literals;

constexpr int64_t kFrames = 11025;  // a quarter of a second

using testing::wait_until;

struct Track {
  float offset;
  double hz;
  int32_t volume;
  int32_t pan;
};
const Track kTracks[] = {{0.10f, 220.0, 0, 0}, {0.05f, 330.0, -600, -10000}, {0.02f, 440.0, 0, 4000}};

std::vector<std::shared_ptr<SoundBuffer>> load_tracks(SoundDevice& device, const TempDir& dir) {
  std::vector<std::shared_ptr<SoundBuffer>> buffers;
  for (size_t t = 0; t < std::size(kTracks); ++t) {
    const auto& track = kTracks[t];
    const auto path = dir.path() / ("track" + std::to_string(t) + ".wav");
    write_wav(path, make_signal(kFrames, [&](int64_t i) {
                return track.offset + 0.2f * float(std::sin(2 * M_PI * track.hz * double(i) / 44100.0));
              }));
    auto buffer = device.create_buffer_from_file(path.string());
    EXPECT_TRUE(buffer.ok());
    EXPECT_TRUE(buffer.value()->set_volume(track.volume).ok());
    EXPECT_TRUE(buffer.value()->set_pan(track.pan).ok());
    buffers.push_back(buffer.value());
  }
  return buffers;
}

std::vector<SoundBuffer*> raw(const std::vector<std::shared_ptr<SoundBuffer>>& buffers) {
  std::vector<SoundBuffer*> out;
  for (const auto& b : buffers) out.push_back(b.get());
  return out;
}

TEST(SoundOutput, TheDiskCaptureMatchesTheOfflineRender) {
  TempDir dir;
  const auto capture = dir.path() / "capture.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);

  {
    auto device = SoundDevice::open_output();
    ASSERT_TRUE(device->wait_for_first_output_try(5s));
    EXPECT_EQ(device->driver_name(), "disk");
    EXPECT_FALSE(device->is_silent());
    EXPECT_LE(device->period_frames(), 256);
    auto buffers = load_tracks(*device, dir);
    device->play_group(raw(buffers));
    ASSERT_TRUE(wait_until([&] { return buffers.back()->reached_end(); }));
    std::this_thread::sleep_for(50ms);  // a few periods of silence after the end
  }

  auto offline = SoundDevice::open_offline();
  auto buffers = load_tracks(*offline, dir);
  offline->play_group(raw(buffers));
  std::vector<float> expected(kFrames * 2);
  offline->render(expected.data(), kFrames);

  // The disk driver writes the device format as it is: float32 stereo, no header.
  std::vector<float> captured(std::filesystem::file_size(capture) / sizeof(float));
  std::ifstream(capture, std::ios::binary)
      .read(reinterpret_cast<char*>(captured.data()), std::streamsize(captured.size() * sizeof(float)));

  // The capture starts with silence while nothing plays, then the mix.
  size_t start = 0;
  while (start < captured.size() && captured[start] == 0.0f) ++start;
  start -= start % 2;
  ASSERT_GE(captured.size(), start + expected.size()) << "the whole song reached the output";
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(captured[start + i], expected[i]) << "sample " << i;
  for (size_t i = start + expected.size(); i < captured.size(); ++i)
    ASSERT_EQ(captured[i], 0.0f) << "silence after the end";
}

TEST(SoundOutput, WithoutASoundCardItPlaysOnInSilence) {
  // A driver that cannot open stands for a machine without a sound card.
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  auto device = SoundDevice::open_output();
  ASSERT_TRUE(device->wait_for_first_output_try(5s));
  EXPECT_EQ(device->output_state_changes(), 1u) << "the first attempt is news even when nothing opened";
  EXPECT_TRUE(device->is_silent());
  EXPECT_FALSE(device->fallback_reason().empty());
  EXPECT_EQ(device->driver_name(), "silent clock");

  TempDir dir;
  write_wav(dir.path() / "short.wav", std::vector<float>(4410, 0.1f));  // 0.1 s
  auto buffer = device->create_buffer_from_file((dir.path() / "short.wav").string());
  ASSERT_TRUE(buffer.ok());
  buffer.value()->play();
  // Positions move and the end comes, at about real-time pace.
  ASSERT_TRUE(wait_until([&] { return buffer.value()->current_position_bytes() > 0; }));
  ASSERT_TRUE(wait_until([&] { return buffer.value()->reached_end(); }));
  EXPECT_GT(device->frames_rendered(), 4410);
}

// A session's SIGTERM or Ctrl+C must reach the program, not become an SDL
// event nobody reads: SDL's audio start leaves the handlers as they were.
TEST(SoundOutput, SdlLeavesTheSignalHandlersAlone) {
  TempDir dir;
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", (dir.path() / "capture.raw").c_str(), 1);
  auto device = SoundDevice::open_output();
  ASSERT_TRUE(device->wait_for_first_output_try(5s));
  ASSERT_EQ(device->driver_name(), "disk");
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction action {};
    ASSERT_EQ(sigaction(signal_number, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << signal_number;
  }
}

}  // namespace
}  // namespace lumetta::sound
