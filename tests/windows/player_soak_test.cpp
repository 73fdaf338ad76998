// A seeded random walk over everything a user can do to the player window,
// through the real PlayerWindow offscreen and SDL's dummy output (a real callback
// thread): choose a song (also in the middle of another load), play, stop,
// let the timer tick, switch singers, pan them, close the window and open a
// new one. After every step the buttons must match the window's state table,
// the position may only move forward while playing, and every track must
// belong to the song chosen last.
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

#include "tests/support/fake_dialogs.h"
#include "tests/support/wav_fixture.h"
#include "tests/support/window_state.h"
#include "windows/session.h"
#include "windows/player_window.h"

namespace lumetta {
namespace {

// Songs 0-2 are whole; song 3 has no track 4 and song 4 no track 11 (so it
// cannot be played). 0.15 s each: a song plays to its end every few steps.
constexpr int kSongs = 5;
constexpr SongIndex kSongWithoutSinger = 3;
constexpr SongIndex kSongWithoutEnd = 4;
constexpr int64_t kTrackFrames = 6615;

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
                          [](int) { return kTrackFrames; });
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
    std::uniform_int_distribution<int> pick(0, nested ? 4 : 8);
    switch (pick(random)) {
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
      if (state_ != State::Playing) last_position_ = 0;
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

    if (state_ == State::Playing) {
      // Track 11's cursor moves on until the song's end, where it goes back
      // to 0 and waits for the next tick to stop the window.
      const sound::SoundBuffer* reference = session_.mixer.buffer(kAccompanimentRight);
      ASSERT_NE(reference, nullptr) << "step " << step;
      // The cursor first: should the end come between the two reads, the
      // cursor read was still on its way up.
      const uint64_t cursor = reference->current_position_bytes();
      if (!reference->reached_end()) {
        ASSERT_GE(cursor, last_position_) << "step " << step << ": the position went back while playing";
        last_position_ = cursor;
      }
      ASSERT_LE(window_->current_position_label()->text().toULongLong(), session_.mixer.end_position_bytes()) << "step " << step;
      ++playing_steps_;
    }
  }

  testing::TempDir data_;
  testing::TempDir work_;
  testing::FakeDialogs dialogs_;
  Session session_;
  std::unique_ptr<PlayerWindow> window_;
  QString previous_cwd_;
  State state_ = State::NoSong;
  std::optional<SongIndex> song_;
  uint64_t last_position_ = 0;
  uint64_t playing_steps_ = 0;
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
  std::cout << "soak: " << step << " steps (" << playing_steps_ << " while playing) in " << seconds << " s, seed "
            << seed << ", " << chosen_during_a_load_ << " songs chosen during a load, " << dialogs_.messages().size() << " messages"
            << std::endl;
  EXPECT_GT(playing_steps_, 0u) << "the walk never played";
  close_window();
}

}  // namespace
}  // namespace lumetta
