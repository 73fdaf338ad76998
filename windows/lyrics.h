// Lyrics files: a few KiB of text per song, in Shift_JIS or UTF-8, read
// whole and kept with CR LF line ends, and the copy a text view shows.
// QtCore only, so the fuzzer links it alone.
#pragma once

#include <QByteArray>
#include <QString>

#include "base/error_or.h"

namespace lumetta {

// Lyrics files are read up to this size; a text file of song lyrics is a few
// KiB, and the text box has no use for more.
inline constexpr qint64 kLyricsMaxBytes = qint64(1) << 20;

// The text shown for a lyrics file's bytes: UTF-8 when the bytes are valid
// UTF-8 (a BOM is dropped), Shift_JIS (code page 932) otherwise; bad bytes
// become U+FFFD. Lines end at CR, CR LF or LF, and every line comes back
// followed by CR LF. `cut` says the bytes are the start of a longer file, so
// a character cut off at the end is dropped rather than counted as bad.
QString decode_lyrics(const QByteArray& bytes, bool cut = false);

// Reads up to kLyricsMaxBytes of `path` and decodes them. The error names
// the file and says why when it is missing, not a regular file, or unreadable.
ErrorOr<QString> read_lyrics_file(const QString& path);

// Lines longer than this are shown broken into pieces of this length.
// Wrapping a paragraph with no break opportunity takes time growing with the
// square of its length (minutes for a 1 MiB line of random bytes); a line of
// lyrics is never near this long, so real lyrics are shown untouched.
inline constexpr qsizetype kShownLineMaxChars = 256;

// A text view's copy of `text`: one LF per line end (CR LF, CR or LF), and
// lines longer than kShownLineMaxChars broken, never inside a surrogate pair.
QString lines_to_show(const QString& text);

}  // namespace lumetta
