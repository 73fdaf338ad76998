// The calibration on a real sound server: a private PulseAudio whose null
// sink "out" is what the program plays into, and whose null sink "mic" is
// the virtual microphone (its monitor the default source). A loopback from
// out's monitor into mic, with a set latency, stands for the room between
// loudspeaker and microphone. The server's own buffers add a constant to
// any round trip, so what is checked is that a longer room is measured
// longer by as much, and never shorter than the room itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sound/output/audio_output.h"
#include "tests/support/private_pulse.h"
#include "tests/support/wav_fixture.h"
#include "voice/calibration.h"

// SDL's pulseaudio driver and libpulse keep a few small blocks in their own
// threads when a server comes and goes.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\nleak:libSDL2-2.0.so\n"; }

namespace lumetta::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRateHz = 44100;
// The calibration's promise: a room's latency within 2 ms.
constexpr double kToleranceMs = 2.0;

class LoopbackRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::PrivatePulse::installed(/*with_pacat=*/false)) GTEST_SKIP() << "pulseaudio is not installed";
    server_ = std::make_unique<testing::PrivatePulse>(
        dir_.path(), "--load='module-null-sink sink_name=out' --load='module-null-sink sink_name=mic'");
    ASSERT_TRUE(server_->start());
    ASSERT_TRUE(server_->client("pactl set-default-sink out"));
    ASSERT_TRUE(server_->client("pactl set-default-source mic.monitor"));
  }

  // The round trip measured with a room of `room_ms` between out and mic.
  ErrorOr<Calibration> measure(int room_ms) {
    const std::string module =
        server_->load_module("module-loopback source=out.monitor sink=mic latency_msec=" + std::to_string(room_ms));
    if (module.empty()) return Error::of("the loopback did not load");
    sound::OutputSettings output_settings;
    output_settings.mix_rate_hz = kRateHz;
    auto found = calibrate_devices(output_settings, MicrophoneSettings{});
    server_->unload_module(module);
    return found;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivatePulse> server_;
};

// The loopback is no steady room on a busy machine: a stall of the server
// underruns or overruns it, and it plays later or earlier from then on,
// correcting itself only over many seconds. Measured here before the
// calibration checked its clicks one by one, about one measure in eight
// came out 4 to 16 ms off, both ways, sometimes a few in a row. A shift
// between the first click and the last is now caught and played again; one
// before the clicks cannot be. So each room is measured on a fresh loopback
// twice, a third time when those two disagree, and the middle one stands
// for the room.
TEST_F(LoopbackRoom, FindsHowMuchLongerALongerRoomIs) {
  // Two measures within this are taken as the room's steady delay.
  constexpr double kAgreeMs = 1.0;
  constexpr int kMostTries = 3;
  struct Room {
    int set_ms;
    double measured_ms = 0.0;
  };
  std::vector<Room> rooms = {{60}, {160}};
  for (Room& room : rooms) {
    std::vector<double> tries;
    while (tries.size() < 2 || (tries.size() < kMostTries && std::fabs(tries[0] - tries[1]) > kAgreeMs)) {
      auto found = measure(room.set_ms);
      ASSERT_TRUE(found.ok()) << "room of " << room.set_ms << " ms: " << found.error().text();
      tries.push_back(found.value().round_trip.milliseconds);
      std::printf("room %d ms: round trip %.2f ms (clarity %.1f)\n", room.set_ms, tries.back(),
                  found.value().round_trip.clarity);
    }
    std::sort(tries.begin(), tries.end());
    room.measured_ms = tries.size() == 2 ? tries[0] : tries[1];
    EXPECT_GE(room.measured_ms, room.set_ms) << "the server's buffers only add to a room";
  }
  const double set_difference = rooms[1].set_ms - rooms[0].set_ms;
  const double measured_difference = rooms[1].measured_ms - rooms[0].measured_ms;
  std::printf("difference: set %.0f ms, measured %.2f ms\n", set_difference, measured_difference);
  EXPECT_NEAR(measured_difference, set_difference, kToleranceMs);
}

}  // namespace
}  // namespace lumetta::voice
