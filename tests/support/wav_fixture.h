// Writes WAV fixtures at test time with libsndfile, so no audio is committed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sndfile.h>

namespace lumetta::testing {

struct WavLayout {
  int channels = 1;
  int sample_rate_hz = 44100;
  int format = 0;  // libsndfile format; 0 means WAV, PCM 16-bit
};

// Writes interleaved samples in [-1, 1] as a WAV file; returns false on failure.
bool write_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, const WavLayout& layout = {});

// A sound file read back whole through libsndfile, as float and as 16-bit
// samples (interleaved), with what its header says.
struct ReadBack {
  SF_INFO info{};
  std::vector<float> floats;
  std::vector<int16_t> shorts;
};
// Nothing when libsndfile cannot open it.
std::optional<ReadBack> read_sound_file(const std::filesystem::path& path);

// A mono signal of `frames` frames whose sample i is `sample(i)`.
std::vector<float> make_signal(int64_t frames, const std::function<float(int64_t)>& sample);
// A constant (DC) mono signal: easy to read back as a level.
std::vector<float> constant(int64_t frames, float value);

// A fresh, empty temporary folder, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Writes a full data folder for one song: track t holds the constant level
// `level(t)` for `frames(t)` frames, 16-bit mono at 44.1 kHz.
void write_song(const std::filesystem::path& folder, const std::string& stem,
                const std::function<float(int)>& level, const std::function<int64_t(int)>& frames);
// The same with any samples: track t is `samples(t)` (interleaved) written as
// `layout(t)` (16-bit mono at 44.1 kHz when no layout is given). False when a
// file could not be written.
bool write_song_tracks(const std::filesystem::path& folder, const std::string& stem,
                       const std::function<std::vector<float>(int)>& samples,
                       const std::function<WavLayout(int)>& layout = {});

}  // namespace lumetta::testing
