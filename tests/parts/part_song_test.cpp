/*
 * End-to-end tests of the part-song pipeline: each builds a temporary folder of rendered sound
 * files, then runs scan_part_folder, plan_part_song and load_part_song in that order and checks
 * the LoadedSong that comes out. The load helper chains the three steps and hands back the first
 * error. Fixtures are voices from the test support renderer, summed into a full mix and written
 * per part with their own format, rate and delay, so that offsets found against the mix can be
 * measured. The last tests show that planning refuses songs too long or too large before anything
 * is decoded, and that a load with its cancel flag already set yields an error.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "part_fixtures.h"
#include "tests/support/wav_fixture.h"
#include "parts/part_song.h"

namespace lumetta::parts {
namespace {

namespace fs = std::filesystem;
using testing::SoundFormat;
using testing::TempDir;
using testing::Voice;

// Length in seconds of every rendered voice and of the mix; Bass is written two seconds shorter
// than this so the loader has a short part to point out.
constexpr double kSeconds = 12.0;

// Sums the parts sample by sample, each scaled by gain. The output takes the first part's length,
// so parts must not be empty; longer parts are cut and shorter ones add only where they have
// samples.
std::vector<float> scaled_sum(const std::vector<std::vector<float>>& parts, float gain) {
  std::vector<float> out(parts[0].size(), 0.0f);
  for (const auto& p : parts)
    for (size_t i = 0; i < out.size() && i < p.size(); ++i) out[i] += gain * p[i];
  return out;
}

// Scans the folder, plans its first song and loads it at the same output rate; an error from any
// step is returned unchanged and stops the chain.
ErrorOr<LoadedSong> load(const fs::path& folder, int output_rate_hz) {
  auto scan = scan_part_folder(folder);
  if (!scan) return scan.error();
  auto plan = plan_part_song(scan.value().songs.at(0), output_rate_hz);
  if (!plan) return plan.error();
  return load_part_song(plan.value(), {.output_rate_hz = output_rate_hz});
}

// First part whose name matches exactly, or nullptr; the pointer aims into song.parts and is valid
// only while song is.
const LoadedPart* part_named(const LoadedSong& song, const std::string& name) {
  for (const auto& p : song.parts)
    if (p.name == name) return &p;
  return nullptr;
}

// One part file: name follows "Chalice Song - " in the file name, format gives the extension and
// libsndfile format, and seconds is the length rendered.
struct PartFileCase {
  std::string name;
  SoundFormat format;
  int rate_hz;
  double delay_ms;  // how much later its sound starts in its file than in the mix
  double seconds;
};

// Parts in four formats and two rates, each starting at its own moment, one
// shorter: each lined up against the mix within a millisecond, the song as
// long as its latest end, the short one pointed out.
TEST(PartSong, PartsThatDoNotLineUpAreLinedUpAgainstTheFullMix) {
  // Four distinct seeds, one voice per part; voice k is written as parts[k] and also summed into
  // the mix.
  const Voice voices[] = {Voice(21, kSeconds), Voice(22, kSeconds), Voice(23, kSeconds), Voice(24, kSeconds)};
  // A positive delay puts the sound later in the part's file than in the mix, so the expected
  // offset is its negative: Soprano, 120 ms late, should load with offset_ms near -120.
  const PartFileCase parts[] = {
      {"Soprano", testing::kMp3, 44100, 120.0, kSeconds},
      {"Alto", testing::kFlac, 48000, -250.0, kSeconds},
      {"Tenor", testing::kOgg, 44100, 250.0, kSeconds},
      {"Bass", testing::kWav16, 48000, 0.0, kSeconds - 2.0},
  };
  TempDir dir;
  std::vector<std::vector<float>> in_time;
  for (const auto& v : voices) in_time.push_back(testing::render(v, kSeconds, 44100));
  // The mix is stereo at 44100 Hz with both channels equal and each voice at half gain; its name
  // makes it the Full Mix reference.
  const auto mix = scaled_sum(in_time, 0.5f);
  ASSERT_TRUE(testing::write_sound(dir.path() / "Chalice Song - Full Mix.flac", testing::interleave(mix, mix), 2, 44100,
                                   testing::kFlac.sndfile_format));
  // Each part is mono, rendered at its own rate and shifted by its delay in seconds.
  for (size_t k = 0; k < std::size(parts); ++k) {
    const auto& p = parts[k];
    ASSERT_TRUE(testing::write_sound(dir.path() / ("Chalice Song - " + p.name + p.format.extension),
                                     testing::render(voices[k], p.seconds, p.rate_hz, p.delay_ms / 1000.0), 1, p.rate_hz,
                                     p.format.sndfile_format));
  }
  // At 44100 the mix and two parts need no resampling; at 48000 those are the ones resampled, so
  // alignment is checked both ways.
  for (int output_rate_hz : {44100, 48000}) {
    auto song = load(dir.path(), output_rate_hz);
    ASSERT_TRUE(song) << song.error().text();
    const LoadedSong& s = song.value();
    // Four parts plus the full mix.
    ASSERT_EQ(s.parts.size(), 5u);
    ASSERT_GE(s.reference, 0);
    EXPECT_EQ(s.parts[size_t(s.reference)].name, "Full Mix");
    EXPECT_EQ(s.parts[size_t(s.reference)].role, PartRole::FullMix);
    EXPECT_EQ(s.parts[size_t(s.reference)].channels, 2);
    int64_t earliest = INT64_MAX, latest_end = 0;
    for (const auto& p : parts) {
      const LoadedPart* loaded = part_named(s, p.name);
      ASSERT_NE(loaded, nullptr) << p.name;
      EXPECT_EQ(loaded->role, PartRole::Voice);
      EXPECT_EQ(loaded->channels, 1);
      EXPECT_EQ(loaded->offset_from, OffsetFrom::Found) << p.name;
      EXPECT_NEAR(loaded->offset_ms, -p.delay_ms, 1.0) << p.name << " at " << output_rate_hz;
      // Frames count at the output rate, e.g. Bass, 10 s at 48000 Hz, must have 480000.
      EXPECT_EQ(loaded->frames, std::llround(p.seconds * output_rate_hz)) << p.name;
    }
    // Each part's sample buffer holds frames times channels interleaved values.
    for (const auto& p : s.parts) {
      earliest = std::min(earliest, p.start_frame);
      latest_end = std::max(latest_end, p.end_frame());
      EXPECT_EQ(int64_t(p.samples.size()), p.frames * p.channels);
    }
    // The timeline starts at the earliest part, and the song lasts until the latest end.
    EXPECT_EQ(earliest, 0);
    EXPECT_EQ(s.frames, latest_end);
    // Tenor's sound starts latest, so its file lies earliest: 250 ms before the mix.
    EXPECT_EQ(part_named(s, "Tenor")->start_frame, 0);
    // The short Bass is pointed out only by a note that names it.
    bool bass_pointed_out = false;
    for (const auto& note : s.notes) bass_pointed_out = bass_pointed_out || note.find("Bass") != std::string::npos;
    EXPECT_TRUE(bass_pointed_out);
    EXPECT_TRUE(s.refused.empty());
  }
}

// Part-predominant files: each part on its own side, the rest on the other;
// the side is found with a full mix and without one.
TEST(PartSong, EachPredominantFileGivesItsSide) {
  const int rate = 44100;
  std::vector<std::vector<float>> v;
  for (unsigned seed = 31; seed < 34; ++seed) v.push_back(testing::render(Voice(seed, kSeconds), kSeconds, rate));
  // The same three voices are written twice: once beside a full mix "Lied Alle.mp3" and once with
  // every file predominant.
  for (bool with_mix : {true, false}) {
    TempDir dir;
    // File name to (voice index, whether its own voice is on the left): Sopraan and Tenoor left,
    // Alt right.
    const std::map<std::string, std::pair<int, bool>> files = {
        {"Lied Sopraan predominant.mp3", {0, true}}, {"Lied Alt predominant.mp3", {1, false}}, {"Lied Tenoor predominant.mp3", {2, true}}};
    for (const auto& [name, how] : files) {
      const auto [voice, on_left] = how;
      std::vector<std::vector<float>> rest;
      for (int k = 0; k < 3; ++k)
        if (k != voice) rest.push_back(v[size_t(k)]);
      // The other two voices, summed at half gain, go on the opposite channel from the file's own
      // voice.
      const auto others = scaled_sum(rest, 0.5f);
      const auto own = scaled_sum({v[size_t(voice)]}, 0.5f);
      // The first argument of interleave is the left channel, matching the Left/Right the test
      // expects.
      ASSERT_TRUE(testing::write_sound(dir.path() / name, on_left ? testing::interleave(own, others) : testing::interleave(others, own),
                                       2, rate, testing::kMp3.sndfile_format));
    }
    if (with_mix) {
      const auto mix = scaled_sum(v, 0.5f);
      ASSERT_TRUE(testing::write_sound(dir.path() / "Lied Alle.mp3", testing::interleave(mix, mix), 2, rate, testing::kMp3.sndfile_format));
    }
    auto song = load(dir.path(), rate);
    ASSERT_TRUE(song) << song.error().text();
    struct Expected {
      std::string name;
      ChannelPick side;
    };
    for (const auto& e : {Expected{"Sopraan", ChannelPick::Left}, Expected{"Alt", ChannelPick::Right}, Expected{"Tenoor", ChannelPick::Left}}) {
      // "Sopraan predominant" beside "Alle"; "Sopraan" when every file is predominant
      const LoadedPart* p = part_named(song.value(), with_mix ? e.name + " predominant" : e.name);
      ASSERT_NE(p, nullptr) << e.name;
      EXPECT_TRUE(p->predominant);
      EXPECT_TRUE(p->side_found) << e.name << (with_mix ? " with a mix" : " without");
      EXPECT_EQ(p->channel, e.side) << e.name << (with_mix ? " with a mix" : " without");
      // Only the found side is kept, so the loaded part is mono.
      EXPECT_EQ(p->channels, 1);
    }
  }
}

// Two identical takes whose names suggest no role; only the manifest can give them names, offset,
// stage, level and role.
TEST(PartSong, TheManifestOverridesTheGuessesAndADamagedOneIsRefusedByName) {
  const int rate = 44100;
  TempDir dir;
  const auto voice = testing::render(Voice(41, 3.0), 3.0, rate);
  ASSERT_TRUE(testing::write_sound(dir.path() / "take1.wav", voice, 1, rate, testing::kWav16.sndfile_format));
  ASSERT_TRUE(testing::write_sound(dir.path() / "take2.wav", voice, 1, rate, testing::kWav16.sndfile_format));
  {
    // "editor" is a top-level field the player does not model; it must survive being written back.
    std::ofstream(dir.path() / kManifestFileName) << R"({"title": "Evening", "tracks": [
      {"file": "take1.wav", "name": "Tenor", "offset_ms": 500, "stage": "left", "level_db": -6},
      {"file": "take2.wav", "name": "Piano", "role": "accompaniment"}], "editor": "kept"})";
  }
  auto song = load(dir.path(), rate);
  ASSERT_TRUE(song) << song.error().text();
  EXPECT_EQ(song.value().title, "Evening");
  const LoadedPart* tenor = part_named(song.value(), "Tenor");
  ASSERT_NE(tenor, nullptr);
  EXPECT_EQ(tenor->offset_from, OffsetFrom::Manifest);
  // 500 ms at 44100 Hz is 22050 frames.
  EXPECT_EQ(tenor->start_frame, rate / 2);
  EXPECT_EQ(tenor->stage, StagePlace::Left);
  EXPECT_EQ(tenor->level_db, -6.0);
  EXPECT_EQ(part_named(song.value(), "Piano")->role, PartRole::Accompaniment);
  // Tenor ends last: 22050 + 132300 = 154350 frames; take2 starts at 0 and ends earlier.
  EXPECT_EQ(song.value().frames, rate / 2 + 3 * rate);

  // What was loaded, written back, keeps what the manifest held that the player does not know.
  ASSERT_TRUE(write_manifest(dir.path(), manifest_for(song.value(), read_manifest(dir.path()).value())));
  auto again = read_manifest(dir.path());
  ASSERT_TRUE(again && again.value());
  EXPECT_NE(again.value()->unknown_fields_json.find("kept"), std::string::npos);
  // take2 had no offset_ms in the manifest and is written back with 0.
  EXPECT_EQ(again.value()->track_for("take2.wav")->offset_ms, 0.0);

  // A truncated manifest still lets the song load from guesses: the manifest is listed as refused
  // by its file name, and take1 is named from its stem.
  std::ofstream(dir.path() / kManifestFileName) << "{\"tracks\": [";
  auto guessed = load(dir.path(), rate);
  ASSERT_TRUE(guessed) << guessed.error().text();
  ASSERT_EQ(guessed.value().refused.size(), 1u);
  EXPECT_EQ(guessed.value().refused[0].where, kManifestFileName);
  EXPECT_NE(part_named(guessed.value(), "take1"), nullptr);
}

// Past twenty minutes a song is refused before anything is decoded (a part
// of silence at a low rate keeps the fixture small).
TEST(PartSong, ASongLongerThanTheLimitIsRefusedBeforeLoading) {
  TempDir dir;
  const int rate = 8000;
  // 21 minutes at 8000 Hz is 10,080,000 samples of silence, written as FLAC so the file stays
  // small.
  ASSERT_TRUE(testing::write_sound(dir.path() / "Tenor.flac", std::vector<float>(size_t(21 * 60 * rate), 0.0f), 1, rate,
                                   testing::kFlac.sndfile_format));
  ASSERT_TRUE(testing::write_sound(dir.path() / "Bass.flac", testing::constant(rate, 0.1f), 1, rate, testing::kFlac.sndfile_format));
  auto scan = scan_part_folder(dir.path());
  ASSERT_TRUE(scan);
  auto plan = plan_part_song(scan.value().songs[0], 44100);
  ASSERT_FALSE(plan);
  // The reason states the length in whole minutes and the limit.
  EXPECT_NE(plan.error().why.find("lasts 21 minutes"), std::string::npos) << plan.error().why;
  EXPECT_NE(plan.error().why.find("at most 20"), std::string::npos) << plan.error().why;
}

TEST(PartSong, ACancelledLoadIsNoSong) {
  TempDir dir;
  for (const char* name : {"Soprano.flac", "Alto.flac"})
    ASSERT_TRUE(testing::write_sound(dir.path() / name, testing::constant(44100, 0.1f), 1, 44100, testing::kFlac.sndfile_format));
  auto scan = scan_part_folder(dir.path());
  ASSERT_TRUE(scan);
  auto plan = plan_part_song(scan.value().songs[0], 44100);
  ASSERT_TRUE(plan);
  // Set before loading, so the load sees the cancel flag from the start.
  const std::atomic<bool> cancel{true};
  auto song = load_part_song(plan.value(), {.output_rate_hz = 44100, .cancel = &cancel});
  ASSERT_FALSE(song);
  EXPECT_NE(song.error().why.find("cancelled"), std::string::npos);
}

TEST(PartSong, ASongThatDoesNotFitInMemoryIsRefusedBeforeLoading) {
  TempDir dir;
  const int rate = 44100;
  for (const char* name : {"Soprano.flac", "Alto.flac"})
    ASSERT_TRUE(testing::write_sound(dir.path() / name, testing::constant(10 * rate, 0.1f), 1, rate, testing::kFlac.sndfile_format));
  auto scan = scan_part_folder(dir.path());
  ASSERT_TRUE(scan);
  auto fits = plan_part_song(scan.value().songs[0], rate);
  ASSERT_TRUE(fits) << fits.error().text();
  // two parts of 10 s (and the decoder's slack) in float
  EXPECT_GE(fits.value().memory_bytes, uint64_t(2 * 10 * rate * 4));
  EXPECT_LE(fits.value().memory_bytes, uint64_t(2 * 14 * rate * 4));
  // A budget of 1 MiB (1,048,576 bytes) is below what even the samples need, so planning fails,
  // naming the song's folder.
  auto refused = plan_part_song(scan.value().songs[0], rate, /*memory_budget_bytes=*/1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().where, dir.path().filename().string());
  EXPECT_NE(refused.error().why.find("memory"), std::string::npos) << refused.error().why;
}

}  // namespace
}  // namespace lumetta::parts
