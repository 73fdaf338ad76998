// Plays a tone on the default output and prints, on stdout, the
// CLOCK_MONOTONIC time (ns) of each event whose sound measure.py looks for:
//   play <ns>    Play after the device was closed for idleness
//   level <ns>   a silent, playing track turned up to full level
//   stall        full level from here to stall_end: the program may be
//                stopped and resumed from outside meanwhile
//   idle_begin/idle_end   loaded, stopped and idle between them
// and "state <name>" lines as the output changes.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "sound/device/sound_device.h"

using namespace lumetta::sound;
using namespace std::chrono;

namespace {

int64_t now_ns() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }

std::shared_ptr<const SampleData> tone(double seconds) {
  auto data = std::make_shared<SampleData>();
  data->file_name = "tone";
  data->channels = 1;
  data->frames = int64_t(seconds * 44100);
  data->file_sample_rate_hz = 44100;
  data->file_frames = data->frames;
  data->file_bytes_per_frame = 2;
  data->int16_samples.reset(new int16_t[size_t(data->frames)]);
  for (int64_t i = 0; i < data->frames; ++i)
    data->int16_samples[i] = int16_t(12000 * std::sin(2 * M_PI * 440.0 * double(i) / 44100.0));
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::atoi(argv[1]) : 20;
  const int plays = argc > 2 ? std::atoi(argv[2]) : 5;
  const double stall_seconds = argc > 3 ? std::atof(argv[3]) : 0.0;
  auto device = SoundDevice::open_output();
  if (!device->wait_for_first_output_try(std::chrono::seconds(5))) return 1;
  device->set_output_status_callback([](OutputState state) {
    std::printf("state %s\n", to_string(state));
    std::fflush(stdout);
  });
  std::printf("buffer_ms %d driver %s\n", device->buffer_ms(), device->driver_name().c_str());
  auto buffer = device->create_buffer(tone(600));
  SoundBuffer* group[] = {buffer.get()};
  std::mt19937 random(1);
  std::uniform_int_distribution<int> jitter_ms(0, 60);

  // Level changes on a playing track.
  (void)buffer->set_volume(kVolumeMin);
  device->play_group(group);
  std::printf("playing %lld\n", (long long)now_ns());
  std::fflush(stdout);
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < presses; ++i) {
    std::printf("level %lld\n", (long long)now_ns());
    std::fflush(stdout);
    (void)buffer->set_volume(0);
    std::this_thread::sleep_for(milliseconds(150 + jitter_ms(random)));
    (void)buffer->set_volume(kVolumeMin);
    std::this_thread::sleep_for(milliseconds(150 + jitter_ms(random)));
  }
  if (stall_seconds > 0) {
    (void)buffer->set_volume(0);
    std::printf("stall %lld\n", (long long)now_ns());
    std::fflush(stdout);
    std::this_thread::sleep_for(duration<double>(stall_seconds));
    std::printf("stall_end %lld\n", (long long)now_ns());
    (void)buffer->set_volume(kVolumeMin);
  }
  device->stop_group(group, true);
  (void)buffer->set_volume(0);

  // Loaded and stopped: the server should idle.
  const double idle_seconds = argc > 4 ? std::atof(argv[4]) : 0.0;
  if (idle_seconds > 0) {
    const auto deadline = steady_clock::now() + 10s;
    while (device->output_state() != OutputState::Idle && steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    std::printf("idle_begin %lld\n", (long long)now_ns());
    std::fflush(stdout);
    std::this_thread::sleep_for(duration<double>(idle_seconds));
    std::printf("idle_end %lld\n", (long long)now_ns());
    std::fflush(stdout);
  }

  // Play after the device has closed for idleness.
  for (int i = 0; i < plays; ++i) {
    const auto deadline = steady_clock::now() + 10s;
    while (device->output_state() != OutputState::Idle && steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(milliseconds(200 + jitter_ms(random)));
    std::printf("play %lld\n", (long long)now_ns());
    std::fflush(stdout);
    device->play_group(group);
    std::this_thread::sleep_for(300ms);
    device->stop_group(group, true);
  }
  std::this_thread::sleep_for(300ms);
  std::fflush(stdout);
  return 0;
}
