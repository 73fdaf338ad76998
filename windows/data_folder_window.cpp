#include "windows/data_folder_window.h"

#include <QDir>
#include <QEventLoopLocker>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <filesystem>
#include <system_error>

#include "windows/dialogs.h"
#include "windows/fonts.h"
#include "windows/window_geometry.h"

namespace lumetta {

namespace {

// The one setting the program keeps: where the browse dialog opens, the last
// folder accepted with OK. The box itself always starts empty.
constexpr const char* kBrowseFolderKey = "browse/folder";

constexpr int kClientWidthTwips = 5535;
constexpr int kClientHeightTwips = 1575;

enum class Control { Label1, Text1, Command1, Command2 };

enum class Face { Fixed, Proportional };

struct ControlLayout {
  Control control;
  const char* name;
  const char* caption;
  QRect twips;
  Face face;
  double point_size;
};

// The label and the box name their font; the buttons keep the window's
// default, the proportional gothic at 9 pt.
constexpr ControlLayout kLayout[] = {
    {Control::Label1, "Label1", "Songデータ(WAV)のあるPathを指定して下さい。", {120, 120, 5175, 255}, Face::Fixed, 12.0},
    {Control::Text1, "Text1", "", {120, 480, 5295, 375}, Face::Fixed, 11.25},
    {Control::Command1, "Command1", "フォルダー参照", {120, 960, 1575, 495}, Face::Proportional, 9.0},
    {Control::Command2, "Command2", "OK", {3960, 960, 1455, 495}, Face::Proportional, 9.0},
};

}  // namespace

bool probe_file_exists(const std::string& path) {
  std::error_code error;
  const bool regular = std::filesystem::is_regular_file(std::filesystem::path(path), error);
  return regular && !error;
}

Form2::Form2(Module1& shared, QWidget* parent)
    // A tool window: a title bar with a close box only, and no task-bar entry.
    : QWidget(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      shared_(shared) {
  install_font_substitutes();
  // Tool windows are left out of quitting on the last window closed; this
  // one is the program's only window until OK, so closing it must end it.
  setAttribute(Qt::WA_QuitOnClose, true);
  setObjectName("Form2");
  setWindowTitle(QString::fromUtf8(kDataFolderCaption));

  const qreal dpi = logicalDpiY();

  for (const ControlLayout& layout : kLayout) {
    const QString caption = QString::fromUtf8(layout.caption);
    QWidget* widget = nullptr;
    switch (layout.control) {
      case Control::Label1:
        widget = Label1 = new QLabel(caption, this);
        break;
      case Control::Text1:
        widget = Text1 = new QLineEdit(caption, this);
        break;
      case Control::Command1:
        widget = Command1 = new QPushButton(caption, this);
        break;
      case Control::Command2:
        widget = Command2 = new QPushButton(caption, this);
        break;
    }
    widget->setObjectName(layout.name);
    widget->setGeometry(twips_to_pixels(layout.twips, dpi));
    QFont font(layout.face == Face::Fixed ? kFixedGothicFamily : kProportionalGothicFamily);
    font.setPointSizeF(layout.point_size);
    widget->setFont(font);
  }

  connect(Command1, &QPushButton::clicked, this, &Form2::Command1_Click);
  connect(Command2, &QPushButton::clicked, this, &Form2::Command2_Click);
  connect(Text1, &QLineEdit::textChanged, this, &Form2::Text1_Change);

  setFixedSize(twips_to_pixels(kClientWidthTwips, dpi), twips_to_pixels(kClientHeightTwips, dpi));
  centre_on_screen(*this);
}

void Form2::set_folder(const QString& folder) { Text1->setText(folder); }

void Form2::Command1_Click() {
  // A remembered folder that has gone since would drop the dialog somewhere
  // arbitrary: the start folder is the better place then.
  const QString remembered = QSettings().value(kBrowseFolderKey).toString();
  const QString start = !remembered.isEmpty() && QDir(remembered).exists() ? remembered : QDir::currentPath();
  const std::optional<QString> folder = dialogs().choose_folder(this, QString::fromUtf8(kFolderDialogTitle), start);
  if (!folder) return;
  // The catalogue's folder follows the box (Text1_Change), as it does for a typed folder.
  Text1->setText(QString::fromStdString(data_path_from_folder(folder->toStdString())));
}

// What the box shows is the folder: whether the dialog or the keyboard filled
// it, the folder tested and used is the one the user sees.
void Form2::Text1_Change(const QString& text) { shared_.catalogue.set_folder(text.toStdString()); }

void Form2::Command2_Click() {
  if (Text1->text().isEmpty()) {
    dialogs().message(this, QString::fromUtf8(kNoPathMessage));
    return;
  }
  if (!probe_file_exists(shared_.catalogue.ProbeFile())) {
    dialogs().message(this, QString::fromUtf8(kNoProbeFileMessage));
    return;
  }
  // Kept as an absolute path: the next start may be in another folder.
  QSettings().setValue(kBrowseFolderKey, QDir(Text1->text()).absolutePath());
  // For a moment no window is visible; the lock keeps that from ending the
  // program. Once released, the application quits only if no window is left.
  const QEventLoopLocker keep_running;
  close();
  emit folder_accepted(QString::fromStdString(shared_.catalogue.data_path()));
}

}  // namespace lumetta
