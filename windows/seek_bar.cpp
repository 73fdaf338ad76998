#include "windows/seek_bar.h"

#include <QAction>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionSlider>
#include <QToolTip>
#include <algorithm>
#include <climits>
#include <utility>

#include "windows/time_text.h"

namespace lumetta {
namespace {

// A left click puts the handle where it lands, as a seek bar should; the
// rest of the look is the application's style.
class ClickJumpStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returned) const override {
    if (hint == QStyle::SH_Slider_AbsoluteSetButtons) return Qt::LeftButton;
    return QProxyStyle::styleHint(hint, option, widget, returned);
  }
};

// Step sizes, in seconds: the arrows of the bar itself, and Page Up/Down.
constexpr int kSingleStepSeconds = 1;
constexpr int kPageStepSeconds = 5;
// A QSlider counts in int: a song longer than that (13 hours at 44.1 kHz)
// is shown up to there.
constexpr int64_t kLongestBarFrames = INT_MAX;

// The loop's marks: a line across the bar at A and at B, the span between
// shaded in the same colour.
constexpr int kMarkWidthPx = 2;
constexpr int kSpanAlpha = 70;

// The menu's entries; the loop's key follows in brackets once the window names it.
const QString kSetAText = QStringLiteral("A 点を設定");
const QString kSetBText = QStringLiteral("B 点を設定");
const QString kClearLoopText = QStringLiteral("ループを解除");

}  // namespace

SeekBar::SeekBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  auto* style = new ClickJumpStyle;
  style->setParent(this);
  setStyle(style);
  setTracking(false);
  setEnabled(false);

  set_a_ = new QAction(kSetAText, this);
  set_a_->setObjectName(QStringLiteral("SetLoopA"));
  set_b_ = new QAction(kSetBText, this);
  set_b_->setObjectName(QStringLiteral("SetLoopB"));
  clear_loop_ = new QAction(kClearLoopText, this);
  clear_loop_->setObjectName(QStringLiteral("ClearLoop"));
  addActions({set_a_, set_b_, clear_loop_});
  setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(set_a_, &QAction::triggered, this, &SeekBar::set_a_requested);
  connect(set_b_, &QAction::triggered, this, &SeekBar::set_b_requested);
  connect(clear_loop_, &QAction::triggered, this, &SeekBar::clear_loop_requested);

  connect(this, &QSlider::actionTriggered, this, &SeekBar::on_action);
  connect(this, &QSlider::sliderReleased, this, [this] { emit seek_requested(sliderPosition()); });
  connect(this, &QSlider::sliderMoved, this, &SeekBar::on_position_moved);
  connect(this, &QSlider::valueChanged, this, [this](int frame) {
    update_tool_tip();
    on_value_changed(frame);
  });
  update_actions();
  update_tool_tip();
}

void SeekBar::set_song(int64_t end_frames, int sample_rate_hz) {
  sample_rate_hz_ = sample_rate_hz;
  end_frames_ = end_frames;
  setRange(0, int(std::clamp<int64_t>(end_frames, 0, kLongestBarFrames)));
  setSingleStep(std::max(1, kSingleStepSeconds * sample_rate_hz));
  setPageStep(std::max(1, kPageStepSeconds * sample_rate_hz));
  following_ = true;
  setValue(0);
  setSliderPosition(0);
  following_ = false;
  update_tool_tip();
}

void SeekBar::show_position(int64_t frame) {
  if (isSliderDown()) return;
  following_ = true;
  setValue(int(std::clamp<int64_t>(frame, minimum(), maximum())));
  following_ = false;
}

void SeekBar::set_loop_key(const QString& key) {
  const QString with_key = QStringLiteral("%1 (%2)");
  set_a_->setText(with_key.arg(kSetAText, key));
  set_b_->setText(with_key.arg(kSetBText, key));
  clear_loop_->setText(with_key.arg(kClearLoopText, key));
}

void SeekBar::set_hint(const QString& hint) {
  hint_ = hint;
  update_tool_tip();
}

void SeekBar::show_loop(std::optional<int64_t> a_frame, std::optional<int64_t> b_frame) {
  if (a_frame == a_frame_ && b_frame == b_frame_) return;
  a_frame_ = a_frame;
  b_frame_ = b_frame;
  update_actions();
  update();
}

void SeekBar::update_actions() {
  set_b_->setEnabled(a_frame_.has_value());
  clear_loop_->setEnabled(a_frame_.has_value() || b_frame_.has_value());
}

void SeekBar::update_tool_tip() {
  QString tip = minutes_and_seconds(sliderPosition(), sample_rate_hz_) + QStringLiteral(" / ") +
                minutes_and_seconds(end_frames_, sample_rate_hz_);
  if (!hint_.isEmpty()) tip += u'\n' + hint_;
  if (tip != toolTip()) setToolTip(tip);
}

int SeekBar::pixel_of(int64_t frame) const {
  QStyleOptionSlider option;
  initStyleOption(&option);
  const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
  const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  const int span = groove.width() - handle.width();
  const int value = int(std::clamp<int64_t>(frame, minimum(), maximum()));
  return groove.x() + handle.width() / 2 + QStyle::sliderPositionFromValue(minimum(), maximum(), value, span);
}

void SeekBar::paintEvent(QPaintEvent* event) {
  QSlider::paintEvent(event);
  if (!a_frame_ && !b_frame_) return;
  QPainter painter(this);
  QColor colour = palette().color(QPalette::Highlight);
  if (a_frame_ && b_frame_) {
    QColor span = colour;
    span.setAlpha(kSpanAlpha);
    const int a = pixel_of(*a_frame_), b = pixel_of(*b_frame_);
    painter.fillRect(QRect(QPoint(a, 0), QPoint(b, height() - 1)), span);
  }
  for (const std::optional<int64_t>& mark : {a_frame_, b_frame_}) {
    if (!mark) continue;
    painter.fillRect(pixel_of(*mark) - kMarkWidthPx / 2, 0, kMarkWidthPx, height(), colour);
  }
}

void SeekBar::mousePressEvent(QMouseEvent* event) {
  mouse_held_ = true;
  QSlider::mousePressEvent(event);
}

void SeekBar::mouseReleaseEvent(QMouseEvent* event) {
  QSlider::mouseReleaseEvent(event);
  mouse_held_ = false;
}

void SeekBar::on_action(int action) {
  // A drag (or the press that starts one) seeks when it is let go.
  if (isSliderDown() || (mouse_held_ && action == SliderMove)) return;
  // The slider position is already the action's; the value follows later.
  asked_frame_ = sliderPosition();
  emit seek_requested(sliderPosition());
}

void SeekBar::on_value_changed(int frame) {
  const std::optional<int> asked = std::exchange(asked_frame_, std::nullopt);
  if (following_ || isSliderDown() || mouse_held_ || asked == frame) return;
  emit seek_requested(frame);
}

void SeekBar::on_position_moved(int frame) {
  update_tool_tip();
  // Where the handle would land, told beside it while it is dragged.
  QToolTip::showText(mapToGlobal(QPoint(pixel_of(frame), 0)), minutes_and_seconds(frame, sample_rate_hz_), this);
}

}  // namespace lumetta
