/*
 * Exercises folder scanning and part decoding on files made at run time in a fresh TempDir per
 * test, so no test shares state with another. The files are sound in every format the fixtures
 * write, plus files that are empty, damaged, not sound, hidden or of too many channels.
 * scan_part_folder's result is checked for song titles, file order and refused files with their
 * reasons. decode_part is checked for exact lengths after rate conversion, channel picks, length
 * limits and damaged samples. One test also passes a scanned song to plan_part_song, to compare
 * its frame estimate with the decoded count.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "part_fixtures.h"
#include "tests/support/wav_fixture.h"
#include "parts/part_decoder.h"
#include "parts/part_folder.h"
#include "parts/part_song.h"

namespace lumetta::parts {
namespace {

using testing::SoundFormat;
using testing::TempDir;
namespace fs = std::filesystem;

// The ofstream is a temporary, so it is flushed and closed at the end of this statement, before
// any scan reads the file.
void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Amplitude 0.3, which is why the decoding test expects a peak of 0.3 within 0.05 in every format.
std::vector<float> tone(int64_t frames, int sample_rate_hz, double hz = 440.0) {
  std::vector<float> out(size_t(frames), 0.0f);
  for (int64_t i = 0; i < frames; ++i) out[size_t(i)] = float(0.3 * std::sin(2 * M_PI * hz * double(i) / sample_rate_hz));
  return out;
}

// Needs both the file name and a non-empty reason, so a refusal that gives no reason does not
// count.
bool has_error_for(const std::vector<Error>& errors, const std::string& name) {
  for (const auto& e : errors)
    if (e.where == name && !e.why.empty()) return true;
  return false;
}

// The five formats share the stem "Song - Part" and differ only by extension, so they all belong
// to the one song.
TEST(PartFolder, EveryFormatIsAPartAndUnreadableFilesAreRefusedByName) {
  TempDir dir;
  const SoundFormat formats[] = {testing::kWav16, testing::kFlac, testing::kOgg, testing::kOpus, testing::kMp3};
  for (const auto& f : formats) {
    // Opus is written at 48000 Hz and the rest at 44100; tone(rate, rate) is then exactly one
    // second in each.
    const int rate = f.sndfile_format == testing::kOpus.sndfile_format ? 48000 : 44100;
    ASSERT_TRUE(testing::write_sound(dir.path() / (std::string("Song - Part") + f.extension), tone(rate, rate), 1, rate,
                                     f.sndfile_format))
        << f.extension;
  }
  // A file with an audio extension but no usable content; the scan must refuse it by name.
  write_bytes(dir.path() / "broken.mp3", std::string(4000, '\xff'));
  write_bytes(dir.path() / "empty.wav", "");
  write_bytes(dir.path() / "lyrics.txt", "not sound, and not worth a word");
  // Expected to be neither listed nor refused: the four refusals are runaway, broken, empty and
  // surround, so lyrics.txt and this file are passed over silently.
  write_bytes(dir.path() / ".hidden.wav", "ignored");
  // Six channels of 1000 frames; the scan must refuse it, although the file itself is written
  // correctly.
  ASSERT_TRUE(testing::write_sound(dir.path() / "surround.wav", std::vector<float>(6 * 1000, 0.1f), 6, 44100,
                                   testing::kWav16.sndfile_format));
  // A chunk whose size runs past the end before any sound data: libsndfile's
  // parser walked it for seconds, with the window waiting on the scan.
  std::string runaway("RIFF\x5e\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x40\x1f\x00\x00"
                      "\x80\x3e\x00\x00\x02\x00\x10\x00INFO\x49\x60\x75\x6d",
                      44);
  // The 44-byte header is followed by 56 bytes of 0xff, making a 100-byte file.
  write_bytes(dir.path() / "runaway.wav", runaway + std::string(56, '\xff'));

  auto scan = scan_part_folder(dir.path());
  ASSERT_TRUE(scan) << scan.error().text();
  // Loose files in the folder form a single song titled after the folder itself.
  ASSERT_EQ(scan.value().songs.size(), 1u);
  const PartSong& song = scan.value().songs[0];
  EXPECT_EQ(song.title, dir.path().filename().string());
  std::vector<std::string> names;
  for (const auto& p : song.files) names.push_back(p.file_name);
  // The files come back sorted by name, which here means by extension.
  EXPECT_EQ(names, (std::vector<std::string>{"Song - Part.flac", "Song - Part.mp3", "Song - Part.ogg",
                                             "Song - Part.opus", "Song - Part.wav"}));
  EXPECT_EQ(song.refused.size(), 4u);
  EXPECT_TRUE(has_error_for(song.refused, "runaway.wav"));
  // Decoding the runaway file directly must fail too, not just the scan.
  EXPECT_FALSE(decode_part(dir.path() / "runaway.wav", {}).ok());
  EXPECT_TRUE(has_error_for(song.refused, "broken.mp3"));
  EXPECT_TRUE(has_error_for(song.refused, "empty.wav"));
  EXPECT_TRUE(has_error_for(song.refused, "surround.wav"));
}

// Songs are created in reverse order, and the "scores" subfolder holds only a PDF.
TEST(PartFolder, SubfoldersAreSongsAndAFolderWithoutSoundIsAnError) {
  TempDir dir;
  for (const char* song : {"B song", "A song"}) {
    fs::create_directories(dir.path() / song);
    ASSERT_TRUE(testing::write_sound(dir.path() / song / "tenor.flac", tone(4410, 44100), 1, 44100,
                                     testing::kFlac.sndfile_format));
  }
  fs::create_directories(dir.path() / "scores");
  write_bytes(dir.path() / "scores" / "score.pdf", "%PDF");
  auto scan = scan_part_folder(dir.path());
  ASSERT_TRUE(scan) << scan.error().text();
  // Two songs: the subfolder with no sound does not become a song.
  ASSERT_EQ(scan.value().songs.size(), 2u);
  // Titles come back sorted, "A song" first, whatever order the folders were made in.
  EXPECT_EQ(scan.value().songs[0].title, "A song");
  EXPECT_EQ(scan.value().songs[1].title, "B song");

  // A folder with no sound at all fails, and so does a path that does not exist.
  EXPECT_FALSE(scan_part_folder(dir.path() / "scores"));
  EXPECT_FALSE(scan_part_folder(dir.path() / "no such folder"));
}

TEST(PartFolder, ASongOfMorePartsThanTheLimitIsRefusedWithTheReason) {
  TempDir dir;
  fs::create_directories(dir.path() / "big");
  fs::create_directories(dir.path() / "small");
  // 40 files in "big" exceed a limit of 32; the reason must name both numbers.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(testing::write_sound(dir.path() / "big" / ("part " + std::to_string(i) + ".wav"), tone(441, 44100), 1,
                                     44100, testing::kWav16.sndfile_format));
  ASSERT_TRUE(testing::write_sound(dir.path() / "small" / "alto.wav", tone(441, 44100), 1, 44100,
                                   testing::kWav16.sndfile_format));
  auto scan = scan_part_folder(dir.path());
  ASSERT_TRUE(scan) << scan.error().text();
  ASSERT_EQ(scan.value().songs.size(), 1u);
  // The refused song is left out of the songs entirely, while "small" is still scanned.
  EXPECT_EQ(scan.value().songs[0].title, "small");
  ASSERT_EQ(scan.value().refused_songs.size(), 1u);
  EXPECT_EQ(scan.value().refused_songs[0].where, "big");
  EXPECT_NE(scan.value().refused_songs[0].why.find("more than 32 parts (40 files)"), std::string::npos)
      << scan.value().refused_songs[0].why;
  EXPECT_NE(scan.value().refused_songs[0].why.find("32"), std::string::npos);
}

// The length of every format is counted by decoding, and a file at another
// rate comes out at the output rate with the length that rate gives.
TEST(PartDecoder, LengthsAreExactByDecodingInEveryFormatAndRate) {
  struct Case {
    SoundFormat format;
    int file_rate_hz;
    int output_rate_hz;
  };
  const Case cases[] = {
      {testing::kWav16, 44100, 44100}, {testing::kWav16, 48000, 44100}, {testing::kWavFloat, 44100, 48000},
      {testing::kFlac, 44100, 44100},  {testing::kFlac, 48000, 48000},  {testing::kOgg, 44100, 44100},
      {testing::kOgg, 48000, 44100},   {testing::kOpus, 48000, 48000},  {testing::kMp3, 44100, 44100},
      {testing::kMp3, 48000, 48000},   {testing::kMp3, 48000, 44100},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    const int64_t frames = 7 * int64_t(c.file_rate_hz) + 1234;  // not a whole number of codec frames
    const fs::path path = dir.path() / ("part" + std::to_string(n++) + c.format.extension);
    ASSERT_TRUE(testing::write_sound(path, tone(frames, c.file_rate_hz), 1, c.file_rate_hz, c.format.sndfile_format));
    auto part = decode_part(path, {.output_rate_hz = c.output_rate_hz});
    ASSERT_TRUE(part) << part.error().text();
    // For example, 48000 Hz to 44100 Hz: 337234 frames × 44100 / 48000 = 309833.74, rounded to
    // 309834, with one frame of slack.
    const int64_t expected = int64_t(std::llround(double(frames) * c.output_rate_hz / c.file_rate_hz));
    // file_frames counts at the file's own rate, and frames at the output rate.
    EXPECT_EQ(part.value().file_frames, frames) << path.filename();
    EXPECT_NEAR(double(part.value().frames), double(expected), 1.0) << path.filename();
    EXPECT_EQ(int64_t(part.value().samples.size()), part.value().frames);
    EXPECT_NEAR(part.value().peak, 0.3, 0.05) << path.filename();
  }
}

// libsndfile takes an MP3's length from its Xing header or, without one,
// guesses it from the first frame's bit rate, and stops reading there. A VBR
// file that starts loud and goes quiet, with no Xing header, is guessed far
// too short: it still decodes to its real end.
TEST(PartDecoder, AnMp3WithoutItsLengthHeaderIsDecodedToItsRealEnd) {
  TempDir dir;
  const fs::path path = dir.path() / "vbr.mp3";
  const int rate = 44100;
  const int64_t frames = 8 * int64_t(rate);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.8f, 0.8f);
  std::vector<float> samples(size_t(frames), 0.0f);
  // Only the first of eight seconds is noise, so the first MP3 frame's bit rate is high and a
  // guess from it comes out short.
  for (int64_t i = 0; i < rate; ++i) samples[size_t(i)] = noise(random);  // loud first, then silence
  {
    SF_INFO info{};
    info.channels = 1;
    info.samplerate = rate;
    info.format = testing::kMp3.sndfile_format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    int variable = SF_BITRATE_MODE_VARIABLE;
    // Variable bit rate is asked for before any sample is written; the result of the command is
    // not checked.
    sf_command(file, SFC_SET_BITRATE_MODE, &variable, sizeof variable);
    ASSERT_EQ(sf_writef_float(file, samples.data(), frames), frames);
    sf_close(file);
  }
  // Take the Xing/Info header away.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // The tag is searched for only in the first 8192 bytes. Writing "None" over it keeps the file's
  // length and offsets unchanged.
  std::string head(8192, '\0');
  file.read(head.data(), std::streamsize(head.size()));
  size_t tag = head.find("Xing");
  if (tag == std::string::npos) tag = head.find("Info");
  ASSERT_NE(tag, std::string::npos);
  // Clears the flags a short read leaves behind; without this, seekp and write would do nothing.
  file.clear();
  file.seekp(std::streamoff(tag));
  file.write("None", 4);
  file.close();

  SF_INFO guessed{};
  SNDFILE* probe = sf_open(path.c_str(), SFM_READ, &guessed);
  ASSERT_NE(probe, nullptr);
  sf_close(probe);
  // Confirms the file really takes the guessing path: the guess must miss 352800 frames by more
  // than 44100.
  EXPECT_GT(std::llabs(guessed.frames - frames), rate) << "libsndfile's guess is off by more than a second";

  auto part = decode_part(path, {.output_rate_hz = rate});
  ASSERT_TRUE(part) << part.error().text();
  // Without the header the encoder's delay and padding (under three MP3 frames) stay in.
  EXPECT_GE(part.value().file_frames, frames);
  // The allowed range is 352800 to 352800 + 3456 frames.
  EXPECT_LE(part.value().file_frames, frames + 3 * 1152);
  // and the plan of a song counts it so, for its memory
  auto scan = scan_part_folder(dir.path());
  ASSERT_TRUE(scan);
  auto plan = plan_part_song(scan.value().songs.at(0), rate);
  ASSERT_TRUE(plan) << plan.error().text();
  // The plan's estimate must be within one MP3 frame (1152) of the decoded count.
  EXPECT_NEAR(double(plan.value().parts.at(0).file.estimated_frames), double(part.value().file_frames), 1152.0);
}

TEST(PartDecoder, ChannelPicksAndLimits) {
  TempDir dir;
  const fs::path stereo = dir.path() / "stereo.wav";
  const fs::path mono = dir.path() / "mono.wav";
  ASSERT_TRUE(testing::write_sound(stereo, testing::interleave(testing::constant(4410, 0.5f), testing::constant(4410, -0.25f)),
                                   2, 44100, testing::kWavFloat.sndfile_format));
  ASSERT_TRUE(testing::write_sound(mono, testing::constant(4410, 0.5f), 1, 44100, testing::kWavFloat.sndfile_format));
  struct Case {
    ChannelPick pick;
    int channels;
    float first;
  };
  for (const Case& c : {Case{ChannelPick::Both, 2, 0.5f}, Case{ChannelPick::Left, 1, 0.5f},
                        Case{ChannelPick::Right, 1, -0.25f}, Case{ChannelPick::Sum, 1, 0.125f}}) {
    auto part = decode_part(stereo, {.output_rate_hz = 44100, .channels = c.pick});
    ASSERT_TRUE(part) << part.error().text();
    EXPECT_EQ(part.value().channels, c.channels);
    EXPECT_EQ(part.value().frames, 4410);
    EXPECT_FLOAT_EQ(part.value().samples[0], c.first);
  }
  auto side_of_mono = decode_part(mono, {.output_rate_hz = 44100, .channels = ChannelPick::Left});
  // Asking for one side of a mono file fails, and the error names the file.
  ASSERT_FALSE(side_of_mono);
  EXPECT_EQ(side_of_mono.error().where, "mono.wav");

  const fs::path long_file = dir.path() / "long.flac";
  ASSERT_TRUE(testing::write_sound(long_file, tone(3 * 8000, 8000), 1, 8000, testing::kFlac.sndfile_format));
  // Three seconds at 8000 Hz is over the two-second limit, whatever the output rate.
  auto too_long = decode_part(long_file, {.output_rate_hz = 44100, .max_seconds = 2});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().where, "long.flac");

  // Damage in a float file never reaches the mix as a NaN or a huge value.
  const fs::path damaged = dir.path() / "damaged.wav";
  ASSERT_TRUE(testing::write_sound(damaged, {0.1f, NAN, INFINITY, 1e30f}, 1, 44100, testing::kWavFloat.sndfile_format));
  auto cleaned = decode_part(damaged, {.output_rate_hz = 44100});
  ASSERT_TRUE(cleaned);
  // Each of NaN, infinity and 1e30 must come out finite and within ±8.
  for (float s : cleaned.value().samples) EXPECT_TRUE(std::isfinite(s) && std::fabs(s) <= 8.0f);
}

}  // namespace
}  // namespace lumetta::parts
