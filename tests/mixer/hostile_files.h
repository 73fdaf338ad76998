// Broken and odd WAV files, made at run time: a valid file written by
// libsndfile, then patched byte by byte the way a damaged disk, a half-done
// download or a wrong file in the data folder would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace lumetta::testing {

using Bytes = std::vector<uint8_t>;

Bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const Bytes& bytes);

// Offset of the first chunk with this four-letter id (its id's first byte),
// searching from byte 12; npos when there is none.
size_t find_chunk(const Bytes& bytes, const char* id);
void put_u16(Bytes& bytes, size_t at, uint16_t value);
void put_u32(Bytes& bytes, size_t at, uint32_t value);
uint32_t get_u32(const Bytes& bytes, size_t at);

// A valid 16-bit mono file at 44.1 kHz holding `frames` frames of `level`.
Bytes valid_wav(int64_t frames, float level);
// The same signal in another libsndfile format (e.g. SF_FORMAT_FLAC | SF_FORMAT_PCM_16).
Bytes encoded_wav(int64_t frames, float level, int format, int sample_rate_hz = 44100, int channels = 1);
// Builds a RIFF WAVE file from whole chunks (each id + size + body, padded to even).
Bytes chunk(const char* id, const Bytes& body);
Bytes riff_wave(const std::vector<Bytes>& chunks);
// A 16-bit PCM "fmt " chunk and the "data" chunk of `frames` frames of `level`.
Bytes fmt_chunk(int channels, int sample_rate_hz);
Bytes pcm16_data_chunk(int64_t frames, float level);

// How a row of the table is meant to end.
enum class Outcome {
  Fails,  // the track is reported, with the reason, and left empty
  Loads,  // the file is odd but sound: it loads, and holds exactly its audio
};

struct HostileFile {
  std::string name;  // also the test's name: letters, digits and underscores
  Outcome outcome;
  // Makes the thing at `path` (a file, a folder, ...). Returns false to skip
  // the row here (e.g. a permission test run as root).
  std::function<bool(const std::filesystem::path& path)> make;
  // For Fails: a word the reason must contain (lower case); may be empty.
  std::string reason_has = {};
  // For Loads: the frames the track must hold, at 44.1 kHz; 0 for as many
  // as the intact file gives (lossy encodings round to whole blocks).
  int64_t frames = 0;
  std::function<Bytes()> intact = {};
};

// Every track the data set under test holds this level, for this many frames.
inline constexpr float kHostileLevel = 0.25f;
inline constexpr int64_t kHostileFrames = 4410;

const std::vector<HostileFile>& hostile_files();

}  // namespace lumetta::testing
