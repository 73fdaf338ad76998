#include "sound/files/sound_file_writer.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace lumetta::sound {
namespace {

namespace fs = std::filesystem;

// The rate Opus files are written at when the mix is at another one: Opus
// itself runs at 48 kHz, and every player expects its files there.
constexpr int kOpusRateHz = 48000;
// Samples converted per step for 16-bit output and for the Opus rate change:
// small enough to stay in cache, large enough that calls cost nothing.
constexpr int64_t kStepFrames = 8192;

struct FormatRow {
  FileFormat format;
  std::string_view name;
  std::string_view extension;
  int sndfile_format;
  bool sixteen_bit;  // written as 16-bit samples we round ourselves
  bool lossy;
};

constexpr FormatRow kFormats[] = {
    {FileFormat::WavFloat, "WAV (32-bit float)", ".wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, false, false},
    {FileFormat::WavPcm16, "WAV (16-bit)", ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true, false},
    {FileFormat::Flac, "FLAC", ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true, false},
    {FileFormat::OggVorbis, "Ogg Vorbis", ".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false, true},
    {FileFormat::Opus, "Opus", ".opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, false, true},
    {FileFormat::Mp3, "MP3", ".mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, false, true},
};

const FormatRow& row_of(FileFormat format) {
  for (const FormatRow& row : kFormats)
    if (row.format == format) return row;
  return kFormats[0];
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Writes go straight to the descriptor through libsndfile's virtual I/O, so
// that a failed write is seen here with its errno, whatever the encoder
// does with the short count (some only notice at close, some never).
struct FdFile {
  int fd = -1;
  int error = 0;     // the first errno a write or seek met
  off_t base = 0;    // where the file starts in the descriptor (standard output may be part-written)
};

sf_count_t fd_length(void* user) {
  auto* file = static_cast<FdFile*>(user);
  struct stat st {};
  return ::fstat(file->fd, &st) == 0 ? std::max<sf_count_t>(0, sf_count_t(st.st_size - file->base)) : 0;
}
sf_count_t fd_seek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<FdFile*>(user);
  const off_t at = ::lseek(file->fd, off_t(offset) + (whence == SEEK_SET ? file->base : 0), whence);
  if (at < 0 && file->error == 0) file->error = errno;
  return at < 0 ? -1 : sf_count_t(at - file->base);
}
sf_count_t fd_read(void* ptr, sf_count_t count, void* user) {
  const ssize_t got = ::read(static_cast<FdFile*>(user)->fd, ptr, size_t(count));
  return got < 0 ? 0 : sf_count_t(got);
}
sf_count_t fd_write(const void* ptr, sf_count_t count, void* user) {
  auto* file = static_cast<FdFile*>(user);
  const char* bytes = static_cast<const char*>(ptr);
  sf_count_t done = 0;
  while (done < count && file->error == 0) {
    const ssize_t put = ::write(file->fd, bytes + done, size_t(count - done));
    if (put < 0) {
      if (errno == EINTR) continue;
      file->error = errno;
    } else if (put == 0) {
      file->error = EIO;
    } else {
      done += put;
    }
  }
  return done;
}
sf_count_t fd_tell(void* user) {
  auto* file = static_cast<FdFile*>(user);
  return sf_count_t(::lseek(file->fd, 0, SEEK_CUR) - file->base);
}

// A WAV header states the data's length, and libsndfile fills it in by
// seeking back at the end, which a pipe cannot do. So a pipe gets its header
// from a rehearsal: the same writer run first over a sink that keeps only the
// header and counts the rest, fed as many frames of silence as the real
// output will have. The real run's own header bytes are then swallowed and
// the rehearsal's sent in their place, ahead of the first data byte.
struct StreamFile {
  int fd = -1;                // -1: the rehearsal's sink
  int error = 0;
  sf_count_t position = 0;    // where libsndfile believes it is
  sf_count_t length = 0;
  std::string header;         // the rehearsal's header bytes
  sf_count_t header_bytes = 0;
  bool header_sent = false;
};

// Bytes the rehearsal keeps: far more than any WAV header libsndfile writes.
constexpr sf_count_t kMaxHeaderBytes = 4096;

bool send_all(StreamFile& file, const char* bytes, size_t count) {
  while (count > 0 && file.error == 0) {
    const ssize_t put = ::write(file.fd, bytes, count);
    if (put < 0) {
      if (errno != EINTR) file.error = errno;
      continue;
    }
    bytes += put;
    count -= size_t(put);
  }
  return file.error == 0;
}

sf_count_t stream_length(void* user) { return static_cast<StreamFile*>(user)->length; }
sf_count_t stream_seek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<StreamFile*>(user);
  const sf_count_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? file->length : 0;
  if (base + offset < 0) return -1;
  file->position = base + offset;
  return file->position;
}
sf_count_t stream_read(void*, sf_count_t, void*) { return 0; }
sf_count_t stream_tell(void* user) { return static_cast<StreamFile*>(user)->position; }
sf_count_t stream_write(const void* ptr, sf_count_t count, void* user) {
  auto* file = static_cast<StreamFile*>(user);
  const char* bytes = static_cast<const char*>(ptr);
  const sf_count_t start = file->position;
  if (file->fd < 0) {
    // The rehearsal: keep what lands in the header's reach.
    if (start < kMaxHeaderBytes) {
      const sf_count_t kept = std::min(count, kMaxHeaderBytes - start);
      if (file->header.size() < size_t(start + kept)) file->header.resize(size_t(start + kept));
      std::memcpy(file->header.data() + start, bytes, size_t(kept));
    }
  } else {
    // Header bytes (first, and rewritten at the end) are the rehearsal's business.
    const sf_count_t skip = std::clamp<sf_count_t>(file->header_bytes - start, 0, count);
    if (skip < count) {
      if (!file->header_sent) {
        file->header_sent = true;
        if (!send_all(*file, file->header.data(), size_t(file->header_bytes))) return 0;
      }
      if (!send_all(*file, bytes + skip, size_t(count - skip))) return 0;
    }
  }
  file->position = start + count;
  file->length = std::max(file->length, file->position);
  return count;
}

// A fresh name beside the target, hidden, that says what it is.
int create_temporary(const fs::path& target, std::string& temp_path) {
  std::random_device seed;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.part", unsigned(seed()));
    // Appended rather than "." + name: GCC 12 warns falsely (-Wrestrict) on
    // a literal prepended to a temporary string.
    std::string hidden_name = ".";
    hidden_name += target.filename().string();
    hidden_name += suffix;
    temp_path = (folder / hidden_name).string();
    // 0666 less the umask, as any new file; an existing target's mode is copied at finish().
    const int fd = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::optional<FileFormat> format_for_extension(std::string_view path, bool pcm16) {
  const std::string extension = lower(fs::path(path).extension().string());
  if (extension == ".wav") return pcm16 ? FileFormat::WavPcm16 : FileFormat::WavFloat;
  if (extension == ".oga") return FileFormat::OggVorbis;
  for (const FormatRow& row : kFormats)
    if (row.extension == extension && row.format != FileFormat::WavPcm16) return row.format;
  return std::nullopt;
}

bool format_takes_quality(FileFormat format) { return row_of(format).lossy; }

bool format_available(FileFormat format) {
  SF_INFO info{};
  info.samplerate = format == FileFormat::Opus ? kOpusRateHz : 44100;
  info.channels = 2;
  info.format = row_of(format).sndfile_format;
  return sf_format_check(&info) == SF_TRUE;
}

struct SoundFileWriter::State {
  FileFormat format = FileFormat::WavFloat;
  int channels = 2;
  int file_rate_hz = 0;
  SNDFILE* file = nullptr;
  FdFile io;
  StreamFile stream;           // for a pipe
  bool to_stream = false;
  bool own_fd = false;         // the descriptor is ours to close
  std::string temp_path;       // empty when writing in place
  std::string target_path;     // the file the temporary replaces
  bool done = false;           // finished, failed or cancelled
  std::vector<int16_t> shorts;
  soxr_t resampler = nullptr;
  std::vector<float> resampled;

  ~State() { abandon(); }
  int io_error() const { return to_stream ? stream.error : io.error; }

  void close_all() {
    if (file) sf_close(file);
    file = nullptr;
    if (own_fd && io.fd >= 0) ::close(io.fd);
    io.fd = -1;
    if (resampler) soxr_delete(resampler);
    resampler = nullptr;
  }
  void abandon() {
    close_all();
    if (!temp_path.empty()) ::unlink(temp_path.c_str());
    temp_path.clear();
    done = true;
  }
};

SoundFileWriter::SoundFileWriter(std::unique_ptr<State> state, std::string path)
    : state_(std::move(state)), path_(std::move(path)) {}

SoundFileWriter::~SoundFileWriter() = default;

int SoundFileWriter::file_sample_rate_hz() const { return state_->file_rate_hz; }

namespace {

ErrorOr<void> start_encoder(SoundFileWriter::State& state, const WriterOptions& options);

// The header a WAV of `frames` frames gets: written over the sink, with
// silence for the data, which only counts.
ErrorOr<std::string> rehearse_header(const WriterOptions& options, int64_t frames) {
  SoundFileWriter::State rehearsal;
  rehearsal.to_stream = true;
  TRY(start_encoder(rehearsal, options));
  const int64_t step = 1 << 16;
  std::vector<float> silence(size_t(step * options.channels), 0.0f);
  std::vector<int16_t> quiet(size_t(step * options.channels), 0);
  const bool sixteen = !rehearsal.shorts.empty();
  for (int64_t done = 0; done < frames;) {
    const int64_t n = std::min(step, frames - done);
    const sf_count_t put = sixteen ? sf_writef_short(rehearsal.file, quiet.data(), n)
                                   : sf_writef_float(rehearsal.file, silence.data(), n);
    if (put != n) return Error::of(std::string("cannot make the WAV header: ") + sf_strerror(rehearsal.file));
    done += n;
  }
  sf_close(rehearsal.file);
  rehearsal.file = nullptr;
  const sf_count_t data_bytes = sf_count_t(frames) * options.channels * (sixteen ? 2 : 4);
  const sf_count_t header_bytes = rehearsal.stream.length - data_bytes;
  if (header_bytes <= 0 || header_bytes > sf_count_t(rehearsal.stream.header.size()))
    return Error::of("cannot make the WAV header");
  rehearsal.stream.header.resize(size_t(header_bytes));
  return std::move(rehearsal.stream.header);
}

}  // namespace

ErrorOr<std::unique_ptr<SoundFileWriter>> SoundFileWriter::create(const std::string& path,
                                                                 const WriterOptions& options) {
  if (path.empty()) return Error::of("no file name given");
  auto state = std::make_unique<State>();
  std::error_code ec;
  // Through a link, the file linked to is what gets replaced; the link stays.
  fs::path target = path;
  if (fs::is_symlink(target, ec)) {
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Error::at(path, "is a folder");
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a FIFO cannot be replaced: write to it as it is.
    state->io.fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (state->io.fd < 0) return Error::at(path, std::string("cannot write: ") + std::strerror(errno));
  } else {
    state->io.fd = create_temporary(target, state->temp_path);
    if (state->io.fd < 0)
      return Error::at(path, std::string("cannot write in its folder: ") + std::strerror(errno));
    if (exists) ::fchmod(state->io.fd, st.st_mode & 07777);
  }
  state->own_fd = true;
  state->target_path = target.string();
  if (auto started = start_encoder(*state, options); !started) {
    state->abandon();
    return Error::at(path, started.error().why);
  }
  return std::unique_ptr<SoundFileWriter>(new SoundFileWriter(std::move(state), path));
}

ErrorOr<std::unique_ptr<SoundFileWriter>> SoundFileWriter::to_descriptor(int fd, const std::string& name,
                                                                        const WriterOptions& options,
                                                                        int64_t frames) {
  if (options.format != FileFormat::WavFloat && options.format != FileFormat::WavPcm16)
    return Error::at(name, "only WAV can be written to a stream");
  auto state = std::make_unique<State>();
  state->io.fd = fd;
  struct stat st {};
  // Appending descriptors cannot go back to the header either.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  const bool seekable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && !(::fcntl(fd, F_GETFL) & O_APPEND);
  state->io.base = seekable ? at : 0;
  if (!seekable) {
    // The rehearsal that gives the header (see StreamFile).
    auto header = rehearse_header(options, frames);
    if (!header) return Error::at(name, header.error().why);
    state->to_stream = true;
    state->stream.fd = fd;
    state->stream.header = std::move(header).value();
    state->stream.header_bytes = sf_count_t(state->stream.header.size());
  }
  if (auto started = start_encoder(*state, options); !started) {
    state->abandon();
    return Error::at(name, started.error().why);
  }
  return std::unique_ptr<SoundFileWriter>(new SoundFileWriter(std::move(state), name));
}

namespace {

// Opens libsndfile on the state's descriptor, through our own I/O (see
// FdFile and StreamFile), and sets the format's options.
ErrorOr<void> start_encoder(SoundFileWriter::State& state, const WriterOptions& options) {
  const FormatRow& row = row_of(options.format);
  if (options.channels < 1 || options.channels > 8) return Error::of("cannot write that many channels");
  state.format = options.format;
  state.channels = options.channels;
  state.file_rate_hz = options.sample_rate_hz;
  if (options.format == FileFormat::Opus && options.sample_rate_hz != kOpusRateHz) {
    const int r = options.sample_rate_hz;
    if (r != 8000 && r != 12000 && r != 16000 && r != 24000) {
      soxr_error_t error = nullptr;
      soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
      soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
      state.resampler =
          soxr_create(r, kOpusRateHz, unsigned(options.channels), &error, &io, &quality, nullptr);
      if (error) return Error::of(std::string("cannot convert to the Opus rate: ") + error);
      state.file_rate_hz = kOpusRateHz;
      state.resampled.resize(size_t(kStepFrames * 2 * options.channels));
    }
  }
  SF_INFO info{};
  info.samplerate = state.file_rate_hz;
  info.channels = options.channels;
  info.format = options.sndfile_format ? options.sndfile_format : row.sndfile_format;
  if (state.to_stream) {
    SF_VIRTUAL_IO io{stream_length, stream_seek, stream_read, stream_write, stream_tell};
    state.file = sf_open_virtual(&io, SFM_WRITE, &info, &state.stream);
  } else {
    SF_VIRTUAL_IO io{fd_length, fd_seek, fd_read, fd_write, fd_tell};
    state.file = sf_open_virtual(&io, SFM_WRITE, &info, &state.io);
  }
  if (!state.file) {
    if (state.io.error) return Error::of(std::string("cannot write: ") + std::strerror(state.io.error));
    return Error::of(std::string("cannot write ") + std::string(row.name) + ": " + sf_strerror(nullptr));
  }
  // The peak chunk carries the time of writing: without it, the same mix
  // gives the same file byte for byte.
  if (options.format == FileFormat::WavFloat) sf_command(state.file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  if (!options.comment.empty() && sf_set_string(state.file, SF_STR_COMMENT, options.comment.c_str()) != 0)
    return Error::of("cannot write the file's comment: " + std::string(sf_strerror(state.file)));
  if (row.lossy) {
    if (options.format == FileFormat::Mp3) {
      int mode = SF_BITRATE_MODE_VARIABLE;
      sf_command(state.file, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    }
    if (options.quality) {
      double level = 1.0 - std::clamp(*options.quality, 0.0, 1.0);
      if (sf_command(state.file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE)
        return Error::of("cannot set the quality: " + std::string(sf_strerror(state.file)));
    }
  }
  if (row.sixteen_bit && !options.sndfile_format) state.shorts.resize(size_t(kStepFrames * options.channels));
  return {};
}

}  // namespace

ErrorOr<void> SoundFileWriter::fail(std::string why) {
  state_->abandon();
  return Error::at(path_, std::move(why));
}

namespace {

// The inverse of how 16-bit data is read (sample / 32768), rounded to
// nearest, ties to even.
void to_sixteen_bits(const float* in, int16_t* __restrict out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = int16_t(std::lrint(std::clamp(in[i] * 32768.0f, -32768.0f, 32767.0f)));
}

std::string write_failure(SNDFILE* file, int error) {
  if (error) return std::string("cannot write: ") + std::strerror(error);
  return std::string("cannot write: ") + (file ? sf_strerror(file) : "the file could not be completed");
}

}  // namespace

ErrorOr<void> SoundFileWriter::write(const float* interleaved, int64_t frames) {
  State& s = *state_;
  if (s.done) return Error::at(path_, "the file is already closed");
  if (frames <= 0) return {};
  const int channels = s.channels;
  if (!s.shorts.empty()) {
    for (int64_t done = 0; done < frames;) {
      const int64_t step = std::min(kStepFrames, frames - done);
      to_sixteen_bits(interleaved + done * channels, s.shorts.data(), size_t(step * channels));
      if (sf_writef_short(s.file, s.shorts.data(), step) != step || s.io_error()) return fail(write_failure(s.file, s.io_error()));
      done += step;
    }
    return {};
  }
  if (s.resampler) {
    size_t used_total = 0;
    while (used_total < size_t(frames)) {
      size_t used = 0, made = 0;
      const size_t out_capacity = s.resampled.size() / size_t(channels);
      soxr_error_t error = soxr_process(s.resampler, interleaved + used_total * channels, size_t(frames) - used_total,
                                        &used, s.resampled.data(), out_capacity, &made);
      if (error) return fail(std::string("rate conversion failed: ") + error);
      used_total += used;
      if (made > 0 && (sf_writef_float(s.file, s.resampled.data(), sf_count_t(made)) != sf_count_t(made) || s.io_error()))
        return fail(write_failure(s.file, s.io_error()));
    }
    return {};
  }
  if (sf_writef_float(s.file, interleaved, frames) != frames || s.io_error()) return fail(write_failure(s.file, s.io_error()));
  return {};
}

ErrorOr<void> SoundFileWriter::write_int16(const int16_t* interleaved, int64_t frames) {
  State& s = *state_;
  if (s.done) return Error::at(path_, "the file is already closed");
  if (frames <= 0) return {};
  if (s.resampler) {
    std::vector<float> as_float(size_t(frames * s.channels));
    for (size_t i = 0; i < as_float.size(); ++i) as_float[i] = float(interleaved[i]) / 32768.0f;
    return write(as_float.data(), frames);
  }
  if (sf_writef_short(s.file, interleaved, frames) != frames || s.io_error()) return fail(write_failure(s.file, s.io_error()));
  return {};
}

ErrorOr<void> SoundFileWriter::finish() {
  State& s = *state_;
  if (s.done) return Error::at(path_, "the file is already closed");
  if (s.resampler) {
    // What the filter still holds.
    for (;;) {
      size_t made = 0;
      soxr_error_t error =
          soxr_process(s.resampler, nullptr, 0, nullptr, s.resampled.data(), s.resampled.size() / size_t(s.channels), &made);
      if (error) return fail(std::string("rate conversion failed: ") + error);
      if (made == 0) break;
      if (sf_writef_float(s.file, s.resampled.data(), sf_count_t(made)) != sf_count_t(made) || s.io_error())
        return fail(write_failure(s.file, s.io_error()));
    }
  }
  const int closed = sf_close(s.file);
  s.file = nullptr;
  if (s.io_error()) return fail(write_failure(nullptr, s.io_error()));
  if (closed != 0) return fail(std::string("cannot finish the file: ") + sf_error_number(closed));
  if (s.own_fd && ::close(s.io.fd) != 0) {
    s.io.fd = -1;
    return fail(std::string("cannot finish the file: ") + std::strerror(errno));
  }
  s.io.fd = -1;
  // No fsync: the rename below replaces the old file only once this one is
  // whole, which is what a crash-free save needs; forcing the data to the
  // disk as well would double the time of a save for a file the user can
  // simply write again.
  if (!s.temp_path.empty() && ::rename(s.temp_path.c_str(), s.target_path.c_str()) != 0)
    return fail(std::string("cannot put the file in place: ") + std::strerror(errno));
  s.temp_path.clear();
  s.done = true;
  return {};
}

void SoundFileWriter::cancel() { state_->abandon(); }

}  // namespace lumetta::sound
