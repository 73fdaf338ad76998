#include "app/desktop_identity.h"

#include <QApplication>
#include <QString>

#ifndef LUMETTA_APP_ID
#error "LUMETTA_APP_ID (the installed desktop entry's name without .desktop) comes from CMakeLists.txt"
#endif

namespace lumetta {

// The sizes app/CMakeLists.txt renders lumetta-player.svg at. PNG rather than
// the SVG itself: Qt draws SVG icons only with its SVG plugin, which a
// desktop may not have; PNG needs nothing.
constexpr int kIconSizesPx[] = {16, 32, 48, 64, 128, 256};

QIcon program_icon() {
  QIcon icon;
  for (int size : kIconSizesPx) icon.addFile(QString(":/icons/%1/lumetta-player.png").arg(size), QSize(size, size));
  return icon;
}

void declare_desktop_identity() {
  QCoreApplication::setApplicationName("lumetta-player");
  QCoreApplication::setOrganizationName("Lumetta");
  QGuiApplication::setDesktopFileName(LUMETTA_APP_ID);
  QApplication::setWindowIcon(program_icon());
}

}  // namespace lumetta
