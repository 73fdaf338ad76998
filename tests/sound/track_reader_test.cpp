// The streaming reader against the whole-file decode it stands in for, and
// what a track that is cut short says about itself.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "sound/files/wav_decoder.h"
#include "tests/support/wav_fixture.h"

namespace lumetta::sound {
namespace {

using testing::TempDir;
using testing::write_wav;

struct ReaderCase {
  const char* name;
  int format;
  int channels;
  int sample_rate_hz;
  int64_t frames;
  int64_t block_frames;  // what the reader is asked for at a time
};

// Every block size and rate: the same samples, bit for bit, as decode_wav_file
// holds (for other rates, soxr's streaming conversion against its one-shot one).
TEST(SoundTrackReader, GivesTheSamplesOfTheWholeDecode) {
  const ReaderCase cases[] = {
      {"16-bit mono at the mix rate", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 100000, 4096},
      {"float stereo at the mix rate, odd blocks", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 30001, 777},
      {"16-bit mono at 48 kHz", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, 150000, 16384},
      {"16-bit stereo at 22.05 kHz, small blocks", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 22050, 70001, 1000},
      {"24-bit mono at 96 kHz", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 96000, 200000, 65536},
      {"float with NaN and huge values at 32 kHz", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 32000, 50000, 5000},
  };
  TempDir dir;
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(size_t(c.frames * c.channels));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.7f * float(std::sin(double(i) * 0.0137) * std::cos(double(i) * 0.0003));
    if ((c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT && c.sample_rate_hz != 44100) {
      samples[100] = NAN;
      samples[200] = 1e30f;
    }
    const auto path = (dir.path() / (std::string(c.name) + ".wav")).string();
    ASSERT_TRUE(write_wav(path, samples, {c.channels, c.sample_rate_hz, c.format}));

    auto whole = decode_wav_file(path);
    ASSERT_TRUE(whole.ok()) << whole.error().text();
    const SampleData& expected = *whole.value();
    auto opened = TrackReader::open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    TrackReader& reader = *opened.value();
    ASSERT_EQ(reader.frames(), expected.frames);
    ASSERT_EQ(reader.type(), expected.type);
    ASSERT_EQ(reader.channels(), expected.channels);
    EXPECT_EQ(reader.info().file_bytes(), expected.file_bytes());

    const size_t sample_bytes = expected.type == SampleType::Int16 ? 2 : 4;
    const size_t frame_bytes = sample_bytes * size_t(expected.channels);
    std::vector<std::byte> streamed(size_t(expected.frames) * frame_bytes + frame_bytes * size_t(c.block_frames));
    int64_t got = 0;
    for (;;) {
      auto read = reader.read(streamed.data() + size_t(got) * frame_bytes, c.block_frames);
      ASSERT_TRUE(read.ok()) << read.error().text();
      if (read.value() == 0) break;
      got += read.value();
    }
    ASSERT_EQ(got, expected.frames);
    const void* held = expected.type == SampleType::Int16 ? static_cast<const void*>(expected.int16_samples.get())
                                                          : static_cast<const void*>(expected.float_samples.get());
    EXPECT_EQ(std::memcmp(streamed.data(), held, size_t(got) * frame_bytes), 0);
  }
}

// A data chunk that claims more than the file holds: what is there still
// decodes (by both paths), and the track says it was cut short, by how much.
TEST(SoundTrackReader, ATrackCutShortSaysSoWithBothFigures) {
  TempDir dir;
  const auto whole_path = (dir.path() / "whole.wav").string();
  const auto cut_path = (dir.path() / "cut.wav").string();
  ASSERT_TRUE(write_wav(whole_path, testing::constant(10000, 0.25f)));
  ASSERT_TRUE(write_wav(cut_path, testing::constant(10000, 0.25f)));
  const auto full_size = std::filesystem::file_size(cut_path);
  std::filesystem::resize_file(cut_path, full_size - 5000);  // 2500 frames of 16-bit mono gone

  auto whole = decode_wav_file(whole_path);
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole.value()->cut_short());
  EXPECT_EQ(whole.value()->declared_bytes, 20000u);
  EXPECT_EQ(whole.value()->present_bytes, 20000u);

  auto cut = decode_wav_file(cut_path);
  ASSERT_TRUE(cut.ok()) << cut.error().text();
  EXPECT_TRUE(cut.value()->cut_short());
  EXPECT_EQ(cut.value()->declared_bytes, 20000u);
  EXPECT_EQ(cut.value()->present_bytes, 15000u);
  EXPECT_EQ(cut.value()->frames, 7500) << "it still holds what the file holds";

  auto reader = TrackReader::open(cut_path);
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(reader.value()->info().cut_short());
  EXPECT_EQ(reader.value()->info().present_bytes, 15000u);
  EXPECT_EQ(reader.value()->frames(), 7500);
}

}  // namespace
}  // namespace lumetta::sound
