/*
 * Opens an MP3 with libmpg123, asking for 32-bit float samples at the file's own rate in mono or
 * stereo, and keeps the decoder in a handle that closes and deletes it when the reader goes. open
 * fixes that output format before opening the file, then reads the format once and keeps its
 * channels and rate. read checks any later format change against those two.
 */
#include "parts/mpeg_reader.h"

#include <mpg123.h>

#include <mutex>

namespace lumetta::parts {

// Owns the decoder; it stays null when mpg123_new fails, so the destructor skips it.
struct MpegReader::Handle {
  mpg123_handle* decoder = nullptr;
  ~Handle() {
    if (decoder) {
      mpg123_close(decoder);
      mpg123_delete(decoder);
    }
  }
};

ErrorOr<std::unique_ptr<MpegReader>> MpegReader::open(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // Harmless to call more than once; needed before 1.27 and not thread-safe there.
  static std::once_flag initialised;
  std::call_once(initialised, [] { mpg123_init(); });
  int failed = MPG123_OK;
  auto handle = std::make_unique<Handle>();
  handle->decoder = mpg123_new(nullptr, &failed);
  if (!handle->decoder) return Error::at(name, std::string("cannot be decoded: ") + mpg123_plain_strerror(failed));
  mpg123_handle* h = handle->decoder;
  // Gapless trims the encoder's delay and padding where the file records them; quiet keeps the
  // library from printing messages.
  mpg123_param(h, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
  // Float out at whatever rate the file has: the format is fixed when the
  // first frame is read, so it is asked for before the file is opened.
  mpg123_format_none(h);
  const long* rates = nullptr;
  size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (size_t i = 0; i < rate_count; ++i) mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  if (mpg123_open(h, path.c_str()) != MPG123_OK)
    return Error::at(name, std::string("cannot be read as MP3 (") + mpg123_strerror(h) + ")");
  long rate = 0;
  int channels = 0, encoding = 0;
  if (mpg123_getformat(h, &rate, &channels, &encoding) != MPG123_OK)
    return Error::at(name, std::string("cannot be read as MP3 (") + mpg123_strerror(h) + ")");
  if (encoding != MPG123_ENC_FLOAT_32 || (channels != 1 && channels != 2))
    return Error::at(name, "cannot be decoded to float");
  return std::unique_ptr<MpegReader>(new MpegReader(std::move(handle), name, channels == 2 ? 2 : 1, int(rate)));
}

MpegReader::MpegReader(std::unique_ptr<Handle> handle, std::string name, int channels, int rate)
    : handle_(std::move(handle)), name_(std::move(name)), channels_(channels), sample_rate_hz_(rate) {}

MpegReader::~MpegReader() = default;

ErrorOr<int64_t> MpegReader::count_frames() {
  if (mpg123_scan(handle_->decoder) != MPG123_OK)
    return Error::at(name_, std::string("cannot be read to its end (") + mpg123_strerror(handle_->decoder) + ")");
  // After the scan the length counts every frame header, not an estimate from the first one.
  const off_t frames = mpg123_length(handle_->decoder);
  if (frames < 0) return Error::at(name_, "has no length that can be told");
  return int64_t(frames);
}

ErrorOr<int64_t> MpegReader::read(float* out, int64_t frames) {
  const size_t frame_bytes = sizeof(float) * size_t(channels_);
  size_t filled = 0;
  // Counted in bytes because mpg123_read takes bytes: 16384 stereo frames at 8 bytes each ask for
  // 131072.
  const size_t wanted = size_t(frames) * frame_bytes;
  while (filled < wanted) {
    size_t done = 0;
    const int result = mpg123_read(handle_->decoder, reinterpret_cast<unsigned char*>(out) + filled, wanted - filled, &done);
    filled += done;
    if (result == MPG123_DONE) break;
    // The new format is read only to compare it with what open took; a match just carries on.
    if (result == MPG123_NEW_FORMAT) {
      // A file whose frames change their layout midway is not one recording.
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(handle_->decoder, &rate, &channels, &encoding);
      if (channels != channels_ || int(rate) != sample_rate_hz_ || encoding != MPG123_ENC_FLOAT_32)
        return Error::at(name_, "changes its channels or rate midway");
      continue;
    }
    if (result == MPG123_OK) {
      // An OK that gave no bytes would otherwise loop for ever.
      if (done == 0 && result == MPG123_OK) break;
      continue;
    }
    if (result == MPG123_NEED_MORE) break;  // a file cut off mid-frame: what was whole is kept
    return Error::at(name_, std::string("cannot be decoded (") + mpg123_strerror(handle_->decoder) + ")");
  }
  // Integer division drops a trailing partial frame: 131076 stereo bytes give 16384 frames.
  return int64_t(filled / frame_bytes);
}

}  // namespace lumetta::parts
