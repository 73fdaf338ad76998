// A take written to disk as it is recorded: 16-bit FLAC, mono, at the
// capture's rate, under a temporary name beside the target ("<name>.<hex>.part")
// that finish() renames into place. The reader thread that drains the
// microphone's ring appends to it (never the capture callback), a block at a
// time, so a crash loses only what had not been handed over yet, and the
// partial file left behind still decodes up to there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error_or.h"

namespace lumetta::sound {
class SoundFileWriter;
}

namespace lumetta::voice {

class TakeRecorder {
 public:
  // `comment`: the file's comment tag, written before the first sample (where
  // the take lies on the song, mixer/song_take.h); empty for none.
  static ErrorOr<std::unique_ptr<TakeRecorder>> start(const std::string& path, int sample_rate_hz,
                                                      const std::string& comment = {});
  ~TakeRecorder();  // an unfinished take is removed, an older file of that name left as it was

  ErrorOr<void> append(std::span<const float> mono);
  // `frames` more of what is appended next are not kept: what reached the
  // microphone before the song's start, once the round trip is taken off
  // (latency.h), or before the moment the take was asked for.
  void drop_first(int64_t frames) { to_drop_frames_ += std::max<int64_t>(0, frames); }
  // Completes the file and puts it in place; a take with no frames is refused (and removed).
  ErrorOr<void> finish();
  int64_t frames() const { return frames_; }

 private:
  TakeRecorder(std::unique_ptr<sound::SoundFileWriter> writer, std::string path);
  std::unique_ptr<sound::SoundFileWriter> writer_;
  std::string path_;
  int64_t frames_ = 0;
  int64_t to_drop_frames_ = 0;
};

}  // namespace lumetta::voice
