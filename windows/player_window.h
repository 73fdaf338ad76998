// The player window, Form1: the song list, Play and Stop, the ten singer rows
// (on/off and stage position), the two accompaniment boxes, the play and end
// positions, and the text box that shows the load log and then the lyrics.
//
// Controls are found by object name, as their designer named them:
//   Label1 ... Label8, Combo1, Command1, Command2, Text1, Timer1, Frame1 ... Frame10.
// Control arrays carry their index in the name, in parentheses, and again in
// the dynamic property "index" (an int):
//   "Check1(0)" ... "Check1(11)"   one check box per TrackIndex
//   "Option3(1)"                   button 1 (centre) of the group Option3
// so a test finds them with findChild<QCheckBox*>("Check1(3)").
//
// Text1 shows text with CR LF line ends; a text view keeps only the lines, so
// the exact text the window wrote is also kept in Text1's dynamic property
// "text" (a QString), which is what Form1::Text1_text() returns. (The view
// also breaks lines longer than 256 characters, which no lyrics have: text
// layout of one endless line would take minutes.)
//
// Keyboard: Space is Play when Play is enabled, Stop when Stop is enabled;
// 1 ... 9 and 0 switch Check1(0) ... Check1(9) when enabled. They work from
// every control but the edit field of Combo1, where typing is typing; Combo1
// takes the keyboard only when clicked, and a song choice hands it back.
//
// A song loads while the window's event loop runs: the mixer decodes on its
// workers and hands each track to the window as a posted task, so the log
// grows line by line and every other event runs between two tracks.
//
// Ownership: the owner deletes the window. Closing it releases the mixer at
// once, which cancels a running load: nothing of it reaches the window after.
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>
#include <chrono>
#include <vector>

#include "windows/lyrics.h"
#include "windows/module1.h"
#include "windows/window_geometry.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTimer;

namespace lumetta {

// ---- Layout ----

enum class ControlKind { Label, ComboBox, Button, CheckBox, OptionButton, TextBox, Frame };

// One control of the window: where it sits, in twips from the top left of
// its parent's client area (the window, or the frame named in `frame`).
struct ControlSpec {
  QString name;     // the designer's name: "Label1", "Check1", "Option3", ...
  int index = -1;   // index in its control array; -1 for a single control
  ControlKind kind = ControlKind::Label;
  QString caption;  // caption, or the initial text
  QRect twips;
  QString frame;    // empty: directly on the window
  bool centred = false;
  bool selected = false;  // option buttons: the one selected at start

  // "Label1", or "Check1(3)" for a member of a control array.
  QString object_name() const;
};

// The window's client area, in twips.
inline constexpr int kForm1WidthTwips = 10095;
inline constexpr int kForm1HeightTwips = 7215;

// Every control of Form1 except the timer, parents before children.
const std::vector<ControlSpec>& form1_layout();


// ---- The window ----

class Form1 : public QWidget {
  Q_OBJECT

 public:
  explicit Form1(Module1& shared, QWidget* parent = nullptr);
  ~Form1() override;

  // Controls by name and index.
  QCheckBox* Check1(TrackIndex t) const;
  QRadioButton* Option(int k, int i) const;  // k 1-10, i 0-2
  QLabel* Label(int n) const;                // n 1-8
  QComboBox* Combo1() const { return combo1_; }
  QPushButton* Command1() const { return command1_; }
  QPushButton* Command2() const { return command2_; }
  QPlainTextEdit* Text1() const { return text1_; }
  QTimer* Timer1() const { return timer1_; }
  QString Text1_text() const;

  // Loads the lyrics of stem `fnm` (fnm + ".txt", in the current working
  // directory) into Text1; Text1 stays empty when there is no such file.
  void Text_Load(const QString& fnm);

  // The dots per inch the twips were converted at.
  qreal layout_dpi() const { return dpi_; }

  // True from a song choice until its load has ended (or was cancelled).
  bool loading() const;

  // How often the sound output is polled for a change; tests shorten it.
  void set_output_watch_interval(std::chrono::milliseconds interval);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Writes a position into Label2 or Label3, with its time as the tooltip.
  void show_position(int label, uint64_t position_bytes);
  // Puts the song list's edit field back to the song chosen last: typing
  // there never chooses a song.
  void restore_song_title();
  void watch_output();
  void build_controls();
  void Form_Load();
  void Combo1_Click();
  void Command1_Click();
  void Command2_Click();
  void Timer1_Timer();
  void Check1_Click(TrackIndex t, bool checked);
  void Option_Click(int k, int i);
  void Form_Unload();

  // The song choice goes on here once pending events have run.
  void start_song_load();
  void end_song_load(SongIndex s, const LoadReport& report);
  bool handle_shortcut(QKeyEvent* event);
  void set_text1(const QString& text);
  void append_text1(const QString& text);
  void report_failures(const LoadReport& report);

  Module1& shared_;
  qreal dpi_ = 96.0;
  bool loaded_ = false;
  bool unloaded_ = false;

  QComboBox* combo1_ = nullptr;
  QPushButton* command1_ = nullptr;
  QPushButton* command2_ = nullptr;
  QPlainTextEdit* text1_ = nullptr;
  QTimer* timer1_ = nullptr;
  // Zero-time and single-shot: a song choice starts its load from the event
  // loop, after the waiting text has been drawn; a later choice restarts it.
  QTimer* load_start_ = nullptr;
  // Polls the sound output: a missing or lost output is told once, and the
  // word is taken back when an output is found.
  QTimer* output_watch_ = nullptr;
  quint64 output_changes_seen_ = 0;
  bool output_told_ = false;
  std::vector<QCheckBox*> check1_;                 // by TrackIndex
  std::vector<std::vector<QRadioButton*>> option_;  // [k - 1][i]
  std::vector<QLabel*> labels_;                    // [n - 1]
};

}  // namespace lumetta
