// The player window's seek bar: where the song stands, in frames at the mix
// rate, and where the user wants it to be.
//
// A left click jumps to the point clicked (the style's absolute-set button,
// not mouse maths of our own) and, like a drag, asks for the seek when the
// button is let go; the wheel and the bar's own keys (Page Up/Down, Up/Down,
// End) ask at once. While the handle is held the bar does not follow the
// song, so the position being chosen stays under the pointer.
//
// The A and B points of the loop are drawn over the groove, the span between
// them shaded, and the context menu offers the loop's three steps (the
// actions "SetLoopA", "SetLoopB" and "ClearLoop"). The bar only emits: the
// window decides what a seek or a loop step does.
#pragma once

#include <QSlider>
#include <cstdint>
#include <optional>

class QAction;

namespace lumetta {

class SeekBar : public QSlider {
  Q_OBJECT

 public:
  explicit SeekBar(QWidget* parent = nullptr);

  // A new song: the bar spans [0, end_frames] and starts at 0; steps are a
  // second (arrows) and five (Page Up/Down). No song: end_frames 0.
  void set_song(int64_t end_frames, int sample_rate_hz);
  // Where the song stands now; ignored while the handle is held.
  void show_position(int64_t frame);
  // Said under the time in the tooltip (the keys that move the song).
  void set_hint(const QString& hint);
  // The key that steps the loop, shown in brackets after each menu entry.
  void set_loop_key(const QString& key);
  // The loop's points to draw: A alone while B is awaited, both once looping.
  void show_loop(std::optional<int64_t> a_frame, std::optional<int64_t> b_frame);
  std::optional<int64_t> loop_a() const { return a_frame_; }
  std::optional<int64_t> loop_b() const { return b_frame_; }
  // The frame the handle stands for (the one being dragged to, while held).
  int64_t position_frame() const { return sliderPosition(); }
  // The horizontal pixel of `frame` inside the bar (the handle's centre there).
  int pixel_of(int64_t frame) const;

  QAction* set_a_action() const { return set_a_; }
  QAction* set_b_action() const { return set_b_; }
  QAction* clear_loop_action() const { return clear_loop_; }

 signals:
  void seek_requested(qint64 frame);
  void set_a_requested();
  void set_b_requested();
  void clear_loop_requested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void on_action(int action);
  void on_position_moved(int frame);
  // A value set by none of the bar's own ways (a screen reader or voice
  // control sets it through the accessibility bus) is a seek too.
  void on_value_changed(int frame);
  void update_actions();
  void update_tool_tip();

  int sample_rate_hz_ = 0;
  int64_t end_frames_ = 0;
  QString hint_;
  // A press of the mouse moves the handle before it is held: that first
  // move is the start of a drag, not a seek of its own.
  bool mouse_held_ = false;
  // The bar is showing where the song stands (set_song, show_position):
  // its value follows the song, nobody asked for a seek.
  bool following_ = false;
  // The frame an action (a key, the wheel, a click) already asked for; its
  // value change that follows is not asked again.
  std::optional<int> asked_frame_;
  std::optional<int64_t> a_frame_;
  std::optional<int64_t> b_frame_;
  QAction* set_a_ = nullptr;
  QAction* set_b_ = nullptr;
  QAction* clear_loop_ = nullptr;
};

}  // namespace lumetta
