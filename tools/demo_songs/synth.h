// Turns a song's notes into the samples of one track.
#pragma once

#include <memory>
#include <span>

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

}  // namespace lumetta::demo
