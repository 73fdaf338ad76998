#include "app/session_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <csignal>

namespace lumetta {
namespace {

constexpr std::array kSessionSignals = {SIGTERM, SIGINT, SIGHUP};

// The write end of the installed object's pipe; read by the handler only.
volatile sig_atomic_t g_write_fd = -1;

extern "C" void on_session_signal(int signal_number) {
  // write() is async-signal-safe; errno is put back for the code we interrupted.
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  if (g_write_fd >= 0) [[maybe_unused]] const auto written = ::write(g_write_fd, &byte, 1);
  errno = saved_errno;
}

}  // namespace

SessionSignals::SessionSignals(QObject* parent) : QObject(parent) {
  // Non-blocking both ways: a burst of signals never blocks the handler on
  // a full pipe (one byte per signal is plenty to wake the loop), and
  // draining stops when the pipe is empty.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_write_fd = pipe_[1];
  notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });

  struct sigaction action {};
  action.sa_handler = on_session_signal;
  sigemptyset(&action.sa_mask);
  // Restart interrupted system calls, so no library sees a stray EINTR.
  action.sa_flags = SA_RESTART;
  for (int signal_number : kSessionSignals) sigaction(signal_number, &action, nullptr);
}

SessionSignals::~SessionSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kSessionSignals) sigaction(signal_number, &action, nullptr);
  g_write_fd = -1;
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

void SessionSignals::drain() {
  unsigned char bytes[16];
  for (ssize_t n; (n = ::read(pipe_[0], bytes, sizeof bytes)) > 0;)
    for (ssize_t i = 0; i < n; ++i) emit received(bytes[i]);
}

}  // namespace lumetta
