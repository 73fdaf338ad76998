#include "parts/part_names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace lumetta::parts {
namespace {

// The words are matched whole (a word may carry a number: "Tenor2", "S1"),
// after lower-casing ASCII; words of several words match in sequence. Words
// in a script without spaces (Japanese) match anywhere in the name.
// Order matters: the first role with a word in the name wins, so a
// "Soprano mix" is the soprano's learning track, not the full mix, and a
// "Piano mix" is accompaniment.
struct Keyword {
  std::string_view word;
  PartRole role;
};
constexpr Keyword kKeywords[] = {
    // voices
    {"soprano", PartRole::Voice}, {"sopranos", PartRole::Voice}, {"sop", PartRole::Voice},
    {"s", PartRole::Voice},  // only with its number: "S1", "S 2" (a lone "s" is left of "Men's")
    {"mezzo", PartRole::Voice}, {"alto", PartRole::Voice}, {"altos", PartRole::Voice}, {"alt", PartRole::Voice},
    {"tenor", PartRole::Voice}, {"tenors", PartRole::Voice}, {"bass", PartRole::Voice}, {"basses", PartRole::Voice},
    {"baritone", PartRole::Voice}, {"bari", PartRole::Voice}, {"lead", PartRole::Voice}, {"melody", PartRole::Voice},
    {"high", PartRole::Voice}, {"highs", PartRole::Voice}, {"highers", PartRole::Voice}, {"mid", PartRole::Voice},
    {"mids", PartRole::Voice}, {"middle", PartRole::Voice}, {"low", PartRole::Voice}, {"lows", PartRole::Voice},
    {"lowers", PartRole::Voice}, {"men", PartRole::Voice}, {"mens", PartRole::Voice}, {"women", PartRole::Voice},
    {"womens", PartRole::Voice}, {"ladies", PartRole::Voice},
    // German and Dutch
    {"sopran", PartRole::Voice}, {"sopraan", PartRole::Voice}, {"tenoor", PartRole::Voice}, {"bas", PartRole::Voice},
    {"bariton", PartRole::Voice}, {"männer", PartRole::Voice}, {"frauen", PartRole::Voice}, {"mannen", PartRole::Voice},
    {"vrouwen", PartRole::Voice}, {"heren", PartRole::Voice}, {"dames", PartRole::Voice},
    // Japanese
    {"ソプラノ", PartRole::Voice}, {"メゾ", PartRole::Voice}, {"アルト", PartRole::Voice}, {"テナー", PartRole::Voice},
    {"テノール", PartRole::Voice}, {"バリトン", PartRole::Voice}, {"バス", PartRole::Voice}, {"男声", PartRole::Voice},
    {"女声", PartRole::Voice}, {"主旋律", PartRole::Voice},
    // accompaniment
    {"piano", PartRole::Accompaniment}, {"backing", PartRole::Accompaniment},
    {"instrumental", PartRole::Accompaniment}, {"inst", PartRole::Accompaniment},
    {"minus one", PartRole::Accompaniment}, {"minusone", PartRole::Accompaniment},
    {"karaoke", PartRole::Accompaniment}, {"accompaniment", PartRole::Accompaniment},
    {"accomp", PartRole::Accompaniment}, {"playback", PartRole::Accompaniment}, {"orchestra", PartRole::Accompaniment},
    {"begleitung", PartRole::Accompaniment}, {"klavier", PartRole::Accompaniment},
    {"begeleiding", PartRole::Accompaniment}, {"伴奏", PartRole::Accompaniment}, {"カラオケ", PartRole::Accompaniment},
    {"ピアノ", PartRole::Accompaniment}, {"オケ", PartRole::Accompaniment}, {"インスト", PartRole::Accompaniment},
    // everything together
    {"full", PartRole::FullMix}, {"mix", PartRole::FullMix}, {"all", PartRole::FullMix}, {"tutti", PartRole::FullMix},
    {"complete", PartRole::FullMix}, {"ensemble", PartRole::FullMix}, {"alle", PartRole::FullMix},
    {"allemaal", PartRole::FullMix}, {"gesamt", PartRole::FullMix}, {"全体", PartRole::FullMix},
    {"全パート", PartRole::FullMix}, {"合唱", PartRole::FullMix}, {"ミックス", PartRole::FullMix},
};
constexpr PartRole kRoleOrder[] = {PartRole::Voice, PartRole::Accompaniment, PartRole::FullMix};

// Words that mark a "part predominant" learning track.
constexpr std::string_view kPredominantWords[] = {"predominant", "dominant", "predom", "dom", "prominent", "強調"};

// A word that needs its number to count ("S1"): alone it is too common.
constexpr std::string_view kOnlyWithNumber[] = {"s"};

bool is_ascii(unsigned char c) { return c < 0x80; }

// Decodes the code point starting at s[i]; `length` gets its byte count.
char32_t code_point_at(std::string_view s, size_t i, size_t& length) {
  const auto c = static_cast<unsigned char>(s[i]);
  int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (i + size_t(n) > s.size()) n = 1;
  char32_t cp = n == 1 ? c : c & (0x7f >> n);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + size_t(k)]) & 0x3f);
  length = size_t(n);
  return cp;
}

bool is_separator(char32_t c) {
  if (c < 0x80) return !std::isalnum(int(c)) && c != '\'';
  switch (c) {
    case 0x3000: case 0x3001: case 0x3002: case 0x30FB: case 0x300C: case 0x300D: case 0x3010: case 0x3011:
    case 0xFF08: case 0xFF09: case 0xFF3F: case 0xFF0D: case 0xFF5E: case 0x301C:
      return true;
    default:
      return false;
  }
}

// Scripts written without spaces: a change of script ends a word there.
enum class Script { Latin, Digit, Hiragana, Katakana, Kanji, Other };
Script script_of(char32_t c) {
  if (c < 0x80) return std::isdigit(int(c)) ? Script::Digit : Script::Latin;
  if (c >= 0x3040 && c <= 0x309F) return Script::Hiragana;
  if (c >= 0x30A0 && c <= 0x30FF) return Script::Katakana;
  if (c >= 0x4E00 && c <= 0x9FFF) return Script::Kanji;
  if (c >= 0xC0 && c <= 0x24F) return Script::Latin;  // accented Latin letters
  return Script::Other;
}

struct CodePoints {
  std::vector<char32_t> points;
  std::vector<size_t> starts;  // byte offset of each, plus the end
};
CodePoints split(std::string_view s) {
  CodePoints out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    out.points.push_back(code_point_at(s, i, n));
    out.starts.push_back(i);
    i += n;
  }
  out.starts.push_back(s.size());
  return out;
}

// Whether a word may end between code points k-1 and k.
bool is_boundary(const CodePoints& cp, size_t k) {
  if (k == 0 || k >= cp.points.size()) return true;
  const char32_t before = cp.points[k - 1], after = cp.points[k];
  if (is_separator(before) || is_separator(after)) return true;
  const Script a = script_of(before), b = script_of(after);
  if (a == Script::Latin && b == Script::Latin)
    return before < 0x80 && after < 0x80 && std::islower(int(before)) && std::isupper(int(after));  // camelCase
  if (a == Script::Digit && b == Script::Digit) return false;
  if ((a == Script::Latin && b == Script::Digit) || (a == Script::Digit && b == Script::Latin)) return false;
  return a != b || a == Script::Kanji || a == Script::Other;
}

std::string trim_separators(std::string_view s) {
  const CodePoints cp = split(s);
  size_t first = 0, last = cp.points.size();
  while (first < last && (is_separator(cp.points[first]) || cp.points[first] == '\'')) ++first;
  while (last > first && (is_separator(cp.points[last - 1]) || cp.points[last - 1] == '\'')) --last;
  return std::string(s.substr(cp.starts[first], cp.starts[last] - cp.starts[first]));
}

std::string stem_of(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? file_name : file_name.substr(0, dot));
}

// Byte length of a leading track number and its separators ("01 - ", "3_"), or 0.
size_t leading_number(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == 0 || i > 3 || i == s.size()) return 0;
  size_t j = i;
  while (j < s.size() && is_ascii(static_cast<unsigned char>(s[j])) && is_separator(char32_t(s[j]))) ++j;
  return j > i && j < s.size() ? j : 0;
}

// The longest prefix, in code points, all stems share and each may be cut at.
size_t shared_prefix(const std::vector<CodePoints>& stems) {
  size_t n = stems[0].points.size();
  for (const auto& s : stems) {
    size_t k = 0;
    while (k < n && k < s.points.size() && s.points[k] == stems[0].points[k]) ++k;
    n = k;
  }
  for (;; --n) {
    bool ok = true;
    for (const auto& s : stems) ok = ok && n < s.points.size() && is_boundary(s, n);
    if (ok || n == 0) return n;
  }
}

size_t shared_suffix(const std::vector<CodePoints>& stems, size_t prefix) {
  size_t n = SIZE_MAX;
  for (const auto& s : stems) {
    size_t k = 0;
    const size_t room = s.points.size() - prefix;
    while (k < room && k < stems[0].points.size() - prefix &&
           s.points[s.points.size() - 1 - k] == stems[0].points[stems[0].points.size() - 1 - k])
      ++k;
    n = std::min(n, k);
  }
  for (;; --n) {
    bool ok = true;
    for (const auto& s : stems) ok = ok && n + prefix < s.points.size() && is_boundary(s, s.points.size() - n);
    if (ok || n == 0) return n;
  }
}

// The name's words, lower-cased (ASCII), separated by single spaces and
// padded with one at each end; with `drop_numbers`, the numbers at the ends
// of words are gone ("tenor2" -> "tenor", "s1" -> "s").
std::string word_line(std::string_view name, bool drop_numbers) {
  const CodePoints cp = split(name);
  std::string line = " ";
  for (size_t k = 0; k < cp.points.size(); ++k) {
    if (k > 0 && is_boundary(cp, k) && line.back() != ' ') line += ' ';
    const char32_t c = cp.points[k];
    if (c == '\'') continue;
    if (is_separator(c)) continue;
    if (drop_numbers && c < 0x80 && std::isdigit(int(c))) {
      const bool after_letter = k > 0 && cp.points[k - 1] < 0x80 && std::isalpha(int(cp.points[k - 1]));
      if (after_letter || line.back() == ' ') continue;
    }
    std::string_view bytes = name.substr(cp.starts[k], cp.starts[k + 1] - cp.starts[k]);
    if (bytes.size() == 1) line += char(std::tolower(static_cast<unsigned char>(bytes[0])));
    else line += bytes;
  }
  if (line.back() != ' ') line += ' ';
  return line;
}

bool has_word(std::string_view raw, const std::string& plain, const std::string& numberless, std::string_view word) {
  const bool spaced_script = static_cast<unsigned char>(word[0]) < 0xE0;  // Latin, incl. accented
  if (!spaced_script) return raw.find(word) != std::string_view::npos;
  const std::string padded = " " + std::string(word) + " ";
  const bool needs_number = std::find(std::begin(kOnlyWithNumber), std::end(kOnlyWithNumber), word) != std::end(kOnlyWithNumber);
  if (needs_number) return plain.find(padded) == std::string::npos && numberless.find(padded) != std::string::npos;
  return plain.find(padded) != std::string::npos || numberless.find(padded) != std::string::npos;
}

}  // namespace

std::string_view role_name(PartRole role) {
  switch (role) {
    case PartRole::Voice: return "voice";
    case PartRole::Accompaniment: return "accompaniment";
    case PartRole::FullMix: return "full mix";
  }
  return "voice";
}

std::vector<std::string> part_names(std::span<const std::string> file_names) {
  std::vector<std::string> stems;
  for (const auto& f : file_names) stems.push_back(stem_of(f));
  if (stems.empty()) return {};
  bool all_numbered = true;
  for (const auto& s : stems) all_numbered = all_numbered && leading_number(s) > 0;
  std::vector<std::string> cut = stems;
  if (all_numbered)
    for (auto& s : cut) s = s.substr(leading_number(s));
  std::vector<std::string> names;
  if (cut.size() > 1) {
    std::vector<CodePoints> points;
    for (const auto& s : cut) points.push_back(split(s));
    size_t prefix = shared_prefix(points);
    size_t suffix = shared_suffix(points, prefix);
    auto name_of = [&](size_t i) {
      const auto& p = points[i];
      const size_t from = p.starts[prefix], to = p.starts[p.points.size() - suffix];
      return trim_separators(std::string_view(cut[i]).substr(from, to - from));
    };
    // "Tenor 1" and "Tenor 2" are not "1" and "2": a name of digits alone
    // takes back the word before it.
    auto some_only_digits = [&] {
      for (size_t i = 0; i < cut.size(); ++i) {
        const std::string n = name_of(i);
        if (!n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
          return true;
      }
      return false;
    };
    while (prefix > 0 && some_only_digits()) {
      do --prefix;
      while (prefix > 0 && !std::all_of(points.begin(), points.end(), [&](const CodePoints& p) { return is_boundary(p, prefix); }));
    }
    for (size_t i = 0; i < cut.size(); ++i) names.push_back(name_of(i));
  } else {
    names.push_back(trim_separators(cut[0]));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) names[i] = stems[i];
    // File names stand in for spaces with underscores; a name on screen need not.
    std::replace(names[i].begin(), names[i].end(), '_', ' ');
  }
  // Two parts of one name (the same part in two formats) could not be told
  // apart on screen or on a command line: they keep their whole file names.
  std::vector<std::string> unique = names;
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = 0; j < names.size(); ++j)
      if (i != j && names[i] == names[j]) unique[i] = std::string(file_names[i]);
  return unique;
}

RoleGuess guess_role(std::string_view part_name, std::string_view file_name) {
  RoleGuess guess;
  const std::string stem = stem_of(file_name);
  const std::string whole = word_line(stem, false), whole_numberless = word_line(stem, true);
  for (std::string_view word : kPredominantWords)
    if (has_word(stem, whole, whole_numberless, word)) guess.predominant = true;
  const std::string plain = word_line(part_name, false), numberless = word_line(part_name, true);
  for (PartRole role : kRoleOrder) {
    for (const Keyword& k : kKeywords) {
      if (k.role == role && has_word(part_name, plain, numberless, k.word)) {
        guess.role = role;
        guess.known = true;
        guess.word = std::string(k.word);
        return guess;
      }
    }
  }
  return guess;
}

}  // namespace lumetta::parts
