// What a screen reader reads of the windows and what an assistive action
// does, through Qt's accessibility interfaces in-process (no bus): the names,
// the tab order, the window's save action, a song chosen by its list item's
// action, and what is told as things happen. The bus itself is checked by
// tests/accessibility.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAction>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <filesystem>

#include "tests/windows/form1_fixture.h"
#include "windows/accessibility.h"
#include "windows/data_folder_window.h"
#include "windows/dialogs.h"
#include "windows/mix_saver.h"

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

TEST_F(Form1Test, EveryControlIsNamedByWhatStandsBesideItAndKeepsItsCaption) {
  show_form();
  struct Case {
    QWidget* control;
    QString name;
  };
  std::vector<Case> cases = {
      {form_->Combo1(), "選曲ファイル"},  // no song yet: its label (a song's title once chosen)
      {form_->Combo1()->lineEdit(), "選曲ファイル"},
      {form_->Text1(), "歌詞データ(サンプル)"},
      {form_->Command1(), "再生"},
      {form_->Command2(), "停止"},
      {form_->Label(2), "CurrentPosition 00000"},
      {form_->Label(3), "EndPosition 00000"},
      {form_->Check1(kAccompanimentLeft), "伴奏(左)"},
      {form_->Check1(kAccompanimentRight), "伴奏(右)"},
  };
  for (int k = 1; k <= kSingerCount; ++k) {
    const QString singer = kSingers[k - 1];
    cases.push_back({form_->findChild<QGroupBox*>(QStringLiteral("Frame%1").arg(k)), singer});
    cases.push_back({form_->Check1(k - 1), singer});
    for (int i = 0; i < 3; ++i) cases.push_back({form_->Option(k, i), singer + u' ' + kStages[i]});
  }
  for (const Case& c : cases) {
    ASSERT_NE(c.control, nullptr);
    EXPECT_EQ(name_of(c.control), c.name) << c.control->objectName().toStdString();
  }
  // The captions stay as drawn.
  for (int k = 1; k <= kSingerCount; ++k)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(form_->Option(k, i)->text(), kStages[i]);
  EXPECT_EQ(form_->Label(2)->text(), QStringLiteral("00000"));
  // The keys are in the descriptions.
  EXPECT_TRUE(accessible(form_->Command1())->text(QAccessible::Description).contains(QStringLiteral("Space")));
  EXPECT_TRUE(accessible(form_->Check1(9))->text(QAccessible::Description).contains(QStringLiteral("(0 キー)")));
  EXPECT_TRUE(accessible(form_->Option(1, 0))->text(QAccessible::Description).contains(QStringLiteral("矢印")));
}

TEST_F(Form1Test, PositionsReadWithTheirHeadingAsTheyChange) {
  write_song("song_ame", song0_level);
  show_form();
  choose(0);
  EXPECT_EQ(name_of(form_->Label(3)), QStringLiteral("EndPosition ") + form_->Label(3)->text());
  EXPECT_NE(form_->Label(3)->text(), QStringLiteral("0"));
  form_->Command1()->click();
  render_level(kSongFrames + 512);  // past the end of every track
  ASSERT_TRUE(QTest::qWaitFor([&] { return form_->Command1()->isEnabled(); }, 5000)) << "the song ends";
  EXPECT_EQ(name_of(form_->Label(2)), QStringLiteral("CurrentPosition ") + form_->Label(2)->text());
  EXPECT_NE(form_->Label(2)->text(), QStringLiteral("0"));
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

TEST_F(Form1Test, TabFollowsReadingOrderAndStopsAtEachSingersChosenPosition) {
  write_song("song_ame", song0_level);
  show_form();
  choose(0);
  form_->Option(2, 0)->click();  // singer 2 stands left now
  QStringList expected = {"Command1", "Check1(10)", "Check1(11)"};  // Stop is off: passed by
  for (int k = 1; k <= kSingerCount; ++k)
    expected << QStringLiteral("Check1(%1)").arg(k - 1) << QStringLiteral("Option%1(%2)").arg(k).arg(k == 2 ? 0 : 1);
  expected << "Text1";
  EXPECT_EQ(tab_round(form_->Combo1()), expected);
  EXPECT_EQ(form_->focusPolicy() & Qt::TabFocus, 0) << "Tab never rests on the window itself";
}

TEST_F(Form1Test, TheWindowOffersTheSaveAsAnActionWithItsKey) {
  show_form();
  QAccessibleInterface* window = accessible(form_.get());
  EXPECT_EQ(window->role(), QAccessible::Window);
  EXPECT_EQ(window->text(QAccessible::Name), QStringLiteral("Lumetta Music Player Ver 0.01"));
  QAccessibleActionInterface* actions = window->actionInterface();
  ASSERT_NE(actions, nullptr);
  const QString save = QStringLiteral("ミックスを保存...");
  EXPECT_TRUE(actions->actionNames().contains(save));
  EXPECT_EQ(actions->keyBindingsForAction(save), QStringList{QKeySequence(QKeySequence::Save).toString(QKeySequence::NativeText)});
  auto* saver = form_->findChild<MixSaver*>(QStringLiteral("MixSaver"));
  ASSERT_NE(saver, nullptr);
  EXPECT_EQ(accessible_action_name(saver->save_action()), save);
  EXPECT_TRUE(form_->actions().contains(saver->save_action()));
}

// Voice control chooses a song by its list item's action, which only
// selects the item: the song loads as from a click, once.
TEST_F(Form1Test, ASongChosenByItsListItemsActionLoadsAsAClickDoes) {
  write_song("song_ame", song0_level);
  write_song("song_bls", song1_level);
  show_form();
  QAccessibleInterface* list = accessible(form_->Combo1())->child(0);
  ASSERT_NE(list, nullptr);
  for (int s : {1, 0}) {
    SCOPED_TRACE(s);
    QAccessibleInterface* item = list->child(s);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->text(QAccessible::Name), QString::fromStdString(shared_.catalogue.title(s)));
    ASSERT_TRUE(item->actionInterface());
    item->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    ASSERT_TRUE(QTest::qWaitFor([&] { return form_->Command1()->isEnabled() && !form_->loading(); }, 10000));
    EXPECT_EQ(form_->Combo1()->currentIndex(), s);
    EXPECT_EQ(shared_.mixer.TrackFiles()[0], shared_.catalogue.track_file_name(s, 0));
    EXPECT_NE(form_->Label(3)->text(), QStringLiteral("0"));
  }
  // While playing the list is off: an item chosen then is taken back.
  form_->Command1()->click();
  list->child(1)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  QCoreApplication::processEvents();
  EXPECT_EQ(form_->Combo1()->currentIndex(), 0);
  EXPECT_FALSE(form_->loading());
  EXPECT_EQ(state(), kPlaying);
}

TEST_F(Form1Test, ALoadAndTheSongsEndAreToldWhereTheKeyboardIs) {
  write_song("song_ame", song0_level);
  show_form();
  form_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  QComboBox* combo = form_->Combo1();
  ASSERT_TRUE(combo->hasFocus());
  const QString own = combo->accessibleDescription();
  const QString loaded = QStringLiteral("「%1」を読み込みました。").arg(QString::fromStdString(shared_.catalogue.title(0)));
  choose(0);
  EXPECT_EQ(form_->accessibleDescription(), loaded);
  EXPECT_EQ(accessible(combo)->text(QAccessible::Description), loaded) << "told on the control with the keyboard";
  form_->Command1()->setFocus();
  EXPECT_EQ(combo->accessibleDescription(), own) << "its own description back once the keyboard moves on";

  form_->Command1()->click();
  render_level(kSongFrames + 512);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form_->Command1()->isEnabled(); }, 5000));
  EXPECT_EQ(form_->accessibleDescription(), QStringLiteral("曲が終わりました。"));
}

TEST_F(Form1Test, AFailedTrackIsToldByName) {
  write_song("song_ame", song0_level);
  ASSERT_TRUE(std::filesystem::remove(data_.path() / "song_ame00003.wav"));
  show_form();
  choose(0);
  EXPECT_TRUE(form_->accessibleDescription().contains(QStringLiteral("song_ame00003.wav")))
      << form_->accessibleDescription().toStdString();
}

// The data folder window: its box named by the label above it, in reading order.
TEST(DataFolderWindowAccessibility, TheBoxIsNamedByItsLabelAndTabFollowsReadingOrder) {
  Module1 shared;
  Form2 window(shared);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(name_of(window.Text1), window.Label1->text());
  EXPECT_EQ(accessible(&window)->role(), QAccessible::Window);
  EXPECT_EQ(tab_round(window.Text1), (QStringList{"Command1", "Command2"}));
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
