#include "windows/lyrics.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <optional>

namespace lumetta {
namespace {

const QString kCrLf = QStringLiteral("\r\n");

// ICU's decoders put U+001A where a byte makes no character.
constexpr char16_t kDecoderSubstitute = 0x001A;

QString with_crlf_lines(QStringView text) {
  QString out;
  out.reserve(text.size() + text.size() / 16 + 2);
  qsizetype start = 0;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text[i];
    if (c != u'\r' && c != u'\n') continue;
    out += text.mid(start, i - start);
    out += kCrLf;
    if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  // A last line without a line end is still a line.
  if (start < n) {
    out += text.mid(start);
    out += kCrLf;
  }
  return out;
}

// The text of valid UTF-8 (a BOM dropped), or nothing.
std::optional<QString> as_utf8(const QByteArray& bytes, bool cut) {
  // A whole file must end on a whole character; the start of a longer file
  // may end inside one, which the decoder then holds back.
  QStringDecoder utf8(QStringConverter::Utf8,
                      cut ? QStringConverter::Flag::Default : QStringConverter::Flag::Stateless);
  QString text = utf8(bytes);
  if (utf8.hasError()) return std::nullopt;
  return text;
}

// ICU's code page 932 swaps three control codes the IBM way (0x1A, 0x1C and
// 0x7F come out as U+001C, U+007F and U+001A), and U+001A is also what it
// puts for a bad byte. None of the three can be half of a two-byte
// character, so the bytes are decoded in pieces that end at one of them,
// each is put back as itself, and every other U+001A is a bad byte.
bool is_swapped_control(char byte) { return byte == 0x1A || byte == 0x1C || byte == 0x7F; }

QString decode_shift_jis(const QByteArray& bytes, bool cut) {
  QStringDecoder decoder("Shift_JIS");
  if (!decoder.isValid()) decoder = QStringDecoder("CP932");
  auto with_bad_bytes_marked = [](QString piece) {
    piece.replace(QChar(kDecoderSubstitute), QChar::ReplacementCharacter);
    return piece;
  };
  QString out;
  out.reserve(bytes.size());
  qsizetype start = 0;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const char byte = bytes[i];
    if (!is_swapped_control(byte)) continue;
    QString piece = decoder(QByteArrayView(bytes).sliced(start, i + 1 - start));
    if (!piece.isEmpty()) piece.chop(1);  // the control code, swapped
    out += with_bad_bytes_marked(std::move(piece));
    out += QChar(char16_t(uchar(byte)));
    decoder.resetState();
    start = i + 1;
  }
  QByteArray rest = bytes.sliced(start);
  // The decoder holds back a lead byte at the very end: a line end after it
  // makes it a bad byte (and ends the last line, as the splitting into lines
  // does anyway). A cut file drops it instead: its other half was not read.
  if (!cut && !rest.isEmpty() && !rest.endsWith('\n')) rest += '\n';
  out += with_bad_bytes_marked(decoder(rest));
  return out;
}

}  // namespace

// ---- Lyrics ----

QString decode_lyrics(const QByteArray& bytes, bool cut) {
  if (auto text = as_utf8(bytes, cut)) return with_crlf_lines(*text);
  return with_crlf_lines(decode_shift_jis(bytes, cut));
}

ErrorOr<QString> read_lyrics_file(const QString& path) {
  const std::string where = QFile::encodeName(path).toStdString();
  const QFileInfo info(path);
  if (!info.exists()) return Error::at(where, "not found");
  // Only a regular file: opening a FIFO named like the lyrics would wait
  // forever for a writer, and a device has no end.
  if (!info.isFile()) return Error::at(where, "not a regular file");
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return Error::at(where, "cannot be opened: " + file.errorString().toStdString());
  const QByteArray bytes = file.read(kLyricsMaxBytes);
  if (file.error() != QFileDevice::NoError) return Error::at(where, "cannot be read: " + file.errorString().toStdString());
  const bool cut = !file.atEnd() || file.size() > kLyricsMaxBytes;
  return decode_lyrics(bytes, cut);
}

QString lines_to_show(const QString& text) {
  QString shown;
  shown.reserve(text.size() + text.size() / kShownLineMaxChars + 1);
  qsizetype run = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
    if (c == u'\r' || c == u'\n') {
      shown += u'\n';
      run = 0;
      continue;
    }
    if (run >= kShownLineMaxChars && !c.isLowSurrogate()) {
      shown += u'\n';
      run = 0;
    }
    shown += c;
    ++run;
  }
  return shown;
}

}  // namespace lumetta
