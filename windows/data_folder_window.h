// The first window of the program: it asks for the folder that holds the
// song WAV files, checks that it is the right one, stores it in the catalogue,
// closes and emits the folder; whoever wired it opens the player window.
// A folder without the probe file may instead be a folder of part files
// (parts/part_folder.h): its songs go into the session, and the player
// window lists them.
#pragma once

#include <QWidget>

#include "windows/session.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace lumetta {

// Texts the window shows, used exactly as they stand.
inline constexpr const char* kDataFolderCaption = "Select Path";
inline constexpr const char* kFolderDialogTitle = "SongWavデータ先";
inline constexpr const char* kNoPathMessage = "パスを指定して下さい。";
inline constexpr const char* kNoProbeFileMessage = "ファイルが存在しません。";

// True when `path` names an existing regular file (symbolic links followed).
// A probe that fails with an error (no permission, a name the file system
// rejects) counts as missing: the folder cannot be used either way.
bool probe_file_exists(const std::string& path);

// True when the catalogue's folder holds a track file of any song under its
// data-set name: a data folder, whole or not, never a folder of parts.
bool holds_song_tracks(const SongCatalogue& catalogue);

class DataFolderWindow : public QWidget {
  Q_OBJECT

 public:
  explicit DataFolderWindow(Session& session, QWidget* parent = nullptr);

  // The controls by role; the object name each carries is in brackets.
  QLabel* prompt_label() const { return prompt_label_; }          // [Label1]
  QLineEdit* folder_box() const { return folder_box_; }           // [Text1]
  QPushButton* browse_button() const { return browse_button_; }  // [Command1]
  QPushButton* ok_button() const { return ok_button_; }          // [Command2]

  // Puts `folder` into the box (and so into the catalogue), as if typed: the
  // program's command line does this; OK still has to be pressed.
  void set_folder(const QString& folder);

 signals:
  // OK accepted `data_path` (the catalogue's data_path(), with its separator). Emitted once the
  // window has closed, so a player window shown by a receiver is then the
  // program's only window.
  void folder_accepted(const QString& data_path);

 private:
  void on_browse_clicked();
  void on_ok_clicked();
  void on_folder_edited(const QString& text);

  Session& session_;
  QLabel* prompt_label_ = nullptr;
  QLineEdit* folder_box_ = nullptr;
  QPushButton* browse_button_ = nullptr;
  QPushButton* ok_button_ = nullptr;
};

}  // namespace lumetta
