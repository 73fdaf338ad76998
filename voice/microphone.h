// The microphone: a capture device through SDL2, kept open by a manager
// thread of its own, its samples handed to the reader through a lock-free
// ring (sample_ring.h).
//
// Threads:
// - The caller (the window) starts and stops it, reads state() and reads
//   samples; none of that waits on the sound library.
// - The manager thread makes every call into SDL: init, open, status,
//   close. Those can take tens of milliseconds or hang while a sound server
//   dies, so they happen there only.
// - SDL's capture thread runs the callback: it converts nothing (SDL gives
//   mono float at the asked rate), copies into the ring and notes the time;
//   no lock, no allocation, no I/O, no logging.
//
// States, as the window shows them:
//   Recording  a device is open and its callback runs.
//   Absent     no capture device since the start (no microphone, no server):
//              no word needed beyond a quiet note, everything else works;
//              retried every retry_interval.
//   Lost       there was a device and it went away (unplugged, server
//              gone, or its callback stalled): retried every retry_interval,
//              and Recording again when one opens.
// The samples lost meanwhile are not made up: frames_captured() counts only
// what was heard, and a reader that places samples in time asks
// recording_gaps() how many times the device came back.
//
// SDL's audio subsystem is reference-counted: this holds a reference of its
// own while it runs, beside the output's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumetta::voice {

enum class MicrophoneState : int { Recording, Absent, Lost };
const char* to_string(MicrophoneState state);

// The capture devices SDL names now, for a chooser. Blocks for as long as
// SDL takes to ask the sound server (tens of milliseconds, more while a
// server dies): call it off the window's thread. None when there is no
// sound system; the default device is always there besides these.
std::vector<std::string> list_capture_devices();

struct MicrophoneSettings {
  int sample_rate_hz = 44100;
  // SDL's period: 512 frames (11.6 ms at 44.1 kHz) keeps the live trace
  // within a frame or two of the voice without waking the reader too often.
  int period_frames = 512;
  // Empty: the system's default capture device.
  std::string device_name;
  // How much the ring holds before the oldest unread samples are dropped.
  double ring_seconds = 4.0;
  std::chrono::milliseconds retry_interval{1500};
  // A device whose callback has not run this long is taken as lost (a
  // server that hangs instead of going away, which SDL does not report). A
  // sound server's monitor of an idle sink, a virtual microphone, sends
  // nothing for two seconds and more before a stream plays into it.
  std::chrono::milliseconds stall_limit{5000};
  // How long stopping waits for the manager; a manager held inside SDL by a
  // hung server is left behind with what it touches.
  std::chrono::milliseconds close_limit{400};
};

class Microphone {
 public:
  // Returns at once; the manager opens the device in the background.
  static std::unique_ptr<Microphone> start(const MicrophoneSettings& settings = {});
  ~Microphone();
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  MicrophoneState state() const;
  // Grows by one at every change of state(), and once for the first attempt's outcome.
  uint64_t state_changes() const;
  // Why the last attempt failed (for a tooltip); empty while recording.
  std::string last_error() const;
  // The capture devices SDL listed at the manager's last attempt.
  std::vector<std::string> device_names() const;

  // What has been captured since the last read, up to `max` frames (mono).
  size_t read(float* out, size_t max);
  uint64_t frames_captured() const;
  uint64_t frames_dropped() const;  // the reader fell behind the ring
  uint64_t recording_gaps() const;  // times the device came back after a loss

  // Where the next read() starts, counted in frames the ring has taken since
  // the start (dropped frames are not counted).
  uint64_t read_position() const;

  // When each captured frame reached the program, on the steady clock: every
  // callback hands over a block, and the block's last frame is taken to have
  // arrived when the callback ran. Scheduling only ever makes a callback
  // late, so the earliest line through the callbacks since the last restart
  // is the device's own pace: frame f (a read_position()) arrived at
  // frame_zero_ns + f / sample_rate_hz.
  struct ClockLine {
    int64_t frame_zero_ns = 0;
    uint64_t callbacks = 0;  // since the restart; 0: no line yet
  };
  void restart_clock_line();
  ClockLine clock_line() const;

  struct Shared;

 private:
  explicit Microphone(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace lumetta::voice
