// Decodes a whole part file (any format libsndfile reads) to float at the
// output rate, counting its frames by decoding: the frame count a compressed
// file declares is only an estimate.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error_or.h"

namespace lumetta::parts {

// An estimate of a compressed file's length is rarely off by more than a few
// seconds: the decoder keeps room for that before its buffer has to move,
// and a song's memory is planned with it.
inline constexpr double kEstimateSlackSeconds = 3.0;

// Which of a file's channels make the part.
enum class ChannelPick {
  Both,   // as the file is: mono stays mono (played centred), stereo stays stereo
  Left,   // one side of a stereo file, as a mono part
  Right,
  Sum,    // both sides mixed to one mono part
};

struct DecodeRequest {
  int output_rate_hz = 44100;
  ChannelPick channels = ChannelPick::Both;
  // Decoding stops with an error past this many seconds of sound.
  int max_seconds = 0;  // 0: no limit
  const std::atomic<bool>* cancel = nullptr;
  // The file's length in its own frames when already known (a scan counted
  // it): the buffer is sized from it, and an MP3 is not counted again.
  int64_t expected_file_frames = 0;
};

struct DecodedPart {
  int channels = 0;             // 1 or 2, after the pick
  int64_t frames = 0;           // at the output rate
  int file_sample_rate_hz = 0;
  int64_t file_frames = 0;      // counted by decoding
  float peak = 0.0f;            // largest magnitude, for headroom
  std::string comment;          // the file's comment tag, if it has one
  std::vector<float> samples;   // interleaved
};

// Errors name the file and why: unreadable, not mono or stereo, a side asked
// of a mono file, longer than the limit, cancelled.
ErrorOr<DecodedPart> decode_part(const std::filesystem::path& path, const DecodeRequest& request);

}  // namespace lumetta::parts
