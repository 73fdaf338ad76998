// A part song from plan to sound: what the folder's files are (names, roles,
// channels, offsets, from the manifest or guessed), whether the song fits in
// memory (worked out before anything is decoded), then every part decoded at
// the output rate on several threads, lined up against a full mix or shared
// accompaniment, and placed on one timeline that runs to the latest end.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error_or.h"
#include "parts/part_decoder.h"
#include "parts/part_folder.h"
#include "parts/part_names.h"
#include "parts/song_manifest.h"

namespace lumetta::parts {

// Parts whose ends differ by more than this are pointed out: a part that
// short is a file cut off or from another take, not a sung ending.
inline constexpr double kLengthDifferenceSeconds = 0.5;

struct PlannedPart {
  PartFile file;
  std::string name;
  RoleGuess guess;                     // from the file's name
  PartRole role = PartRole::Voice;     // the manifest's, or the guess
  std::optional<ChannelPick> channel;  // nothing: the whole file, or for a predominant one, the side found at load
  std::optional<double> offset_ms;     // nothing: found at load when there is a reference
  double level_db = 0.0;
  StagePlace stage = StagePlace::Centre;
};

struct SongPlan {
  std::filesystem::path folder;
  std::string title;
  std::vector<PlannedPart> parts;
  std::optional<SongManifest> manifest;  // as read, to be written back with changes
  std::vector<Error> refused;            // unreadable files, a damaged manifest
  uint64_t memory_bytes = 0;             // what loading will hold, at most
  double seconds = 0.0;                  // the longest part, as the files declare it
};

// Memory left to the rest of the program and the system when the free
// memory is the budget.
inline constexpr uint64_t kMemoryReserveBytes = 256ull << 20;

// The memory the system can give now (MemAvailable) less the reserve; 0 when unknown.
uint64_t available_memory_bytes();

// Names, roles and the manifest; the memory the song will take at
// `output_rate_hz`. Refused, with the song and the reason, when it has no
// part, more than kMaxParts, lasts longer than kMaxSongSeconds or needs more
// than `memory_budget_bytes` (0: the free memory).
ErrorOr<SongPlan> plan_part_song(const PartSong& song, int output_rate_hz, uint64_t memory_budget_bytes = 0);

enum class OffsetFrom { Start, Manifest, Found };

struct LoadedPart {
  std::string name;
  std::string file_name;
  PartRole role = PartRole::Voice;
  bool role_known = false;
  bool predominant = false;
  ChannelPick channel = ChannelPick::Both;
  bool side_found = false;  // for a predominant part: its side was told from the others, not assumed
  StagePlace stage = StagePlace::Centre;
  double level_db = 0.0;
  double offset_ms = 0.0;  // its file's start against the reference's
  OffsetFrom offset_from = OffsetFrom::Start;
  double similarity = 0.0;  // to the reference, when the offset was found
  int channels = 1;         // mono parts are played centred
  int64_t start_frame = 0;  // where its first frame sits on the song's timeline
  int64_t frames = 0;
  float peak = 0.0f;
  std::vector<float> samples;  // interleaved, at the song's rate

  int64_t end_frame() const { return start_frame + frames; }
};

struct LoadedSong {
  std::filesystem::path folder;
  std::string title;
  int sample_rate_hz = 0;
  int64_t frames = 0;  // to the latest end: shorter parts are padded, never cut
  std::vector<LoadedPart> parts;
  int reference = -1;  // the part the others were lined up against
  std::vector<Error> refused;
  std::vector<std::string> notes;  // lengths that differ, parts that could not be lined up
};

struct LoadOptions {
  int output_rate_hz = 44100;
  int threads = 0;  // 0: one per core
  const std::atomic<bool>* cancel = nullptr;
};

// Decodes and lines up the planned parts. A part that fails is refused by
// name and the song keeps the others; an error when none is left.
ErrorOr<LoadedSong> load_part_song(const SongPlan& plan, const LoadOptions& options);

// A manifest holding what the song was loaded with (names, roles, channels,
// offsets, levels, places), over `base`'s fields, the unknown ones kept.
SongManifest manifest_for(const LoadedSong& song, const std::optional<SongManifest>& base);

}  // namespace lumetta::parts
