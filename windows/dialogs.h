// The modal dialogs the windows open, behind one seam: static Qt dialogs run
// their own event loop, which a test cannot answer, so tests put their own
// Dialogs in place with set_dialogs().
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace lumetta {

// The program's title, on every message box.
inline constexpr const char* kProgramTitle = "LumettaMusicPlayer";

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A folder chosen by the user, or nothing when the dialog was cancelled.
  virtual std::optional<QString> choose_folder(QWidget* parent, const QString& title, const QString& start_folder);
  // A file to save to, chosen in Qt's own save dialog (which asks before
  // replacing a file), with the file type chosen in its type list; nothing
  // when the dialog was cancelled. `file_types` are name filters such as
  // "FLAC (*.flac)"; the first is chosen at the start. A name typed without
  // an extension gets the chosen type's. A non-empty `option` is the caption
  // of a check box under the type list (unchecked at the start), for a
  // choice about what to save.
  struct SaveChoice {
    QString path;
    QString file_type;  // one of file_types
    bool option_checked = false;
  };
  virtual std::optional<SaveChoice> choose_save_file(QWidget* parent, const QString& title, const QString& start_path,
                                                     const QStringList& file_types, const QString& option);
  // A modal message box with an OK button and no icon, titled kProgramTitle.
  virtual void message(QWidget* parent, const QString& text);
  // The same box, but not modal: it tells and the window goes on. One at a
  // time; a new notice replaces the one still shown.
  virtual void notice(QWidget* parent, const QString& text);
  // Closes the notice if the user has not already.
  virtual void clear_notice();
};

// The dialogs in use: the real ones unless a test put others in place.
Dialogs& dialogs();
// Puts `replacement` in place (nullptr restores the real dialogs); the caller keeps ownership.
void set_dialogs(Dialogs* replacement);

}  // namespace lumetta
