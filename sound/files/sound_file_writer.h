// Writes sound files through libsndfile: WAV (32-bit float or 16-bit), FLAC,
// Ogg Vorbis, Opus and MP3. Every program here that writes audio (the mix
// export, the demo song generator, test fixtures, benchmarks) writes it
// through this one class.
//
// A file is replaced safely: the data goes to a temporary name in the target's
// folder, and only finish() renames it over the target. cancel(), a failed
// write or destroying an unfinished writer removes the partial file, so the
// target is either the old file untouched or the new one complete. A target
// that is not a regular file (a device such as /dev/full, a FIFO) is written
// in place, as it cannot be replaced.
//
// Samples go in as interleaved float in [-1, 1] at the rate given; 16-bit
// formats round them to nearest (x * 32768, ties to even, clamped), the
// inverse of how 16-bit files are read, so a 16-bit track written at full
// level comes back as the very samples it went in with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_or.h"
#include "sound/engine/song_mix.h"

namespace lumetta::sound {

enum class FileFormat {
  WavFloat,   // 32-bit float WAV: the mix exactly as the player makes it
  WavPcm16,   // 16-bit PCM WAV
  Flac,       // 16-bit FLAC: decodes to the same samples as WavPcm16
  OggVorbis,  // lossy, VBR
  Opus,       // lossy, in Ogg; always 48 kHz (see below)
  Mp3,        // lossy, VBR through LAME
};

// The format an output name asks for by its extension (.wav .flac .ogg .oga
// .opus .mp3, any case); .wav gives WavFloat, or WavPcm16 when `pcm16`.
// Empty for any other extension.
std::optional<FileFormat> format_for_extension(std::string_view path, bool pcm16 = false);
// Whether `quality` changes anything for the format (the lossy ones).
bool format_takes_quality(FileFormat format);
// Whether this machine's libsndfile can write the format (Debian 12's writes
// all six; a build without its codec libraries may lack the lossy ones), so
// a save dialog lists only what will work.
bool format_available(FileFormat format);

struct WriterOptions {
  FileFormat format = FileFormat::WavFloat;
  int sample_rate_hz = 44100;
  int channels = 2;
  // 0 (smallest file) to 1 (best sound), for the lossy formats: libsndfile's
  // VBR quality, that is compression level 1 - quality. Empty: libsndfile's
  // default. Ignored by WAV and FLAC.
  std::optional<double> quality;
  // Another encoding libsndfile writes (major format | subtype, e.g. WAV
  // mu-law or ADPCM), for test fixtures of unusual files; float samples then
  // go through libsndfile's own conversion (for 16-bit: x * 32767, as every
  // fixture has always been made). 0: as `format` says.
  int sndfile_format = 0;
  // The file's comment tag (FLAC's and WAV's), written before the samples:
  // what a take records of where it lies on the song. Empty: none.
  std::string comment;
};

class SoundFileWriter final : public MixTarget {
 public:
  // Starts writing `path` (through a temporary name, see above). Opus takes
  // only 8, 12, 16, 24 or 48 kHz in libsndfile: other rates are converted to
  // 48 kHz on the way (soxr, high quality), so an Opus file is always 48 kHz.
  static ErrorOr<std::unique_ptr<SoundFileWriter>> create(const std::string& path, const WriterOptions& options);
  // Writes WAV (float or 16-bit only) to an open descriptor, such as
  // standard output, which stays open. A pipe cannot be seeked back to fill
  // in the header's lengths at the end, so its header states `frames` up
  // front: exactly that many frames must follow. `name` is used in errors.
  static ErrorOr<std::unique_ptr<SoundFileWriter>> to_descriptor(int fd, const std::string& name,
                                                                const WriterOptions& options, int64_t frames);

  ~SoundFileWriter() override;  // cancels, unless finish() succeeded
  SoundFileWriter(const SoundFileWriter&) = delete;
  SoundFileWriter& operator=(const SoundFileWriter&) = delete;

  // Appends `frames` frames of interleaved samples. After a failure the
  // partial file is already removed and every later call fails.
  ErrorOr<void> write(const float* interleaved, int64_t frames) override;
  // Appends 16-bit samples as they are, for a program that rounds its own
  // (written to 16-bit files unchanged; others read them as sample / 32768).
  ErrorOr<void> write_int16(const int16_t* interleaved, int64_t frames);
  // Completes the file and puts it in place of the target.
  ErrorOr<void> finish() override;
  // Abandons the file: the partial file is removed, the target left as it was.
  void cancel() override;

  const std::string& path() const override { return path_; }
  // The rate the file holds (48000 for Opus from another rate).
  int file_sample_rate_hz() const;

  struct State;  // the open file; internal

 private:
  explicit SoundFileWriter(std::unique_ptr<State> state, std::string path);
  ErrorOr<void> fail(std::string why);

  std::unique_ptr<State> state_;
  std::string path_;
};

}  // namespace lumetta::sound
