// The calibration on a real sound server: a private PulseAudio whose
// program output is looped back into a virtual microphone with a set
// latency, as the room. The server's own buffers add a constant to every
// round trip, so the figure is how well the measured round trips follow the
// set latencies: the worst error of each room's difference from the first,
// and the constant itself (reported).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "sound/output/audio_output.h"
#include "tests/support/private_pulse.h"
#include "voice/calibration.h"

namespace lumetta::voice {
namespace {

void measure_rooms(benchmark::State& state, const std::filesystem::path& dir) {
  testing::PrivatePulse server(dir,
                               "--load='module-null-sink sink_name=out' --load='module-null-sink sink_name=mic'");
  if (!server.start() || !server.client("pactl set-default-sink out") ||
      !server.client("pactl set-default-source mic.monitor")) {
    state.SkipWithError("the private server did not start");
    return;
  }
  // From a short room to a Bluetooth headset's.
  const std::vector<int> rooms_ms = {30, 60, 160, 250};
  double worst_ms = 0.0, constant_ms = 0.0;
  for (auto _ : state) {
    std::vector<double> measured;
    for (int room : rooms_ms) {
      const std::string module =
          server.load_module("module-loopback source=out.monitor sink=mic latency_msec=" + std::to_string(room));
      auto found = calibrate_devices(sound::OutputSettings{}, MicrophoneSettings{});
      server.unload_module(module);
      if (!found) {
        state.SkipWithError(("room of " + std::to_string(room) + " ms: " + found.error().text()).c_str());
        return;
      }
      measured.push_back(found.value().round_trip.milliseconds);
    }
    constant_ms = measured[0] - rooms_ms[0];
    for (size_t i = 1; i < rooms_ms.size(); ++i)
      worst_ms = std::max(worst_ms, std::fabs((measured[i] - measured[0]) - (rooms_ms[i] - rooms_ms[0])));
  }
  state.counters["worst_difference_error_ms"] = worst_ms;
  state.counters["server_constant_ms"] = constant_ms;
}

void BM_ServerLoopback(benchmark::State& state) {
  if (!testing::PrivatePulse::installed()) {
    state.SkipWithError("pulseaudio is not installed");
    return;
  }
  char dir_template[] = "/tmp/lumetta-bench-calibration-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path dir = dir_template;
  measure_rooms(state, dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_ServerLoopback)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumetta::voice

BENCHMARK_MAIN();
