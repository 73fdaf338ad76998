// The player window's keys, in one table: each row names its keys as the
// tooltips and the docs write them, says in English what they do (the key
// table of README.md and docs/controls.md is made from it, and a test holds
// both to it), and lists the presses the window acts on. A second section
// holds the practice panel's keys the same way: its actions take their
// shortcuts from it, and the docs' panel tables are made from it too.
//
// Matching a press: Ctrl, Alt and Meta must be exactly the row's; Shift
// picks a row that asks for it (Shift+← is the fine seek) and is passed
// over otherwise, since on most layouts it is how + is typed at all.
#pragma once

#include <QKeySequence>
#include <QString>
#include <Qt>
#include <vector>

#include "catalogue/song_catalogue.h"

namespace lumetta {

// Seek steps of the arrows, plain and with Shift.
inline constexpr double kSeekStepSeconds = 5.0;
inline constexpr double kFineSeekStepSeconds = 1.0;

// What a key does in the player window.
enum class KeyAction {
  PlayOrStop,
  SwitchSinger,
  Pause,
  SeekBack,
  SeekForward,
  SeekBackFine,
  SeekForwardFine,
  ToStart,
  Loop,
  TempoDown,
  TempoUp,
  KeyDown,
  KeyUp,
  ResetTempoKey,
  SaveMix,  // the save action's own shortcut (MixSaver); the window leaves the press to it
  CheckImport,  // the import dialog's action's own shortcut (PartSongFlow), as SaveMix
  // The practice panel's: each its action's shortcut (practice_panel.h,
  // practice_panel_hook.h), which acts on the press while the panel shows.
  TogglePracticePanel,
  NextLine,
  PreviousLine,
  LoopLineHere,
  Louder,
  Softer,
  Focus,
  AddMarker,
  TapTempo,
  PreRoll,
  CountIn,
  SpeedTrainer,
  SaveLoop,
  SaveSetup,
  Microphone,
  RecordTake,
  MeasureRoundTrip,
};

struct KeyPress {
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  KeyAction action;
  QString name;             // as a tooltip writes it: "Space", "Shift+←", "="
  bool repeats = false;     // held down, it acts again (a seek, a step); else once per press
  TrackIndex singer = -1;   // SwitchSinger: the singer's track
};

struct KeyRow {
  QString keys;  // the docs' key column
  QString does;  // the docs' words
  std::vector<KeyPress> presses;
};

const std::vector<KeyRow>& player_key_rows();
// The practice panel's section of the table.
const std::vector<KeyRow>& practice_panel_key_rows();

// The press a key event stands for, or null: none of the window's (the
// panel's keys are its actions' shortcuts, matched by Qt).
const KeyPress* find_key_press(int key, Qt::KeyboardModifiers modifiers);

// The names of the keys that do `action` (for SwitchSinger, singer `singer`'s),
// joined by `separator`, for a tooltip (from either section).
QString key_names(KeyAction action, const QString& separator, TrackIndex singer = -1);
// The first key of `action` as a shortcut (the save action's, the panel's), from either section.
QKeySequence key_sequence(KeyAction action);

// The table as README.md and docs/controls.md hold it, a line each, with its
// heading row.
QString key_table_markdown();
// The panel's section as README.md and docs/controls.md hold it.
QString practice_panel_key_table_markdown();

// Keys a control keeps for itself before the window sees them. The song
// list: those that move in it or open it (Home stays the window's: going to
// the song's start must not choose the first song).
bool song_list_keeps(int key);
// The tempo and key boxes: those that edit a number there.
bool number_box_keeps(int key);
// The menu key, or Shift+F10 as on other desktops, opens a context menu.
bool opens_context_menu(int key, Qt::KeyboardModifiers modifiers);

}  // namespace lumetta
