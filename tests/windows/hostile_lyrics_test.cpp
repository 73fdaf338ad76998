// Lyrics files that are not what they should be, through the player window's
// load_lyrics: each shows text (or nothing), quickly, with CR LF line ends, and
// never hangs, crashes or fills memory. And a broken track as the window
// shows it: named, with its reason, its box disabled, the song playable.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <random>

#include "tests/support/fake_dialogs.h"
#include "tests/support/wav_fixture.h"
#include "tests/support/window_state.h"
#include "windows/session.h"
#include "windows/player_window.h"

namespace lumetta {
namespace {

// The same stem names the lyrics file each row makes and is passed to load_lyrics, so the file at
// "<stem>.txt" in the working directory is the one the window reads.
constexpr char kStem[] = "song_ame";

// Turns UTF-8 source text into Shift_JIS bytes, so a row can write its lyrics as a Shift_JIS file
// would hold them; a new encoder per call carries no state from one call to the next.
QByteArray shift_jis(const char* utf8) {
  auto encoder = QStringEncoder("Shift_JIS");
  return encoder.encode(QString::fromUtf8(utf8));
}

// A fixed seed gives the same bytes on every run, so a failing row fails again the same way; each
// byte keeps the low 8 bits of a 32-bit draw.
QByteArray random_bytes(qsizetype size, unsigned seed) {
  std::mt19937 random(seed);
  QByteArray bytes(size, Qt::Uninitialized);
  for (char& byte : bytes) byte = char(random());
  return bytes;
}

// Every line ends with CR LF, and no CR or LF stands alone.
::testing::AssertionResult has_crlf_lines(const QString& text) {
  // An empty text passes, since it has no line left unended; any other text must finish with CR LF
  // before single characters are checked.
  if (!text.isEmpty() && !text.endsWith(QStringLiteral("\r\n")))
    return ::testing::AssertionFailure() << "the last line has no CR LF";
  for (qsizetype i = 0; i < text.size(); ++i) {
    // A CR is alone when it is the last character or is not followed by LF; for example "a\rb\r\n"
    // fails at index 1.
    if (text[i] == u'\r' && (i + 1 == text.size() || text[i + 1] != u'\n'))
      return ::testing::AssertionFailure() << "a lone CR at " << i;
    // An LF is alone when it comes first or does not follow a CR; for example "\na\r\n" fails at
    // index 0.
    if (text[i] == u'\n' && (i == 0 || text[i - 1] != u'\r'))
      return ::testing::AssertionFailure() << "a lone LF at " << i;
  }
  return ::testing::AssertionSuccess();
}

struct HostileLyrics {
  const char* name;
  // Makes the lyrics "file" (whatever it is) at `path`.
  std::function<void(const QString& path)> make;
  // Checks the text the lyrics box shows.
  std::function<void(const QString& text)> check;
};

// The ASSERTs return only from this helper: a failed write is recorded, but the row's make step
// goes on.
void write_file(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

const std::vector<HostileLyrics>& rows() {
  // Built once and kept, because ValuesIn reads it when the suite is instantiated. Some rows are
  // not lyrics files at all: a folder, a FIFO with no writer (reading it would wait for one), or
  // no file. For the NUL row, 4096 NUL bytes show as 4096 characters on one line plus its closing
  // CR LF, which makes 4098.
  static const std::vector<HostileLyrics> table = {
      {"ten_mib_of_lyrics",
       [](const QString& path) {
         const QByteArray line = shift_jis("雨の歌 ひとしずく 窓をつたって\r\n");
         // The line is repeated (10 << 20) / size + 1 times, which goes past 10 MiB by less than
         // one line; a 40-byte line would give 262145 copies, or 10485800 bytes.
         write_file(path, line.repeated((qsizetype(10) << 20) / line.size() + 1));
       },
       [](const QString& text) {
         // Only the first MiB is read: the box has no use for more.
         EXPECT_GT(text.size(), 1000);
         EXPECT_LE(text.size(), kLyricsMaxBytes);
         EXPECT_TRUE(text.startsWith(QStringLiteral("雨の歌 ひとしずく 窓をつたって\r\n")));
         EXPECT_FALSE(text.contains(QChar::ReplacementCharacter)) << "a line cut at the limit is no bad byte";
       }},
      {"random_bytes",
       [](const QString& path) { write_file(path, random_bytes(64 << 10, 20261213)); },
       [](const QString& text) { EXPECT_FALSE(text.isEmpty()); }},
      {"lone_shift_jis_lead_byte_at_the_end",
       [](const QString& path) { write_file(path, shift_jis("雨の歌\r\nひとしずく") + QByteArray("\x82", 1)); },
       [](const QString& text) {
         EXPECT_TRUE(text.startsWith(QStringLiteral("雨の歌\r\nひとしずく"))) << text.toStdString();
         // The cut lead byte may become one replacement character or be dropped; either way, at
         // most that character and the closing CR LF follow the whole text.
         EXPECT_LE(text.size(), QStringLiteral("雨の歌\r\nひとしずく\uFFFD\r\n").size());
       }},
      {"nul_bytes_only",
       [](const QString& path) { write_file(path, QByteArray(4096, '\0')); },
       [](const QString& text) { EXPECT_EQ(text.size(), 4096 + 2); }},
      {"empty_file", [](const QString& path) { write_file(path, {}); },
       [](const QString& text) { EXPECT_TRUE(text.isEmpty()); }},
      {"folder_named_like_the_lyrics", [](const QString& path) { ASSERT_TRUE(QDir().mkdir(path)); },
       [](const QString& text) { EXPECT_TRUE(text.isEmpty()); }},
      {"fifo_named_like_the_lyrics",
       [](const QString& path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0644), 0); },
       [](const QString& text) { EXPECT_TRUE(text.isEmpty()); }},
      {"missing", [](const QString&) {}, [](const QString& text) { EXPECT_TRUE(text.isEmpty()); }},
  };
  return table;
}

// Each test runs inside a fresh folder of its own, so the row's file is the only file with that
// stem name.
class HostileLyricsTest : public ::testing::TestWithParam<HostileLyrics> {
 protected:
  void SetUp() override {
    // Saved so that TearDown can restore it. The TempDir is a member and is removed only after
    // TearDown, so the working directory leaves the folder before the folder goes.
    previous_cwd_ = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(work_.str())));
  }
  void TearDown() override { QDir::setCurrent(previous_cwd_); }

  testing::TempDir work_;
  QString previous_cwd_;
};

TEST_P(HostileLyricsTest, ShowsTextWithCrLfLinesOrNothing) {
  const HostileLyrics& row = GetParam();
  row.make(QDir::current().filePath(QStringLiteral("%1.txt").arg(kStem)));
  Session session;
  PlayerWindow window(session);
  window.load_lyrics(QString::fromLatin1(kStem));
  const QString text = window.lyrics_text();
  // Checked for every row, including those that show nothing, before the row's own check runs.
  EXPECT_TRUE(has_crlf_lines(text));
  row.check(text);
}

// Rows print by name in test names and failure messages.
void PrintTo(const HostileLyrics& row, std::ostream* out) { *out << row.name; }

// The row name becomes the test name's suffix, so every name in the table sticks to letters,
// digits and underscores.
std::string row_name(const ::testing::TestParamInfo<HostileLyrics>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Hostile, HostileLyricsTest, ::testing::ValuesIn(rows()), row_name);

TEST(HostileWindow, BrokenTrackIsNamedWithItsReasonAndTheNextSongLoadsQuietly) {
  testing::FakeDialogs recorder;
  testing::TempDir data;
  Session session;
  // Songs 0 and 1 are written under the session's own stems, so the catalogue finds them.
  for (SongIndex s : {0, 1})
    testing::write_song(data.path(), session.catalogue.stem(s), [](int) { return 0.1f; }, [](int) { return 4410; });
  session.catalogue.set_folder(data.str());
  // Track 3 of song 0 is overwritten with an empty file, which breaks only that track.
  const std::string broken = session.catalogue.track_file_name(0, 3);
  write_file(QString::fromStdString(broken), {});
  // Plays into the offline device, so no sound card is needed.
  session.mixer.open_offline_device();
  {
    PlayerWindow window(session);
    window.show();
    for (SongIndex s : {0, 1}) {
      testing::choose_song(window, s);
      EXPECT_TRUE(window.play_button()->isEnabled()) << "song " << s << " plays without the broken singer";
      // Only song 0 disables its track 3 box; song 1 has a whole track 3.
      EXPECT_EQ(window.track_box(3)->isEnabled(), s != 0) << "song " << s << ": nothing to switch on for a broken track";
    }
    // The single message shows that choosing song 1 after song 0 adds none.
    ASSERT_EQ(recorder.messages().size(), 1u) << "one message, for the broken song only";
    EXPECT_TRUE(recorder.messages()[0].contains(QString::fromStdString(broken))) << recorder.messages()[0].toStdString();
    EXPECT_TRUE(recorder.messages()[0].contains(QStringLiteral("empty"))) << recorder.messages()[0].toStdString();
    window.close();
  }
}

}  // namespace
}  // namespace lumetta
