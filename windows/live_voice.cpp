#include "windows/live_voice.h"

#include <QAction>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <algorithm>
#include <cmath>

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
constexpr int kMarginPx = 4;
constexpr int kButtonPx = 64;
constexpr int kStatePx = 96;
constexpr int kIndicatorPx = 180;
// Read in blocks of this many frames: a tick at 40 ms brings about 1800.
constexpr size_t kReadBlockFrames = 4096;

class DefaultMicrophone : public VoiceInput {
 public:
  DefaultMicrophone() : microphone_(voice::Microphone::start(settings_)) {}
  voice::MicrophoneState state() const override { return microphone_->state(); }
  std::string why_not() const override { return microphone_->last_error(); }
  int sample_rate_hz() const override { return settings_.sample_rate_hz; }
  size_t read(float* out, size_t max) override { return microphone_->read(out, max); }

 private:
  voice::MicrophoneSettings settings_;
  std::unique_ptr<voice::Microphone> microphone_;
};

}  // namespace

std::unique_ptr<VoiceInput> open_default_microphone() { return std::make_unique<DefaultMicrophone>(); }

LiveVoice::LiveVoice(PracticePanel& panel, VoiceStrip& strip)
    : QObject(&panel), panel_(panel), strip_(strip), opener_(open_default_microphone) {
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

  state_ = new QLabel(&panel);
  state_->setObjectName(QStringLiteral("MicrophoneState"));
  state_->setTextFormat(Qt::PlainText);
  state_->setGeometry(2 * kMarginPx + kButtonPx, top, kStatePx, kRowPx - kMarginPx);

  indicator_ = new QProgressBar(&panel);
  indicator_->setObjectName(QStringLiteral("PitchOffIndicator"));
  indicator_->setAccessibleName(kIndicatorName);
  indicator_->setRange(-kWidestCents, kWidestCents);
  indicator_->setValue(0);
  indicator_->setFormat(kNothingFormat);
  indicator_->setTextVisible(true);
  indicator_->setFocusPolicy(Qt::TabFocus);
  indicator_->setGeometry(3 * kMarginPx + kButtonPx + kStatePx, top, kIndicatorPx, kRowPx - kMarginPx);
  indicator_->setEnabled(false);

  action_ = new QAction(button_tip(), &panel);
  action_->setObjectName(QStringLiteral("Microphone"));
  action_->setShortcut(key_sequence(KeyAction::Microphone));
  // As the panel's own keys: anywhere in the window while the panel shows.
  action_->setShortcutContext(Qt::WindowShortcut);
  panel.addAction(action_);
  connect(action_, &QAction::triggered, this, [this] { set_on(!on()); });
  panel.installEventFilter(this);
}

LiveVoice::~LiveVoice() = default;

int LiveVoice::sample_rate_hz() const { return input_ ? input_->sample_rate_hz() : 0; }
int LiveVoice::row_top() const { return button_->geometry().top(); }
int LiveVoice::row_free_x() const { return indicator_->geometry().right() + 1 + kMarginPx; }

bool LiveVoice::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &panel_ && event->type() == QEvent::Hide) set_on(false);
  return QObject::eventFilter(watched, event);
}

void LiveVoice::set_on(bool on_now) {
  button_->setChecked(on_now);
  if (on_now == on()) return;
  if (on_now) {
    input_ = opener_();
    frames_read_ = 0;
    trace_ = std::make_unique<voice::LiveTrace>(
        [this](float* out, size_t max) {
          const size_t got = input_->read(out, max);
          frames_read_ += got;
          return got;
        },
        input_->sample_rate_hz());
  } else {
    trace_.reset();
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

void LiveVoice::follow(int64_t position_frames, int mix_rate_hz) {
  if (!trace_) return;
  show_state();
  const std::vector<voice::PitchFrame>& frames = trace_->poll();
  if (mix_rate_hz > 0 && !frames.empty()) {
    // The newest sample read is heard with the song at its position now: each
    // frame is placed back from there by how long before it was sung.
    const double now_s = double(position_frames) / mix_rate_hz;
    const double read_s = double(frames_read_) / std::max(1, input_->sample_rate_hz());
    const SingerMelody* part = strip_.melody(panel_.chosen_singer());
    for (const voice::PitchFrame& f : frames) {
      const double song_s = now_s - (read_s - f.seconds);
      if (song_s < 0) continue;
      strip_.add_sung(song_s, f.voiced ? f.midi : 0.0f);
      if (!part) continue;
      if (const std::optional<float> off = voice::cents_off_part(f, *part->melody, song_s)) {
        cents_sum_ += *off;
        ++cents_count_;
      }
    }
  }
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
