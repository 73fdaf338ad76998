// Lines parts up against a reference (a full mix, or an accompaniment every
// part shares) by cross-correlation, and tells which side of a "part
// predominant" stereo file holds the part. Only a constant offset is found:
// parts recorded at one tempo and converted to one rate do not drift.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumetta::parts {

// Sound to compare: interleaved samples of one or two channels, read as
// their mono sum or as one side, so a stereo part is never copied to be compared.
struct Signal {
  std::span<const float> samples;
  int channels = 1;
  int side = -1;  // of a stereo signal: -1 both summed, 0 left, 1 right

  Signal(std::span<const float> mono) : samples(mono) {}  // NOLINT: a mono span is a signal
  Signal(const std::vector<float>& mono) : samples(mono) {}  // NOLINT
  Signal(std::span<const float> interleaved, int channel_count, int one_side = -1)
      : samples(interleaved), channels(channel_count), side(channel_count == 2 ? one_side : -1) {}
  int64_t frames() const { return int64_t(samples.size()) / channels; }
  float at(int64_t frame) const {
    if (channels == 1) return samples[size_t(frame)];
    if (side >= 0) return samples[size_t(frame) * 2 + size_t(side)];
    return 0.5f * (samples[size_t(frame) * 2] + samples[size_t(frame) * 2 + 1]);
  }
};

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

// `part` and `reference` at the same rate. Nothing when the part is silent,
// or too little of it overlaps the reference to tell.
std::optional<Alignment> align_part(const Signal& part, const Signal& reference, const AlignmentRequest& request);

enum class Side { Left, Right };

// Which side of a predominant stereo file (left and right apart) holds the
// part: the side that is less like `others` (a full mix, or the other parts
// summed), since the other side carries the rest of the song. Nothing when
// the two sides are too alike to tell, so the user is asked.
std::optional<Side> predominant_side(std::span<const float> left, std::span<const float> right,
                                     const Signal& others, const AlignmentRequest& request);

// The same decision from each side's similarity to the rest of the song.
std::optional<Side> side_from_similarities(double left_similarity, double right_similarity);

}  // namespace lumetta::parts
