/*
 * Caches melodies on disk, keyed by a file's content. content_key hashes every byte two ways and
 * counts them, ContentKey::file_name turns that key and the analysis version into a file name, and
 * each entry is one Header followed by one StoredFrame per pitch frame. melody_of looks the key
 * up, analyses the file on a miss, then stores the result for next time. find treats any mismatch
 * or short read as a miss, so a damaged entry only costs a fresh analysis.
 */
#include "voice/melody_cache.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "voice/file_in_place.h"

namespace lumetta::voice {
namespace {

// Raised whenever the pitch analysis changes what it gives: old entries are then never found.
constexpr uint32_t kAnalysisVersion = 1;
constexpr char kMagic[8] = {'L', 'U', 'M', 'E', 'L', 'O', 'D', 'Y'};
// Files are hashed in 1 MiB (1048576-byte) chunks, so memory stays flat however large the track.
constexpr size_t kReadChunk = 1 << 20;

// FNV-1a (64-bit) and a multiply-rotate hash with another seed: independent
// enough that together they are a 128-bit key. Not a defence against someone
// forging a collision, which nothing here needs.
struct Hasher {
  uint64_t a = 0xcbf29ce484222325ull;
  uint64_t b = 0x9e3779b97f4a7c15ull;
  void add(const unsigned char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      a = (a ^ bytes[i]) * 0x100000001b3ull;
      b = ((b ^ bytes[i]) * 0xff51afd7ed558ccdull);
      b ^= b >> 29;
    }
  }
};

// Written and read as its raw bytes, with no conversion of byte order or layout.
struct Header {
  char magic[8];
  uint32_t version;
  int32_t sample_rate_hz;
  int64_t source_frames;
  uint32_t cut_short;
  uint32_t frame_count;
  uint64_t size, hash_a, hash_b;  // the key again: a file under the wrong name is not believed
};

// Neither seconds nor hz is stored: find rebuilds them from the frame's index and midi.
struct StoredFrame {
  float midi;
  float clarity;
  float level_dbfs;
  uint32_t voiced;
};

}  // namespace

std::string ContentKey::file_name() const {
  char name[96];
  // 32 hex digits of the two hashes, the size in hex, then the version; a 4096-byte file ends in
  // "-1000-v1.melody". The longest name, 68 characters, fits.
  std::snprintf(name, sizeof name, "%016llx%016llx-%llx-v%u.melody", static_cast<unsigned long long>(hash_a),
                static_cast<unsigned long long>(hash_b), static_cast<unsigned long long>(size), kAnalysisVersion);
  return name;
}

ErrorOr<ContentKey> content_key(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::at(file.string(), "cannot open");
  Hasher hasher;
  std::vector<unsigned char> chunk(kReadChunk);
  ContentKey key;
  // The last read comes up short and sets eof, but gcount still counts its bytes, so they are
  // hashed too. An empty file gives size 0.
  while (in) {
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<size_t>(in.gcount());
    hasher.add(chunk.data(), got);
    key.size += got;
  }
  // eof and fail are expected at the end of the file; only bad means a read went wrong.
  if (in.bad()) return Error::at(file.string(), "cannot read");
  key.hash_a = hasher.a;
  key.hash_b = hasher.b;
  return key;
}

MelodyCache::MelodyCache(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::optional<Melody> MelodyCache::find(const ContentKey& key) const {
  std::ifstream in(directory_ / key.file_name(), std::ios::binary);
  if (!in) return std::nullopt;
  Header header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return std::nullopt;
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kAnalysisVersion ||
      header.size != key.size || header.hash_a != key.hash_a || header.hash_b != key.hash_b) {
    return std::nullopt;
  }
  // frame_count comes from the file; a file holding fewer frames fails the read below and is a
  // miss.
  std::vector<StoredFrame> stored(header.frame_count);
  if (!in.read(reinterpret_cast<char*>(stored.data()), static_cast<std::streamsize>(stored.size() * sizeof(StoredFrame)))) {
    return std::nullopt;  // cut short
  }
  Melody melody;
  melody.sample_rate_hz = header.sample_rate_hz;
  melody.source_frames = header.source_frames;
  melody.cut_short = header.cut_short != 0;
  melody.frames.resize(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    PitchFrame& f = melody.frames[i];
    // Frame i is centred on i * kFrameSeconds, as in a freshly analysed Melody.
    f.seconds = static_cast<double>(i) * kFrameSeconds;
    f.voiced = stored[i].voiced != 0;
    f.midi = stored[i].midi;
    // Unvoiced frames keep hz at 0, as smooth_melody leaves them.
    f.hz = f.voiced ? static_cast<float>(hz_of_midi(f.midi)) : 0.0f;
    f.clarity = stored[i].clarity;
    f.level_dbfs = stored[i].level_dbfs;
  }
  return melody;
}

ErrorOr<void> MelodyCache::keep(const ContentKey& key, const Melody& melody) const {
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  if (ec) return Error::at(directory_.string(), "cannot create the cache folder: " + ec.message());
  // A name of this process and call of its own, so writers never share a temporary file.
  static std::atomic<uint64_t> counter{0};
  const auto final_path = directory_ / key.file_name();
  // Beside the final file, so the rename stays on one file system; e.g. "….melody.4321.0.part" for
  // process 4321's first call.
  const auto part = std::filesystem::path(final_path.string() + "." + std::to_string(::getpid()) + "." +
                                          std::to_string(counter.fetch_add(1)) + ".part");
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.version = kAnalysisVersion;
  header.sample_rate_hz = melody.sample_rate_hz;
  header.source_frames = melody.source_frames;
  header.cut_short = melody.cut_short ? 1 : 0;
  header.frame_count = static_cast<uint32_t>(melody.frames.size());
  header.size = key.size;
  header.hash_a = key.hash_a;
  header.hash_b = key.hash_b;
  std::vector<StoredFrame> stored(melody.frames.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    const PitchFrame& f = melody.frames[i];
    stored[i] = {f.midi, f.clarity, f.level_dbfs, f.voiced ? 1u : 0u};
  }
  // Header first, then the frames: the order find reads them in.
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(stored.data()), stored.size() * sizeof(StoredFrame));
  return write_file_in_place(final_path, part, bytes);
}

ErrorOr<Melody> MelodyCache::melody_of(const std::filesystem::path& file, const MelodyOptions& options) const {
  auto key = content_key(file);
  // When the file cannot be hashed, it is analysed without the cache, so any error comes from the
  // decoder.
  if (!key) return melody_of_file(file.string(), options);  // the decoder says why, in its words
  if (auto found = find(key.value())) return std::move(*found);
  auto melody = melody_of_file(file.string(), options);
  // Only successful analyses are kept, so a cancelled one is not. A failed write is ignored: the
  // next call simply analyses again.
  if (melody) (void)keep(key.value(), melody.value());
  return melody;
}

}  // namespace lumetta::voice
