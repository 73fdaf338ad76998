/*
 * Mixes tracks at steady gains block by block, either into a MixTarget or for a consumer that
 * pulls blocks. Each track hands out its samples through TrackBlocks. MemoryBlocks serves decoded
 * data, pointing straight into it when a block lies inside the track and copying into a
 * zero-padded buffer otherwise. SongBlockMixer fixes each track's gain and sample layout at
 * construction; each mix() then pulls one block from every present track and runs
 * mix_steady_block. mix_song_to_file passes the blocks through BlockPipe: the mixing thread fills
 * a free buffer and submits it, and a writer thread writes it and returns the buffer. A cancel or
 * any failure cancels the writer; otherwise the writer is finished.
 */
#include "sound/engine/song_mix.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "sound/engine/mix_kernels.h"

namespace lumetta::sound {
namespace {

constexpr int64_t kBlockFrames = kSongBlockFrames;
// Blocks start on the chunk grid that a single whole-song call to mix_steady_block would use.
static_assert(kBlockFrames % kMixChunkFrames == 0, "a block is a whole number of the engine's chunks");

// Any type other than Int16 counts as 4 bytes per sample.
size_t sample_bytes(SampleType type) { return type == SampleType::Int16 ? 2 : 4; }

class MemoryBlocks final : public TrackBlocks {
 public:
  explicit MemoryBlocks(std::shared_ptr<const SampleData> data) : data_(std::move(data)) {}
  SampleType type() const override { return data_->type; }
  int channels() const override { return data_->channels; }

  // The position advances even when the block is not wanted, so later blocks stay aligned with the
  // song.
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
    // For 1000 frames, at 900 and 256 frames asked, 100 frames are copied and the other 156 stay
    // zero. At or past the end nothing is copied.
    if (at < data_->frames) std::memcpy(padded_.data(), bytes + size_t(at) * frame_bytes, size_t(data_->frames - at) * frame_bytes);
    // Valid until the next call, which may overwrite padded_.
    return static_cast<const void*>(padded_.data());
  }

  // Only moves the position and cannot fail; reads past the end later give silence.
  ErrorOr<void> skip(int64_t frames) override {
    position_ += frames;
    return {};
  }

 private:
  std::shared_ptr<const SampleData> data_;
  int64_t position_ = 0;
  std::vector<std::byte> padded_;
};

// Writes mixed blocks on a thread of its own while the next ones are mixed:
// encoding and the copy into the file cost about as much as reading and
// mixing. Holds at most kBlocksInFlight blocks, so memory stays flat.
class BlockPipe {
 public:
  static constexpr int kBlocksInFlight = 3;

  // Every buffer is sized for a full stereo block and marked free before the thread starts, since
  // work() uses them.
  explicit BlockPipe(MixTarget& writer) : writer_(writer) {
    for (auto& block : blocks_) block.samples.resize(size_t(kBlockFrames) * 2);
    for (int i = 0; i < kBlocksInFlight; ++i) free_.push_back(i);
    thread_ = std::thread([this] { work(); });
  }
  // Joins the writer thread on every exit path; calling finish() a second time finds the thread
  // already joined.
  ~BlockPipe() { finish(); }

  // A block to mix into, once the writer has given one back; null after a write failed.
  float* next_block() {
    std::unique_lock lock(mutex_);
    // Waits until the writer returns a buffer or reports an error.
    changed_.wait(lock, [&] { return !free_.empty() || error_; });
    if (error_) return nullptr;
    // current_ records the block that submit() queues, so each next_block() must be followed by
    // its submit() before the next one.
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
      // The worker leaves only once full_ is empty, so blocks already queued are still written.
      done_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    // error_ is read after the join, when the worker no longer touches it.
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
      // The write runs outside the lock, so the next block is mixed meanwhile.
      auto written = writer_.write(blocks_[index].samples.data(), blocks_[index].frames);
      std::lock_guard lock(mutex_);
      free_.push_back(index);
      if (!written) error_ = written.error();
      changed_.notify_all();
      // After a failure the worker stops: queued blocks go unwritten, and next_block() returns
      // null.
      if (error_) return;
    }
  }

  MixTarget& writer_;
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

// Parallel vectors, one entry per track index.
struct SongBlockMixer::State {
  std::vector<TrackBlocks*> tracks;
  std::vector<KernelSource> sources;
  std::vector<StereoGain> steady;
  std::vector<bool> heard;
};

SongBlockMixer::~SongBlockMixer() = default;

SongBlockMixer::SongBlockMixer(std::span<TrackBlocks* const> tracks, std::span<const StereoGain> gains)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  const size_t count = std::min(tracks.size(), gains.size());
  s.tracks.assign(tracks.begin(), tracks.begin() + ptrdiff_t(count));
  s.sources.resize(count);
  s.steady.resize(count);
  s.heard.resize(count);
  for (size_t t = 0; t < count; ++t) {
    // A track is heard only when it is present and has at least one gain that is not 0.
    s.heard[t] = tracks[t] && (gains[t].left != 0.0f || gains[t].right != 0.0f);
    // A missing track is silent: gains 0, and no samples are looked at.
    s.steady[t] = s.heard[t] ? gains[t] : StereoGain{0.0f, 0.0f};
    // Type and channels are set once; mix() fills in samples. A missing track keeps a null pointer
    // with gains 0, so add_steady returns before reading it.
    if (tracks[t]) s.sources[t] = KernelSource{tracks[t]->type(), tracks[t]->channels(), nullptr};
  }
}

ErrorOr<void> SongBlockMixer::skip(int64_t frames) {
  State& s = *state_;
  for (size_t t = 0; t < s.tracks.size(); ++t) {
    if (!s.heard[t]) continue;  // never read, so never moved either
    TRY(s.tracks[t]->skip(frames));
  }
  return {};
}

ErrorOr<void> SongBlockMixer::mix(float* out, int64_t frames) {
  State& s = *state_;
  for (size_t t = 0; t < s.tracks.size(); ++t) {
    if (!s.tracks[t]) continue;
    // Unheard tracks are still advanced, with wanted false.
    s.sources[t].samples = TRY(s.tracks[t]->next(frames, s.heard[t]));
  }
  mix_steady_block(s.sources, s.steady, out, frames);
  return {};
}

ErrorOr<void> mix_song_to_file(SongBlockMixer& mixer, int64_t frames, MixTarget& writer,
                               const MixProgress& progress, const std::atomic<bool>* cancel) {
  std::optional<Error> failure;
  {
    // The pipe's scope ends, joining its thread, before the writer is cancelled or finished, so no
    // write overlaps them.
    BlockPipe pipe(writer);
    for (int64_t done = 0; done < frames;) {
      // Cancellation is checked once per block, so it takes effect within one block.
      if (cancel && cancel->load(std::memory_order_relaxed)) {
        failure = Error::at(writer.path(), "cancelled");
        break;
      }
      // 40000 frames run as blocks of 16384, 16384 and 7232.
      const int64_t run = std::min(kBlockFrames, frames - done);
      float* out = pipe.next_block();
      if (!out) break;  // the pipe holds the write error
      if (auto mixed = mixer.mix(out, run); !mixed) {
        failure = mixed.error();
        break;
      }
      pipe.submit(run);
      done += run;
      if (progress) progress(done, frames);
    }
    // A mixing or cancel failure takes precedence; a write error is reported only when nothing
    // failed first.
    if (auto written = pipe.finish(); written && !failure) failure = *written;
  }
  if (failure) {
    writer.cancel();
    return *failure;
  }
  return writer.finish();
}

// Builds a mixer that starts at frame 0 and mixes end_frames frames.
ErrorOr<void> mix_song_to_file(std::span<TrackBlocks* const> tracks, std::span<const StereoGain> gains,
                               int64_t end_frames, MixTarget& writer, const MixProgress& progress,
                               const std::atomic<bool>* cancel) {
  SongBlockMixer mixer(tracks, gains);
  return mix_song_to_file(mixer, end_frames, writer, progress, cancel);
}

}  // namespace lumetta::sound
