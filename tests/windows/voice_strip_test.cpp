// Singing with the group in the practice panel: the chosen singer's melody
// taken on a worker and drawn over the lanes with its note names, and kept
// in the user's cache for the next run.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest/QTest>
#include <cmath>
#include <numbers>

#include "tests/windows/player_window_fixture.h"
#include "windows/practice_panel.h"
#include "windows/practice_panel_hook.h"
#include "windows/voice_strip.h"

namespace lumetta {
namespace {

constexpr int kRate = 44100;
int64_t frames(double seconds) { return std::llround(seconds * kRate); }

// A demo-like song of 4 s: singer 0 sings A3 (220 Hz) over 0.5-1.5 s and E4
// (329.6 Hz) over 2.2-3.2 s, singer 1 C4 (261.6 Hz) over 1.0-3.0 s; the
// others are silent, the accompaniment a quiet low hum.
struct SungNote {
  int singer;
  double from_s, to_s;
  int midi;
};
constexpr SungNote kSung[] = {{0, 0.5, 1.5, 57}, {0, 2.2, 3.2, 64}, {1, 1.0, 3.0, 60}};

float sung_sample(int track, int64_t i) {
  const double s = double(i) / kRate;
  if (track >= kSingerCount) return 0.03f * float(std::sin(2 * std::numbers::pi * 55 * s));
  for (const SungNote& note : kSung) {
    if (note.singer == track && s >= note.from_s && s < note.to_s) {
      const double hz = 440.0 * std::pow(2.0, (note.midi - 69) / 12.0);
      return 0.2f * float(std::sin(2 * std::numbers::pi * hz * s));
    }
  }
  return 0.0f;
}

class VoiceStripInWindow : public testing::PlayerWindowTest {
 protected:
  void SetUp() override {
    QStandardPaths::setTestModeEnabled(true);
    QDir(melody_cache_folder()).removeRecursively();
    QSettings().remove("practice/panel_shown");
    PlayerWindowTest::SetUp();
    ASSERT_TRUE(lumetta::testing::write_song_tracks(data_.path(), "song_ame", [](int t) {
      return lumetta::testing::make_signal(frames(4.0), [t](int64_t i) { return sung_sample(t, i); });
    }));
  }
  void TearDown() override {
    PlayerWindowTest::TearDown();
    QSettings().remove("practice/panel_shown");
    QDir(melody_cache_folder()).removeRecursively();
  }
  PracticePanelHook& hook() { return *window_->practice_panel_hook(); }
  VoiceStrip& strip() { return *hook().voice_strip(); }
  // Shows the panel on the song, chooses `singer` and waits for its melody.
  const SingerMelody* melody_of(int singer) {
    if (!hook().shown()) QTest::keyClick(window_.get(), Qt::Key_F2);
    hook().panel()->choose_singer(singer);
    hook().follow();
    strip().worker()->wait();
    const bool arrived = lumetta::testing::run_events_until([&] { return strip().melody(singer) != nullptr; });
    return arrived ? strip().melody(singer) : nullptr;
  }
};

TEST_F(VoiceStripInWindow, TheChosenSingersMelodyArrivesAndIsDrawnWithItsNoteNames) {
  show_window();
  choose(0);
  const SingerMelody* sung = melody_of(0);
  ASSERT_NE(sung, nullptr);
  ASSERT_EQ(sung->notes.size(), 2u);
  for (size_t n = 0; n < 2; ++n) {
    EXPECT_EQ(sung->notes[n].midi, kSung[n].midi);
    EXPECT_NEAR(sung->notes[n].start_seconds, kSung[n].from_s, 0.05);
    EXPECT_NEAR(sung->notes[n].end_seconds, kSung[n].to_s, 0.05);
  }

  PracticePanel* panel = hook().panel();
  const QImage drawn = panel->grab().toImage();
  const auto& labels = strip().drawn_labels();
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].name, "A3");
  EXPECT_EQ(labels[1].name, "E4");
  EXPECT_NEAR(labels[1].x, panel->x_of(frames(2.2)), 3);

  // The line itself, at each note's height in the middle of the note, and
  // nothing of it where the singer is silent.
  auto line_near = [&](double seconds, float midi) {
    const int x = panel->x_of(frames(seconds));
    const int y = *strip().y_of_midi(midi);
    for (int dy = -2; dy <= 2; ++dy) {
      if (drawn.pixelColor(x, y + dy) == VoiceStrip::line_colour()) return true;
    }
    return false;
  };
  EXPECT_TRUE(line_near(1.0, 57.0f));
  EXPECT_TRUE(line_near(2.7, 64.0f));
  EXPECT_FALSE(line_near(1.9, 57.0f));
  EXPECT_FALSE(line_near(1.9, 64.0f));
}

TEST_F(VoiceStripInWindow, AnotherSingerChosenHasItsOwnMelodyAndANewSongDropsTheOld) {
  show_window();
  choose(0);
  ASSERT_NE(melody_of(0), nullptr);
  const SingerMelody* second = melody_of(1);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->notes.size(), 1u);
  EXPECT_EQ(second->notes[0].midi, 60);
  hook().panel()->grab();
  ASSERT_EQ(strip().drawn_labels().size(), 1u);
  EXPECT_EQ(strip().drawn_labels()[0].name, "C4");

  // A silent singer has a melody with nothing to draw.
  const SingerMelody* silent = melody_of(5);
  ASSERT_NE(silent, nullptr);
  EXPECT_TRUE(silent->notes.empty());
  hook().panel()->grab();
  EXPECT_TRUE(strip().drawn_labels().empty());

  write_song("song_bls", song1_level);
  choose(1);
  hook().follow();
  EXPECT_EQ(strip().melody(0), nullptr) << "the old song's melodies are dropped";
}

TEST_F(VoiceStripInWindow, AMelodyIsKeptInTheUsersCacheAndFoundThereNextTime) {
  show_window();
  choose(0);
  ASSERT_NE(melody_of(0), nullptr);
  const QDir cache(melody_cache_folder());
  ASSERT_EQ(cache.entryList(QDir::Files).size(), 1) << cache.path().toStdString();
  EXPECT_FALSE(QDir(QString::fromStdString(data_.str())).entryList(QDir::Files).join(" ").contains("mel"))
      << "nothing is written into the song folder";

  window_.reset();
  show_window();
  choose(0);
  const SingerMelody* again = melody_of(0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->notes.size(), 2u);
  EXPECT_EQ(cache.entryList(QDir::Files).size(), 1);
}

}  // namespace
}  // namespace lumetta
