#include "windows/singer_row.h"

#include <QCheckBox>
#include <QRadioButton>

namespace lumetta {

SingerRow::SingerRow(TrackIndex track, QWidget* parent) : QGroupBox(parent), track_(track) {}

QCheckBox* SingerRow::add_check_box(const QString& caption) {
  check_box_ = new QCheckBox(caption, this);
  connect(check_box_, &QCheckBox::toggled, this, [this](bool on) { emit switched(track_, on); });
  return check_box_;
}

QRadioButton* SingerRow::add_stage_button(StagePosition position, const QString& caption) {
  auto* button = new QRadioButton(caption, this);
  stage_buttons_[size_t(position)] = button;
  // Radio buttons sharing a parent form one exclusive group: the row is the group.
  connect(button, &QRadioButton::toggled, this, [this, position](bool selected) {
    if (selected) emit stage_chosen(track_, position);
  });
  return button;
}

}  // namespace lumetta
