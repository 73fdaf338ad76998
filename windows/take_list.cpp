#include "windows/take_list.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QToolButton>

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
constexpr int kMarginPx = 4;
constexpr int kButtonPx = 56;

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

TakeList::TakeList(PracticePanel& panel, LiveVoice& live, std::function<void(const QString&)> tell)
    : QObject(&panel), panel_(panel), live_(&live), tell_(std::move(tell)) {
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
  const int list_x = live.row_free_x() + kButtonPx + kMarginPx;
  list_->setGeometry(list_x, top, std::max(kButtonPx, panel.width() - list_x - kMarginPx), height);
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
  // What was sung is kept when the window closes mid-take.
  if (recorder_) end_take();
}

bool TakeList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &panel_) {
    if (event->type() == QEvent::Hide && recorder_) end_take();
    if (event->type() == QEvent::Resize) {
      QRect at = list_->geometry();
      at.setRight(std::max(at.left() + kButtonPx, panel_.width() - kMarginPx - 1));
      list_->setGeometry(at);
    }
  }
  return QObject::eventFilter(watched, event);
}

void TakeList::set_song(const QString& song_stem) {
  if (recorder_) end_take();
  stem_ = song_stem;
  refresh();
}

void TakeList::follow() {
  if (!recorder_) return;
  if (!live_ || !live_->on() || !live_->trace()) {
    end_take();
    return;
  }
  if (const auto& error = live_->trace()->take_error()) {
    const QString why = QString::fromStdString(error->text());
    recorder_.reset();  // removes the unfinished file
    button_->setChecked(false);
    tell_(kFailedText.arg(why));
  }
}

void TakeList::start_take() {
  button_->setChecked(false);
  if (recorder_) return;
  if (stem_.isEmpty()) {
    tell_(kNoSongText);
    return;
  }
  if (!live_) return;
  if (!live_->on()) live_->set_on(true);
  if (!live_->hearing() || !live_->trace() || live_->sample_rate_hz() <= 0) {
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
  auto started = voice::TakeRecorder::start(path.toStdString(), live_->sample_rate_hz());
  if (!started) {
    tell_(kFailedText.arg(QString::fromStdString(started.error().text())));
    return;
  }
  recorder_ = std::move(started.value());
  take_path_ = path;
  live_->trace()->record_into(recorder_.get());
  button_->setChecked(true);
  tell_(kStartedText);
}

void TakeList::end_take() {
  button_->setChecked(false);
  if (!recorder_) return;
  if (live_ && live_->trace()) {
    // What the microphone still holds belongs to the take.
    live_->trace()->poll();
    live_->trace()->record_into(nullptr);
  }
  const ErrorOr<void> finished = recorder_->finish();
  recorder_.reset();
  if (finished) {
    tell_(kEndedText.arg(QFileInfo(take_path_).completeBaseName()));
  } else {
    tell_(kFailedText.arg(QString::fromStdString(finished.error().text())));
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
