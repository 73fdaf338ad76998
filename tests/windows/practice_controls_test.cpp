// The player window's practice controls, in-process on an offline device:
// the seek keys and the seek bar land where asked (read back from the mixer
// and from what the device plays), P pauses and resumes on one frame, L sets
// and clears an A-B loop and a refused one changes nothing, the tempo and key
// keys and boxes set the mixer, and the new controls sit only where the
// layout had room.
#include <QAction>
#include <QMouseEvent>
#include <QSpinBox>

#include "tests/windows/player_window_fixture.h"
#include "windows/seek_bar.h"
#include "windows/time_text.h"

namespace lumetta::testing {
namespace {

constexpr uint64_t kBytesPerFrame = 2;  // the fixture's tracks: 16-bit mono

class PracticeControlsTest : public LongSongWindowTest {
 protected:
  void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier, QWidget* to = nullptr) {
    QTest::keyClick(to ? to : window_.get(), k, modifiers);
  }
  // Where the mixer stands, and the window shows it (CurrentPosition in bytes, the bar in frames).
  void expect_at(int64_t frame) {
    EXPECT_EQ(session_.mixer.position_frames(), frame);
    EXPECT_EQ(window_->current_position_label()->text(), QString::number(uint64_t(frame) * kBytesPerFrame));
    EXPECT_EQ(window_->seek_bar()->value(), frame);
  }
  // Plays `frames` on the device and checks that the song moved by exactly that.
  void expect_plays_on_from(int64_t frame, int64_t frames = 2048) {
    render_level(frames);
    EXPECT_EQ(session_.mixer.position_frames(), frame + frames);
  }
  SeekBar* bar() const { return window_->seek_bar(); }
  QString marks() const { return window_->loop_marks_label()->text(); }
  QString loop_word() const { return window_->loop_label()->text(); }
};

// ---- Seek ----

TEST_F(PracticeControlsTest, SeekKeysLandWhereAskedStoppedOrPlaying) {
  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int64_t lands_at;  // from the start, stopped
    int64_t moves_by;  // from where the song is heard, playing (Home: to 0)
  };
  const std::vector<Step> steps = {
      {Qt::Key_Right, Qt::NoModifier, 5 * kSecond, 5 * kSecond},
      {Qt::Key_Right, Qt::NoModifier, 10 * kSecond, 5 * kSecond},
      {Qt::Key_Left, Qt::ShiftModifier, 9 * kSecond, -kSecond},
      {Qt::Key_Left, Qt::NoModifier, 4 * kSecond, -5 * kSecond},
      {Qt::Key_Left, Qt::NoModifier, 0, -5 * kSecond},  // not before the start
      {Qt::Key_Right, Qt::ShiftModifier, 1 * kSecond, kSecond},
      {Qt::Key_Right, Qt::ShiftModifier, 2 * kSecond, kSecond},
      {Qt::Key_Home, Qt::NoModifier, 0, 0},
  };
  // Stopped: each seek sets where Play starts.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.lands_at);
    key(step.key, step.modifiers);
    expect_at(step.lands_at);
    EXPECT_EQ(state(), kStopped);
  }
  key(Qt::Key_Right);
  window_->play_button()->click();
  expect_plays_on_from(5 * kSecond);
  key(Qt::Key_Home);
  expect_plays_on_from(0);

  // Playing: each seek moves on from where the song is heard.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.lands_at);
    const int64_t from = session_.mixer.position_frames();
    key(step.key, step.modifiers);
    const int64_t expected = step.key == Qt::Key_Home ? 0 : std::max<int64_t>(0, from + step.moves_by);
    expect_at(expected);
    EXPECT_EQ(state(), kPlaying);
    expect_plays_on_from(expected);
  }
}

TEST_F(PracticeControlsTest, ASeekPastTheEndEndsTheSongAsReachingTheEndDoes) {
  // What a song that plays to its end leaves in the window.
  window_->play_button()->click();
  session_.mixer.seek_to_frame(kLongSongFrames - 512);
  render_level(2048);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->position_timer()->isActive(); }, 5000));
  const WindowState natural_state = state();
  const QString natural_label = window_->current_position_label()->text();
  const int natural_bar = bar()->value();
  ASSERT_EQ(natural_label, QString::number(uint64_t(kLongSongFrames) * kBytesPerFrame));

  for (bool playing : {true, false}) {
    SCOPED_TRACE(playing ? "playing" : "stopped");
    key(Qt::Key_Home);
    key(Qt::Key_Right);
    key(Qt::Key_Right);
    if (playing) window_->play_button()->click();
    key(Qt::Key_Right, Qt::ShiftModifier);
    key(Qt::Key_Right);  // 16 s into a 12 s song
    EXPECT_EQ(state(), natural_state);
    EXPECT_EQ(window_->current_position_label()->text(), natural_label);
    if (playing) {
      EXPECT_EQ(bar()->value(), natural_bar);
    }
    // Play starts the song again from its start.
    window_->play_button()->click();
    expect_plays_on_from(0);
    window_->stop_button()->click();
  }
}

TEST_F(PracticeControlsTest, AClickOnTheSeekBarJumpsToThePointClickedAndADragSeeksWhenLetGo) {
  // One pixel of the bar is this many frames: a click lands within it.
  const int64_t frames_per_pixel = kLongSongFrames / (bar()->width() / 2) + 1;
  window_->play_button()->click();
  render_level(1000);
  for (int64_t target : {8 * kSecond, 2 * kSecond, 11 * kSecond}) {
    SCOPED_TRACE(target);
    QTest::mouseClick(bar(), Qt::LeftButton, {}, QPoint(bar()->pixel_of(target), bar()->height() / 2));
    EXPECT_NEAR(double(session_.mixer.position_frames()), double(target), double(frames_per_pixel));
    EXPECT_EQ(bar()->value(), session_.mixer.position_frames());
    EXPECT_TRUE(bar()->toolTip().startsWith(minutes_and_seconds(session_.mixer.position_frames(), kRateHz) +
                                            QStringLiteral(" / 0:12")))
        << bar()->toolTip().toStdString();
  }

  // A drag: nothing moves until the button is let go, then the song goes there.
  const int64_t before = session_.mixer.position_frames();
  const int y = bar()->height() / 2;
  auto send = [this, y](QEvent::Type type, int x, Qt::MouseButtons held) {
    const QPointF at(x, y);
    QMouseEvent event(type, at, bar()->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(bar(), &event);
  };
  send(QEvent::MouseButtonPress, bar()->pixel_of(before), Qt::LeftButton);
  send(QEvent::MouseMove, bar()->pixel_of(3 * kSecond), Qt::LeftButton);
  send(QEvent::MouseMove, bar()->pixel_of(5 * kSecond), Qt::LeftButton);
  EXPECT_EQ(session_.mixer.position_frames(), before) << "no seek while dragging";
  render_level(256);
  EXPECT_TRUE(bar()->isSliderDown());
  EXPECT_NEAR(double(bar()->position_frame()), double(5 * kSecond), double(frames_per_pixel)) << "the bar holds the drag";
  send(QEvent::MouseButtonRelease, bar()->pixel_of(5 * kSecond), Qt::NoButton);
  EXPECT_NEAR(double(session_.mixer.position_frames()), double(5 * kSecond), double(frames_per_pixel));
}

// ---- Pause ----

TEST_F(PracticeControlsTest, PPausesAndResumesOnTheSameFrame) {
  key(Qt::Key_P);  // stopped: nothing to pause
  EXPECT_FALSE(session_.mixer.is_paused());
  window_->play_button()->click();
  render_level(3000);
  key(Qt::Key_P);
  EXPECT_TRUE(session_.mixer.is_paused());
  EXPECT_EQ(state(), kPlaying) << "paused is still playing: Stop stops and rewinds";
  render_level(512);  // past the fade
  const int64_t paused_at = session_.mixer.position_frames();
  render_level(4096);
  EXPECT_EQ(session_.mixer.position_frames(), paused_at) << "nothing moves while paused";
  key(Qt::Key_P);
  EXPECT_FALSE(session_.mixer.is_paused());
  expect_plays_on_from(paused_at);

  // A seek while paused moves where resume starts.
  key(Qt::Key_P);
  render_level(512);
  key(Qt::Key_Home);
  key(Qt::Key_P);
  expect_plays_on_from(0);

  key(Qt::Key_Space);
  EXPECT_EQ(state(), kStopped);
  EXPECT_EQ(session_.mixer.position_frames(), 0);
}

// ---- The A-B loop ----

TEST_F(PracticeControlsTest, LSetsAThenBThenClearsAndTheSongLoops) {
  key(Qt::Key_Right, Qt::ShiftModifier);
  key(Qt::Key_Right, Qt::ShiftModifier);
  key(Qt::Key_L);
  EXPECT_EQ(window_->loop_start_awaiting_end(), 2 * kSecond);
  EXPECT_FALSE(session_.mixer.loop());
  EXPECT_EQ(marks(), QStringLiteral("A 0:02"));
  EXPECT_EQ(bar()->loop_a(), 2 * kSecond);
  EXPECT_FALSE(bar()->loop_b());

  key(Qt::Key_Right);  // 7 s
  key(Qt::Key_L);
  ASSERT_TRUE(session_.mixer.loop());
  EXPECT_EQ(*session_.mixer.loop(), (LoopRange{2 * kSecond, 7 * kSecond}));
  EXPECT_EQ(marks(), QStringLiteral("A 0:02\nB 0:07"));
  EXPECT_EQ(bar()->loop_b(), 7 * kSecond);
  EXPECT_TRUE(loop_word().isEmpty());

  // Playing from just before B: the song wraps to A instead of going on.
  key(Qt::Key_Left, Qt::ShiftModifier);  // 6 s
  window_->play_button()->click();
  render_level(2 * kSecond);
  const int64_t at = session_.mixer.position_frames();
  EXPECT_GE(at, 2 * kSecond);
  EXPECT_LT(at, 7 * kSecond);
  EXPECT_NEAR(double(at), double(3 * kSecond), double(kSecond) / 100);

  key(Qt::Key_L);
  EXPECT_FALSE(session_.mixer.loop());
  EXPECT_FALSE(window_->loop_start_awaiting_end());
  EXPECT_EQ(marks(), QString());
  EXPECT_FALSE(bar()->loop_a());

  // The bar's context menu offers the same steps, each when it means something.
  EXPECT_FALSE(bar()->set_b_action()->isEnabled());
  EXPECT_FALSE(bar()->clear_loop_action()->isEnabled());
  key(Qt::Key_Home);
  bar()->set_a_action()->trigger();
  EXPECT_TRUE(bar()->set_b_action()->isEnabled());
  key(Qt::Key_Right);
  bar()->set_b_action()->trigger();
  ASSERT_TRUE(session_.mixer.loop());
  EXPECT_EQ(session_.mixer.loop()->b_frame - session_.mixer.loop()->a_frame, 5 * kSecond);
  bar()->clear_loop_action()->trigger();
  EXPECT_FALSE(session_.mixer.loop());

  // A new song starts with no loop and no A awaiting its B.
  key(Qt::Key_L);
  choose(0);
  EXPECT_FALSE(window_->loop_start_awaiting_end());
  EXPECT_EQ(marks(), QString());
}

// A running loop is the old song's: the new one shows none, anywhere.
TEST_F(PracticeControlsTest, ANewSongShowsNoLoopOfTheOldOne) {
  key(Qt::Key_Right, Qt::ShiftModifier);
  key(Qt::Key_Right, Qt::ShiftModifier);
  key(Qt::Key_L);
  key(Qt::Key_Right);
  key(Qt::Key_L);
  ASSERT_EQ(marks(), QStringLiteral("A 0:02\nB 0:07"));
  choose(0);
  EXPECT_FALSE(session_.mixer.loop());
  EXPECT_EQ(marks(), QString());
  EXPECT_FALSE(bar()->loop_a());
  EXPECT_FALSE(bar()->loop_b());
  EXPECT_FALSE(bar()->clear_loop_action()->isEnabled());
}

TEST_F(PracticeControlsTest, ARefusedLoopIsToldInAWordAndChangesNothing) {
  struct Refused {
    const char* name;
    int64_t a_frame;
    int64_t b_frame;
    QString word;
  };
  const std::vector<Refused> cases = {
      {"B before A", 5 * kSecond, 3 * kSecond, QStringLiteral("B が A より前です")},
      {"B on A", 5 * kSecond, 5 * kSecond, QStringLiteral("B が A より前です")},
      {"shorter than half a second", 5 * kSecond, 5 * kSecond + kSecond * 4 / 10,
       QStringLiteral("短すぎます (0.5 秒未満)")},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    session_.mixer.seek_to_frame(c.a_frame);
    key(Qt::Key_L);
    session_.mixer.seek_to_frame(c.b_frame);
    key(Qt::Key_L);
    EXPECT_EQ(loop_word(), c.word);
    EXPECT_FALSE(window_->loop_label()->toolTip().isEmpty()) << "the mixer's reason, in full";
    EXPECT_FALSE(session_.mixer.loop());
    EXPECT_EQ(window_->loop_start_awaiting_end(), c.a_frame) << "A stays, waiting for a B that fits";
    EXPECT_EQ(marks(), QStringLiteral("A 0:05"));
    key(Qt::Key_L, Qt::NoModifier);  // still awaiting B: a third L tries B again, it does not clear
    EXPECT_EQ(window_->loop_start_awaiting_end(), c.a_frame);
    bar()->clear_loop_action()->trigger();
    EXPECT_TRUE(loop_word().isEmpty());
  }

  // Moving an end of a running loop past the other is refused the same way.
  ASSERT_TRUE(session_.mixer.set_loop(2 * kSecond, 4 * kSecond));
  session_.mixer.seek_to_frame(3 * kSecond);
  // (A seek inside the loop keeps it.)
  session_.mixer.seek_to_frame(6 * kSecond);
  bar()->set_a_action()->trigger();
  EXPECT_EQ(loop_word(), QStringLiteral("B が A より前です"));
  EXPECT_EQ(*session_.mixer.loop(), (LoopRange{2 * kSecond, 4 * kSecond}));
}

// ---- Tempo and key ----

TEST_F(PracticeControlsTest, TempoAndKeyKeysMoveTheBoxesAndTheMixer) {
  struct Press {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int tempo_percent;
    int key_semitones;
  };
  const std::vector<Press> presses = {
      {Qt::Key_BracketLeft, Qt::NoModifier, 95, 0}, {Qt::Key_BracketLeft, Qt::NoModifier, 90, 0},
      {Qt::Key_BracketRight, Qt::NoModifier, 95, 0}, {Qt::Key_Minus, Qt::NoModifier, 95, -1},
      {Qt::Key_Minus, Qt::NoModifier, 95, -2},       {Qt::Key_Equal, Qt::NoModifier, 95, -1},
      {Qt::Key_Plus, Qt::ShiftModifier, 95, 0},      {Qt::Key_Plus, Qt::ShiftModifier, 95, 1},
      {Qt::Key_Backspace, Qt::NoModifier, 100, 0},
  };
  for (const Press& p : presses) {
    SCOPED_TRACE(::testing::PrintToString(int(p.key)));
    key(p.key, p.modifiers);
    EXPECT_EQ(window_->tempo_box()->value(), p.tempo_percent);
    EXPECT_EQ(window_->key_box()->value(), p.key_semitones);
    EXPECT_EQ(session_.mixer.tempo_key(), (sound::TempoKey{p.tempo_percent, p.key_semitones}));
  }
  // The ends hold: 150 % and +6 at most, 50 % and -6 at least.
  for (int i = 0; i < 30; ++i) {
    key(Qt::Key_BracketRight);
    key(Qt::Key_Equal);
  }
  EXPECT_EQ(session_.mixer.tempo_key(), (sound::TempoKey{150, 6}));
  EXPECT_EQ(window_->key_box()->text(), QStringLiteral("+6"));
  for (int i = 0; i < 30; ++i) {
    key(Qt::Key_BracketLeft);
    key(Qt::Key_Minus);
  }
  EXPECT_EQ(session_.mixer.tempo_key(), (sound::TempoKey{50, -6}));
  EXPECT_EQ(window_->tempo_box()->text(), QStringLiteral("50 %"));
}

TEST_F(PracticeControlsTest, TheBoxesSetTheMixerAndKeepTheKeysThatEditANumber) {
  QSpinBox* tempo = window_->tempo_box();
  QSpinBox* key_box = window_->key_box();
  tempo->setValue(80);
  key_box->setValue(-3);
  EXPECT_EQ(session_.mixer.tempo_key(), (sound::TempoKey{80, -3}));

  // Typed into the key box: the minus sign and the digits are typing, not
  // the key and singer shortcuts; Enter takes it and hands the keyboard back.
  key_box->setFocus();
  QTest::keyClick(key_box, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(key_box, "-5");
  EXPECT_EQ(session_.mixer.tempo_key(), (sound::TempoKey{80, -3})) << "not before Enter";
  EXPECT_FALSE(window_->track_box(4)->isChecked()) << "5 was typed, not the singer's key";
  QTest::keyClick(key_box, Qt::Key_Return);
  EXPECT_EQ(session_.mixer.tempo_key(), (sound::TempoKey{80, -5}));
  EXPECT_FALSE(key_box->hasFocus());

  // Keys that edit no number are the window's, also from inside a box.
  tempo->setFocus();
  QTest::keyClick(tempo, Qt::Key_BracketRight);
  EXPECT_EQ(tempo->value(), 85);
  QTest::keyClick(tempo, Qt::Key_Space);
  EXPECT_EQ(state(), kPlaying);
  QTest::keyClick(tempo, Qt::Key_Space);
  EXPECT_EQ(state(), kStopped);
}

TEST_F(PracticeControlsTest, LeftAndRightSeekFromEveryControlButTheEditFields) {
  QRadioButton* centre = window_->stage_button(2, StagePosition::Centre);
  centre->setFocus();
  key(Qt::Key_Right, Qt::NoModifier, centre);
  EXPECT_EQ(session_.mixer.position_frames(), 5 * kSecond);
  EXPECT_TRUE(centre->isChecked()) << "the stage stays as it was";
  key(Qt::Key_Home, Qt::NoModifier, window_->play_button());
  EXPECT_EQ(session_.mixer.position_frames(), 0);
  key(Qt::Key_Right, Qt::ShiftModifier, bar());
  EXPECT_EQ(session_.mixer.position_frames(), kSecond);
  // The bar's own arrows (Up/Down) step it a second, and seek.
  key(Qt::Key_Up, Qt::NoModifier, bar());
  EXPECT_EQ(session_.mixer.position_frames(), 2 * kSecond);
  // In the tempo box Left and Right move the text cursor.
  window_->tempo_box()->setFocus();
  key(Qt::Key_Right, Qt::NoModifier, window_->tempo_box());
  EXPECT_EQ(session_.mixer.position_frames(), 2 * kSecond);
}

// ---- Tooltips and places ----

TEST_F(PracticeControlsTest, TooltipsTellTheTimeAndTheKeys) {
  EXPECT_TRUE(bar()->toolTip().startsWith(QStringLiteral("0:00 / 0:12\n"))) << bar()->toolTip().toStdString();
  key(Qt::Key_Right);
  key(Qt::Key_Right);
  key(Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_TRUE(bar()->toolTip().startsWith(QStringLiteral("0:11 / 0:12\n"))) << bar()->toolTip().toStdString();
  struct Tip {
    QWidget* widget;
    QStringList mentions;
  };
  for (const Tip& tip : {Tip{bar(), {"Shift", "Home", "P ", "L "}},
                         Tip{window_->tempo_box(), {"[", "]", "Backspace"}},
                         Tip{window_->key_box(), {"-", "=", "+", "Backspace"}},
                         Tip{window_->loop_marks_label(), {"L "}}}) {
    SCOPED_TRACE(tip.widget->objectName().toStdString());
    for (const QString& mention : tip.mentions) EXPECT_TRUE(tip.widget->toolTip().contains(mention)) << mention.toStdString();
  }
}

TEST_F(PracticeControlsTest, TheNewControlsSitOnlyInTheRoomTheLayoutLeft) {
  const qreal dpi = window_->logicalDpiX();
  auto px = [dpi](const QRect& twips) { return twips_to_pixels(twips, dpi); };
  // The strip between the song list and Play, and the left column under EndPosition.
  const std::vector<QRect> room = {px({120, 700, 1095, 460}), px({120, 4300, 1095, 2795})};
  const QStringList names = {"SeekBar", "LoopCaption", "LoopMarks", "LoopLabel",
                             "TempoCaption", "TempoBox", "KeyCaption", "KeyBox"};
  QList<QWidget*> added;
  for (const QString& name : names) {
    auto* widget = window_->findChild<QWidget*>(name);
    ASSERT_NE(widget, nullptr) << name.toStdString();
    EXPECT_EQ(widget->parentWidget(), window_.get());
    EXPECT_TRUE(std::any_of(room.begin(), room.end(), [&](const QRect& r) { return r.contains(widget->geometry()); }))
        << name.toStdString() << " is outside the free room";
    added << widget;
  }
  // Nothing of the window's own overlaps them.
  for (QWidget* other : window_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (added.contains(other) || !other->isVisible()) continue;
    for (QWidget* widget : added)
      EXPECT_FALSE(widget->geometry().intersects(other->geometry()))
          << widget->objectName().toStdString() << " overlaps " << other->objectName().toStdString();
  }
  // The captions and the loop's texts are shown whole.
  for (const char* name : {"LoopCaption", "TempoCaption", "KeyCaption"}) {
    auto* label = window_->findChild<QLabel*>(name);
    EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()), label->width()) << name;
  }
  ASSERT_TRUE(session_.mixer.set_loop(2 * kSecond, 11 * kSecond));
  key(Qt::Key_L);  // clears
  key(Qt::Key_L);
  key(Qt::Key_Right);
  key(Qt::Key_L);
  QLabel* loop_marks = window_->loop_marks_label();
  for (const QString& line : loop_marks->text().split(u'\n'))
    EXPECT_LE(QFontMetrics(loop_marks->font()).horizontalAdvance(line), loop_marks->width()) << line.toStdString();
  EXPECT_LE(loop_marks->heightForWidth(loop_marks->width()), loop_marks->height());
  for (const QString& word : {QStringLiteral("B が A より前です"), QStringLiteral("短すぎます (0.5 秒未満)")}) {
    window_->loop_label()->setText(word);
    EXPECT_LE(window_->loop_label()->heightForWidth(window_->loop_label()->width()), window_->loop_label()->height())
        << word.toStdString();
  }
}

}  // namespace
}  // namespace lumetta::testing
