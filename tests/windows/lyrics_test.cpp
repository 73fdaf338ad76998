// The lyrics decoder on its own: Shift_JIS or UTF-8 bytes, any line ends, to
// the text the lyrics box shows, with CR LF line ends.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <vector>

#include "windows/lyrics.h"

namespace lumetta {
namespace {

// Ends the expected text of the lone-lead-byte row.
const QString kCrLf = QStringLiteral("\r\n");

struct LyricsCase {
  const char* name;
  QByteArray bytes;
  QString shown;
};

TEST(LyricsDecoding, Table) {
  // The input ends in a single lead byte with no trail byte after it; its row expects "abc", one
  // replacement character and the closing CR LF.
  const QByteArray cut_lead = QByteArray("abc") + char(0x82);
  // Every row expects every line to end in CR LF. A last line with no line end gains one, empty
  // lines are kept, and an empty file stays empty. Bad bytes become replacement characters and
  // decoding goes on after them.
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
  // Each case is decoded on its own, with its name traced, so a failure names the row that broke.
  for (const LyricsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_lyrics(c.bytes), c.shown);
  }
}

}  // namespace
}  // namespace lumetta
