// One singer's row of the player window: a caption-less frame holding the
// singer's check box and the three stage-position buttons (left, centre,
// right) as one exclusive group. The row emits; the window wires it to the
// mixer.
#pragma once

#include <QGroupBox>

#include "mixer/track_mixer.h"

class QCheckBox;
class QRadioButton;

namespace lumetta {

class SingerRow : public QGroupBox {
  Q_OBJECT

 public:
  SingerRow(TrackIndex track, QWidget* parent);

  // The row's controls, made with their captions; the window places and
  // names them from its layout table, and keeps them.
  QCheckBox* add_check_box(const QString& caption);
  QRadioButton* add_stage_button(StagePosition position, const QString& caption);

 signals:
  // The check box changed state, by a click or from code.
  void switched(TrackIndex track, bool on);
  // A stage button became the selected one, by a click or from code.
  void stage_chosen(TrackIndex track, StagePosition position);

 private:
  const TrackIndex track_;
};

}  // namespace lumetta
