#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <span>

#include "sound/files/wav_decoder.h"
#include "tests/support/wav_fixture.h"

namespace lumetta::sound {
namespace {

using lumetta::testing::TempDir;
using lumetta::testing::write_wav;

float sample_at(const SampleData& data, int64_t frame, int channel = 0) {
  const int64_t i = frame * data.channels + channel;
  return data.type == SampleType::Int16 ? data.int16_samples[i] / 32768.0f : data.float_samples[i];
}

struct EncodingCase {
  const char* name;
  int format;
  int channels;
  SampleType held_as;
  int file_bytes_per_frame;
  float tolerance;  // lossy encodings only come near the level
};

// Every WAV encoding we accept decodes to the right length, layout and level.
TEST(SoundDecoder, ReadsEveryWavEncoding) {
  const EncodingCase cases[] = {
      {"pcm u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, SampleType::Int16, 1, 0.01f},
      {"pcm 16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, SampleType::Int16, 2, 0.0001f},
      {"pcm 16 stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, SampleType::Int16, 4, 0.0001f},
      {"pcm 24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, SampleType::Float32, 3, 0.0001f},
      {"pcm 32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2, SampleType::Float32, 8, 0.0001f},
      {"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, SampleType::Float32, 4, 0.0f},
      {"double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, SampleType::Float32, 8, 0.0f},
      {"mu-law", SF_FORMAT_WAV | SF_FORMAT_ULAW, 1, SampleType::Int16, 1, 0.02f},
      {"a-law", SF_FORMAT_WAV | SF_FORMAT_ALAW, 1, SampleType::Int16, 1, 0.02f},
      {"ima adpcm", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, SampleType::Int16, 2, 0.05f},
      {"ms adpcm", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 2, SampleType::Int16, 4, 0.05f},
      {"extensible pcm 16", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, SampleType::Int16, 4, 0.0001f},
      {"rf64 pcm 16", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 1, SampleType::Int16, 2, 0.0001f},
  };
  TempDir dir;
  const int64_t frames = 4410;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string(c.name) + ".wav");
    std::vector<float> samples(size_t(frames * c.channels), 0.5f);
    ASSERT_TRUE(write_wav(path, samples, {c.channels, 44100, c.format}));
    auto decoded = decode_wav_file(path.string());
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    const SampleData& data = *decoded.value();
    EXPECT_EQ(data.channels, c.channels);
    EXPECT_EQ(data.type, c.held_as);
    EXPECT_EQ(data.file_bytes_per_frame, c.file_bytes_per_frame);
    // ADPCM pads its last blocks with silence: the length may grow by a block or two.
    EXPECT_GE(data.frames, frames);
    EXPECT_LE(data.frames, frames + 4096);
    EXPECT_EQ(data.file_bytes(), uint64_t(data.file_frames) * c.file_bytes_per_frame);
    EXPECT_NEAR(sample_at(data, frames / 2, c.channels - 1), 0.5f, c.tolerance);
  }
}

TEST(SoundDecoder, SixteenBitDataStaysCompact) {
  TempDir dir;
  ASSERT_TRUE(write_wav(dir.path() / "a.wav", lumetta::testing::constant(44100, 0.25f)));
  auto decoded = decode_wav_file((dir.path() / "a.wav").string());
  ASSERT_TRUE(decoded.ok());
  // The memory a track costs is its PCM bytes, not a float copy of it.
  EXPECT_EQ(decoded.value()->memory_bytes(), 44100u * 2u);
  EXPECT_EQ(decoded.value()->file_bytes(), 44100u * 2u);
}

TEST(SoundDecoder, OtherRatesAreConvertedButReportedInTheFilesBytes) {
  TempDir dir;
  const auto path = dir.path() / "slow.wav";
  // 1 s at 22.05 kHz of a low tone: after conversion, 1 s at 44.1 kHz.
  ASSERT_TRUE(write_wav(path, lumetta::testing::make_signal(22050, [](int64_t i) {
                          return 0.5f * float(std::sin(2 * M_PI * 100.0 * double(i) / 22050.0));
                        }),
                        {1, 22050, 0}));
  auto decoded = decode_wav_file(path.string(), {44100, nullptr});
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  const SampleData& data = *decoded.value();
  EXPECT_EQ(data.frames, 44100);
  EXPECT_EQ(data.file_frames, 22050);
  EXPECT_EQ(data.file_bytes(), 22050u * 2u);  // the data chunk's size
  EXPECT_EQ(data.type, SampleType::Int16);
  // A quarter period of 100 Hz at 44.1 kHz is 110.25 frames: the peak is where it belongs.
  EXPECT_NEAR(sample_at(data, 110), 0.5f, 0.01f);
}

// Broken or unsuitable files give an error naming the file and the reason.
TEST(SoundDecoder, BrokenFilesGiveReadableErrors) {
  TempDir dir;
  auto write_bytes = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return (dir.path() / name).string();
  };
  ASSERT_TRUE(write_wav(dir.path() / "three.wav", std::vector<float>(300, 0.1f), {3, 44100, 0}));
  ASSERT_TRUE(write_wav(dir.path() / "flac.wav", std::vector<float>(300, 0.1f),
                        {1, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16}));
  std::filesystem::create_directory(dir.path() / "folder.wav");
  struct Case {
    std::string path;
    std::string reason;  // a piece of the expected text
  };
  const Case cases[] = {
      {(dir.path() / "missing.wav").string(), "not found"},
      {write_bytes("empty.wav", ""), "empty"},
      {write_bytes("text.wav", "just some words, not audio at all\n"), "not a WAV"},
      // MPEG frame headers in junk: left to libsndfile, libmpg123 hunts
      // through it for seconds; the first bytes say enough.
      {write_bytes("mpeg.wav", std::string("\xff\xfb\x90\x00", 4) + std::string(4096, '\xff')), "not a WAV"},
      {write_bytes("id3.wav", std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10)), "it is MP3"},
      {write_bytes("cut.wav", "RIFF\x24\x00\x00\x00WAVEfmt "), ""},
      {(dir.path() / "folder.wav").string(), "folder"},
      {(dir.path() / "three.wav").string(), "3 channels"},
      {(dir.path() / "flac.wav").string(), "not a WAV file (it is FLAC)"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_wav_file(c.path);
    ASSERT_FALSE(decoded.ok()) << c.path;
    EXPECT_EQ(decoded.error().where, c.path);
    EXPECT_FALSE(decoded.error().why.empty()) << c.path;
    EXPECT_NE(decoded.error().why.find(c.reason), std::string::npos) << decoded.error().text();
    EXPECT_NE(decoded.error().text().find(c.path), std::string::npos);
  }
}

// Bytes in memory (the fuzzers' road): an RF64 header whose sizes send the
// reader to the far end of a 64-bit count is refused, and the seek that
// would wrap past it is refused too, not carried out (the fuzzer's find).
TEST(SoundDecoder, AnRf64WhoseSizesPointPastEveryEndIsRefusedInMemory) {
  const unsigned char bytes[] = {
      0x52, 0x46, 0x36, 0x34, 0xff, 0xff, 0xff, 0xff, 0x57, 0x41, 0x56, 0x45, 0x64, 0x73, 0x36, 0x34, 0x1c,
      0x00, 0x00, 0x00, 0x0b, 0xf0, 0xff, 0xff, 0xff, 0x0f, 0x00, 0x00, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0x7f, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74,
      0x61, 0x1b, 0x1f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xef, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x56, 0xdd, 0xd5, 0x55, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0x13, 0x00, 0x00, 0xef, 0x5c};
  auto decoded = decode_wav_bytes(std::as_bytes(std::span(bytes)), "huge.wav");
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().text().find("huge.wav"), std::string::npos) << decoded.error().text();
}

}  // namespace
}  // namespace lumetta::sound
