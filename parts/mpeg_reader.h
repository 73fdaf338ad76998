// MP3 (MPEG audio) read with libmpg123 itself rather than through
// libsndfile: libsndfile 1.2.0 takes the frame count of an MP3 from its
// first frame or its Xing header, an estimate that can be seconds short on a
// VBR file without that header, and then stops reading at it, cutting the
// part. libmpg123 decodes to the real end (gapless, as libsndfile would).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error_or.h"

namespace lumetta::parts {

class MpegReader {
 public:
  // Errors name the file and why.
  static ErrorOr<std::unique_ptr<MpegReader>> open(const std::filesystem::path& path);
  ~MpegReader();
  MpegReader(const MpegReader&) = delete;
  MpegReader& operator=(const MpegReader&) = delete;

  int channels() const { return channels_; }
  int sample_rate_hz() const { return sample_rate_hz_; }
  // Frames counted from the stream's frame headers (no decoding): exact but
  // for the encoder's padding when the file has no gapless information.
  ErrorOr<int64_t> count_frames();
  // Up to `frames` interleaved float frames; 0 at the end.
  ErrorOr<int64_t> read(float* out, int64_t frames);

 private:
  struct Handle;
  MpegReader(std::unique_ptr<Handle> handle, std::string name, int channels, int rate);
  std::unique_ptr<Handle> handle_;
  std::string name_;
  int channels_ = 0;
  int sample_rate_hz_ = 0;
};

}  // namespace lumetta::parts
