#include "windows/live_voice.h"

#include <QAction>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QSettings>
#include <QEvent>
#include <QMetaObject>
#include <QTimer>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "voice/take_recorder.h"
#include "windows/player_keys.h"
#include "windows/practice_panel.h"
#include "windows/voice_strip.h"

namespace lumetta {
namespace {

const QString kButtonText = QStringLiteral("マイク");
const QString kButtonName = QStringLiteral("マイク");
const QString kButtonTip = QStringLiteral("マイクで自分の音程を見る (%1)");
// The key is the key table's.
QString button_tip() { return kButtonTip.arg(key_names(KeyAction::Microphone, QStringLiteral(", "))); }
const QString kAbsentText = QStringLiteral("マイクなし");
const QString kLostText = QStringLiteral("マイク切断");
const QString kIndicatorName = QStringLiteral("音程のずれ");
const QString kCentsFormat = QStringLiteral("%1 セント");
const QString kNothingFormat = QStringLiteral("—");
const QString kChooserName = QStringLiteral("マイクの機器");
const QString kChooserTip = QStringLiteral("録音に使うマイク");
const QString kDefaultDeviceText = QStringLiteral("既定のマイク");
const QString kMissingFormat = QStringLiteral("%1 (見つかりません)");
const QString kChosenFormat = QStringLiteral("マイク: %1");
// Kept per machine: devices belong to it, not to a song.
const QString kDeviceKey = QStringLiteral("voice/microphone_device");
constexpr int kMarginPx = 4;
constexpr int kButtonPx = 64;
// The chooser, the word and the indicator share what the word and a wider
// indicator had, so the take controls beside them keep their room.
constexpr int kChooserPx = 100;
// Device names run long ("Monitor of Built-in Audio Analog Stereo"): the
// open list is wider than the closed box.
constexpr int kChooserPopupPx = 320;
constexpr int kStatePx = 72;
constexpr int kIndicatorPx = 100;
// The window's end waits this long at most for a listing held up by a
// sound server that hangs; the listing is then left to end by itself.
constexpr std::chrono::milliseconds kListingWaitLimit{400};
// The trace's thread drains the microphone this often: a frame of pitch is
// 10 ms, so a voice reaches the window within about two of them, and the
// 11.6 ms capture period seldom finds the ring empty.
constexpr int kDrainIntervalMs = 20;

// One clock for the trace's thread and the window's: a batch's age is told by it.
qint64 steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

voice::MicrophoneSettings settings_for(const std::string& device_name) {
  voice::MicrophoneSettings settings;
  settings.device_name = device_name;
  return settings;
}

class DefaultMicrophone : public VoiceInput {
 public:
  explicit DefaultMicrophone(const std::string& device_name)
      : settings_(settings_for(device_name)), microphone_(voice::Microphone::start(settings_)) {}
  voice::MicrophoneState state() const override { return microphone_->state(); }
  std::string why_not() const override { return microphone_->last_error(); }
  int sample_rate_hz() const override { return settings_.sample_rate_hz; }
  size_t read(float* out, size_t max) override { return microphone_->read(out, max); }

  std::optional<uint64_t> frame_arriving_at(int64_t steady_ns) override {
    tend_clock();
    if (!settled_line_ns_) return std::nullopt;
    const double frames = double(steady_ns - *settled_line_ns_) * settings_.sample_rate_hz / 1e9;
    if (frames < 0) return std::nullopt;
    return uint64_t(std::llround(frames));
  }

  // The microphone's clock line is the earliest through its callbacks since
  // it was last started: a device whose clock runs slower than the steady
  // clock drifts off an old one (50 ppm is 3 ms a minute), and one that came
  // back after a loss has frames missing behind it. So it is started afresh
  // now and then and after every loss, and the last settled one stands until
  // the new one has settled in turn.
  void tend_clock() override {
    // Enough callbacks (about 0.6 s of 11.6 ms periods) that one came on time.
    constexpr uint64_t kSettledCallbacks = 50;
    constexpr std::chrono::seconds kRenewEvery{20};
    const voice::Microphone::ClockLine line = microphone_->clock_line();
    if (line.callbacks >= kSettledCallbacks) settled_line_ns_ = line.frame_zero_ns;
    const uint64_t gaps = microphone_->recording_gaps();
    const auto now = std::chrono::steady_clock::now();
    if (gaps != gaps_seen_) {
      // The frames before the loss no longer lie on this pace.
      gaps_seen_ = gaps;
      settled_line_ns_.reset();
      microphone_->restart_clock_line();
      renewed_at_ = now;
    } else if (now - renewed_at_ >= kRenewEvery && line.callbacks >= kSettledCallbacks) {
      microphone_->restart_clock_line();
      renewed_at_ = now;
    }
  }

 private:
  voice::MicrophoneSettings settings_;
  std::unique_ptr<voice::Microphone> microphone_;
  std::optional<int64_t> settled_line_ns_;
  uint64_t gaps_seen_ = 0;
  std::chrono::steady_clock::time_point renewed_at_ = std::chrono::steady_clock::now();
};

}  // namespace

std::unique_ptr<VoiceInput> open_default_microphone() { return open_microphone({}); }
std::unique_ptr<VoiceInput> open_microphone(const std::string& device_name) {
  return std::make_unique<DefaultMicrophone>(device_name);
}

TraceWorker::TraceWorker(Reports reports) : reports_(std::move(reports)) {}

TraceWorker::~TraceWorker() { stop(); }

void TraceWorker::start(quint64 session, std::shared_ptr<VoiceInput> input) {
  stop();
  if (!timer_) {
    // Made here, on the worker's thread, so it fires there.
    timer_ = new QTimer(this);
    timer_->setInterval(kDrainIntervalMs);
    connect(timer_, &QTimer::timeout, this, &TraceWorker::drain);
  }
  session_ = session;
  input_ = std::move(input);
  frames_read_ = 0;
  history_.assign(size_t(std::max(1, input_->sample_rate_hz())), 0.0f);
  trace_ = std::make_unique<voice::LiveTrace>(
      [this](float* out, size_t max) {
        const size_t got = input_->read(out, max);
        for (size_t i = 0; i < got; ++i) history_[(frames_read_ + i) % history_.size()] = out[i];
        frames_read_ += got;
        return got;
      },
      input_->sample_rate_hz());
  timer_->start();
}

void TraceWorker::stop() {
  if (take_) end_take();
  if (timer_) timer_->stop();
  trace_.reset();
  input_.reset();
}

void TraceWorker::record(std::shared_ptr<voice::TakeRecorder> take, QString path, int64_t start_ns) {
  if (take_) end_take();
  if (!trace_) {
    (void)take->finish();  // nothing recorded: refused, and the file removed
    reports_.take_ended(path, QStringLiteral("the microphone is off"));
    return;
  }
  drain();
  take_ = std::move(take);
  take_path_ = std::move(path);
  // The frame that reached the program when the take was asked for: a frame
  // read already comes from the history, one still to come is waited for. A
  // frame further off either way than the history holds is no moment of
  // this stream: the take starts with what comes next.
  uint64_t first = frames_read_;
  if (const std::optional<uint64_t> arrived = input_->frame_arriving_at(start_ns)) {
    const uint64_t reach = history_.size();
    if (*arrived + reach >= frames_read_ && *arrived <= frames_read_ + reach) first = *arrived;
  }
  if (first < frames_read_) {
    std::vector<float> back;
    back.reserve(size_t(frames_read_ - first));
    for (uint64_t f = first; f < frames_read_; ++f) back.push_back(history_[f % history_.size()]);
    if (const ErrorOr<void> written = take_->append(back); !written) {
      reports_.take_failed(QString::fromStdString(written.error().text()));
      take_.reset();
      return;
    }
  }
  // One still to come: what comes before it is the trace's alone.
  if (first > frames_read_) take_->drop_first(int64_t(first - frames_read_));
  trace_->record_into(take_.get());
}

void TraceWorker::end_take() {
  if (!take_) return;
  drain();
  if (trace_) trace_->record_into(nullptr);
  const ErrorOr<void> finished = take_->finish();
  take_.reset();
  reports_.take_ended(take_path_, finished ? QString() : QString::fromStdString(finished.error().text()));
}

void TraceWorker::drain() {
  if (!trace_) return;
  input_->tend_clock();
  Batch batch;
  batch.session = session_;
  batch.frames = trace_->poll();
  batch.frames_read = frames_read_;
  batch.drained_at_ms = steady_ms();
  if (take_ && trace_->take_error()) {
    // The trace has let the take go; its unfinished file goes with it.
    reports_.take_failed(QString::fromStdString(trace_->take_error()->text()));
    take_.reset();
  }
  if (!batch.frames.empty()) reports_.deliver(std::move(batch));
}

LiveVoice::LiveVoice(PracticePanel& panel, VoiceStrip& strip)
    : QObject(&panel), panel_(panel), strip_(strip), lister_(voice::list_capture_devices) {
  opener_ = [this] { return open_microphone(device_name_); };
  device_name_ = QSettings().value(kDeviceKey).toString().toStdString();
  steady_.start();
  clock_ = [this] { return steady_.elapsed(); };
  // The row under the panel's lists, so nothing of the panel moves.
  const int top = panel.height();
  panel.setFixedHeight(top + kRowPx);

  button_ = new QToolButton(&panel);
  button_->setObjectName(QStringLiteral("MicrophoneButton"));
  button_->setText(kButtonText);
  button_->setAccessibleName(kButtonName);
  button_->setToolTip(button_tip());
  button_->setCheckable(true);
  button_->setGeometry(kMarginPx, top, kButtonPx, kRowPx - kMarginPx);
  connect(button_, &QToolButton::clicked, this, [this](bool checked) { set_on(checked); });

  // Made after the button and before the indicator: Tab reaches them in that order.
  chooser_ = new QComboBox(&panel);
  chooser_->setObjectName(QStringLiteral("MicrophoneDevice"));
  chooser_->setAccessibleName(kChooserName);
  chooser_->setGeometry(2 * kMarginPx + kButtonPx, top, kChooserPx, kRowPx - kMarginPx);
  chooser_->view()->setMinimumWidth(kChooserPopupPx);
  chooser_->installEventFilter(this);
  show_devices({});
  connect(chooser_, &QComboBox::activated, this, [this](int index) {
    choose_device(chooser_->itemData(index).toString().toStdString());
  });

  state_ = new QLabel(&panel);
  state_->setObjectName(QStringLiteral("MicrophoneState"));
  state_->setTextFormat(Qt::PlainText);
  state_->setGeometry(3 * kMarginPx + kButtonPx + kChooserPx, top, kStatePx, kRowPx - kMarginPx);

  indicator_ = new QProgressBar(&panel);
  indicator_->setObjectName(QStringLiteral("PitchOffIndicator"));
  indicator_->setAccessibleName(kIndicatorName);
  indicator_->setRange(-kWidestCents, kWidestCents);
  indicator_->setValue(0);
  indicator_->setFormat(kNothingFormat);
  indicator_->setTextVisible(true);
  indicator_->setFocusPolicy(Qt::TabFocus);
  indicator_->setGeometry(4 * kMarginPx + kButtonPx + kChooserPx + kStatePx, top, kIndicatorPx, kRowPx - kMarginPx);
  indicator_->setEnabled(false);

  action_ = new QAction(button_tip(), &panel);
  action_->setObjectName(QStringLiteral("Microphone"));
  action_->setShortcut(key_sequence(KeyAction::Microphone));
  // As the panel's own keys: anywhere in the window while the panel shows.
  action_->setShortcutContext(Qt::WindowShortcut);
  panel.addAction(action_);
  connect(action_, &QAction::triggered, this, [this] { set_on(!on()); });
  panel.installEventFilter(this);

  worker_ = new TraceWorker({
      [this](TraceWorker::Batch batch) {
        QMetaObject::invokeMethod(this, [this, batch = std::move(batch)]() mutable { take_in(std::move(batch)); },
                                  Qt::QueuedConnection);
      },
      [this](QString why) {
        QMetaObject::invokeMethod(this, [this, why] { emit take_failed(why); }, Qt::QueuedConnection);
      },
      [this](QString path, QString error) {
        QMetaObject::invokeMethod(this, [this, path, error] { emit take_ended(path, error); }, Qt::QueuedConnection);
      },
  });
  worker_->moveToThread(&thread_);
  connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
  thread_.setObjectName(QStringLiteral("LiveTrace"));
  thread_.start();
}

LiveVoice::~LiveVoice() {
  listing_.leave(kListingWaitLimit);
  // A take under way is completed there before the thread ends (what was
  // sung is kept); the window is going, so here, and only here, it waits.
  QMetaObject::invokeMethod(worker_, &TraceWorker::stop, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

int LiveVoice::sample_rate_hz() const { return input_ ? input_rate_hz_ : 0; }

void LiveVoice::record_take(std::unique_ptr<voice::TakeRecorder> take, const QString& path, int64_t start_ns) {
  std::shared_ptr<voice::TakeRecorder> shared(std::move(take));
  QMetaObject::invokeMethod(worker_, [worker = worker_, shared, path, start_ns] { worker->record(shared, path, start_ns); },
                            Qt::QueuedConnection);
}

void LiveVoice::end_take() { QMetaObject::invokeMethod(worker_, &TraceWorker::end_take, Qt::QueuedConnection); }

void LiveVoice::wait_for_trace() {
  QMetaObject::invokeMethod(worker_, &TraceWorker::drain, Qt::BlockingQueuedConnection);
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void LiveVoice::take_in(TraceWorker::Batch batch) {
  // A batch of a microphone since turned off (or on again) is not this one's.
  if (batch.session != session_ || !input_) return;
  arrived_.push_back(std::move(batch));
  // Drawn as it comes rather than at the window's next tick, 20 ms later on
  // the average: a voice on screen within about 50 ms feels at once.
  if (song_clock_) {
    const SongClock now = song_clock_();
    place_arrived(now.position_frames, now.mix_rate_hz, now.tempo_key);
  }
}
int LiveVoice::row_top() const { return button_->geometry().top(); }
int LiveVoice::row_free_x() const { return indicator_->geometry().right() + 1 + kMarginPx; }

QString LiveVoice::device_text(const std::string& device_name) {
  return device_name.empty() ? kDefaultDeviceText : QString::fromStdString(device_name);
}

double LiveVoice::round_trip_ms() const {
  if (!round_trip_lookup_) return 0.0;
  return round_trip_lookup_(device_name_).value_or(0.0);
}

bool LiveVoice::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &panel_ && event->type() == QEvent::Hide) set_on(false);
  // Devices come and go: the list is asked for again whenever it may be looked at.
  if ((watched == &panel_ && event->type() == QEvent::Show) || (watched == chooser_ && event->type() == QEvent::FocusIn)) {
    list_devices();
  }
  return QObject::eventFilter(watched, event);
}

void LiveVoice::list_devices() {
  const bool started = listing_.start(lister_, [this](std::vector<std::string> names) {
    listing_pending_ = false;
    ever_listed_ = true;
    show_devices(names);
  });
  if (started) listing_pending_ = true;
}

bool LiveVoice::devices_listed() const { return !listing_pending_; }

void LiveVoice::show_devices(const std::vector<std::string>& listed) {
  listed_ = listed;
  const QSignalBlocker quiet(chooser_);
  chooser_->clear();
  chooser_->addItem(kDefaultDeviceText, QString());
  for (const std::string& name : listed_) chooser_->addItem(QString::fromStdString(name), QString::fromStdString(name));
  const QString chosen = QString::fromStdString(device_name_);
  int index = chooser_->findData(chosen);
  if (index < 0) {
    // Not there now (unplugged, another server): still the choice, and said so once looked for.
    chooser_->addItem(ever_listed_ ? kMissingFormat.arg(chosen) : chosen, chosen);
    index = chooser_->count() - 1;
  }
  chooser_->setCurrentIndex(index);
  chooser_->setToolTip(kChooserTip + QStringLiteral(": ") + chooser_->itemText(index));
}

void LiveVoice::choose_device(const std::string& device_name) {
  if (device_name == device_name_) return;
  device_name_ = device_name;
  QSettings().setValue(kDeviceKey, QString::fromStdString(device_name_));
  show_devices(listed_);
  if (tell_) tell_(kChosenFormat.arg(device_text(device_name_)));
  if (on()) {
    // Opened again on the new device; a take under way is completed on the old one.
    set_on(false);
    set_on(true);
  }
}

void LiveVoice::set_on(bool on_now) {
  button_->setChecked(on_now);
  if (on_now == on()) return;
  ++session_;
  arrived_.clear();
  if (on_now) {
    list_devices();
    input_ = opener_();
    input_rate_hz_ = input_->sample_rate_hz();
    QMetaObject::invokeMethod(worker_, [worker = worker_, session = session_, input = input_] {
      worker->start(session, input);
    }, Qt::QueuedConnection);
  } else {
    // The worker lets its share of the input go; a take under way is kept.
    QMetaObject::invokeMethod(worker_, &TraceWorker::stop, Qt::QueuedConnection);
    input_.reset();
    strip_.clear_sung();
  }
  cents_sum_ = 0.0;
  cents_count_ = 0;
  shown_at_ms_ = -1;
  cents_shown_.reset();
  indicator_->setEnabled(on_now);
  show_cents();
  show_state();
}

void LiveVoice::show_state() {
  QString word;
  if (input_) {
    const voice::MicrophoneState state = input_->state();
    if (state == voice::MicrophoneState::Absent) word = kAbsentText;
    if (state == voice::MicrophoneState::Lost) word = kLostText;
  }
  if (state_->text() != word) {
    state_->setText(word);
    state_->setAccessibleName(word);
    state_->setToolTip(input_ && !word.isEmpty() ? QString::fromStdString(input_->why_not()) : QString());
  }
}

void LiveVoice::follow(int64_t position_frames, int mix_rate_hz, sound::TempoKey tempo_key) {
  if (!input_) return;
  show_state();
  place_arrived(position_frames, mix_rate_hz, tempo_key);
  const qint64 now_ms = clock_();
  if (shown_at_ms_ < 0 || now_ms - shown_at_ms_ >= kIndicatorIntervalMs) {
    shown_at_ms_ = now_ms;
    if (cents_count_ > 0) {
      cents_shown_ = int(std::lround(cents_sum_ / cents_count_));
    } else {
      cents_shown_.reset();
    }
    cents_sum_ = 0.0;
    cents_count_ = 0;
    show_cents();
  }
}

void LiveVoice::follow() {
  if (!song_clock_) return;
  const SongClock now = song_clock_();
  follow(now.position_frames, now.mix_rate_hz, now.tempo_key);
}

void LiveVoice::place_arrived(int64_t position_frames, int mix_rate_hz, sound::TempoKey tempo_key) {
  const std::vector<TraceWorker::Batch> batches = std::move(arrived_);
  arrived_.clear();
  const qint64 steady_now_ms = steady_ms();
  const double round_trip_s = batches.empty() ? 0.0 : round_trip_ms() / 1000.0;
  for (const TraceWorker::Batch& batch : batches) {
    if (mix_rate_hz <= 0) break;
    // The newest sample a batch read was heard with the song where it stood
    // then (its position now, less the batch's age): each frame is placed
    // back from there by how long before it was sung.
    // Seconds heard are tempo() seconds of the song.
    // The round trip too is time heard: what came back now was sung to what
    // the output was handed that long before.
    const double tempo = tempo_key.tempo();
    const double now_s = double(position_frames) / mix_rate_hz -
                         tempo * double(std::max<qint64>(0, steady_now_ms - batch.drained_at_ms)) / 1000.0 -
                         tempo * round_trip_s;
    const double read_s = double(batch.frames_read) / std::max(1, input_rate_hz_);
    const SingerMelody* part = strip_.melody(panel_.chosen_singer());
    for (voice::PitchFrame f : batch.frames) {
      const double song_s = now_s - tempo * (read_s - f.seconds);
      if (song_s < 0) continue;
      if (f.voiced) {
        f.midi -= float(tempo_key.key_semitones);
        f.hz = float(voice::hz_of_midi(f.midi));
      }
      strip_.add_sung(song_s, f.voiced ? f.midi : 0.0f);
      if (!part) continue;
      if (const std::optional<float> off = voice::cents_off_part(f, *part->melody, song_s)) {
        cents_sum_ += *off;
        ++cents_count_;
      }
    }
  }
}

void LiveVoice::show_cents() {
  if (cents_shown_) {
    indicator_->setValue(std::clamp(*cents_shown_, -kWidestCents, kWidestCents));
    const QString text = kCentsFormat.arg(*cents_shown_ > 0 ? QStringLiteral("+%1").arg(*cents_shown_)
                                                            : QString::number(*cents_shown_));
    indicator_->setFormat(text);
    indicator_->setAccessibleDescription(text);
  } else {
    indicator_->setValue(0);
    indicator_->setFormat(kNothingFormat);
    indicator_->setAccessibleDescription(QString());
  }
}

}  // namespace lumetta
