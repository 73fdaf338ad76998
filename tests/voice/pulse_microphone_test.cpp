// The microphone on a real sound server: a private PulseAudio whose null
// sink "mic" stands for the room, its monitor the default source, fed by
// the test with pacat. Started, killed and started again by its own PID.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/private_pulse.h"
#include "tests/support/wav_fixture.h"
#include "voice/microphone.h"
#include "voice/pitch.h"

// SDL's pulseaudio driver and libpulse keep a few small blocks in their own
// threads when a server comes and goes.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\nleak:libSDL2-2.0.so\n"; }

namespace lumetta::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::wait_until;

// A private server whose null sink "mic" stands for the room: its monitor is
// the default source, fed by the test with pacat.
class VirtualMicrophoneServer : public testing::PrivatePulse {
 public:
  static bool installed() { return testing::PrivatePulse::installed(/*with_pacat=*/true); }

  static constexpr const char* kMicOnly = "--load='module-null-sink sink_name=mic sink_properties=device.description=mic'";
  explicit VirtualMicrophoneServer(const fs::path& dir, std::string modules = kMicOnly)
      : testing::PrivatePulse(dir, std::move(modules)) {}

  bool start() { return testing::PrivatePulse::start() && client("pactl set-default-source mic.monitor"); }

  // Plays mono 16-bit samples at 44.1 kHz into the virtual microphone; returns when done.
  bool sing(const std::vector<float>& samples) const {
    const fs::path raw = runtime_dir() / "sing.raw";
    {
      std::ofstream out(raw, std::ios::binary);
      for (float v : samples) {
        const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        out.write(reinterpret_cast<const char*>(&s), 2);
      }
    }
    return client("pacat -d mic --format=s16le --rate=44100 --channels=1 --raw '" + raw.string() + "'");
  }
};

std::vector<float> tone(double hz, double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * 44100));
  for (size_t i = 0; i < out.size(); ++i) out[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * hz * i / 44100.0));
  return out;
}

// Reads the microphone while `sing` runs beside it, and a little after: an
// idle null sink makes a new stream wait up to two seconds before it plays,
// and its monitor sends nothing meanwhile.
std::vector<float> listen(Microphone& mic, const std::function<void()>& sing) {
  std::atomic<bool> done{false};
  std::thread singer([&] {
    sing();
    done = true;
  });
  std::vector<float> heard, buffer(4096);
  auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    const size_t n = mic.read(buffer.data(), buffer.size());
    heard.insert(heard.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (done.exchange(false)) end = std::min(end, Clock::now() + 500ms);
    std::this_thread::sleep_for(10ms);
  }
  singer.join();
  return heard;
}

// The share of loud frames whose pitch is within 10 cents of `midi`, and how many were loud.
std::pair<double, int> on_pitch(const std::vector<float>& heard, float midi) {
  PitchTracker tracker(44100);
  std::vector<PitchFrame> frames;
  tracker.push(heard, frames);
  int loud = 0, right = 0;
  for (const PitchFrame& f : frames) {
    if (f.level_dbfs < -30.0f) continue;
    ++loud;
    right += f.voiced && std::fabs(f.midi - midi) < 0.1f;
  }
  return {loud ? static_cast<double>(right) / loud : 0.0, loud};
}

class VirtualMicrophone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VirtualMicrophoneServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
    server_ = std::make_unique<VirtualMicrophoneServer>(dir_.path());
    settings_.retry_interval = 200ms;
  }
  testing::TempDir dir_;
  std::unique_ptr<VirtualMicrophoneServer> server_;
  MicrophoneSettings settings_;
};

TEST_F(VirtualMicrophone, HearsWhatIsSungIntoIt) {
  ASSERT_TRUE(server_->start());
  auto mic = Microphone::start(settings_);
  ASSERT_TRUE(wait_until([&] { return mic->state() == MicrophoneState::Recording; }, 10s)) << mic->last_error();
  const auto heard = listen(*mic, [&] { server_->sing(tone(440.0, 2.0)); });
  const auto [share, loud] = on_pitch(heard, 69.0f);
  // Stalls of this machine may cut a few blocks: most of the tone is enough.
  EXPECT_GE(loud, 100) << heard.size() << " frames heard, " << mic->frames_captured() << " captured, " << mic->frames_dropped() << " dropped";
  EXPECT_GE(share, 0.9);
}

TEST_F(VirtualMicrophone, ComesBackByItselfAfterTheServerGoes) {
  ASSERT_TRUE(server_->start());
  auto mic = Microphone::start(settings_);
  ASSERT_TRUE(wait_until([&] { return mic->state() == MicrophoneState::Recording; }, 10s)) << mic->last_error();
  server_->stop();
  ASSERT_TRUE(wait_until([&] { return mic->state() == MicrophoneState::Lost; }, 10s));
  EXPECT_FALSE(mic->last_error().empty());
  float drain[4096];
  while (mic->read(drain, 4096) > 0) {
  }
  ASSERT_TRUE(server_->start());
  ASSERT_TRUE(wait_until([&] { return mic->state() == MicrophoneState::Recording; }, 10s)) << mic->last_error();
  EXPECT_EQ(mic->recording_gaps(), 1u);
  const auto heard = listen(*mic, [&] { server_->sing(tone(330.0, 1.5)); });
  const auto [share, loud] = on_pitch(heard, midi_of_hz(330.0));
  EXPECT_GE(loud, 70);
  EXPECT_GE(share, 0.9);
}

// Two microphones at once (the default one and a chosen device, as a
// chooser tries one while the other runs): their managers' calls into SDL
// take turns, both record, both hear.
TEST_F(VirtualMicrophone, TwoAtOnceBothRecord) {
  ::setenv("SDL_AUDIO_INCLUDE_MONITORS", "1", 1);
  ASSERT_TRUE(server_->start());
  MicrophoneSettings chosen = settings_;
  chosen.device_name = "Monitor of mic";
  chosen.ring_seconds = 60.0;  // read only once the first is done
  auto first = Microphone::start(settings_);
  auto second = Microphone::start(chosen);
  ASSERT_TRUE(wait_until([&] {
    return first->state() == MicrophoneState::Recording && second->state() == MicrophoneState::Recording;
  }, 10s)) << first->last_error() << " / " << second->last_error();
  std::vector<float> other, buffer(4096);
  const auto heard = listen(*first, [&] { server_->sing(tone(440.0, 1.5)); });
  for (size_t n; (n = second->read(buffer.data(), buffer.size())) > 0;) {
    other.insert(other.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  const std::vector<float>* both[] = {&heard, &other};
  for (const std::vector<float>* samples : both) {
    const auto [share, loud] = on_pitch(*samples, 69.0f);
    EXPECT_GE(loud, 70);
    EXPECT_GE(share, 0.9);
  }
}

// A chooser's listing names the virtual microphone beside another, and the
// device chosen by that name is the one recorded, not the default: the room
// next door is the default source and stays silent.
TEST_F(VirtualMicrophone, TheDeviceChosenByItsListedNameIsTheOneRecorded) {
  ::setenv("SDL_AUDIO_INCLUDE_MONITORS", "1", 1);
  server_ = std::make_unique<VirtualMicrophoneServer>(
      dir_.path(), std::string(VirtualMicrophoneServer::kMicOnly) +
                       " --load='module-null-sink sink_name=next_door sink_properties=device.description=next_door'");
  ASSERT_TRUE(server_->start());
  ASSERT_TRUE(server_->client("pactl set-default-source next_door.monitor"));
  const std::vector<std::string> listed = list_capture_devices();
  for (const char* name : {"Monitor of mic", "Monitor of next_door"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
  }
  MicrophoneSettings chosen = settings_;
  chosen.device_name = "Monitor of mic";
  auto mic = Microphone::start(chosen);
  ASSERT_TRUE(wait_until([&] { return mic->state() == MicrophoneState::Recording; }, 10s)) << mic->last_error();
  const auto heard = listen(*mic, [&] { server_->sing(tone(440.0, 1.5)); });
  const auto [share, loud] = on_pitch(heard, 69.0f);
  EXPECT_GE(loud, 70);
  EXPECT_GE(share, 0.9);
}

}  // namespace
}  // namespace lumetta::voice
