// Lines parts up against a reference (a full mix, or an accompaniment every
// part shares) by cross-correlation, and tells which side of a "part
// predominant" stereo file holds the part. Only a constant offset is found:
// parts recorded at one tempo and converted to one rate do not drift.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace lumetta::parts {

// Where a part lines up: its file's start lies `offset_frames` after the
// reference's start (before it when negative), at the shared rate.
struct Alignment {
  double offset_frames = 0.0;
  // The correlation at that offset, normalised: 1 when the part is the
  // reference, about 1/sqrt(n) for one of n equal voices in a mix, near 0
  // when they have nothing in common.
  double similarity = 0.0;
};

struct AlignmentRequest {
  int sample_rate_hz = 44100;
  // The largest offset looked for, each way.
  double max_offset_seconds = 4.0;
};

// Below this the correlation of a part with the reference is chance, not a
// match: one voice among eight in a mix still scores about 0.3.
inline constexpr double kMinSimilarity = 0.12;

// `part` and `reference` are mono, at the same rate. Nothing when the part
// is silent, or too little of it overlaps the reference to tell.
std::optional<Alignment> align_part(std::span<const float> part, std::span<const float> reference,
                                    const AlignmentRequest& request);

enum class Side { Left, Right };

// Which side of a predominant stereo file (left and right apart) holds the
// part: the side that is less like `others` (a full mix, or the other parts
// summed), since the other side carries the rest of the song. Nothing when
// the two sides are too alike to tell, so the user is asked.
std::optional<Side> predominant_side(std::span<const float> left, std::span<const float> right,
                                     std::span<const float> others, const AlignmentRequest& request);

}  // namespace lumetta::parts
