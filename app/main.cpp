// Lumetta's start-up: the data folder window first; the player window follows
// once a folder is accepted. The program ends when no window is left.
#include <QApplication>
#include <memory>

#include "app/session_signals.h"
#include "windows/data_folder_window.h"
#include "windows/module1.h"
#include "windows/player_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setApplicationName("lumetta-player");
  app.setQuitOnLastWindowClosed(true);

  // Declared before the windows, so the sound device and the track buffers
  // outlive the player window that uses them.
  lumetta::Module1 shared;
  std::unique_ptr<lumetta::Form1> player_window;
  lumetta::Form2 data_folder_window(shared);
  // The player window is created once a folder is accepted, and loads on its first show.
  QObject::connect(&data_folder_window, &lumetta::Form2::folder_accepted, [&] {
    player_window = std::make_unique<lumetta::Form1>(shared);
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
  data_folder_window.show();
  return app.exec();
}
