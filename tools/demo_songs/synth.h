// Turns a song's notes into the samples of one track.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include "tools/demo_songs/score.h"

namespace lumetta::demo {

// Renders one track from its first frame onwards, a block at a time, so a
// five-minute track never has to sit in memory whole.
class TrackRenderer {
 public:
  virtual ~TrackRenderer() = default;
  // Fills `out` with the next out.size() samples, in [-1, 1].
  virtual void render(std::span<float> out) = 0;
};

// `score` must outlive the renderer.
std::unique_ptr<TrackRenderer> make_renderer(const SongScore& score, TrackIndex track);

// The song's fade: a short fade-in hides the step from silence; the fade-out
// ends the song softly. Every track is multiplied by it on its way to the file.
class Fade {
 public:
  static constexpr double kFadeInSeconds = 0.005;
  static constexpr double kFadeOutSeconds = 2.0;
  static constexpr int kFadeOutShareOfSong = 8;  // short songs fade over their last eighth only

  explicit Fade(int64_t frames)
      : in_frames_(std::max<int64_t>(1, std::llround(kFadeInSeconds * kSampleRateHz))),
        out_frames_(std::max<int64_t>(1, std::min<int64_t>(std::llround(kFadeOutSeconds * kSampleRateHz),
                                                  frames / kFadeOutShareOfSong))),
        out_start_(frames - out_frames_) {}

  float gain(int64_t frame) const {
    float g = 1.0f;
    if (frame < in_frames_) g = static_cast<float>(frame) / static_cast<float>(in_frames_);
    if (frame >= out_start_) {
      const double t = static_cast<double>(frame - out_start_ + 1) / static_cast<double>(out_frames_);
      g *= static_cast<float>(0.5 * (1.0 + std::cos(std::numbers::pi * t)));
    }
    return g;
  }
  bool touches(int64_t first, int64_t count) const { return first < in_frames_ || first + count > out_start_; }

 private:
  int64_t in_frames_;
  int64_t out_frames_;
  int64_t out_start_;
};

// Where a singer sings: from a note's start until its released voice (with
// the song's fade) has fallen kSungBelowNoteDb below the note's level; notes
// that overlap so are one span. Written beside the songs, so the player's line
// finder can be judged against it.
inline constexpr double kSungBelowNoteDb = 35.0;
struct SungSpan {
  int64_t start_frame = 0;
  int64_t end_frame = 0;  // one past the last sung frame
};
std::vector<SungSpan> sung_spans(const SongScore& score, TrackIndex singer, const Fade& fade);

}  // namespace lumetta::demo
