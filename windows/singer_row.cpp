#include "windows/singer_row.h"

#include <QCheckBox>
#include <QRadioButton>

namespace lumetta {

SingerRow::SingerRow(TrackIndex track, QWidget* parent) : QGroupBox(parent), track_(track) {}

QCheckBox* SingerRow::add_check_box(const QString& caption) {
  auto* box = new QCheckBox(caption, this);
  connect(box, &QCheckBox::toggled, this, [this](bool on) { emit switched(track_, on); });
  return box;
}

QRadioButton* SingerRow::add_stage_button(StagePosition position, const QString& caption) {
  auto* button = new QRadioButton(caption, this);
  // Radio buttons sharing a parent form one exclusive group: the row is the group.
  connect(button, &QRadioButton::toggled, this, [this, position](bool selected) {
    if (selected) emit stage_chosen(track_, position);
  });
  return button;
}

}  // namespace lumetta
