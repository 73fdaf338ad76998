#include "sound/wav_decoder.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

namespace lumetta::sound {
namespace {

// Rates outside this range are not audio a person recorded: refusing them keeps
// a lying header from asking the resampler for billions of frames.
constexpr int kMinSampleRateHz = 1000;
constexpr int kMaxSampleRateHz = 768000;
// No single track may decode to more than this many samples (about 2 GiB as
// int16): far beyond any song, far below what would exhaust the machine.
constexpr int64_t kMaxDecodedSamples = int64_t(1) << 30;
// Compressed WAV encodings hold at most about 5 samples per byte (GSM 6.10);
// 8 leaves room and still bounds a lying frame count by the file's size.
constexpr int64_t kMaxCompressedSamplesPerByte = 8;
// Float data is clamped to this level: 60 dB above full scale is beyond any
// recording's headroom, and far enough below float's limit that converting
// the rate and summing twelve tracks stays finite.
constexpr float kMaxFloatLevel = 1000.0f;
// Reading in chunks lets a cancelled load stop soon, even on a slow disk.
constexpr sf_count_t kChunkFrames = 1 << 16;

struct Layout {
  SampleType type;
  int container_bytes;  // bytes a sample takes in the file; 0 for compressed data
};

// Which encodings we accept, and how each is held. Data of 16 bits or fewer
// stays 16-bit; wider data is held as float so nothing is lost.
bool layout_for(int subformat, Layout& layout) {
  switch (subformat) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: layout = {SampleType::Int16, 1}; return true;
    case SF_FORMAT_PCM_16: layout = {SampleType::Int16, 2}; return true;
    case SF_FORMAT_PCM_24: layout = {SampleType::Float32, 3}; return true;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: layout = {SampleType::Float32, 4}; return true;
    case SF_FORMAT_DOUBLE: layout = {SampleType::Float32, 8}; return true;
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_GSM610:
    case SF_FORMAT_G721_32: layout = {SampleType::Int16, 0}; return true;
    default: return false;
  }
}

std::string major_format_name(int format) {
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_TYPEMASK;
  // SFC_GET_FORMAT_INFO looks a format up by its code (SFC_GET_FORMAT_MAJOR takes a list index).
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) return info.name;
  return "an unknown format";
}

// Why libsndfile could not open a file. Its own texts often speak of its
// internals ("SF_INFO struct incomplete"): say first what that means for the
// user, and keep its text as the detail.
std::string open_failure() {
  const int code = sf_error(nullptr);
  const std::string detail = sf_error_number(code);
  if (code == SF_ERR_UNRECOGNISED_FORMAT) return "not a WAV file (" + detail + ")";
  return "damaged, or not a WAV file (" + detail + ")";
}

// Virtual I/O over bytes in memory, for decode_wav_bytes.
struct MemoryFile {
  std::span<const std::byte> bytes;
  sf_count_t offset = 0;
};

sf_count_t mem_length(void* user) { return sf_count_t(static_cast<MemoryFile*>(user)->bytes.size()); }
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  sf_count_t base = whence == SEEK_CUR ? file->offset : whence == SEEK_END ? sf_count_t(file->bytes.size()) : 0;
  sf_count_t target = base + offset;
  if (target < 0 || target > sf_count_t(file->bytes.size())) return -1;
  file->offset = target;
  return target;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  sf_count_t left = sf_count_t(file->bytes.size()) - file->offset;
  sf_count_t n = std::clamp<sf_count_t>(count, 0, std::max<sf_count_t>(left, 0));
  std::memcpy(ptr, file->bytes.data() + file->offset, size_t(n));
  file->offset += n;
  return n;
}
sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t mem_tell(void* user) { return static_cast<MemoryFile*>(user)->offset; }

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

template <class Sample>
sf_count_t read_frames(SNDFILE* file, Sample* out, sf_count_t frames) {
  if constexpr (std::is_same_v<Sample, int16_t>) return sf_readf_short(file, out, frames);
  else return sf_readf_float(file, out, frames);
}

// Reads up to `frames` frames; fewer when the file holds less than its header says.
template <class Sample>
ErrorOr<sf_count_t> read_all(SNDFILE* file, Sample* out, sf_count_t frames, int channels,
                             const DecodeOptions& options) {
  sf_count_t done = 0;
  while (done < frames) {
    if (options.cancel && options.cancel->load(std::memory_order_relaxed)) return Error::of("loading was cancelled");
    sf_count_t want = std::min(kChunkFrames, frames - done);
    sf_count_t got = read_frames(file, out + done * channels, want);
    if (got <= 0) break;
    done += got;
    if (got < want) break;
  }
  return done;
}

// Plain pages on purpose. Asking for 2 MiB pages (madvise MADV_HUGEPAGE) cuts
// a song's load from ~80 000 page faults to ~7 000 and halves an in-process
// reload, but on a virtual machine that hands free memory back to its host a
// fresh process then waits on the host for every huge page: a first load,
// the common case, measured ~40 % slower (bench/run, lumetta-mix whole).
template <class Sample>
std::unique_ptr<Sample[]> allocate(int64_t samples) {
  return std::unique_ptr<Sample[]>(new (std::nothrow) Sample[size_t(samples)]);
}

template <class Sample>
ErrorOr<void> resample(SampleData& data, std::unique_ptr<Sample[]>& samples, int mix_rate_hz) {
  const double ratio = double(mix_rate_hz) / data.file_sample_rate_hz;
  const int64_t out_frames = int64_t(double(data.frames) * ratio + 0.5);
  if (out_frames <= 0) return Error::of("too short to play at the mix rate");
  if (out_frames * data.channels > kMaxDecodedSamples) return Error::of("too long to hold in memory");
  auto out = allocate<Sample>(out_frames * data.channels);
  if (!out) return Error::of("not enough memory to convert its sample rate");
  constexpr soxr_datatype_t kType = std::is_same_v<Sample, int16_t> ? SOXR_INT16_I : SOXR_FLOAT32_I;
  soxr_io_spec_t io = soxr_io_spec(kType, kType);
  // soxr dithers 16-bit output with fresh noise on every call: the same file
  // would then decode to different samples at each load.
  io.flags |= SOXR_NO_DITHER;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  size_t used = 0, made = 0;
  soxr_error_t failed = soxr_oneshot(data.file_sample_rate_hz, mix_rate_hz, unsigned(data.channels), samples.get(),
                                     size_t(data.frames), &used, out.get(), size_t(out_frames), &made, &io, &quality,
                                     nullptr);
  if (failed) return Error::of(std::string("sample rate conversion failed: ") + failed);
  // Pad the last few frames the filter may hold back, so the length is exact.
  std::fill(out.get() + made * data.channels, out.get() + out_frames * data.channels, Sample{});
  samples = std::move(out);
  data.frames = out_frames;
  return {};
}

template <class Sample>
ErrorOr<void> decode_into(SNDFILE* file, SampleData& data, const DecodeOptions& options) {
  auto samples = allocate<Sample>(data.file_frames * data.channels);
  if (!samples) return Error::of("not enough memory to hold it");
  auto read = read_all(file, samples.get(), data.file_frames, data.channels, options);
  if (!read) return read.error();
  if (read.value() == 0) return Error::of("its audio data could not be read");
  data.file_frames = read.value();
  data.frames = read.value();
  if constexpr (std::is_same_v<Sample, float>) {
    // A float file may hold NaN or infinity; one such sample would poison the
    // whole mix. Finite values near float's limit overflow to infinity in the
    // rate conversion or the mix, so they are clamped as well.
    for (int64_t i = 0; i < data.frames * data.channels; ++i)
      samples[i] = std::isfinite(samples[i]) ? std::clamp(samples[i], -kMaxFloatLevel, kMaxFloatLevel) : 0.0f;
  }
  if (data.file_sample_rate_hz != options.mix_rate_hz) {
    if (auto converted = resample(data, samples, options.mix_rate_hz); !converted) return converted;
  }
  if constexpr (std::is_same_v<Sample, int16_t>) data.int16_samples = std::move(samples);
  else data.float_samples = std::move(samples);
  return {};
}

ErrorOr<std::shared_ptr<const SampleData>> decode_opened(SNDFILE* raw_file, const SF_INFO& info,
                                                         int64_t file_size_bytes, const std::string& name,
                                                         const DecodeOptions& options) {
  SndfilePtr file(raw_file);
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
    return Error::of("not a WAV file (it is " + major_format_name(info.format) + ")");
  Layout layout{};
  if (!layout_for(info.format & SF_FORMAT_SUBMASK, layout)) return Error::of("uses a WAV encoding that is not supported");
  if (info.channels < 1 || info.channels > 2)
    return Error::of("has " + std::to_string(info.channels) + " channels; only mono and stereo can be played");
  if (info.samplerate < kMinSampleRateHz || info.samplerate > kMaxSampleRateHz)
    return Error::of("has an impossible sample rate of " + std::to_string(info.samplerate) + " Hz");
  if (info.frames <= 0) return Error::of("holds no audio");
  if (info.frames == SF_COUNT_MAX) return Error::of("does not say how long it is");

  // Never trust the header's length further than the file's size can back it.
  int64_t frames = info.frames;
  if (layout.container_bytes > 0) {
    frames = std::min<int64_t>(frames, file_size_bytes / (int64_t(layout.container_bytes) * info.channels));
  } else if (frames > file_size_bytes * kMaxCompressedSamplesPerByte / info.channels) {
    return Error::of("claims more audio than the file can hold");
  }
  if (frames <= 0) return Error::of("holds no audio");
  if (frames * info.channels > kMaxDecodedSamples) return Error::of("too long to hold in memory");

  auto data = std::make_shared<SampleData>();
  data->file_name = name;
  data->type = layout.type;
  data->channels = info.channels;
  data->file_sample_rate_hz = info.samplerate;
  data->file_frames = frames;
  data->file_bytes_per_frame = (layout.container_bytes > 0 ? layout.container_bytes : 2) * info.channels;
  // Integer data at full scale must not wrap when read as float or short.
  sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  auto decoded = layout.type == SampleType::Int16 ? decode_into<int16_t>(file.get(), *data, options)
                                                  : decode_into<float>(file.get(), *data, options);
  if (!decoded) return decoded.error();
  return std::shared_ptr<const SampleData>(std::move(data));
}

// Decodes a file libsndfile opened (null when it could not); every error
// names the file.
ErrorOr<std::shared_ptr<const SampleData>> decode(SNDFILE* file, const SF_INFO& info, int64_t file_size_bytes,
                                                  const std::string& name, const DecodeOptions& options) {
  if (!file) return Error::at(name, open_failure());
  auto result = decode_opened(file, info, file_size_bytes, name, options);
  if (!result) return Error::at(name, result.error().why);
  return result;
}

}  // namespace

ErrorOr<std::shared_ptr<const SampleData>> decode_wav_file(const std::string& path, const DecodeOptions& options) {
  // Non-blocking, so a FIFO named like a track fails below instead of waiting
  // forever for a writer; reads of a regular file are not affected.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    return Error::at(path, err == ENOENT ? "file not found" : std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::at(path, S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file");
  }
  if (st.st_size == 0) {
    ::close(fd);
    return Error::at(path, "the file is empty");
  }
  SF_INFO info{};
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
  return decode(file, info, int64_t(st.st_size), path, options);
}

ErrorOr<std::shared_ptr<const SampleData>> decode_wav_bytes(std::span<const std::byte> bytes, const std::string& name,
                                                            const DecodeOptions& options) {
  if (bytes.empty()) return Error::at(name, "the file is empty");
  MemoryFile memory{bytes};
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
  return decode(file, info, int64_t(bytes.size()), name, options);
}

}  // namespace lumetta::sound
