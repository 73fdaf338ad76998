// The player window's practice controls: the seek bar, pause, the A-B loop,
// tempo and key, and the word that shows a pause. The widgets are the
// window's (made by its layout, player_layout.h); this object drives them
// and the mixer, and says after each action what it did (said), in the
// window's words (player_texts.h).
//
// The loop's state is the mixer's (its loop, and an A awaiting its B); a
// refusal comes back from the mixer with its reason, which LoopLabel puts
// in a word for a while, the mixer's own text in its tooltip.
//
// Everything runs on the window thread; nothing here waits.
#pragma once

#include <QObject>
#include <QScopedValueRollback>
#include <QString>
#include <cstdint>

#include "mixer/track_mixer.h"

class QLabel;
class QSpinBox;
class QTimer;

namespace lumetta {

class SeekBar;

class PracticeControls : public QObject {
  Q_OBJECT

 public:
  struct Widgets {
    SeekBar* seek_bar = nullptr;
    QLabel* loop_marks = nullptr;  // A and B as text
    QLabel* loop_word = nullptr;   // a refused loop's word
    QLabel* pause_word = nullptr;  // shown while paused
    QSpinBox* tempo_box = nullptr;
    QSpinBox* key_box = nullptr;
  };

  // Found as the window's child "PracticeControls". The boxes start at what
  // the mixer plays at.
  PracticeControls(TrackMixer& mixer, const Widgets& widgets, QObject* parent);

  // ---- What the window tells ----
  // A song was chosen: nothing to move in until it is loaded (its loop is
  // gone with the old song).
  void song_chosen();
  // The load is over: a song whose track 11 loaded can be moved in.
  void song_loaded();
  // Play started, or playback stopped (by Stop, at the song's end, or a seek
  // past it): only a song playing can pause, and a stop ends a pause.
  void set_playing(bool playing);
  // Where the song stands now, for the seek bar.
  void show_position(int64_t frame);

  // ---- Actions, from the keys, the mouse or assistive software ----
  void seek_to(int64_t frame);
  void seek_by_seconds(double seconds);
  void toggle_pause();
  // L: A, then B, then clear, as the seek bar's menu offers them one by one.
  void loop_step();
  void set_loop_a();
  void set_loop_b();
  void clear_loop();
  // The loop [a, b) at once (the practice panel's lines and drags); false,
  // told and shown, when the mixer refuses it.
  bool set_loop(int64_t a_frame, int64_t b_frame);
  void step_tempo(int steps);
  void step_key(int steps);
  void reset_tempo_key();
  // While the returned scope lives, a change of the tempo or key box
  // reaches the mixer but is not told: the code that sets the boxes as a
  // whole tells what it did, once.
  [[nodiscard]] QScopedValueRollback<bool> quietly() { return QScopedValueRollback<bool>(quiet_, true); }

 signals:
  // What an action did, to be told to a screen reader.
  void said(const QString& text);
  // The song was moved: the window shows where it stands now, and ends the
  // song when it was moved to its end or past it.
  void moved();

 private:
  bool ready() const { return ready_ && mixer_.end_frames() > 0; }
  // The loop's answer shown and told: the word of a refusal, or the points.
  void answer(const LoopAnswer& answer);
  void show_loop();
  void show_pause();
  // A box stepped by a key: told also when it stands at its end already.
  void step(QSpinBox* box, int steps);
  void apply_tempo_key();
  void on_box_changed(QSpinBox* box);
  QString time_of(int64_t frame) const;

  TrackMixer& mixer_;
  Widgets w_;
  // A whole song is loaded and no load runs.
  bool ready_ = false;
  bool playing_ = false;
  // Takes a refused loop's word away again after a while.
  QTimer* loop_word_timer_ = nullptr;
  // The boxes are being set as a whole (a reset, a setup recalled, the
  // speed trainer's step): whoever sets them tells it in one word, not one
  // for each box (quietly()).
  bool quiet_ = false;
};

}  // namespace lumetta
