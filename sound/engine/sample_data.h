// One decoded track as the mix engine reads it: whole, at the mix rate,
// compactly (data of 16 bits or fewer as int16, wider data as float). The
// decoder (sound/files) makes it; the engine and the offline mix read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace lumetta::sound {

enum class SampleType { Int16, Float32 };

// One decoded track, immutable once made; shared between the GUI thread and
// the audio callback.
struct SampleData {
  std::string file_name;
  SampleType type = SampleType::Int16;
  int channels = 0;            // 1 or 2
  int64_t frames = 0;          // frames at the mix rate, as held here
  std::unique_ptr<int16_t[]> int16_samples;   // interleaved, when type is Int16
  std::unique_ptr<float[]> float_samples;     // interleaved, when type is Float32

  // The file as it was on disk: positions are reported in these units.
  int file_sample_rate_hz = 0;
  int64_t file_frames = 0;
  int file_bytes_per_frame = 0;  // container bytes x channels; 2 x channels for compressed data

  // A file cut off in the middle still decodes what it holds, but says so:
  // the size of its sample data as the header declares it, and the bytes of
  // it the file really holds. Both 0 when the header gives no size to check.
  uint64_t declared_bytes = 0;
  uint64_t present_bytes = 0;
  bool cut_short() const { return present_bytes < declared_bytes; }

  uint64_t file_bytes() const { return uint64_t(file_frames) * uint64_t(file_bytes_per_frame); }
  uint64_t memory_bytes() const {
    return uint64_t(frames) * uint64_t(channels) * (type == SampleType::Int16 ? 2u : 4u);
  }
};

}  // namespace lumetta::sound
