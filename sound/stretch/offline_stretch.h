// Tempo and key of a whole mix offline, for the export: the same engine and
// options as playback (stretcher.h), so a file sounds as playback does.
//
// Offline (stretch_offline)
// -------------------------
// The same engine and options in Rubber Band's offline mode: a study pass over
// the whole input, then a process pass, the input supplied twice by the
// caller, block by block, so memory stays flat however long the song is. At
// 100 % and key 0 it copies the input to the sink untouched.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/error_or.h"
#include "sound/stretch/tempo_key.h"

namespace lumetta::sound {

// The offline stretcher's input, read twice (the study pass, then the
// process pass) and its output.
class OfflineInput {
 public:
  virtual ~OfflineInput() = default;
  // Back to the first frame.
  virtual ErrorOr<void> rewind() = 0;
  // Up to `frames` interleaved frames (stereo unless StretchRatios says
  // otherwise) into `out`; fewer only at the end.
  virtual ErrorOr<int64_t> read(float* out, int64_t frames) = 0;
};
class OfflineSink {
 public:
  virtual ~OfflineSink() = default;
  virtual ErrorOr<void> write(const float* interleaved, int64_t frames) = 0;
};

// Stretches the whole input into the sink, block by block. At 100 % and key 0
// the sink gets the input unchanged, read once.
ErrorOr<void> stretch_offline(OfflineInput& input, OfflineSink& sink, TempoKey tempo_key, int sample_rate_hz,
                              StretchEngine engine, const std::atomic<bool>* cancel = nullptr);

// A stretch no person set, in Rubber Band's own terms: undoing one that was
// (a take sung at 70 % comes back at a time ratio of 0.7, a tempo of
// 142.86 %, which the player does not offer: mixer/song_take.h). The input and the sink then carry
// `channels` interleaved channels instead of two, so a mono voice costs half.
struct StretchRatios {
  double time_ratio = 1.0;   // output duration / input duration
  double pitch_scale = 1.0;  // frequency factor
  int channels = 2;
};
ErrorOr<void> stretch_offline_by(OfflineInput& input, OfflineSink& sink, StretchRatios ratios, int sample_rate_hz,
                                 StretchEngine engine, const std::atomic<bool>* cancel = nullptr);

}  // namespace lumetta::sound
