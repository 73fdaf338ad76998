// A seeded random walk over everything a user can do to the player window,
// through the real PlayerWindow offscreen and SDL's dummy output (a real callback
// thread): choose a song (also in the middle of another load), play, stop,
// let the timer tick, switch singers, pan them, close the window and open a
// new one, and the practice controls: seek (keys, a click or a drag on the
// seek bar), pause and resume, A-B loops (also refused ones), tempo and key
// (keys and boxes). After every step the buttons must match the window's
// state table, the position may only move forward while playing (but for a
// seek, a loop's wrap into A-B, or a tempo change), a paused song must stay
// where it paused, and every track must belong to the song chosen last. Now
// and then, and after the walk, every track must stand on one frame; at the
// end a song played from a known point at 80 % must end on time.
//
// Bounded in time: LUMETTA_SOAK_SECONDS (default 60). The seed is printed;
// LUMETTA_SOAK_SEED=<seed> replays a walk (the timing of the audio thread
// varies, so a replay is close to, not exactly, the same walk).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "sound/stretch/stretcher.h"
#include "tests/support/fake_dialogs.h"
#include "tests/support/wav_fixture.h"
#include "tests/support/window_state.h"
#include "windows/session.h"
#include "windows/player_window.h"
#include "windows/seek_bar.h"

namespace lumetta {
namespace {

// Songs 0-2 are whole; song 3 has no track 4 and song 4 no track 11 (so it
// cannot be played). 0.15 s each, so that a song plays to its end every few
// steps, but for song 2: 2 s, long enough for an A-B loop (at least 0.5 s)
// and for seeks that land inside it.
constexpr int kSongs = 5;
constexpr SongIndex kLongSong = 2;
constexpr SongIndex kSongWithoutSinger = 3;
constexpr SongIndex kSongWithoutEnd = 4;
constexpr int kRateHz = 44100;
constexpr int64_t kTrackFrames = 6615;
constexpr int64_t kLongTrackFrames = 2 * kRateHz;
// How often (in steps) the walk stops to check that every track stands on one
// frame; also after one in kOneFrameCheckAfterPractice of the practice
// actions, which a track gone astray would follow (the next seek or stop
// brings it back in line, and hides it).
constexpr uint64_t kOneFrameCheckEvery = 50;
constexpr unsigned kOneFrameCheckAfterPractice = 8;

using testing::kNoSongYet;
using testing::kPlaying;
using testing::stopped;
using testing::WindowState;

// Where the window stands in its state table.
enum class State { NoSong, Stopped, Playing };

class PlayerSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    previous_cwd_ = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(work_.str()));
    session_.catalogue.set_folder(data_.str());
    for (SongIndex s = 0; s < kSongs; ++s)
      testing::write_song(data_.path(), session_.catalogue.stem(s), [s](int t) { return 0.01f * float(s + t + 1); },
                          [s](int) { return s == kLongSong ? kLongTrackFrames : kTrackFrames; });
    std::filesystem::remove(session_.catalogue.track_file_name(kSongWithoutSinger, 4));
    std::filesystem::remove(session_.catalogue.track_file_name(kSongWithoutEnd, kAccompanimentRight));
  }

  void TearDown() override {
    window_.reset();
    QDir::setCurrent(previous_cwd_);
  }

  void open_window() {
    window_ = std::make_unique<PlayerWindow>(session_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    state_ = State::NoSong;
    song_.reset();
  }

  void close_window() {
    window_->close();
    window_.reset();
  }

  WindowState buttons() const { return testing::window_state(*window_); }

  // Chooses song s as a user does, from the list, and lets the event loop
  // run until its load is over.
  void choose(SongIndex s) {
    if (!window_->song_list()->isEnabled()) return;
    song_ = s;
    if (loading_) ++chosen_during_a_load_;
    const bool outer = loading_;
    loading_ = true;
    testing::choose_song(*window_, s);
    loading_ = outer;
  }

  // One random action a user could take now; `nested` while a load is running.
  void random_action(std::mt19937& random, bool nested) {
    // 0-4 and the practice controls (9 on) may run during a load; 5-8 not.
    constexpr int kPlainActions = 9, kPracticeActions = 8;
    int action = int(random() % (nested ? 5 + kPracticeActions : kPlainActions + kPracticeActions));
    if (nested && action >= 5) action += kPlainActions - 5;
    if (!nested && action >= kPlainActions && random() % kOneFrameCheckAfterPractice == 0) check_one_frame_ = true;
    switch (action) {
      case 0: window_->track_box(int(random() % kTrackCount))->click(); break;
      case 1: window_->stage_button(int(random() % kSingerCount), StagePosition(int(random() % 3)))->click(); break;
      case 2: window_->play_button()->click(); break;  // disabled during a load: does nothing
      case 3: choose(SongIndex(random() % kSongs)); break;
      case 4: QCoreApplication::processEvents(); break;
      case 5: choose_with_actions_during_the_load(random); break;
      case 6: window_->stop_button()->click(); break;
      case 7: QTest::qWait(int(random() % 25)); break;  // the timer ticks, the song may end
      case 8:
        if (random() % 20 == 0) {
          close_window();
          open_window();
        }
        break;
      case 9: seek_with_a_key(random); break;
      case 10: click_the_seek_bar(random); break;
      case 11: drag_the_seek_bar(random); break;
      case 12: press(Qt::Key_P); break;
      case 13: {
        // L once, or all three steps (A, B and the loop, then none) at once.
        const int presses = random() % 4 == 0 ? 3 : 1;
        for (int i = 0; i < presses; ++i) press(Qt::Key_L);
        moved_ = true;  // set while playing beyond B, the song wraps to A at once
        break;
      }
      case 14: try_a_refused_loop(); break;
      case 15: {
        static constexpr Qt::Key kTempoKeyKeys[] = {Qt::Key_BracketLeft, Qt::Key_BracketRight, Qt::Key_Minus,
                                                    Qt::Key_Equal,       Qt::Key_Plus,         Qt::Key_Backspace};
        press(kTempoKeyKeys[random() % std::size(kTempoKeyKeys)]);
        moved_ = true;  // in and out of the stretcher the engine's cursor follows what is heard
        break;
      }
      case 16: {
        QSpinBox* box = random() % 2 ? window_->tempo_box() : window_->key_box();
        box->setValue(box->minimum() + int(random() % unsigned(box->maximum() - box->minimum() + 1)));
        moved_ = true;
        break;
      }
    }
  }

  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(window_.get(), key, modifiers);
  }

  // ←/→ (5 s), Shift+←/→ (1 s) or Home.
  void seek_with_a_key(std::mt19937& random) {
    static constexpr Qt::Key kSeekKeys[] = {Qt::Key_Left, Qt::Key_Right, Qt::Key_Home};
    press(kSeekKeys[random() % std::size(kSeekKeys)], random() % 2 ? Qt::ShiftModifier : Qt::NoModifier);
    moved_ = true;
  }

  // A frame anywhere in the song, or a little past its end.
  int64_t random_frame(std::mt19937& random) const {
    return int64_t(random() % uint64_t(session_.mixer.end_frames() * 11 / 10 + 1));
  }

  void click_the_seek_bar(std::mt19937& random) {
    SeekBar* bar = window_->seek_bar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->pixel_of(random_frame(random)), bar->height() / 2));
    moved_ = true;
  }

  // Pressed on the handle, moved, let go: the song goes there only then.
  void drag_the_seek_bar(std::mt19937& random) {
    SeekBar* bar = window_->seek_bar();
    const int y = bar->height() / 2;
    auto send = [bar, y](QEvent::Type type, int x, Qt::MouseButtons held) {
      const QPointF at(x, y);
      QMouseEvent event(type, at, bar->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
      QApplication::sendEvent(bar, &event);
    };
    send(QEvent::MouseButtonPress, bar->pixel_of(bar->position_frame()), Qt::LeftButton);
    send(QEvent::MouseMove, bar->pixel_of(random_frame(random)), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, bar->pixel_of(random_frame(random)), Qt::NoButton);
    moved_ = true;
  }

  // A from the seek bar's menu, a second back, B: B before A (or less than
  // 0.5 s after it, at the song's start) is refused and no loop is set.
  // Paused meanwhile, as a playing song on a loaded machine (the sanitizer
  // builds) can move on by more than that second between the three steps.
  void try_a_refused_loop() {
    if (session_.mixer.loop()) return;  // A would move the running loop's start instead
    const bool pause = !window_->loading() && state_ == State::Playing && !session_.mixer.is_paused();
    if (pause) press(Qt::Key_P);
    SeekBar* bar = window_->seek_bar();
    bar->set_a_action()->trigger();
    press(Qt::Key_Left, Qt::ShiftModifier);
    bar->set_b_action()->trigger();
    if (pause && session_.mixer.is_paused()) press(Qt::Key_P);
    moved_ = true;
    ASSERT_FALSE(session_.mixer.loop()) << "a loop from B before A was set";
    if (!window_->loading() && session_.mixer.end_frames() > 0) {
      EXPECT_FALSE(window_->loop_label()->text().isEmpty()) << "a refused loop said nothing";
      ++loops_refused_;
    }
  }

  void choose_with_actions_during_the_load(std::mt19937& random) {
    if (!window_->song_list()->isEnabled()) return;
    const int actions = int(random() % 4);
    for (int i = 0; i < actions; ++i) {
      // Runs from the event loop while the load goes on, between two tracks.
      QTimer::singleShot(0, window_.get(), [this, seed = unsigned(random())] {
        std::mt19937 inner(seed);
        random_action(inner, true);
      });
    }
    choose(SongIndex(random() % kSongs));
    QCoreApplication::processEvents();
  }

  // What the window must look like after a step, given what it was before.
  void check(uint64_t step) {
    const WindowState now = buttons();
    const bool playable = song_ && *song_ != kSongWithoutEnd;
    if (!song_) {
      ASSERT_EQ(now, kNoSongYet) << "step " << step;
      state_ = State::NoSong;
    } else if (now == kPlaying) {
      if (state_ != State::Playing) last_position_frames_ = 0;
      state_ = State::Playing;
    } else {
      ASSERT_EQ(now, stopped(playable)) << "step " << step << ", song " << *song_;
      state_ = State::Stopped;
    }

    // Every track is the last chosen song's, or none (a missing file).
    int tracks = 0;
    for (TrackIndex t = 0; t < kTrackCount; ++t) {
      const sound::SoundBuffer* buffer = session_.mixer.buffer(t);
      if (!buffer) continue;
      ++tracks;
      ASSERT_TRUE(song_) << "step " << step << ": a track before any song was chosen";
      ASSERT_EQ(buffer->data().file_name, session_.catalogue.track_file_name(*song_, t)) << "step " << step;
    }
    if (song_) {
      const int expected = kTrackCount - (*song_ == kSongWithoutSinger || *song_ == kSongWithoutEnd ? 1 : 0);
      ASSERT_EQ(tracks, expected) << "step " << step << ", song " << *song_;
    }

    ASSERT_LE(session_.mixer.position_frames(), session_.mixer.end_frames()) << "step " << step;
    const bool moved = std::exchange(moved_, false);
    if (state_ == State::Playing) {
      // Track 11's cursor moves on until the song's end, where it goes back
      // to 0 and waits for the next tick to stop the window.
      const sound::SoundBuffer* reference = session_.mixer.buffer(kAccompanimentRight);
      ASSERT_NE(reference, nullptr) << "step " << step;
      // The cursor first: should the end come between the two reads, the
      // cursor read was still on its way up.
      const int64_t cursor = reference->current_position_frames();
      if (!reference->reached_end()) {
        const std::optional<LoopRange> loop = session_.mixer.loop();
        // Back only by a seek (or a tempo change, or an L) in this step, or
        // by a loop's wrap, which lands inside A-B.
        const bool wrapped = loop && cursor >= loop->a_frame && cursor < loop->b_frame;
        if (!moved && !wrapped) {
          ASSERT_GE(cursor, last_position_frames_) << "step " << step << ": the position went back while playing";
        }
        if (wrapped && cursor < last_position_frames_) ++loop_wraps_;
        last_position_frames_ = cursor;
        // Paused, the song stays where it paused: one fade, and at most the
        // stretcher's run-ahead, after the first look.
        if (session_.mixer.is_paused()) {
          if (!paused_at_frames_ || moved) paused_at_frames_ = cursor;
          ASSERT_LE(cursor, *paused_at_frames_ + paused_slack_frames()) << "step " << step << ": a paused song moved on";
          ++paused_steps_;
        } else {
          paused_at_frames_.reset();
        }
      }
      ASSERT_LE(window_->current_position_label()->text().toULongLong(), session_.mixer.end_position_bytes()) << "step " << step;
      ++playing_steps_;
    } else {
      paused_at_frames_.reset();
    }
    if (step % kOneFrameCheckEvery == 0 || std::exchange(check_one_frame_, false)) expect_every_track_on_one_frame(step);
  }

  int64_t paused_slack_frames() const {
    const sound::SoundDevice* device = session_.mixer.device();
    // Until the pause reaches the render side, the stretcher may still pull:
    // its ring runs at most 20 ms ahead of the output, and Rubber Band takes
    // its input up to a block at a time, so a look just before the pause is
    // applied can see the cursor that far behind where it stops.
    const int64_t run_ahead_frames = kRateHz / 50 + sound::TempoKeyStretcher::kBlockFrames;
    return device ? device->ramp_frames() + device->period_frames() + run_ahead_frames : run_ahead_frames;
  }

  // Every loaded track's cursor (0 with none loaded), or nullopt when they
  // stand on different frames.
  std::optional<int64_t> the_one_frame(std::string& cursors) const {
    std::optional<int64_t> frame;
    bool one = true;
    std::ostringstream text;
    for (TrackIndex t = 0; t < kTrackCount; ++t) {
      const sound::SoundBuffer* buffer = session_.mixer.buffer(t);
      if (!buffer) continue;
      const int64_t at = buffer->current_position_frames();
      text << " " << t << ":" << at;
      if (frame && *frame != at) one = false;
      frame = at;
    }
    cursors = text.str();
    if (!one) return std::nullopt;
    return frame.value_or(0);
  }

  // Stops the tracks where they are (a pause, when playing) and checks they
  // all stand on one frame once the output has taken every change made; then
  // plays on. A stop would rewind them all and hide a track gone astray.
  void expect_every_track_on_one_frame(uint64_t step) {
    if (window_->loading()) return;
    const bool pause = state_ == State::Playing && !session_.mixer.is_paused();
    if (pause) press(Qt::Key_P);
    std::string cursors;
    std::optional<int64_t> settled;
    // Two looks 5 ms apart that agree: the callback has taken the last change.
    bool one = false;
    for (int look = 0; look < 400 && !one; ++look) {
      QTest::qWait(5);
      const std::optional<int64_t> now = the_one_frame(cursors);
      one = now && now == settled;
      settled = now;
    }
    EXPECT_TRUE(one) << "step " << step << ": the tracks stand apart:" << cursors;
    ++one_frame_checks_;
    if (pause && session_.mixer.is_paused()) press(Qt::Key_P);
    moved_ = true;
  }

  testing::TempDir data_;
  testing::TempDir work_;
  testing::FakeDialogs dialogs_;
  Session session_;
  std::unique_ptr<PlayerWindow> window_;
  QString previous_cwd_;
  State state_ = State::NoSong;
  std::optional<SongIndex> song_;
  int64_t last_position_frames_ = 0;
  std::optional<int64_t> paused_at_frames_;
  bool moved_ = false;  // the last step may have moved the song on purpose
  bool check_one_frame_ = false;
  uint64_t playing_steps_ = 0;
  uint64_t paused_steps_ = 0;
  uint64_t loop_wraps_ = 0;
  uint64_t loops_refused_ = 0;
  uint64_t one_frame_checks_ = 0;
  bool loading_ = false;
  uint64_t chosen_during_a_load_ = 0;
};

TEST_F(PlayerSoak, RandomWalkKeepsTheStateTable) {
  const char* seed_text = std::getenv("LUMETTA_SOAK_SEED");
  const unsigned seed = seed_text ? unsigned(std::strtoul(seed_text, nullptr, 10)) : std::random_device{}();
  const char* seconds_text = std::getenv("LUMETTA_SOAK_SECONDS");
  const double seconds = seconds_text ? std::atof(seconds_text) : 60.0;
  std::cout << "soak: seed " << seed << " (replay with LUMETTA_SOAK_SEED=" << seed << ")" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);

  open_window();
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t step = 0;
  while (std::chrono::steady_clock::now() < until) {
    random_action(random, false);
    ++step;
    check(step);
    if (HasFatalFailure()) {
      std::cout << "soak: failed at step " << step << " of seed " << seed << std::endl;
      return;
    }
  }
  expect_every_track_on_one_frame(step);
  std::cout << "soak: " << step << " steps (" << playing_steps_ << " while playing, " << paused_steps_ << " paused) in "
            << seconds << " s, seed " << seed << ", " << chosen_during_a_load_ << " songs chosen during a load, "
            << loop_wraps_ << " loop wraps seen, " << loops_refused_ << " loops refused, " << one_frame_checks_
            << " checks of one frame, " << dialogs_.messages().size() << " messages" << std::endl;
  EXPECT_GT(playing_steps_, 0u) << "the walk never played";
  if (HasFailure()) return;

  // Whatever the walk left behind, a song played from 1 s at 80 % with no
  // loop ends when its last second has been heard: 1.25 s, and the stretcher's
  // delay and a tick of the timer. The bound is loose (twice that, and a
  // second) for a loaded machine and the sanitizers: what it catches is a
  // song that never ends, a loop or a pause left behind.
  if (state_ == State::Playing) window_->stop_button()->click();
  window_->tempo_box()->setValue(80);
  window_->key_box()->setValue(2);
  choose(kLongSong);
  ASSERT_EQ(buttons(), stopped(true));
  ASSERT_FALSE(session_.mixer.loop()) << "a new song keeps no loop";
  press(Qt::Key_Home);
  press(Qt::Key_Right, Qt::ShiftModifier);
  ASSERT_EQ(session_.mixer.position_frames(), kRateHz) << "Shift+Right from the start";
  const auto played = std::chrono::steady_clock::now();
  window_->play_button()->click();
  ASSERT_EQ(buttons(), kPlaying);
  const double expected_seconds = double(kLongTrackFrames - kRateHz) / kRateHz / 0.8;
  const bool ended = testing::run_events_until([this] { return buttons() == stopped(true); },
                                               int((2 * expected_seconds + 1.0) * 1000));
  const double took_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - played).count();
  EXPECT_TRUE(ended) << "the song at 80 % had not ended after " << took_seconds << " s";
  EXPECT_GT(took_seconds, expected_seconds * 0.75) << "the song at 80 % ended early";
  std::cout << "soak: the last second at 80 % took " << took_seconds << " s (" << expected_seconds << " s expected)"
            << std::endl;
  expect_every_track_on_one_frame(step + 1);
  close_window();
}

}  // namespace
}  // namespace lumetta
