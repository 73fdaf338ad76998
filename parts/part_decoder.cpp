#include "parts/part_decoder.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "parts/mpeg_reader.h"
#include "parts/part_folder.h"

namespace lumetta::parts {
namespace {

// Large enough that the per-call costs of libsndfile and soxr vanish, small
// enough to stay in cache.
constexpr int64_t kBlockFrames = 16384;
// A float file, or a damaged compressed one, may give any value: past
// +-18 dBFS it is damage, not a recording, and it must not blow up the mix's
// headroom.
constexpr float kMaxMagnitude = 8.0f;

struct CloseFile {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
struct DeleteResampler {
  void operator()(soxr* resampler) const { soxr_delete(resampler); }
};

// Appends to a buffer reserved from the estimate, growing in steps when the
// file turns out longer, so a long part is not copied over and over.
// Any value to within what the mix takes: a NaN becomes silence (it fails
// both tests), anything past full scale by far is held at the bound. Written
// so that it vectorises.
void sanitise(float* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const float s = samples[i];
    samples[i] = s >= -kMaxMagnitude ? (s <= kMaxMagnitude ? s : kMaxMagnitude) : (s < 0.0f ? -kMaxMagnitude : 0.0f);
  }
}

// The output is bounded again here (the converter rings past its input near
// the bound) and its peak taken while the block is still in cache: a pass
// over the whole part afterwards costs as much as a third of decoding an MP3.
void append(std::vector<float>& out, float* samples, size_t count, float& peak) {
  sanitise(samples, count);
  if (out.size() + count > out.capacity()) out.reserve(std::max(out.size() + count, out.capacity() + out.capacity() / 8));
  out.insert(out.end(), samples, samples + count);
  // The largest magnitude as the largest bit pattern less the sign, which is
  // the same order for the finite values left here, and vectorises as a
  // float maximum does not.
  uint32_t largest = std::bit_cast<uint32_t>(peak);
  for (size_t i = 0; i < count; ++i) largest = std::max(largest, std::bit_cast<uint32_t>(samples[i]) & 0x7fffffffu);
  peak = std::bit_cast<float>(largest);
}

}  // namespace

ErrorOr<DecodedPart> decode_part(const std::filesystem::path& path, const DecodeRequest& request) {
  const std::string name = path.filename().string();
  TRY(check_wav_chunks(path, name));
  SF_INFO info{};
  std::unique_ptr<SNDFILE, CloseFile> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return Error::at(name, std::string("cannot be read as sound (") + sf_strerror(nullptr) + ")");
  // MP3 through libmpg123 (mpeg_reader.h): libsndfile would stop at its estimate.
  std::unique_ptr<MpegReader> mpeg;
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
    mpeg = TRY(MpegReader::open(path));
    file.reset();
    info.channels = mpeg->channels();
    info.samplerate = mpeg->sample_rate_hz();
    if (request.expected_file_frames <= 0) {
      auto counted = mpeg->count_frames();
      info.frames = counted ? counted.value() : info.frames;
    }
  }
  TRY(check_part_format(name, info.channels, info.samplerate));
  if (info.channels == 1 && (request.channels == ChannelPick::Left || request.channels == ChannelPick::Right))
    return Error::at(name, "is mono: it has no left or right side to take");

  const int in_channels = info.channels;
  const int out_channels = (request.channels == ChannelPick::Both) ? in_channels : 1;
  const double ratio = double(request.output_rate_hz) / double(info.samplerate);
  const int64_t max_file_frames =
      request.max_seconds > 0 ? int64_t(request.max_seconds) * info.samplerate : INT64_MAX;

  std::unique_ptr<soxr, DeleteResampler> resampler;
  if (info.samplerate != request.output_rate_hz) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t failed = nullptr;
    resampler.reset(soxr_create(info.samplerate, request.output_rate_hz, unsigned(out_channels), &failed, &io,
                                &quality, nullptr));
    if (failed || !resampler) return Error::at(name, std::string("cannot be converted to the output rate: ") + (failed ? failed : "soxr"));
  }

  if (request.expected_file_frames > 0) info.frames = request.expected_file_frames;
  DecodedPart part;
  if (file)
    if (const char* comment = sf_get_string(file.get(), SF_STR_COMMENT)) part.comment = comment;
  part.channels = out_channels;
  part.file_sample_rate_hz = info.samplerate;
  // Reserved only for a length that can be held: a header may claim anything.
  if (info.frames > 0 && info.frames - info.samplerate < max_file_frames &&
      info.frames < int64_t(kMaxSongSeconds) * info.samplerate) {
    const double expected = (double(info.frames) + kEstimateSlackSeconds * info.samplerate) * ratio;
    part.samples.reserve(size_t(expected) * size_t(out_channels));
  }

  std::vector<float> block(size_t(kBlockFrames) * size_t(in_channels));
  std::vector<float> picked(size_t(kBlockFrames) * size_t(out_channels));
  std::vector<float> converted(size_t(double(kBlockFrames) * ratio + 64) * size_t(out_channels));
  auto feed = [&](float* in, size_t in_frames) -> ErrorOr<void> {
    if (!resampler) {
      append(part.samples, in, in_frames * size_t(out_channels), part.peak);
      return {};
    }
    size_t offered = 0;
    do {
      size_t used = 0, made = 0;
      const size_t capacity = converted.size() / size_t(out_channels);
      soxr_error_t failed = soxr_process(resampler.get(), in ? in + offered * size_t(out_channels) : nullptr,
                                         in ? in_frames - offered : 0, &used, converted.data(), capacity, &made);
      if (failed) return Error::at(name, std::string("cannot be converted to the output rate: ") + failed);
      append(part.samples, converted.data(), made * size_t(out_channels), part.peak);
      offered += used;
      if (!in && made == 0) break;          // flushed
      if (in && offered >= in_frames && made < capacity) break;
    } while (true);
    return {};
  };

  for (;;) {
    if (request.cancel && request.cancel->load(std::memory_order_relaxed)) return Error::at(name, "loading was cancelled");
    sf_count_t got = 0;
    if (mpeg) {
      got = TRY(mpeg->read(block.data(), kBlockFrames));
    } else {
      got = sf_readf_float(file.get(), block.data(), kBlockFrames);
    }
    if (got <= 0) break;
    part.file_frames += got;
    if (part.file_frames > max_file_frames)
      return Error::at(name, "is longer than " + std::to_string(request.max_seconds / 60) + " minutes, the most a song may last");
    float* in = block.data();
    const size_t samples = size_t(got) * size_t(in_channels);
    // Before the converter: a NaN would spread through its filter.
    sanitise(block.data(), samples);
    if (request.channels != ChannelPick::Both) {
      for (sf_count_t f = 0; f < got; ++f) {
        const float left = block[size_t(f) * 2], right = block[size_t(f) * 2 + 1];
        picked[size_t(f)] = request.channels == ChannelPick::Left    ? left
                            : request.channels == ChannelPick::Right ? right
                                                                     : 0.5f * (left + right);
      }
      in = picked.data();
    }
    TRY(feed(in, size_t(got)));
  }
  if (part.file_frames == 0) return Error::at(name, "holds no sound");
  if (resampler) {
    TRY(feed(nullptr, 0));
  }
  part.frames = int64_t(part.samples.size()) / out_channels;
  return part;
}

}  // namespace lumetta::parts
