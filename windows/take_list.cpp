#include "windows/take_list.h"

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStandardPaths>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "mixer/song_take.h"
#include "mixer/track_mixer.h"
#include "voice/latency.h"
#include "voice/live_trace.h"
#include "voice/take_recorder.h"
#include "windows/live_voice.h"
#include "windows/player_keys.h"
#include "windows/practice_panel.h"

namespace lumetta {
namespace {

const QString kButtonText = QStringLiteral("録音");
const QString kButtonName = QStringLiteral("テイクを録音");
const QString kButtonTip = QStringLiteral("テイクを録音 / 終了 (%1)");
// The key is the key table's.
QString button_tip() { return kButtonTip.arg(key_names(KeyAction::RecordTake, QStringLiteral(", "))); }
const QString kListName = QStringLiteral("テイク");
const QString kStartedText = QStringLiteral("録音開始");
const QString kEndedText = QStringLiteral("録音終了: %1");
const QString kNoSongText = QStringLiteral("曲を選ぶと録音できます");
const QString kNoMicrophoneText = QStringLiteral("マイクがないため録音できません");
const QString kFailedText = QStringLiteral("テイクを保存できません: %1");
const QString kRenamedText = QStringLiteral("テイクの名前を変更: %1");
const QString kRenameRefusedText = QStringLiteral("その名前にはできません: %1");
const QString kTrashedText = QStringLiteral("テイクをゴミ箱へ移動: %1");
const QString kTrashFailedText = QStringLiteral("テイクを削除できません: %1");
const QString kExtension = QStringLiteral(".flac");
const QString kHearText = QStringLiteral("重ねる");
const QString kHearName = QStringLiteral("テイクを重ねて再生");
const QString kHearTip = QStringLiteral("選んだテイクを歌手と一緒に再生 / やめる (テイクの一覧で Enter)");
const QString kStageName = QStringLiteral("テイクの立ち位置");
const QString kLevelName = QStringLiteral("テイクの音量");
const QString kLevelOffText = QStringLiteral("オフ");
const QString kHeardText = QStringLiteral("テイクを重ねます: %1");
const QString kNotHeardText = QStringLiteral("テイクを外しました");
const QString kNoTakeText = QStringLiteral("重ねるテイクがありません");
const QString kNoSongToHearText = QStringLiteral("曲を読み込むとテイクを重ねられます");
const QString kUnreadableText = QStringLiteral("テイクを読み込めません: %1");
const QString kStageText = QStringLiteral("テイク %1");
const QString kLevelText = QStringLiteral("テイク %1");
// The singers' rows' words for the three places, in StagePosition's order.
const QString kStageWords[] = {QStringLiteral("左"), QStringLiteral("中"), QStringLiteral("右")};
constexpr int kMarginPx = 4;
constexpr int kButtonPx = 56;
constexpr int kStageBoxPx = 52;
constexpr int kLevelBoxPx = 84;

// A name the user typed, made a file name: no folder parts, the extension once.
QString file_name_of(QString name) {
  name = name.trimmed();
  if (name.endsWith(kExtension, Qt::CaseInsensitive)) name.chop(kExtension.size());
  if (name.isEmpty() || name.contains('/') || name.contains(QChar(0)) || name == "." || name == "..") return {};
  return name + kExtension;
}

}  // namespace

QString takes_folder(const QString& song_stem) {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/takes/") + song_stem;
}

TakeList::TakeList(PracticePanel& panel, LiveVoice& live, TrackMixer& mixer, std::function<void(const QString&)> tell)
    : QObject(&panel), panel_(panel), mixer_(mixer), live_(&live), tell_(std::move(tell)) {
  loader_.setMaxThreadCount(1);
  connect(&live, &LiveVoice::take_ended, this, &TakeList::take_ended);
  connect(&live, &LiveVoice::take_failed, this, [this](const QString& why) {
    // The unfinished file is gone with it.
    recording_ = false;
    button_->setChecked(false);
    tell_(kFailedText.arg(why));
  });
  const int top = live.row_top();
  const int height = LiveVoice::kRowPx - kMarginPx;
  button_ = new QToolButton(&panel);
  button_->setObjectName(QStringLiteral("TakeButton"));
  button_->setText(kButtonText);
  button_->setAccessibleName(kButtonName);
  button_->setToolTip(button_tip());
  button_->setCheckable(true);
  button_->setGeometry(live.row_free_x(), top, kButtonPx, height);
  connect(button_, &QToolButton::clicked, this, [this](bool checked) { checked ? start_take() : end_take(); });

  list_ = new QListWidget(&panel);
  list_->setObjectName(QStringLiteral("TakeList"));
  list_->setAccessibleName(kListName);
  // One row beside the button: the takes side by side.
  list_->setFlow(QListView::LeftToRight);
  list_->setWrapping(false);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setEditTriggers(QAbstractItemView::DoubleClicked);
  connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    const int row = list_->row(item);
    if (!rename_take(row, item->text())) refresh();
  });

  auto* rename = new QAction(QStringLiteral("テイクの名前を変更"), list_);
  rename->setObjectName(QStringLiteral("RenameTake"));
  rename->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  rename->setShortcutContext(Qt::WidgetShortcut);
  list_->addAction(rename);
  connect(rename, &QAction::triggered, this, [this] {
    if (QListWidgetItem* item = list_->currentItem()) list_->editItem(item);
  });
  auto* remove = new QAction(QStringLiteral("テイクをゴミ箱へ"), list_);
  remove->setObjectName(QStringLiteral("DeleteTake"));
  remove->setShortcut(QKeySequence::Delete);
  remove->setShortcutContext(Qt::WidgetShortcut);
  list_->addAction(remove);
  list_->setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(remove, &QAction::triggered, this, [this] {
    if (list_->currentRow() >= 0) delete_take(list_->currentRow());
  });
  // Enter hears the take chosen with the group (a double click renames it).
  connect(list_, &QListWidget::activated, this, [this](const QModelIndex& index) { hear_take(index.row()); });

  hear_button_ = new QToolButton(&panel);
  hear_button_->setObjectName(QStringLiteral("HearTakeButton"));
  hear_button_->setText(kHearText);
  hear_button_->setAccessibleName(kHearName);
  hear_button_->setToolTip(kHearTip);
  hear_button_->setCheckable(true);
  connect(hear_button_, &QToolButton::clicked, this, [this](bool checked) {
    checked ? hear_take(list_->currentRow()) : stop_hearing();
  });
  stage_box_ = new QComboBox(&panel);
  stage_box_->setObjectName(QStringLiteral("TakeStage"));
  stage_box_->setAccessibleName(kStageName);
  stage_box_->setToolTip(kStageName);
  for (const QString& word : kStageWords) stage_box_->addItem(word);
  stage_box_->setCurrentIndex(static_cast<int>(mixer_.take_position()));
  connect(stage_box_, &QComboBox::activated, this, [this](int index) {
    mixer_.pan_take(static_cast<StagePosition>(index));
    tell_(kStageText.arg(kStageWords[index]));
  });
  level_box_ = new QSpinBox(&panel);
  level_box_->setObjectName(QStringLiteral("TakeLevel"));
  level_box_->setAccessibleName(kLevelName);
  level_box_->setToolTip(kLevelName);
  // One below the softest level stands for off, as the singers' levels go.
  level_box_->setRange(SingerLevel::kSoftestDb - 1, SingerLevel::kFullDb);
  level_box_->setSpecialValueText(kLevelOffText);
  level_box_->setSuffix(QStringLiteral(" dB"));
  level_box_->setValue(mixer_.take_level().db());
  connect(level_box_, &QSpinBox::valueChanged, this, [this](int db) {
    const SingerLevel level = db < SingerLevel::kSoftestDb ? SingerLevel::off() : SingerLevel::at_db(db);
    if (level == mixer_.take_level()) return;
    mixer_.set_take_level(level);
    tell_(kLevelText.arg(level.is_off() ? kLevelOffText : QString::fromStdString(level.text())));
  });
  // Reading order: the list, then what acts on the take chosen in it.
  QWidget::setTabOrder(list_, hear_button_);
  QWidget::setTabOrder(hear_button_, stage_box_);
  QWidget::setTabOrder(stage_box_, level_box_);
  lay_out_row();

  action_ = new QAction(button_tip(), &panel);
  action_->setObjectName(QStringLiteral("RecordTake"));
  action_->setShortcut(key_sequence(KeyAction::RecordTake));
  // As the panel's own keys: anywhere in the window while the panel shows.
  action_->setShortcutContext(Qt::WindowShortcut);
  panel.addAction(action_);
  connect(action_, &QAction::triggered, this, [this] { recording() ? end_take() : start_take(); });
  panel.installEventFilter(this);
}

TakeList::~TakeList() {
  // What was sung is kept when the window closes mid-take: the trace's
  // thread completes it before it ends.
  if (recording_) end_take();
}

bool TakeList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &panel_) {
    if (event->type() == QEvent::Hide && recording_) end_take();
    if (event->type() == QEvent::Resize) lay_out_row();
  }
  return QObject::eventFilter(watched, event);
}

void TakeList::lay_out_row() {
  const QRect button = button_->geometry();
  const int top = button.top(), height = button.height();
  // The take's own controls at the row's right end, the list between.
  int right = panel_.width() - kMarginPx;
  level_box_->setGeometry(right - kLevelBoxPx, top, kLevelBoxPx, height);
  right -= kLevelBoxPx + kMarginPx;
  stage_box_->setGeometry(right - kStageBoxPx, top, kStageBoxPx, height);
  right -= kStageBoxPx + kMarginPx;
  hear_button_->setGeometry(right - kButtonPx, top, kButtonPx, height);
  right -= kButtonPx + kMarginPx;
  const int list_x = button.right() + 1 + kMarginPx;
  list_->setGeometry(list_x, top, std::max(kButtonPx, right - list_x), height);
}

void TakeList::set_song(const QString& song_stem) {
  if (recording_) end_take();
  if (song_stem != stem_) {
    // The mixer drops a take with its song; a read under way is let go.
    ++load_serial_;
    heard_.clear();
    hear_button_->setChecked(false);
  }
  stem_ = song_stem;
  refresh();
}

void TakeList::hear_take(int row) {
  const QStringList all = takes();
  hear_button_->setChecked(!heard_.isEmpty());
  if (row < 0 || row >= all.size()) {
    tell_(kNoTakeText);
    return;
  }
  const int64_t song_end_frames = mixer_.end_frames();
  const int mix_rate_hz = mixer_.sample_rate_hz();
  if (song_end_frames <= 0 || mix_rate_hz <= 0 || mixer_.is_loading()) {
    tell_(kNoSongToHearText);
    return;
  }
  const quint64 serial = ++load_serial_;
  const QString name = QFileInfo(all[row]).completeBaseName();
  const std::string path = (takes_folder(stem_) + "/" + all[row]).toStdString();
  const QPointer<TakeList> self(this);
  // A take of minutes is read and converted in a second or so, stretched back
  // from another tempo or key in a few more: never on the window's thread.
  loader_.start([self, serial, name, path, mix_rate_hz, song_end_frames] {
    auto loaded = load_take(path, mix_rate_hz, song_end_frames);
    std::shared_ptr<const sound::SampleData> data = loaded ? loaded.value() : nullptr;
    const QString why = loaded ? QString() : QString::fromStdString(loaded.error().text());
    QMetaObject::invokeMethod(self.data(), [self, serial, name, data, why] {
      if (!self) return;
      if (!data) {
        if (serial == self->load_serial_) self->tell_(kUnreadableText.arg(why));
        return;
      }
      self->take_loaded(serial, name, data);
    }, Qt::QueuedConnection);
  });
}

void TakeList::take_loaded(quint64 serial, const QString& name, std::shared_ptr<const sound::SampleData> data) {
  // A newer take asked for, or another song since: this one is not wanted.
  if (serial != load_serial_) return;
  if (!mixer_.set_take(std::move(data))) {
    tell_(kNoSongToHearText);
    return;
  }
  mixer_.switch_take(true);
  heard_ = name;
  hear_button_->setChecked(true);
  tell_(kHeardText.arg(name));
}

void TakeList::stop_hearing() {
  ++load_serial_;
  hear_button_->setChecked(false);
  if (heard_.isEmpty()) return;
  mixer_.clear_take();
  heard_.clear();
  tell_(kNotHeardText);
}

void TakeList::follow() {
  if (recording_ && (!live_ || !live_->on())) end_take();
  // The song loaded again drops the take with its tracks: the button says so.
  if (!heard_.isEmpty() && !mixer_.has_take()) {
    heard_.clear();
    hear_button_->setChecked(false);
  }
}

void TakeList::start_take() {
  button_->setChecked(false);
  if (recording_) return;
  if (stem_.isEmpty()) {
    tell_(kNoSongText);
    return;
  }
  if (!live_) return;
  if (!live_->on()) live_->set_on(true);
  if (!live_->hearing() || live_->sample_rate_hz() <= 0) {
    tell_(kNoMicrophoneText);
    return;
  }
  const QString folder = takes_folder(stem_);
  if (!QDir().mkpath(folder)) {
    tell_(kFailedText.arg(folder));
    return;
  }
  // Named by when it was sung; several in one second get a number.
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss"));
  QString path = folder + "/" + stamp + kExtension;
  for (int n = 2; QFileInfo::exists(path); ++n) path = folder + "/" + stamp + QStringLiteral(" (%1)").arg(n) + kExtension;
  // The take begins with the frame the microphone gave now, and lies where
  // the song frame handed to the output now is (to the frame while the song
  // plays at 100 %, else as heard), less the microphone's round trip (0
  // while it has none measured): everything reaches the take that late, in
  // wall-clock time, in which the song moves on tempo() of its seconds a second.
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch()).count();
  const int64_t song_frame_now = mixer_.song_frame_handed_at(now_ns).value_or(mixer_.position_frames());
  const double tempo = mixer_.tempo_key().tempo();
  const int mix_rate_hz = std::max(1, mixer_.sample_rate_hz());
  const double round_trip_s = live_->round_trip_ms() / 1000.0;
  const voice::TakePlacement placed =
      voice::place_take(song_frame_now, std::llround(round_trip_s * tempo * mix_rate_hz));
  const std::string comment = mixer_.sample_rate_hz() > 0 ? take_comment({placed.song_frame, mixer_.sample_rate_hz(), mixer_.tempo_key()}) : std::string();
  auto started = voice::TakeRecorder::start(path.toStdString(), live_->sample_rate_hz(), comment);
  if (!started) {
    tell_(kFailedText.arg(QString::fromStdString(started.error().text())));
    return;
  }
  // Sung before the song's start: song frames back to the microphone's, at its rate.
  started.value()->drop_first(
      std::llround(double(placed.skip_take_frames) / (tempo * mix_rate_hz) * live_->sample_rate_hz()));
  // Written on the trace's thread from here on.
  live_->record_take(std::move(started.value()), path, now_ns);
  recording_ = true;
  recording_path_ = path;
  button_->setChecked(true);
  tell_(kStartedText);
}

void TakeList::end_take() {
  button_->setChecked(false);
  if (!recording_) return;
  recording_ = false;
  // What the microphone still holds belongs to the take; it is completed on
  // the trace's thread, which says so (take_ended).
  if (live_) live_->end_take();
}

void TakeList::take_ended(const QString& path, const QString& error) {
  if (recording_ && path == recording_path_) {
    recording_ = false;
    button_->setChecked(false);
  }
  if (error.isEmpty()) {
    tell_(kEndedText.arg(QFileInfo(path).completeBaseName()));
  } else {
    tell_(kFailedText.arg(error));
  }
  refresh();
}

QStringList TakeList::takes() const {
  if (stem_.isEmpty()) return {};
  return QDir(takes_folder(stem_)).entryList({QStringLiteral("*") + kExtension}, QDir::Files, QDir::Name);
}

bool TakeList::rename_take(int row, const QString& name) {
  const QStringList all = takes();
  if (row < 0 || row >= all.size()) return false;
  const QString folder = takes_folder(stem_);
  const QString wanted = file_name_of(name);
  if (wanted == all[row]) return true;
  if (wanted.isEmpty() || QFileInfo::exists(folder + "/" + wanted) ||
      !QFile::rename(folder + "/" + all[row], folder + "/" + wanted)) {
    tell_(kRenameRefusedText.arg(name));
    return false;
  }
  tell_(kRenamedText.arg(QFileInfo(wanted).completeBaseName()));
  refresh();
  return true;
}

bool TakeList::delete_take(int row) {
  const QStringList all = takes();
  if (row < 0 || row >= all.size()) return false;
  QFile file(takes_folder(stem_) + "/" + all[row]);
  if (!file.moveToTrash()) {
    tell_(kTrashFailedText.arg(all[row]));
    return false;
  }
  tell_(kTrashedText.arg(QFileInfo(all[row]).completeBaseName()));
  refresh();
  return true;
}

void TakeList::refresh() {
  const QSignalBlocker block(list_);
  const int row = list_->currentRow();
  list_->clear();
  for (const QString& name : takes()) {
    auto* item = new QListWidgetItem(QFileInfo(name).completeBaseName(), list_);
    item->setFlags(item->flags() | Qt::ItemIsEditable);
  }
  if (list_->count() > 0) list_->setCurrentRow(std::clamp(row, 0, list_->count() - 1));
}

}  // namespace lumetta
