/*
 * Reads, checks and writes a song's JSON manifest. Parsing first refuses overly deep nesting, then
 * turns the known fields into typed values with range and choice checks. Every other field is kept
 * as compact JSON text so manifest_text can write it back. A manifest is looked for beside the
 * song, then under a per-user data path named from a hash of the folder. Saving tries beside the
 * song first, then that path, and always writes a temporary file and renames it over the target.
 */
#include "parts/song_manifest.h"

// nlohmann's JSON (Debian nlohmann-json3-dev, header-only) rather than a
// parser of our own: it is strict, says where a damaged file breaks, keeps
// fields in an object we can hand back untouched, and is fuzzed upstream.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace lumetta::parts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A description of at most 32 tracks is a few kilobytes; anything near this
// is not one.
constexpr uintmax_t kMaxManifestBytes = 1 << 20;
// The manifest is two levels deep; unknown fields may nest a little more.
// Deeper nesting is refused before parsing, so no hostile file can exhaust
// the stack.
constexpr int kMaxNesting = 32;

// Erased from a copy of each track so that what remains is exactly its unknown fields.
const char* const kKnownTrackFields[] = {"file", "name", "role", "channel", "offset_ms", "level_db", "stage"};

struct Names {
  const char* text;
  int value;
};
constexpr Names kRoles[] = {{"voice", int(PartRole::Voice)},
                            {"accompaniment", int(PartRole::Accompaniment)},
                            {"full mix", int(PartRole::FullMix)}};
constexpr Names kChannels[] = {{"both", int(ChannelPick::Both)},
                               {"left", int(ChannelPick::Left)},
                               {"right", int(ChannelPick::Right)},
                               {"sum", int(ChannelPick::Sum)}};
constexpr Names kPlaces[] = {{"left", int(StagePlace::Left)},
                             {"centre", int(StagePlace::Centre)},
                             {"right", int(StagePlace::Right)}};

// Matches exactly and is case-sensitive, so "Voice" is not "voice".
template <size_t N>
std::optional<int> lookup(const Names (&table)[N], const std::string& text) {
  for (const auto& n : table)
    if (text == n.text) return n.value;
  return std::nullopt;
}
// A value missing from the table falls back to the first entry's text.
template <size_t N>
const char* text_of(const Names (&table)[N], int value) {
  for (const auto& n : table)
    if (value == n.value) return n.text;
  return table[0].text;
}
// Joins the texts for error messages, giving for example "voice, accompaniment, full mix".
template <size_t N>
std::string choices(const Names (&table)[N]) {
  std::string out;
  for (const auto& n : table) out += (out.empty() ? "" : ", ") + std::string(n.text);
  return out;
}

// Counts bracket depth outside strings, skipping escaped characters so that "\"" does not end a
// string early. For example, {"a":[1]} gives 2. Only the deepest point is returned, so extra
// closing brackets cannot hide deep nesting that came earlier.
int nesting_of(const std::string& text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Thrown inside parse_manifest and turned into its Error there, so one bad field refuses the whole
// manifest.
struct Damage {
  std::string why;
};

std::string string_field(const json& object, const char* key, const std::string& where) {
  // at() throws json's out_of_range when the key is absent; most callers check contains first.
  const json& value = object.at(key);
  if (!value.is_string()) throw Damage{where + ": \"" + key + "\" is not text"};
  return value.get<std::string>();
}

double number_field(const json& object, const char* key, const std::string& where, double low, double high) {
  const json& value = object.at(key);
  if (!value.is_number()) throw Damage{where + ": \"" + key + "\" is not a number"};
  const double number = value.get<double>();
  // Both limits are inclusive; a non-finite value is refused along with values out of range.
  if (!std::isfinite(number) || number < low || number > high) {
    std::ostringstream range;
    range << where << ": \"" << key << "\" is " << number << ", outside " << low << " to " << high;
    throw Damage{range.str()};
  }
  return number;
}

template <size_t N>
int choice_field(const json& object, const char* key, const std::string& where, const Names (&table)[N]) {
  const std::string text = string_field(object, key, where);
  auto value = lookup(table, text);
  if (!value) throw Damage{where + ": \"" + key + "\" is \"" + text + "\", not one of " + choices(table)};
  return *value;
}

}  // namespace

// Paths are normalised lexically, so "./Alto.mp3" matches "Alto.mp3". When two tracks name the
// same file, the first one wins.
const ManifestTrack* SongManifest::track_for(const std::string& file) const {
  for (const auto& t : tracks)
    if (fs::path(t.file).lexically_normal() == fs::path(file).lexically_normal()) return &t;
  return nullptr;
}

bool stays_inside(const fs::path& song_folder, const std::string& file) {
  if (file.empty() || file.find('\0') != std::string::npos) return false;
  const fs::path path(file);
  // has_root_name catches drive-style prefixes that is_absolute alone may not on some platforms.
  if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
  for (const auto& part : path)
    if (part == "..") return false;
  // A link inside the folder may still lead out of it.
  std::error_code error;
  const fs::path folder = fs::weakly_canonical(song_folder, error);
  if (error) return false;
  // weakly_canonical follows the links that exist, so a link inside the folder that points
  // elsewhere resolves to where it leads.
  const fs::path target = fs::weakly_canonical(song_folder / path, error);
  if (error) return false;
  // Compared part by part, not as text, so /songs/ab is not taken as inside /songs/a. The folder
  // must be a whole prefix of the target.
  const auto [end, _] = std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
  return end == folder.end();
}

ErrorOr<SongManifest> parse_manifest(const std::string& text, const fs::path& song_folder) {
  const std::string name = kManifestFileName;
  if (nesting_of(text) > kMaxNesting) return Error::at(name, "is nested too deeply to be a song's description");
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    // Not only parse_error: a number past a double's range is out_of_range.
    return Error::at(name, std::string("is not valid JSON (") + e.what() + ")");
  }
  try {
    if (!root.is_object()) throw Damage{"does not hold a JSON object"};
    SongManifest manifest;
    // The copy loses title and tracks, and what is left is written back unchanged by
    // manifest_text.
    json unknown = root;
    if (root.contains("title")) manifest.title = string_field(root, "title", "the song");
    unknown.erase("title");
    unknown.erase("tracks");
    if (root.contains("tracks")) {
      const json& tracks = root.at("tracks");
      if (!tracks.is_array()) throw Damage{"\"tracks\" is not a list"};
      for (size_t i = 0; i < tracks.size(); ++i) {
        const json& t = tracks[i];
        const std::string where = "track " + std::to_string(i + 1);
        if (!t.is_object()) throw Damage{where + " is not an object"};
        if (!t.contains("file")) throw Damage{where + " names no file"};
        ManifestTrack track;
        track.file = string_field(t, "file", where);
        if (!stays_inside(song_folder, track.file))
          throw Damage{where + ": the file \"" + track.file + "\" is not inside the song's folder"};
        if (t.contains("name")) track.name = string_field(t, "name", where);
        if (t.contains("role")) track.role = PartRole(choice_field(t, "role", where, kRoles));
        if (t.contains("channel")) track.channel = ChannelPick(choice_field(t, "channel", where, kChannels));
        if (t.contains("stage")) track.stage = StagePlace(choice_field(t, "stage", where, kPlaces));
        if (t.contains("offset_ms")) track.offset_ms = number_field(t, "offset_ms", where, -kMaxOffsetMs, kMaxOffsetMs);
        if (t.contains("level_db")) track.level_db = number_field(t, "level_db", where, kMinLevelDb, kMaxLevelDb);
        json rest = t;
        for (const char* key : kKnownTrackFields) rest.erase(key);
        // Compact dump; the replace handler writes invalid UTF-8 as U+FFFD instead of throwing.
        track.unknown_fields_json = rest.dump(-1, ' ', false, json::error_handler_t::replace);
        manifest.tracks.push_back(std::move(track));
      }
    }
    manifest.unknown_fields_json = unknown.dump(-1, ' ', false, json::error_handler_t::replace);
    return manifest;
  } catch (const Damage& damage) {
    return Error::at(name, damage.why);
  } catch (const json::exception& e) {
    return Error::at(name, std::string("cannot be read (") + e.what() + ")");
  }
}

std::string manifest_text(const SongManifest& manifest) {
  // Without exceptions, a failed parse yields a value that is not an object, and the next line
  // then starts an empty object.
  json root = json::parse(manifest.unknown_fields_json, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) root = json::object();
  if (manifest.title) root["title"] = *manifest.title;
  json tracks = json::array();
  for (const auto& t : manifest.tracks) {
    json track = json::parse(t.unknown_fields_json, nullptr, false);
    if (!track.is_object()) track = json::object();
    // Known fields are set after the unknown ones, so they overwrite any stray field with the same
    // name.
    track["file"] = t.file;
    if (t.name) track["name"] = *t.name;
    if (t.role) track["role"] = text_of(kRoles, int(*t.role));
    if (t.channel) track["channel"] = text_of(kChannels, int(*t.channel));
    if (t.offset_ms) track["offset_ms"] = *t.offset_ms;
    if (t.level_db) track["level_db"] = *t.level_db;
    if (t.stage) track["stage"] = text_of(kPlaces, int(*t.stage));
    tracks.push_back(std::move(track));
  }
  // "tracks" is always written, even as an empty list.
  root["tracks"] = std::move(tracks);
  // A name from a file system in another encoding may not be UTF-8: such
  // bytes are written as U+FFFD rather than failing the whole manifest.
  return root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

fs::path user_manifest_path(const fs::path& song_folder) {
  std::error_code error;
  fs::path whole = fs::weakly_canonical(song_folder, error);
  // If canonicalising fails, the absolute path is hashed instead, so a folder that cannot be
  // resolved still gets a stable name.
  if (error) whole = fs::absolute(song_folder, error);
  // FNV-1a: stable across runs and builds, which std::hash need not be.
  uint64_t hash = 1469598103934665603ull;
  // The whole path is hashed, so two folders with the same last name get different files.
  for (unsigned char c : whole.string()) hash = (hash ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Prefers a non-empty XDG_DATA_HOME, then HOME/.local/share, then the temporary directory.
  const fs::path base = data_home && *data_home ? fs::path(data_home)
                        : home && *home         ? fs::path(home) / ".local" / "share"
                                                : fs::temp_directory_path();
  // The name has the form <folder name>-<16 hex digits>.json.
  return base / "lumetta" / "songs" / (whole.filename().string() + "-" + hex + ".json");
}

namespace {

ErrorOr<std::optional<SongManifest>> read_manifest_file(const fs::path& path, const fs::path& song_folder) {
  std::error_code error;
  // A missing file is no manifest, not an error. An error while checking also reads as missing.
  if (!fs::exists(path, error)) return std::optional<SongManifest>{};
  const uintmax_t size = fs::file_size(path, error);
  if (error) return Error::at(kManifestFileName, "cannot be read (" + error.message() + ")");
  // The size is checked before reading, so a huge file is never loaded into memory.
  if (size > kMaxManifestBytes) return Error::at(kManifestFileName, "is too large to be a song's description");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return Error::at(kManifestFileName, "cannot be read");
  return std::optional<SongManifest>(TRY(parse_manifest(text.str(), song_folder)));
}

ErrorOr<void> write_manifest_file(const fs::path& target, const SongManifest& manifest) {
  // The temporary file sits in the target's folder so the rename stays on one file system, and the
  // process id keeps two processes' temporary files apart.
  const fs::path temporary =
      target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return Error::at(target.string(), "cannot be written (the folder takes no new file)");
    out << manifest_text(manifest);
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return Error::at(target.string(), "cannot be written (the disk may be full)");
    }
  }
  // The inner scope has closed the stream, so all data is written out before the rename replaces
  // the target in one step.
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Error::at(target.string(), "cannot be replaced (" + error.message() + ")");
  }
  return {};
}

}  // namespace

ErrorOr<std::optional<SongManifest>> read_manifest(const fs::path& song_folder) {
  auto beside = read_manifest_file(song_folder / kManifestFileName, song_folder);
  // A manifest beside the song, or a damaged one there, is returned as is. Only when none exists
  // beside the song is the per-user copy read.
  if (!beside || beside.value()) return beside;
  return read_manifest_file(user_manifest_path(song_folder), song_folder);
}

ErrorOr<fs::path> save_manifest(const fs::path& song_folder, const SongManifest& manifest) {
  auto beside = write_manifest(song_folder, manifest);
  // If writing beside the song fails, for example because the folder is read-only, the manifest
  // goes to the per-user path. The path actually written is returned.
  if (beside) return song_folder / kManifestFileName;
  const fs::path elsewhere = user_manifest_path(song_folder);
  std::error_code error;
  fs::create_directories(elsewhere.parent_path(), error);
  if (error) return Error::at(elsewhere.parent_path().string(), "cannot be made (" + error.message() + ")");
  TRY(write_manifest_file(elsewhere, manifest));
  return elsewhere;
}

ErrorOr<void> write_manifest(const fs::path& folder, const SongManifest& manifest) {
  return write_manifest_file(folder / kManifestFileName, manifest);
}

}  // namespace lumetta::parts
