// One singer's row of the player window: a caption-less frame holding the
// singer's check box and the three stage-position buttons (left, centre,
// right) as one exclusive group. The row emits; the window wires it to the
// mixer.
#pragma once

#include <QGroupBox>
#include <array>

#include "mixer/track_mixer.h"

class QCheckBox;
class QRadioButton;

namespace lumetta {

class SingerRow : public QGroupBox {
  Q_OBJECT

 public:
  SingerRow(TrackIndex track, QWidget* parent);

  // The row's controls, made with their captions; the window places and
  // names them from its layout table, and keeps them. The check box comes
  // first: the row and its stage buttons take the singer's name from it,
  // for screen readers ("琴音", "琴音 左").
  QCheckBox* add_check_box(const QString& caption);
  QRadioButton* add_stage_button(StagePosition position, const QString& caption);
  // Another singer's name (a part of a part song): the box's caption, and
  // the names of the row and its stage buttons.
  void rename(const QString& name);

 signals:
  // The check box changed state, by a click or from code.
  void switched(TrackIndex track, bool on);
  // A stage button became the selected one, by a click or from code.
  void stage_chosen(TrackIndex track, StagePosition position);

 protected:
  // Up and Down on a stage button move to the one before or after it and
  // choose it, as arrows do in a group of radio buttons. (Qt's own arrows
  // go by geometry: up and down find nothing in a row; left and right are
  // the player window's seek keys.)
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  const TrackIndex track_;
  QCheckBox* check_box_ = nullptr;
  std::array<QRadioButton*, 3> stage_buttons_{};
};

}  // namespace lumetta
