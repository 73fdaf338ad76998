#include "sound/output/audio_output.h"

#include <SDL.h>
#ifdef LUMETTA_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "sound/output/sdl_lock.h"

namespace lumetta::sound {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* to_string(OutputState state) {
  switch (state) {
    case OutputState::Playing: return "playing";
    case OutputState::Idle: return "idle";
    case OutputState::Lost: return "lost";
    case OutputState::Silent: return "silent";
  }
  return "?";
}

int buffer_ms_from_environment(int fallback) {
  const char* text = std::getenv("LUMETTA_AUDIO_BUFFER_MS");
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long ms = std::strtol(text, &end, 10);
  // Below 5 ms no server keeps up; above half a second controls feel broken.
  if (*end != '\0' || ms < 5 || ms > 500) return fallback;
  return int(ms);
}

// ---- SDL ----

std::mutex& sdl_audio_mutex() {
  static std::mutex mutex;
  return mutex;
}

namespace {

class SdlBackend final : public OutputBackend {
 public:
  // Runs on the manager thread, the one that made every SDL call.
  ~SdlBackend() override {
    std::lock_guard lock(sdl_audio_mutex());
    if (device_ != 0) SDL_CloseAudioDevice(device_);
    if (initialised_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    // SDL keeps its error text per thread and frees it only for threads it
    // made itself: this one ends next.
    SDL_TLSCleanup();
  }

  std::variant<OpenedDevice, OpenError> open(const OutputSettings& settings, Pull pull, void* user) override {
    std::lock_guard lock(sdl_audio_mutex());
    // After a failure or a loss SDL must choose its driver again: a sound
    // server that was missing at start is only found by a fresh init.
    if (initialised_ && reinit_) {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      initialised_ = false;
    }
    if (!initialised_) {
      if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return fail(SDL_GetError());
      initialised_ = true;
    }
    const char* current = SDL_GetCurrentAudioDriver();
    const std::string driver = current ? current : "unknown";
    // The dummy driver plays nothing and keeps poor time: the silent clock
    // does its job better. Someone chose it, so trying again cannot help.
    if (driver == "dummy") {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      initialised_ = false;
      return OpenError{"the silent output was chosen (SDL_AUDIODRIVER=dummy)", false};
    }
    pull_ = pull;
    user_ = user;
    SDL_AudioSpec want{};
    want.freq = settings.mix_rate_hz;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = Uint16(device_samples(driver, settings));
    want.callback = &SdlBackend::callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the hardware wants, and
    // the mix rate stays what we asked for.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) return fail(SDL_GetError());
    reinit_ = false;
    return OpenedDevice{driver, int(have.samples)};
  }

  void resume() override {
    std::lock_guard lock(sdl_audio_mutex());
    SDL_PauseAudioDevice(device_, 0);
  }

  bool stopped() override {
    std::lock_guard lock(sdl_audio_mutex());
    // SDL marks a device whose server went away or which was unplugged as
    // stopped (and queues SDL_AUDIODEVICEREMOVED, which nobody pumps here).
    const bool gone = device_ != 0 && SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED;
    if (gone) reinit_ = true;
    return gone;
  }

  void close() override {
    std::lock_guard lock(sdl_audio_mutex());
    if (device_ != 0) SDL_CloseAudioDevice(device_);
    device_ = 0;
  }

 private:
  std::variant<OpenedDevice, OpenError> fail(const char* why) {
    reinit_ = true;
    std::string text = why && *why ? why : "no sound output could be opened";
    return OpenError{std::move(text), true};
  }

  // The period SDL is asked for. The pulseaudio driver asks the server for
  // about two periods in all; the server-side buffer is set apart through
  // PULSE_LATENCY_MSEC, so the period stays short and a change is mixed
  // within 5.8 ms. Drivers with no such setting get the buffer as two
  // periods. The disk driver is a capture for tests: as asked.
  static int device_samples(const std::string& driver, const OutputSettings& settings) {
    if (driver == "pulseaudio" || driver == "disk") return settings.period_frames;
    const int64_t buffer_frames = int64_t(settings.buffer_ms) * settings.mix_rate_hz / 1000;
    int samples = settings.period_frames;
    while (samples * 4 <= buffer_frames && samples < 8192) samples *= 2;
    return samples;
  }

  static void callback(void* user, Uint8* stream, int len_bytes) {
    auto* self = static_cast<SdlBackend*>(user);
    self->pull_(self->user_, reinterpret_cast<float*>(stream), len_bytes / int(2 * sizeof(float)));
  }

  SDL_AudioDeviceID device_ = 0;
  bool initialised_ = false;
  bool reinit_ = false;
  Pull pull_ = nullptr;
  void* user_ = nullptr;
};

}  // namespace

#ifdef LUMETTA_HAVE_ALSA
// ALSA prints to stderr whenever SDL tries it on a machine with no sound
// card: every retry would add a screenful. Why no output opened is kept as
// the fallback reason instead.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
#endif

std::unique_ptr<OutputBackend> make_sdl_backend(const OutputSettings& settings) {
#ifdef LUMETTA_HAVE_ALSA
  snd_lib_error_set_handler(&quiet_alsa);
#endif
  // SDL's first init would otherwise turn SIGINT and SIGTERM into an event
  // nobody reads: the program handles the session's signals itself.
  // Over the environment too: SDL_NO_SIGNAL_HANDLERS=0 must not bring them back.
  SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
  // libpulse reads this when a stream connects and sizes the server-side
  // buffer by it: the one knob SDL's pulseaudio driver leaves us. A buffer
  // set by hand for all PulseAudio clients is kept unless ours was set too.
  if (std::getenv("LUMETTA_AUDIO_BUFFER_MS") || !std::getenv("PULSE_LATENCY_MSEC"))
    ::setenv("PULSE_LATENCY_MSEC", std::to_string(settings.buffer_ms).c_str(), 1);
  return std::make_unique<SdlBackend>();
}

// ---- AudioOutput ----

namespace {
std::atomic<bool> abandoned{false};
}  // namespace

bool output_thread_abandoned() { return abandoned.load(); }

class AudioOutput::Core {
 public:
  Core(MixPull mix, const OutputSettings& settings, std::unique_ptr<OutputBackend> backend)
      : mix_(std::move(mix)), settings_(settings), period_frames_(settings.period_frames), backend_(std::move(backend)) {
    fade_in_frames_ = std::max<int64_t>(1, int64_t(settings_.fade_in_ms * settings_.mix_rate_hz / 1000.0));
  }

  void manager_main();
  void clock_main();
  void quit();
  // True once the manager has made its last call into the output library.
  bool wait_for_manager(std::chrono::milliseconds limit);
  void wake();
  bool wait_for_first_try(std::chrono::milliseconds limit) const;
  void set_status_callback(std::function<void(OutputState)> callback);
  std::string fallback_reason() const;
  std::string driver_name() const;

  const MixPull mix_;
  const OutputSettings settings_;
  std::atomic<OutputState> state_{OutputState::Silent};
  std::atomic<uint64_t> state_changes_{0};
  std::atomic<int> period_frames_;

 private:
  enum class Puller : int { None, Device, Clock };

  static void device_pull(void* user, float* out, int64_t frames);
  struct Pulled {
    bool mixed;     // this puller owned the mix and mixed the period
    bool sounding;  // and something played or faded in it
  };
  Pulled pull(Puller me, float* out, int64_t frames);
  void hand_over(Puller to);

  // `first` counts the change even when the state stays as it was: the
  // first attempt's outcome is news to a poller either way.
  void set_state(OutputState state, std::string reason = {}, bool first = false);
  bool open_device(bool fade_in);
  void open_or_play_on_clock(OutputState without_device, bool first = false);
  void close_device();
  void take_mix_to_device();
  bool device_settled() const;
  void run_clock(bool on);
  void try_again();
  void lose_device(const std::string& why);
  int64_t now_ns() const;

  std::unique_ptr<OutputBackend> backend_;  // used by the manager thread only

  // The pull protocol (see the top of audio_output.h).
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

  std::atomic<bool> quit_{false};
  std::atomic<bool> clock_on_{false};
  // Bumped each time the clock is handed the mix: it starts its deadlines afresh.
  std::atomic<uint64_t> clock_runs_{0};

  mutable std::mutex mutex_;  // guards what follows; never held across a backend call
  std::condition_variable manager_wake_;
  std::condition_variable clock_wake_;
  // Waited on by the first-try and close waits.
  mutable std::condition_variable manager_news_;
  bool first_try_done_ = false;
  bool manager_done_ = false;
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
};

AudioOutput::AudioOutput(MixPull mix, const OutputSettings& settings, std::unique_ptr<OutputBackend> backend)
    : core_(std::make_shared<Core>(std::move(mix), settings, std::move(backend))) {
  clock_ = std::thread([core = core_.get()] { core->clock_main(); });
  manager_ = std::thread([core = core_] { core->manager_main(); });
}

AudioOutput::~AudioOutput() {
  core_->quit();
  // The clock never calls into the output library: it always ends.
  clock_.join();
  if (core_->wait_for_manager(core_->settings_.timings.close_limit)) {
    manager_.join();
  } else {
    // Held inside the output library: it keeps the core (and through the mix
    // the engine) alive, and the process ends without waiting for it.
    abandoned.store(true);
    manager_.detach();
  }
}

void AudioOutput::wake() { core_->wake(); }
OutputState AudioOutput::state() const { return core_->state_.load(std::memory_order_acquire); }
uint64_t AudioOutput::state_changes() const { return core_->state_changes_.load(std::memory_order_acquire); }
bool AudioOutput::wait_for_first_try(std::chrono::milliseconds limit) const { return core_->wait_for_first_try(limit); }
void AudioOutput::set_status_callback(std::function<void(OutputState)> callback) {
  core_->set_status_callback(std::move(callback));
}
std::string AudioOutput::fallback_reason() const { return core_->fallback_reason(); }
std::string AudioOutput::driver_name() const { return core_->driver_name(); }
int AudioOutput::period_frames() const { return core_->period_frames_.load(std::memory_order_acquire); }
const OutputSettings& AudioOutput::settings() const { return core_->settings_; }

void AudioOutput::Core::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_.store(true);
  }
  manager_wake_.notify_all();
  clock_wake_.notify_all();
}

bool AudioOutput::Core::wait_for_manager(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return manager_news_.wait_for(lock, limit, [&] { return manager_done_; });
}

bool AudioOutput::Core::wait_for_first_try(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return manager_news_.wait_for(lock, limit, [&] { return first_try_done_; });
}

void AudioOutput::Core::wake() {
  wakes_.fetch_add(1);
  // Taken only so a waiter between its test and its sleep cannot miss this;
  // nobody holds it across a call into the output library.
  { std::lock_guard lock(mutex_); }
  manager_wake_.notify_all();
  clock_wake_.notify_all();
}

void AudioOutput::Core::set_status_callback(std::function<void(OutputState)> callback) {
  std::lock_guard lock(mutex_);
  status_callback_ = std::move(callback);
}

std::string AudioOutput::Core::fallback_reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

std::string AudioOutput::Core::driver_name() const {
  std::lock_guard lock(mutex_);
  return driver_;
}

int64_t AudioOutput::Core::now_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---- pulling the mix ----

AudioOutput::Core::Pulled AudioOutput::Core::pull(Puller me, float* out, int64_t frames) {
  // Announce the pull before looking at the owner: a handover that cleared
  // the owner after this sees the count and waits for the pull to end.
  pulls_under_way_.fetch_add(1);
  const bool mine = owner_.load() == me;
  bool sounding = false;
  if (mine) sounding = mix_(out, frames);
  pulls_under_way_.fetch_sub(1);
  if (!mine) std::memset(out, 0, size_t(frames) * 2 * sizeof(float));
  return {mine, sounding};
}

void AudioOutput::Core::hand_over(Puller to) {
  owner_.store(Puller::None);
  // A pull takes microseconds; this waits at most for the one under way.
  while (pulls_under_way_.load() != 0) std::this_thread::yield();
  owner_.store(to);
}

void AudioOutput::Core::device_pull(void* user, float* out, int64_t frames) {
  auto* self = static_cast<Core*>(user);
  const int64_t now = self->now_ns();
  self->last_callback_ns_.store(now, std::memory_order_relaxed);
  if (self->first_callback_ns_.load(std::memory_order_relaxed) == 0)
    self->first_callback_ns_.store(now, std::memory_order_relaxed);
  const Pulled pulled = self->pull(Puller::Device, out, frames);
  if (pulled.sounding) self->last_sound_ns_.store(now, std::memory_order_relaxed);
  // Moving onto a device mid-song: fade in rather than start on a step.
  int64_t left = self->fade_in_frames_left_.load(std::memory_order_relaxed);
  if (left <= 0 || !pulled.mixed) return;
  const float per_frame = 1.0f / float(self->fade_in_frames_);
  for (int64_t i = 0; i < frames && left > 0; ++i, --left) {
    const float gain = 1.0f - float(left) * per_frame;
    out[2 * i] *= gain;
    out[2 * i + 1] *= gain;
  }
  self->fade_in_frames_left_.store(left, std::memory_order_relaxed);
}

void AudioOutput::Core::clock_main() {
  const int frames = settings_.period_frames;
  std::vector<float> scratch(size_t(frames) * 2);
  // One period in nanoseconds, kept as a fraction: period k ends at exactly
  // k * frames / rate seconds after the start, with no error that adds up.
  const double ns_per_frame = 1e9 / double(settings_.mix_rate_hz);
  std::unique_lock lock(mutex_);
  while (!quit_.load()) {
    clock_wake_.wait(lock, [&] { return quit_.load() || clock_on_.load(); });
    if (quit_.load()) break;
    const uint64_t run = clock_runs_.load();
    lock.unlock();

    Clock::time_point start = Clock::now();
    Clock::time_point last_sound = start;
    int64_t periods = 0;
    uint64_t wakes_seen = 0;
    bool park = false;
    while (!quit_.load() && clock_on_.load() && clock_runs_.load() == run) {
      wakes_seen = wakes_.load();
      const bool sounding = pull(Puller::Clock, scratch.data(), frames).sounding;
      ++periods;
      const Clock::time_point now = Clock::now();
      if (sounding) {
        last_sound = now;
      } else if (now - last_sound >= settings_.timings.idle_grace) {
        park = true;  // nothing to keep time for until the next Play
        break;
      }
      const auto deadline =
          start + std::chrono::nanoseconds(int64_t(double(periods) * double(frames) * ns_per_frame));
      if (now - deadline > 1s) {
        // The machine was suspended: go on from now, not in a burst.
        start = now;
        periods = 0;
        continue;
      }
      std::this_thread::sleep_until(deadline);
    }

    lock.lock();
    if (park) {
      clock_wake_.wait(lock, [&] {
        return quit_.load() || !clock_on_.load() || clock_runs_.load() != run || wakes_.load() != wakes_seen;
      });
    } else if (clock_runs_.load() == run) {
      // Switched off: wait for the next run.
      clock_wake_.wait(lock, [&] { return quit_.load() || clock_runs_.load() != run; });
    }
  }
}

void AudioOutput::Core::run_clock(bool on) {
  if (on) {
    {
      std::lock_guard lock(mutex_);
      clock_runs_.fetch_add(1);
      clock_on_.store(true);
    }
    hand_over(Puller::Clock);
  } else {
    if (owner_.load() == Puller::Clock) hand_over(Puller::None);
    std::lock_guard lock(mutex_);
    clock_on_.store(false);
  }
  clock_wake_.notify_all();
}

// ---- the manager ----

void AudioOutput::Core::set_state(OutputState state, std::string reason, bool first) {
  std::function<void(OutputState)> callback;
  {
    std::lock_guard lock(mutex_);
    reason_ = std::move(reason);
    if (state_.load() == state && !first) return;
    state_.store(state, std::memory_order_release);
    state_changes_.fetch_add(1, std::memory_order_acq_rel);
    callback = status_callback_;
  }
  if (callback) callback(state);
}

bool AudioOutput::Core::open_device(bool fade_in) {
  auto opened = backend_->open(settings_, &Core::device_pull, this);
  if (auto* error = std::get_if<OutputBackend::OpenError>(&opened)) {
    retry_ = error->retry;
    std::lock_guard lock(mutex_);
    reason_ = error->why;
    return false;
  }
  const auto& device = std::get<OpenedDevice>(opened);
  period_frames_.store(device.period_frames);
  {
    std::lock_guard lock(mutex_);
    driver_ = device.driver;
  }
  device_open_ = true;
  const int64_t now = now_ns();
  last_callback_ns_.store(now);
  last_sound_ns_.store(now);
  first_callback_ns_.store(0);
  fade_in_frames_left_.store(fade_in ? fade_in_frames_ : 0);
  if (fade_in && owner_.load() == Puller::Clock) {
    // Mid-song: the device pulls silence while the clock keeps the mix, until
    // the device asks for sound at its steady pace. A server just started
    // takes its first buffer at once and then may ask for nothing for a
    // second or more (PulseAudio's null sink, seen here): handing over at the
    // open would stand the song still for that long.
    takeover_pending_ = true;
    backend_->resume();
    return true;
  }
  // From the clock (if it had the mix) straight to the device: the device
  // carries on from the frame where the clock stopped.
  take_mix_to_device();
  backend_->resume();
  return true;
}

void AudioOutput::Core::take_mix_to_device() {
  takeover_pending_ = false;
  hand_over(Puller::Device);
  run_clock(false);
}

bool AudioOutput::Core::device_settled() const {
  // Its first buffer comes at once; a call this long after the first one is
  // the device pulling at its own pace.
  constexpr int64_t kSettledNs = 50'000'000;
  const int64_t first = first_callback_ns_.load(std::memory_order_relaxed);
  return first != 0 && last_callback_ns_.load(std::memory_order_relaxed) - first >= kSettledNs;
}

void AudioOutput::Core::close_device() {
  takeover_pending_ = false;
  if (owner_.load() == Puller::Device) hand_over(Puller::None);
  backend_->close();
  device_open_ = false;
}

void AudioOutput::Core::lose_device(const std::string& why) {
  // The clock takes the mix first, from the frame the device stopped at;
  // closing the dead device may take a while and nothing waits for it.
  run_clock(true);
  set_state(OutputState::Lost, why);
  close_device();
  next_try_ = Clock::now() + settings_.timings.retry_interval;
}

void AudioOutput::Core::try_again() {
  next_try_ = Clock::now() + settings_.timings.retry_interval;
  const std::string reason = fallback_reason();
  if (open_device(/*fade_in=*/true)) {
    set_state(OutputState::Playing);
  } else {
    // Keep the reason the user was given first.
    std::lock_guard lock(mutex_);
    if (!reason.empty()) reason_ = reason;
  }
}

// A song from its start, on the device when one opens and on the clock when
// none does; the retries begin from here either way.
void AudioOutput::Core::open_or_play_on_clock(OutputState without_device, bool first) {
  if (open_device(/*fade_in=*/false)) {
    set_state(OutputState::Playing, {}, first);
  } else {
    run_clock(true);
    set_state(without_device, fallback_reason(), first);
  }
  next_try_ = Clock::now() + settings_.timings.retry_interval;
}

void AudioOutput::Core::manager_main() {
  open_or_play_on_clock(OutputState::Silent, /*first=*/true);
  {
    std::lock_guard lock(mutex_);
    first_try_done_ = true;
  }
  manager_news_.notify_all();

  // Often enough to notice a lost output well within a second, rarely
  // enough to cost nothing.
  constexpr auto kPoll = 100ms;
  // While a found device settles: the clock hands over within a few ms of it.
  constexpr auto kSettlePoll = 5ms;
  while (!quit_.load()) {
    {
      std::unique_lock lock(mutex_);
      manager_wake_.wait_for(lock, takeover_pending_ ? kSettlePoll : kPoll, [&] { return quit_.load() || wakes_.load() != answered_wakes_; });
    }
    if (quit_.load()) break;
    const uint64_t wakes = wakes_.load();
    const int64_t now = now_ns();
    switch (state_.load()) {
      case OutputState::Playing: {
        answered_wakes_ = wakes;  // the open device pulls whatever was started
        const int64_t grace_ns = std::chrono::nanoseconds(settings_.timings.idle_grace).count();
        const int64_t stall_ns = std::chrono::nanoseconds(settings_.timings.stall_limit).count();
        const int64_t quiet_ns = now - last_callback_ns_.load();
        if (backend_->stopped()) {
          lose_device("the sound output stopped");
        } else if (quiet_ns > stall_ns) {
          lose_device("the sound output stopped answering");
        } else if (takeover_pending_) {
          // Nothing sounds on the device yet by design: not idle, only settling.
          if (device_settled()) take_mix_to_device();
        } else if (quiet_ns < stall_ns / 3 && now - last_sound_ns_.load() > grace_ns) {
          // The device calls back and nothing sounds (a device that has gone
          // quiet is left to the test above).
          // Close, unless a Play came in while the device was being taken
          // off the mix.
          hand_over(Puller::None);
          if (wakes_.load() != wakes || now_ns() - last_sound_ns_.load() <= grace_ns) {
            hand_over(Puller::Device);
          } else {
            close_device();
            set_state(OutputState::Idle);
          }
        }
        break;
      }
      case OutputState::Idle:
        if (wakes != answered_wakes_) {
          answered_wakes_ = wakes;
          // Gone while idle is a lost output, told as one.
          open_or_play_on_clock(OutputState::Lost);
        }
        break;
      case OutputState::Lost:
      case OutputState::Silent:
        answered_wakes_ = wakes;  // the clock answers Play by itself
        if (retry_ && Clock::now() >= next_try_) try_again();
        break;
    }
  }

  if (device_open_) close_device();
  run_clock(false);
  backend_.reset();
  {
    std::lock_guard lock(mutex_);
    manager_done_ = true;
  }
  manager_news_.notify_all();
}

}  // namespace lumetta::sound
