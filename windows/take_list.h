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
// microphone is turned off, or the disk refuses it (said so). Where it was
// begun on the song, less the microphone's round trip (round_trip_keeper.h),
// and the tempo and key the song was played at while it was sung, are
// written into it (mixer/song_take.h), so it can be heard there at the
// song's own tempo and key.
//
// A take heard with the group: Enter on a take in the list (or the button
// 重ねる) puts it in the mix as a thirteenth track where it was sung, after
// reading it on a worker; beside the button its stage position (左 中 右) and
// level (0 to -40 dB) are set, and 重ねる again switches it off. It follows
// play, seek, the loop, the tempo and the key as the singers do, and Ctrl+S
// saves it in the mix. Each change is told; a take that cannot be read is
// refused by name, and the song plays on as it was.
#pragma once

#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "sound/engine/sample_data.h"
#include "windows/live_voice.h"

class QAction;
class QComboBox;
class QListWidget;
class QSpinBox;
class QToolButton;

namespace lumetta {

namespace voice {
class TakeRecorder;
}
class PracticePanel;
class TrackMixer;

// The folder of a song's takes (made when the first is kept).
QString takes_folder(const QString& song_stem);

class TakeList : public QObject {
  Q_OBJECT

 public:
  TakeList(PracticePanel& panel, LiveVoice& live, TrackMixer& mixer, std::function<void(const QString&)> tell);
  ~TakeList() override;

  // The song shown ("" for none): its takes listed, a take under way ended.
  void set_song(const QString& song_stem);
  // The window's tick: a take under way ends when the microphone is turned
  // off; a take heard that the mixer dropped (the song loaded again) is shown so.
  void follow();

  bool recording() const { return recording_; }
  void start_take();
  void end_take();
  // The song's takes, file names without their folder, oldest first.
  QStringList takes() const;
  bool rename_take(int row, const QString& name);
  bool delete_take(int row);

  // The take of `row` into the mix, read on a worker (wait_for_mix() in tests).
  void hear_take(int row);
  // Out of the mix.
  void stop_hearing();
  // The take in the mix, by its name in the list; empty for none.
  QString heard_take() const { return heard_; }
  void wait_for_mix() { loader_.waitForDone(); }

  QToolButton* hear_button() const { return hear_button_; }
  QComboBox* stage_box() const { return stage_box_; }
  QSpinBox* level_box() const { return level_box_; }
  QToolButton* record_button() const { return button_; }
  QListWidget* list() const { return list_; }
  QAction* record_action() const { return action_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void lay_out_row();
  void take_ended(const QString& path, const QString& error);
  void take_loaded(quint64 serial, const QString& name, std::shared_ptr<const sound::SampleData> data);

  PracticePanel& panel_;
  TrackMixer& mixer_;
  QThreadPool loader_;
  // Each read of a take counts: only the last one asked for goes in.
  quint64 load_serial_ = 0;
  QString heard_;
  // The panel's children go in the order they were made, this one last.
  QPointer<LiveVoice> live_;
  std::function<void(const QString&)> tell_;
  QString stem_;
  bool recording_ = false;
  // The take under way: one the microphone completed by itself (opened again
  // on another device) is no longer under way when it says so.
  QString recording_path_;
  QToolButton* button_ = nullptr;
  QListWidget* list_ = nullptr;
  QAction* action_ = nullptr;
  QToolButton* hear_button_ = nullptr;
  QComboBox* stage_box_ = nullptr;
  QSpinBox* level_box_ = nullptr;
};

}  // namespace lumetta
