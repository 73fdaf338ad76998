// A PulseAudio server of a test's own, in a temporary runtime folder, with
// no D-Bus and no X11 (both only slow it down or fail here). The test's
// process becomes its client: SDL finds it through the environment this
// sets. Started, killed and started again by its own PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/wait_until.h"

namespace lumetta::testing {

class PrivatePulse {
 public:
  // The server and its client tools are on this machine (pactl, and pacat
  // when `with_pacat`).
  static bool installed(bool with_pacat = false);

  // `modules`: what the server loads besides its socket, as pulseaudio's
  // --load arguments (a null sink "out" unless told otherwise).
  explicit PrivatePulse(const std::filesystem::path& dir,
                        std::string modules = "--load='module-null-sink sink_name=out'");
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // The server outlives a test that dies before its teardown only by its
  // idle time, never for good.
  bool start();
  // Gone at once, as a crashed server goes; returns once the process is
  // gone. A killed daemon may linger as a zombie until something reaps it,
  // which a new daemon would take for a server still running: its PID file
  // goes with it.
  void stop();
  // Stopped with SIGSTOP, its socket open: it hangs, as a server held by a
  // debugger or a frozen session does.
  void freeze(bool frozen);

  // Runs a client command line (pactl, pacat, ...) against this server;
  // true when it exits 0.
  bool client(const std::string& command) const;
  // The same, and what it printed.
  std::string client_output(const std::string& command) const;
  const std::filesystem::path& runtime_dir() const { return runtime_; }

  // Loads a module into the running server ("module-loopback source=...");
  // its index, or empty when it did not load.
  std::string load_module(const std::string& module_and_arguments) const;
  bool unload_module(const std::string& index) const;

 private:
  std::string env() const;

  std::filesystem::path runtime_;
  std::filesystem::path home_;
  std::string modules_;
  pid_t pid_ = 0;
};

}  // namespace lumetta::testing
