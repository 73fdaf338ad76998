// The live output: the sound device, a silent clock to stand in for it, and
// the background thread that moves the mix between the two.
//
// Threads:
// - The caller (the GUI thread) creates and destroys the output, calls wake()
//   at Play and reads state(); none of that waits on the sound library.
// - The manager thread makes every call into the output library (open,
//   close, status, re-initialisation). Those calls can take tens of
//   milliseconds, or hang while a sound server dies, so they happen here only.
// - The device's own thread (SDL's callback) and the clock thread pull the
//   mix. Exactly one of them is the owner at any moment; the other writes
//   silence. A handover clears the owner, waits until no pull is under way,
//   then names the new one: two never mix at once, and the one that takes
//   over starts where the other stopped, every track on the same frame.
//
// States (OutputState), as the window sees them:
//   Playing  a device is open and pulls the mix (also for the short grace
//            period after the music stops).
//   Idle     the output works but is closed because nothing plays, so the
//            sound server can idle; wake() opens it again at Play.
//   Lost     there was an output and it went away (server gone, device
//            unplugged). The silent clock carries the mix on in real time and
//            an output is tried again every kRetryInterval; when one opens the
//            mix moves onto it with a short fade-in and the state becomes
//            Playing (or Idle when nothing plays).
//   Silent   there has been no output since the start. As Lost: the clock runs
//            and the output is retried, except when a silent driver was
//            chosen on purpose (SDL_AUDIODRIVER=dummy), which is not retried.
//
// For the window: state() and state_changes() are plain atomics, safe to poll
// from any thread without a lock. set_status_callback() is called on the
// manager thread after every change; a window posts it to its own thread. Tell
// the user once on a change to Lost or Silent, and clear the word on a change
// back to Playing or Idle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/error_or.h"

namespace lumetta::sound {

enum class OutputState : int { Playing, Idle, Lost, Silent };
const char* to_string(OutputState state);

struct OutputSettings {
  int mix_rate_hz = 44100;
  // The mix is pulled in periods of this size whatever the device buffer.
  int period_frames = 256;
  // What the sound server keeps queued in front of the mix: long enough to
  // ride out a 20 ms stall of the program, short enough that a key press is
  // heard within 50 ms. LUMETTA_AUDIO_BUFFER_MS overrides it.
  int buffer_ms = 40;
  // Nothing sounding for this long closes the device, so the server idles;
  // long enough that Stop then Play at once does not reopen it.
  std::chrono::milliseconds idle_grace{1000};
  // How often a lost or missing output is tried again.
  std::chrono::milliseconds retry_interval{1500};
  // A device whose callback has not run for this long is taken as lost (a
  // server that hangs instead of going away, which SDL does not report).
  // PulseAudio's null sink, idle, runs two seconds ahead and asks a new
  // stream for nothing until it has caught up: below that, a healthy
  // device would be taken for a hung one.
  std::chrono::milliseconds stall_limit{3000};
  // The fade-in when the mix moves onto a device mid-song.
  double fade_in_ms = 10.0;
};

// The buffer setting from LUMETTA_AUDIO_BUFFER_MS (whole milliseconds, 5..500),
// or `fallback` when unset or unreadable.
int buffer_ms_from_environment(int fallback);

// Pulls the next `frames` frames of the mix into `out` (interleaved stereo
// float). True while anything plays or fades.
using MixPull = std::function<bool(float* out, int64_t frames)>;

// One opened device, paused until resume().
struct OpenedDevice {
  std::string driver;
  int period_frames = 0;
};

// The output library behind the manager thread: SDL in the program, a
// stand-in in tests. Every call comes from the manager thread.
class OutputBackend {
 public:
  using Pull = void (*)(void* user, float* out, int64_t frames);
  virtual ~OutputBackend() = default;
  // Opens the default output, paused. `retry` is false in the error when
  // trying again cannot help (a silent driver chosen on purpose).
  struct OpenError {
    std::string why;
    bool retry = true;
  };
  virtual std::variant<OpenedDevice, OpenError> open(const OutputSettings& settings, Pull pull, void* user) = 0;
  virtual void resume() = 0;
  // True once the open device has stopped for good (removed, server gone).
  virtual bool stopped() = 0;
  virtual void close() = 0;
};

// Sets what SDL must know before it first starts (no signal handlers of its
// own; the server-side buffer from settings.buffer_ms) and returns the SDL
// output. Call it on the thread that creates the output, before playing.
std::unique_ptr<OutputBackend> make_sdl_backend(const OutputSettings& settings);

class AudioOutput {
 public:
  // Starts the manager and clock threads and waits up to `first_try` for the
  // first open to finish, so state() is meaningful from the start: an output
  // answers in a few milliseconds, a loaded machine may take some hundreds.
  // Only a hung server makes the caller wait the whole of it; the open then
  // goes on in the background and the state says Silent until it succeeds.
  AudioOutput(MixPull mix, const OutputSettings& settings, std::unique_ptr<OutputBackend> backend,
              std::chrono::milliseconds first_try = std::chrono::milliseconds(2000));
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Something started playing: open the device if it is closed, or start the
  // clock. Never waits on the output library.
  void wake();

  OutputState state() const { return state_.load(std::memory_order_acquire); }
  // Goes up by one on every change of state.
  uint64_t state_changes() const { return state_changes_.load(std::memory_order_acquire); }
  // Called on the manager thread after every change, with the new state.
  // Set it once, before anything plays.
  void set_status_callback(std::function<void(OutputState)> callback);

  // Why no output is in use, when none is; else empty.
  std::string fallback_reason() const;
  // The driver of the device last opened ("silent clock" before any).
  std::string driver_name() const;
  // The period the device last gave (the one asked for before any).
  int period_frames() const { return period_frames_.load(std::memory_order_acquire); }
  const OutputSettings& settings() const { return settings_; }
  // Devices opened so far; for tests and benchmarks.
  int64_t opens() const { return opens_.load(std::memory_order_acquire); }

 private:
  enum class Puller : int { None, Device, Clock };

  static void device_pull(void* user, float* out, int64_t frames);
  struct Pulled {
    bool mixed;     // this puller owned the mix and mixed the period
    bool sounding;  // and something played or faded in it
  };
  Pulled pull(Puller me, float* out, int64_t frames);
  void hand_over(Puller to);

  void manager_main();
  void clock_main();
  void set_state(OutputState state, std::string reason = {});
  bool open_device(bool fade_in);
  void open_or_play_on_clock(OutputState without_device);
  void close_device();
  void take_mix_to_device();
  bool device_settled() const;
  void run_clock(bool on);
  void try_again();
  void lose_device(const std::string& why);
  int64_t now_ns() const;

  const MixPull mix_;
  const OutputSettings settings_;
  std::unique_ptr<OutputBackend> backend_;  // used by the manager thread only

  // The pull protocol (see the top of this file).
  std::atomic<Puller> owner_{Puller::None};
  std::atomic<int> pulls_under_way_{0};
  std::atomic<int64_t> fade_in_frames_left_{0};
  int64_t fade_in_frames_ = 0;
  // Written by the device's thread; read by the manager.
  std::atomic<int64_t> last_callback_ns_{0};
  std::atomic<int64_t> last_sound_ns_{0};
  // The device's first call after it was opened; 0 before it.
  std::atomic<int64_t> first_callback_ns_{0};
  // Bumped by wake(): a Play the manager has not answered yet.
  std::atomic<uint64_t> wakes_{0};

  std::atomic<OutputState> state_{OutputState::Silent};
  std::atomic<uint64_t> state_changes_{0};
  std::atomic<int> period_frames_;
  std::atomic<int64_t> opens_{0};
  std::atomic<bool> quit_{false};
  std::atomic<bool> clock_on_{false};
  // Bumped each time the clock is handed the mix: it starts its deadlines afresh.
  std::atomic<uint64_t> clock_runs_{0};

  mutable std::mutex mutex_;  // guards what follows; never held across a backend call
  std::condition_variable manager_wake_;
  std::condition_variable clock_wake_;
  bool first_try_done_ = false;
  std::string reason_;
  std::string driver_ = "silent clock";
  std::function<void(OutputState)> status_callback_;

  // Manager-thread state.
  bool device_open_ = false;
  // A device found again mid-song, not yet pulling steadily: the clock keeps
  // the mix until it does.
  bool takeover_pending_ = false;
  bool retry_ = true;
  uint64_t answered_wakes_ = 0;
  std::chrono::steady_clock::time_point next_try_;

  std::thread clock_;
  std::thread manager_;
};

}  // namespace lumetta::sound
