/*
 * Builds audio fixtures for tests: signals made sample by sample or held constant, WAV files
 * written through the project's SoundFileWriter, a song's tracks written as numbered files, and
 * files read back through libsndfile. TempDir gives a test a folder of its own for these files,
 * and removes it with everything in it when the object goes away.
 */
#include "tests/support/wav_fixture.h"

#include "sound/files/sound_file_writer.h"

#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace lumetta::testing {

bool write_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, const WavLayout& layout) {
  sound::WriterOptions options;
  options.channels = layout.channels;
  options.sample_rate_hz = layout.sample_rate_hz;
  options.sndfile_format = layout.format ? layout.format : (SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  auto writer = sound::SoundFileWriter::create(path.string(), options);
  if (!writer) return false;
  // Frames are whole groups of one sample per channel: 88200 samples in stereo make 44100 frames,
  // and a leftover sample is dropped.
  const int64_t frames = int64_t(interleaved.size()) / layout.channels;
  // The call counts as a success only if the write succeeds and then the finish does too.
  return writer.value()->write(interleaved.data(), frames).ok() && writer.value()->finish().ok();
}

std::vector<float> make_signal(int64_t frames, const std::function<float(int64_t)>& sample) {
  std::vector<float> out(static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) out[size_t(i)] = sample(i);
  return out;
}

std::vector<float> constant(int64_t frames, float value) { return std::vector<float>(size_t(frames), value); }

TempDir::TempDir() {
  std::random_device seed;
  for (;;) {
    // The process id plus a random number; create_directory returns false for a name that already
    // exists, so the loop tries again with a new number.
    path_ = std::filesystem::temp_directory_path() /
            ("lumetta-test-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_song(const std::filesystem::path& folder, const std::string& stem, const std::function<float(int)>& level,
                const std::function<int64_t(int)>& frames) {
  write_song_tracks(folder, stem, [&](int t) { return constant(frames(t), level(t)); });
}

bool write_song_tracks(const std::filesystem::path& folder, const std::string& stem,
                       const std::function<std::vector<float>(int)>& samples,
                       const std::function<WavLayout(int)>& layout) {
  for (int t = 0; t < 12; ++t) {
    char name[64];
    // With stem "song_x" and t = 3 this gives "song_x00003.wav".
    std::snprintf(name, sizeof name, "%s000%02d.wav", stem.c_str(), t);
    if (!write_wav(folder / name, samples(t), layout ? layout(t) : WavLayout{})) return false;
  }
  return true;
}

std::optional<ReadBack> read_sound_file(const std::filesystem::path& path) {
  ReadBack out;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &out.info);
  if (!file) return std::nullopt;
  out.floats.resize(size_t(out.info.frames * out.info.channels));
  sf_readf_float(file, out.floats.data(), out.info.frames);
  // Goes back to the start so the same frames can be read a second time as 16-bit samples.
  sf_seek(file, 0, SEEK_SET);
  out.shorts.resize(out.floats.size());
  sf_readf_short(file, out.shorts.data(), out.info.frames);
  sf_close(file);
  return out;
}

}  // namespace lumetta::testing
