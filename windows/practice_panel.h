// The practice panel, under the player window's own controls and as wide as
// the window: a time ruler over the song (zoomable), the playhead, the A-B
// loop and the markers, the accompaniment as a faint outline, and one lane
// per singer with its name, its level and its lines (where it sings).
//
// Mouse: a click on the ruler or a lane jumps there; a drag on the ruler asks
// for a loop over what it spans; a click on a line asks for a loop of that
// line (and chooses its singer). The wheel zooms around the pointer.
// Keyboard and screen readers: three lists under the lanes hold the same
// things as words: the singers (name, level, how many lines; choosing one
// chooses its lane), the chosen singer's lines (Enter loops one) and the
// markers (Enter jumps to one). The actions "NextLine", "PreviousLine" and
// "LoopLineHere" (N, Shift+N, Shift+L while the panel shows) take the chosen
// singer from line to line; "Louder" and "Softer" (Ctrl+Up, Ctrl+Down) step
// its level by 1 dB, "Focus" (F) makes it full and the other singers softer,
// "AddMarker" (M) marks the position heard, Delete in the markers list
// removes the marker chosen there and Ctrl+R (or a double click) renames it, "SpeedTrainer" (T) starts or stops the
// speed trainer on the loop, "PreRoll" (R) steps the pre-roll and "TapTempo"
// (B) taps the song's tempo, "CountIn" (C) switches the count-in (a box
// beside the named setups, over the box its tempo is typed in). Two more lists hold the song's named loops
// (Enter loops one again) and named setups (Enter brings one back); "SaveLoop"
// (Ctrl+L) keeps the loop set, "SaveSetup" (Ctrl+U) keeps the singers as they
// stand; Delete removes and Ctrl+R (or a double click) renames in both, as
// in the markers list.
//
// The panel only shows and emits: the window decides what a seek or a loop
// does, and tells the panel where the song stands. Lines arrive one singer at
// a time (set_lines) and are drawn as they come. While playing only the
// playhead's old and new strips are drawn again.
#pragma once

#include <QList>
#include <QStringList>
#include <QVector>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "catalogue/song_catalogue.h"
#include "mixer/singer_level.h"
#include "practice/line_finder.h"
#include "windows/practice_store.h"

class QAction;
class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QListWidget;

namespace lumetta {

class PracticePanel : public QWidget {
  Q_OBJECT

 public:
  explicit PracticePanel(QWidget* parent = nullptr);

  // A new song: its length and its singers' names; lines, outline, markers
  // and loop are dropped until they are given again. No song: end_frames 0.
  void set_song(int64_t end_frames, int sample_rate_hz, const QStringList& singer_names);
  void set_lines(TrackIndex singer, const std::vector<practice::SungLine>& lines);
  // Peak levels (0 to 1) over equal stretches of the whole song.
  void set_outline(const QVector<float>& peaks);
  void set_levels(const SingerLevels& levels, const std::array<bool, kSingerCount>& on);
  void set_markers(const QList<Marker>& markers);
  void set_loops(const QList<NamedLoop>& loops);
  void set_setups(const QList<Setup>& setups);
  void show_position(int64_t frame);
  void show_loop(std::optional<int64_t> a_frame, std::optional<int64_t> b_frame);
  // A word for the user about what is kept for the song (a file set aside, a
  // save that failed), shown in the corner above the names until the next song.
  void show_notice(const QString& text);
  QString notice() const;

  // Zoom: the part of the song the lanes show, in frames.
  void zoom_by(double factor, int64_t around_frame);
  int64_t view_from() const { return view_from_; }
  int64_t view_to() const { return view_to_; }

  TrackIndex chosen_singer() const { return chosen_; }
  void choose_singer(TrackIndex singer);
  const std::vector<practice::SungLine>& lines(TrackIndex singer) const;

  // What the keys do; each asks by signal.
  void go_to_next_line();
  void go_to_previous_line();
  void loop_line_here();

  // Where things are drawn, for tests and for the window's own clicks.
  int x_of(int64_t frame) const;
  int64_t frame_at(int x) const;
  QRect ruler_rect() const;
  QRect lane_rect(TrackIndex singer) const;
  QListWidget* singers_list() const { return singers_list_; }
  QListWidget* lines_list() const { return lines_list_; }
  QListWidget* markers_list() const { return markers_list_; }
  QListWidget* loops_list() const { return loops_list_; }
  QListWidget* setups_list() const { return setups_list_; }
  QAction* save_loop_action() const { return save_loop_; }
  QAction* save_setup_action() const { return save_setup_; }
  QAction* next_line_action() const { return next_line_; }
  QAction* previous_line_action() const { return previous_line_; }
  QAction* loop_line_action() const { return loop_line_; }
  // The count-in: on or off (C), and its tempo, typed or shown.
  QCheckBox* count_in_box() const { return count_in_box_; }
  QDoubleSpinBox* count_in_tempo_box() const { return count_in_tempo_; }
  // Shows the count-in as it stands, telling nobody.
  void show_count_in(bool on, double bpm);

 signals:
  void seek_requested(qint64 frame);
  void loop_requested(qint64 a_frame, qint64 b_frame);
  // The chosen singer 1 dB louder or softer (off below -40 dB), or focused on.
  void level_requested(int singer, lumetta::SingerLevel level);
  void focus_requested(int singer);
  // A marker at the position heard; one deleted (Delete in the markers list).
  void add_marker_requested(qint64 frame);
  void remove_marker_requested(int index);
  // A marker renamed in the markers list (Ctrl+R or a double click there).
  void marker_renamed(int index, const QString& name);
  // The speed trainer on the loop started or stopped (T).
  void speed_trainer_toggled();
  // The next pre-roll asked for (R): 0, 1, ... 5 s and round again.
  void pre_roll_stepped();
  // One tap of the song's tempo (B).
  void tempo_tapped();
  // The count-in switched on or off (C, or its box), or a tempo typed for it.
  void count_in_toggled(bool on);
  void count_in_tempo_typed(double bpm);
  // Named loops and setups: keep the one standing now (Ctrl+L, Ctrl+U),
  // bring one back (Enter in its list), remove (Delete) or rename one.
  void save_loop_requested();
  void save_setup_requested();
  void loop_recalled(int index);
  void setup_recalled(int index);
  void loop_removed(int index);
  void setup_removed(int index);
  void loop_renamed(int index, const QString& name);
  void setup_renamed(int index, const QString& name);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QRect lanes_area() const;
  QRect outline_rect() const;
  QString time_text(int64_t frame) const;
  void refresh_singers_list();
  void refresh_lines_list();
  void refresh_markers_list();
  void refresh_kept_lists();
  // Delete, Ctrl+R and a double click on a list of named things: `names`
  // gives the bare names, so an edit starts from the name without its time.
  // `texts`: the two actions' words and object names (Remove<suffix>,
  // Rename<suffix>; none without a suffix).
  struct EditTexts {
    QString remove = QStringLiteral("削除");
    QString rename = QStringLiteral("名前を変更");
    QString object_suffix;
  };
  void make_editable(QListWidget* list, std::function<QStringList()> names, void (PracticePanel::*removed)(int),
                     void (PracticePanel::*renamed)(int, const QString&), std::function<void()> refresh,
                     const EditTexts& texts);
  // The playhead's strip at `frame`, to be drawn again.
  QRect playhead_strip(int64_t frame) const;
  // The line of the chosen singer under `frame`, or the next or previous one.
  std::optional<size_t> line_at(TrackIndex singer, int64_t frame) const;

  int64_t end_frames_ = 0;
  int sample_rate_hz_ = 44100;
  QStringList names_;
  std::array<std::vector<practice::SungLine>, kSingerCount> lines_;
  QVector<float> outline_;
  SingerLevels levels_{};
  std::array<bool, kSingerCount> on_{};
  QList<Marker> markers_;
  QList<NamedLoop> loops_;
  QList<Setup> setups_;
  int64_t position_ = 0;
  std::optional<int64_t> loop_a_, loop_b_;
  int64_t view_from_ = 0, view_to_ = 0;
  TrackIndex chosen_ = 0;
  // A press on the ruler: where it started, to tell a click from a drag.
  std::optional<int> press_x_;
  int drag_x_ = 0;

  QLabel* notice_ = nullptr;
  QListWidget* singers_list_ = nullptr;
  QListWidget* lines_list_ = nullptr;
  QListWidget* markers_list_ = nullptr;
  QListWidget* loops_list_ = nullptr;
  QListWidget* setups_list_ = nullptr;
  QAction* save_loop_ = nullptr;
  QAction* save_setup_ = nullptr;
  QAction* next_line_ = nullptr;
  QAction* previous_line_ = nullptr;
  QAction* loop_line_ = nullptr;
  QCheckBox* count_in_box_ = nullptr;
  QDoubleSpinBox* count_in_tempo_ = nullptr;
};

}  // namespace lumetta
