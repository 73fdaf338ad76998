/*
 * Keeps a capture device open from a detached manager thread that makes every SDL call under the
 * shared SDL audio mutex, while SDL's capture thread copies samples into a ring and stamps times.
 * Shared holds all state the three threads touch: atomics for counts, state and the clock line,
 * text_mutex for strings, and wake_mutex with a condition variable for stopping. start() gives one
 * reference to the thread and one to the Microphone, so either may outlive the other. The
 * Microphone reads that state and can request a new clock line.
 */
#include "voice/microphone.h"

#include <SDL.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "sound/output/sdl_lock.h"
#include "voice/sample_ring.h"

namespace lumetta::voice {
namespace {

using Clock = std::chrono::steady_clock;

// While a device is open the manager looks at it this often: a loss is
// noticed within a tenth of a second, which costs nothing measurable.
constexpr std::chrono::milliseconds kWatchInterval{100};

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

}  // namespace

struct Microphone::Shared {
  explicit Shared(const MicrophoneSettings& s)
      : settings(s), ring(static_cast<size_t>(s.ring_seconds * s.sample_rate_hz)) {}

  const MicrophoneSettings settings;
  SampleRing ring;
  std::atomic<int> state{static_cast<int>(MicrophoneState::Absent)};
  std::atomic<uint64_t> changes{0};
  // Written by the callback and reset by the manager before each open, so stall detection measures
  // from the newest callback or open attempt.
  std::atomic<int64_t> last_callback_ns{0};
  std::atomic<uint64_t> captured{0};
  std::atomic<uint64_t> gaps{0};
  // The clock line (see Microphone::ClockLine): written by the callback only;
  // the reader asks for a fresh one through restart_line.
  std::atomic<bool> restart_line{true};
  std::atomic<int64_t> line_frame_zero_ns{0};
  std::atomic<uint64_t> line_callbacks{0};

  // The manager and the caller only; never the callback.
  mutable std::mutex text_mutex;
  std::string error;
  std::vector<std::string> names;

  std::mutex wake_mutex;
  std::condition_variable wake;
  bool stop = false;
  bool finished = false;

  // Read and written by the manager thread only.
  bool first_outcome = true;
  void set_state(MicrophoneState next) {
    // The first outcome always counts, even when it equals the initial Absent: a first attempt
    // that fails leaves state Absent but raises changes from 0 to 1.
    if (first_outcome || state.load() != static_cast<int>(next)) {
      state.store(static_cast<int>(next));
      changes.fetch_add(1);
    }
    first_outcome = false;
  }
  void set_error(std::string text) {
    std::lock_guard lock(text_mutex);
    error = std::move(text);
  }

  // SDL's capture thread: copy and note the time, nothing else.
  static void callback(void* userdata, Uint8* stream, int bytes) {
    auto* self = static_cast<Shared*>(userdata);
    // The device is opened as mono float32, so a 512-frame period arrives as 2048 bytes.
    const auto frames = static_cast<size_t>(bytes) / sizeof(float);
    self->ring.write(reinterpret_cast<const float*>(stream), frames);
    self->captured.fetch_add(frames, std::memory_order_relaxed);
    const int64_t now = now_ns();
    self->last_callback_ns.store(now, std::memory_order_relaxed);
    // Double: frames times 1e9 overflows 64 bits after days of recording.
    const auto frames_ns = static_cast<int64_t>(static_cast<double>(self->ring.written()) * 1e9 /
                                                self->settings.sample_rate_hz);
    // The time frame 0 would have arrived if this callback were on time: with 44100 frames written
    // at 44.1 kHz and now at 5e9 ns, frame_zero_ns is 4e9.
    const int64_t frame_zero_ns = now - frames_ns;
    // The exchange clears the request so that only one callback starts the new line; the release
    // stores on line_callbacks publish line_frame_zero_ns to clock_line's acquire load.
    if (self->restart_line.exchange(false, std::memory_order_acq_rel)) {
      self->line_frame_zero_ns.store(frame_zero_ns, std::memory_order_relaxed);
      self->line_callbacks.store(1, std::memory_order_release);
    } else {
      // Keeps the minimum: a callback delayed by scheduling gives a later estimate, which is
      // ignored.
      if (frame_zero_ns < self->line_frame_zero_ns.load(std::memory_order_relaxed))
        self->line_frame_zero_ns.store(frame_zero_ns, std::memory_order_relaxed);
      self->line_callbacks.fetch_add(1, std::memory_order_release);
    }
  }

  void run() {
    bool initialised = false;
    bool had_device = false;
    SDL_AudioDeviceID device = 0;
    while (true) {
      {
        std::unique_lock lock(wake_mutex);
        // Stop is checked on every pass before taking the SDL mutex, so a stop set during the wait
        // ends the loop here.
        if (stop) break;
      }
      // Held across every SDL call so the output and list_capture_devices never call into SDL at
      // the same time; released before the wait so they are not blocked while the manager sleeps.
      std::unique_lock sdl(sound::sdl_audio_mutex());
      if (device == 0) {
        // After a failure or a loss SDL must look for its driver again: a
        // sound server that was missing is only found by a fresh init.
        // (Initialised without a device is always after one of those.)
        if (initialised) {
          SDL_QuitSubSystem(SDL_INIT_AUDIO);
          initialised = false;
        }
        if (!initialised) {
          SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
          initialised = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
          if (!initialised) {
            set_error(std::string("no sound system: ") + SDL_GetError());
            // Lost only once some device has been open; before that, failures stay Absent.
            set_state(had_device ? MicrophoneState::Lost : MicrophoneState::Absent);
          }
        }
        if (initialised) {
          std::vector<std::string> listed;
          const int count = SDL_GetNumAudioDevices(1);
          for (int i = 0; i < count; ++i) {
            if (const char* name = SDL_GetAudioDeviceName(i, 1)) listed.emplace_back(name);
          }
          {
            std::lock_guard lock(text_mutex);
            names = std::move(listed);
          }
          SDL_AudioSpec want{};
          want.freq = settings.sample_rate_hz;
          want.format = AUDIO_F32SYS;
          want.channels = 1;
          want.samples = static_cast<Uint16>(settings.period_frames);
          want.callback = &Shared::callback;
          want.userdata = this;
          SDL_AudioSpec have{};
          // An empty name passes null to SDL, which opens the default capture device.
          const char* name = settings.device_name.empty() ? nullptr : settings.device_name.c_str();
          // Without this reset, a stale time from the previous device could count as a stall on
          // the first check after reopening.
          last_callback_ns.store(now_ns());
          device = SDL_OpenAudioDevice(name, 1, &want, &have, 0);
          if (device != 0) {
            // Devices open paused; unpausing starts the callbacks.
            SDL_PauseAudioDevice(device, 0);
            // Counts a gap only on a reopen, never on the first open.
            if (had_device) gaps.fetch_add(1);
            had_device = true;
            set_error({});
            set_state(MicrophoneState::Recording);
          } else {
            set_error(std::string("no microphone: ") + SDL_GetError());
            set_state(had_device ? MicrophoneState::Lost : MicrophoneState::Absent);
          }
        }
      } else {
        const bool stopped = SDL_GetAudioDeviceStatus(device) == SDL_AUDIO_STOPPED;
        // For example, with the default stall_limit of 5000 ms, a device whose callback has not
        // run for more than 5 s is closed as lost.
        const bool stalled = now_ns() - last_callback_ns.load() >
                             std::chrono::duration_cast<std::chrono::nanoseconds>(settings.stall_limit).count();
        if (stopped || stalled) {
          SDL_CloseAudioDevice(device);
          device = 0;
          set_error(stopped ? "the microphone went away" : "the microphone stopped sending sound");
          set_state(MicrophoneState::Lost);
        }
      }
      sdl.unlock();
      std::unique_lock lock(wake_mutex);
      // Polls every 100 ms while a device is open, otherwise waits retry_interval (1500 ms by
      // default); the predicate makes a stop end the wait at once.
      wake.wait_for(lock, device != 0 ? kWatchInterval : settings.retry_interval, [this] { return stop; });
    }
    {
      std::lock_guard sdl(sound::sdl_audio_mutex());
      if (device != 0) SDL_CloseAudioDevice(device);
      if (initialised) SDL_QuitSubSystem(SDL_INIT_AUDIO);
      // Frees SDL's thread-local storage for this thread before it exits.
      SDL_TLSCleanup();
    }
    std::lock_guard lock(wake_mutex);
    // Set under wake_mutex and notified so the destructor's wait can return before close_limit.
    finished = true;
    wake.notify_all();
  }
};

// Takes and drops a subsystem reference of its own under the SDL mutex; returns an empty list when
// init fails.
std::vector<std::string> list_capture_devices() {
  std::vector<std::string> listed;
  {
    // A reference of its own on SDL's audio, beside the output's and the
    // manager's: their devices stay open meanwhile.
    std::lock_guard sdl(sound::sdl_audio_mutex());
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
      const int count = SDL_GetNumAudioDevices(1);
      for (int i = 0; i < count; ++i) {
        if (const char* name = SDL_GetAudioDeviceName(i, 1)) listed.emplace_back(name);
      }
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    SDL_TLSCleanup();
  }
  return listed;
}

const char* to_string(MicrophoneState state) {
  switch (state) {
    case MicrophoneState::Recording: return "recording";
    case MicrophoneState::Absent: return "absent";
    case MicrophoneState::Lost: return "lost";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

std::unique_ptr<Microphone> Microphone::start(const MicrophoneSettings& settings) {
  auto shared = std::make_shared<Shared>(settings);
  // The thread holds the shared state too: one left behind in a hung server keeps what it touches.
  std::thread([shared] { shared->run(); }).detach();
  return std::unique_ptr<Microphone>(new Microphone(std::move(shared)));
}

Microphone::Microphone(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Microphone::~Microphone() {
  std::unique_lock lock(shared_->wake_mutex);
  shared_->stop = true;
  shared_->wake.notify_all();
  // Waits at most close_limit; if the manager has not finished, the Microphone is destroyed anyway
  // and the thread keeps running on its own reference.
  shared_->wake.wait_for(lock, shared_->settings.close_limit, [this] { return shared_->finished; });
}

MicrophoneState Microphone::state() const { return static_cast<MicrophoneState>(shared_->state.load()); }
uint64_t Microphone::state_changes() const { return shared_->changes.load(); }

std::string Microphone::last_error() const {
  std::lock_guard lock(shared_->text_mutex);
  return shared_->error;
}

std::vector<std::string> Microphone::device_names() const {
  std::lock_guard lock(shared_->text_mutex);
  return shared_->names;
}

size_t Microphone::read(float* out, size_t max) { return shared_->ring.read(out, max); }
uint64_t Microphone::frames_captured() const { return shared_->captured.load(); }
uint64_t Microphone::frames_dropped() const { return shared_->ring.dropped(); }
uint64_t Microphone::recording_gaps() const { return shared_->gaps.load(); }
uint64_t Microphone::read_position() const { return shared_->ring.read_position(); }

void Microphone::restart_clock_line() {
  // The count is cleared before the request is raised, so clock_line reports 0 callbacks until a
  // callback takes the request and starts the line at 1.
  shared_->line_callbacks.store(0, std::memory_order_relaxed);
  shared_->restart_line.store(true, std::memory_order_release);
}

Microphone::ClockLine Microphone::clock_line() const {
  ClockLine line;
  // The acquire load pairs with the callback's release stores, so the frame_zero_ns read after it
  // is at least as recent as that count.
  line.callbacks = shared_->line_callbacks.load(std::memory_order_acquire);
  line.frame_zero_ns = shared_->line_frame_zero_ns.load(std::memory_order_relaxed);
  return line;
}

}  // namespace lumetta::voice
