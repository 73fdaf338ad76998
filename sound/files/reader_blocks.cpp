/*
 * Wraps a TrackReader as TrackBlocks. Each next() fills one reused buffer with exactly the
 * requested frames and zero-pads past the track's end. skip() reads and discards blocks of at most
 * kSongBlockFrames. blocks_from_reader is the only way to build one.
 */
#include "sound/files/reader_blocks.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace lumetta::sound {
namespace {

size_t sample_bytes(SampleType type) { return type == SampleType::Int16 ? 2 : 4; }

class ReaderBlocks final : public TrackBlocks {
 public:
  explicit ReaderBlocks(std::unique_ptr<TrackReader> reader) : reader_(std::move(reader)) {}
  SampleType type() const override { return reader_->type(); }
  int channels() const override { return reader_->channels(); }

  ErrorOr<const void*> next(int64_t frames, bool wanted) override {
    if (!wanted) return static_cast<const void*>(nullptr);  // a silent track is never read
    const size_t frame_bytes = sample_bytes(reader_->type()) * size_t(reader_->channels());
    // The buffer only grows, so only a request larger than any before it reallocates.
    if (block_.size() < size_t(frames) * frame_bytes) block_.resize(size_t(frames) * frame_bytes);
    int64_t got = 0;
    while (got < frames) {
      const int64_t read = TRY(reader_->read(block_.data() + size_t(got) * frame_bytes, frames - got));
      // A zero read means the track has ended. For example, asking for 1024 frames with 300 left
      // gives got = 300, and the remaining 724 frames are zeroed below.
      if (read == 0) break;
      got += read;
    }
    // After the track's end: silence.
    std::memset(block_.data() + size_t(got) * frame_bytes, 0, size_t(frames - got) * frame_bytes);
    return static_cast<const void*>(block_.data());
  }

  ErrorOr<void> skip(int64_t frames) override {
    // Read through in blocks the size a mix uses, so memory stays as it is.
    while (frames > 0) {
      const int64_t run = std::min(frames, kSongBlockFrames);
      // Passing wanted = true makes the reader actually advance.
      TRY(next(run, true));
      frames -= run;
    }
    return {};
  }

 private:
  std::unique_ptr<TrackReader> reader_;
  std::vector<std::byte> block_;
};

}  // namespace

std::unique_ptr<TrackBlocks> blocks_from_reader(std::unique_ptr<TrackReader> reader) {
  return std::make_unique<ReaderBlocks>(std::move(reader));
}

}  // namespace lumetta::sound
