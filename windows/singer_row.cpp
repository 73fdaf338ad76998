#include "windows/singer_row.h"

#include <QCheckBox>
#include <QRadioButton>
#include <algorithm>

namespace lumetta {

namespace {
// What the keys do among a row's stage buttons (Qt moves and chooses with
// the arrows within one exclusive group).
const QString kStageButtonDescription = QStringLiteral("立ち位置 (矢印キーで左・中・右を選ぶ)");
}  // namespace

SingerRow::SingerRow(TrackIndex track, QWidget* parent) : QGroupBox(parent), track_(track) {}

QCheckBox* SingerRow::add_check_box(const QString& caption) {
  check_box_ = new QCheckBox(caption, this);
  // The frame has no caption: it is named after its singer for whoever
  // cannot see that the row is one singer's.
  setAccessibleName(caption);
  connect(check_box_, &QCheckBox::toggled, this, [this](bool on) { emit switched(track_, on); });
  return check_box_;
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

}  // namespace lumetta
