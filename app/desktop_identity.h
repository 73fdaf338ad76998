// What the desktop knows the program by: its names, the desktop entry the
// windows belong to, and the icon every window carries.
#pragma once

#include <QIcon>

namespace lumetta {

// The program's icon, drawn at each size the build rendered.
QIcon program_icon();

// Sets the application and organisation names (QSettings files are named
// after them), the desktop file name and the window icon. Call it once the
// QApplication exists.
void declare_desktop_identity();

}  // namespace lumetta
