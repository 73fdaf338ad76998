#include "windows/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace lumetta {

std::optional<QString> Dialogs::choose_folder(QWidget* parent, const QString& title, const QString& start_folder) {
  QString folder = QFileDialog::getExistingDirectory(parent, title, start_folder, QFileDialog::ShowDirsOnly);
  if (folder.isEmpty()) return std::nullopt;
  return folder;
}

void Dialogs::message(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kProgramTitle), text, QMessageBox::Ok, parent);
  box.exec();
}

namespace {
Dialogs real_dialogs;
Dialogs* current = &real_dialogs;
}  // namespace

Dialogs& dialogs() { return *current; }

void set_dialogs(Dialogs* replacement) { current = replacement ? replacement : &real_dialogs; }

}  // namespace lumetta
