// Every action in the player window is told, briefly and in Japanese, the
// same by key, by mouse and by assistive action: each step of a table is
// done and the last thing told (Announcer::last()) checked. Also the pause
// word shown while paused, and what a save tells.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QAction>
#include <QSet>
#include <QSpinBox>
#include <filesystem>

#include "tests/support/fake_output.h"
#include "tests/windows/player_window_fixture.h"
#include "windows/accessibility.h"
#include "windows/mix_saver.h"
#include "windows/player_texts.h"
#include "windows/seek_bar.h"

namespace lumetta::testing {
namespace {


// Each test starts with the fixture's long song already loaded, and compares what the announcer
// last received after each action.
class AnnouncementsTest : public LongSongWindowTest {
 protected:
  // Read at once after each action, without waiting for the announcer's quiet delay, so last()
  // must change as soon as a text is handed over.
  QString told() const { return window_->announcer()->last(); }
  // Key presses go to the window itself, so the window's own shortcuts must handle them whichever
  // child has focus.
  void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { QTest::keyClick(window_.get(), k, modifiers); }
  // Toggles the control the way a screen reader or voice control would, and fails the test if the
  // control has no action interface.
  void toggle_by_assistive_action(QWidget* control) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    ASSERT_TRUE(accessible && accessible->actionInterface());
    accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  }
  QString title() const { return QString::fromStdString(session_.catalogue.title(0)); }

  // One action and what it must tell.
  struct Step {
    const char* what;
    std::function<void()> act;
    QString text;
  };
  // Each step is traced by its name, and texts are compared as std::string so that a mismatch
  // prints the Japanese text readably.
  void run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.act();
      EXPECT_EQ(told().toStdString(), step.text.toStdString());
    }
  }
};

TEST_F(AnnouncementsTest, ALoadIsToldAndNothingTheWindowDoesItselfIsTold) {
  // The load text being the last one told proves that the boxes the load set by itself announced
  // nothing.
  EXPECT_EQ(told(), QStringLiteral("「%1」を読み込みました。").arg(title()))
      << "the load set every box itself: no singer was switched by anyone";
}

TEST_F(AnnouncementsTest, SingersAndStagePositionsByKeyMouseAndAssistiveAction) {
  // The same "singer on/off" and "singer position" texts are expected whether a key, a click or an
  // assistive toggle made the change; Down on a stage button moves it one position and tells the
  // new one.
  run({
      {"1", [&] { key(Qt::Key_1); }, QStringLiteral("琴音 オン")},
      {"1 again", [&] { key(Qt::Key_1); }, QStringLiteral("琴音 オフ")},
      {"0, the tenth", [&] { key(Qt::Key_0); }, QStringLiteral("瑠璃 オン")},
      {"a click", [&] { window_->track_box(2)->click(); }, QStringLiteral("みどり オン")},
      {"an assistive toggle", [&] { toggle_by_assistive_action(window_->track_box(1)); }, QStringLiteral("ゆかり オン")},
      {"the accompaniment", [&] { window_->track_box(kAccompanimentLeft)->click(); }, QStringLiteral("伴奏(左) オフ")},
      {"a stage button clicked", [&] { window_->stage_button(0, StagePosition::Left)->click(); },
       QStringLiteral("琴音 左")},
      {"Down on it", [&] { QTest::keyClick(window_->stage_button(0, StagePosition::Left), Qt::Key_Down); },
       QStringLiteral("琴音 中")},
      {"an assistive toggle on a stage button",
       [&] { toggle_by_assistive_action(window_->stage_button(9, StagePosition::Right)); }, QStringLiteral("瑠璃 右")},
  });
}

TEST_F(AnnouncementsTest, PlayPauseResumeStopAndThePauseShown) {
  QLabel* paused = window_->pause_label();
  ASSERT_NE(paused, nullptr);
  EXPECT_EQ(paused->objectName(), QStringLiteral("PauseLabel"));
  EXPECT_FALSE(paused->isVisible());
  // P while stopped must not show the pause label.
  key(Qt::Key_P);
  EXPECT_FALSE(paused->isVisible()) << "stopped: nothing to pause";

  run({{"Space", [&] { key(Qt::Key_Space); }, QStringLiteral("再生")},
       {"P", [&] { key(Qt::Key_P); }, QStringLiteral("一時停止")}});
  EXPECT_TRUE(paused->isVisible());
  EXPECT_EQ(paused->text(), QStringLiteral("一時停止中"));
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(paused);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("一時停止中")) << "a screen reader reads it there";
  EXPECT_FALSE(accessible->state().invisible);
  EXPECT_EQ(window_->play_button()->text(), QStringLiteral("再生")) << "the captions stay";
  EXPECT_EQ(window_->stop_button()->text(), QStringLiteral("停止"));

  run({{"P again", [&] { key(Qt::Key_P); }, QStringLiteral("再開")}});
  EXPECT_FALSE(paused->isVisible());
  key(Qt::Key_P);
  ASSERT_TRUE(paused->isVisible());
  // Space stops playback even while paused, and stopping hides the pause label.
  run({{"Space stops, paused or not", [&] { key(Qt::Key_Space); }, QStringLiteral("停止")}});
  EXPECT_FALSE(paused->isVisible()) << "gone at stop";
  run({{"Play clicked", [&] { window_->play_button()->click(); }, QStringLiteral("再生")},
       {"Stop clicked", [&] { window_->stop_button()->click(); }, QStringLiteral("停止")}});

  // Paused when the song is moved past its end: the end is told, and the pause is gone.
  key(Qt::Key_Space);
  key(Qt::Key_P);
  ASSERT_TRUE(paused->isVisible());
  // Three Right presses move past the song's end while paused: the end text replaces the seek
  // text, and the pause label hides.
  for (int i = 0; i < 3; ++i) key(Qt::Key_Right);
  EXPECT_EQ(told(), QStringLiteral("曲が終わりました。"));
  EXPECT_FALSE(paused->isVisible());
}

// Shown, the pause word sits whole in the window and covers nothing.
TEST_F(AnnouncementsTest, ThePauseWordCoversNothingOfTheWindow) {
  window_->play_button()->click();
  key(Qt::Key_P);
  QLabel* paused = window_->pause_label();
  ASSERT_TRUE(paused->isVisible());
  EXPECT_EQ(paused->parentWidget(), window_.get());
  // The label must lie inside the window, be wide and tall enough for its own text in its own
  // font, and overlap no visible direct child.
  EXPECT_TRUE(window_->rect().contains(paused->geometry()));
  EXPECT_LE(QFontMetrics(paused->font()).horizontalAdvance(paused->text()), paused->width());
  EXPECT_LE(QFontMetrics(paused->font()).height(), paused->height());
  for (QWidget* other : window_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (other == paused || !other->isVisible()) continue;
    EXPECT_FALSE(paused->geometry().intersects(other->geometry())) << other->objectName().toStdString();
  }
}

TEST_F(AnnouncementsTest, WhereASeekLandedByKeyMouseAndAssistiveAction) {
  SeekBar* bar = window_->seek_bar();
  // Right moves 5 s and Shift+Right 1 s: 0:00 to 0:05, then 0:06; Left gives 0:01, and Left again
  // stops at 0:00. The click at 8.5 s is told as 0:08, so seconds are cut down, not rounded.
  run({
      {"→", [&] { key(Qt::Key_Right); }, QStringLiteral("0:05 へ")},
      {"Shift+→", [&] { key(Qt::Key_Right, Qt::ShiftModifier); }, QStringLiteral("0:06 へ")},
      {"←", [&] { key(Qt::Key_Left); }, QStringLiteral("0:01 へ")},
      {"← before the start", [&] { key(Qt::Key_Left); }, QStringLiteral("0:00 へ")},
      {"Home", [&] { key(Qt::Key_Right); key(Qt::Key_Home); }, QStringLiteral("0:00 へ")},
      {"a click on the bar",
       [&] { QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->pixel_of(8 * kSecond + kSecond / 2), bar->height() / 2)); },
       QStringLiteral("0:08 へ")},
      {"the bar's value set by assistive software",
       [&] { QAccessible::queryAccessibleInterface(bar)->valueInterface()->setCurrentValue(qlonglong(3 * kSecond)); },
       QStringLiteral("0:03 へ")},
  });
  // Playing, the same; past the end, the end is what is heard last.
  window_->play_button()->click();
  // From 0:03, Right lands at 0:08; the next Right passes the end, so the end text is what is told
  // last.
  run({{"→ playing", [&] { key(Qt::Key_Right); }, QStringLiteral("0:08 へ")},
       {"→ past the end", [&] { key(Qt::Key_Right); }, QStringLiteral("曲が終わりました。")}});
}

// Through the stretcher the position heard lags the tracks by its delay,
// and catches up with a seek only once the stretcher has run: the seek is
// told where it landed all the same.
TEST_F(AnnouncementsTest, ASeekWhileStretchingIsToldWhereItLandedNotWhereTheEarStillIs) {
  // Four [ presses lower the tempo, so playback runs through the stretcher; the 8192 rendered
  // frames let it run before the assertion that the device follows it.
  for (int i = 0; i < 4; ++i) key(Qt::Key_BracketLeft);
  window_->play_button()->click();
  render_level(8192);
  ASSERT_TRUE(session_.mixer.device()->follows_stretcher());
  key(Qt::Key_Right);
  EXPECT_EQ(told().toStdString(), "0:05 へ");
  key(Qt::Key_Home);
  EXPECT_EQ(told().toStdString(), "0:00 へ");
}

TEST_F(AnnouncementsTest, TheLoopsStepsAndARefusalWithItsReason) {
  SeekBar* bar = window_->seek_bar();
  run({
      {"L sets A", [&] { key(Qt::Key_Right, Qt::ShiftModifier); key(Qt::Key_Right, Qt::ShiftModifier); key(Qt::Key_L); },
       QStringLiteral("A 点 0:02")},
      {"L sets B too soon",
       [&] {
         // 2.3 s is only 0.3 s after A, under the 0.5 s minimum, so L refuses and tells the
         // reason.
         session_.mixer.seek_to_frame(2 * kSecond + kSecond * 3 / 10);
         key(Qt::Key_L);
       },
       QStringLiteral("ループにできません: 短すぎます (0.5 秒未満)")},
      {"L sets B before A", [&] { key(Qt::Key_Left, Qt::ShiftModifier); key(Qt::Key_L); },
       QStringLiteral("ループにできません: B が A より前です")},
      {"L sets B", [&] { key(Qt::Key_Right); key(Qt::Key_L); }, QStringLiteral("ループ 0:02 から 0:06")},
      {"L clears", [&] { key(Qt::Key_L); }, QStringLiteral("ループ解除")},
      {"the menu sets A", [&] { key(Qt::Key_Home); bar->set_a_action()->trigger(); }, QStringLiteral("A 点 0:00")},
      {"the menu sets B", [&] { key(Qt::Key_Right); bar->set_b_action()->trigger(); },
       QStringLiteral("ループ 0:00 から 0:05")},
      {"the menu moves A past B", [&] { key(Qt::Key_Right); bar->set_a_action()->trigger(); },
       QStringLiteral("ループにできません: B が A より前です")},
      {"the menu clears", [&] { bar->clear_loop_action()->trigger(); }, QStringLiteral("ループ解除")},
  });
  EXPECT_FALSE(session_.mixer.loop());
}

TEST_F(AnnouncementsTest, TempoAndKeyInForceAndBothReset) {
  QSpinBox* tempo = window_->tempo_box();
  run({
      {"[ four times: what is in force at the end", [&] { for (int i = 0; i < 4; ++i) key(Qt::Key_BracketLeft); },
       QStringLiteral("テンポ 80 %")},
      {"]", [&] { key(Qt::Key_BracketRight); }, QStringLiteral("テンポ 85 %")},
      {"=", [&] { key(Qt::Key_Equal); }, QStringLiteral("キー +1")},
      {"- twice", [&] { key(Qt::Key_Minus); key(Qt::Key_Minus); }, QStringLiteral("キー -1")},
      {"+", [&] { key(Qt::Key_Plus, Qt::ShiftModifier); }, QStringLiteral("キー 0")},
      {"Backspace", [&] { key(Qt::Key_Backspace); }, QStringLiteral("テンポ 100 %、キー 0 に戻しました")},
      {"the box's own arrow", [&] { tempo->stepUp(); }, QStringLiteral("テンポ 105 %")},
      {"a number typed and Enter",
       [&] {
         // Focuses the box, selects its text with Ctrl+A, types 120 and commits it with Return.
         tempo->setFocus();
         QTest::keyClick(tempo, Qt::Key_A, Qt::ControlModifier);
         QTest::keyClicks(tempo, "120");
         QTest::keyClick(tempo, Qt::Key_Return);
       },
       QStringLiteral("テンポ 120 %")},
      {"] at the top still answers", [&] { for (int i = 0; i < 8; ++i) key(Qt::Key_BracketRight); },
       QStringLiteral("テンポ 150 %")},
  });
  // The mixer must hold the same tempo and key that were last told.
  EXPECT_EQ(session_.mixer.tempo_key(), (sound::TempoKey{150, 0}));
}

TEST_F(AnnouncementsTest, TheSongsEnd) {
  window_->play_button()->click();
  // Seeks 512 frames before the end and renders 2048, so playback crosses the end; the test waits
  // until the position timer stops.
  session_.mixer.seek_to_frame(kLongSongFrames - 512);
  render_level(2048);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->position_timer()->isActive(); }, 5000));
  EXPECT_EQ(told(), QStringLiteral("曲が終わりました。"));
}

// The save dialog answers with a file in the work folder.
class SaveTo : public FakeDialogs {
 public:
  explicit SaveTo(QString path) : path_(std::move(path)) {}
  std::optional<SaveChoice> choose_save_file(QWidget*, const QString&, const QString&, const QStringList& types,
                                             const QString&) override {
    // Answers every save dialog with the fixed path and the first file type offered.
    return SaveChoice{path_, types.first(), false};
  }

 private:
  QString path_;
};

TEST_F(AnnouncementsTest, ASaveFinishedFailedOrCancelled) {
  const QString path = QString::fromStdString((work_.path() / "mix.wav").string());
  SaveTo dialogs(path);
  auto* saver = window_->findChild<MixSaver*>(QStringLiteral("MixSaver"));
  ASSERT_NE(saver, nullptr);
  struct Case {
    const char* what;
    MixSaveJob job;
    QString text;
  };
  // The three jobs write the real file, fail with an error, or call saver->cancel() from inside
  // the job before returning an error; each outcome expects its own text.
  const std::vector<Case> cases = {
      {"finished", write_mix_file, QStringLiteral("「mix.wav」に保存しました。")},
      {"failed",
       [](const MixSaveRequest& request, const SaveProgress&, const std::atomic<bool>&) -> ErrorOr<void> {
         return Error::at(request.path, "the disk is full");
       },
       QStringLiteral("「mix.wav」に保存できませんでした。")},
      {"cancelled",
       [saver](const MixSaveRequest& request, const SaveProgress&, const std::atomic<bool>&) -> ErrorOr<void> {
         saver->cancel();
         return Error::at(request.path, "cancelled");
       },
       QStringLiteral("保存を取り消しました。")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    saver->set_job(c.job);
    saver->save_action()->trigger();
    // The wait lasts until saving has ended and the matching text has been told, up to 10 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !saver->saving() && told() == c.text; }, 10000)) << told().toStdString();
  }
}

// The output goes away mid-song and comes back: both are told.
TEST_F(PlayerWindowTest, TheOutputLostAndBackAreTold) {
  // Every track is 20 s long, so the song is still playing throughout the outage and its recovery.
  write_song("song_ame", song0_level, [](int) { return int64_t(kRateHz) * 20; });
  auto device = std::make_shared<FakeDeviceControl>();
  sound::DeviceOptions options;
  // A 100 ms retry interval and a 600 ms stall limit let loss and return be noticed within the 2 s
  // and 4 s waits below.
  options.output_timings.retry_interval = std::chrono::milliseconds(100);
  options.output_timings.stall_limit = std::chrono::milliseconds(600);
  session_.mixer.open_device(options, std::make_unique<FakeBackend>(device));
  show_window(/*offline=*/false);
  ASSERT_TRUE(session_.mixer.device()->wait_for_first_output_try(std::chrono::seconds(2)));
  choose(0);
  window_->play_button()->click();
  // Marking the fake device unavailable and stopped makes the output appear lost.
  device->available = false;
  device->stopped = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->announcer()->last() == QStringLiteral("サウンド出力が失われました。"); }, 2000))
      << window_->announcer()->last().toStdString();
  device->available = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->announcer()->last() == QStringLiteral("サウンド出力が戻りました。"); }, 4000))
      << window_->announcer()->last().toStdString();
  window_->stop_button()->click();
}

TEST(AnnouncementTexts, EveryTextIsWrittenOnce) {
  QSet<QString> seen;
  // Each value in kAllTold must give a nonempty text that no other value gives, so every text
  // heard names only one event.
  for (texts::Told what : texts::kAllTold) {
    const QString text = texts::told(what);
    EXPECT_FALSE(text.isEmpty()) << int(what);
    EXPECT_FALSE(seen.contains(text)) << text.toStdString() << " says two things";
    seen.insert(text);
  }
}

}  // namespace
}  // namespace lumetta::testing
