// Tracks made in memory for the engine's tests: no file and no decoder
// between the samples a test chose and what the engine plays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "sound/files/wav_decoder.h"

namespace lumetta::testing {

// A mono 16-bit track at 44.1 kHz of `frames` frames, frame i being sample(i).
inline std::unique_ptr<sound::SampleData> memory_track(int64_t frames, std::string file_name,
                                                       const std::function<int16_t(int64_t)>& sample) {
  auto data = std::make_unique<sound::SampleData>();
  data->file_name = std::move(file_name);
  data->type = sound::SampleType::Int16;
  data->channels = 1;
  data->frames = data->file_frames = frames;
  data->file_sample_rate_hz = 44100;
  data->file_bytes_per_frame = 2;
  data->int16_samples = std::make_unique<int16_t[]>(size_t(frames));
  for (int64_t i = 0; i < frames; ++i) data->int16_samples[size_t(i)] = sample(i);
  return data;
}

}  // namespace lumetta::testing
