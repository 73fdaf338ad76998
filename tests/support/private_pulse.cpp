/*
 * Runs a private PulseAudio daemon through shell commands that all go through env(), so each one
 * sees this object's runtime and home folders. The constructor also points this process's own
 * environment at those folders, so in-process clients find the same server. start() launches the
 * daemon and then reads the PID file it leaves in the runtime folder. stop() and freeze() act on
 * that PID by signals.
 */
#include "tests/support/private_pulse.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace lumetta::testing {
namespace {

// Dead: no process, or a zombie its new parent has not reaped yet (the
// daemon left its first parent; a zombie holds no socket or file).
bool gone(pid_t pid) {
  // A missing stat file makes the read fail, and that counts as gone. A read stat line gives the
  // PID, then the name, then the state letter.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  if (!(stat >> pid_text >> name >> state)) return true;
  // Z is a zombie and X is a process being torn down. Neither still holds the server's socket.
  return state == "Z" || state == "X";
}

}  // namespace

bool PrivatePulse::installed(bool with_pacat) {
  std::string command = "command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1";
  if (with_pacat) command += " && command -v pacat >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

PrivatePulse::PrivatePulse(const std::filesystem::path& dir, std::string modules)
    : runtime_(dir / "xdg"), home_(dir / "home"), modules_(std::move(modules)) {
  std::filesystem::create_directories(runtime_);
  std::filesystem::create_directories(home_);
  ::chmod(runtime_.c_str(), 0700);
  // This process is the client: SDL finds the server through these.
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  ::setenv("HOME", home_.c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("SDL_AUDIODRIVER");
  ::unsetenv("PULSE_SERVER");
}

PrivatePulse::~PrivatePulse() { stop(); }

bool PrivatePulse::start() {
  const std::string command = env() + " pulseaudio -D --system=false --exit-idle-time=30 -n " + modules_ +
                              " --load=module-native-protocol-unix >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  // Waiting for pactl info to succeed means start() returns true only once a client can reach the
  // server, and false after 10 s otherwise.
  if (!wait_until([&] { return client("pactl info"); }, std::chrono::seconds(10))) return false;
  std::ifstream(runtime_ / "pulse" / "pid") >> pid_;
  // Success needs a positive PID from the file, not only a successful launch.
  return pid_ > 0;
}

void PrivatePulse::stop() {
  // With no PID this does nothing, so the destructor is harmless after an explicit stop().
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_until([&] { return gone(pid_); }, std::chrono::seconds(10));
  std::error_code ignored;
  std::filesystem::remove(runtime_ / "pulse" / "pid", ignored);
  // Zero marks the server as not running for stop() and freeze().
  pid_ = 0;
}

void PrivatePulse::freeze(bool frozen) {
  if (pid_ > 0) ::kill(pid_, frozen ? SIGSTOP : SIGCONT);
}

bool PrivatePulse::client(const std::string& command) const {
  return std::system((env() + " " + command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string PrivatePulse::client_output(const std::string& command) const {
  std::string out;
  // Only stdout is collected. If popen fails, the result is empty.
  if (FILE* pipe = ::popen((env() + " " + command + " 2>/dev/null").c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) out += line;
    ::pclose(pipe);
  }
  return out;
}

std::string PrivatePulse::load_module(const std::string& module_and_arguments) const {
  std::string index = client_output("pactl load-module " + module_and_arguments);
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  return index;
}

bool PrivatePulse::unload_module(const std::string& index) const { return client("pactl unload-module " + index); }

std::string PrivatePulse::env() const {
  // Quoting keeps the paths whole if they contain spaces. env -u drops the two variables for the
  // child command only.
  return "env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR='" + runtime_.string() + "' HOME='" +
         home_.string() + "'";
}

}  // namespace lumetta::testing
