#include "windows/mix_saver.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>
#include <algorithm>

#include "windows/accessibility.h"
#include "windows/dialogs.h"
#include "windows/player_keys.h"
#include "windows/time_text.h"

namespace lumetta {
namespace {

// The program's own texts.
const QString kSaveTitle = QStringLiteral("ミックスを保存");
const QString kSaveMenuEntry = QStringLiteral("ミックスを保存...");
const QString kSaveTooltip = QStringLiteral("Ctrl+S または右クリックの「ミックスを保存...」: 選んだ歌手・立ち位置・テンポ・キーのまま曲をファイルに保存");
const QString kSavingText = QStringLiteral("「%1」を保存しています...");
const QString kCancelText = QStringLiteral("キャンセル");
// The save dialog's check box while a loop is set; the loop's A and B follow.
const QString kLoopOnlyText = QStringLiteral("A–B のみ保存 (%1–%2)");
const QString kSaveFailedText = QStringLiteral("次のファイルに保存できませんでした。");

// A song title as a file name: the characters no file name may hold become "_".
QString file_name_from_title(QString title) {
  for (QChar& c : title) {
    if (c == u'/' || c == u'\\' || c.unicode() < 0x20 || c == u':' || c == u'*' || c == u'?' || c == u'"' ||
        c == u'<' || c == u'>' || c == u'|')
      c = u'_';
  }
  title = title.trimmed();
  // "." and ".." name folders, not files.
  if (title.isEmpty() || title == QLatin1String(".") || title == QLatin1String("..")) return QStringLiteral("mix");
  return title;
}

QString default_folder() {
  const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
  if (!music.isEmpty() && QFileInfo(music).isDir()) return music;
  return QDir::homePath();
}

}  // namespace

const std::vector<SaveFileType>& save_file_types() {
  static const std::vector<SaveFileType> types = {
      {sound::FileFormat::WavFloat, QStringLiteral("WAV (32-bit float) (*.wav)"), QStringLiteral("wav")},
      {sound::FileFormat::WavPcm16, QStringLiteral("WAV (16-bit) (*.wav)"), QStringLiteral("wav")},
      {sound::FileFormat::Flac, QStringLiteral("FLAC (*.flac)"), QStringLiteral("flac")},
      {sound::FileFormat::OggVorbis, QStringLiteral("Ogg Vorbis (*.ogg)"), QStringLiteral("ogg")},
      {sound::FileFormat::Opus, QStringLiteral("Opus (*.opus)"), QStringLiteral("opus")},
      {sound::FileFormat::Mp3, QStringLiteral("MP3 (*.mp3)"), QStringLiteral("mp3")},
  };
  return types;
}

SaveFile save_file_for(const QString& chosen_path, const QString& chosen_filter) {
  const auto& types = save_file_types();
  auto chosen = std::find_if(types.begin(), types.end(), [&](const SaveFileType& t) { return t.filter == chosen_filter; });
  if (chosen == types.end()) chosen = types.begin();

  const QString extension = QFileInfo(chosen_path).suffix().toLower();
  if (extension == chosen->extension) return {chosen_path, chosen->format};
  for (const SaveFileType& type : types) {
    if (type.extension == extension) return {chosen_path, type.format};
  }
  return {chosen_path + u'.' + chosen->extension, chosen->format};
}

ErrorOr<void> write_mix_file(const MixSaveRequest& request, const SaveProgress& progress,
                             const std::atomic<bool>& cancel) {
  SaveTarget target;
  target.path = request.path;
  target.options.format = request.format;
  auto share_done = [&progress](int64_t done_frames, int64_t total_frames) {
    if (progress && total_frames > 0) progress(double(done_frames) / double(total_frames));
  };
  return export_song_mix({request.song, target, request.tempo_key, request.range}, share_done, &cancel);
}

MixSaver::MixSaver(TrackMixer& mixer, QWidget* window, std::function<QString()> song_title, MixSaveJob job)
    : QObject(window), mixer_(mixer), window_(window), song_title_(std::move(song_title)), job_(std::move(job)) {
  setObjectName(QStringLiteral("MixSaver"));
  // One action for Ctrl+S and for assistive software, which finds it
  // among the window's actions: no button shows it.
  save_action_ = new QAction(kSaveMenuEntry, this);
  save_action_->setObjectName(QStringLiteral("SaveMixAction"));
  save_action_->setShortcut(key_sequence(KeyAction::SaveMix));
  save_action_->setShortcutContext(Qt::WindowShortcut);
  save_action_->setToolTip(kSaveTooltip);
  connect(save_action_, &QAction::triggered, this, &MixSaver::save);
  offer_accessible_action(window_, save_action_);

  progress_delay_ = new QTimer(this);
  progress_delay_->setSingleShot(true);
  progress_delay_->setInterval(kProgressDelayMs);
  connect(progress_delay_, &QTimer::timeout, this, &MixSaver::show_progress);
}

MixSaver::~MixSaver() {
  cancel_.store(true);
  join_worker();
}

void MixSaver::install_menu(QPlainTextEdit* text_box) {
  text_box->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(text_box, &QWidget::customContextMenuRequested, this, [this, text_box](const QPoint& at) {
    // The text box's own entries (copy, select all) stay, with ours below.
    QMenu* menu = text_box->createStandardContextMenu(at);
    menu->setParent(text_box, menu->windowFlags());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    QAction* entry = menu->addAction(kSaveMenuEntry, this, &MixSaver::save);
    entry->setShortcut(key_sequence(KeyAction::SaveMix));
    entry->setEnabled(can_save());
    // popup, not exec: the menu runs in the window's own event loop.
    menu->popup(text_box->viewport()->mapToGlobal(at));
  });
  const QString tip = text_box->toolTip();
  text_box->setToolTip(tip.isEmpty() ? kSaveTooltip : tip + u'\n' + kSaveTooltip);
}

std::optional<SongMixSnapshot> MixSaver::song_to_save() const {
  // The end position is set only when a load is complete: a song still
  // loading has no end yet and nothing to save.
  if (mixer_.end_position_bytes() == 0) return std::nullopt;
  SongMixSnapshot song = snapshot_of(mixer_);
  if (!song.playable()) return std::nullopt;
  return song;
}

bool MixSaver::can_save() const { return !saving() && song_to_save().has_value(); }

void MixSaver::save() {
  if (saving()) {
    if (progress_) {
      progress_->raise();
      progress_->activateWindow();
    }
    return;
  }
  // The song as it stands now, when Save is pressed: its tempo, key and loop too.
  std::optional<SongMixSnapshot> song = song_to_save();
  if (!song) return;
  const sound::TempoKey tempo_key = mixer_.tempo_key();
  const std::optional<LoopRange> loop = mixer_.loop();
  const QString loop_only = loop ? kLoopOnlyText.arg(minutes_and_seconds(loop->a_frame, song->sample_rate_hz),
                                                     minutes_and_seconds(loop->b_frame, song->sample_rate_hz))
                                 : QString();

  const QString folder = last_folder_.isEmpty() ? default_folder() : last_folder_;
  const QString start_path = QDir(folder).filePath(file_name_from_title(song_title_()) + QStringLiteral(".wav"));
  // Only the types this machine's libsndfile can write (all six on Debian 12).
  QStringList filters;
  for (const SaveFileType& type : save_file_types())
    if (sound::format_available(type.format)) filters << type.filter;
  const auto choice = dialogs().choose_save_file(window_, kSaveTitle, start_path, filters, loop_only);
  if (!choice || choice->path.isEmpty()) return;
  // The dialog's loop may have run a close or another save meanwhile.
  if (saving()) return;
  const SaveFile target = save_file_for(choice->path, choice->file_type);
  last_folder_ = QFileInfo(target.path).absolutePath();
  MixSaveRequest request{std::move(*song), QFile::encodeName(target.path).toStdString(), target.format, tempo_key, {}};
  if (loop && choice->option_checked) request.range = {loop->a_frame, loop->b_frame};
  start(target, std::move(request));
}

void MixSaver::start(const SaveFile& target, MixSaveRequest request) {
  target_path_ = target.path;
  percent_ = 0;
  cancel_.store(false);

  worker_ = std::thread([this, request = std::move(request)] {
    int last_percent = 0;
    auto progress = [this, &last_percent](double done) {
      const int percent = std::clamp(int(done * 100.0), 0, 100);
      if (percent == last_percent) return;
      last_percent = percent;
      QMetaObject::invokeMethod(this, [this, percent] { on_progress(percent); }, Qt::QueuedConnection);
    };
    ErrorOr<void> written = job_(request, progress, cancel_);
    Outcome outcome;
    // A file that was finished stays saved, even when Cancel came too late
    // to stop it. A cancelled save ends as an error of the writer it
    // stopped: the user asked for that, and no message is due.
    if (!written) {
      if (cancel_.load()) outcome.cancelled = true;
      else outcome.error = written.error();
    }
    QMetaObject::invokeMethod(this, [this, outcome] { on_done(outcome); }, Qt::QueuedConnection);
  });
  progress_delay_->start();
}

void MixSaver::show_progress() {
  if (!saving() || progress_) return;
  auto* dialog = new QProgressDialog(kSavingText.arg(QFileInfo(target_path_).fileName()), kCancelText, 0, 100, window_);
  dialog->setObjectName(QStringLiteral("MixSaveProgress"));
  dialog->setWindowTitle(kSaveTitle);
  // Not modal: the window plays on while the file is written (and a modal
  // progress dialog would spin the event loop in every setValue).
  dialog->setWindowModality(Qt::NonModal);
  dialog->setAutoClose(false);
  dialog->setAutoReset(false);
  dialog->setMinimumDuration(0);
  dialog->setValue(percent_);
  connect(dialog, &QProgressDialog::canceled, this, &MixSaver::cancel);
  progress_ = dialog;
  dialog->show();
}

void MixSaver::cancel() { cancel_.store(true); }

void MixSaver::on_progress(int percent) {
  percent_ = percent;
  if (progress_) progress_->setValue(percent);
}

void MixSaver::join_worker() {
  if (worker_.joinable()) worker_.join();
}

void MixSaver::on_done(const Outcome& outcome) {
  // The worker has posted its last word and is returning.
  join_worker();
  progress_delay_->stop();
  if (progress_) {
    progress_->hide();
    progress_->deleteLater();
    progress_ = nullptr;
  }
  const QString path = target_path_;
  if (outcome.error) {
    const Error& error = *outcome.error;
    const QString reason = QString::fromStdString(
        error.where.empty() || QFile::decodeName(error.where.c_str()) == path ? error.why : error.text());
    dialogs().message(window_, kSaveFailedText + QStringLiteral("\n\n") + QDir::toNativeSeparators(path) +
                                   QStringLiteral("\n    ") + reason);
  }
  emit ended(outcome.error ? SaveOutcome::Failed : outcome.cancelled ? SaveOutcome::Cancelled : SaveOutcome::Saved, path);
  emit finished(!outcome.cancelled && !outcome.error, path);
}

}  // namespace lumetta
