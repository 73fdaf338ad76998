#include "windows/dialogs.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>

namespace lumetta {

std::optional<QString> Dialogs::choose_folder(QWidget* parent, const QString& title, const QString& start_folder) {
  QString folder = QFileDialog::getExistingDirectory(parent, title, start_folder, QFileDialog::ShowDirsOnly);
  if (folder.isEmpty()) return std::nullopt;
  return folder;
}

std::optional<Dialogs::SaveChoice> Dialogs::choose_save_file(QWidget* parent, const QString& title,
                                                             const QString& start_path, const QStringList& file_types,
                                                             const QString& option) {
  QFileDialog dialog(parent, title);
  // Qt's own dialog looks and behaves the same on every desktop, and swaps a
  // typed name's extension when another type is chosen.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters(file_types);
  // The first extension of a name filter: "FLAC (*.flac)" gives "flac".
  auto extension_of = [](const QString& filter) {
    const qsizetype star = filter.indexOf(QLatin1String("*."));
    if (star < 0) return QString();
    const qsizetype end = filter.indexOf(QRegularExpression(QStringLiteral("[ )]")), star);
    return filter.mid(star + 2, end < 0 ? -1 : end - star - 2);
  };
  // The default suffix is added before the dialog checks for an existing
  // file, so a name typed bare is asked about under its real name.
  QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                   [&dialog, extension_of](const QString& filter) { dialog.setDefaultSuffix(extension_of(filter)); });
  if (!file_types.isEmpty()) {
    dialog.selectNameFilter(file_types.first());
    dialog.setDefaultSuffix(extension_of(file_types.first()));
  }
  QCheckBox* option_box = nullptr;
  // Qt's own dialog lays itself out in a grid: the check box goes on a row of
  // its own under the type list, where a choice about the file is looked for.
  if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()); grid && !option.isEmpty()) {
    option_box = new QCheckBox(option, &dialog);
    option_box->setObjectName(QStringLiteral("SaveOption"));
    grid->addWidget(option_box, grid->rowCount(), 0, 1, grid->columnCount());
  }
  const QFileInfo start(start_path);
  dialog.setDirectory(start.absolutePath());
  dialog.selectFile(start.fileName());
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return SaveChoice{dialog.selectedFiles().first(), dialog.selectedNameFilter(), option_box && option_box->isChecked()};
}

void Dialogs::message(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kProgramTitle), text, QMessageBox::Ok, parent);
  box.exec();
}

namespace {
// The notice on screen, if any; gone by itself when the user closes it.
QPointer<QMessageBox> shown_notice;
}  // namespace

void Dialogs::notice(QWidget* parent, const QString& text) {
  clear_notice();
  auto* box = new QMessageBox(QMessageBox::NoIcon, QString::fromUtf8(kProgramTitle), text, QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
  shown_notice = box;
}

void Dialogs::clear_notice() {
  if (shown_notice) shown_notice->close();
}

namespace {
Dialogs real_dialogs;
Dialogs* current = &real_dialogs;
}  // namespace

Dialogs& dialogs() { return *current; }

void set_dialogs(Dialogs* replacement) { current = replacement ? replacement : &real_dialogs; }

}  // namespace lumetta
