// Saving the mix from the player window: the song as it stands (singers,
// stage positions, accompaniment, tempo and key) written to a sound file,
// from the start to the song's end, what the player plays: sample for sample
// at 100 %/0, through the offline stretcher with playback's engine otherwise.
// While an A-B loop is set, the save dialog offers to save only A-B.
//
// Ctrl+S on the window, "ミックスを保存..." in the lyrics box's context menu
// (the menu key opens it too), or the window's accessible action of that
// name (for screen readers and voice control), asks for a file in the save dialog (behind the Dialogs seam), takes a
// copy of the song's arrangement, and mixes it from the tracks already in
// memory on a worker thread. The window stays live: playback, Stop, singers
// and positions go on and do not change the file being written. A progress
// dialog (percentage, Cancel) shows only when the save takes longer than
// kProgressDelayMs. Results come back by queued call; nothing here spins the
// event loop.
//
// The file is written under a temporary name in its folder and put in place
// only when complete: Cancel, a write error or a full disk leave the old file
// (if any) as it was and no partial file behind. Errors are shown in a
// message naming the file and the reason; Cancel shows nothing.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mixer/song_export.h"
#include "mixer/track_mixer.h"
#include "base/error_or.h"

class QPlainTextEdit;
class QAction;
class QTimer;
class QWidget;

namespace lumetta {

// The progress dialog waits this long: a save that ends sooner (a WAV of a
// whole song from memory takes a fraction of it) never flashes a dialog.
inline constexpr int kProgressDelayMs = 500;

// How a save ended.
enum class SaveOutcome { Saved, Cancelled, Failed };

// A row of the save dialog's type list.
struct SaveFileType {
  sound::FileFormat format;
  QString filter;     // the name filter shown, e.g. "FLAC (*.flac)"
  QString extension;  // without the dot
};
// In the order the dialog lists them (those this machine can write); the
// first is chosen at the start.
const std::vector<SaveFileType>& save_file_types();

// Where and how to save, from the name the dialog returned and the type
// chosen in its list: a known extension decides (.wav keeps the list's WAV
// kind, 32-bit float unless 16-bit was chosen); a name without one, or with
// an unknown one, takes the chosen type and its extension.
struct SaveFile {
  QString path;
  sound::FileFormat format = sound::FileFormat::WavFloat;
};
SaveFile save_file_for(const QString& chosen_path, const QString& chosen_filter);

// The worker's whole task: a copy of the song, where to write and how.
struct MixSaveRequest {
  SongMixSnapshot song;
  std::string path;  // in the file system's encoding
  sound::FileFormat format = sound::FileFormat::WavFloat;
  sound::TempoKey tempo_key = {};  // as set on the mixer when Save was pressed
  FrameRange range = {};           // the loop's A-B when "A-B only" was checked
};
// Called on the worker thread now and then with the share done, 0 to 1.
using SaveProgress = std::function<void(double)>;
// Writes the mix; returns early (the partial file removed) once `cancel` is
// set. Errors name the file and the reason.
using MixSaveJob =
    std::function<ErrorOr<void>(const MixSaveRequest&, const SaveProgress&, const std::atomic<bool>& cancel)>;
// The real one: export_song_mix (the export's writer, fed by the player's own mixing loops).
ErrorOr<void> write_mix_file(const MixSaveRequest& request, const SaveProgress& progress,
                             const std::atomic<bool>& cancel);

class MixSaver : public QObject {
  Q_OBJECT

 public:
  // `window` parents the dialogs and takes Ctrl+S; `song_title` names the
  // loaded song (the file name offered). `job` is write_mix_file unless a
  // test stands in a slow or failing one.
  MixSaver(TrackMixer& mixer, QWidget* window, std::function<QString()> song_title,
           MixSaveJob job = write_mix_file);
  // A save still running is cancelled (its partial file removed) and waited for.
  ~MixSaver() override;

  // Gives `text_box` the context menu entry and tells of the entry and
  // Ctrl+S in its tooltip (after whatever the tooltip says already).
  void install_menu(QPlainTextEdit* text_box);

  // A whole song is loaded with its track 11, and no save is running.
  bool can_save() const;
  bool saving() const { return worker_.joinable(); }

  // Stands in another job (a test's slow or failing one); not while saving.
  void set_job(MixSaveJob job) { job_ = std::move(job); }

  // Ctrl+S and the menu entry: asks for a file and starts the save. Does
  // nothing when there is nothing to save; while a save runs it only brings
  // its progress dialog forward.
  void save();
  // What the progress dialog's Cancel does.
  void cancel();

  // Ctrl+S, also offered to screen readers and voice control as the
  // window's accessible action "ミックスを保存...".
  QAction* save_action() const { return save_action_; }

  // Shown only while a slow save runs; null otherwise.
  QProgressDialog* progress_dialog() const { return progress_; }

 signals:
  // A save is over: `saved` false after a cancel or an error (the error
  // message already shown).
  void finished(bool saved, const QString& path);
  // The same, told apart: a cancel asked for, or an error (for a screen
  // reader, which does not read the message box's every word).
  void ended(SaveOutcome outcome, const QString& path);

 private:
  struct Outcome {
    bool cancelled = false;
    std::optional<Error> error;
  };
  // The loaded song as it stands, when there is one whole with its track 11.
  std::optional<SongMixSnapshot> song_to_save() const;
  void start(const SaveFile& target, MixSaveRequest request);
  void show_progress();
  void on_progress(int percent);
  void on_done(const Outcome& outcome);
  void join_worker();

  TrackMixer& mixer_;
  QWidget* window_;
  std::function<QString()> song_title_;
  MixSaveJob job_;
  QAction* save_action_ = nullptr;
  QTimer* progress_delay_ = nullptr;
  QPointer<QProgressDialog> progress_;
  QString target_path_;
  QString last_folder_;
  int percent_ = 0;
  std::atomic<bool> cancel_{false};
  std::thread worker_;
};

}  // namespace lumetta
