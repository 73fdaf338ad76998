// The sound layer alone on whatever output SDL chooses by itself: plays the
// given WAV files together, each panned hard left, hard right or centred,
// started on one frame, and returns once every one has played to its end.
// The real-server checks record the sink and look for each tone in its channel.
//
// usage: lumetta-play-tones L|C|R=FILE.wav ...
// Prints "driver NAME" and "silent 0|1" first; exits 3 when the output fell
// back to silence, so a check never passes on a server it did not reach.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sound/device/sound_device.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  using lumetta::sound::SoundBuffer;
  using lumetta::sound::SoundDevice;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s L|C|R=FILE.wav ...\n", argv[0]);
    return 2;
  }
  auto device = SoundDevice::open_output();
  if (!device->wait_for_first_output_try(std::chrono::seconds(5))) {
    std::fprintf(stderr, "the sound output did not answer within 5 s\n");
    return 1;
  }
  std::printf("driver %s\nsilent %d\n", device->driver_name().c_str(), int(device->is_silent()));
  std::fflush(stdout);
  if (device->is_silent()) {
    std::fprintf(stderr, "no sound output: %s\n", device->fallback_reason().c_str());
    return 3;
  }
  std::vector<std::shared_ptr<SoundBuffer>> buffers;
  std::vector<SoundBuffer*> group;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.size() < 3 || arg[1] != '=' || std::string("LCR").find(arg[0]) == std::string::npos) {
      std::fprintf(stderr, "bad argument: %s\n", arg.c_str());
      return 2;
    }
    auto buffer = device->create_buffer_from_file(arg.substr(2));
    if (!buffer.ok()) {
      std::fprintf(stderr, "%s\n", buffer.error().text().c_str());
      return 1;
    }
    const int32_t pan = arg[0] == 'L' ? lumetta::sound::kPanLeft : arg[0] == 'R' ? lumetta::sound::kPanRight : 0;
    if (auto set = buffer.value()->set_pan(pan); !set.ok()) {
      std::fprintf(stderr, "%s\n", set.error().text().c_str());
      return 1;
    }
    buffers.push_back(buffer.value());
    group.push_back(buffer.value().get());
  }
  device->play_group(group);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    bool done = true;
    for (const auto& buffer : buffers) done = done && buffer->reached_end();
    if (done) break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the tones did not end within 120 s\n");
      return 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  // What is still in the device buffer and the server reaches the sink.
  std::this_thread::sleep_for(300ms);
  return 0;
}
