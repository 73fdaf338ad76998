// The player window's look on a real X server (run under xvfb-run): a song
// loaded, two singers on, lyrics shown; the picture is saved for a person
// to look at, and the Japanese texts must come out in a gothic face.
#include <QFontDatabase>
#include <QImage>
#include <QScreen>

#include "tests/windows/player_window_fixture.h"

namespace lumetta::testing {
namespace {

bool is_japanese_gothic(const QString& family) { return family.contains("IPA") || family.contains("CJK"); }

TEST_F(PlayerWindowTest, ScreenshotShowsJapaneseInAGothicFace) {
  write_song("song_ame", song0_level);
  write_lyrics("song_ame",
               "\xef\xbb\xbf雨あがりのステップ\n\n水たまり　ひとつ飛びこえて\n虹のふもとへ　駆けてゆこう\n"
               "傘をたたんで　歌いだせば\n空もいっしょに　晴れてゆく\n");
  show_window();
  choose(0);
  window_->track_box(0)->click();
  window_->track_box(3)->click();
  window_->stage_button(3, StagePosition::Right)->click();
  QCoreApplication::processEvents();

  const QFont lyrics_font = window_->lyrics_box()->font();
  EXPECT_TRUE(is_japanese_gothic(QFontInfo(lyrics_font).family())) << QFontInfo(lyrics_font).family().toStdString();
  EXPECT_TRUE(QFontMetrics(lyrics_font).inFont(QChar(u'再')));
  EXPECT_TRUE(is_japanese_gothic(QFontInfo(window_->play_button()->font()).family()));
  EXPECT_TRUE(QFontMetrics(window_->play_button()->font()).inFont(QChar(u'再')));

  QTest::qWait(200);  // let the X server draw what was asked
  const QPixmap shot = window_->screen()->grabWindow(window_->winId());
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.size(), window_->size() * window_->devicePixelRatio());

  // Something is drawn: many distinct colours, not one flat fill.
  const QImage image = shot.toImage();
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 8);

  const QString folder = qEnvironmentVariable("LUMETTA_SCREENSHOT_DIR", QStringLiteral("screenshots"));
  ASSERT_TRUE(QDir().mkpath(folder));
  EXPECT_TRUE(shot.save(folder + QStringLiteral("/form1.png")));
}

}  // namespace
}  // namespace lumetta::testing
