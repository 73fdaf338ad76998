#include "windows/singer_row.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QRadioButton>
#include <algorithm>

namespace lumetta {

namespace {
// What the keys do among a row's stage buttons (Qt moves and chooses with
// the arrows within one exclusive group; Left and Right are the window's seek).
const QString kStageButtonDescription = QStringLiteral("立ち位置 (↑ ↓ キーで左・中・右を選ぶ)");
}  // namespace

SingerRow::SingerRow(TrackIndex track, QWidget* parent) : QGroupBox(parent), track_(track) {}

QCheckBox* SingerRow::add_check_box(const QString& caption) {
  auto* box = new QCheckBox(caption, this);
  check_box_ = box;
  // The frame has no caption: it is named after its singer for whoever
  // cannot see that the row is one singer's.
  setAccessibleName(caption);
  connect(box, &QCheckBox::toggled, this, [this](bool on) { emit switched(track_, on); });
  return box;
}

QRadioButton* SingerRow::add_stage_button(StagePosition position, const QString& caption) {
  auto* button = new QRadioButton(caption, this);
  stage_buttons_[size_t(position)] = button;
  // Thirty buttons read "左", "中" or "右": the name says whose it is, the
  // caption stays as drawn.
  if (check_box_) button->setAccessibleName(check_box_->text() + u' ' + caption);
  button->setAccessibleDescription(kStageButtonDescription);
  // Tab reaches the chosen one only (see below); one made after the choice waits for the arrows.
  const bool one_chosen = std::any_of(stage_buttons_.begin(), stage_buttons_.end(),
                                      [](const QRadioButton* each) { return each && each->isChecked(); });
  button->setFocusPolicy(one_chosen ? Qt::ClickFocus : Qt::StrongFocus);
  button->installEventFilter(this);
  // Radio buttons sharing a parent form one exclusive group: the row is the group.
  connect(button, &QRadioButton::toggled, this, [this, position](bool selected) {
    if (!selected) return;
    // Tab stops at the chosen position only (the arrows reach the others),
    // so a listener hears where the singer stands.
    for (QRadioButton* each : stage_buttons_)
      if (each) each->setFocusPolicy(each->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
    emit stage_chosen(track_, position);
  });
  return button;
}

void SingerRow::rename(const QString& name) {
  if (check_box_) check_box_->setText(name);
  setAccessibleName(name);
  for (QRadioButton* button : stage_buttons_)
    if (button) button->setAccessibleName(name + u' ' + button->text());
}

bool SingerRow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QGroupBox::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  if ((key->key() != Qt::Key_Up && key->key() != Qt::Key_Down) || key->modifiers() != Qt::NoModifier)
    return QGroupBox::eventFilter(watched, event);
  const auto from = std::find(stage_buttons_.begin(), stage_buttons_.end(), watched);
  if (from == stage_buttons_.end()) return QGroupBox::eventFilter(watched, event);
  // Left, centre, right: Up goes towards the left, Down towards the right; the ends stay.
  const auto to = key->key() == Qt::Key_Up ? (from == stage_buttons_.begin() ? from : from - 1)
                                           : (from + 1 == stage_buttons_.end() ? from : from + 1);
  if (to != from && *to && (*to)->isEnabled()) {
    (*to)->setFocus(Qt::OtherFocusReason);
    (*to)->setChecked(true);
  }
  return true;
}

}  // namespace lumetta
