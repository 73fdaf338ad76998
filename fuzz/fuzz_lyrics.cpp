// Feeds arbitrary bytes to the lyrics decoding, as any file named like a
// lyrics file would: every input must give text, never a crash or a hang.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "windows/lyrics.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_lyrics: %s\n", what);
  std::abort();
}

void check_lines(const QString& text) {
  // Every line comes back followed by CR LF, and no other line end remains.
  if (!text.isEmpty() && !text.endsWith(QStringLiteral("\r\n"))) fail("text does not end with CR LF");
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' && (i + 1 >= text.size() || text[i + 1] != u'\n')) fail("a CR without LF");
    if (text[i] == u'\n' && (i == 0 || text[i - 1] != u'\r')) fail("an LF without CR");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes), qsizetype(size));
  for (bool cut : {false, true}) {
    const QString text = lumetta::decode_lyrics(data, cut);
    check_lines(text);
    // A character is at most two bytes in either encoding, and CR LF per line
    // at most doubles a line end: the text cannot outgrow the bytes by much.
    if (text.size() > 2 * qsizetype(size) + 2) fail("text far longer than its bytes");
  }
  return 0;
}
