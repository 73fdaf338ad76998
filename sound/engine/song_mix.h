// Mixing a whole song into a file, block by block: the tracks at steady
// gains, added in the order given by the loops the engine plays through
// (mix_kernels.h), so the file holds, bit for bit, what the player sends to
// the output when the same levels were set before Play.
//
// The tracks come either from memory (data decoded earlier, shared and never
// changed, so a mix can run on any thread while the same data plays) or from
// their files, read as the mix goes (TrackReader), so memory stays flat
// however long the song is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <string>

#include "base/error_or.h"
#include "sound/engine/gain.h"
#include "sound/engine/sample_data.h"

namespace lumetta::sound {

// One track's samples at the mix rate, handed out a block at a time.
class TrackBlocks {
 public:
  virtual ~TrackBlocks() = default;
  virtual SampleType type() const = 0;
  virtual int channels() const = 0;
  // The next `frames` frames, silence past the track's end; valid until the
  // next call. `wanted` false: the caller only moves past them (a silent track).
  virtual ErrorOr<const void*> next(int64_t frames, bool wanted) = 0;
  // Moves past the next `frames` frames without handing them out (the start
  // of a part of the song). A file is read through rather than seeked, so the
  // frames after it are the very ones a mix from the start would give there.
  virtual ErrorOr<void> skip(int64_t frames) = 0;
};

// Frames mixed and written at a time: a whole number of the engine's chunks,
// large enough that per-block work vanishes, small enough that twelve tracks'
// blocks stay in the second-level cache.
inline constexpr int64_t kSongBlockFrames = 256 * 64;

// From data in memory; reads only, so the data may be playing meanwhile.
// (From a file, read as the mix needs it: sound/files/reader_blocks.h.)
std::unique_ptr<TrackBlocks> blocks_from_memory(std::shared_ptr<const SampleData> data);

// Where a mix goes: a sound file (sound/files/sound_file_writer.h) in the
// program, anything that takes interleaved stereo in a test.
class MixTarget {
 public:
  virtual ~MixTarget() = default;
  // Names the target in error texts.
  virtual const std::string& path() const = 0;
  virtual ErrorOr<void> write(const float* interleaved, int64_t frames) = 0;
  // Completes the target; after cancel() nothing of it is left.
  virtual ErrorOr<void> finish() = 0;
  virtual void cancel() = 0;
};

// Frames done so far and the song's total; called between blocks on the
// mixing thread.
using MixProgress = std::function<void(int64_t done_frames, int64_t total_frames)>;

// The tracks at steady gains, mixed a block at a time on demand: for a
// consumer that pulls the mix (the offline stretcher) rather than writing it
// straight to a file. Every frame is the same sum whatever block it falls in,
// so a part of the song mixed after skip() is bit for bit the same frames of
// the whole song's mix. The tracks are borrowed and must outlive it.
class SongBlockMixer {
 public:
  SongBlockMixer(std::span<TrackBlocks* const> tracks, std::span<const StereoGain> gains);
  ~SongBlockMixer();
  SongBlockMixer(const SongBlockMixer&) = delete;
  SongBlockMixer& operator=(const SongBlockMixer&) = delete;
  // Moves every track that is heard on by `frames` without mixing.
  ErrorOr<void> skip(int64_t frames);
  // The next `frames` frames of the mix into `out`, interleaved stereo.
  ErrorOr<void> mix(float* out, int64_t frames);

 private:
  struct State;  // the mixing loops' own view of the tracks
  std::unique_ptr<State> state_;
};

// Mixes the next `frames` frames from `mixer` into `writer` and finishes the
// file; as mix_song_to_file below.
ErrorOr<void> mix_song_to_file(SongBlockMixer& mixer, int64_t frames, MixTarget& writer,
                               const MixProgress& progress = {}, const std::atomic<bool>* cancel = nullptr);

// Mixes frames [0, end_frames) of every track at its gains (same index) into
// `writer` and finishes the file. A track whose gains are both 0 adds nothing
// and is not read. When `cancel` becomes true, or anything fails, the writer
// is cancelled (its partial file removed) and an error returned; a cancelled
// mix says "cancelled" (the caller knows it asked).
ErrorOr<void> mix_song_to_file(std::span<TrackBlocks* const> tracks, std::span<const StereoGain> gains,
                               int64_t end_frames, MixTarget& writer, const MixProgress& progress = {},
                               const std::atomic<bool>* cancel = nullptr);

}  // namespace lumetta::sound
