// The player window's controls as the designer laid them out: one table of
// names, kinds, captions and places in twips, and the builder that makes the
// widgets from it. The practice controls (seek bar, loop, tempo, key, the
// pause word) sit in the room the designer left free: the strip under the
// song list, the left column under EndPosition and the row beside 選曲ファイル.
//
// The builder only makes, names and places; what the controls do is wired
// by the window (player_window.h) and the practice controls (practice_controls.h).
#pragma once

#include <QHash>
#include <QString>
#include <array>

#include "mixer/track_mixer.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QWidget;

namespace lumetta {

class SeekBar;
class SingerRow;

// The window's client area, in twips.
inline constexpr int kWindowWidthTwips = 10095;
inline constexpr int kWindowHeightTwips = 7215;

// Tempo and key steps of the keys and the boxes.
inline constexpr int kTempoStepPercent = 5;
inline constexpr int kKeyStepSemitones = 1;

// Every control the window talks to, by role; each carries its designer's
// object name (player_window.h lists them).
struct PlayerControls {
  QComboBox* song_list = nullptr;               // Combo1
  QPushButton* play_button = nullptr;           // Command1
  QPushButton* stop_button = nullptr;           // Command2
  QLabel* current_position_label = nullptr;     // Label2
  QLabel* end_position_label = nullptr;         // Label3
  QPlainTextEdit* lyrics_box = nullptr;         // Text1
  SeekBar* seek_bar = nullptr;                  // SeekBar
  QLabel* loop_marks_label = nullptr;           // LoopMarks
  QLabel* loop_label = nullptr;                 // LoopLabel
  QLabel* pause_label = nullptr;                // PauseLabel
  QSpinBox* tempo_box = nullptr;                // TempoBox
  QSpinBox* key_box = nullptr;                  // KeyBox
  std::array<QCheckBox*, kTrackCount> track_boxes{};                        // Check1(t)
  std::array<std::array<QRadioButton*, 3>, kSingerCount> stage_buttons{};  // [singer][StagePosition]
  std::array<SingerRow*, kSingerCount> singer_rows{};                       // Frame1 ... Frame10
  // Every label by its designer's name (Label1 ... Label8, the practice captions).
  QHash<QString, QLabel*> captions;
};

// Makes every control of the table on `window`, named and placed at `dpi`,
// in its initial state (every singer centred and off, the boxes at 100 %/0).
PlayerControls build_player_controls(QWidget* window, qreal dpi);

}  // namespace lumetta
