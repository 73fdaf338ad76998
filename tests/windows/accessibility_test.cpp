// What a screen reader reads of the windows and what an assistive action
// does, through Qt's accessibility interfaces in-process (no bus): the names,
// the tab order, the window's save action, a song chosen by its list item's
// action, and what is told as things happen. The bus itself is checked by
// tests/accessibility.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAction>
#include <QEvent>
#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QSpinBox>
#include <filesystem>

#include "tests/windows/player_window_fixture.h"
#include "windows/accessibility.h"
#include "windows/data_folder_window.h"
#include "windows/dialogs.h"
#include "windows/mix_saver.h"
#include "windows/seek_bar.h"

namespace lumetta::testing {
namespace {

const QStringList kSingers = {"琴音", "ゆかり", "みどり", "凛花", "詩乃", "結衣", "晴奈", "蓮", "彩葉", "瑠璃"};
const QStringList kStages = {"左", "中", "右"};

QAccessibleInterface* accessible(QObject* object) {
  QAccessibleInterface* interface = QAccessible::queryAccessibleInterface(object);
  EXPECT_NE(interface, nullptr) << object->objectName().toStdString();
  return interface;
}

QString name_of(QObject* object) { return accessible(object)->text(QAccessible::Name); }

// Counts the times a widget is shown: each show is what a screen reader
// speaks a notification for.
struct ShowsSeen : QObject {
  explicit ShowsSeen(QWidget* widget) { widget->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) ++count;
    return false;
  }
  int count = 0;
};

}  // namespace

// A singer's stage button by the singer's index and the position's (0 left, 1 centre, 2 right).
class PlayerWindowAccessibility : public PlayerWindowTest {
 protected:
  QRadioButton* stage(TrackIndex singer, int position) const {
    return window_->stage_button(singer, static_cast<StagePosition>(position));
  }
};

namespace {

TEST_F(PlayerWindowAccessibility, EveryControlIsNamedByWhatStandsBesideItAndKeepsItsCaption) {
  show_window();
  struct Case {
    QWidget* control;
    QString name;
  };
  std::vector<Case> cases = {
      {window_->song_list(), "選曲ファイル"},  // no song yet: its label (a song's title once chosen)
      {window_->song_list()->lineEdit(), "選曲ファイル"},
      {window_->lyrics_box(), "歌詞データ(サンプル)"},
      {window_->play_button(), "再生"},
      {window_->stop_button(), "停止"},
      {window_->current_position_label(), "CurrentPosition 00000"},
      {window_->end_position_label(), "EndPosition 00000"},
      {window_->track_box(kAccompanimentLeft), "伴奏(左)"},
      {window_->track_box(kAccompanimentRight), "伴奏(右)"},
      {window_->seek_bar(), "再生位置"},
      {window_->tempo_box(), "テンポ"},
      {window_->key_box(), "キー"},
  };
  for (int k = 1; k <= kSingerCount; ++k) {
    const QString singer = kSingers[k - 1];
    cases.push_back({window_->findChild<QGroupBox*>(QStringLiteral("Frame%1").arg(k)), singer});
    cases.push_back({window_->track_box(k - 1), singer});
    for (int i = 0; i < 3; ++i) cases.push_back({stage(k - 1, i), singer + u' ' + kStages[i]});
  }
  for (const Case& c : cases) {
    ASSERT_NE(c.control, nullptr);
    EXPECT_EQ(name_of(c.control), c.name) << c.control->objectName().toStdString();
  }
  // The captions stay as drawn.
  for (int k = 1; k <= kSingerCount; ++k)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stage(k - 1, i)->text(), kStages[i]);
  EXPECT_EQ(window_->current_position_label()->text(), QStringLiteral("00000"));
  // The keys are in the descriptions.
  EXPECT_TRUE(accessible(window_->play_button())->text(QAccessible::Description).contains(QStringLiteral("Space")));
  EXPECT_TRUE(accessible(window_->track_box(9))->text(QAccessible::Description).contains(QStringLiteral("(0 キー)")));
  EXPECT_TRUE(accessible(stage(0, 0))->text(QAccessible::Description).contains(QStringLiteral("↑ ↓")));
}

TEST_F(PlayerWindowAccessibility, PositionsReadWithTheirHeadingAsTheyChange) {
  write_song("song_ame", song0_level);
  show_window();
  choose(0);
  EXPECT_EQ(name_of(window_->end_position_label()), QStringLiteral("EndPosition ") + window_->end_position_label()->text());
  EXPECT_NE(window_->end_position_label()->text(), QStringLiteral("0"));
  window_->play_button()->click();
  render_level(kSongFrames + 512);  // past the end of every track
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->play_button()->isEnabled(); }, 5000)) << "the song ends";
  EXPECT_EQ(name_of(window_->current_position_label()), QStringLiteral("CurrentPosition ") + window_->current_position_label()->text());
  EXPECT_NE(window_->current_position_label()->text(), QStringLiteral("0"));
}

// The controls Tab reaches from the song list, in order, once round.
QStringList tab_round(QWidget* start) {
  QStringList visited;
  for (QWidget* w = start->nextInFocusChain(); w != start; w = w->nextInFocusChain()) {
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(start->window()) && w->isEnabled() && !w->focusProxy())
      visited << w->objectName();
  }
  return visited;
}

TEST_F(PlayerWindowAccessibility, TabFollowsReadingOrderAndStopsAtEachSingersChosenPosition) {
  write_song("song_ame", song0_level);
  show_window();
  choose(0);
  stage(1, 0)->click();  // singer 2 stands left now
  // Stop is off: passed by.
  QStringList expected = {"PracticePanelToggle", "SeekBar", "Command1", "TempoBox", "KeyBox", "Check1(10)", "Check1(11)"};
  for (int k = 1; k <= kSingerCount; ++k)
    expected << QStringLiteral("Check1(%1)").arg(k - 1) << QStringLiteral("Option%1(%2)").arg(k).arg(k == 2 ? 0 : 1);
  expected << "Text1";
  EXPECT_EQ(tab_round(window_->song_list()), expected);
  EXPECT_EQ(window_->focusPolicy() & Qt::TabFocus, 0) << "Tab never rests on the window itself";
}

// Up and Down move among one singer's stage buttons and choose as they go;
// the ends stay; Left and Right stay the window's seek keys.
TEST_F(PlayerWindowAccessibility, UpAndDownMoveAmongOneSingersStageButtons) {
  show_window();
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  stage(3, 1)->setFocus();
  struct Step {
    Qt::Key key;
    int position;
  };
  for (const Step& step : {Step{Qt::Key_Up, 0}, Step{Qt::Key_Up, 0}, Step{Qt::Key_Down, 1}, Step{Qt::Key_Down, 2},
                           Step{Qt::Key_Down, 2}, Step{Qt::Key_Left, 2}}) {
    QTest::keyClick(QApplication::focusWidget(), step.key);
    EXPECT_TRUE(stage(3, step.position)->hasFocus()) << step.key;
    EXPECT_TRUE(stage(3, step.position)->isChecked()) << step.key;
  }
  EXPECT_TRUE(stage(2, 1)->isChecked()) << "another singer's row is not touched";
}

TEST_F(PlayerWindowAccessibility, TheWindowOffersTheSaveAsAnActionWithItsKey) {
  show_window();
  QAccessibleInterface* window = accessible(window_.get());
  EXPECT_EQ(window->role(), QAccessible::Window);
  EXPECT_EQ(window->text(QAccessible::Name), QStringLiteral("Lumetta Music Player Ver 0.01"));
  QAccessibleActionInterface* actions = window->actionInterface();
  ASSERT_NE(actions, nullptr);
  const QString save = QStringLiteral("ミックスを保存...");
  EXPECT_TRUE(actions->actionNames().contains(save));
  EXPECT_EQ(actions->keyBindingsForAction(save), QStringList{QKeySequence(QKeySequence::Save).toString(QKeySequence::NativeText)});
  auto* saver = window_->findChild<MixSaver*>(QStringLiteral("MixSaver"));
  ASSERT_NE(saver, nullptr);
  EXPECT_EQ(accessible_action_name(saver->save_action()), save);
  EXPECT_TRUE(window_->actions().contains(saver->save_action()));
}

// Voice control chooses a song by its list item's action, which only
// selects the item: the song loads as from a click, once.
TEST_F(PlayerWindowAccessibility, ASongChosenByItsListItemsActionLoadsAsAClickDoes) {
  write_song("song_ame", song0_level);
  write_song("song_bls", song1_level);
  show_window();
  QAccessibleInterface* list = accessible(window_->song_list())->child(0);
  ASSERT_NE(list, nullptr);
  for (int s : {1, 0}) {
    SCOPED_TRACE(s);
    QAccessibleInterface* item = list->child(s);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->text(QAccessible::Name), QString::fromStdString(session_.catalogue.title(s)));
    ASSERT_TRUE(item->actionInterface());
    item->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->play_button()->isEnabled() && !window_->loading(); }, 10000));
    EXPECT_EQ(window_->song_list()->currentIndex(), s);
    EXPECT_EQ(session_.mixer.track_files()[0], session_.catalogue.track_file_name(s, 0));
    EXPECT_NE(window_->end_position_label()->text(), QStringLiteral("0"));
  }
  // While playing the list is off: an item chosen then is taken back.
  window_->play_button()->click();
  list->child(1)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  QCoreApplication::processEvents();
  EXPECT_EQ(window_->song_list()->currentIndex(), 0);
  EXPECT_FALSE(window_->loading());
  EXPECT_EQ(state(), kPlaying);
}

// A screen reader or voice control sets the seek bar's value: the song goes
// there, as a click on the bar sends it; the bar following the song is no seek.
TEST_F(PlayerWindowAccessibility, TheSeekBarsValueSetByAssistiveSoftwareSeeks) {
  write_song("song_ame", song0_level);
  show_window();
  choose(0);
  QAccessibleValueInterface* value = accessible(window_->seek_bar())->valueInterface();
  ASSERT_NE(value, nullptr);
  const int64_t target_frames = kSongFrames / 2;
  value->setCurrentValue(qlonglong(target_frames));
  EXPECT_EQ(session_.mixer.position_frames(), target_frames);
  EXPECT_EQ(value->currentValue().toLongLong(), target_frames);

  // Playing, the bar follows the song (at the reading pace of what a
  // screen reader is told) and asks for nothing.
  window_->play_button()->click();
  render_level(1000);
  QTest::qWait(50);
  const int64_t heard = session_.mixer.position_frames();
  EXPECT_GT(heard, target_frames);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window_->seek_bar()->value() == heard; }, 2000))
      << window_->seek_bar()->value() << " against " << heard;
  EXPECT_EQ(session_.mixer.position_frames(), heard) << "the bar following the song is no seek";
}

// What a screen reader speaks: a label of the notification role shown anew
// for each announcement, once the window has been quiet.
TEST_F(PlayerWindowAccessibility, ALoadAndTheSongsEndAreSpokenAsNotificationsShown) {
  write_song("song_ame", song0_level);
  show_window();
  auto* announcer = window_->findChild<Announcer*>();
  ASSERT_NE(announcer, nullptr);
  QWidget* label = announcer->label();
  ASSERT_EQ(label->objectName(), QStringLiteral("Announcement"));
  EXPECT_EQ(accessible(label)->role(), QAccessible::Notification);
  EXPECT_FALSE(label->isVisible()) << "nothing to say before the first announcement";

  const QString loaded = QStringLiteral("「%1」を読み込みました。").arg(QString::fromStdString(session_.catalogue.title(0)));
  ShowsSeen shows(label);
  choose(0);
  EXPECT_EQ(window_->accessibleDescription(), loaded) << "the window's status at once";
  ASSERT_TRUE(QTest::qWaitFor([&] { return shows.count > 0; }, 2000));
  EXPECT_TRUE(label->isVisible());
  EXPECT_EQ(accessible(label)->text(QAccessible::Name), loaded);

  window_->play_button()->click();
  render_level(kSongFrames + 512);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->play_button()->isEnabled(); }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return accessible(label)->text(QAccessible::Name).contains(QStringLiteral("曲が終わりました。")); }, 2000));
  EXPECT_GE(shows.count, 2) << "each announcement is a new show";
}

// Repeated announcements about one subject say the last once; others are kept.
TEST(Announcer, CoalescesBySubjectAndKeepsTheRest) {
  QWidget window;
  Announcer announcer(&window);
  window.show();
  ShowsSeen shows(announcer.label());
  for (const char* tempo : {"テンポ 95 %", "テンポ 90 %", "テンポ 85 %", "テンポ 80 %"})
    announcer.announce(QString::fromUtf8(tempo));
  announcer.announce(QStringLiteral("琴音 オン"));
  announcer.announce(QStringLiteral("キー -1"), QStringLiteral("key"));
  announcer.announce(QStringLiteral("キー 0"), QStringLiteral("key"));
  EXPECT_EQ(shows.count, 0) << "nothing spoken while keys still come";
  ASSERT_TRUE(QTest::qWaitFor([&] { return shows.count > 0; }, 2000));
  QTest::qWait(Announcer::kQuietMs + 50);
  EXPECT_EQ(shows.count, 1);
  EXPECT_EQ(accessible(announcer.label())->text(QAccessible::Name),
            QStringLiteral("テンポ 80 %。琴音 オン。キー 0"));
  EXPECT_EQ(announcer.last(), QStringLiteral("キー 0"));

  announcer.announce(QStringLiteral("テンポ 100 %"));
  announcer.flush();
  EXPECT_EQ(shows.count, 2) << "the same label, shown again";
  EXPECT_EQ(accessible(announcer.label())->text(QAccessible::Name), QStringLiteral("テンポ 100 %"));
}

TEST_F(PlayerWindowAccessibility, AFailedTrackIsToldByName) {
  write_song("song_ame", song0_level);
  ASSERT_TRUE(std::filesystem::remove(data_.path() / "song_ame00003.wav"));
  show_window();
  choose(0);
  EXPECT_TRUE(window_->accessibleDescription().contains(QStringLiteral("song_ame00003.wav")))
      << window_->accessibleDescription().toStdString();
}

// The data folder window: its box named by the label above it, in reading order.
TEST(DataFolderWindowAccessibility, TheBoxIsNamedByItsLabelAndTabFollowsReadingOrder) {
  Session session;
  DataFolderWindow window(session);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(name_of(window.folder_box()), window.prompt_label()->text());
  EXPECT_EQ(accessible(&window)->role(), QAccessible::Window);
  EXPECT_EQ(tab_round(window.folder_box()), (QStringList{"Command1", "Command2"}));
}

// The real notice: an alert a screen reader reads out, closed by Esc.
TEST(NoticeAccessibility, TheNoticeIsAnAlertThatEscCloses) {
  QWidget parent;
  parent.show();
  Dialogs real;
  real.notice(&parent, QStringLiteral("サウンド出力が失われました。"));
  auto* box = parent.findChild<QMessageBox*>();
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
  EXPECT_EQ(accessible(box)->role(), QAccessible::AlertMessage);
  QPointer<QMessageBox> alive(box);
  QTest::keyClick(box, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !alive || !alive->isVisible(); }, 2000));
}

}  // namespace
}  // namespace lumetta::testing
