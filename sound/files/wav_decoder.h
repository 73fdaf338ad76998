// Decodes a whole WAV file into memory at the mix rate, compactly: data of
// 16 bits or fewer is held as int16, wider data as float.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error_or.h"
#include "sound/engine/sample_data.h"

namespace lumetta::sound {

struct DecodeOptions {
  int mix_rate_hz = 44100;
  // Set by another thread to abandon a decode early; checked between chunks.
  const std::atomic<bool>* cancel = nullptr;
};

// Every WAV encoding libsndfile reads (PCM 8-32 bit, float, WAVE_FORMAT_EXTENSIBLE,
// RF64, the ADPCMs ...), mono or stereo. Errors name the file and the reason.
ErrorOr<std::shared_ptr<const SampleData>> decode_wav_file(const std::string& path,
                                                           const DecodeOptions& options = {});

// The same from bytes in memory; `name` is used in error texts.
ErrorOr<std::shared_ptr<const SampleData>> decode_wav_bytes(std::span<const std::byte> bytes,
                                                            const std::string& name,
                                                            const DecodeOptions& options = {});

// Reads a track block by block at the mix rate instead of whole: the same
// checks, the same clamping and the same samples as decode_wav_file (a track
// at another rate goes through soxr's streaming interface, which gives the
// very samples of the one-shot conversion), in memory that does not grow with
// the track. For whoever mixes a song without holding it, like lumetta-mix.
class TrackReader {
 public:
  static ErrorOr<std::unique_ptr<TrackReader>> open(const std::string& path, const DecodeOptions& options = {});
  ~TrackReader();
  TrackReader(const TrackReader&) = delete;
  TrackReader& operator=(const TrackReader&) = delete;

  // What the file is, as decode_wav_file would describe it, with no samples.
  const SampleData& info() const { return info_; }
  SampleType type() const { return info_.type; }
  int channels() const { return info_.channels; }
  int64_t frames() const { return info_.frames; }  // at the mix rate

  // Reads the next frames (up to `frames`) into `out`, interleaved int16 or
  // float as type() says. Returns how many; 0 once all frames() are read.
  // A file that ends sooner than its size promised is padded with silence.
  ErrorOr<int64_t> read(void* out, int64_t frames);

  struct Impl;

 private:
  explicit TrackReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  SampleData info_;
};

}  // namespace lumetta::sound
