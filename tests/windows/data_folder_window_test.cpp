// The data folder window with its dialogs replaced: what each button does
// with the box, the catalogue's folder and the probe file, and how the window hands over.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_dialogs.h"
#include "tests/support/wav_fixture.h"
#include "windows/data_folder_window.h"
#include "windows/player_window.h"

namespace lumetta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::FakeDialogs;

// The data folder window wired as the program's start-up wires it: an
// accepted folder opens the player window.
struct StartUp {
  explicit StartUp(Session& session) : window(session) {
    QObject::connect(&window, &DataFolderWindow::folder_accepted, [this, &session](const QString& data_path) {
      accepted.push_back(data_path);
      player = std::make_unique<PlayerWindow>(session);
      player->show();
    });
  }
  DataFolderWindow window;
  std::vector<QString> accepted;
  std::unique_ptr<PlayerWindow> player;
};

void touch(const fs::path& path) { std::ofstream(path) << "RIFF"; }

// Runs `steps` inside the application's event loop; true when the loop then
// ended by itself (no window left) rather than at the time limit.
bool loop_ends_by_itself(const std::function<void()>& steps) {
  constexpr int kLimitMs = 10000;  // far beyond a hand-over; only a hang reaches it
  bool timed_out = false;
  QTimer::singleShot(0, steps);
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, [&] {
    timed_out = true;
    QCoreApplication::quit();
  });
  limit.start(kLimitMs);
  QCoreApplication::exec();
  return !timed_out;
}

class DataFolderWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "data_folder_window_tests";
    static char* argv[] = {name, nullptr};
    // No display and no sound card: the player window the hand-over opens
    // draws offscreen and plays into SDL's silent output.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The remembered folder goes to a settings file of the tests' own, never
    // the user's; Qt reads this once, at the first QSettings.
    static TempDir config;
    setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
    if (!QApplication::instance()) new QApplication(argc, argv);
  }
  // Each test starts with no folder remembered.
  void SetUp() override { QSettings().clear(); }

  // Clicks `button` the way a user does; modal boxes are answered by the fake.
  static void click(QPushButton* button) { button->click(); }

  // OK was refused with `text`, told once: the window stays and no player opens.
  void expect_refused(const StartUp& start, const char* text) {
    ASSERT_EQ(fake.messages("Form2").size(), 1u);
    EXPECT_EQ(fake.messages("Form2")[0], text);
    EXPECT_TRUE(start.window.isVisible());
    EXPECT_EQ(start.player.get(), nullptr);
  }

  FakeDialogs fake;
  Session session;
};

TEST_F(DataFolderWindowTest, LaysOutItsControlsInTwipsAtTheScreensDpi) {
  DataFolderWindow window(session);
  const double dpi = window.logicalDpiY();
  auto px = [dpi](int twips) { return qRound(twips * dpi / 1440.0); };

  EXPECT_EQ(window.windowTitle(), "Select Path");
  EXPECT_EQ(window.size(), QSize(px(5535), px(1575)));
  EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "the window is not resizable";
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::Tool)) << "no task-bar entry";
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));

  // What each control shows, found by its designer's name.
  struct Shown {
    const char* name;
    QString text;
  };
  const Shown controls[] = {
      {"Label1", "Songデータ(WAV)のあるPathを指定して下さい。"},
      {"Text1", ""},
      {"Command1", "フォルダー参照"},
      {"Command2", "OK"},
  };
  for (const Shown& control : controls) {
    SCOPED_TRACE(control.name);
    QWidget* widget = window.findChild<QWidget*>(control.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(QRect(QPoint(0, 0), window.size()).contains(widget->geometry())) << "inside the window";
    QString text;
    if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
    if (auto* box = qobject_cast<QLineEdit*>(widget)) text = box->text();
    if (auto* button = qobject_cast<QPushButton*>(widget)) text = button->text();
    EXPECT_EQ(text, control.text);
  }
  EXPECT_EQ(window.prompt_label(), window.findChild<QLabel*>("Label1"));
  EXPECT_EQ(window.folder_box(), window.findChild<QLineEdit*>("Text1"));
  EXPECT_EQ(window.browse_button(), window.findChild<QPushButton*>("Command1"));
  EXPECT_EQ(window.ok_button(), window.findChild<QPushButton*>("Command2"));

  // Against each other: prompt over box over the buttons, one left edge, the
  // buttons on one line, OK flush with the box's right edge, and the box's
  // margin the same on both sides. Two places computed apart may round a
  // pixel differently.
  constexpr int kRoundingPx = 1;
  const QRect prompt = window.prompt_label()->geometry(), box = window.folder_box()->geometry();
  const QRect browse = window.browse_button()->geometry(), ok = window.ok_button()->geometry();
  EXPECT_LE(prompt.bottom(), box.top());
  EXPECT_LE(box.bottom(), browse.top());
  EXPECT_EQ(prompt.left(), box.left());
  EXPECT_EQ(browse.left(), box.left());
  EXPECT_EQ(browse.top(), ok.top());
  EXPECT_EQ(browse.height(), ok.height());
  EXPECT_LT(browse.right(), ok.left());
  EXPECT_NEAR(ok.x() + ok.width(), box.x() + box.width(), kRoundingPx);
  EXPECT_NEAR(window.width() - (box.x() + box.width()), box.x(), kRoundingPx);
  EXPECT_LE(QFontMetrics(window.browse_button()->font()).horizontalAdvance(window.browse_button()->text()),
            browse.width());
  // Two places as the designer gave them, in twips.
  EXPECT_EQ(box, QRect(px(120), px(480), px(5295), px(375)));
  EXPECT_EQ(ok, QRect(px(3960), px(960), px(1455), px(495)));
  EXPECT_EQ(window.objectName(), "Form2");
  EXPECT_EQ(window.prompt_label()->font().family(), "ＭＳ ゴシック");
  EXPECT_DOUBLE_EQ(window.prompt_label()->font().pointSizeF(), 12.0);
  EXPECT_DOUBLE_EQ(window.folder_box()->font().pointSizeF(), 11.25);
  // The mapped family must resolve to a face that draws Japanese.
  EXPECT_TRUE(QFontMetrics(window.prompt_label()->font()).inFont(QChar(u'デ')));

  QRect centred(QPoint(0, 0), window.size());
  centred.moveCenter(window.screen()->availableGeometry().center());
  EXPECT_EQ(window.pos(), centred.topLeft());
}

TEST_F(DataFolderWindowTest, BrowseStoresTheChosenFolderWithOneSeparator) {
  struct Case {
    QString chosen;
    std::string data_path;
  };
  const Case cases[] = {
      {"/data/songs", "/data/songs/"},
      {"/data/songs/", "/data/songs/"},  // already ends in a separator: none added
      {"/", "/"},                        // the root comes back with its separator
      {"/データ/曲", "/データ/曲/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen.toStdString());
    DataFolderWindow window(session);
    fake.answer = c.chosen;
    click(window.browse_button());
    EXPECT_EQ(session.catalogue.data_path(), c.data_path);
    EXPECT_EQ(window.folder_box()->text().toStdString(), c.data_path);
  }
  ASSERT_FALSE(fake.titles.empty());
  EXPECT_EQ(fake.titles.back(), "SongWavデータ先");
  EXPECT_EQ(fake.start_folders.back(), QDir::currentPath());
  EXPECT_TRUE(fake.messages("Form2").empty());
}

TEST_F(DataFolderWindowTest, CancelledBrowseChangesNothing) {
  DataFolderWindow window(session);
  fake.answer = "/first/choice";
  click(window.browse_button());
  fake.answer.reset();
  click(window.browse_button());
  EXPECT_EQ(session.catalogue.data_path(), "/first/choice/");
  EXPECT_EQ(window.folder_box()->text(), "/first/choice/");

  // Also before anything was chosen.
  Session fresh;
  DataFolderWindow untouched(fresh);
  click(untouched.browse_button());
  EXPECT_EQ(fresh.catalogue.data_path(), "");
  EXPECT_EQ(untouched.folder_box()->text(), "");
}

TEST_F(DataFolderWindowTest, TypedFolderIsTheFolder) {
  DataFolderWindow window(session);
  fake.answer = "/chosen";
  click(window.browse_button());
  window.folder_box()->setText("/typed/later");
  EXPECT_EQ(session.catalogue.data_path(), "/typed/later/");
  window.folder_box()->clear();
  EXPECT_EQ(session.catalogue.data_path(), "");
}

TEST_F(DataFolderWindowTest, AFolderFromTheCommandLineFillsTheBoxAndOkIsStillAsked) {
  TempDir folder;
  touch(folder.path() / "song_ame00001.wav");
  DataFolderWindow window(session);
  QSignalSpy accepted(&window, &DataFolderWindow::folder_accepted);
  window.show();
  window.set_folder(QString::fromStdString(folder.str()));
  EXPECT_EQ(window.folder_box()->text().toStdString(), folder.str());
  EXPECT_EQ(session.catalogue.data_path(), folder.str() + "/");
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(accepted.count(), 0) << "nothing is accepted before OK";
  click(window.ok_button());
  EXPECT_EQ(accepted.count(), 1);
}

// The browse dialog opens in the last folder accepted with OK, in this run
// or an earlier one; only OK counts, and only that folder is stored.
TEST_F(DataFolderWindowTest, BrowseOpensInTheLastFolderAcceptedWithOk) {
  TempDir accepted;
  touch(accepted.path() / "song_ame00001.wav");
  TempDir refused;  // no probe file: OK refuses it
  {
    DataFolderWindow window(session);
    QSignalSpy accepted_by_ok(&window, &DataFolderWindow::folder_accepted);
    window.show();
    click(window.browse_button());
    EXPECT_EQ(fake.start_folders.back(), QDir::currentPath()) << "nothing remembered yet";
    window.set_folder(QString::fromStdString(refused.str()));
    click(window.ok_button());
    click(window.browse_button());
    EXPECT_EQ(fake.start_folders.back(), QDir::currentPath()) << "a refused folder is not remembered";
    window.set_folder(QString::fromStdString(accepted.str()));
    click(window.ok_button());
    ASSERT_EQ(accepted_by_ok.count(), 1);
  }
  EXPECT_EQ(QSettings().allKeys().size(), 1) << "nothing else is stored";

  // The next start: the box is empty, the dialog opens where OK was pressed.
  Session next_start;
  DataFolderWindow window(next_start);
  EXPECT_EQ(window.folder_box()->text(), "");
  EXPECT_EQ(next_start.catalogue.data_path(), "");
  click(window.browse_button());
  EXPECT_EQ(fake.start_folders.back().toStdString(), accepted.str());
}

TEST_F(DataFolderWindowTest, ARememberedFolderThatHasGoneOpensTheStartFolder) {
  std::string gone;
  {
    TempDir folder;
    touch(folder.path() / "song_ame00001.wav");
    gone = folder.str();
    DataFolderWindow window(session);
    QSignalSpy accepted(&window, &DataFolderWindow::folder_accepted);
    window.show();
    window.set_folder(QString::fromStdString(gone));
    click(window.ok_button());
    ASSERT_EQ(accepted.count(), 1);
  }
  ASSERT_FALSE(fs::exists(gone));
  DataFolderWindow window(session);
  click(window.browse_button());
  EXPECT_EQ(fake.start_folders.back(), QDir::currentPath());
}

TEST_F(DataFolderWindowTest, OkWithAnEmptyBoxAsksForAPathEvenWhenAProbeWouldBeFound) {
  // With an empty box the probe would be looked for in the working
  // directory: put one there, the box still has to be filled.
  TempDir cwd;
  touch(cwd.path() / "song_ame00001.wav");
  const fs::path previous = fs::current_path();
  fs::current_path(cwd.path());
  StartUp start(session);
  DataFolderWindow& window = start.window;
  window.show();
  click(window.ok_button());
  fs::current_path(previous);

  expect_refused(start, "パスを指定して下さい。");
}

TEST_F(DataFolderWindowTest, OkRefusesAFolderWithoutTheProbeFile) {
  TempDir root;
  const fs::path without_probe = root.path() / "without_probe";
  fs::create_directories(without_probe);
  // Every other track of song 0 is there; only track 1 is missing.
  for (int t = 0; t < kTrackCount; ++t)
    if (t != 1) touch(without_probe / ("song_ame000" + std::string(t < 10 ? "0" : "") + std::to_string(t) + ".wav"));
  const fs::path probe_is_a_folder = root.path() / "probe_is_a_folder";
  fs::create_directories(probe_is_a_folder / "song_ame00001.wav");
  const fs::path not_a_folder = root.path() / "not_a_folder";
  touch(not_a_folder);  // the probe below it fails with "not a directory"
  const fs::path dangling = root.path() / "dangling";
  fs::create_directories(dangling);
  fs::create_symlink(root.path() / "nowhere.wav", dangling / "song_ame00001.wav");

  for (const fs::path& folder : {without_probe, probe_is_a_folder, not_a_folder, dangling, root.path() / "absent"}) {
    SCOPED_TRACE(folder.string());
    fake.clear_messages();
    StartUp start(session);
    DataFolderWindow& window = start.window;
    window.show();
    fake.answer = QString::fromStdString(folder.string());
    click(window.browse_button());
    click(window.ok_button());
    expect_refused(start, "ファイルが存在しません。");
  }
}

TEST_F(DataFolderWindowTest, OkWithTheProbeFileHandsOverToThePlayerWindow) {
  TempDir folder;
  testing::write_song(folder.path(), "song_ame", [](int) { return 0.1f; }, [](int) { return 4410; });
  StartUp start(session);
  DataFolderWindow& window = start.window;
  window.show();
  fake.answer = QString::fromStdString(folder.str());
  click(window.browse_button());

  // The application quits once no window is left, checked in its event loop:
  // run the hand-over there, and close the player window a little later.
  bool player_shown_after_handover = false;
  const bool ended = loop_ends_by_itself([&] {
    click(window.ok_button());
    QTimer::singleShot(200, [&] {
      player_shown_after_handover = start.player && start.player->isVisible();
      if (start.player) start.player->close();
    });
  });
  EXPECT_TRUE(fake.messages("Form2").empty());
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(session.catalogue.data_path(), folder.str() + "/");
  EXPECT_EQ(start.accepted, std::vector<QString>{QString::fromStdString(folder.str() + "/")}) << "the folder, once";
  EXPECT_TRUE(player_shown_after_handover) << "handing over must not end the program";
  EXPECT_TRUE(ended) << "closing the player window ends the program";
}

TEST_F(DataFolderWindowTest, ATypedFolderIsTheOneTested) {
  TempDir folder;
  touch(folder.path() / "song_ame00001.wav");
  StartUp start(session);
  DataFolderWindow& window = start.window;
  window.show();
  fake.answer = "/somewhere/else";
  click(window.browse_button());
  window.folder_box()->setText(QString::fromStdString(folder.str()));
  click(window.ok_button());
  EXPECT_TRUE(fake.messages("Form2").empty());
  EXPECT_NE(start.player.get(), nullptr);
  if (start.player) start.player->close();
}

// OK is the default button: Return and Enter press it from the box and from
// OK itself, as in a dialog; Return on Browse presses Browse.
TEST_F(DataFolderWindowTest, ReturnAndEnterPressOkFromTheBoxAndFromOk) {
  TempDir folder;
  touch(folder.path() / "song_ame00001.wav");
  struct Case {
    const char* where;
    bool from_box;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  const Case cases[] = {
      {"Return in the box", true, Qt::Key_Return, Qt::NoModifier},
      {"Enter in the box", true, Qt::Key_Enter, Qt::KeypadModifier},
      {"Return on OK", false, Qt::Key_Return, Qt::NoModifier},
      {"Enter on OK", false, Qt::Key_Enter, Qt::KeypadModifier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    StartUp start(session);
    DataFolderWindow& window = start.window;
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.set_folder(QString::fromStdString(folder.str()));
    QWidget* target = c.from_box ? static_cast<QWidget*>(window.folder_box()) : window.ok_button();
    target->setFocus();
    ASSERT_TRUE(target->hasFocus());
    EXPECT_TRUE(window.ok_button()->isDefault());
    QTest::keyClick(target, c.key, c.modifiers);
    ASSERT_TRUE(QTest::qWaitFor([&] { return start.player != nullptr; }, 2000)) << "OK was not pressed";
    EXPECT_TRUE(fake.messages("Form2").empty());
    EXPECT_FALSE(window.isVisible());
    start.player->close();
  }
}

TEST_F(DataFolderWindowTest, ReturnOnBrowseBrowsesAndAnEmptyBoxStillAsksForAPath) {
  StartUp start(session);
  DataFolderWindow& window = start.window;
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  fake.answer = std::nullopt;
  window.browse_button()->setFocus();
  QTest::keyClick(window.browse_button(), Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake.titles.size() == 1; }, 2000)) << "Browse was not pressed";

  window.folder_box()->setFocus();
  QTest::keyClick(window.folder_box(), Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.messages("Form2").empty(); }, 2000));
  expect_refused(start, "パスを指定して下さい。");
}

TEST_F(DataFolderWindowTest, ClosingItWithoutOkEndsTheProgram) {
  StartUp start(session);
  DataFolderWindow& window = start.window;
  window.show();
  EXPECT_TRUE(loop_ends_by_itself([&] { window.close(); }));
  EXPECT_EQ(start.player.get(), nullptr);
}

}  // namespace
}  // namespace lumetta
