// The player window: the song list, Play and Stop, the ten singer rows
// (on/off and stage position), the two accompaniment boxes, the play and end
// positions, and the text box that shows the load log and then the lyrics.
//
// Controls keep their designer names as object names (docs/controls.md maps
// each to its role and to the accessor below):
//   Label1 ... Label8, Combo1, Command1, Command2, Text1, Timer1, Frame1 ... Frame10.
// Control arrays carry their index in the name, in parentheses, and again in
// the dynamic property "index" (an int):
//   "Check1(0)" ... "Check1(11)"   one check box per TrackIndex
//   "Option3(1)"                   button 1 (centre) of the group Option3
// so a test finds them with findChild<QCheckBox*>("Check1(3)").
//
// The lyrics box (Text1) shows text with CR LF line ends; a text view keeps
// only the lines, so the exact text the window wrote is also kept in the
// box's dynamic property "text" (a QString), which is what lyrics_text()
// returns. (The view also breaks lines longer than 256 characters, which no
// lyrics have: text layout of one endless line would take minutes.)
//
// Practice controls, in the free area of the designer's layout (the strip
// under the song list, the left column under EndPosition and the row
// beside Label1), driven by PracticeControls (practice_controls.h):
//   SeekBar            where the song stands; a click jumps there, a drag
//                      seeks when let go; A and B of the loop drawn on it
//   LoopMarks          the loop's points as text ("A 0:12", then "B 0:20")
//   LoopLabel          a word when a loop is refused (B before A, too short)
//   TempoBox, KeyBox   tempo 50-150 % and key -6..+6 semitones of the mix
//   PauseLabel         "一時停止中", shown only while paused (Play and Stop
//                      keep their captions)
// CurrentPosition and EndPosition (Label2, Label3) still count bytes.
//
// Where things are written: the layout table and its builder in
// player_layout.h, the window's words in player_texts.h, the keys in
// player_keys.h (one table: the tooltips and the docs' key tables come
// from it), and this file wires them.
//
// Keyboard: the keyboard starts in the song list and Tab follows reading
// order (song list, seek bar, Play, Stop, tempo, key, the accompaniment,
// each singer's box and chosen stage button, the lyrics). The keys of the
// table work from every control, all routed in one place (route_key): the
// song list keeps the keys that move in it (its field shows the chosen
// song and takes no typing), the tempo and key boxes keep the keys that
// edit a number and pass the others on (Enter there hands the keyboard
// back to the song list), and on the stage buttons Up and Down still move
// between left, centre and right (Left and Right seek everywhere). The
// menu key or Shift+F10 opens the lyrics box's menu.
//
// For screen readers: the labels beside the song list, the lyrics, tempo
// and key name them, the seek bar is "再生位置", each row is named after its
// singer and each stage button says whose it is ("琴音 左"); the positions
// read with their heading ("CurrentPosition 0"). Every action is told as
// it happens, briefly and in Japanese, by key, mouse or assistive action
// alike (Announcer; the words are texts::Told): a singer on or off, a stage
// position, play, stop, pause and resume, a seek, the loop's steps, tempo
// and key, a song loaded or ended, the output lost and back, a save. The
// window offers "ミックスを保存..." as an accessible action (MixSaver).
//
// With a folder of part files (the session's part_songs) the song list
// lists its songs and a chosen one is decoded, lined up and named on the
// rows by PartSongFlow (part_song_flow.h) before the same load hooks run;
// its headroom label and its import dialog (Ctrl+I) are that flow's too.
//
// A song loads while the window's event loop runs: the mixer decodes on its
// workers and hands each track to the window as a posted task, so the log
// grows line by line and every other event runs between two tracks.
//
// Ownership: the owner deletes the window. Closing it releases the mixer at
// once, which cancels a running load: nothing of it reaches the window after.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QWidget>
#include <array>
#include <chrono>
#include <optional>

#include "windows/lyrics.h"
#include "windows/mix_saver.h"
#include "windows/player_keys.h"
#include "windows/player_layout.h"
#include "windows/practice_controls.h"
#include "windows/session.h"
#include "windows/window_geometry.h"

class QCheckBox;
class QComboBox;
class QItemSelection;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTimer;

namespace lumetta {

class Announcer;
class PartSongFlow;
class PracticePanelHook;
class SeekBar;

class PlayerWindow : public QWidget {
  Q_OBJECT

 public:
  explicit PlayerWindow(Session& session, QWidget* parent = nullptr);
  ~PlayerWindow() override;

  // The controls by role; the object name each carries is in brackets.
  QComboBox* song_list() const { return c_.song_list; }       // [Combo1]
  QPushButton* play_button() const { return c_.play_button; }  // [Command1]
  QPushButton* stop_button() const { return c_.stop_button; }  // [Command2]
  // The on/off box of track t: a singer's (0 ... 9) or an accompaniment's
  // (kAccompanimentLeft, kAccompanimentRight) [Check1(t)]; null out of range.
  QCheckBox* track_box(TrackIndex t) const;
  // A singer's stage button [Option<singer + 1>(position)]; null out of range.
  QRadioButton* stage_button(TrackIndex singer, StagePosition position) const;
  QLabel* current_position_label() const { return c_.current_position_label; }  // [Label2]
  QLabel* end_position_label() const { return c_.end_position_label; }          // [Label3]
  QPlainTextEdit* lyrics_box() const { return c_.lyrics_box; }                   // [Text1]
  QTimer* position_timer() const { return position_timer_; }                     // [Timer1]
  SeekBar* seek_bar() const { return c_.seek_bar; }                              // [SeekBar]
  QSpinBox* tempo_box() const { return c_.tempo_box; }                           // [TempoBox]
  QSpinBox* key_box() const { return c_.key_box; }                               // [KeyBox]
  QLabel* loop_marks_label() const { return c_.loop_marks_label; }               // [LoopMarks]
  QLabel* loop_label() const { return c_.loop_label; }                           // [LoopLabel]
  QLabel* pause_label() const { return c_.pause_label; }                         // [PauseLabel]
  PracticeControls* practice_controls() const { return practice_; }             // [PracticeControls]
  // What tells a screen reader what happened.
  Announcer* announcer() const { return announcer_; }
  // The exact text the lyrics box was given, CR LF line ends and all.
  QString lyrics_text() const;

  // Loads the lyrics of song stem `stem` (stem + ".txt", in the current
  // working directory) into the lyrics box; the box stays empty when there
  // is no such file.
  void load_lyrics(const QString& stem);

  // True from a song choice until its load has ended (or was cancelled).
  bool loading() const;

  // How often the sound output is polled for a change; tests shorten it.
  void set_output_watch_interval(std::chrono::milliseconds interval);

  // The practice panel under the window (F2), and its toggle.
  PracticePanelHook* practice_panel_hook() const { return practice_hook_; }
  // A folder of part files' songs (part_song_flow.h).
  PartSongFlow* part_song_flow() const { return parts_; }

  // The loop's start while its end is awaited (set by L or the seek bar's
  // menu, before the second L); the mixer keeps it.
  std::optional<int64_t> loop_start_awaiting_end() const { return session_.mixer.loop_start_awaiting_end(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Writes a position into `label`, with its time as the tooltip.
  // With `tell` false the accessible name waits for the next told readout
  // (the timer's ticks, see readouts_told_).
  void show_position(QLabel* label, uint64_t position_bytes, bool tell = true);
  QString position_name(const QLabel* label) const;
  // Handlers, tooltips and the keys' way in.
  void wire_controls();
  // Names, descriptions and the tab order, for the keyboard and screen readers.
  void make_accessible();
  // The list's current item changed; only a change made by no code of this
  // window (which blocks the signal) chooses a song.
  void on_song_index_changed(int index);
  // An item of the list's view was selected: by an assistive action when
  // the list is closed.
  void on_song_item_selected(const QItemSelection& selected);
  // Tells a screen reader that the load of song s has ended, and how.
  void tell_load_end(SongIndex s, const LoadReport& report);
  void tell(const QString& text);
  // Puts the song list's edit field back to the song chosen last: typing
  // there never chooses a song.
  void restore_song_title();
  void watch_output();
  void on_first_show();
  void on_song_chosen();
  void on_play_clicked();
  void on_stop_clicked();
  // What Stop, the song's end and a seek past it share.
  void stop_playback();
  void on_position_timer();
  void on_track_toggled(TrackIndex t, bool on);
  void on_stage_chosen(TrackIndex singer, StagePosition position);
  void on_save_ended(SaveOutcome outcome, const QString& path);
  void on_close();

  // The song choice goes on here once pending events have run.
  void start_song_load();
  void end_song_load(SongIndex s, const LoadReport& report);
  // Every key the window answers comes here, from whichever control has
  // the keyboard; true when it was the window's.
  bool route_key(QObject* target, QKeyEvent* event);
  void do_key(const KeyPress& press);
  void show_text(const QString& text);
  void append_text(const QString& text);
  void report_failures(const LoadReport& report);

  Session& session_;
  qreal dpi_ = 96.0;
  bool shown_once_ = false;
  bool closed_ = false;

  PlayerControls c_;
  PracticeControls* practice_ = nullptr;
  QTimer* position_timer_ = nullptr;
  // While playing, the position moves every tick (10 ms) on screen, but what
  // a screen reader is told of it (the position's accessible name, the seek
  // bar's value) moves at a reading pace: a hundred changes a second flood
  // the screen reader's queue, and it then drops what the window tells.
  static constexpr int kReadoutPaceMs = 500;
  QElapsedTimer readouts_told_;
  // Zero-time and single-shot: a song choice starts its load from the event
  // loop, after the waiting text has been drawn; a later choice restarts it.
  QTimer* load_start_ = nullptr;
  // Polls the sound output: a missing or lost output is told once, and the
  // word is taken back when an output is found.
  QTimer* output_watch_ = nullptr;
  quint64 output_changes_seen_ = 0;
  bool output_told_ = false;
  // The window sets the track boxes and stage buttons itself (at the start,
  // during a load, a setup recalled): nobody switched or placed a singer.
  bool setting_boxes_ = false;
  Announcer* announcer_ = nullptr;
  // The song whose load was started last (-1 before the first).
  int song_chosen_ = -1;
  // The item an index change chose until its load starts: the activated
  // signal of the same click must not load it twice.
  int chosen_by_index_change_ = -1;
  PracticePanelHook* practice_hook_ = nullptr;
  PartSongFlow* parts_ = nullptr;
};

}  // namespace lumetta
