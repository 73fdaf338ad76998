// The melody of a whole track: the pitch every 10 ms, voiced or not, smoothed
// with the frames on both sides in view (octave errors folded back against the
// pitch around them, a five-frame median, blips of voicing dropped).
//
// Plain C++, no threads of its own: whoever shows it runs it on a worker,
// passing a cancel flag that is checked between blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error_or.h"
#include "voice/pitch.h"

namespace lumetta::voice {

struct Melody {
  std::vector<PitchFrame> frames;  // frame i is centred on i * kFrameSeconds
  int sample_rate_hz = 0;          // the source's own rate
  int64_t source_frames = 0;
  bool cut_short = false;          // the file held less sample data than its header said
};

// Smooths raw frames from a PitchTracker in place.
void smooth_melody(std::vector<PitchFrame>& frames);

// The melody of mono samples.
std::vector<PitchFrame> melody_of_samples(std::span<const float> mono, int sample_rate_hz);

struct MelodyOptions {
  const std::atomic<bool>* cancel = nullptr;
};

// The melody of a sound file (any WAV the player reads, or a FLAC take; mono
// or stereo, at its own rate), read block by block. Errors name the file:
// unreadable, not a sound file, no samples, a rate under 8 kHz, cancelled.
ErrorOr<Melody> melody_of_file(const std::string& path, const MelodyOptions& options = {});

}  // namespace lumetta::voice
