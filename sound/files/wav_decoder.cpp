#include "sound/files/wav_decoder.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "base/wav_chunks.h"

namespace lumetta::sound {
namespace {

using wav::DataChunk;
using wav::find_data_chunk;
using wav::ReadAt;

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

// Tracks are WAV files, and anything else is refused on its first bytes,
// before libsndfile sees it. Handed bytes it cannot place, libsndfile tries
// every format it knows and lastly gives them to libmpg123, which can spend
// many seconds hunting for a frame through junk (the fuzzer's find): one
// mislabelled file would hold the whole song's load that long.
struct Signature {
  const char* bytes;
  const char* format;  // empty for the WAV family
};
constexpr Signature kSignatures[] = {
    {"RIFF", ""}, {"RIFX", ""}, {"RF64", ""}, {"BW64", ""},  // libsndfile's WAV, WAVEX and RF64
    {"fLaC", "FLAC"}, {"OggS", "Ogg"}, {"FORM", "AIFF"}, {"caff", "CAF"}, {".snd", "AU"}, {"ID3", "MP3"},
};

ErrorOr<void> check_wav_signature(const unsigned char* head, size_t bytes) {
  for (const Signature& signature : kSignatures) {
    const size_t length = std::strlen(signature.bytes);
    if (bytes < length || std::memcmp(head, signature.bytes, length) != 0) continue;
    if (!*signature.format) return {};
    return Error::of(std::string("not a WAV file (it is ") + signature.format + ")");
  }
  return Error::of("not a WAV file (it does not begin as one does)");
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
  // A header can ask for any offset at all: one past the far end of the
  // count is refused, not wrapped around.
  sf_count_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) return -1;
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

// A float file may hold NaN or infinity; one such sample would poison the
// whole mix. Finite values near float's limit overflow to infinity in the
// rate conversion or the mix, so they are clamped as well.
void make_playable(float* samples, int64_t count) {
  for (int64_t i = 0; i < count; ++i)
    samples[i] = std::isfinite(samples[i]) ? std::clamp(samples[i], -kMaxFloatLevel, kMaxFloatLevel) : 0.0f;
}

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
  const int64_t read = TRY(read_all(file, samples.get(), data.file_frames, data.channels, options));
  if (read == 0) return Error::of("its audio data could not be read");
  data.file_frames = read;
  data.frames = read;
  if constexpr (std::is_same_v<Sample, float>) make_playable(samples.get(), data.frames * data.channels);
  if (data.file_sample_rate_hz != options.mix_rate_hz) TRY(resample(data, samples, options.mix_rate_hz));
  if constexpr (std::is_same_v<Sample, int16_t>) data.int16_samples = std::move(samples);
  else data.float_samples = std::move(samples);
  return {};
}

// What libsndfile is handed is a WAV file whose chunks lead to its sound
// data inside the file. A header chunk whose size runs past the end sends
// libsndfile's parser through gigabytes that are not there: seconds of work
// on a 100-byte file (the fuzzer's find). RIFX and BW64, which this walk does
// not read, are left to libsndfile.
ErrorOr<DataChunk> check_header(const ReadAt& read_at, uint64_t file_size) {
  unsigned char head[12]{};
  const size_t got = size_t(std::min<uint64_t>(file_size, sizeof head));
  if (!read_at(0, head, got)) return Error::of("its first bytes could not be read");
  TRY(check_wav_signature(head, got));
  if (std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) return DataChunk{};
  if (got < sizeof head) return Error::of("damaged: it ends inside its header");
  if (std::memcmp(head + 8, "WAVE", 4) != 0) return Error::of("not a WAV file (it is a RIFF file of another kind)");
  const DataChunk chunk = find_data_chunk(read_at, file_size);
  if (!chunk.found) return Error::of("damaged: its header runs out before any sound data");
  return chunk;
}

// The checks every track passes before any sample is read; gives how its
// samples are held and how many frames its file can back.
ErrorOr<void> check_opened(const SF_INFO& info, int64_t file_size_bytes, Layout& layout, int64_t& frames) {
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
    return Error::of("not a WAV file (it is " + major_format_name(info.format) + ")");
  if (!layout_for(info.format & SF_FORMAT_SUBMASK, layout)) return Error::of("uses a WAV encoding that is not supported");
  if (info.channels < 1 || info.channels > 2)
    return Error::of("has " + std::to_string(info.channels) + " channels; only mono and stereo can be played");
  if (info.samplerate < kMinSampleRateHz || info.samplerate > kMaxSampleRateHz)
    return Error::of("has an impossible sample rate of " + std::to_string(info.samplerate) + " Hz");
  if (info.frames <= 0) return Error::of("holds no audio");
  if (info.frames == SF_COUNT_MAX) return Error::of("does not say how long it is");

  // Never trust the header's length further than the file's size can back it.
  frames = info.frames;
  if (layout.container_bytes > 0) {
    frames = std::min<int64_t>(frames, file_size_bytes / (int64_t(layout.container_bytes) * info.channels));
  } else if (frames > file_size_bytes * kMaxCompressedSamplesPerByte / info.channels) {
    return Error::of("claims more audio than the file can hold");
  }
  if (frames <= 0) return Error::of("holds no audio");
  if (frames * info.channels > kMaxDecodedSamples) return Error::of("too long to hold in memory");
  return {};
}

// What a track is, before its samples: everything decode() fills but the samples.
void describe(SampleData& data, const std::string& name, const SF_INFO& info, const Layout& layout, int64_t frames,
              const DataChunk& chunk, uint64_t file_size_bytes) {
  data.file_name = name;
  data.type = layout.type;
  data.channels = info.channels;
  data.file_sample_rate_hz = info.samplerate;
  data.file_frames = frames;
  data.frames = frames;
  data.file_bytes_per_frame = (layout.container_bytes > 0 ? layout.container_bytes : 2) * info.channels;
  if (chunk.found && chunk.offset <= file_size_bytes) {
    data.declared_bytes = chunk.declared_bytes;
    data.present_bytes = std::min<uint64_t>(chunk.declared_bytes, file_size_bytes - chunk.offset);
  }
}

ErrorOr<std::shared_ptr<const SampleData>> decode_opened(SNDFILE* raw_file, const SF_INFO& info,
                                                         int64_t file_size_bytes, const DataChunk& chunk,
                                                         const std::string& name, const DecodeOptions& options) {
  SndfilePtr file(raw_file);
  Layout layout{};
  int64_t frames = 0;
  TRY(check_opened(info, file_size_bytes, layout, frames));
  auto data = std::make_shared<SampleData>();
  describe(*data, name, info, layout, frames, chunk, uint64_t(file_size_bytes));
  // Integer data at full scale must not wrap when read as float or short.
  sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  TRY(layout.type == SampleType::Int16 ? decode_into<int16_t>(file.get(), *data, options)
                                       : decode_into<float>(file.get(), *data, options));
  return std::shared_ptr<const SampleData>(std::move(data));
}

// Decodes a file libsndfile opened (null when it could not); every error
// names the file.
ErrorOr<std::shared_ptr<const SampleData>> decode(SNDFILE* file, const SF_INFO& info, int64_t file_size_bytes,
                                                  const DataChunk& chunk, const std::string& name,
                                                  const DecodeOptions& options) {
  if (!file) return Error::at(name, open_failure());
  auto result = decode_opened(file, info, file_size_bytes, chunk, name, options);
  if (!result) return Error::at(name, result.error().why);
  return result;
}

}  // namespace

namespace {

struct OpenedTrack {
  SNDFILE* file = nullptr;  // null when libsndfile could not read it
  SF_INFO info{};
  int64_t size_bytes = 0;
  DataChunk chunk;
};

ErrorOr<OpenedTrack> open_track(const std::string& path) {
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
  auto chunk = check_header(
      [fd](uint64_t offset, void* out, size_t bytes) { return ::pread(fd, out, bytes, off_t(offset)) == ssize_t(bytes); },
      uint64_t(st.st_size));
  if (!chunk) {
    ::close(fd);
    return Error::at(path, chunk.error().why);
  }
  OpenedTrack track;
  track.size_bytes = int64_t(st.st_size);
  track.chunk = chunk.value();
  track.file = sf_open_fd(fd, SFM_READ, &track.info, SF_TRUE);
  return track;
}

}  // namespace

ErrorOr<std::shared_ptr<const SampleData>> decode_wav_file(const std::string& path, const DecodeOptions& options) {
  const OpenedTrack t = TRY(open_track(path));
  return decode(t.file, t.info, t.size_bytes, t.chunk, path, options);
}

ErrorOr<std::shared_ptr<const SampleData>> decode_wav_bytes(std::span<const std::byte> bytes, const std::string& name,
                                                            const DecodeOptions& options) {
  if (bytes.empty()) return Error::at(name, "the file is empty");
  auto checked = check_header(
      [bytes](uint64_t offset, void* out, size_t count) {
        if (offset > bytes.size() || count > bytes.size() - offset) return false;
        std::memcpy(out, bytes.data() + offset, count);
        return true;
      },
      uint64_t(bytes.size()));
  if (!checked) return Error::at(name, checked.error().why);
  const DataChunk chunk = checked.value();
  MemoryFile memory{bytes};
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
  return decode(file, info, int64_t(bytes.size()), chunk, name, options);
}

// The reader's open file, and the rate converter when the track needs one.
struct TrackReader::Impl {
  SndfilePtr file;
  int64_t delivered_frames = 0;  // at the mix rate
  int64_t total_frames = 0;
  int channels = 1;
  SampleType type = SampleType::Int16;
  const std::atomic<bool>* cancel = nullptr;
  // Rate conversion: file frames wait in `input` until soxr takes them.
  soxr_t resampler = nullptr;
  std::vector<std::byte> input;
  int64_t input_frames = 0, input_used = 0;
  bool input_ended = false;

  ~Impl() {
    if (resampler) soxr_delete(resampler);
  }
  size_t sample_bytes() const { return type == SampleType::Int16 ? 2 : 4; }

  // Reads file frames as decode_wav_file does: clipped, floats made playable.
  int64_t read_file(void* out, int64_t frames) {
    sf_count_t got = type == SampleType::Int16 ? sf_readf_short(file.get(), static_cast<int16_t*>(out), frames)
                                               : sf_readf_float(file.get(), static_cast<float*>(out), frames);
    if (got < 0) got = 0;
    if (type == SampleType::Float32) make_playable(static_cast<float*>(out), got * channels);
    return got;
  }

  ErrorOr<int64_t> read_converted(void* out, int64_t frames) {
    int64_t made_total = 0;
    while (made_total < frames) {
      if (input_used == input_frames && !input_ended) {
        input_frames = read_file(input.data(), kChunkFrames);
        input_used = 0;
        input_ended = input_frames == 0;
      }
      size_t used = 0, made = 0;
      void* to = static_cast<std::byte*>(out) + made_total * channels * sample_bytes();
      const void* from = input_ended ? nullptr : input.data() + input_used * channels * sample_bytes();
      soxr_error_t failed = soxr_process(resampler, from, input_ended ? 0 : size_t(input_frames - input_used), &used,
                                         to, size_t(frames - made_total), &made);
      if (failed) return Error::of(std::string("sample rate conversion failed: ") + failed);
      input_used += int64_t(used);
      made_total += int64_t(made);
      // Past the filter's last frame: the one-shot conversion pads with silence too.
      if (input_ended && made == 0) {
        std::memset(to, 0, size_t(frames - made_total) * channels * sample_bytes());
        made_total = frames;
      }
    }
    return made_total;
  }
};

TrackReader::TrackReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrackReader::~TrackReader() = default;

ErrorOr<std::unique_ptr<TrackReader>> TrackReader::open(const std::string& path, const DecodeOptions& options) {
  OpenedTrack t = TRY(open_track(path));
  if (!t.file) return Error::at(path, open_failure());
  auto impl = std::make_unique<Impl>();
  impl->file.reset(t.file);
  Layout layout{};
  int64_t frames = 0;
  if (auto checked = check_opened(t.info, t.size_bytes, layout, frames); !checked) return Error::at(path, checked.error().why);
  sf_command(impl->file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  impl->channels = t.info.channels;
  impl->type = layout.type;
  impl->cancel = options.cancel;
  std::unique_ptr<TrackReader> reader(new TrackReader(std::move(impl)));
  describe(reader->info_, path, t.info, layout, frames, t.chunk, uint64_t(t.size_bytes));
  Impl& r = *reader->impl_;
  if (t.info.samplerate != options.mix_rate_hz) {
    // The length the one-shot conversion gives (see resample()).
    const double ratio = double(options.mix_rate_hz) / t.info.samplerate;
    reader->info_.frames = int64_t(double(frames) * ratio + 0.5);
    if (reader->info_.frames <= 0) return Error::at(path, "too short to play at the mix rate");
    const soxr_datatype_t kind = layout.type == SampleType::Int16 ? SOXR_INT16_I : SOXR_FLOAT32_I;
    soxr_io_spec_t io = soxr_io_spec(kind, kind);
    io.flags |= SOXR_NO_DITHER;  // as resample(): the same file gives the same samples
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t failed = nullptr;
    r.resampler = soxr_create(t.info.samplerate, options.mix_rate_hz, unsigned(r.channels), &failed, &io, &quality,
                              nullptr);
    if (failed) return Error::at(path, std::string("sample rate conversion failed: ") + failed);
    r.input.resize(size_t(kChunkFrames) * size_t(r.channels) * r.sample_bytes());
  }
  r.total_frames = reader->info_.frames;
  return reader;
}

ErrorOr<int64_t> TrackReader::read(void* out, int64_t frames) {
  Impl& r = *impl_;
  if (r.cancel && r.cancel->load(std::memory_order_relaxed)) return Error::at(info_.file_name, "loading was cancelled");
  frames = std::min(frames, r.total_frames - r.delivered_frames);
  if (frames <= 0) return int64_t(0);
  int64_t got = 0;
  if (r.resampler) {
    auto converted = r.read_converted(out, frames);
    if (!converted) return Error::at(info_.file_name, converted.error().why);
    got = converted.value();
  } else {
    got = r.read_file(out, frames);
    // Less than the file's size promised (a read error part-way): silence.
    if (got < frames)
      std::memset(static_cast<std::byte*>(out) + got * r.channels * r.sample_bytes(), 0,
                  size_t(frames - got) * r.channels * r.sample_bytes());
    got = frames;
  }
  r.delivered_frames += got;
  return got;
}

}  // namespace lumetta::sound
