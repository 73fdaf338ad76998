// The optional description of a part song, lumetta-song.json beside its
// files: the title and, per track, its file, name, role, channel, offset,
// level and place on the stage. Whatever it leaves out is guessed. It is read
// strictly (a damaged one is refused whole, by name, and the folder opens with
// the guesses) and written back with every field it did not know kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error_or.h"
#include "parts/part_decoder.h"
#include "parts/part_folder.h"
#include "parts/part_names.h"

namespace lumetta::parts {

enum class StagePlace { Left, Centre, Right };

// How far a part may be moved against the others: far past any start
// difference between files of one recording, and it keeps a typing slip from
// making a song minutes longer.
inline constexpr double kMaxOffsetMs = 60'000.0;
// The level a part may be set to, in dB against the file as recorded.
inline constexpr double kMinLevelDb = -60.0;
inline constexpr double kMaxLevelDb = 12.0;

struct ManifestTrack {
  std::string file;  // relative to the song's folder, never outside it
  std::optional<std::string> name;
  std::optional<PartRole> role;
  std::optional<ChannelPick> channel;
  std::optional<double> offset_ms;  // later in the song when positive
  std::optional<double> level_db;
  std::optional<StagePlace> stage;
  std::string unknown_fields_json = "{}";  // kept as written, to write back
};

struct SongManifest {
  std::optional<std::string> title;
  std::vector<ManifestTrack> tracks;
  std::string unknown_fields_json = "{}";

  const ManifestTrack* track_for(const std::string& file) const;
};

// Nothing when the song has no manifest; an error naming the manifest and
// why when it cannot be read or is damaged (bad JSON, a wrong type, a value
// out of range, a file outside the song's folder). The song's folder is
// looked in first, then the user's data folder (user_manifest_path).
ErrorOr<std::optional<SongManifest>> read_manifest(const std::filesystem::path& song_folder);

// Where the manifest of a song whose folder takes no new file (a CD, a
// shared folder) is kept: $XDG_DATA_HOME/lumetta/songs (or
// ~/.local/share/...), one file per song folder, named after the folder and
// a hash of its whole path.
std::filesystem::path user_manifest_path(const std::filesystem::path& song_folder);

// Writes the manifest in the song's folder or, when that folder takes no new
// file, at user_manifest_path; returns where it went.
ErrorOr<std::filesystem::path> save_manifest(const std::filesystem::path& song_folder, const SongManifest& manifest);

// Parses a manifest's text; `song_folder` is where its files must stay.
ErrorOr<SongManifest> parse_manifest(const std::string& text, const std::filesystem::path& song_folder);
std::string manifest_text(const SongManifest& manifest);

// Writes `manifest` as lumetta-song.json in `folder`: to a temporary name
// first, then renamed over the old one, so a failure leaves the old intact.
ErrorOr<void> write_manifest(const std::filesystem::path& folder, const SongManifest& manifest);

// Whether `file` names something inside `song_folder`: relative, no "..",
// and not leading out through a link.
bool stays_inside(const std::filesystem::path& song_folder, const std::string& file);

}  // namespace lumetta::parts
