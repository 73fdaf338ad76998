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
// from any thread without a lock; the player window polls them on a timer.
// The output starts as Silent and the manager's first attempt settles it;
// that attempt always counts as a change, also when it leaves the state
// Silent, so a poller learns its outcome. Tell the user once on a change to
// Lost or Silent, and take the word back on a change to Playing or Idle.
// set_status_callback() is called on the manager thread after every change,
// for tools that print the state.
//
// Closing waits at most OutputSettings::close_limit for the manager. A
// manager held inside the output library (a server stopped with SIGSTOP keeps
// SDL's close waiting for ever) is left behind with everything it touches;
// output_thread_abandoned() then tells the program to end without running
// the library's exit code, which would wait on it too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

namespace lumetta::sound {

enum class OutputState : int { Playing, Idle, Lost, Silent };
const char* to_string(OutputState state);

// The output's waits, set apart so a test can shorten them.
struct OutputTimings {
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
  // How long closing waits for the manager's last calls into the output
  // library: a healthy close takes tens of milliseconds, and the window has
  // to be gone within a second.
  std::chrono::milliseconds close_limit{400};
};

struct OutputSettings {
  int mix_rate_hz = 44100;
  // The mix is pulled in periods of this size whatever the device buffer.
  int period_frames = 256;
  // What the sound server keeps queued in front of the mix: long enough to
  // ride out a 20 ms stall of the program, short enough that a key press is
  // heard within 50 ms. LUMETTA_AUDIO_BUFFER_MS overrides it.
  int buffer_ms = 40;
  OutputTimings timings;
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

// True once an output was closed while its manager was held inside the
// output library: the thread still runs, and exit code that waits on the
// library (SDL_Quit, its static destructors) would wait for ever.
bool output_thread_abandoned();

class AudioOutput {
 public:
  // Starts the manager and clock threads and returns at once: the state is
  // Silent until the manager's first attempt to open the output settles it.
  AudioOutput(MixPull mix, const OutputSettings& settings, std::unique_ptr<OutputBackend> backend);
  // Waits up to settings().close_limit for the manager to close the device;
  // past that the manager is left to finish (or hang) on its own.
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Something started playing: open the device if it is closed, or start the
  // clock. Never waits on the output library.
  void wake();

  OutputState state() const;
  // Goes up by one on every change of state, and once for the outcome of the
  // first attempt to open even when the state stays Silent.
  uint64_t state_changes() const;
  // Waits up to `limit` for the first attempt's outcome; true once it is in.
  // For tools and tests: a window polls state_changes() instead.
  bool wait_for_first_try(std::chrono::milliseconds limit) const;
  // Called on the manager thread after every change, with the new state.
  // Set it once, before anything plays.
  void set_status_callback(std::function<void(OutputState)> callback);

  // Why no output is in use, when none is; else empty.
  std::string fallback_reason() const;
  // The driver of the device last opened ("silent clock" before any).
  std::string driver_name() const;
  // The period the device last gave (the one asked for before any).
  int period_frames() const;
  const OutputSettings& settings() const;

 private:
  // Everything the threads touch. The manager thread holds it too, so a
  // manager left behind in the output library never touches freed memory.
  class Core;
  std::shared_ptr<Core> core_;
  std::thread clock_;
  std::thread manager_;
};

}  // namespace lumetta::sound
