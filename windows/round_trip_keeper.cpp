#include "windows/round_trip_keeper.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QPointer>
#include <QStandardPaths>
#include <chrono>

#include "windows/live_voice.h"
#include "windows/player_keys.h"
#include "windows/practice_panel.h"

namespace lumetta {
namespace {

const QString kActionText = QStringLiteral("遅延を測定 (%1)");
// The key is the key table's.
QString action_text() { return kActionText.arg(key_names(KeyAction::MeasureRoundTrip, QStringLiteral(", "))); }
const QString kStartedText = QStringLiteral("遅延を測定します: %1 (数秒、静かに)");
const QString kResultText = QStringLiteral("遅延 %1 ms: %2");
const QString kNotKeptText = QStringLiteral(" (記録ファイルが読めないため、この起動中のみ使います)");
const QString kFailedText = QStringLiteral("遅延を測定できません: %1");
const QString kPlayingText = QStringLiteral("再生中は遅延を測定できません: 止めてから測ってください");
const QString kPlayedMeanwhileText = QStringLiteral("測定中に再生されたため、遅延は使いません: 止めて測り直してください");
const QString kRecordingText = QStringLiteral("録音中は遅延を測定できません");
const QString kRunningText = QStringLiteral("遅延を測定中です");
const QString kUnreadableText = QStringLiteral("遅延の記録を読めません (書き換えません): %1");
const QString kSaveFailedText = QStringLiteral("遅延の記録を保存できません: %1");
// The window's end waits this long at most for a measure under way (the
// clicks last under two seconds, but a sound server that hangs holds the
// devices longer); the measure then ends by itself and its result is let go.
constexpr std::chrono::milliseconds kEndWaitLimit{400};

ErrorOr<voice::Calibration> calibrate_on_devices(const sound::OutputSettings& output,
                                                 const voice::MicrophoneSettings& microphone) {
  return voice::calibrate_devices(output, microphone);
}

}  // namespace

QString RoundTripKeeper::store_file() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/round-trips.txt");
}

RoundTripKeeper::RoundTripKeeper(PracticePanel& panel, LiveVoice& live, Sides sides,
                                 std::function<void(const QString&)> tell)
    : QObject(&panel),
      live_(live),
      sides_(std::move(sides)),
      tell_(std::move(tell)),
      calibrator_(calibrate_on_devices) {
  saver_.setMaxThreadCount(1);
  auto kept = voice::RoundTripStore::load(store_file().toStdString());
  if (kept) {
    store_ = std::move(kept.value());
  } else {
    store_usable_ = false;
    tell_(kUnreadableText.arg(QString::fromStdString(kept.error().text())));
  }
  live_.set_round_trip_lookup([this](const std::string& microphone) { return round_trip_ms(microphone); });

  action_ = new QAction(action_text(), &panel);
  action_->setObjectName(QStringLiteral("MeasureRoundTrip"));
  action_->setShortcut(key_sequence(KeyAction::MeasureRoundTrip));
  // As the panel's own keys: anywhere in the window while the panel shows.
  action_->setShortcutContext(Qt::WindowShortcut);
  // Its text names the key already (as every tooltip of the panel does):
  // the menu's own column would say it twice.
  action_->setShortcutVisibleInContextMenu(false);
  panel.addAction(action_);
  connect(action_, &QAction::triggered, this, [this] { calibrate(); });
  // The voice row has no room left for a button of its own (the takes list
  // would be squeezed to nothing at the window's fixed width): the chooser of
  // microphones offers it on its context menu (a right click, or the menu
  // key there), beside what it measures.
  QComboBox* chooser = live.device_chooser();
  chooser->addAction(action_);
  chooser->setContextMenuPolicy(Qt::ActionsContextMenu);
}

RoundTripKeeper::~RoundTripKeeper() {
  run_.leave(kEndWaitLimit);
  // A measure kept a moment ago is written before the window goes: a tiny file.
  saver_.waitForDone();
}

std::optional<double> RoundTripKeeper::round_trip_ms(const std::string& microphone) const {
  return store_.round_trip_ms({std::string(), microphone});
}

bool RoundTripKeeper::calibrate() {
  if (running_) {
    tell_(kRunningText);
    return false;
  }
  // The microphone would hear the song over the clicks.
  if (sides_.song_playing && sides_.song_playing()) {
    tell_(kPlayingText);
    return false;
  }
  if (sides_.recording_take && sides_.recording_take()) {
    tell_(kRecordingText);
    return false;
  }
  const std::string microphone = live_.device_name();
  voice::MicrophoneSettings microphone_settings;
  microphone_settings.device_name = microphone;
  const sound::OutputSettings output = sides_.output_settings ? sides_.output_settings() : sound::OutputSettings{};
  // The last measure's thread may still be ending (its result already in):
  // told as one under way.
  const bool started = run_.start([calibrator = calibrator_, output, microphone_settings] {
    return calibrator(output, microphone_settings);
  }, [this, microphone](ErrorOr<voice::Calibration> measured) { take_in(microphone, measured); });
  if (!started) {
    tell_(kRunningText);
    return false;
  }
  running_ = true;
  tell_(kStartedText.arg(LiveVoice::device_text(microphone)));
  return true;
}

void RoundTripKeeper::wait_for_calibration() {
  run_.wait();
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  saver_.waitForDone();
}

void RoundTripKeeper::take_in(const std::string& microphone, const ErrorOr<voice::Calibration>& measured) {
  running_ = false;
  if (!measured) {
    tell_(kFailedText.arg(QString::fromStdString(measured.error().text())));
    return;
  }
  // Played meanwhile, the song may have been heard over the clicks and
  // taken for them: nothing is kept from it.
  if (sides_.song_playing && sides_.song_playing()) {
    tell_(kPlayedMeanwhileText);
    return;
  }
  const double ms = measured.value().round_trip.milliseconds;
  store_.set({std::string(), microphone}, ms);
  const QString result = kResultText.arg(ms, 0, 'f', 1).arg(LiveVoice::device_text(microphone));
  if (!store_usable_) {
    tell_(result + kNotKeptText);
    return;
  }
  tell_(result);
  const QPointer<RoundTripKeeper> self(this);
  saver_.start([self, store = store_] {
    const ErrorOr<void> saved = store.save();
    if (saved) return;
    const QString why = QString::fromStdString(saved.error().text());
    QMetaObject::invokeMethod(self.data(), [self, why] {
      if (self) self->tell_(kSaveFailedText.arg(why));
    }, Qt::QueuedConnection);
  });
}

}  // namespace lumetta
