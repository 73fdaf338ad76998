// Lumetta's start-up: the data folder window first; the player window follows
// once a folder is accepted. The program ends when no window is left.
#include <QApplication>
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/command_line.h"
#include "app/desktop_identity.h"
#include "app/session_signals.h"
#include "sound/output/audio_output.h"
#include "windows/data_folder_window.h"
#include "windows/session.h"
#include "windows/player_window.h"

namespace {

// Runs once the windows and the device are gone. A sound server that hung
// while the device closed still holds the output's manager inside SDL, and
// the exit code of SDL or libpulse could wait on it: the program ends here
// then, with what it printed.
struct EndPastAHungOutput {
  int status = 0;
  ~EndPastAHungOutput() {
    if (!lumetta::sound::output_thread_abandoned()) return;
    std::fflush(nullptr);
    std::_Exit(status);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // --help and --version answer without a display: before QApplication,
  // which needs one. A complaint waits until Qt has taken its own options
  // (-platform, -style ...) off the line, so those are not called unknown.
  if (const auto line = lumetta::parse_command_line(argc, argv);
      line.action == lumetta::CommandLine::Action::Help || line.action == lumetta::CommandLine::Action::Version) {
    return *lumetta::answer_without_starting(line);
  }
  QApplication app(argc, argv);
  const lumetta::CommandLine line = lumetta::parse_command_line(argc, argv);
  if (const auto status = lumetta::answer_without_starting(line)) return *status;

  // Names, desktop entry and icon, before any window (and any QSettings).
  lumetta::declare_desktop_identity();
  app.setQuitOnLastWindowClosed(true);

  EndPastAHungOutput end;
  // Declared before the windows, so the sound device and the track buffers
  // outlive the player window that uses them.
  lumetta::Session session;
  std::unique_ptr<lumetta::PlayerWindow> player_window;
  lumetta::DataFolderWindow data_folder_window(session);
  // The player window is created once a folder is accepted, and loads on its first show.
  QObject::connect(&data_folder_window, &lumetta::DataFolderWindow::folder_accepted, [&] {
    player_window = std::make_unique<lumetta::PlayerWindow>(session);
    player_window->show();
  });

  // Logout, Ctrl+C and a closed terminal end the program as closing its
  // windows does: the player window releases its tracks and the device.
  lumetta::SessionSignals session_signals;
  QObject::connect(&session_signals, &lumetta::SessionSignals::received, &app, [] {
    QApplication::closeAllWindows();
    // Also leaves a message box's own loop, so the program ends from any window.
    QCoreApplication::exit(0);
  });

  if (line.folder) data_folder_window.set_folder(QFile::decodeName(line.folder->c_str()));
  data_folder_window.show();
  end.status = app.exec();
  return end.status;
}
