#include "sound/song_mix.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "sound/mix_kernels.h"

namespace lumetta::sound {
namespace {

// Frames mixed and written at a time: a whole number of the engine's chunks,
// large enough that per-block work vanishes, small enough that twelve tracks'
// blocks stay in the second-level cache.
constexpr int64_t kBlockFrames = kMixChunkFrames * 64;

size_t sample_bytes(SampleType type) { return type == SampleType::Int16 ? 2 : 4; }

class MemoryBlocks final : public TrackBlocks {
 public:
  explicit MemoryBlocks(std::shared_ptr<const SampleData> data) : data_(std::move(data)) {}
  SampleType type() const override { return data_->type; }
  int channels() const override { return data_->channels; }

  ErrorOr<const void*> next(int64_t frames, bool wanted) override {
    const int64_t at = position_;
    position_ += frames;
    if (!wanted) return static_cast<const void*>(nullptr);
    const size_t frame_bytes = sample_bytes(data_->type) * size_t(data_->channels);
    const auto* base = data_->type == SampleType::Int16 ? static_cast<const void*>(data_->int16_samples.get())
                                                        : static_cast<const void*>(data_->float_samples.get());
    const auto* bytes = static_cast<const std::byte*>(base);
    // Inside the track: its own samples, not copied.
    if (at + frames <= data_->frames) return static_cast<const void*>(bytes + size_t(at) * frame_bytes);
    // Across or past its end: what is left, then silence.
    padded_.assign(size_t(frames) * frame_bytes, std::byte{0});
    if (at < data_->frames) std::memcpy(padded_.data(), bytes + size_t(at) * frame_bytes, size_t(data_->frames - at) * frame_bytes);
    return static_cast<const void*>(padded_.data());
  }

 private:
  std::shared_ptr<const SampleData> data_;
  int64_t position_ = 0;
  std::vector<std::byte> padded_;
};

class ReaderBlocks final : public TrackBlocks {
 public:
  explicit ReaderBlocks(std::unique_ptr<TrackReader> reader) : reader_(std::move(reader)) {}
  SampleType type() const override { return reader_->type(); }
  int channels() const override { return reader_->channels(); }

  ErrorOr<const void*> next(int64_t frames, bool wanted) override {
    if (!wanted) return static_cast<const void*>(nullptr);  // a silent track is never read
    const size_t frame_bytes = sample_bytes(reader_->type()) * size_t(reader_->channels());
    if (block_.size() < size_t(frames) * frame_bytes) block_.resize(size_t(frames) * frame_bytes);
    int64_t got = 0;
    while (got < frames) {
      auto read = reader_->read(block_.data() + size_t(got) * frame_bytes, frames - got);
      if (!read) return read.error();
      if (read.value() == 0) break;
      got += read.value();
    }
    // After the track's end: silence.
    std::memset(block_.data() + size_t(got) * frame_bytes, 0, size_t(frames - got) * frame_bytes);
    return static_cast<const void*>(block_.data());
  }

 private:
  std::unique_ptr<TrackReader> reader_;
  std::vector<std::byte> block_;
};

// Writes mixed blocks on a thread of its own while the next ones are mixed:
// encoding and the copy into the file cost about as much as reading and
// mixing. Holds at most kBlocksInFlight blocks, so memory stays flat.
class BlockPipe {
 public:
  static constexpr int kBlocksInFlight = 3;

  explicit BlockPipe(SoundFileWriter& writer) : writer_(writer) {
    for (auto& block : blocks_) block.samples.resize(size_t(kBlockFrames) * 2);
    for (int i = 0; i < kBlocksInFlight; ++i) free_.push_back(i);
    thread_ = std::thread([this] { work(); });
  }
  ~BlockPipe() { finish(); }

  // A block to mix into, once the writer has given one back; null after a write failed.
  float* next_block() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty() || error_; });
    if (error_) return nullptr;
    current_ = free_.front();
    free_.pop_front();
    return blocks_[current_].samples.data();
  }
  void submit(int64_t frames) {
    std::lock_guard lock(mutex_);
    blocks_[current_].frames = frames;
    full_.push_back(current_);
    changed_.notify_all();
  }
  // Waits until every queued block is written; the first write error, if any.
  std::optional<Error> finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  struct Block {
    std::vector<float> samples;
    int64_t frames = 0;
  };

  void work() {
    for (;;) {
      int index = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !full_.empty() || done_; });
        if (full_.empty()) return;
        index = full_.front();
        full_.pop_front();
      }
      auto written = writer_.write(blocks_[index].samples.data(), blocks_[index].frames);
      std::lock_guard lock(mutex_);
      free_.push_back(index);
      if (!written) error_ = written.error();
      changed_.notify_all();
      if (error_) return;
    }
  }

  SoundFileWriter& writer_;
  std::array<Block, kBlocksInFlight> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> free_, full_;
  int current_ = 0;
  bool done_ = false;
  std::optional<Error> error_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<TrackBlocks> blocks_from_memory(std::shared_ptr<const SampleData> data) {
  return std::make_unique<MemoryBlocks>(std::move(data));
}

std::unique_ptr<TrackBlocks> blocks_from_reader(std::unique_ptr<TrackReader> reader) {
  return std::make_unique<ReaderBlocks>(std::move(reader));
}

ErrorOr<void> mix_song_to_file(std::span<TrackBlocks* const> tracks, std::span<const StereoGain> gains,
                               int64_t end_frames, SoundFileWriter& writer, const MixProgress& progress,
                               const std::atomic<bool>* cancel) {
  const size_t count = std::min(tracks.size(), gains.size());
  std::vector<KernelSource> sources(count);
  std::vector<StereoGain> steady(count);
  std::vector<bool> heard(count);
  for (size_t t = 0; t < count; ++t) {
    heard[t] = tracks[t] && (gains[t].left != 0.0f || gains[t].right != 0.0f);
    // A missing track is silent: gains 0, and no samples are looked at.
    steady[t] = heard[t] ? gains[t] : StereoGain{0.0f, 0.0f};
    if (tracks[t]) sources[t] = KernelSource{tracks[t]->type(), tracks[t]->channels(), nullptr};
  }
  std::optional<Error> failure;
  {
    BlockPipe pipe(writer);
    for (int64_t done = 0; done < end_frames;) {
      if (cancel && cancel->load(std::memory_order_relaxed)) {
        failure = Error::at(writer.path(), "cancelled");
        break;
      }
      const int64_t frames = std::min(kBlockFrames, end_frames - done);
      for (size_t t = 0; t < count && !failure; ++t) {
        if (!tracks[t]) continue;
        auto block = tracks[t]->next(frames, heard[t]);
        if (!block) failure = block.error();
        else sources[t].samples = block.value();
      }
      if (failure) break;
      float* out = pipe.next_block();
      if (!out) break;  // the pipe holds the write error
      mix_steady_block(sources, steady, out, frames);
      pipe.submit(frames);
      done += frames;
      if (progress) progress(done, end_frames);
    }
    if (auto written = pipe.finish(); written && !failure) failure = *written;
  }
  if (failure) {
    writer.cancel();
    return *failure;
  }
  return writer.finish();
}

}  // namespace lumetta::sound
