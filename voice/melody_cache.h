// Melodies kept on disk between runs, keyed by the track file's content (a
// hash of its bytes and its size, and the analysis's own version), so a
// renamed or copied file is found again and a changed one is not. The
// directory is the caller's (the window passes its cache location).
//
// A cache file is written under a temporary name and renamed when complete;
// a damaged or foreign one is ignored (the melody is taken again and the file
// replaced). Nothing here is an error for the user except the track itself.
// Safe to use from several threads and processes at once: each writes its
// own temporary file and the rename is atomic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error_or.h"
#include "voice/melody.h"

namespace lumetta::voice {

// 128 bits of the file's bytes (two independent 64-bit hashes) and its size.
struct ContentKey {
  uint64_t size = 0;
  uint64_t hash_a = 0;
  uint64_t hash_b = 0;
  std::string file_name() const;  // hex, with the analysis version in it
};
ErrorOr<ContentKey> content_key(const std::filesystem::path& file);

class MelodyCache {
 public:
  explicit MelodyCache(std::filesystem::path directory);

  // The melody kept for this content, if any.
  std::optional<Melody> find(const ContentKey& key) const;
  // Keeps it; failing to write (a full disk, no permission) only means it is taken again next time.
  ErrorOr<void> keep(const ContentKey& key, const Melody& melody) const;

  // The melody of a track file: from the cache when its content is there,
  // else taken (melody_of_file) and kept.
  ErrorOr<Melody> melody_of(const std::filesystem::path& file, const MelodyOptions& options = {}) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace lumetta::voice
