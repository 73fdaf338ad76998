// Takes of your own voice in the practice panel: Shift+V (or the button
// 録音 in the voice row) starts recording what the microphone hears, turning
// it on if it is off, and Shift+V again ends the take. The take is written
// as FLAC while it is recorded, under a temporary name that is renamed when
// it is complete (voice/take_recorder.h), into the user's data folder, one
// folder per song (QStandardPaths::AppDataLocation/takes/<stem>): never the
// song folder. Its start and end are told through the window's announcer.
//
// The song's takes stand in a list beside the button (テイク), one row a
// screen reader walks; Ctrl+R or a double click renames the take chosen
// there, Delete moves it to the trash (nothing is lost to a slip of a key).
//
// A take ends by itself when the song changes, the panel is hidden, the
// microphone is turned off, or the disk refuses it (said so).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "windows/live_voice.h"

class QAction;
class QListWidget;
class QToolButton;

namespace lumetta {

namespace voice {
class TakeRecorder;
}
class PracticePanel;

// The folder of a song's takes (made when the first is kept).
QString takes_folder(const QString& song_stem);

class TakeList : public QObject {
  Q_OBJECT

 public:
  TakeList(PracticePanel& panel, LiveVoice& live, std::function<void(const QString&)> tell);
  ~TakeList() override;

  // The song shown ("" for none): its takes listed, a take under way ended.
  void set_song(const QString& song_stem);
  // The window's tick: a take the microphone or the disk let go is ended.
  void follow();

  bool recording() const { return recorder_ != nullptr; }
  void start_take();
  void end_take();
  // The song's takes, file names without their folder, oldest first.
  QStringList takes() const;
  bool rename_take(int row, const QString& name);
  bool delete_take(int row);

  QToolButton* record_button() const { return button_; }
  QListWidget* list() const { return list_; }
  QAction* record_action() const { return action_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();

  PracticePanel& panel_;
  // The panel's children go in the order they were made, this one last.
  QPointer<LiveVoice> live_;
  std::function<void(const QString&)> tell_;
  QString stem_;
  std::unique_ptr<voice::TakeRecorder> recorder_;
  QString take_path_;
  QToolButton* button_ = nullptr;
  QListWidget* list_ = nullptr;
  QAction* action_ = nullptr;
};

}  // namespace lumetta
