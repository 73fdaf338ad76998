// A player window on an offline sound device, with generated songs in a
// temporary data folder and lyrics in a temporary working directory.
#pragma once

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QtTest/QTest>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_dialogs.h"
#include "tests/support/wav_fixture.h"
#include "tests/support/window_state.h"
#include "windows/session.h"
#include "windows/player_window.h"

namespace lumetta::testing {

// 0.3 s at 44.1 kHz: long enough to play, short enough to run to its end.
inline constexpr int64_t kSongFrames = 13230;
inline constexpr int kRateHz = 44100;

// Mean left and right levels of a stretch of interleaved stereo output.
struct StereoLevel {
  double left = 0;
  double right = 0;
};

class PlayerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_cwd_ = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(work_.str()));
    session_.catalogue.set_folder(data_.str());
  }

  void TearDown() override {
    window_.reset();
    QDir::setCurrent(previous_cwd_);
  }

  // Track t of song `stem` holds the level `level(t)`; every track lasts `frames(t)`.
  void write_song(const std::string& stem, std::function<float(int)> level,
                  std::function<int64_t(int)> frames = [](int) { return kSongFrames; }) {
    lumetta::testing::write_song(data_.path(), stem, level, frames);
  }

  // Each track t at its own level, so the mix tells which tracks are heard.
  static float song0_level(int t) { return 0.02f * float(t + 1); }
  static float song1_level(int t) { return 0.5f - 0.02f * float(t + 1); }

  void write_lyrics(const std::string& stem, const QByteArray& bytes) {
    QFile file(QString::fromStdString(work_.str() + "/" + stem + ".txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }

  // Shows the window on an offline device (unless a device is open already).
  void show_window(bool offline = true) {
    if (offline && !session_.mixer.device()) session_.mixer.open_offline_device();
    window_ = std::make_unique<PlayerWindow>(session_);
    window_->set_output_watch_interval(std::chrono::milliseconds(20));  // no test waits on the watch
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  // Chooses song s from the list as a user does; returns when its load is over.
  void choose(int s) { choose_song(*window_, s); }

  WindowState state() const { return window_state(*window_); }

  // Mixes `frames` frames and returns the mean levels of their last quarter
  // (well past any ramp).
  StereoLevel render_level(int64_t frames = 2048) {
    std::vector<float> out(size_t(frames) * 2);
    session_.mixer.device()->render(out.data(), frames);
    StereoLevel level;
    const int64_t from = frames * 3 / 4;
    for (int64_t i = from; i < frames; ++i) {
      level.left += out[size_t(i) * 2];
      level.right += out[size_t(i) * 2 + 1];
    }
    level.left /= double(frames - from);
    level.right /= double(frames - from);
    return level;
  }

  std::vector<QString> messages() const { return dialogs_.messages(); }

  TempDir data_;
  TempDir work_;
  Session session_;
  FakeDialogs dialogs_;
  std::unique_ptr<PlayerWindow> window_;
  QString previous_cwd_;
};

// Long enough for 5 s steps both ways, short enough to write quickly.
inline constexpr int64_t kLongSongFrames = int64_t(kRateHz) * 12;
inline constexpr int64_t kSecond = kRateHz;

// The window shown with song 0 loaded, 12 s long: where the practice
// controls and what they tell are tried.
class LongSongWindowTest : public PlayerWindowTest {
 protected:
  void SetUp() override {
    PlayerWindowTest::SetUp();
    write_song("song_ame", song0_level, [](int) { return kLongSongFrames; });
    show_window();
    choose(0);
    ASSERT_EQ(session_.mixer.end_frames(), kLongSongFrames);
  }
};

}  // namespace lumetta::testing
