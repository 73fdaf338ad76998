/*
 * Keeps one measured round trip per pair of device names, read from and written to the small
 * tab-separated text file that the header describes. load checks the header line and then passes
 * every data line through set, so a pair that appears twice keeps its later value. Every lookup
 * and every set cleans the names first, so the keys in memory match their saved form. save
 * rewrites the whole file through write_file_in_place, using a ".part" file beside it.
 */
#include "voice/round_trip_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "voice/file_in_place.h"

namespace lumetta::voice {
namespace {

constexpr const char* kHeader = "lumetta round trips 1";
// Past a second no loudspeaker and microphone are in one room: a measure
// beyond it is a damaged line, not a device.
constexpr double kLongestRoundTripMs = 1000.0;

// Tabs and line ends would split a saved line, so they become spaces: "Mic\tA" is stored as "Mic
// A".
std::string clean(std::string name) {
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return name;
}

DevicePair cleaned(const DevicePair& pair) { return {clean(pair.output), clean(pair.microphone)}; }

bool same(const DevicePair& a, const DevicePair& b) { return a.output == b.output && a.microphone == b.microphone; }

}  // namespace

ErrorOr<RoundTripStore> RoundTripStore::load(const std::filesystem::path& file) {
  RoundTripStore store;
  store.file_ = file;
  std::error_code ec;
  // Only a file that is plainly absent gives an empty store; if the existence check itself fails,
  // the open below reports the error.
  if (!std::filesystem::exists(file, ec) && !ec) return store;
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::at(file.string(), std::string("cannot be read (") + std::strerror(errno) + ")");
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return Error::at(file.string(), "is not a file of round trips");
  for (int number = 2; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    const auto first_tab = line.find('\t');
    const auto second_tab = first_tab == std::string::npos ? first_tab : line.find('\t', first_tab + 1);
    double ms = 0.0;
    // The number must fill everything before the first tab: "12.5x\tout\tmic" stops at 'x' and is
    // refused by the ptr check.
    const auto parsed = std::from_chars(line.data(), line.data() + std::min(first_tab, line.size()), ms);
    if (second_tab == std::string::npos || parsed.ec != std::errc() || parsed.ptr != line.data() + first_tab ||
        !std::isfinite(ms) || ms < 0.0 || ms > kLongestRoundTripMs) {
      return Error::at(file.string(), "line " + std::to_string(number) + " is not a round trip and two device names");
    }
    // Everything after the second tab is the microphone, including any further tabs; set turns
    // those into spaces.
    store.set({line.substr(first_tab + 1, second_tab - first_tab - 1), line.substr(second_tab + 1)}, ms);
  }
  // bad() marks a read failure; ordinary end of file only sets eof and fail.
  if (in.bad()) return Error::at(file.string(), "cannot be read to its end");
  return store;
}

std::optional<double> RoundTripStore::round_trip_ms(const DevicePair& pair) const {
  const DevicePair key = cleaned(pair);
  for (const Entry& e : entries_)
    if (same(e.pair, key)) return e.round_trip_ms;
  return std::nullopt;
}

void RoundTripStore::set(const DevicePair& pair, double round_trip_ms) {
  const DevicePair key = cleaned(pair);
  for (Entry& e : entries_) {
    if (same(e.pair, key)) {
      e.round_trip_ms = round_trip_ms;
      return;
    }
  }
  entries_.push_back({key, round_trip_ms});
}

ErrorOr<void> RoundTripStore::save() const {
  std::error_code ec;
  // A failure to create the folder is not reported here; the write below fails in its place.
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
  std::ostringstream out;
  out << kHeader << '\n';
  for (const Entry& e : entries_) {
    std::ostringstream ms;
    // Fixed with precision 4 writes four decimals, so 12.5 becomes "12.5000", which load parses
    // back within range.
    ms.precision(4);
    ms << std::fixed << e.round_trip_ms;
    out << ms.str() << '\t' << e.pair.output << '\t' << e.pair.microphone << '\n';
  }
  return write_file_in_place(file_, file_.string() + ".part", out.str());
}

}  // namespace lumetta::voice
