// The practice panel alone (what a click, a drag, a key and a list item ask
// for) and under the player window: F2 and its button show and hide it, the
// window grows downward and nothing of the window's own part moves, it comes
// back as it was left, and the lines found on the loaded song loop when
// clicked.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QCoreApplication>
#include <QListWidget>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QToolButton>
#include <QtTest/QTest>
#include <cmath>
#include <map>
#include <numbers>

#include "practice/count_in.h"
#include "tests/windows/player_window_fixture.h"
#include "windows/accessibility.h"
#include "windows/line_worker.h"
#include "windows/player_keys.h"
#include "windows/practice_panel.h"
#include "windows/practice_panel_hook.h"

namespace lumetta {
namespace {

using practice::SungLine;

// Every frame count in these tests is built from this rate, and frames() rounds seconds to the
// nearest frame: frames(0.05) is 2205 and frames(3.5) is 154350.
constexpr int kRate = 44100;
int64_t frames(double seconds) { return std::llround(seconds * kRate); }

// A 10 s song with two named singers: singer 0 has lines at 1–2 s and 4–6 s, and singer 1 has one
// line at 3–3.5 s. The spies record every seek and loop the panel asks for.
class PanelAlone : public ::testing::Test {
 protected:
  PanelAlone() {
    panel_.resize(700, panel_.height());
    panel_.set_song(frames(10.0), kRate, {"琴音", "ゆかり"});
    panel_.set_lines(0, {{frames(1.0), frames(2.0)}, {frames(4.0), frames(6.0)}});
    panel_.set_lines(1, {{frames(3.0), frames(3.5)}});
    panel_.show();
  }
  // The x comes from the panel's own frame-to-pixel mapping and the y from the lane's middle, so
  // the tests do not depend on the panel's layout.
  QPoint at(TrackIndex singer, double seconds) const {
    return {panel_.x_of(frames(seconds)), panel_.lane_rect(singer).center().y()};
  }
  PracticePanel panel_;
  // Members are built in declaration order, so panel_ already exists when these spies connect to
  // its signals.
  QSignalSpy seeks_{&panel_, &PracticePanel::seek_requested};
  QSignalSpy loops_{&panel_, &PracticePanel::loop_requested};
};

// A click at 4.5 s lands inside singer 0's 4–6 s line and loops exactly that line. A click at 8 s
// in lane 1 hits no line, so it only seeks. A ruler drag loops from the press to the release, and
// the move in between does not set either end.
TEST_F(PanelAlone, AClickOnALineLoopsItElsewhereJumpsAndADragOnTheRulerLoopsItsSpan) {
  QTest::mouseClick(&panel_, Qt::LeftButton, {}, at(0, 4.5));
  ASSERT_EQ(loops_.size(), 1);
  EXPECT_EQ(loops_[0][0].toLongLong(), frames(4.0));
  EXPECT_EQ(loops_[0][1].toLongLong(), frames(6.0));

  QTest::mouseClick(&panel_, Qt::LeftButton, {}, at(1, 8.0));
  ASSERT_EQ(seeks_.size(), 1);
  // The seek is converted back from a pixel, so it can be off by a rounding step; 0.05 s (2205
  // frames) covers that.
  EXPECT_NEAR(seeks_[0][0].toLongLong(), frames(8.0), frames(0.05));
  EXPECT_EQ(panel_.chosen_singer(), 1) << "a click in a lane chooses its singer";

  // The ruler is a separate strip from the lanes, so a press there starts a span instead of
  // picking a line or a singer.
  const int ruler_y = panel_.ruler_rect().center().y();
  QTest::mousePress(&panel_, Qt::LeftButton, {}, {panel_.x_of(frames(2.0)), ruler_y});
  QTest::mouseMove(&panel_, {panel_.x_of(frames(5.0)), ruler_y});
  QTest::mouseRelease(&panel_, Qt::LeftButton, {}, {panel_.x_of(frames(7.0)), ruler_y});
  ASSERT_EQ(loops_.size(), 2);
  EXPECT_NEAR(loops_[1][0].toLongLong(), frames(2.0), frames(0.05));
  EXPECT_NEAR(loops_[1][1].toLongLong(), frames(7.0), frames(0.05));
}

// Nothing in the fixture chooses a singer, yet every step expects singer 0's lines, so the panel
// starts with singer 0 chosen.
TEST_F(PanelAlone, KeysTakeTheChosenSingerFromLineToLine) {
  struct Step {
    const char* what;
    double position_s;
    QAction* action;
    std::optional<double> seek_s;  // or, for the loop action, the line it loops
    std::optional<std::pair<double, double>> loop_s;
  };
  // Traces: from 1.5 s, inside the 1–2 s line, next goes to 4.0. At 6.5 s, past the last line's
  // end at 6 s, nothing is emitted. From 5.5 s, previous goes back to its own line's start at 4.0.
  // From 4.2 s, just after that start, previous goes on to 1.0. At 2.5 s, between lines, the loop
  // action takes the 4–6 s line.
  const Step steps[] = {
      {"next from the start", 0.0, panel_.next_line_action(), 1.0, {}},
      {"next from inside the first", 1.5, panel_.next_line_action(), 4.0, {}},
      {"no next after the last", 6.5, panel_.next_line_action(), {}, {}},
      {"previous from well into the second", 5.5, panel_.previous_line_action(), 4.0, {}},
      {"previous from its very start", 4.2, panel_.previous_line_action(), 1.0, {}},
      {"loop the line under the playhead", 4.5, panel_.loop_line_action(), {}, std::pair{4.0, 6.0}},
      {"between lines, the next is looped", 2.5, panel_.loop_line_action(), {}, std::pair{4.0, 6.0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Clearing the spies on every pass makes each step's counts its own.
    seeks_.clear();
    loops_.clear();
    // show_position sets where the playhead stands as the actions see it; no seek signal is
    // expected from it.
    panel_.show_position(frames(step.position_s));
    step.action->trigger();
    // An ASSERT, not an EXPECT, so the [0] below is only read when exactly one seek was emitted.
    ASSERT_EQ(seeks_.size(), step.seek_s ? 1 : 0);
    if (step.seek_s) {
      EXPECT_EQ(seeks_[0][0].toLongLong(), frames(*step.seek_s));
    }
    ASSERT_EQ(loops_.size(), step.loop_s ? 1 : 0);
    if (step.loop_s) {
      EXPECT_EQ(loops_[0][0].toLongLong(), frames(step.loop_s->first));
      EXPECT_EQ(loops_[0][1].toLongLong(), frames(step.loop_s->second));
    }
  }
}

// Each singer row shows the name, the number of lines ("2 行" for singer 0's two lines) and the
// level, which is 0 dB before any level is set. Picking row 1 makes singer 1 the chosen one, so
// the lines list then holds singer 1's single line.
TEST_F(PanelAlone, LanesLinesAndMarkersAreListsToWalkAndUse) {
  QListWidget* singers = panel_.singers_list();
  ASSERT_EQ(singers->count(), kSingerCount);
  EXPECT_TRUE(singers->item(0)->text().contains("琴音"));
  EXPECT_TRUE(singers->item(0)->text().contains("2 行"));
  EXPECT_TRUE(singers->item(0)->text().contains("0 dB"));
  singers->setCurrentRow(1);
  EXPECT_EQ(panel_.chosen_singer(), 1);
  ASSERT_EQ(panel_.lines_list()->count(), 1);
  EXPECT_EQ(panel_.lines_list()->accessibleName(), "ゆかり の行");
  // itemActivated is emitted directly, standing for Enter or a double click on the item, and the
  // line it names is looped from 3.0 s.
  emit panel_.lines_list()->itemActivated(panel_.lines_list()->item(0));
  ASSERT_EQ(loops_.size(), 1);
  EXPECT_EQ(loops_[0][0].toLongLong(), frames(3.0));

  // Markers carry milliseconds, and activating one seeks to that time at the song's rate: 9500 ms
  // becomes frames(9.5), 418950 frames. The list keeps the order it was given, so item 0 is "サビ".
  panel_.set_markers({{"サビ", 61'000, {}}, {"end", 9'500, {}}});
  ASSERT_EQ(panel_.markers_list()->count(), 2);
  EXPECT_TRUE(panel_.markers_list()->item(0)->text().startsWith("サビ"));
  emit panel_.markers_list()->itemActivated(panel_.markers_list()->item(1));
  ASSERT_EQ(seeks_.size(), 1);
  EXPECT_EQ(seeks_[0][0].toLongLong(), frames(9.5));

  SingerLevels levels{};
  levels[0] = SingerLevel::at_db(-12);
  // Only singer 0's level is set, to -12 dB, and its row text follows.
  panel_.set_levels(levels, {true, true});
  EXPECT_TRUE(singers->item(0)->text().contains("-12 dB"));
  // The panel and each of its three lists must have an accessible name; the objectName is printed
  // so a failure shows which one lacks it.
  for (QWidget* w : {static_cast<QWidget*>(&panel_), static_cast<QWidget*>(singers),
                     static_cast<QWidget*>(panel_.lines_list()), static_cast<QWidget*>(panel_.markers_list())}) {
    EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
  }
}

// Every key of the panel's section of the key table (the docs' panel tables)
// is the shortcut of exactly one of the panel's actions; F2 is the window's,
// and the voice row's (V, Shift+V, Shift+M) are added with that row under a window
// (voice_strip_test.cpp).
TEST_F(PanelAlone, ItsActionsHaveTheKeysOfThePanelsSectionOfTheKeyTable) {
  // Counts the table's presses that belong to the panel alone. The four actions skipped are the
  // window's F2 toggle and the voice row's keys, which are added only under a window.
  int panel_keys = 0;
  for (const KeyRow& row : practice_panel_key_rows()) {
    for (const KeyPress& press : row.presses) {
      if (press.action == KeyAction::TogglePracticePanel || press.action == KeyAction::Microphone ||
          press.action == KeyAction::RecordTake || press.action == KeyAction::MeasureRoundTrip)
        continue;
      SCOPED_TRACE(press.name.toStdString());
      ++panel_keys;
      // Key and modifiers are joined into one QKeySequence so it can be compared directly with
      // each action's shortcut.
      const QKeySequence keys(press.key | press.modifiers);
      const auto actions = panel_.actions();
      const auto found = std::find_if(actions.begin(), actions.end(), [&](QAction* a) { return a->shortcut() == keys; });
      ASSERT_NE(found, actions.end());
      // Exactly one action per key, so no two panel actions share a shortcut.
      EXPECT_EQ(std::count_if(actions.begin(), actions.end(), [&](QAction* a) { return a->shortcut() == keys; }), 1);
      EXPECT_TRUE((*found)->toolTip().contains(press.name)) << "the tooltip names its key as the table does";
    }
  }
  // Each counted press matched one action, so this equality leaves no panel action with a key that
  // is not in the table.
  EXPECT_EQ(panel_keys, panel_.actions().size()) << "no panel key written outside the table";
}

// Traces: a factor of 0.5 around 5 s shrinks the 10 s view to 5 s and keeps 5 s inside it. A tiny
// factor stops at the one-second minimum, and a huge factor stops at the whole song, 0 to
// frames(10.0). The 2-frame tolerance allows for rounding.
TEST_F(PanelAlone, ZoomNarrowsTheViewAroundAPointAndStopsAtTheSong) {
  panel_.zoom_by(0.5, frames(5.0));
  EXPECT_NEAR(panel_.view_to() - panel_.view_from(), frames(5.0), 2);
  EXPECT_LE(panel_.view_from(), frames(5.0));
  EXPECT_GE(panel_.view_to(), frames(5.0));
  panel_.zoom_by(0.0001, frames(5.0));
  EXPECT_NEAR(panel_.view_to() - panel_.view_from(), frames(1.0), 2) << "never narrower than a second";
  panel_.zoom_by(1000.0, frames(5.0));
  EXPECT_EQ(panel_.view_from(), 0);
  EXPECT_EQ(panel_.view_to(), frames(10.0));
}

// ---- Under the player window ----

class PanelInWindow : public testing::PlayerWindowTest {
 protected:
  // Each test gets its own application name and so its own QSettings store. The panel's shown key
  // is removed before the window is built, which is why the panel starts hidden.
  void SetUp() override {
    // Settings of this test's own: ctest runs these tests side by side, and
    // each shows and hides the panel through the same key.
    QCoreApplication::setApplicationName(QString("lumetta-panel-") +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Test mode keeps the standard locations these settings and files use apart from the user's
    // own.
    QStandardPaths::setTestModeEnabled(true);
    QSettings().remove("practice/panel_shown");
    PlayerWindowTest::SetUp();
  }
  void TearDown() override {
    PlayerWindowTest::TearDown();
    // Removed again after the window is gone, so a shown state written during the test is not left
    // for the next run.
    QSettings().remove("practice/panel_shown");
  }
  // The hook gives the tests access to the window's panel, its toggle button, the line worker and
  // the trainer state.
  PracticePanelHook& hook() { return *window_->practice_panel_hook(); }
  // Shown whatever the settings say: another test program's window may have
  // written them back meanwhile (F2 would then hide it).
  void show_panel() { hook().set_shown(true); }
  // Every widget of the window's own part, with where it is and what it says.
  std::map<QString, std::pair<QRect, QString>> own_part() {
    // The key joins objectName with the widget's address, so two widgets with the same name stay
    // distinct. Unnamed widgets and everything inside the panel are left out. Equal maps before
    // and after therefore mean no widget of the window moved or changed its text.
    std::map<QString, std::pair<QRect, QString>> part;
    for (QWidget* w : window_->findChildren<QWidget*>()) {
      if (w == hook().panel() || hook().panel()->isAncestorOf(w) || w->objectName().isEmpty()) continue;
      QString text;
      if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
      if (auto* label = qobject_cast<QLabel*>(w)) text = label->text();
      part[w->objectName() + "@" + QString::number(quintptr(w))] = {w->geometry(), text};
    }
    return part;
  }
};

// When the panel is shown, the window keeps its width and grows by exactly the panel's height. The
// panel fills the new strip: it sits at y equal to the old height and spans the full width.
TEST_F(PanelInWindow, F2AndItsButtonShowAndHideItAndTheWindowsOwnPartStaysAsItIs) {
  write_song("song_ame", song0_level);
  show_window();
  const QSize specified = window_->size();
  ASSERT_FALSE(hook().shown()) << "hidden at the first start";
  const auto before = own_part();

  QTest::keyClick(window_.get(), Qt::Key_F2);
  ASSERT_TRUE(hook().shown());
  EXPECT_EQ(window_->width(), specified.width());
  EXPECT_EQ(window_->height(), specified.height() + hook().panel()->height());
  EXPECT_EQ(hook().panel()->geometry(), QRect(0, specified.height(), specified.width(), hook().panel()->height()));
  EXPECT_TRUE(hook().toggle_button()->isChecked());
  EXPECT_EQ(own_part(), before);

  // The toggle button does the same as F2. Hiding brings back the exact original size.
  hook().toggle_button()->click();
  EXPECT_FALSE(hook().shown());
  EXPECT_EQ(window_->size(), specified);
  EXPECT_EQ(own_part(), before);

  // Afterwards it comes back as it was left.
  QTest::keyClick(window_.get(), Qt::Key_F2);
  // Destroying the window and building a new one stands for a restart. The panel is shown again
  // because the last state, shown by the final F2, was stored in the settings.
  window_.reset();
  show_window();
  EXPECT_TRUE(hook().shown());
  EXPECT_EQ(window_->height(), specified.height() + hook().panel()->height());
}

// Tracks numbered kSingerCount and above carry a quiet 110 Hz tone. Singer 0 sings a 220 Hz tone
// in two spans. Every other singer track is silent, so only singer 0 should get lines.
TEST_F(PanelInWindow, TheLoadedSongsLinesArriveAndAClickOnOneLoopsIt) {
  // Singer 0 sings 0.5-1.5 s and 2.2-3.2 s of a 4 s song; the others are silent.
  const int64_t song_frames = frames(4.0);
  ASSERT_TRUE(lumetta::testing::write_song_tracks(data_.path(), "song_ame", [&](int t) {
    return lumetta::testing::make_signal(song_frames, [t](int64_t i) {
      const double s = double(i) / kRate;
      // Both spans are half-open, so 0.5 s is included and 1.5 s is not. That makes the expected
      // lines exactly 1 s long each.
      const bool sung = t == 0 && ((s >= 0.5 && s < 1.5) || (s >= 2.2 && s < 3.2));
      if (t >= kSingerCount) return 0.05f * float(std::sin(2 * std::numbers::pi * 110 * s));
      return sung ? 0.2f * float(std::sin(2 * std::numbers::pi * 220 * s)) : 0.0f;
    });
  }));
  show_window();
  show_panel();
  choose(0);
  // follow() brings the panel up to date with the window. The line worker is then waited on, and
  // its results are delivered through the event loop, which is why the events are run until singer
  // 0's two lines have arrived.
  hook().follow();
  hook().line_worker()->wait();
  ASSERT_TRUE(lumetta::testing::run_events_until([&] { return hook().panel()->lines(0).size() == 2; }));
  const SungLine second = hook().panel()->lines(0)[1];
  // Lines are found from the sound, not given, so their edges are only expected within 0.05 s of
  // the sung spans.
  EXPECT_NEAR(second.start_frame, frames(2.2), frames(0.05));
  EXPECT_NEAR(second.end_frame, frames(3.2), frames(0.05));
  EXPECT_TRUE(hook().panel()->lines(3).empty());

  PracticePanel* panel = hook().panel();
  // A click in the middle of the found second line sets the mixer's loop to that line's exact
  // frames. The window's label then shows the A mark at 2 s.
  QTest::mouseClick(panel, Qt::LeftButton, {},
                    {panel->x_of((second.start_frame + second.end_frame) / 2), panel->lane_rect(0).center().y()});
  const std::optional<LoopRange> loop = session_.mixer.loop();
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->a_frame, second.start_frame);
  EXPECT_EQ(loop->b_frame, second.end_frame);
  EXPECT_TRUE(window_->loop_marks_label()->text().contains("A 0:02")) << "the window's own loop marks follow";
}

TEST_F(PanelInWindow, LevelAndFocusKeysSetTheMixersLevelsAndTheLaneShowsThem) {
  write_song("song_ame", song0_level);
  show_window();
  show_panel();
  choose(0);
  // Switches singers 0, 2 and 5 on. Singer 2 is then chosen in the panel, so the level keys act on
  // singer 2.
  for (int t : {0, 2, 5}) window_->track_box(t)->click();
  hook().panel()->choose_singer(2);
  struct Step {
    const char* what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    std::array<int, 3> db;  // singers 0, 2 and 5 afterwards
  };
  // Traces: Ctrl+Down lowers the chosen singer by 1 dB each time (0, -1, -2), and Ctrl+Up raises
  // it back to -1. F sets the chosen singer to 0 dB and the other singers that are on to -12 dB.
  // Singer 7 was never switched on, so it stays at 0 dB throughout.
  const Step steps[] = {
      {"softer", Qt::Key_Down, Qt::ControlModifier, {0, -1, 0}},
      {"softer again", Qt::Key_Down, Qt::ControlModifier, {0, -2, 0}},
      {"louder", Qt::Key_Up, Qt::ControlModifier, {0, -1, 0}},
      {"focus", Qt::Key_F, Qt::NoModifier, {-12, 0, -12}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    QTest::keyClick(window_.get(), step.key, step.modifiers);
    const SingerLevels& levels = session_.mixer.singer_levels();
    EXPECT_EQ(levels[0].db(), step.db[0]);
    EXPECT_EQ(levels[2].db(), step.db[1]);
    EXPECT_EQ(levels[5].db(), step.db[2]);
    EXPECT_EQ(levels[7].db(), 0) << "a singer switched off keeps its level";
  }
  EXPECT_TRUE(hook().panel()->singers_list()->item(0)->text().contains("-12 dB"));
}

TEST_F(PanelInWindow, AMarkerAddedAtThePositionIsKeptForTheNextSession) {
  write_song("song_ame", song0_level, [](int) { return int64_t{4 * testing::kSongFrames}; });
  show_window();
  show_panel();
  choose(0);
  // The mixer is placed at 0.5 s and follow() lets the panel see that position, so M drops the
  // marker there.
  session_.mixer.seek_to_frame(frames(0.5));
  hook().follow();
  QTest::keyClick(window_.get(), Qt::Key_M);
  ASSERT_EQ(hook().panel()->markers_list()->count(), 1);

  // A new window is a new session: the marker comes back from its file.
  window_.reset();
  show_window();
  choose(0);
  hook().follow();
  ASSERT_EQ(hook().panel()->markers_list()->count(), 1);
  EXPECT_TRUE(hook().panel()->markers_list()->item(0)->text().contains("0:00.5"))
      << hook().panel()->markers_list()->item(0)->text().toStdString();
  // An empty notice means the stored file loaded without anything being set aside or left out.
  EXPECT_TRUE(hook().panel()->notice().isEmpty());

  // Renamed in the list, kept so too.
  QListWidgetItem* item = hook().panel()->markers_list()->item(0);
  // The list puts the time back after the typed name. The test waits for that rewrite before
  // checking the "name, two spaces, time" form.
  item->setText("サビ");
  ASSERT_TRUE(lumetta::testing::run_events_until(
      [&] { return hook().panel()->markers_list()->item(0)->text().contains("0:00.5"); }));
  EXPECT_TRUE(hook().panel()->markers_list()->item(0)->text().startsWith("サビ  0:00.5"));
  window_.reset();
  show_window();
  choose(0);
  hook().follow();
  ASSERT_EQ(hook().panel()->markers_list()->count(), 1);
  EXPECT_TRUE(hook().panel()->markers_list()->item(0)->text().startsWith("サビ"));

  // Delete in the list removes it, for good too.
  hook().panel()->markers_list()->setCurrentRow(0);
  // Delete only acts on the list when the list has focus and a current row.
  hook().panel()->markers_list()->setFocus();
  QTest::keyClick(hook().panel()->markers_list(), Qt::Key_Delete);
  EXPECT_EQ(hook().panel()->markers_list()->count(), 0);
  window_.reset();
  show_window();
  choose(0);
  hook().follow();
  EXPECT_EQ(hook().panel()->markers_list()->count(), 0);
  // The practice file outlives the window, so it is removed here to keep this song's marker out of
  // later tests.
  QFile::remove(PracticeStore().file_for(QString::fromStdString(session_.catalogue.data_path()), "song_ame"));
}

TEST_F(PanelInWindow, TheSpeedTrainerRaisesTheTempoEveryTwoPassesOfTheLoop) {
  write_song("song_ame", song0_level, [](int) { return int64_t{4 * testing::kSongFrames}; });
  show_window();
  show_panel();
  choose(0);
  // Without a loop there is nothing to repeat, so T starts no trainer and the notice mentions the
  // loop.
  QTest::keyClick(window_.get(), Qt::Key_T);
  EXPECT_FALSE(hook().speed_trainer()) << "no loop, no trainer";
  EXPECT_TRUE(hook().panel()->notice().contains("ループ"));

  ASSERT_TRUE(session_.mixer.set_loop(frames(0.1), frames(0.7)).ok());
  window_->play_button()->click();
  QTest::keyClick(window_.get(), Qt::Key_T);
  ASSERT_TRUE(hook().speed_trainer());
  // Starting the trainer drops the tempo to 70 %.
  EXPECT_EQ(window_->tempo_box()->value(), 70);
  // Played through the offline device a tick at a time, as the panel's timer sees it.
  std::vector<float> out(size_t(frames(0.04)) * 2);
  std::vector<int> tempos;
  while (hook().speed_trainer()->passes() < 5) {
    session_.mixer.device()->render(out.data(), frames(0.04));
    hook().follow();
    const int tempo = window_->tempo_box()->value();
    if (tempos.empty() || tempos.back() != tempo) tempos.push_back(tempo);
    // At most ten distinct tempos, so a trainer that never counts five passes fails the test
    // instead of looping forever.
    ASSERT_LT(tempos.size(), 10u);
  }
  // The loop is 0.6 s long. Passes 0–1 play at 70 %, passes 2–3 at 75 %, and pass 4 at 80 %, which
  // is a rise of 5 points every two passes.
  EXPECT_EQ(tempos, (std::vector<int>{70, 75, 80}));
  EXPECT_EQ(session_.mixer.tempo_key().tempo_percent, 80) << "heard, not only shown";
  EXPECT_TRUE(hook().panel()->notice().contains("80 %")) << hook().panel()->notice().toStdString();
  QTest::keyClick(window_.get(), Qt::Key_T);
  EXPECT_FALSE(hook().speed_trainer());
}

TEST_F(PanelInWindow, APreRollStartsTheLoopThatMuchBeforeTheLineAndIsHeardFromThere) {
  write_song("song_ame", song0_level, [](int) { return int64_t{20 * testing::kSongFrames}; });  // 6 s
  show_window();
  show_panel();
  choose(0);
  PracticePanel* panel = hook().panel();
  // The lines are given out of order. Only the 3–4 s line is asked for below.
  panel->set_lines(0, {{frames(3.0), frames(4.0)}, {frames(0.5), frames(1.5)}});
  struct Case {
    int presses;  // of R, from where the last case left it
    int seconds;
    int64_t a_frame;
  };
  // Each case presses R from where the last case left off. Traces: a pre-roll of 2 s starts the
  // 3–4 s loop at 1.0 s. A pre-roll of 4 s would start at -1 s, so A stops at 0. B stays at 4 s in
  // every case.
  const Case cases[] = {{0, 0, frames(3.0)}, {2, 2, frames(1.0)}, {2, 4, 0}, {2, 0, frames(3.0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    for (int i = 0; i < c.presses; ++i) QTest::keyClick(window_.get(), Qt::Key_R);
    EXPECT_EQ(hook().pre_roll_seconds(), c.seconds);
    // Clearing the loop first makes each request set a fresh loop, not adjust the previous one.
    session_.mixer.clear_loop();
    emit panel->loop_requested(frames(3.0), frames(4.0));
    ASSERT_TRUE(session_.mixer.loop());
    EXPECT_EQ(session_.mixer.loop()->a_frame, c.a_frame);
    EXPECT_EQ(session_.mixer.loop()->b_frame, frames(4.0));
    if (c.seconds > 0) {
      EXPECT_EQ(session_.mixer.position_frames(), c.a_frame) << "heard from the run-up";
    }
  }
}

TEST_F(PanelInWindow, TheTappedTempoIsTheMeanBeatOfTheLastTapsAndIsKeptForTheSong) {
  write_song("song_ame", song0_level);
  show_window();
  show_panel();
  choose(0);
  hook().follow();
  EXPECT_FALSE(hook().tapped_bpm());
  // Taps 500 ms apart give 60000 / 500 = 120 BPM.
  for (qint64 at : {0, 500, 1000, 1500}) hook().tap(at);
  EXPECT_EQ(hook().tapped_bpm(), 120.0);
  // A pause longer than any beat starts a new count.
  for (qint64 at : {9000, 9400, 9800}) hook().tap(at);
  EXPECT_EQ(hook().tapped_bpm(), 150.0);
  // The key taps at the real clock, long after 9800, so it starts a new count with a single tap. A
  // single tap gives no tempo, so 150 stays.
  QTest::keyClick(window_.get(), Qt::Key_B);  // the key taps too (long after: a new count, nothing yet)
  EXPECT_EQ(hook().tapped_bpm(), 150.0);

  window_.reset();
  show_window();
  choose(0);
  hook().follow();
  EXPECT_EQ(hook().tapped_bpm(), 150.0) << "kept for the next session";
  QFile::remove(PracticeStore().file_for(QString::fromStdString(session_.catalogue.data_path()), "song_ame"));
}

// C switches the count-in; with a loop set, Play is counted in: the clicks
// alone, exactly as rendered, then the song on the frame after the last,
// from the loop's start. A loop asked for in the panel while playing is
// counted in too; a typed tempo is kept for the song, and a tap, made at
// the tempo set, takes its place as the song's own tempo.
TEST_F(PanelInWindow, TheCountInClicksALoopInOnTheBeatAtATypedOrTappedTempoKeptForTheSong) {
  write_song("song_ame", song0_level, [](int) { return int64_t{20 * testing::kSongFrames}; });  // 6 s
  show_window();
  show_panel();
  choose(0);
  hook().follow();
  PracticePanel* panel = hook().panel();
  // With nothing typed or tapped yet, C turns the count-in on at four beats and 120 BPM, and the
  // announcement says so.
  QTest::keyClick(window_.get(), Qt::Key_C);
  ASSERT_TRUE(hook().count_in_on());
  EXPECT_TRUE(panel->count_in_box()->isChecked());
  EXPECT_EQ(window_->announcer()->last(), "カウントイン オン: 4 拍, 120.0 BPM") << "nothing tapped or typed yet";
  panel->count_in_tempo_box()->setValue(150.0);
  EXPECT_EQ(hook().count_in_bpm(), 150.0);
  EXPECT_EQ(window_->announcer()->last(), "カウントインのテンポ: 150.0 BPM");

  ASSERT_TRUE(session_.mixer.set_loop(frames(1.0), frames(2.5)).ok());
  window_->play_button()->click();
  // Four beats at 150 BPM are 0.4 s each, so 1.6 s, 70560 frames. The rendered clicks are two
  // samples per frame, hence the division by 2 to get frames.
  const auto clicks = practice::render_count_in({4, 150.0, kRate});
  ASSERT_TRUE(clicks.ok());
  const int64_t lead = int64_t(clicks.value().size() / 2);
  ASSERT_EQ(lead, frames(1.6)) << "four beats of 0.4 s";
  std::vector<float> out(size_t(lead + 1000) * 2);
  session_.mixer.device()->render(out.data(), lead + 1000);
  for (int64_t j = 0; j < lead; ++j)
    ASSERT_EQ(out[size_t(2 * j)], clicks.value()[size_t(2 * j)]) << "the clicks alone, frame " << j;
  EXPECT_NE(out[size_t(2 * lead)], 0.0f) << "the song comes in on the frame after the last click's";
  // The song starts at the loop's A at 1.0 s. After the 1000 frames rendered past the clicks, it
  // stands 1000 frames further on.
  EXPECT_EQ(session_.mixer.position_frames(), frames(1.0) + 1000) << "from the loop's start";

  // A line clicked while playing: counted in to it, the song standing at its start meanwhile.
  emit panel->loop_requested(frames(3.0), frames(4.0));
  // The new line is counted in for the same lead. Lead - 1 frames leaves one click frame still to
  // play, and the song waits at 3.0 s all that time.
  session_.mixer.device()->render(out.data(), lead - 1);
  EXPECT_EQ(session_.mixer.position_frames(), frames(3.0));
  // 101 more frames: 1 finishes the clicks and 100 play the song, so the position is 3.0 s plus
  // 100 frames.
  session_.mixer.device()->render(out.data(), 101);
  EXPECT_EQ(session_.mixer.position_frames(), frames(3.0) + 100);
  window_->stop_button()->click();

  // Kept for the song; a tap at 80 % is the song's tempo at 100 %, and takes the typed one's place.
  window_.reset();
  show_window();
  choose(0);
  hook().follow();
  EXPECT_EQ(hook().count_in_bpm(), 150.0);
  EXPECT_EQ(hook().panel()->count_in_tempo_box()->value(), 150.0);
  window_->tempo_box()->setValue(80);
  // Taps 600 ms apart are 100 BPM as heard. At 80 % tempo the song's own tempo is 100 / 0.8 = 125.
  // That tap replaces the typed 150 as the count-in tempo.
  for (qint64 at : {0, 600, 1200}) hook().tap(at);
  EXPECT_EQ(hook().tapped_bpm(), 125.0) << "a beat of 0.6 s heard at 80 %";
  EXPECT_EQ(hook().count_in_bpm(), 125.0);
  EXPECT_EQ(hook().panel()->count_in_tempo_box()->value(), 125.0);
  QFile::remove(PracticeStore().file_for(QString::fromStdString(session_.catalogue.data_path()), "song_ame"));
}

// Kept under a name, brought back by Enter in its list, told, and kept for
// the next session; Delete removes one, a rename is kept.
TEST_F(PanelInWindow, NamedLoopsAreKeptRecalledByEnterAndTold) {
  write_song("song_ame", song0_level, [](int) { return int64_t{20 * testing::kSongFrames}; });  // 6 s
  show_window();
  show_panel();
  choose(0);
  hook().follow();
  QListWidget* loops = hook().panel()->loops_list();
  // Ctrl+L with no loop saves nothing. flush() makes the waiting announcement spoken, so last()
  // holds it.
  QTest::keyClick(window_.get(), Qt::Key_L, Qt::ControlModifier);
  EXPECT_EQ(loops->count(), 0);
  window_->announcer()->flush();
  EXPECT_TRUE(window_->announcer()->last().contains("ループがありません")) << window_->announcer()->last().toStdString();

  ASSERT_TRUE(session_.mixer.set_loop(frames(1.0), frames(2.5)).ok());
  QTest::keyClick(window_.get(), Qt::Key_L, Qt::ControlModifier);
  ASSERT_EQ(loops->count(), 1);
  // A saved loop is named "ループ N" and shown with its A and B times in m:ss.t form.
  EXPECT_EQ(loops->item(0)->text(), "ループ 1  0:01.0 – 0:02.5");
  EXPECT_EQ(window_->announcer()->last(), "ループを保存しました: ループ 1");

  session_.mixer.clear_loop();
  // Starting from 4 s shows that recalling the loop also moves playback to A.
  session_.mixer.seek_to_frame(frames(4.0));
  loops->setCurrentRow(0);
  emit loops->itemActivated(loops->item(0));
  ASSERT_TRUE(session_.mixer.loop());
  EXPECT_EQ(session_.mixer.loop()->a_frame, frames(1.0));
  EXPECT_EQ(session_.mixer.loop()->b_frame, frames(2.5));
  EXPECT_EQ(session_.mixer.position_frames(), frames(1.0)) << "heard from A at once";
  EXPECT_EQ(window_->announcer()->last(), "ループ: ループ 1");

  loops->item(0)->setText("サビ");
  ASSERT_TRUE(lumetta::testing::run_events_until([&] { return loops->item(0)->text().startsWith("サビ  0:01.0"); }));
  window_.reset();
  show_window();
  choose(0);
  hook().follow();
  // The new window has a new panel, so the list pointer has to be fetched again.
  loops = hook().panel()->loops_list();
  ASSERT_EQ(loops->count(), 1) << "kept for the next session";
  EXPECT_TRUE(loops->item(0)->text().startsWith("サビ  0:01.0"));

  loops->setCurrentRow(0);
  loops->setFocus();
  QTest::keyClick(loops, Qt::Key_Delete);
  EXPECT_EQ(loops->count(), 0);
  QFile::remove(PracticeStore().file_for(QString::fromStdString(session_.catalogue.data_path()), "song_ame"));
}

TEST_F(PanelInWindow, ASetupBringsBackWhoSingsWhereHowLoudTheTempoAndTheKey) {
  write_song("song_ame", song0_level);
  show_window();
  show_panel();
  choose(0);
  hook().follow();
  // Singers 0 and 4 on, then a stage place, a level of -6 dB for 4 and off for 7, 90 % tempo and
  // +2 key. Ctrl+U saves all of it. The list text counts the two singers that are on.
  for (int t : {0, 4}) window_->track_box(t)->click();
  window_->stage_button(0, StagePosition::Right)->click();
  session_.mixer.set_singer_level(4, SingerLevel::at_db(-6));
  session_.mixer.set_singer_level(7, SingerLevel::off());
  window_->tempo_box()->setValue(90);
  window_->key_box()->setValue(2);
  QTest::keyClick(window_.get(), Qt::Key_U, Qt::ControlModifier);
  QListWidget* setups = hook().panel()->setups_list();
  ASSERT_EQ(setups->count(), 1);
  EXPECT_EQ(setups->item(0)->text(), "設定 1  歌手 2 人  テンポ 90 %  キー +2");
  EXPECT_EQ(window_->announcer()->last(), "設定を保存しました: 設定 1");

  // Everything changed, then the setup brought back.
  window_->track_box(0)->click();
  window_->track_box(3)->click();
  window_->stage_button(0, StagePosition::Left)->click();
  for (int t : {4, 7}) session_.mixer.set_singer_level(t, SingerLevel::at_db(0));
  window_->tempo_box()->setValue(100);
  window_->key_box()->setValue(0);
  setups->setCurrentRow(0);
  window_->announcer()->flush();  // what the changes above told is said: only the recall's words wait
  emit setups->itemActivated(setups->item(0));
  // Each singer must be back both in its box and in the mixer: only 0 and 4 on, and 3 off again.
  for (int t = 0; t < kSingerCount; ++t) {
    SCOPED_TRACE(t);
    const bool sings = t == 0 || t == 4;
    EXPECT_EQ(window_->track_box(t)->isChecked(), sings);
    EXPECT_EQ(session_.mixer.is_on(t), sings) << "heard, not only shown";
  }
  EXPECT_TRUE(window_->stage_button(0, StagePosition::Right)->isChecked());
  EXPECT_EQ(session_.mixer.singer_levels()[4], SingerLevel::at_db(-6));
  EXPECT_TRUE(session_.mixer.singer_levels()[7].is_off());
  EXPECT_EQ(session_.mixer.singer_levels()[0], SingerLevel::at_db(0));
  EXPECT_EQ(window_->tempo_box()->value(), 90);
  EXPECT_EQ(window_->key_box()->value(), 2);
  EXPECT_EQ(session_.mixer.tempo_key().tempo_percent, 90);
  EXPECT_EQ(window_->announcer()->last(), "設定: 設定 1");
  EXPECT_EQ(window_->announcer()->spoken(), "設定: 設定 1")
      << "the recall is told once, not each singer, place, tempo and key it set";

  window_.reset();
  show_window();
  choose(0);
  hook().follow();
  ASSERT_EQ(hook().panel()->setups_list()->count(), 1) << "kept for the next session";
  QFile::remove(PracticeStore().file_for(QString::fromStdString(session_.catalogue.data_path()), "song_ame"));
}

TEST_F(PanelInWindow, SavingALoopAndASetupAreAssistiveActionsOfTheWindow) {
  write_song("song_ame", song0_level, [](int) { return int64_t{4 * testing::kSongFrames}; });
  show_window();
  show_panel();
  choose(0);
  hook().follow();
  ASSERT_TRUE(session_.mixer.set_loop(frames(0.1), frames(0.7)).ok());
  QAccessibleActionInterface* actions = QAccessible::queryAccessibleInterface(window_.get())->actionInterface();
  ASSERT_NE(actions, nullptr);
  struct Case {
    QAction* action;
    QListWidget* list;
    QString key;
  };
  const Case cases[] = {
      {hook().panel()->save_loop_action(), hook().panel()->loops_list(), "Ctrl+L"},
      {hook().panel()->save_setup_action(), hook().panel()->setups_list(), "Ctrl+U"},
  };
  // Each save action is listed among the window's accessible actions, with its shortcut in native
  // text. Triggering it through accessibility alone fills its list.
  for (const Case& c : cases) {
    const QString name = accessible_action_name(c.action);
    SCOPED_TRACE(name.toStdString());
    ASSERT_TRUE(actions->actionNames().contains(name));
    EXPECT_EQ(actions->keyBindingsForAction(name), QStringList{QKeySequence(c.key).toString(QKeySequence::NativeText)});
    actions->doAction(name);
    EXPECT_TRUE(lumetta::testing::run_events_until([&] { return c.list->count() == 1; }));
  }
  QFile::remove(PracticeStore().file_for(QString::fromStdString(session_.catalogue.data_path()), "song_ame"));
}

}  // namespace
}  // namespace lumetta
