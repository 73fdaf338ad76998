#include "windows/practice_controls.h"

#include <QLabel>
#include <QSpinBox>
#include <QStringList>
#include <QTimer>
#include <cmath>
#include <optional>

#include "windows/player_texts.h"
#include "windows/seek_bar.h"
#include "windows/time_text.h"

namespace lumetta {
namespace {

using texts::Told;
using texts::told;

// A refused loop's word stays this long: read at a glance, then out of the way.
constexpr int kLoopWordShownMs = 4000;

// The word LoopLabel shows for a refusal. Only these two can come from the
// window's own points (each a place in the song); the rest are said plainly.
QString refusal_word(LoopRefusal refusal) {
  switch (refusal) {
    case LoopRefusal::EndNotAfterStart: return texts::kLoopBeforeA;
    case LoopRefusal::TooShort: return texts::kLoopTooShort;
    default: return texts::kLoopRefused;
  }
}

}  // namespace

PracticeControls::PracticeControls(TrackMixer& mixer, const Widgets& widgets, QObject* parent)
    : QObject(parent), mixer_(mixer), w_(widgets) {
  setObjectName(QStringLiteral("PracticeControls"));
  loop_word_timer_ = new QTimer(this);
  loop_word_timer_->setSingleShot(true);
  loop_word_timer_->setInterval(kLoopWordShownMs);
  connect(loop_word_timer_, &QTimer::timeout, w_.loop_word, &QLabel::clear);

  w_.pause_word->setText(texts::kPaused);
  w_.pause_word->setAccessibleName(texts::kPaused);

  const sound::TempoKey tempo_key = mixer_.tempo_key();
  w_.tempo_box->setValue(tempo_key.tempo_percent);
  w_.key_box->setValue(tempo_key.key_semitones);

  connect(w_.seek_bar, &SeekBar::seek_requested, this, [this](qint64 frame) { seek_to(frame); });
  connect(w_.seek_bar, &SeekBar::set_a_requested, this, &PracticeControls::set_loop_a);
  connect(w_.seek_bar, &SeekBar::set_b_requested, this, &PracticeControls::set_loop_b);
  connect(w_.seek_bar, &SeekBar::clear_loop_requested, this, &PracticeControls::clear_loop);
  for (QSpinBox* box : {w_.tempo_box, w_.key_box})
    connect(box, &QSpinBox::valueChanged, this, [this, box] { on_box_changed(box); });
}

void PracticeControls::song_chosen() {
  ready_ = false;
  // The loop was the old song's, and goes with it.
  mixer_.clear_loop();
  loop_word_timer_->stop();
  w_.loop_word->clear();
  show_loop();
  w_.seek_bar->set_song(0, mixer_.sample_rate_hz());
  w_.seek_bar->setEnabled(false);
}

void PracticeControls::song_loaded() {
  ready_ = true;
  w_.seek_bar->set_song(mixer_.end_frames(), mixer_.sample_rate_hz());
  w_.seek_bar->setEnabled(ready());
  show_loop();
}

void PracticeControls::set_playing(bool playing) {
  playing_ = playing;
  show_pause();
}

void PracticeControls::show_position(int64_t frame) { w_.seek_bar->show_position(frame); }

QString PracticeControls::time_of(int64_t frame) const { return minutes_and_seconds(frame, mixer_.sample_rate_hz()); }

// ---- Seek and pause ----

void PracticeControls::seek_to(int64_t frame) {
  if (!ready()) return;
  // Where the mixer moved it, not the position heard: through the
  // stretcher that catches up only a moment later.
  const int64_t landed = mixer_.seek_to_frame(frame);
  emit said(told(Told::Seek).arg(time_of(landed)));
  // Shown at once, playing or not, as a tick shows it: a seek past the end
  // ends the song there and then, as reaching the end does (and says so last).
  emit moved();
}

void PracticeControls::seek_by_seconds(double seconds) {
  if (!ready()) return;
  seek_to(mixer_.position_frames() + std::llround(seconds * mixer_.sample_rate_hz()));
}

void PracticeControls::toggle_pause() {
  // Only a song playing (or paused) has anything to pause.
  if (!playing_) return;
  const bool was_paused = mixer_.is_paused();
  if (was_paused) {
    mixer_.resume();
  } else {
    mixer_.pause();
  }
  show_pause();
  // A song at its very end has nothing left to pause: nothing changed, nothing to tell.
  if (mixer_.is_paused() != was_paused) emit said(told(was_paused ? Told::Resume : Told::Pause));
}

void PracticeControls::show_pause() { w_.pause_word->setVisible(playing_ && mixer_.is_paused()); }

// ---- The A-B loop ----

void PracticeControls::loop_step() {
  if (mixer_.loop()) {
    clear_loop();
  } else if (mixer_.loop_start_awaiting_end()) {
    set_loop_b();
  } else {
    set_loop_a();
  }
}

void PracticeControls::set_loop_a() {
  if (!ready()) return;
  answer(mixer_.set_loop_start(mixer_.position_frames()));
}

void PracticeControls::set_loop_b() {
  if (!ready()) return;
  const LoopAnswer set = mixer_.set_loop_end(mixer_.position_frames());
  // B with no A: the menu offers no such step, and L sets A first.
  if (!set && set.refusal() == LoopRefusal::NoStart) return;
  answer(set);
}

bool PracticeControls::set_loop(int64_t a_frame, int64_t b_frame) {
  if (!ready()) return false;
  const LoopAnswer set = mixer_.set_loop(a_frame, b_frame);
  const bool accepted = bool(set);
  answer(set);
  return accepted;
}

void PracticeControls::clear_loop() {
  mixer_.clear_loop();
  loop_word_timer_->stop();
  w_.loop_word->clear();
  show_loop();
  emit said(told(Told::LoopCleared));
}

void PracticeControls::answer(const LoopAnswer& set) {
  if (!set) {
    const QString word = refusal_word(set.refusal());
    w_.loop_word->setText(word);
    // The mixer's own words, for whoever wants the detail.
    w_.loop_word->setToolTip(QString::fromStdString(set.error().why));
    loop_word_timer_->start();
    emit said(word == texts::kLoopRefused ? word : told(Told::LoopRefused).arg(word));
    return;
  }
  loop_word_timer_->stop();
  w_.loop_word->clear();
  w_.loop_word->setToolTip(QString());
  show_loop();
  if (const std::optional<LoopRange> loop = mixer_.loop()) {
    emit said(told(Told::LoopOn).arg(time_of(loop->a_frame), time_of(loop->b_frame)));
  } else if (const std::optional<int64_t> a = mixer_.loop_start_awaiting_end()) {
    emit said(told(Told::LoopA).arg(time_of(*a)));
  }
}

void PracticeControls::show_loop() {
  const std::optional<LoopRange> loop = mixer_.loop();
  const std::optional<int64_t> a = loop ? std::optional<int64_t>(loop->a_frame) : mixer_.loop_start_awaiting_end();
  const std::optional<int64_t> b = loop ? std::optional<int64_t>(loop->b_frame) : std::nullopt;
  QStringList lines;
  if (a) lines << texts::kLoopA.arg(time_of(*a));
  if (b) lines << texts::kLoopB.arg(time_of(*b));
  w_.loop_marks->setText(lines.join(u'\n'));
  w_.seek_bar->show_loop(a, b);
}

// ---- Tempo and key ----

void PracticeControls::step_tempo(int steps) { step(w_.tempo_box, steps); }

void PracticeControls::step_key(int steps) { step(w_.key_box, steps); }

void PracticeControls::step(QSpinBox* box, int steps) {
  const int before = box->value();
  // Unlike the box's own stepBy() this leaves the box's text unselected:
  // the keyboard is elsewhere.
  box->setValue(before + steps * box->singleStep());
  // At an end nothing changes, and the press is still answered.
  if (box->value() == before) on_box_changed(box);
}

void PracticeControls::reset_tempo_key() {
  {
    const auto quiet = quietly();
    w_.tempo_box->setValue(sound::TempoKey{}.tempo_percent);
    w_.key_box->setValue(sound::TempoKey{}.key_semitones);
  }
  // Each box's change has set the mixer already (on_box_changed).
  emit said(told(Told::TempoKeyReset).arg(w_.tempo_box->value()).arg(w_.key_box->text()));
}

void PracticeControls::apply_tempo_key() {
  mixer_.set_tempo_key(sound::TempoKey{w_.tempo_box->value(), w_.key_box->value()});
}

void PracticeControls::on_box_changed(QSpinBox* box) {
  apply_tempo_key();
  if (quiet_) return;
  // The box shows the key with its sign ("+2"): it is said as shown.
  emit said(box == w_.tempo_box ? told(Told::Tempo).arg(box->value()) : told(Told::Key).arg(box->text()));
}

}  // namespace lumetta
