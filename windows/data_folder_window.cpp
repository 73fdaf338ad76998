#include "windows/data_folder_window.h"

#include <QDir>
#include <QEventLoopLocker>
#include <QFile>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <filesystem>
#include <system_error>

#include "windows/accessibility.h"
#include "windows/dialogs.h"
#include "windows/fonts.h"
#include "windows/part_song_flow.h"
#include "windows/window_geometry.h"

namespace lumetta {

namespace {

// The one setting the program keeps: where the browse dialog opens, the last
// folder accepted with OK. The box itself always starts empty.
constexpr const char* kBrowseFolderKey = "browse/folder";

constexpr int kClientWidthTwips = 5535;
constexpr int kClientHeightTwips = 1575;

enum class Role { Prompt, FolderBox, BrowseButton, OkButton };

enum class Face { Fixed, Proportional };

struct ControlLayout {
  Role role;
  const char* name;  // the designer's name, kept as the object name
  const char* caption;
  QRect twips;
  Face face;
  double point_size;
};

// The label and the box name their font; the buttons keep the window's
// default, the proportional gothic at 9 pt.
constexpr ControlLayout kLayout[] = {
    {Role::Prompt, "Label1", "Songデータ(WAV)のあるPathを指定して下さい。", {120, 120, 5175, 255}, Face::Fixed, 12.0},
    {Role::FolderBox, "Text1", "", {120, 480, 5295, 375}, Face::Fixed, 11.25},
    {Role::BrowseButton, "Command1", "フォルダー参照", {120, 960, 1575, 495}, Face::Proportional, 9.0},
    {Role::OkButton, "Command2", "OK", {3960, 960, 1455, 495}, Face::Proportional, 9.0},
};

}  // namespace

bool holds_song_tracks(const SongCatalogue& catalogue) {
  for (SongIndex s = 0; s < kSongCount; ++s)
    for (TrackIndex t = 0; t < kTrackCount; ++t)
      if (probe_file_exists(catalogue.track_file_name(s, t))) return true;
  return false;
}

bool probe_file_exists(const std::string& path) {
  std::error_code error;
  const bool regular = std::filesystem::is_regular_file(std::filesystem::path(path), error);
  return regular && !error;
}

DataFolderWindow::DataFolderWindow(Session& session, QWidget* parent)
    // A tool window: a title bar with a close box only, and no task-bar entry.
    : QWidget(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      session_(session) {
  // Before the first question a screen reader asks of the window.
  install_window_accessibility();
  install_font_substitutes();
  // Tool windows are left out of quitting on the last window closed; this
  // one is the program's only window until OK, so closing it must end it.
  setAttribute(Qt::WA_QuitOnClose, true);
  // The designer's name, kept: scripts and tests find the window by it.
  setObjectName("Form2");
  setWindowTitle(QString::fromUtf8(kDataFolderCaption));

  const qreal dpi = logicalDpiY();

  for (const ControlLayout& layout : kLayout) {
    const QString caption = QString::fromUtf8(layout.caption);
    QWidget* widget = nullptr;
    switch (layout.role) {
      case Role::Prompt:
        widget = prompt_label_ = new QLabel(caption, this);
        break;
      case Role::FolderBox:
        widget = folder_box_ = new QLineEdit(caption, this);
        break;
      case Role::BrowseButton:
        widget = browse_button_ = new QPushButton(caption, this);
        break;
      case Role::OkButton:
        widget = ok_button_ = new QPushButton(caption, this);
        break;
    }
    widget->setObjectName(layout.name);
    widget->setGeometry(twips_to_pixels(layout.twips, dpi));
    QFont font(layout.face == Face::Fixed ? kFixedGothicFamily : kProportionalGothicFamily);
    font.setPointSizeF(layout.point_size);
    widget->setFont(font);
  }

  // The prompt above the box names it for a screen reader.
  prompt_label_->setBuddy(folder_box_);

  connect(browse_button_, &QPushButton::clicked, this, &DataFolderWindow::on_browse_clicked);
  connect(ok_button_, &QPushButton::clicked, this, &DataFolderWindow::on_ok_clicked);
  connect(folder_box_, &QLineEdit::textChanged, this, &DataFolderWindow::on_folder_edited);
  // OK is the window's default button, as in a dialog: Return or Enter in the
  // box presses it (and Return on a focused button presses that button,
  // install_window_accessibility). Pressed visibly, through the same click.
  ok_button_->setDefault(true);
  connect(folder_box_, &QLineEdit::returnPressed, ok_button_, [this] { ok_button_->animateClick(); });

  setFixedSize(twips_to_pixels(kClientWidthTwips, dpi), twips_to_pixels(kClientHeightTwips, dpi));
  centre_on_screen(*this);
}

void DataFolderWindow::set_folder(const QString& folder) { folder_box_->setText(folder); }

void DataFolderWindow::on_browse_clicked() {
  // A remembered folder that has gone since would drop the dialog somewhere
  // arbitrary: the start folder is the better place then.
  const QString remembered = QSettings().value(kBrowseFolderKey).toString();
  const QString start = !remembered.isEmpty() && QDir(remembered).exists() ? remembered : QDir::currentPath();
  const std::optional<QString> folder = dialogs().choose_folder(this, QString::fromUtf8(kFolderDialogTitle), start);
  if (!folder) return;
  // The catalogue's folder follows the box (on_folder_edited), as it does for a typed folder.
  folder_box_->setText(QString::fromStdString(data_path_from_folder(folder->toStdString())));
}

// What the box shows is the folder: whether the dialog or the keyboard filled
// it, the folder tested and used is the one the user sees.
void DataFolderWindow::on_folder_edited(const QString& text) { session_.catalogue.set_folder(text.toStdString()); }

void DataFolderWindow::on_ok_clicked() {
  if (folder_box_->text().isEmpty()) {
    dialogs().message(this, QString::fromUtf8(kNoPathMessage));
    return;
  }
  // A data folder is what it always was; only a folder without the probe
  // file is looked at as a folder of part files (one song, or songs in its
  // subfolders), and one with no sound in it is refused as before.
  session_.part_songs.clear();
  session_.part_songs_refused.clear();
  if (!probe_file_exists(session_.catalogue.ProbeFile())) {
    // A data folder that lacks its probe file is refused as it always was,
    // not opened as parts named after its tracks.
    if (holds_song_tracks(session_.catalogue)) {
      dialogs().message(this, QString::fromUtf8(kNoProbeFileMessage));
      return;
    }
    session_.part_songs =
        playable_part_songs(QFile::encodeName(folder_box_->text()).toStdString(), &session_.part_songs_refused);
    if (session_.part_songs.empty()) {
      // Song folders refused by the limits are said why, under the message a folder without songs gets.
      QString text = QString::fromUtf8(kNoProbeFileMessage);
      for (const Error& refused : session_.part_songs_refused)
        text += QStringLiteral("\n\n") + QString::fromStdString(refused.text());
      dialogs().message(this, text);
      return;
    }
  }
  // Kept as an absolute path: the next start may be in another folder.
  QSettings().setValue(kBrowseFolderKey, QDir(folder_box_->text()).absolutePath());
  // For a moment no window is visible; the lock keeps that from ending the
  // program. Once released, the application quits only if no window is left.
  const QEventLoopLocker keep_running;
  close();
  emit folder_accepted(QString::fromStdString(session_.catalogue.data_path()));
}

}  // namespace lumetta
