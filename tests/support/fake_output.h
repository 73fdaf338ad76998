// A stand-in sound device for the live output: it pulls the mix on its own
// thread at a sound card's pace, and the test decides when it can be opened,
// when it goes away, when it hangs, how slowly it starts, and whether its
// open or close is held inside the library (as a stopped sound server holds
// SDL's) until the test lets it go.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "sound/output/audio_output.h"

namespace lumetta::testing {

// What the test controls of the stand-in device, shared with the backend
// the output owns.
struct FakeDeviceControl {
  std::atomic<bool> available{true};
  std::atomic<bool> retry{true};
  std::atomic<bool> stopped{false};
  std::atomic<bool> hung{false};  // stops calling back without saying so
  // While set, open() or close() does not return.
  std::atomic<bool> open_held{false};
  std::atomic<bool> close_held{false};
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<bool> open_now{false};
  // Takes its first buffer at once, then asks for nothing for this long, as
  // a sound server just started may.
  std::atomic<int> quiet_after_first_buffer_ms{0};
  // The driver it says it is; set before the output opens.
  const char* driver = "fake";
  // The first period with sound the device played after its last open (a
  // device found mid-song plays silence until it has the mix).
  std::mutex mutex;
  std::vector<float> first_period;
};

// Pulls 256 frames every 5.8 ms on its own thread, like a sound card.
class FakeBackend final : public sound::OutputBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeDeviceControl> control) : control_(std::move(control)) {}
  ~FakeBackend() override { close(); }

  std::variant<sound::OpenedDevice, OpenError> open(const sound::OutputSettings& settings, Pull pull, void* user) override {
    while (control_->open_held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!control_->available.load()) return OpenError{"no device here", control_->retry.load()};
    control_->stopped.store(false);
    control_->hung.store(false);
    pull_ = pull;
    user_ = user;
    frames_ = settings.period_frames;
    rate_ = settings.mix_rate_hz;
    {
      std::lock_guard lock(control_->mutex);
      control_->first_period.clear();
    }
    control_->opens.fetch_add(1);
    control_->open_now.store(true);
    return sound::OpenedDevice{control_->driver, settings.period_frames};
  }

  void resume() override {
    running_.store(true);
    thread_ = std::thread([this] {
      std::vector<float> buffer(size_t(frames_) * 2);
      bool first = true;
      int pulls = 0;
      auto next = std::chrono::steady_clock::now();
      while (running_.load() && !control_->stopped.load() && !control_->hung.load()) {
        pull_(user_, buffer.data(), frames_);
        // Six periods make the first buffer (35 ms).
        if (++pulls == 6) next += std::chrono::milliseconds(control_->quiet_after_first_buffer_ms.load());
        if (first && std::any_of(buffer.begin(), buffer.end(), [](float x) { return x != 0.0f; })) {
          std::lock_guard lock(control_->mutex);
          control_->first_period = buffer;
          first = false;
        }
        next += std::chrono::nanoseconds(int64_t(1e9 * frames_ / rate_));
        std::this_thread::sleep_until(next);
      }
    });
  }

  bool stopped() override { return control_->stopped.load(); }

  void close() override {
    while (control_->close_held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    running_.store(false);
    if (thread_.joinable()) {
      thread_.join();
      control_->closes.fetch_add(1);
    }
    control_->open_now.store(false);
  }

 private:
  std::shared_ptr<FakeDeviceControl> control_;
  Pull pull_ = nullptr;
  void* user_ = nullptr;
  int frames_ = 256;
  int rate_ = 44100;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace lumetta::testing
