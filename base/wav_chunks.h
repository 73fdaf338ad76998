// The RIFF chunk walk of a WAV file, for both readers of sound files
// (sound/files' tracks, parts/' part files) to run before libsndfile: where
// the sample data sits and how big the header says it is. libsndfile quietly
// shortens a data chunk that runs past the end of the file, so its own
// figures cannot tell; and a header chunk whose size runs past the end sends
// its parser through gigabytes that are not there (seconds on a 100-byte
// file), so a file whose walk finds no data is refused before it gets there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace lumetta::wav {

struct DataChunk {
  uint64_t offset = 0;
  uint64_t declared_bytes = 0;
  bool found = false;
};

using ReadAt = std::function<bool(uint64_t offset, void* out, size_t bytes)>;

inline uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

inline DataChunk find_data_chunk(const ReadAt& read_at, uint64_t file_size) {
  // Chunks before the data are few in any real file; a bound keeps a file of
  // tiny chunks from taking long.
  constexpr int kMaxChunks = 4096;
  unsigned char head[12];
  if (!read_at(0, head, sizeof head)) return {};
  const bool rf64 = std::memcmp(head, "RF64", 4) == 0;
  if ((std::memcmp(head, "RIFF", 4) != 0 && !rf64) || std::memcmp(head + 8, "WAVE", 4) != 0) return {};
  uint64_t rf64_data_bytes = 0;
  uint64_t at = 12;
  for (int n = 0; n < kMaxChunks && at + 8 <= file_size; ++n) {
    unsigned char chunk[8];
    if (!read_at(at, chunk, sizeof chunk)) return {};
    const uint64_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "ds64", 4) == 0) {
      unsigned char ds64[16];
      if (read_at(at + 8, ds64, sizeof ds64)) rf64_data_bytes = le64(ds64 + 8);
    }
    if (std::memcmp(chunk, "data", 4) == 0) {
      return {at + 8, rf64 && size == 0xFFFFFFFFu ? rf64_data_bytes : size, true};
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace lumetta::wav
