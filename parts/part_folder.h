// Finds songs made of part files: a folder that is one song, or a folder
// whose subfolders are songs. Every file libsndfile can open is a part; a file
// that looks like sound but cannot be read is refused by name and the song
// keeps the rest. Nothing is decoded here: a scan of a large library stays quick.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error_or.h"

namespace lumetta::parts {

// What a person's part folder holds in practice is four to eight parts and a
// mix or two; 32 leaves room for a double choir with its mixes while keeping
// a song's mixing cost and memory within what a laptop plays without a stall.
inline constexpr int kMaxParts = 32;
// The longest practice recording worth holding decoded in memory.
inline constexpr int kMaxSongSeconds = 20 * 60;
// The optional description of a song, beside its parts.
inline constexpr const char* kManifestFileName = "lumetta-song.json";

struct PartFile {
  std::filesystem::path path;
  std::string file_name;  // the name on disk (UTF-8 on this system)
  int channels = 0;       // 1 or 2
  int sample_rate_hz = 0;
  // libsndfile's count before decoding: exact for PCM, an estimate for MP3
  // (off by seconds on some files; plan_part_song counts those again from
  // their frame headers), so only for planning.
  int64_t estimated_frames = 0;
  int sndfile_format = 0;
};

struct PartSong {
  std::filesystem::path folder;
  std::string title;            // the folder's name until a manifest says otherwise
  std::vector<PartFile> files;  // in file-name order
  std::vector<Error> refused;   // files that looked like sound but cannot be played, each with why
};

struct PartScan {
  std::vector<PartSong> songs;          // in folder-name order
  std::vector<Error> refused_songs;     // song folders over the limits, each with why
};

// A part is mono or stereo at a rate a recording can have: an error naming
// `name` otherwise (the probe and the decoder both hold a file to it).
ErrorOr<void> check_part_format(const std::string& name, int channels, int sample_rate_hz);

// A WAV part's chunks must lead to its sound data inside the file before
// libsndfile is handed it (base/wav_chunks.h says why); other files pass.
ErrorOr<void> check_wav_chunks(const std::filesystem::path& path, const std::string& name);

// Opens one file as a part: refuses what is not sound, not mono or stereo, or
// empty, naming the file.
ErrorOr<PartFile> probe_part_file(const std::filesystem::path& path);

// Scans `folder`: when it holds sound files itself it is one song; otherwise
// each subfolder holding sound files is a song. An error (naming the folder)
// when there is no folder there or no sound anywhere in it.
ErrorOr<PartScan> scan_part_folder(const std::filesystem::path& folder);

// Whether a name carries an extension of a sound format (whether or not this
// player reads it): such a file that fails to open is refused, not ignored.
bool has_sound_extension(const std::filesystem::path& path);

}  // namespace lumetta::parts
