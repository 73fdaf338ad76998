// The first window of the program: it asks for the folder that holds the
// song WAV files, checks that it is the right one, stores it in the catalogue,
// closes and emits the folder; whoever wired it opens the player window.
#pragma once

#include <QWidget>

#include "windows/module1.h"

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

class Form2 : public QWidget {
  Q_OBJECT

 public:
  explicit Form2(Module1& shared, QWidget* parent = nullptr);

  // The controls, by their designer names.
  QLabel* Label1 = nullptr;
  QLineEdit* Text1 = nullptr;
  QPushButton* Command1 = nullptr;  // browse
  QPushButton* Command2 = nullptr;  // OK

  // Puts `folder` into the box (and so into the catalogue), as if typed: the
  // program's command line does this; OK still has to be pressed.
  void set_folder(const QString& folder);

 signals:
  // OK accepted `data_path` (the catalogue's data_path(), with its separator). Emitted once the
  // window has closed, so a player window shown by a receiver is then the
  // program's only window.
  void folder_accepted(const QString& data_path);

 private:
  void Command1_Click();
  void Command2_Click();
  void Text1_Change(const QString& text);

  Module1& shared_;
};

}  // namespace lumetta
