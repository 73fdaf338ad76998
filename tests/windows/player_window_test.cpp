// The player window run in-process: its controls, its state table, the load
// log and the lyrics, what the mixer renders for its clicks, the keyboard,
// and the faults mended on the way (overlapping loads, lost stage positions,
// failed tracks, no sound output, closing in the middle of things).
#include <QFontInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPointer>
#include <functional>

#include "tests/support/fake_output.h"
#include "tests/windows/form1_fixture.h"

namespace lumetta::testing {
namespace {

const QString kCrLf = QStringLiteral("\r\n");
const QString kWaiting = QStringLiteral("ファイルロード中\r\nしばらくお待ちください。\r\n\r\n");

// Runs `probe` at every pass of the event loop while `form` loads a song (a
// timer of interval 0 fires once per pass): between any two events of a load.
class EveryEvent {
 public:
  EveryEvent(Form1* form, std::function<void()> probe) {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [form = QPointer<Form1>(form), probe = std::move(probe)] {
      if (form && form->loading()) probe();
    });
    timer_.start();
  }

 private:
  QTimer timer_;
};

// ---- Layout ----

struct ControlRow {
  QString name;
  const char* class_name;
  QString caption;
  QRect twips;
  QString parent;
};

std::vector<ControlRow> expected_controls() {
  std::vector<ControlRow> rows = {
      {"Label1", "QLabel", "選曲ファイル", {120, 120, 1095, 255}, "Form1"},
      {"Combo1", "QComboBox", "Combo1", {120, 360, 2535, 300}, "Form1"},
      {"Command1", "QPushButton", "再生", {120, 1200, 1095, 735}, "Form1"},
      {"Command2", "QPushButton", "停止", {120, 2040, 1095, 735}, "Form1"},
      {"Label5", "QLabel", "CurrentPosition", {120, 3000, 1215, 255}, "Form1"},
      {"Label2", "QLabel", "00000", {120, 3240, 1095, 255}, "Form1"},
      {"Label6", "QLabel", "EndPosition", {120, 3720, 1215, 255}, "Form1"},
      {"Label3", "QLabel", "00000", {120, 3960, 1095, 255}, "Form1"},
      {"Label7", "QLabel", "歌手セレクト", {1440, 840, 1095, 255}, "Form1"},
      {"Label8", "QLabel", "立ち位置", {2760, 840, 1695, 255}, "Form1"},
      {"Check1(10)", "QCheckBox", "伴奏(左)", {3360, 120, 1095, 255}, "Form1"},
      {"Check1(11)", "QCheckBox", "伴奏(右)", {3360, 360, 1095, 255}, "Form1"},
      {"Label4", "QLabel", "歌詞データ(サンプル)", {4680, 120, 1815, 255}, "Form1"},
      {"Text1", "QPlainTextEdit", "", {4680, 360, 5295, 6735}, "Form1"},
  };
  const QStringList singers = {"琴音", "ゆかり", "みどり", "凛花", "詩乃", "結衣", "晴奈", "蓮", "彩葉", "瑠璃"};
  const QStringList stage = {"左", "中", "右"};
  for (int k = 1; k <= 10; ++k) {
    const QString frame = QStringLiteral("Frame%1").arg(k);
    rows.push_back({frame, "QGroupBox", "", {1320, 1080 + 600 * (k - 1), 3255, 615}, "Form1"});
    rows.push_back({QStringLiteral("Check1(%1)").arg(k - 1), "QCheckBox", singers[k - 1], {120, 240, 1095, 255}, frame});
    for (int i = 0; i < 3; ++i)
      rows.push_back(
          {QStringLiteral("Option%1(%2)").arg(k).arg(i), "QRadioButton", stage[i], {1320 + 600 * i, 240, 615, 255}, frame});
  }
  return rows;
}

QString caption_of(QWidget* widget) {
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
  if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->currentText();
  if (auto* group = qobject_cast<QGroupBox*>(widget)) return group->title();
  if (auto* text = qobject_cast<QPlainTextEdit*>(widget)) return text->toPlainText();
  return "?";
}

TEST_F(Form1Test, EveryControlHasItsNameCaptionPlaceAndInitialState) {
  Form1 form(shared_);  // created, not shown: its load handler has not run
  const qreal dpi = form.layout_dpi();
  EXPECT_EQ(dpi, form.logicalDpiX());
  auto px = [dpi](int twips) { return qRound(twips * dpi / 1440.0); };

  const auto rows = expected_controls();
  EXPECT_EQ(rows.size(), 14u + 10u * 5u);
  for (const ControlRow& row : rows) {
    SCOPED_TRACE(row.name.toStdString());
    auto* widget = form.findChild<QWidget*>(row.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(widget->inherits(row.class_name)) << widget->metaObject()->className();
    EXPECT_EQ(caption_of(widget), row.caption);
    EXPECT_EQ(widget->parentWidget()->objectName(), row.parent);
    const QRect expected(px(row.twips.left()), px(row.twips.top()), px(row.twips.width()), px(row.twips.height()));
    EXPECT_EQ(widget->geometry(), expected);
    // Every caption is shown whole.
    if (qobject_cast<QLabel*>(widget) || qobject_cast<QPushButton*>(widget)) {
      EXPECT_LE(QFontMetrics(widget->font()).horizontalAdvance(row.caption), widget->width());
    }
    if (qobject_cast<QCheckBox*>(widget) || qobject_cast<QRadioButton*>(widget)) {
      EXPECT_LE(widget->sizeHint().width(), widget->width());
    }
    if (auto* box = qobject_cast<QCheckBox*>(widget)) {
      EXPECT_FALSE(box->isChecked());
    }
    if (auto* option = qobject_cast<QRadioButton*>(widget)) {
      EXPECT_EQ(option->isChecked(), row.name.endsWith("(1)"));
    }
  }
  // Control arrays: the index is in the name and in a property.
  EXPECT_EQ(form.Check1(7), form.findChild<QCheckBox*>("Check1(7)"));
  EXPECT_EQ(form.Check1(7)->property("index").toInt(), 7);
  EXPECT_EQ(form.Option(4, 2), form.findChild<QRadioButton*>("Option4(2)"));
  EXPECT_EQ(form.Option(4, 2)->property("index").toInt(), 2);

  EXPECT_TRUE(form.findChild<QLabel*>("Label7")->alignment() & Qt::AlignHCenter);
  EXPECT_TRUE(form.findChild<QLabel*>("Label8")->alignment() & Qt::AlignHCenter);
  EXPECT_TRUE(form.Combo1()->isEditable());
  EXPECT_TRUE(form.Text1()->isReadOnly());
  EXPECT_EQ(form.Text1()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(form.Text1()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_TRUE(form.Text1()->font().bold());
  EXPECT_DOUBLE_EQ(form.Text1()->font().pointSizeF(), 9.75);
  EXPECT_EQ(form.Text1()->font().family(), QStringLiteral("ＭＳ ゴシック"));

  QTimer* timer = form.findChild<QTimer*>("Timer1");
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 10);
  EXPECT_FALSE(timer->isActive());

  EXPECT_EQ(form.windowTitle(), QStringLiteral("Lumetta Music Player Ver 0.01"));
  EXPECT_EQ(form.size(), QSize(px(10095), px(7215)));
  EXPECT_EQ(form.minimumSize(), form.maximumSize());
  const Qt::WindowFlags flags = form.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
}

TEST_F(Form1Test, LoadHandlerFillsTheListAndSetsTheStateBeforeAnySong) {
  show_form();
  EXPECT_EQ(state(), kNoSongYet);
  QComboBox* combo = form_->Combo1();
  ASSERT_EQ(combo->count(), 16);
  EXPECT_EQ(combo->itemText(0), QStringLiteral("雨あがりのステップ"));
  EXPECT_EQ(combo->itemText(15), QStringLiteral("夢見るガーデン"));
  EXPECT_EQ(combo->currentIndex(), -1);
  EXPECT_EQ(combo->currentText(), QString());
  for (int t = 0; t < 10; ++t) EXPECT_FALSE(form_->Check1(t)->isChecked()) << t;
  EXPECT_TRUE(form_->Check1(10)->isChecked());
  EXPECT_TRUE(form_->Check1(11)->isChecked());
  EXPECT_TRUE(messages().empty()) << "an offline device is silent by design";
  // Centred on the screen.
  const QRect screen = form_->screen()->availableGeometry();
  EXPECT_LE(std::abs(form_->geometry().center().x() - screen.center().x()), 2);
  EXPECT_LE(std::abs(form_->geometry().center().y() - screen.center().y()), 2);
}

TEST_F(Form1Test, JapaneseGothicFamilyMapsToAnInstalledFace) {
  show_form();
  const QFontInfo info(form_->Text1()->font());
  EXPECT_TRUE(info.family().contains("IPA") || info.family().contains("CJK")) << info.family().toStdString();
  EXPECT_TRUE(QFontMetrics(form_->Text1()->font()).inFont(QChar(u'再')));
  const QFontInfo window_info(form_->Check1(0)->font());
  EXPECT_TRUE(window_info.family().contains("IPA") || window_info.family().contains("CJK"))
      << window_info.family().toStdString();
}

// ---- State table and load log ----

TEST_F(Form1Test, StopByButtonAndByEndOfSongLeaveTheSameState) {
  write_song("song_ame", song0_level);
  show_form();

  std::vector<WindowState> during_load;
  {
    EveryEvent probe(form_.get(), [&] { during_load.push_back(state()); });
    choose(0);
  }
  ASSERT_FALSE(during_load.empty());
  for (const WindowState& s : during_load) EXPECT_EQ(s, kLoading);
  EXPECT_EQ(state(), kStopped);
  const uint64_t end_bytes = kSongFrames * 2;  // 16-bit mono
  EXPECT_EQ(form_->Label(3)->text(), QString::number(end_bytes));

  form_->Command1()->click();
  EXPECT_EQ(state(), kPlaying);
  render_level(1000);
  form_->Command2()->click();
  const WindowState by_button = state();
  EXPECT_EQ(by_button, kStopped);
  EXPECT_EQ(shared_.mixer.buffer(11)->current_position_bytes(), 0u) << "Stop rewinds";

  form_->Command1()->click();
  render_level(kSongFrames + 512);  // past the end of every track
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->Timer1()->isActive(); }, 5000));
  EXPECT_EQ(state(), by_button);
  EXPECT_EQ(form_->Label(2)->text(), QString::number(end_bytes)) << "the value that ended the song stays";
  for (int t = 0; t < 12; ++t) EXPECT_EQ(shared_.mixer.buffer(t)->current_position_bytes(), 0u) << t;

  // And it plays again from the start.
  form_->Command1()->click();
  EXPECT_EQ(state(), kPlaying);
  const StereoLevel level = render_level();
  EXPECT_NEAR(level.left, song0_level(10), 2e-3);

  // A song chosen again after a stop: Play is off before any other event runs,
  // so neither a click nor Space can start the old song under the new load.
  form_->Command2()->click();
  during_load.clear();
  {
    EveryEvent probe(form_.get(), [&] {
      during_load.push_back(state());
      QTest::keyClick(form_.get(), Qt::Key_Space);
    });
    choose(0);
  }
  ASSERT_FALSE(during_load.empty());
  for (const WindowState& s : during_load) EXPECT_EQ(s, kLoading);
  EXPECT_EQ(state(), kStopped);
}

TEST_F(Form1Test, Text1ShowsTheLoadLogDuringALoadAndOnlyTheLyricsAfter) {
  write_song("song_ame", song0_level);
  write_lyrics("song_ame", "first line\nsecond line\n");
  show_form();

  std::vector<QString> seen;
  {
    EveryEvent probe(form_.get(), [&] {
      if (seen.empty() || seen.back() != form_->Text1_text()) seen.push_back(form_->Text1_text());
    });
    choose(0);
  }
  QString log = kWaiting;
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), log) << "the waiting lines come first, alone";
  log += QStringLiteral("Song Name [ 雨あがりのステップ ]") + kCrLf;
  const QStringList tracks = {"岡本　琴音", "久保ゆかり", "松田みどり", "藤枝　凛花", "日向　詩乃", "朝倉　結衣",
                              "宮坂　晴奈", "野口　蓮　", "石川　彩葉", "柏木　瑠璃", "伴奏（左）", "伴奏（右）"};
  for (const QString& track : tracks) log += QStringLiteral("Loading Singer [ ") + track + QStringLiteral(" ]") + kCrLf;
  EXPECT_EQ(seen.back(), log) << "the whole log, twelve loading lines ending with the accompaniment";
  EXPECT_EQ(form_->Text1_text(), QStringLiteral("first line\r\nsecond line\r\n"));
  EXPECT_EQ(form_->Text1()->toPlainText(), QStringLiteral("first line\nsecond line\n"));
}

// ---- Lyrics ----

struct LyricsCase {
  const char* name;
  QByteArray bytes;
  QString shown;
};

TEST(LyricsDecoding, Table) {
  const QByteArray cut_lead = QByteArray("abc") + char(0x82);
  const std::vector<LyricsCase> cases = {
      {"Shift_JIS with CR ends", "\x89\xcc\x82\xa4\r\x82\xa0\x82\xa2\r", "歌う\r\nあい\r\n"},
      {"Shift_JIS with CR LF ends", "\x89\xcc\x82\xa4\r\n\x82\xa0\x82\xa2\r\n", "歌う\r\nあい\r\n"},
      {"Shift_JIS with LF ends", "\x89\xcc\x82\xa4\n\x82\xa0\x82\xa2\n", "歌う\r\nあい\r\n"},
      {"Shift_JIS, mixed ends and no end on the last line", "\x89\xcc\r\n\r\x82\xa0\n\x82\xa2", "歌\r\n\r\nあ\r\nい\r\n"},
      {"Shift_JIS trail byte 0x5C and half-width kana", "\x95\x5c\x8e\xa6 \xb1\xb2 C:\\", "表示 ｱｲ C:\\\r\n"},
      {"UTF-8 without BOM", "雨あがり\nBlue Sky\r\n", "雨あがり\r\nBlue Sky\r\n"},
      {"UTF-8 with BOM", "\xef\xbb\xbf雨あがり\r虹\n", "雨あがり\r\n虹\r\n"},
      {"empty lines stay", "\n\n", "\r\n\r\n"},
      {"empty file", "", ""},
      {"a lone lead byte at the end", cut_lead, QStringLiteral("abc") + QChar(QChar::ReplacementCharacter) + kCrLf},
      {"Shift_JIS bad bytes do not stop the reading", "\x89\xcc\x82\x20x\n\xff\xfey\n",
       QStringLiteral("歌\uFFFD x\r\n\uFFFD\uFFFDy\r\n")},
      {"Shift_JIS control codes stay themselves", QByteArray("\x89\xcc\x1a\x1c\x7f\x82\x7f|", 8),
       QStringLiteral("歌\u001A\u001C\u007F\uFFFD\u007F|\r\n")},
      {"Shift_JIS NEC and tilde characters", "\x87\x40\x81\x60\x81\x5f", QStringLiteral("①～＼\r\n")},
  };
  for (const LyricsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_lyrics(c.bytes), c.shown);
  }
}

TEST_F(Form1Test, TextLoadReadsTheLyricsFileOfTheWorkingDirectory) {
  show_form();
  struct FileCase {
    const char* name;
    std::optional<QByteArray> bytes;  // nothing: no file
    QString shown;
  };
  const std::vector<FileCase> cases = {
      {"Shift_JIS", QByteArray("\x89\xcc\x82\xa4\r\n"), "歌う\r\n"},
      {"UTF-8", QByteArray("歌う\n"), "歌う\r\n"},
      {"missing", std::nullopt, ""},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove("song_x.txt");
    form_->Text_Load("song_x");  // something there before: Text_Load clears it first
    if (c.bytes) write_lyrics("song_x", *c.bytes);
    form_->Text_Load("song_x");
    EXPECT_EQ(form_->Text1_text(), c.shown);
  }

  // A folder in place of the file cannot be read: nothing is shown.
  ASSERT_TRUE(QDir().mkdir("song_dir.txt"));
  form_->Text_Load("song_dir");
  EXPECT_EQ(form_->Text1_text(), QString());
}

TEST_F(Form1Test, TextLoadReadsOneMebibyteAtMost) {
  show_form();
  // 65536 lines of 16 bytes fill the first MiB exactly; the next line is never read.
  QByteArray bytes;
  for (int i = 0; i < 65536; ++i) bytes += QByteArray("line ") + QByteArray::number(i).rightJustified(10, '0') + '\n';
  ASSERT_EQ(bytes.size(), kLyricsMaxBytes);
  write_lyrics("song_big", bytes + "TAIL\n");
  form_->Text_Load("song_big");
  const QString text = form_->Text1_text();
  EXPECT_TRUE(text.endsWith(QStringLiteral("line 0000065535\r\n")));
  EXPECT_FALSE(text.contains(QStringLiteral("TAIL")));

  // UTF-8 cut inside a character at the limit is still read as UTF-8.
  write_lyrics("song_cut", QByteArray("雨\n") + QByteArray(int(kLyricsMaxBytes) - 5, 'a') + "雨雨");
  form_->Text_Load("song_cut");
  EXPECT_TRUE(form_->Text1_text().startsWith(QStringLiteral("雨\r\naaaa")));
  EXPECT_FALSE(form_->Text1_text().contains(QChar(QChar::ReplacementCharacter)));
}

// ---- What the mixer renders ----

TEST_F(Form1Test, SingerBoxAndStageButtonsChangeWhatIsHeard) {
  write_song("song_ame", song0_level, [](int) { return int64_t(kRateHz); });
  show_form();
  choose(0);
  form_->Command1()->click();

  struct Step {
    const char* name;
    std::function<void()> act;
    double left;
    double right;
  };
  const double l10 = song0_level(10), l11 = song0_level(11), l2 = song0_level(2);
  const std::vector<Step> steps = {
      {"after the load only the accompaniment, hard left and right", [] {}, l10, l11},
      {"singer 2 on: centred, both sides", [&] { form_->Check1(2)->click(); }, l10 + l2, l11 + l2},
      {"singer 2 to the left", [&] { form_->Option(3, 0)->click(); }, l10 + l2, l11},
      {"singer 2 to the right", [&] { form_->Option(3, 2)->click(); }, l10, l11 + l2},
      {"singer 2 off, set from code: the box's handler runs as for a click",
       [&] { form_->Check1(2)->setChecked(false); }, l10, l11},
      {"accompaniment left off", [&] { form_->Check1(10)->click(); }, 0.0, l11},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const StereoLevel level = render_level();
    EXPECT_NEAR(level.left, step.left, 2e-3);
    EXPECT_NEAR(level.right, step.right, 2e-3);
  }
}

TEST_F(Form1Test, StagePositionsChosenBeforeALoadApplyToTheNewSong) {
  write_song("song_ame", song0_level, [](int) { return int64_t(kRateHz); });
  write_song("song_bls", song1_level, [](int) { return int64_t(kRateHz); });
  show_form();
  form_->Option(1, 0)->click();  // before any song: nothing to pan, nothing breaks
  choose(0);
  EXPECT_EQ(shared_.mixer.buffer(0)->pan(), sound::kPanLeft);

  form_->Option(1, 2)->click();
  form_->Option(5, 0)->click();
  choose(1);
  EXPECT_TRUE(form_->Option(1, 2)->isChecked());
  EXPECT_EQ(shared_.mixer.buffer(0)->pan(), sound::kPanRight);
  EXPECT_EQ(shared_.mixer.buffer(4)->pan(), sound::kPanLeft);
  EXPECT_EQ(shared_.mixer.buffer(1)->pan(), sound::kPanCentre);

  form_->Check1(0)->click();
  form_->Command1()->click();
  const StereoLevel level = render_level();
  EXPECT_NEAR(level.left, song1_level(10), 2e-3);
  EXPECT_NEAR(level.right, song1_level(11) + song1_level(0), 2e-3);
}

// ---- A choice made while a load runs ----

TEST_F(Form1Test, ALaterChoiceDuringALoadWinsWhole) {
  write_song("song_ame", song0_level);
  write_song("song_bls", song1_level, [](int) { return kSongFrames * 2; });
  write_lyrics("song_ame", "old song\n");
  write_lyrics("song_bls", "new song\n");

  struct When {
    const char* name;
    int loading_lines;  // choose the new song once this many tracks are logged
  };
  for (const When& when : {When{"while the waiting text shows", 0}, When{"after six tracks", 6}, When{"at the last track", 12}}) {
    SCOPED_TRACE(when.name);
    show_form();
    bool chosen = false;
    {
      EveryEvent probe(form_.get(), [&] {
        if (chosen || form_->Text1_text().count(QStringLiteral("Loading Singer")) < when.loading_lines) return;
        if (!form_->Text1_text().contains(QStringLiteral("雨あがり")) && when.loading_lines > 0) return;
        chosen = true;
        choose(1);
      });
      choose(0);
    }
    ASSERT_TRUE(chosen);
    EXPECT_EQ(form_->Text1_text(), QStringLiteral("new song\r\n"));
    EXPECT_EQ(form_->Label(3)->text(), QString::number(kSongFrames * 2 * 2));
    EXPECT_EQ(state(), kStopped);
    for (int t = 0; t < 12; ++t) {
      EXPECT_TRUE(QString::fromStdString(shared_.mixer.track_files()[t]).contains("song_bls")) << t;
      EXPECT_EQ(shared_.mixer.buffer(t)->buffer_bytes(), uint64_t(kSongFrames * 2 * 2)) << t;
      EXPECT_EQ(form_->Check1(t)->isChecked(), t >= 10) << t;
    }
    form_->Command1()->click();
    const StereoLevel level = render_level();
    EXPECT_NEAR(level.left, song1_level(10), 2e-3);
    EXPECT_NEAR(level.right, song1_level(11), 2e-3);
    EXPECT_TRUE(messages().empty());
    form_.reset();
  }
}

// ---- Keyboard ----

TEST_F(Form1Test, KeyboardPlaysStopsAndSwitchesSingers) {
  write_song("song_ame", song0_level);
  show_form();

  // Before any song: nothing to play, nothing to stop, no harm.
  QTest::keyClick(form_.get(), Qt::Key_Space);
  EXPECT_EQ(state(), kNoSongYet);

  choose(0);
  struct KeyCase {
    Qt::Key key;
    TrackIndex track;
  };
  for (const KeyCase& c : {KeyCase{Qt::Key_1, 0}, KeyCase{Qt::Key_5, 4}, KeyCase{Qt::Key_9, 8}, KeyCase{Qt::Key_0, 9}}) {
    SCOPED_TRACE(c.track);
    QTest::keyClick(form_.get(), c.key);
    EXPECT_TRUE(form_->Check1(c.track)->isChecked());
    EXPECT_EQ(shared_.mixer.buffer(c.track)->volume(), sound::kVolumeMax);
    QTest::keyClick(form_.get(), c.key);
    EXPECT_FALSE(form_->Check1(c.track)->isChecked());
    EXPECT_EQ(shared_.mixer.buffer(c.track)->volume(), sound::kVolumeMin);
  }

  // Space plays and stops, also while a check box has the keyboard (which
  // Space would otherwise toggle).
  form_->Check1(3)->setFocus();
  QTest::keyClick(form_->Check1(3), Qt::Key_Space);
  EXPECT_EQ(state(), kPlaying);
  EXPECT_FALSE(form_->Check1(3)->isChecked());
  QTest::keyClick(form_->Command2(), Qt::Key_Space);
  EXPECT_EQ(state(), kStopped);

  // A disabled box stays as it is.
  form_->Check1(6)->setEnabled(false);
  QTest::keyClick(form_.get(), Qt::Key_7);
  EXPECT_FALSE(form_->Check1(6)->isChecked());
}

TEST_F(Form1Test, TypingInTheSongListStartsNoLoad) {
  write_song("song_bls", song1_level);
  write_song("song_sd7", song1_level);
  show_form();
  QComboBox* combo = form_->Combo1();
  combo->setFocus();
  for (const char* typed : {"Blue Sky Letter", "Sunday 7AM"}) {
    combo->clearEditText();
    QTest::keyClicks(combo, typed);
    QTest::keyClick(combo, Qt::Key_Return);
    form_->Command1()->setFocus();  // leaving the field finishes the edit
    combo->setFocus();
  }
  form_->setFocus();
  QCoreApplication::processEvents();
  EXPECT_EQ(combo->count(), 16) << "nothing typed becomes an entry";
  EXPECT_EQ(form_->Text1_text(), QString());
  EXPECT_TRUE(shared_.mixer.track_files()[0].empty());
  EXPECT_FALSE(form_->Check1(6)->isChecked()) << "the 7 was typed, not a shortcut";
  EXPECT_EQ(state(), kNoSongYet);
}

// Typed text never stands beside another song: Enter or leaving the field
// puts back the title of the song chosen last (nothing before the first).
TEST_F(Form1Test, TypedTextGoesBackToTheChosenSongsTitle) {
  write_song("song_bls", song1_level);
  show_form();
  // Focus moves (and the edit field hears it leave) only in the active window.
  form_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  QComboBox* combo = form_->Combo1();
  struct Case {
    const char* typed;
    bool by_enter;
  };
  const Case cases[] = {{"Sunday 7AM", true}, {"nonsense", false}, {"Blue Sky", true}};
  for (const QString& expected : {QString(), QStringLiteral("Blue Sky Letter")}) {
    if (!expected.isEmpty()) choose(1);
    for (const Case& c : cases) {
      combo->setFocus();
      combo->clearEditText();
      QTest::keyClicks(combo, c.typed);
      ASSERT_EQ(combo->currentText(), QString::fromUtf8(c.typed));
      if (c.by_enter) QTest::keyClick(combo, Qt::Key_Return);
      else form_->setFocus();  // the keyboard back to the window
      // (A failed QTRY_* only returns: GoogleTest would never hear of it.)
      EXPECT_TRUE(QTest::qWaitFor([&] { return combo->currentText() == expected; }, 2000))
          << c.typed << " left " << combo->currentText().toStdString();
    }
  }
  EXPECT_EQ(shared_.mixer.track_files()[0], shared_.catalogue.track_file_name(1, 0)) << "no other song was loaded";
}

TEST_F(Form1Test, TheSongListShowsAllSixteenTitlesAtOnce) {
  show_form();
  EXPECT_GE(form_->Combo1()->maxVisibleItems(), 16);
}

TEST_F(Form1Test, ANewSongStartsAtPositionZeroAndTheTooltipsTellTimeAndKeys) {
  write_song("song_ame", song0_level);
  write_song("song_bls", song1_level);
  show_form();
  choose(0);
  form_->Command1()->click();
  render_level(kSongFrames + 512);  // to the end: CurrentPosition keeps the end value
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->Timer1()->isActive(); }, 5000));
  const QString end_bytes = QString::number(kSongFrames * 2);
  EXPECT_EQ(form_->Label(2)->text(), end_bytes);
  // 13230 frames at 44.1 kHz is 0.3 s.
  EXPECT_EQ(form_->Label(2)->toolTip(), QStringLiteral("0:00"));
  EXPECT_EQ(form_->Label(3)->toolTip(), QStringLiteral("0:00"));

  std::vector<QString> shown_during_load;
  {
    EveryEvent probe(form_.get(), [&] { shown_during_load.push_back(form_->Label(2)->text()); });
    choose(1);
  }
  for (const QString& shown : shown_during_load) EXPECT_EQ(shown, QStringLiteral("0"));
  EXPECT_EQ(form_->Label(2)->text(), QStringLiteral("0"));

  EXPECT_TRUE(form_->Command1()->toolTip().contains(QStringLiteral("Space")));
  EXPECT_TRUE(form_->Command2()->toolTip().contains(QStringLiteral("Space")));
  for (int t = 0; t < 10; ++t)
    EXPECT_TRUE(form_->Check1(t)->toolTip().contains(QStringLiteral("(%1 ").arg((t + 1) % 10))) << t;
}

// ---- Failed tracks ----

TEST_F(Form1Test, FailedTracksAreListedOnceAndTheirBoxesDisabled) {
  struct FailCase {
    const char* name;
    std::vector<int> missing;
    bool playable;
    // Tracks whose file is cut short: they load, play what they hold, and are named.
    std::vector<int> cut = {};
  };
  const std::vector<FailCase> cases = {
      {"a clean song shows nothing", {}, true},
      {"two singers missing", {3, 7}, true},
      {"track 11 missing: nothing to play to the end of", {11}, false},
      {"a singer cut short is named, and still plays", {}, true, {2}},
      {"missing and cut short in one message", {5}, true, {11}},
  };
  constexpr uint64_t kDeclaredBytes = kSongFrames * 2;  // 16-bit mono
  constexpr uint64_t kCutBytes = 1000;
  auto file_of = [](int t) { return QStringLiteral("song_ame000%1.wav").arg(t, 2, 10, QChar('0')); };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    shared_.catalogue.set_folder(folder.str());
    lumetta::testing::write_song(folder.path(), "song_ame", song0_level, [](int) { return kSongFrames; });
    lumetta::testing::write_song(folder.path(), "song_bls", song1_level, [](int) { return kSongFrames; });
    for (int t : c.missing) std::filesystem::remove(folder.path() / file_of(t).toStdString());
    for (int t : c.cut) {
      const auto path = folder.path() / file_of(t).toStdString();
      std::filesystem::resize_file(path, std::filesystem::file_size(path) - kCutBytes);
    }
    dialogs_.clear_messages();
    show_form();
    choose(0);

    if (c.missing.empty() && c.cut.empty()) {
      EXPECT_TRUE(messages().empty());
    } else {
      ASSERT_EQ(messages().size(), 1u);
      for (int t = 0; t < 12; ++t) {
        const bool named = std::count(c.missing.begin(), c.missing.end(), t) + std::count(c.cut.begin(), c.cut.end(), t) > 0;
        EXPECT_EQ(messages()[0].contains(file_of(t)), named) << t;
      }
      if (!c.cut.empty()) {
        EXPECT_TRUE(messages()[0].contains(QStringLiteral("cut short: %1 bytes declared, %2 bytes present")
                                               .arg(kDeclaredBytes)
                                               .arg(kDeclaredBytes - kCutBytes)))
            << messages()[0].toStdString();
      }
    }
    for (int t = 0; t < 12; ++t) {
      const bool failed = std::count(c.missing.begin(), c.missing.end(), t) > 0;
      EXPECT_EQ(form_->Check1(t)->isEnabled(), !failed) << t;
    }
    EXPECT_EQ(form_->Command1()->isEnabled(), c.playable);
    if (c.playable) {
      // Play, ticks and Stop with tracks that have no buffer.
      form_->Command1()->click();
      render_level(512);
      QTest::qWait(30);
      EXPECT_EQ(state(), kPlaying);
      form_->Command2()->click();
      EXPECT_EQ(state(), kStopped);
    }

    // Failed for that song only: the next song is whole again.
    choose(1);
    for (int t = 0; t < 12; ++t) EXPECT_TRUE(form_->Check1(t)->isEnabled()) << t;
    EXPECT_TRUE(form_->Command1()->isEnabled());
    EXPECT_EQ(messages().size(), c.missing.empty() && c.cut.empty() ? 0u : 1u);
    form_.reset();
  }
}

// ---- Closing ----

TEST_F(Form1Test, ClosingDuringALoadReleasesAtOnceAndLeavesTheWindowAlone) {
  write_song("song_ame", song0_level);
  show_form();
  QString text_at_close;
  {
    EveryEvent probe(form_.get(), [&] {
      if (text_at_close.isEmpty() && form_->Text1_text().count(QStringLiteral("Loading Singer")) == 5) {
        form_->close();
        text_at_close = form_->Text1_text();
      }
    });
    choose(0);
  }
  ASSERT_FALSE(text_at_close.isEmpty());
  EXPECT_FALSE(form_->isVisible());
  EXPECT_EQ(shared_.mixer.device(), nullptr);
  for (int t = 0; t < 12; ++t) EXPECT_FALSE(shared_.mixer.has_buffer(t)) << t;
  EXPECT_EQ(form_->Text1_text(), text_at_close) << "the abandoned load touched the window no more";
  EXPECT_FALSE(form_->Command1()->isEnabled());
  EXPECT_TRUE(messages().empty());
}

TEST_F(Form1Test, ClosingAWindowThatDeletesItselfDuringALoadDeletesItAndReleases) {
  write_song("song_ame", song0_level);
  shared_.mixer.open_offline_device();
  QPointer<Form1> form = new Form1(shared_);
  form->setAttribute(Qt::WA_DeleteOnClose);
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
  bool closed = false;
  {
    EveryEvent probe(form, [&] {
      if (!closed && form && form->Text1_text().count(QStringLiteral("Loading Singer")) == 3) {
        closed = true;
        form->close();
      }
    });
    form->Combo1()->setCurrentIndex(0);
    emit form->Combo1()->activated(0);
    // Whatever the load had posted meets a deleted window or a cancelled load.
    EXPECT_TRUE(run_events_until([&] { return form.isNull(); }));
    ASSERT_TRUE(closed);
  }
  QTest::qWait(50);
  EXPECT_EQ(shared_.mixer.device(), nullptr);
  EXPECT_FALSE(shared_.mixer.is_loading());
}

TEST_F(Form1Test, ClosingWhilePlayingSilencesEverything) {
  write_song("song_ame", song0_level);
  show_form();
  choose(0);
  form_->Command1()->click();
  render_level(512);
  form_->close();
  EXPECT_FALSE(form_->Timer1()->isActive());
  EXPECT_EQ(shared_.mixer.device(), nullptr);
  for (int t = 0; t < 12; ++t) EXPECT_FALSE(shared_.mixer.has_buffer(t)) << t;
}

// ---- No sound output ----

// Runs with SDL's dummy output (set for this test program), which plays in
// silence at real-time pace: the window says so once, then works as usual.
TEST_F(Form1Test, SilentOutputIsToldOnceAtLoadThenAllWorks) {
  write_song("song_ame", song0_level);
  show_form(/*offline=*/false);
  ASSERT_NE(shared_.mixer.device(), nullptr);
  ASSERT_TRUE(shared_.mixer.device()->is_silent());
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_TRUE(messages()[0].contains(QStringLiteral("音を出さずに再生します")));

  form_->hide();
  form_->show();
  choose(0);
  EXPECT_EQ(messages().size(), 1u);
  form_->Command1()->click();
  EXPECT_EQ(state(), kPlaying);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form_->Command1()->isEnabled(); }, 10000));
  EXPECT_EQ(state(), kStopped);
}

// The output goes away mid-song and comes back: the user is told once, the
// song plays on as before, and the word is taken back when the sound is.
TEST_F(Form1Test, ALostOutputIsToldOnceAndTakenBackWhenItReturns) {
  lumetta::testing::write_song(data_.path(), "song_ame", song0_level, [](int) { return int64_t(kRateHz) * 20; });
  auto device = std::make_shared<FakeDeviceControl>();
  shared_.mixer.open_device({}, std::make_unique<FakeBackend>(device));
  show_form(/*offline=*/false);
  EXPECT_TRUE(messages().empty()) << "an output that works is not worth a word";
  choose(0);
  form_->Command1()->click();
  ASSERT_EQ(state(), kPlaying);

  device->available = false;
  device->stopped = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !messages().empty(); }, 2000)) << "told within a second or so";
  EXPECT_TRUE(messages()[0].contains(QStringLiteral("失われました"))) << messages()[0].toStdString();
  EXPECT_TRUE(dialogs_.notice_shown());
  // Past a failed retry: nothing more is said, and the song moves on.
  const QString position = form_->Label(2)->text();
  QTest::qWait(1800);
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_EQ(state(), kPlaying);
  EXPECT_GT(form_->Label(2)->text().toULongLong(), position.toULongLong());

  device->available = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs_.notice_shown(); }, 4000)) << "the word is taken back";
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_EQ(state(), kPlaying);
  form_->Command2()->click();
  EXPECT_EQ(state(), kStopped);
}

}  // namespace
}  // namespace lumetta::testing
