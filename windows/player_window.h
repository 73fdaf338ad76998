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
// under the song list and the left column under EndPosition):
//   SeekBar            where the song stands; a click jumps there, a drag
//                      seeks when let go; A and B of the loop drawn on it
//   LoopMarks          the loop's points as text ("A 0:12", then "B 0:20")
//   LoopLabel          a word when a loop is refused (B before A, too short)
//   TempoBox, KeyBox   tempo 50-150 % and key -6..+6 semitones of the mix
// CurrentPosition and EndPosition (Label2, Label3) still count bytes.
//
// Keyboard: the keyboard starts in the song list and Tab follows reading
// order (song list, seek bar, Play, Stop, tempo, key, the accompaniment,
// each singer's box and chosen stage button, the lyrics). Space is Play when
// Play is enabled, Stop when Stop is enabled (the keyboard on Play moves to
// Stop, and back); 1 ... 9 and 0 switch the singers' boxes Check1(0) ...
// Check1(9) when enabled. P pauses and resumes; Left/Right seek 5 s (1 s with Shift), Home
// goes to the start; L sets A, then B (the loop starts), then clears it;
// [ and ] change the tempo by 5 %, - and = (or +) the key by a semitone,
// Backspace puts both back. Left and Right are the window's on every control,
// the stage buttons included (Up and Down still move between left, centre
// and right there; on the seek bar they step it a second). They work from
// every control, the song list included (its field shows the chosen song
// and takes no typing; it keeps the keys that move in it: Up, Down, Page
// Up/Down, F4, Enter), but the tempo and key boxes keep the keys
// that edit a number (digits, signs, Backspace, the arrows, Home, End) and
// pass the others on; Enter there hands the keyboard back to the song list.
// The menu key or Shift+F10 opens the lyrics box's menu.
//
// For screen readers: the labels beside the song list, the lyrics, tempo
// and key name them, the seek bar is "再生位置", each row is named after its
// singer and each stage button says whose it is ("琴音 左"); the positions
// read with their heading ("CurrentPosition 0"). A song loaded, a song ended
// and the output back are told (Announcer); the window offers
// "ミックスを保存..." as an accessible action (MixSaver).
//
// A song loads while the window's event loop runs: the mixer decodes on its
// workers and hands each track to the window as a posted task, so the log
// grows line by line and every other event runs between two tracks.
//
// Ownership: the owner deletes the window. Closing it releases the mixer at
// once, which cancels a running load: nothing of it reaches the window after.
#pragma once

#include <QHash>
#include <QString>
#include <QWidget>
#include <array>
#include <chrono>
#include <optional>

#include "windows/lyrics.h"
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
class PracticePanelHook;
class SeekBar;

class PlayerWindow : public QWidget {
  Q_OBJECT

 public:
  explicit PlayerWindow(Session& session, QWidget* parent = nullptr);
  ~PlayerWindow() override;

  // The controls by role; the object name each carries is in brackets.
  QComboBox* song_list() const { return song_list_; }       // [Combo1]
  QPushButton* play_button() const { return play_button_; }  // [Command1]
  QPushButton* stop_button() const { return stop_button_; }  // [Command2]
  // The on/off box of track t: a singer's (0 ... 9) or an accompaniment's
  // (kAccompanimentLeft, kAccompanimentRight) [Check1(t)]; null out of range.
  QCheckBox* track_box(TrackIndex t) const;
  // A singer's stage button [Option<singer + 1>(position)]; null out of range.
  QRadioButton* stage_button(TrackIndex singer, StagePosition position) const;
  QLabel* current_position_label() const { return current_position_label_; }  // [Label2]
  QLabel* end_position_label() const { return end_position_label_; }          // [Label3]
  QPlainTextEdit* lyrics_box() const { return lyrics_box_; }                   // [Text1]
  QTimer* position_timer() const { return position_timer_; }                   // [Timer1]
  SeekBar* seek_bar() const { return seek_bar_; }                              // [SeekBar]
  QSpinBox* tempo_box() const { return tempo_box_; }                           // [TempoBox]
  QSpinBox* key_box() const { return key_box_; }                               // [KeyBox]
  QLabel* loop_marks_label() const { return loop_marks_label_; }               // [LoopMarks]
  QLabel* loop_label() const { return loop_label_; }                           // [LoopLabel]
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

  // The loop's start while its end is awaited (set by L or the seek bar's
  // menu, before the second L).
  std::optional<int64_t> loop_start_awaiting_end() const { return loop_a_frame_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Writes a position into `label`, with its time as the tooltip.
  void show_position(QLabel* label, uint64_t position_bytes);
  QString position_name(const QLabel* label) const;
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
  // Puts the song list's edit field back to the song chosen last: typing
  // there never chooses a song.
  void restore_song_title();
  void watch_output();
  void build_controls();
  void wire_controls();
  void on_first_show();
  void on_song_chosen();
  void on_play_clicked();
  void on_stop_clicked();
  void on_position_timer();
  void on_track_toggled(TrackIndex t, bool on);
  void on_stage_chosen(TrackIndex singer, StagePosition position);
  void on_close();

  // The song choice goes on here once pending events have run.
  void start_song_load();
  void end_song_load(SongIndex s, const LoadReport& report);
  bool handle_shortcut(QKeyEvent* event);
  bool handle_practice_key(QKeyEvent* event);

  // ---- Seek, pause, loop, tempo and key ----
  // A whole song is loaded and no load runs: there is something to move in.
  bool song_ready() const;
  void on_seek_requested(int64_t frame);
  void seek_by_seconds(double seconds);
  void on_pause_key();
  // L: A, then B, then clear, as the seek bar's menu offers them one by one.
  void on_loop_key();
  void on_set_loop_a();
  void on_set_loop_b();
  void on_clear_loop();
  // Tries the loop [a, b); a refusal is told and changes nothing.
  bool try_loop(int64_t a_frame, int64_t b_frame);
  void show_loop();
  void on_tempo_key_changed();
  void show_text(const QString& text);
  void append_text(const QString& text);
  void report_failures(const LoadReport& report);

  Session& session_;
  qreal dpi_ = 96.0;
  bool shown_once_ = false;
  bool closed_ = false;

  QComboBox* song_list_ = nullptr;
  QPushButton* play_button_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QLabel* current_position_label_ = nullptr;
  QLabel* end_position_label_ = nullptr;
  QPlainTextEdit* lyrics_box_ = nullptr;
  QTimer* position_timer_ = nullptr;
  // Zero-time and single-shot: a song choice starts its load from the event
  // loop, after the waiting text has been drawn; a later choice restarts it.
  QTimer* load_start_ = nullptr;
  // Polls the sound output: a missing or lost output is told once, and the
  // word is taken back when an output is found.
  QTimer* output_watch_ = nullptr;
  quint64 output_changes_seen_ = 0;
  bool output_told_ = false;
  Announcer* announcer_ = nullptr;
  // Every label by its designer's name (Label1 ... Label8, the practice captions).
  QHash<QString, QLabel*> captions_;
  // The song whose load was started last (-1 before the first).
  int song_chosen_ = -1;
  // The item an index change chose until its load starts: the activated
  // signal of the same click must not load it twice.
  int chosen_by_index_change_ = -1;
  SeekBar* seek_bar_ = nullptr;
  QSpinBox* tempo_box_ = nullptr;
  QSpinBox* key_box_ = nullptr;
  QLabel* loop_marks_label_ = nullptr;
  QLabel* loop_label_ = nullptr;
  // Takes the refusal word away again after a while.
  QTimer* loop_word_timer_ = nullptr;
  std::optional<int64_t> loop_a_frame_;
  std::array<QCheckBox*, kTrackCount> track_boxes_{};
  std::array<std::array<QRadioButton*, 3>, kSingerCount> stage_buttons_{};  // [singer][StagePosition]
  PracticePanelHook* practice_hook_ = nullptr;
};

}  // namespace lumetta
