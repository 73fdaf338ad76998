// The session's signals, turned into a Qt signal on the window thread.
//
// A logout sends SIGTERM, Ctrl+C in a terminal SIGINT, a closed terminal
// SIGHUP: each should end the program as closing its window does. A signal
// handler may do almost nothing safely, so it only writes the signal's number
// into a pipe; the event loop sees the pipe become readable and emits
// received() like any other event, where the real work happens.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace lumetta {

class SessionSignals : public QObject {
  Q_OBJECT

 public:
  // Installs the handlers for SIGTERM, SIGINT and SIGHUP. One at a time:
  // the handlers write to this object's pipe.
  explicit SessionSignals(QObject* parent = nullptr);
  ~SessionSignals() override;

 signals:
  void received(int signal_number);

 private:
  void drain();

  int pipe_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace lumetta
