/*
 * Builds the table of malformed and unusual track files that the mixer tests try to load, with
 * helpers that read, write and patch RIFF/WAVE bytes. Each row gives a name, whether loading
 * should succeed or fail, a function that creates the file at a path (returning false when the
 * case cannot apply), a text to look for in the error, and for loading rows the frame count
 * expected. patched starts from a PCM_16 file that libsndfile writes through write_wav and changes
 * a few bytes; written builds the bytes from scratch with chunk, riff_wave, fmt_chunk and
 * pcm16_data_chunk.
 */
#include "tests/mixer/hostile_files.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/wav_fixture.h"

namespace lumetta::testing {
namespace fs = std::filesystem;

// The default-constructed iterator marks end of stream; a file that cannot be opened yields empty
// bytes rather than an error.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is checked only after writing, which catches a failed open as well as a failed write.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Starts at 12, past "RIFF", the size and "WAVE"; each step skips the 8-byte header, the body and
// the pad byte an odd size implies, so a 16-byte "fmt " chunk at 12 puts the next chunk at 36.
// Returns npos when no chunk matches before the end.
size_t find_chunk(const Bytes& bytes, const char* id) {
  for (size_t at = 12; at + 8 <= bytes.size();) {
    if (std::memcmp(bytes.data() + at, id, 4) == 0) return at;
    at += 8 + get_u32(bytes, at + 4) + (get_u32(bytes, at + 4) & 1);
  }
  return std::string::npos;
}

// The little-endian helpers use at(), so an offset past the end throws std::out_of_range instead
// of writing beyond the bytes.
void put_u16(Bytes& bytes, size_t at, uint16_t value) {
  bytes.at(at) = uint8_t(value);
  bytes.at(at + 1) = uint8_t(value >> 8);
}

void put_u32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = uint8_t(value >> (8 * i));
}

uint32_t get_u32(const Bytes& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= uint32_t(bytes.at(at + i)) << (8 * i);
  return value;
}

// The bytes are what libsndfile itself writes for that format, with every sample set to the same
// level.
Bytes encoded_wav(int64_t frames, float level, int format, int sample_rate_hz, int channels) {
  TempDir dir;
  const fs::path path = dir.path() / "base.wav";
  std::vector<float> samples(size_t(frames * channels), level);
  if (!write_wav(path, samples, {channels, sample_rate_hz, format}))
    throw std::runtime_error("libsndfile could not write the base file");
  return read_bytes(path);
}

Bytes valid_wav(int64_t frames, float level) {
  return encoded_wav(frames, level, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

// The size field holds the body's size without the pad: chunk("junk", {'a','b','c'}) is 12 bytes
// with size 3.
Bytes chunk(const char* id, const Bytes& body) {
  Bytes out(id, id + 4);
  out.resize(8);
  put_u32(out, 4, uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2) out.push_back(0);  // the pad byte after an odd-sized chunk
  return out;
}

// The RIFF size counts everything after its first 8 bytes, so it is written only once all chunks
// are appended.
Bytes riff_wave(const std::vector<Bytes>& chunks) {
  Bytes out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  put_u32(out, 4, uint32_t(out.size() - 8));
  return out;
}

// A 16-byte plain PCM body at 16 bits: mono at 44100 Hz gives a byte rate of 88200 and a block
// align of 2.
Bytes fmt_chunk(int channels, int sample_rate_hz) {
  Bytes body(16);
  put_u16(body, 0, 1);  // PCM
  put_u16(body, 2, uint16_t(channels));
  put_u32(body, 4, uint32_t(sample_rate_hz));
  put_u32(body, 8, uint32_t(sample_rate_hz * channels * 2));
  put_u16(body, 12, uint16_t(channels * 2));
  put_u16(body, 14, 16);
  return chunk("fmt ", body);
}

Bytes pcm16_data_chunk(int64_t frames, float level) {
  Bytes body(size_t(frames) * 2);
  // Level 0.5 gives lround(16383.5) = 16384; the cast through int16_t keeps the two's-complement
  // bits of a negative level. Two bytes per frame, so the chunk holds mono data only.
  const auto sample = uint16_t(int16_t(std::lround(level * 32767.0f)));
  for (int64_t i = 0; i < frames; ++i) put_u16(body, size_t(i) * 2, sample);
  return chunk("data", body);
}

namespace {

// Offsets inside a "fmt " chunk, from the chunk's id.
constexpr size_t kFmtChannels = 10;
// Offsets count the 8-byte chunk header, so body fields at 2, 4 and 12 become 10, 12 and 20; 26 is
// 8 plus the 16-byte body and the 2-byte cbSize.
constexpr size_t kFmtSampleRate = 12;
constexpr size_t kFmtBlockAlign = 20;
constexpr size_t kFmtSamplesPerBlock = 26;  // ADPCM extension, after cbSize

// 1000 whole 16-bit mono frames and one byte of the frame before them: the
// track keeps the kHostileFrames - 1001 whole frames left.
constexpr size_t kCutBytes = 2 * 1000 + 1;

// A valid base file with one patch applied.
std::function<bool(const fs::path&)> patched(std::function<void(Bytes&)> patch,
                                             std::function<Bytes()> base = [] {
                                               return valid_wav(kHostileFrames, kHostileLevel);
                                             }) {
  // base runs each time the file is made, so every patch starts from fresh bytes and never sees
  // another row's change.
  return [patch = std::move(patch), base = std::move(base)](const fs::path& path) {
    Bytes bytes = base();
    patch(bytes);
    write_bytes(path, bytes);
    return true;
  };
}

std::function<bool(const fs::path&)> written(std::function<Bytes()> make) {
  return [make = std::move(make)](const fs::path& path) {
    write_bytes(path, make());
    return true;
  };
}

// Used by the ADPCM rows both as the base to patch and as their last field.
Bytes ima_adpcm() { return encoded_wav(kHostileFrames, kHostileLevel, SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM); }

}  // namespace

// Built once, on the first call. The cut row drops 2001 bytes, 1000 whole frames and one byte of
// the frame before, so kHostileFrames - 1001 frames remain.
const std::vector<HostileFile>& hostile_files() {
  static const std::vector<HostileFile> table = {
      {"empty_file", Outcome::Fails, written([] { return Bytes{}; }), "empty"},
      {"truncated_header", Outcome::Fails,
       patched([](Bytes& b) { b.resize(20); }), ""},
      {"header_without_data_chunk", Outcome::Fails,
       patched([](Bytes& b) { b.resize(find_chunk(b, "data")); }), ""},
      // libsndfile reads what the file holds; the track is that audio, and
      // its end position is the real one, not the claimed one.
      {"data_chunk_claims_more_than_the_file", Outcome::Loads,
       patched([](Bytes& b) { put_u32(b, find_chunk(b, "data") + 4, 0x7FFFFFF0u); }), "", kHostileFrames},
      {"data_chunk_claims_4_gib", Outcome::Loads,
       patched([](Bytes& b) { put_u32(b, find_chunk(b, "data") + 4, 0xFFFFFFFFu); }), "", kHostileFrames},
      {"riff_size_too_large", Outcome::Loads, patched([](Bytes& b) { put_u32(b, 4, 0x7FFFFFF0u); }), "",
       kHostileFrames},
      {"riff_size_too_small", Outcome::Loads, patched([](Bytes& b) { put_u32(b, 4, 4); }), "", kHostileFrames},
      {"file_cut_inside_the_data", Outcome::Loads,
       patched([](Bytes& b) { b.resize(b.size() - std::min(b.size(), kCutBytes)); }), "", kHostileFrames - 1001},
      {"odd_sized_chunk_with_pad_byte_first", Outcome::Loads, written([] {
         // The 3-byte junk body gets a pad byte, so a reader that ignored padding would look for
         // "fmt " one byte too early.
         return riff_wave({chunk("junk", {'a', 'b', 'c'}), fmt_chunk(1, 44100),
                           pcm16_data_chunk(kHostileFrames, kHostileLevel)});
       }),
       "", kHostileFrames},
      // libsndfile's parser walked such a header for seconds (the fuzzer's find).
      {"chunk_running_past_the_end_before_the_data", Outcome::Fails, written([] {
         Bytes info = {'I', 'N', 'F', 'O', 0, 0, 0, 0};
         // Its size field claims far more than the 56 bytes that follow, and no data chunk comes
         // after it.
         put_u32(info, 4, 0x6D756049u);
         info.insert(info.end(), 56, 0xFF);
         return riff_wave({fmt_chunk(1, 8000), info});
       }),
       "damaged"},
      {"list_chunk_between_fmt_and_data", Outcome::Loads, written([] {
         // The LIST body is 15 bytes: "INFO" and one 3-byte "ISFT" entry, so chunk adds a pad byte
         // before the data.
         return riff_wave({fmt_chunk(1, 44100), chunk("LIST", {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 3, 0, 0, 0, 'l',
                                                               'u', 'm'}),
                           pcm16_data_chunk(kHostileFrames, kHostileLevel)});
       }),
       "", kHostileFrames},
      {"data_chunk_before_fmt", Outcome::Fails, written([] {
         return riff_wave({pcm16_data_chunk(kHostileFrames, kHostileLevel), fmt_chunk(1, 44100)});
       }),
       ""},
      {"zero_channels", Outcome::Fails, patched([](Bytes& b) { put_u16(b, find_chunk(b, "fmt ") + kFmtChannels, 0); }),
       ""},
      {"thousand_channels", Outcome::Fails, patched([](Bytes& b) {
         const size_t fmt = find_chunk(b, "fmt ");
         put_u16(b, fmt + kFmtChannels, 1000);
         // Block align grows with the channel count, 1000 × 2, so the header stays consistent and
         // the failure comes from the channels alone.
         put_u16(b, fmt + kFmtBlockAlign, 2000);
       }),
       "channels"},
      {"sample_rate_0", Outcome::Fails, patched([](Bytes& b) { put_u32(b, find_chunk(b, "fmt ") + kFmtSampleRate, 0); }),
       ""},
      {"sample_rate_4_000_000_000", Outcome::Fails,
       patched([](Bytes& b) { put_u32(b, find_chunk(b, "fmt ") + kFmtSampleRate, 4000000000u); }), ""},
      {"zero_frames", Outcome::Fails, written([] { return valid_wav(0, 0.0f); }), "no audio"},
      {"text_file", Outcome::Fails,
       written([] {
         const std::string text = "These are not the tracks you are looking for.\r\n";
         return Bytes(text.begin(), text.end());
       }),
       ""},
      {"png_image", Outcome::Fails, written([] {
         // The PNG signature and a 1x1 header chunk: enough for any reader to tell.
         return Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1,
                      0, 0, 0, 1, 8, 6, 0, 0, 0, 0x1F, 0x15, 0xC4, 0x89, 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE,
                      0x42, 0x60, 0x82};
       }),
       ""},
      {"flac_file", Outcome::Fails,
       written([] { return encoded_wav(kHostileFrames, kHostileLevel, SF_FORMAT_FLAC | SF_FORMAT_PCM_16); }), "flac"},
      {"folder_named_like_the_track", Outcome::Fails,
       [](const fs::path& path) { return fs::create_directory(path); }, "folder"},
      // Opening a FIFO for reading waits for a writer: the load hung for good.
      {"fifo_named_like_the_track", Outcome::Fails,
       [](const fs::path& path) { return ::mkfifo(path.c_str(), 0644) == 0; }, "not a regular file"},
      {"link_to_a_character_device", Outcome::Fails,
       [](const fs::path& path) {
         // open follows the link, so fstat sees a character device rather than a regular file.
         fs::create_symlink("/dev/zero", path);
         return true;
       },
       "not a regular file"},
      {"link_to_itself", Outcome::Fails,
       [](const fs::path& path) {
         // A link to its own name makes open fail with the loop error, whose strerror text speaks
         // of symbolic links.
         fs::create_symlink(path.filename(), path);
         return true;
       },
       "symbolic links"},
      {"dangling_link", Outcome::Fails,
       [](const fs::path& path) {
         // The target does not exist, so open fails with ENOENT, which the decoder reports as
         // "file not found".
         fs::create_symlink(path.filename().string() + ".gone", path);
         return true;
       },
       "not found"},
      {"file_without_read_permission", Outcome::Fails,
       [](const fs::path& path) {
         // Root reads any file: the row means nothing there.
         if (::geteuid() == 0) return false;
         write_bytes(path, valid_wav(kHostileFrames, kHostileLevel));
         // With all permissions removed, open fails for lack of read permission.
         fs::permissions(path, fs::perms::none);
         return true;
       },
       "permission"},
      {"ima_adpcm_huge_samples_per_block", Outcome::Fails,
       patched([](Bytes& b) { put_u16(b, find_chunk(b, "fmt ") + kFmtSamplesPerBlock, 0xFFFF); }, ima_adpcm), ""},
      {"ima_adpcm_tiny_block_align", Outcome::Fails,
       patched([](Bytes& b) { put_u16(b, find_chunk(b, "fmt ") + kFmtBlockAlign, 5); }, ima_adpcm), ""},
      // libsndfile bounds the data by the file's end: what is there plays.
      {"ima_adpcm_data_claims_4_gib", Outcome::Loads,
       patched([](Bytes& b) { put_u32(b, find_chunk(b, "data") + 4, 0xFFFFFFF0u); }, ima_adpcm), "", 0, ima_adpcm},
  };
  return table;
}

}  // namespace lumetta::testing
