// The player window run in-process: its controls, its state table, the load
// log and the lyrics, what the mixer renders for its clicks, the keyboard,
// and the faults mended on the way (overlapping loads, lost stage positions,
// failed tracks, no sound output, closing in the middle of things).
#include <QFontInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPointer>
#include <QRegularExpression>
#include <functional>

#include "tests/support/fake_output.h"
#include "tests/windows/player_window_fixture.h"

namespace lumetta::testing {
namespace {

const QString kCrLf = QStringLiteral("\r\n");
const QString kWaiting = QStringLiteral("ファイルロード中\r\nしばらくお待ちください。\r\n\r\n");

// Runs `probe` at every pass of the event loop while `window` loads a song (a
// timer of interval 0 fires once per pass): between any two events of a load.
class EveryEvent {
 public:
  EveryEvent(PlayerWindow* window, std::function<void()> probe) {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [window = QPointer<PlayerWindow>(window), probe = std::move(probe)] {
      if (window && window->loading()) probe();
    });
    timer_.start();
  }

 private:
  QTimer timer_;
};

// ---- Layout ----
//
// What the window shows, read back by object name: each control's class,
// parent and caption, where it sits against the others, and a few absolute
// places from the designer's twips, converted here on their own.

struct Shown {
  const char* name;
  const char* class_name;
  QString caption;
};

// The designer's captions, by object name; the singer rows follow below.
const std::vector<Shown> kShownOnTheWindow = {
    {"Label1", "QLabel", "選曲ファイル"},       {"Combo1", "QComboBox", "Combo1"},
    {"Command1", "QPushButton", "再生"},         {"Command2", "QPushButton", "停止"},
    {"Label5", "QLabel", "CurrentPosition"},     {"Label2", "QLabel", "00000"},
    {"Label6", "QLabel", "EndPosition"},         {"Label3", "QLabel", "00000"},
    {"Label7", "QLabel", "歌手セレクト"},       {"Label8", "QLabel", "立ち位置"},
    {"Check1(10)", "QCheckBox", "伴奏(左)"},     {"Check1(11)", "QCheckBox", "伴奏(右)"},
    {"Label4", "QLabel", "歌詞データ(サンプル)"}, {"Text1", "QPlainTextEdit", ""},
};
const QStringList kSingers = {"琴音", "ゆかり", "みどり", "凛花", "詩乃", "結衣", "晴奈", "蓮", "彩葉", "瑠璃"};
const QStringList kStages = {"左", "中", "右"};

QString caption_of(QWidget* widget) {
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
  if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->currentText();
  if (auto* group = qobject_cast<QGroupBox*>(widget)) return group->title();
  if (auto* text = qobject_cast<QPlainTextEdit*>(widget)) return text->toPlainText();
  return "?";
}

QString frame_name(int k) { return QStringLiteral("Frame%1").arg(k); }
QString singer_box_name(int k) { return QStringLiteral("Check1(%1)").arg(k - 1); }
QString stage_name(int k, int i) { return QStringLiteral("Option%1(%2)").arg(k).arg(i); }

TEST_F(PlayerWindowTest, EveryControlShowsItsCaptionInItsPlaceAndInitialState) {
  PlayerWindow window(session_);  // created, not shown: its load handler has not run
  const qreal dpi = window.logicalDpiX();
  auto px = [dpi](int twips) { return qRound(twips * dpi / 1440.0); };
  // Two places computed apart may round a pixel differently.
  constexpr int kRoundingPx = 1;
  auto control = [&window](const QString& name) {
    auto* widget = window.findChild<QWidget*>(name);
    EXPECT_NE(widget, nullptr) << name.toStdString();
    return widget;
  };

  // Each control: its class, its parent and its caption.
  auto expect_shown = [&control](const QString& name, const char* class_name, const QString& caption,
                                 const QString& parent) {
    SCOPED_TRACE(name.toStdString());
    QWidget* widget = control(name);
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(widget->inherits(class_name)) << widget->metaObject()->className();
    EXPECT_EQ(caption_of(widget), caption);
    EXPECT_EQ(widget->parentWidget()->objectName(), parent);
  };
  for (int k = 1; k <= 10; ++k) {
    expect_shown(frame_name(k), "QGroupBox", "", "Form1");
    expect_shown(singer_box_name(k), "QCheckBox", kSingers[k - 1], frame_name(k));
    for (int i = 0; i < 3; ++i) expect_shown(stage_name(k, i), "QRadioButton", kStages[i], frame_name(k));
  }
  for (const Shown& shown : kShownOnTheWindow) expect_shown(shown.name, shown.class_name, shown.caption, "Form1");
  const auto named = window.findChildren<QWidget*>(QRegularExpression("^(Label|Combo|Command|Check|Text|Frame|Option)"));
  EXPECT_EQ(named.size(), qsizetype(kShownOnTheWindow.size() + 10 * 5)) << "no control more, none fewer";

  for (QWidget* widget : named) {
    SCOPED_TRACE(widget->objectName().toStdString());
    // Inside its parent, the window or its row.
    EXPECT_TRUE(QRect(QPoint(0, 0), widget->parentWidget()->size()).contains(widget->geometry()))
        << "outside its parent";
    // Every caption is shown whole.
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()), label->width());
    }
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
      EXPECT_LE(QFontMetrics(button->font()).horizontalAdvance(button->text()), button->width());
    }
    if (qobject_cast<QCheckBox*>(widget) || qobject_cast<QRadioButton*>(widget)) {
      EXPECT_LE(widget->sizeHint().width(), widget->width());
    }
    // Every singer off until the load, every stage button but the centre off.
    if (auto* box = qobject_cast<QCheckBox*>(widget)) {
      EXPECT_FALSE(box->isChecked());
    }
    if (auto* stage = qobject_cast<QRadioButton*>(widget)) {
      EXPECT_EQ(stage->isChecked(), widget->objectName().endsWith("(1)"));
    }
    // No two controls on the same parent overlap; the designer let
    // neighbours share an edge one grid step (15 twips) deep, no more.
    for (QWidget* other : named) {
      if (other == widget || other->parentWidget() != widget->parentWidget()) continue;
      const QRect overlap = widget->geometry() & other->geometry();
      EXPECT_TRUE(overlap.isEmpty() || std::min(overlap.width(), overlap.height()) <= px(15) + kRoundingPx)
          << "overlaps " << other->objectName().toStdString();
    }
  }

  // The left column shares one edge; the lyrics box keeps the same margin at
  // the right and at the bottom of the window.
  const int margin = control("Label1")->x();
  for (const char* name : {"Combo1", "Command1", "Command2", "Label5", "Label2", "Label6", "Label3"})
    EXPECT_EQ(control(name)->x(), margin) << name;
  QWidget* lyrics = control("Text1");
  EXPECT_NEAR(window.width() - (lyrics->x() + lyrics->width()), margin, kRoundingPx);
  EXPECT_NEAR(window.height() - (lyrics->y() + lyrics->height()), margin, kRoundingPx);
  EXPECT_EQ(control("Label4")->x(), lyrics->x()) << "the lyrics caption stands over the box";
  EXPECT_EQ(control("Check1(11)")->x(), control("Check1(10)")->x());

  // The singer rows: one under the other at the row pitch, each with the box
  // and the stage buttons in a line, left to right at the stage pitch.
  const int row_pitch_px = px(600), stage_pitch_px = px(600);
  QWidget* first_row = control(frame_name(1));
  for (int k = 1; k <= 10; ++k) {
    SCOPED_TRACE(k);
    QWidget* row = control(frame_name(k));
    EXPECT_EQ(row->x(), first_row->x());
    EXPECT_EQ(row->size(), first_row->size());
    EXPECT_NEAR(row->y() - first_row->y(), row_pitch_px * (k - 1), kRoundingPx);
    QWidget* box = control(singer_box_name(k));
    for (int i = 0; i < 3; ++i) {
      QWidget* stage = control(stage_name(k, i));
      EXPECT_EQ(stage->y(), box->y());
      EXPECT_GT(stage->x(), box->x() + box->width() - 1);
      EXPECT_NEAR(stage->x() - control(stage_name(k, 0))->x(), stage_pitch_px * i, kRoundingPx);
    }
  }
  // The headings stand over their columns: "歌手セレクト" over the singers'
  // boxes, "立ち位置" centred over the stage buttons.
  QWidget* singers_heading = control("Label7");
  const QRect first_box(first_row->mapTo(&window, control(singer_box_name(1))->pos()),
                        control(singer_box_name(1))->size());
  EXPECT_EQ(singers_heading->x(), first_box.x());
  EXPECT_EQ(singers_heading->width(), first_box.width());
  EXPECT_LE(singers_heading->y() + singers_heading->height(), first_row->y() + kRoundingPx);
  QWidget* stages_heading = control("Label8");
  const int stages_left = first_row->mapTo(&window, control(stage_name(1, 0))->pos()).x();
  QWidget* last_stage = control(stage_name(1, 2));
  const int stages_right = first_row->mapTo(&window, last_stage->pos()).x() + last_stage->width();
  EXPECT_LE(stages_heading->x(), stages_left + row_pitch_px / 2);
  EXPECT_GE(stages_heading->x() + stages_heading->width(), stages_right - kRoundingPx);
  EXPECT_TRUE(singers_heading->property("alignment").value<Qt::Alignment>() & Qt::AlignHCenter);
  EXPECT_TRUE(stages_heading->property("alignment").value<Qt::Alignment>() & Qt::AlignHCenter);

  // A few places as the designer gave them, in twips.
  struct Absolute {
    const char* name;
    QRect twips;
  };
  for (const Absolute& a : {Absolute{"Command1", {120, 1200, 1095, 735}}, Absolute{"Text1", {4680, 360, 5295, 6735}},
                            Absolute{"Frame1", {1320, 1080, 3255, 615}}, Absolute{"Check1(10)", {3360, 120, 1095, 255}},
                            Absolute{"Option1(0)", {1320, 240, 615, 255}}, Absolute{"Label2", {120, 3240, 1095, 255}}}) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(control(a.name)->geometry(),
              QRect(px(a.twips.x()), px(a.twips.y()), px(a.twips.width()), px(a.twips.height())));
  }
  EXPECT_EQ(window.size(), QSize(px(10095), px(7215)));
  EXPECT_EQ(window.minimumSize(), window.maximumSize());

  // Control arrays: the index is in the name and in a property.
  EXPECT_EQ(window.track_box(7), window.findChild<QCheckBox*>("Check1(7)"));
  EXPECT_EQ(window.track_box(7)->property("index").toInt(), 7);
  EXPECT_EQ(window.stage_button(3, StagePosition::Right), window.findChild<QRadioButton*>("Option4(2)"));
  EXPECT_EQ(window.stage_button(3, StagePosition::Right)->property("index").toInt(), 2);
  EXPECT_EQ(window.current_position_label(), window.findChild<QLabel*>("Label2"));
  EXPECT_EQ(window.end_position_label(), window.findChild<QLabel*>("Label3"));
  EXPECT_EQ(window.song_list(), window.findChild<QComboBox*>("Combo1"));
  EXPECT_EQ(window.play_button(), window.findChild<QPushButton*>("Command1"));
  EXPECT_EQ(window.stop_button(), window.findChild<QPushButton*>("Command2"));
  EXPECT_EQ(window.lyrics_box(), window.findChild<QPlainTextEdit*>("Text1"));

  EXPECT_TRUE(window.song_list()->isEditable());
  EXPECT_TRUE(window.lyrics_box()->isReadOnly());
  EXPECT_EQ(window.lyrics_box()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(window.lyrics_box()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_TRUE(window.lyrics_box()->font().bold());
  EXPECT_DOUBLE_EQ(window.lyrics_box()->font().pointSizeF(), 9.75);
  EXPECT_EQ(window.lyrics_box()->font().family(), QStringLiteral("ＭＳ ゴシック"));

  QTimer* timer = window.findChild<QTimer*>("Timer1");
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer, window.position_timer());
  EXPECT_EQ(timer->interval(), 10);
  EXPECT_FALSE(timer->isActive());

  EXPECT_EQ(window.objectName(), QStringLiteral("Form1"));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Lumetta Music Player Ver 0.01"));
  const Qt::WindowFlags flags = window.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
}

TEST_F(PlayerWindowTest, LoadHandlerFillsTheListAndSetsTheStateBeforeAnySong) {
  show_window();
  EXPECT_EQ(state(), kNoSongYet);
  QComboBox* combo = window_->song_list();
  ASSERT_EQ(combo->count(), 16);
  EXPECT_EQ(combo->itemText(0), QStringLiteral("雨あがりのステップ"));
  EXPECT_EQ(combo->itemText(15), QStringLiteral("夢見るガーデン"));
  EXPECT_EQ(combo->currentIndex(), -1);
  EXPECT_EQ(combo->currentText(), QString());
  for (int t = 0; t < 10; ++t) EXPECT_FALSE(window_->track_box(t)->isChecked()) << t;
  EXPECT_TRUE(window_->track_box(10)->isChecked());
  EXPECT_TRUE(window_->track_box(11)->isChecked());
  EXPECT_TRUE(messages().empty()) << "an offline device is silent by design";
  // Centred on the screen.
  const QRect screen = window_->screen()->availableGeometry();
  EXPECT_LE(std::abs(window_->geometry().center().x() - screen.center().x()), 2);
  EXPECT_LE(std::abs(window_->geometry().center().y() - screen.center().y()), 2);
}

TEST_F(PlayerWindowTest, JapaneseGothicFamilyMapsToAnInstalledFace) {
  show_window();
  const QFontInfo info(window_->lyrics_box()->font());
  EXPECT_TRUE(info.family().contains("IPA") || info.family().contains("CJK")) << info.family().toStdString();
  EXPECT_TRUE(QFontMetrics(window_->lyrics_box()->font()).inFont(QChar(u'再')));
  const QFontInfo window_info(window_->track_box(0)->font());
  EXPECT_TRUE(window_info.family().contains("IPA") || window_info.family().contains("CJK"))
      << window_info.family().toStdString();
}

// ---- State table and load log ----

TEST_F(PlayerWindowTest, StopByButtonAndByEndOfSongLeaveTheSameState) {
  write_song("song_ame", song0_level);
  show_window();

  std::vector<WindowState> during_load;
  {
    EveryEvent probe(window_.get(), [&] { during_load.push_back(state()); });
    choose(0);
  }
  ASSERT_FALSE(during_load.empty());
  for (const WindowState& s : during_load) EXPECT_EQ(s, kLoading);
  EXPECT_EQ(state(), kStopped);
  const uint64_t end_bytes = kSongFrames * 2;  // 16-bit mono
  EXPECT_EQ(window_->end_position_label()->text(), QString::number(end_bytes));

  window_->play_button()->click();
  EXPECT_EQ(state(), kPlaying);
  render_level(1000);
  window_->stop_button()->click();
  const WindowState by_button = state();
  EXPECT_EQ(by_button, kStopped);
  EXPECT_EQ(session_.mixer.buffer(11)->current_position_bytes(), 0u) << "Stop rewinds";

  window_->play_button()->click();
  render_level(kSongFrames + 512);  // past the end of every track
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->position_timer()->isActive(); }, 5000));
  EXPECT_EQ(state(), by_button);
  EXPECT_EQ(window_->current_position_label()->text(), QString::number(end_bytes)) << "the value that ended the song stays";
  for (int t = 0; t < 12; ++t) EXPECT_EQ(session_.mixer.buffer(t)->current_position_bytes(), 0u) << t;

  // And it plays again from the start.
  window_->play_button()->click();
  EXPECT_EQ(state(), kPlaying);
  const StereoLevel level = render_level();
  EXPECT_NEAR(level.left, song0_level(10), 2e-3);

  // A song chosen again after a stop: Play is off before any other event runs,
  // so neither a click nor Space can start the old song under the new load.
  window_->stop_button()->click();
  during_load.clear();
  {
    EveryEvent probe(window_.get(), [&] {
      during_load.push_back(state());
      QTest::keyClick(window_.get(), Qt::Key_Space);
    });
    choose(0);
  }
  ASSERT_FALSE(during_load.empty());
  for (const WindowState& s : during_load) EXPECT_EQ(s, kLoading);
  EXPECT_EQ(state(), kStopped);
}

TEST_F(PlayerWindowTest, LyricsBoxShowsTheLoadLogDuringALoadAndOnlyTheLyricsAfter) {
  write_song("song_ame", song0_level);
  write_lyrics("song_ame", "first line\nsecond line\n");
  show_window();

  std::vector<QString> seen;
  {
    EveryEvent probe(window_.get(), [&] {
      if (seen.empty() || seen.back() != window_->lyrics_text()) seen.push_back(window_->lyrics_text());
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
  EXPECT_EQ(window_->lyrics_text(), QStringLiteral("first line\r\nsecond line\r\n"));
  EXPECT_EQ(window_->lyrics_box()->toPlainText(), QStringLiteral("first line\nsecond line\n"));
}

TEST_F(PlayerWindowTest, LoadLyricsReadsTheLyricsFileOfTheWorkingDirectory) {
  show_window();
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
    window_->load_lyrics("song_x");  // something there before: load_lyrics clears it first
    if (c.bytes) write_lyrics("song_x", *c.bytes);
    window_->load_lyrics("song_x");
    EXPECT_EQ(window_->lyrics_text(), c.shown);
  }

  // A folder in place of the file cannot be read: nothing is shown.
  ASSERT_TRUE(QDir().mkdir("song_dir.txt"));
  window_->load_lyrics("song_dir");
  EXPECT_EQ(window_->lyrics_text(), QString());
}

TEST_F(PlayerWindowTest, LoadLyricsReadsOneMebibyteAtMost) {
  show_window();
  // 65536 lines of 16 bytes fill the first MiB exactly; the next line is never read.
  QByteArray bytes;
  for (int i = 0; i < 65536; ++i) bytes += QByteArray("line ") + QByteArray::number(i).rightJustified(10, '0') + '\n';
  ASSERT_EQ(bytes.size(), kLyricsMaxBytes);
  write_lyrics("song_big", bytes + "TAIL\n");
  window_->load_lyrics("song_big");
  const QString text = window_->lyrics_text();
  EXPECT_TRUE(text.endsWith(QStringLiteral("line 0000065535\r\n")));
  EXPECT_FALSE(text.contains(QStringLiteral("TAIL")));

  // UTF-8 cut inside a character at the limit is still read as UTF-8.
  write_lyrics("song_cut", QByteArray("雨\n") + QByteArray(int(kLyricsMaxBytes) - 5, 'a') + "雨雨");
  window_->load_lyrics("song_cut");
  EXPECT_TRUE(window_->lyrics_text().startsWith(QStringLiteral("雨\r\naaaa")));
  EXPECT_FALSE(window_->lyrics_text().contains(QChar(QChar::ReplacementCharacter)));
}

// ---- What the mixer renders ----

TEST_F(PlayerWindowTest, SingerBoxAndStageButtonsChangeWhatIsHeard) {
  write_song("song_ame", song0_level, [](int) { return int64_t(kRateHz); });
  show_window();
  choose(0);
  window_->play_button()->click();

  struct Step {
    const char* name;
    std::function<void()> act;
    double left;
    double right;
  };
  const double l10 = song0_level(10), l11 = song0_level(11), l2 = song0_level(2);
  const std::vector<Step> steps = {
      {"after the load only the accompaniment, hard left and right", [] {}, l10, l11},
      {"singer 2 on: centred, both sides", [&] { window_->track_box(2)->click(); }, l10 + l2, l11 + l2},
      {"singer 2 to the left", [&] { window_->stage_button(2, StagePosition::Left)->click(); }, l10 + l2, l11},
      {"singer 2 to the right", [&] { window_->stage_button(2, StagePosition::Right)->click(); }, l10, l11 + l2},
      {"singer 2 off, set from code: the box's handler runs as for a click",
       [&] { window_->track_box(2)->setChecked(false); }, l10, l11},
      {"accompaniment left off", [&] { window_->track_box(10)->click(); }, 0.0, l11},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const StereoLevel level = render_level();
    EXPECT_NEAR(level.left, step.left, 2e-3);
    EXPECT_NEAR(level.right, step.right, 2e-3);
  }
}

TEST_F(PlayerWindowTest, StagePositionsChosenBeforeALoadApplyToTheNewSong) {
  write_song("song_ame", song0_level, [](int) { return int64_t(kRateHz); });
  write_song("song_bls", song1_level, [](int) { return int64_t(kRateHz); });
  show_window();
  window_->stage_button(0, StagePosition::Left)->click();  // before any song: nothing to pan, nothing breaks
  choose(0);
  EXPECT_EQ(session_.mixer.buffer(0)->pan(), sound::kPanLeft);

  window_->stage_button(0, StagePosition::Right)->click();
  window_->stage_button(4, StagePosition::Left)->click();
  choose(1);
  EXPECT_TRUE(window_->stage_button(0, StagePosition::Right)->isChecked());
  EXPECT_EQ(session_.mixer.buffer(0)->pan(), sound::kPanRight);
  EXPECT_EQ(session_.mixer.buffer(4)->pan(), sound::kPanLeft);
  EXPECT_EQ(session_.mixer.buffer(1)->pan(), sound::kPanCentre);

  window_->track_box(0)->click();
  window_->play_button()->click();
  const StereoLevel level = render_level();
  EXPECT_NEAR(level.left, song1_level(10), 2e-3);
  EXPECT_NEAR(level.right, song1_level(11) + song1_level(0), 2e-3);
}

// ---- A choice made while a load runs ----

TEST_F(PlayerWindowTest, ALaterChoiceDuringALoadWinsWhole) {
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
    show_window();
    bool chosen = false;
    {
      EveryEvent probe(window_.get(), [&] {
        if (chosen || window_->lyrics_text().count(QStringLiteral("Loading Singer")) < when.loading_lines) return;
        if (!window_->lyrics_text().contains(QStringLiteral("雨あがり")) && when.loading_lines > 0) return;
        chosen = true;
        choose(1);
      });
      choose(0);
    }
    ASSERT_TRUE(chosen);
    EXPECT_EQ(window_->lyrics_text(), QStringLiteral("new song\r\n"));
    EXPECT_EQ(window_->end_position_label()->text(), QString::number(kSongFrames * 2 * 2));
    EXPECT_EQ(state(), kStopped);
    for (int t = 0; t < 12; ++t) {
      EXPECT_TRUE(QString::fromStdString(session_.mixer.track_files()[t]).contains("song_bls")) << t;
      EXPECT_EQ(session_.mixer.buffer(t)->buffer_bytes(), uint64_t(kSongFrames * 2 * 2)) << t;
      EXPECT_EQ(window_->track_box(t)->isChecked(), t >= 10) << t;
    }
    window_->play_button()->click();
    const StereoLevel level = render_level();
    EXPECT_NEAR(level.left, song1_level(10), 2e-3);
    EXPECT_NEAR(level.right, song1_level(11), 2e-3);
    EXPECT_TRUE(messages().empty());
    window_.reset();
  }
}

// ---- Keyboard ----

TEST_F(PlayerWindowTest, KeyboardPlaysStopsAndSwitchesSingers) {
  write_song("song_ame", song0_level);
  show_window();

  // Before any song: nothing to play, nothing to stop, no harm.
  QTest::keyClick(window_.get(), Qt::Key_Space);
  EXPECT_EQ(state(), kNoSongYet);

  choose(0);
  struct KeyCase {
    Qt::Key key;
    TrackIndex track;
  };
  for (const KeyCase& c : {KeyCase{Qt::Key_1, 0}, KeyCase{Qt::Key_5, 4}, KeyCase{Qt::Key_9, 8}, KeyCase{Qt::Key_0, 9}}) {
    SCOPED_TRACE(c.track);
    QTest::keyClick(window_.get(), c.key);
    EXPECT_TRUE(window_->track_box(c.track)->isChecked());
    EXPECT_EQ(session_.mixer.buffer(c.track)->volume(), sound::kVolumeMax);
    QTest::keyClick(window_.get(), c.key);
    EXPECT_FALSE(window_->track_box(c.track)->isChecked());
    EXPECT_EQ(session_.mixer.buffer(c.track)->volume(), sound::kVolumeMin);
  }

  // Space plays and stops, also while a check box has the keyboard (which
  // Space would otherwise toggle).
  window_->track_box(3)->setFocus();
  QTest::keyClick(window_->track_box(3), Qt::Key_Space);
  EXPECT_EQ(state(), kPlaying);
  EXPECT_FALSE(window_->track_box(3)->isChecked());
  QTest::keyClick(window_->stop_button(), Qt::Key_Space);
  EXPECT_EQ(state(), kStopped);

  // A disabled box stays as it is.
  window_->track_box(6)->setEnabled(false);
  QTest::keyClick(window_.get(), Qt::Key_7);
  EXPECT_FALSE(window_->track_box(6)->isChecked());
}

// The song list's field shows the chosen song and takes no typing: letters
// change nothing and choose nothing, and the shortcut keys work there as
// anywhere, right after a choice made with the keyboard.
TEST_F(PlayerWindowTest, TheSongListTakesNoTypingAndItsKeysAreTheShortcuts) {
  write_song("song_bls", song1_level);
  show_window();
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  QComboBox* combo = window_->song_list();
  ASSERT_TRUE(combo->hasFocus()) << "the keyboard starts in the song list";

  for (const QString& title : {QString(), QStringLiteral("Blue Sky Letter")}) {
    SCOPED_TRACE(title.toStdString());
    if (!title.isEmpty()) {
      QTest::keyClick(combo, Qt::Key_Down);  // the first song, then the second
      QTest::keyClick(combo, Qt::Key_Down);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->loading(); }, 10000));
    }
    QTest::keyClicks(combo, "SundayAM");  // (a space would be Play)
    QTest::keyClick(combo, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(combo->currentText(), title) << "nothing typed shows";
    EXPECT_EQ(combo->count(), 16) << "nothing typed becomes an entry";
    EXPECT_TRUE(combo->hasFocus());
  }
  EXPECT_EQ(session_.mixer.track_files()[0], session_.catalogue.track_file_name(1, 0)) << "no other song was loaded";
  // Home goes to the song's start, as everywhere: it does not choose the first song.
  QTest::keyClick(combo, Qt::Key_Home);
  EXPECT_EQ(combo->currentIndex(), 1);

  // 1 and 3 switch singers, Space plays, from the song list.
  QTest::keyClick(combo, Qt::Key_1);
  QTest::keyClick(combo, Qt::Key_3);
  EXPECT_TRUE(window_->track_box(0)->isChecked());
  EXPECT_TRUE(window_->track_box(2)->isChecked());
  QTest::keyClick(combo, Qt::Key_Space);
  EXPECT_EQ(state(), kPlaying);
  EXPECT_EQ(combo->currentText(), QStringLiteral("Blue Sky Letter"));
  EXPECT_TRUE(window_->stop_button()->hasFocus()) << "the list goes off while playing: the keyboard moves on to Stop";
  QTest::keyClick(window_->stop_button(), Qt::Key_Space);
  EXPECT_EQ(state(), kStopped);
  EXPECT_TRUE(window_->play_button()->hasFocus()) << "Stop goes off: the keyboard moves back to Play";
}

TEST_F(PlayerWindowTest, TheSongListShowsAllSixteenTitlesAtOnce) {
  show_window();
  EXPECT_GE(window_->song_list()->maxVisibleItems(), 16);
}

TEST_F(PlayerWindowTest, ANewSongStartsAtPositionZeroAndTheTooltipsTellTimeAndKeys) {
  write_song("song_ame", song0_level);
  write_song("song_bls", song1_level);
  show_window();
  choose(0);
  window_->play_button()->click();
  render_level(kSongFrames + 512);  // to the end: CurrentPosition keeps the end value
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->position_timer()->isActive(); }, 5000));
  const QString end_bytes = QString::number(kSongFrames * 2);
  EXPECT_EQ(window_->current_position_label()->text(), end_bytes);
  // 13230 frames at 44.1 kHz is 0.3 s.
  EXPECT_EQ(window_->current_position_label()->toolTip(), QStringLiteral("0:00"));
  EXPECT_EQ(window_->end_position_label()->toolTip(), QStringLiteral("0:00"));

  std::vector<QString> shown_during_load;
  {
    EveryEvent probe(window_.get(), [&] { shown_during_load.push_back(window_->current_position_label()->text()); });
    choose(1);
  }
  for (const QString& shown : shown_during_load) EXPECT_EQ(shown, QStringLiteral("0"));
  EXPECT_EQ(window_->current_position_label()->text(), QStringLiteral("0"));

  EXPECT_TRUE(window_->play_button()->toolTip().contains(QStringLiteral("Space")));
  EXPECT_TRUE(window_->stop_button()->toolTip().contains(QStringLiteral("Space")));
  for (int t = 0; t < 10; ++t)
    EXPECT_TRUE(window_->track_box(t)->toolTip().contains(QStringLiteral("(%1 ").arg((t + 1) % 10))) << t;
}

// ---- Failed tracks ----

TEST_F(PlayerWindowTest, FailedTracksAreListedOnceAndTheirBoxesDisabled) {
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
    session_.catalogue.set_folder(folder.str());
    lumetta::testing::write_song(folder.path(), "song_ame", song0_level, [](int) { return kSongFrames; });
    lumetta::testing::write_song(folder.path(), "song_bls", song1_level, [](int) { return kSongFrames; });
    for (int t : c.missing) std::filesystem::remove(folder.path() / file_of(t).toStdString());
    for (int t : c.cut) {
      const auto path = folder.path() / file_of(t).toStdString();
      std::filesystem::resize_file(path, std::filesystem::file_size(path) - kCutBytes);
    }
    dialogs_.clear_messages();
    show_window();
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
      EXPECT_EQ(window_->track_box(t)->isEnabled(), !failed) << t;
    }
    EXPECT_EQ(window_->play_button()->isEnabled(), c.playable);
    if (c.playable) {
      // Play, ticks and Stop with tracks that have no buffer.
      window_->play_button()->click();
      render_level(512);
      QTest::qWait(30);
      EXPECT_EQ(state(), kPlaying);
      window_->stop_button()->click();
      EXPECT_EQ(state(), kStopped);
    }

    // Failed for that song only: the next song is whole again.
    choose(1);
    for (int t = 0; t < 12; ++t) EXPECT_TRUE(window_->track_box(t)->isEnabled()) << t;
    EXPECT_TRUE(window_->play_button()->isEnabled());
    EXPECT_EQ(messages().size(), c.missing.empty() && c.cut.empty() ? 0u : 1u);
    window_.reset();
  }
}

// ---- Closing ----

TEST_F(PlayerWindowTest, ClosingDuringALoadReleasesAtOnceAndLeavesTheWindowAlone) {
  write_song("song_ame", song0_level);
  show_window();
  QString text_at_close;
  {
    EveryEvent probe(window_.get(), [&] {
      if (text_at_close.isEmpty() && window_->lyrics_text().count(QStringLiteral("Loading Singer")) == 5) {
        window_->close();
        text_at_close = window_->lyrics_text();
      }
    });
    choose(0);
  }
  ASSERT_FALSE(text_at_close.isEmpty());
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(session_.mixer.device(), nullptr);
  for (int t = 0; t < 12; ++t) EXPECT_FALSE(session_.mixer.has_buffer(t)) << t;
  EXPECT_EQ(window_->lyrics_text(), text_at_close) << "the abandoned load touched the window no more";
  EXPECT_FALSE(window_->play_button()->isEnabled());
  EXPECT_TRUE(messages().empty());
}

TEST_F(PlayerWindowTest, ClosingAWindowThatDeletesItselfDuringALoadDeletesItAndReleases) {
  write_song("song_ame", song0_level);
  session_.mixer.open_offline_device();
  QPointer<PlayerWindow> window = new PlayerWindow(session_);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  bool closed = false;
  {
    EveryEvent probe(window, [&] {
      if (!closed && window && window->lyrics_text().count(QStringLiteral("Loading Singer")) == 3) {
        closed = true;
        window->close();
      }
    });
    window->song_list()->setCurrentIndex(0);
    emit window->song_list()->activated(0);
    // Whatever the load had posted meets a deleted window or a cancelled load.
    EXPECT_TRUE(run_events_until([&] { return window.isNull(); }));
    ASSERT_TRUE(closed);
  }
  QTest::qWait(50);
  EXPECT_EQ(session_.mixer.device(), nullptr);
  EXPECT_FALSE(session_.mixer.is_loading());
}

TEST_F(PlayerWindowTest, ClosingWhilePlayingSilencesEverything) {
  write_song("song_ame", song0_level);
  show_window();
  choose(0);
  window_->play_button()->click();
  render_level(512);
  window_->close();
  EXPECT_FALSE(window_->position_timer()->isActive());
  EXPECT_EQ(session_.mixer.device(), nullptr);
  for (int t = 0; t < 12; ++t) EXPECT_FALSE(session_.mixer.has_buffer(t)) << t;
}

// ---- No sound output ----

// Runs with SDL's dummy output (set for this test program), which plays in
// silence at real-time pace: the window says so once, then works as usual.
TEST_F(PlayerWindowTest, SilentOutputIsToldOnceAtLoadThenAllWorks) {
  write_song("song_ame", song0_level);
  show_window(/*offline=*/false);
  ASSERT_NE(session_.mixer.device(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !messages().empty(); }, 5000)) << "told once the first attempt is in";
  ASSERT_TRUE(session_.mixer.device()->is_silent());
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_TRUE(messages()[0].contains(QStringLiteral("音を出さずに再生します")));

  window_->hide();
  window_->show();
  choose(0);
  EXPECT_EQ(messages().size(), 1u);
  window_->play_button()->click();
  EXPECT_EQ(state(), kPlaying);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->play_button()->isEnabled(); }, 10000));
  EXPECT_EQ(state(), kStopped);
}

// Output waits a test sees through at once.
sound::DeviceOptions quick_output() {
  sound::DeviceOptions options;
  options.output_timings.retry_interval = std::chrono::milliseconds(100);
  options.output_timings.stall_limit = std::chrono::milliseconds(600);
  return options;
}

// No output when the window opens, found later: the window opened without
// waiting for it, tells the user once, and takes the word back.
TEST_F(PlayerWindowTest, AMissingOutputIsToldOnceAndTakenBackWhenOneTurnsUp) {
  write_song("song_ame", song0_level);
  auto device = std::make_shared<FakeDeviceControl>();
  device->available = false;
  device->open_held = true;
  session_.mixer.open_device(quick_output(), std::make_unique<FakeBackend>(device));
  show_window(/*offline=*/false);
  EXPECT_TRUE(messages().empty()) << "nothing is said before the first attempt is in";
  device->open_held = false;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !messages().empty(); }, 2000));
  EXPECT_TRUE(messages()[0].contains(QStringLiteral("音を出さずに再生します"))) << messages()[0].toStdString();
  EXPECT_TRUE(dialogs_.notice_shown());
  QTest::qWait(300);  // past a few failed retries
  EXPECT_EQ(messages().size(), 1u);

  device->available = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs_.notice_shown(); }, 2000)) << "the word is taken back";
  EXPECT_EQ(messages().size(), 1u);
  choose(0);
  window_->play_button()->click();
  EXPECT_EQ(state(), kPlaying);
}

// The output goes away mid-song and comes back: the user is told once, the
// song plays on as before, and the word is taken back when the sound is.
TEST_F(PlayerWindowTest, ALostOutputIsToldOnceAndTakenBackWhenItReturns) {
  lumetta::testing::write_song(data_.path(), "song_ame", song0_level, [](int) { return int64_t(kRateHz) * 20; });
  auto device = std::make_shared<FakeDeviceControl>();
  session_.mixer.open_device(quick_output(), std::make_unique<FakeBackend>(device));
  show_window(/*offline=*/false);
  ASSERT_TRUE(session_.mixer.device()->wait_for_first_output_try(std::chrono::seconds(2)));
  QTest::qWait(60);  // a few looks of the watch
  EXPECT_TRUE(messages().empty()) << "an output that works is not worth a word";
  choose(0);
  window_->play_button()->click();
  ASSERT_EQ(state(), kPlaying);

  device->available = false;
  device->stopped = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !messages().empty(); }, 2000)) << "told within a second or so";
  EXPECT_TRUE(messages()[0].contains(QStringLiteral("失われました"))) << messages()[0].toStdString();
  EXPECT_TRUE(dialogs_.notice_shown());
  // Past a few failed retries: nothing more is said, and the song moves on.
  const QString position = window_->current_position_label()->text();
  QTest::qWait(300);
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_EQ(state(), kPlaying);
  EXPECT_GT(window_->current_position_label()->text().toULongLong(), position.toULongLong());

  device->available = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs_.notice_shown(); }, 4000)) << "the word is taken back";
  EXPECT_EQ(window_->accessibleDescription(), QStringLiteral("サウンド出力が戻りました。")) << "and a screen reader is told";
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_EQ(state(), kPlaying);
  window_->stop_button()->click();
  EXPECT_EQ(state(), kStopped);
}

}  // namespace
}  // namespace lumetta::testing
