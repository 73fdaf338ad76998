// A take of your own voice as the thirteenth track: read from its file and
// placed on the song's time by the tag it carries, refused by name when it
// cannot be used; played by the engine in lockstep with the tracks through
// a join in mid-song, a seek and a loop; and in the saved mix as the very
// samples the player renders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include "mixer/song_export.h"
#include "mixer/song_take.h"
#include "mixer/track_mixer.h"
#include "sound/files/sound_file_writer.h"
#include "tests/support/wav_fixture.h"

namespace lumetta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int kRate = 44100;
constexpr int64_t kSongFrames = 3 * kRate;

// Each frame of a take its own value, so a frame out of step shows.
float take_sample(int64_t i) { return 0.25f * float(std::sin(double(i) * 0.0123)) + 0.1f * float(i % 7) / 7.0f; }

// A 16-bit mono FLAC of `samples` with `comment` as its tag, as the panel writes a take.
void write_flac(const fs::path& path, const std::vector<float>& samples, const std::string& comment, int rate_hz = kRate) {
  sound::WriterOptions options;
  options.format = sound::FileFormat::Flac;
  options.sample_rate_hz = rate_hz;
  options.channels = 1;
  options.comment = comment;
  auto writer = sound::SoundFileWriter::create(path.string(), options);
  ASSERT_TRUE(writer.ok()) << writer.error().text();
  ASSERT_TRUE(writer.value()->write(samples.data(), int64_t(samples.size())).ok());
  ASSERT_TRUE(writer.value()->finish().ok());
}

// A take as the panel writes it: 16-bit FLAC, mono, its place in its comment.
void write_take(const fs::path& path, int64_t frames, std::optional<TakePlace> place, int rate_hz = kRate) {
  write_flac(path, testing::make_signal(frames, take_sample), place ? take_comment(*place) : std::string(), rate_hz);
}

// The 16-bit value FLAC gives back for take_sample(i).
float stored(int64_t i) { return float(std::lrint(take_sample(i) * 32768.0f)) / 32768.0f; }

TEST(TakePlaceTag, ReadsBackWhatWasWrittenAndNothingElse) {
  const TakePlace place{123456, 48000};
  EXPECT_EQ(take_place_of(take_comment(place)), place);
  for (const char* text : {"", "a take", "lumetta take: song_frame=12", "lumetta take: song_frame=-5 rate=44100",
                           "lumetta take: song_frame=5 rate=0", "lumetta take: song_frame=5x rate=44100",
                           "lumetta take: song_frame=99999999999999 rate=44100"})
    EXPECT_FALSE(take_place_of(text)) << text;
}

// The tempo and key a take was sung at, beside its place: absent is the
// song's own, and anything the player could not have been set to refuses the
// whole tag, as a damaged place does.
TEST(TakePlaceTag, CarriesTheTempoAndKeyItWasSungAtWithinThePlayersRanges) {
  const std::string at = "lumetta take: song_frame=100 rate=44100";
  struct Case {
    std::string tail;
    std::optional<sound::TempoKey> sung_at;  // nothing: the tag is refused
  };
  const Case cases[] = {
      {"", sound::TempoKey{100, 0}},
      {" tempo=0.8 key=2", sound::TempoKey{80, 2}},
      {" tempo=1.25 key=-6", sound::TempoKey{125, -6}},
      {" tempo=0.5 key=6", sound::TempoKey{50, 6}},
      {" tempo=1.5 key=-6", sound::TempoKey{150, -6}},
      {" tempo=0.80 key=0", sound::TempoKey{80, 0}},
      {" tempo=0.75", sound::TempoKey{75, 0}},
      {" key=-3", sound::TempoKey{100, -3}},
      // Out of the player's ranges.
      {" tempo=0.49 key=0", std::nullopt},
      {" tempo=1.51 key=0", std::nullopt},
      {" tempo=0 key=0", std::nullopt},
      {" tempo=-0.8 key=2", std::nullopt},
      {" tempo=0.8 key=7", std::nullopt},
      {" tempo=0.8 key=-7", std::nullopt},
      {" tempo=1e300 key=0", std::nullopt},
      // Malformed.
      {" tempo=0.805 key=2", std::nullopt},  // between two whole percents
      {" tempo=fast key=2", std::nullopt},
      {" tempo=nan key=2", std::nullopt},
      {" tempo=inf key=2", std::nullopt},
      {" tempo= key=2", std::nullopt},
      {" tempo=0.8 key=", std::nullopt},
      {" tempo=0.8 key=2.5", std::nullopt},
      {" tempo=0.8 key=2x", std::nullopt},
      {" key=2 tempo=0.8", std::nullopt},
      {" tempo=0.8 tempo=0.8 key=2", std::nullopt},
      {" tempo=0.8 key=2 pitch=3", std::nullopt},
      {" tempo=0.8 key=2 ", std::nullopt},
      {" tempo=0.8  key=2", std::nullopt},
      {"tempo=0.8 key=2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(at + c.tail);
    const auto place = take_place_of(at + c.tail);
    ASSERT_EQ(place.has_value(), c.sung_at.has_value());
    if (!place) continue;
    EXPECT_EQ(place->song_frame, 100);
    EXPECT_EQ(place->rate_hz, 44100);
    EXPECT_EQ(place->sung_at, *c.sung_at);
  }
  // A field out of place before the tempo is still refused.
  EXPECT_FALSE(take_place_of("lumetta take: song_frame=100 tempo=0.8 rate=44100 key=2"));
  EXPECT_FALSE(take_place_of("lumetta take: song_frame=100 tempo=0.8 key=2"));

  // Every setting the player offers reads back as written; the song's own is
  // written as the tag every take carried before it, which older players place.
  for (int tempo = sound::kTempoMinPercent; tempo <= sound::kTempoMaxPercent; ++tempo)
    for (int key = sound::kKeyMinSemitones; key <= sound::kKeyMaxSemitones; ++key) {
      const TakePlace place{4410, 44100, {tempo, key}};
      ASSERT_EQ(take_place_of(take_comment(place)), place) << take_comment(place);
    }
  EXPECT_EQ(take_comment({100, 44100}), at);
  EXPECT_EQ(take_comment({100, 44100, {80, 2}}), at + " tempo=0.8 key=2");
}

// A take whose tag has no tempo and key, or the song's own, is loaded as
// every take was before they were written: sample for sample, no stretcher.
TEST(LoadTake, ATakeSungAtTheSongsOwnTempoAndKeyIsLoadedUnchanged) {
  TempDir dir;
  const fs::path file = dir.path() / "take.flac";
  constexpr int64_t kAt = kRate / 2, kSung = kRate;
  for (const std::string tag : {"lumetta take: song_frame=22050 rate=44100",
                                "lumetta take: song_frame=22050 rate=44100 tempo=1 key=0"}) {
    SCOPED_TRACE(tag);
    write_flac(file, testing::make_signal(kSung, take_sample), tag);
    const auto loaded = load_take(file.string(), kRate, kSongFrames);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    const sound::SampleData& data = *loaded.value();
    ASSERT_EQ(data.frames, kAt + kSung);
    int64_t wrong = 0;
    for (int64_t i = 0; i < kAt; ++i) wrong += data.float_samples[size_t(i)] != 0.0f;
    for (int64_t i = 0; i < kSung; ++i) wrong += data.float_samples[size_t(kAt + i)] != stored(i);
    EXPECT_EQ(wrong, 0);
  }
}

// The frequency of a steady tone from its rising zero crossings, each found
// between two samples: far finer than a cent over a tenth of a second.
double frequency_hz(const float* samples, int64_t frames) {
  double first = -1.0, last = -1.0;
  int crossings = 0;
  for (int64_t i = 1; i < frames; ++i) {
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
      const double at = double(i - 1) + double(samples[i - 1]) / double(samples[i - 1] - samples[i]);
      if (first < 0.0) first = at;
      last = at;
      ++crossings;
    }
  }
  return crossings > 1 ? (crossings - 1) * kRate / (last - first) : 0.0;
}

// Sung while the song played at 80 % and two semitones up: notes of A4
// heard as B4, each begun 1/0.8 as late and held 1/0.8 as long as in the
// song. Loaded, the take is the song's: A4 again, on the song's frames.
TEST(LoadTake, ATakeSungAtAnotherTempoAndKeyIsTurnedBackToTheSongs) {
  TempDir dir;
  const fs::path file = dir.path() / "take.flac";
  const sound::TempoKey heard{80, 2};
  constexpr double kNoteHz = 440.0;
  constexpr double kAmplitude = 0.5;
  constexpr int64_t kAt = kRate / 2;                       // where the take begins on the song
  constexpr int64_t kSongLength = 16 * kRate / 10;         // what the take covers, in song frames
  const int64_t note_starts[] = {kRate / 5, 7 * kRate / 10, 6 * kRate / 5};  // in song frames from the take's start
  constexpr int64_t kNoteFrames = kRate / 4;
  // Faded in and out over 5 ms, so each onset is a note and not a click.
  constexpr int64_t kFadeFrames = kRate / 200;

  const double tempo = heard.tempo();
  const double sung_hz = kNoteHz * heard.pitch_scale();
  const int64_t sung_frames = std::llround(double(kSongLength) / tempo);
  std::vector<float> sung(size_t(sung_frames), 0.0f);
  for (const int64_t start : note_starts) {
    const int64_t from = std::llround(double(start) / tempo), length = std::llround(double(kNoteFrames) / tempo);
    for (int64_t i = 0; i < length; ++i) {
      const double fade = std::min({1.0, double(i) / kFadeFrames, double(length - 1 - i) / kFadeFrames});
      sung[size_t(from + i)] = float(kAmplitude * fade * std::sin(2.0 * std::numbers::pi * sung_hz * double(i) / kRate));
    }
  }
  write_flac(file, sung, take_comment({kAt, kRate, heard}));

  const auto loaded = load_take(file.string(), kRate, kSongFrames);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  const sound::SampleData& data = *loaded.value();
  // Cut or padded to the song frames it was sung over, exactly.
  EXPECT_EQ(data.frames, kAt + std::llround(double(sung_frames) * tempo));
  const float* take = data.float_samples.get();
  for (int64_t i = 0; i < kAt; ++i) ASSERT_EQ(take[i], 0.0f) << "silent before its place, frame " << i;

  // An onset is where the note first reaches an eighth of its level: the
  // stretcher softens an attack over its window, so the note's half level
  // comes up to 14 ms late, while its first eighth lands within 2 ms here.
  // 5 ms leaves room for the engine's hop and is ten times under the 50 ms to
  // 300 ms by which a take left at its sung tempo misses these notes.
  constexpr int64_t kOnsetSlackFrames = kRate / 200;
  constexpr double kOnsetLevel = kAmplitude / 8;
  int64_t searched_from = kAt;
  for (const int64_t start : note_starts) {
    SCOPED_TRACE(::testing::Message() << "the note at song frame " << kAt + start);
    const int64_t expected = kAt + start;
    int64_t onset = searched_from;
    while (onset < data.frames && std::abs(take[onset]) < kOnsetLevel) ++onset;
    EXPECT_NEAR(double(onset), double(expected), double(kOnsetSlackFrames));
    // Its middle tenth of a second: the song's A4, not the B4 it was heard as.
    const int64_t middle = expected + kNoteFrames / 2 - kRate / 20;
    const double cents = 1200.0 * std::log2(frequency_hz(take + middle, kRate / 10) / kNoteHz);
    // A steady tone comes through the stretcher within a thousandth of a cent
    // here; 1 cent leaves room for another build of the library and is 200
    // times under the error of a take left in the key it was heard in.
    EXPECT_NEAR(cents, 0.0, 1.0);
    // And held as long as in the song: sounding a little before its end, not after.
    float end_level = 0.0f, after_level = 0.0f;
    for (int64_t i = expected + kNoteFrames - kRate / 50; i < expected + kNoteFrames - kRate / 100; ++i)
      end_level = std::max(end_level, std::abs(take[i]));
    for (int64_t i = expected + kNoteFrames + kOnsetSlackFrames; i < expected + kNoteFrames + kRate / 20; ++i)
      after_level = std::max(after_level, std::abs(take[i]));
    EXPECT_GT(end_level, kAmplitude / 4);
    EXPECT_LT(after_level, kAmplitude / 20);
    searched_from = expected + kNoteFrames + kOnsetSlackFrames;
  }
}

TEST(LoadTake, PlacedOnTheSongByItsTagCutAtTheSongsEnd) {
  TempDir dir;
  const fs::path file = dir.path() / "take.flac";
  write_take(file, 2 * kRate, TakePlace{2 * kRate, kRate});
  auto loaded = load_take(file.string(), kRate, kSongFrames);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  const sound::SampleData& data = *loaded.value();
  EXPECT_EQ(data.channels, 1);
  EXPECT_EQ(data.frames, kSongFrames) << "the second past the song's end is not kept";
  for (int64_t i : {int64_t{0}, 2 * int64_t{kRate} - 1}) EXPECT_EQ(data.float_samples[size_t(i)], 0.0f);
  for (int64_t i : {int64_t{0}, int64_t{1}, int64_t{777}, kRate - int64_t{1}})
    EXPECT_EQ(data.float_samples[size_t(2 * kRate + i)], stored(i)) << i;

  // No tag: at the song's start.
  write_take(file, kRate, std::nullopt);
  loaded = load_take(file.string(), kRate, kSongFrames);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value()->frames, kRate);
  EXPECT_EQ(loaded.value()->float_samples[5], stored(5));

  // Another rate: converted, and its place counted in its own rate.
  write_take(file, 24000, TakePlace{24000, 48000}, 48000);
  loaded = load_take(file.string(), kRate, kSongFrames);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded.value()->float_samples[kRate / 2 - 1], 0.0f);
  EXPECT_NEAR(double(loaded.value()->frames), 1.0 * kRate, 64);
}

TEST(LoadTake, ATakeThatCannotBeUsedIsRefusedByName) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  const Case cases[] = {
      {"missing.flac", [](const fs::path&) {}, "cannot be read"},
      {"text.flac", [](const fs::path& p) { std::ofstream(p) << "not a take"; }, "cannot be read"},
      {"empty.flac", [](const fs::path& p) { std::ofstream{p}; }, "cannot be read"},
      {"late.flac", [](const fs::path& p) { write_take(p, 1000, TakePlace{kSongFrames + 10, kRate}); }, "past the song's end"},
      {"cut.flac",
       [](const fs::path& p) {
         write_take(p, kRate, std::nullopt);
         fs::resize_file(p, 60);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    c.make(file);
    const auto loaded = load_take(file.string(), kRate, kSongFrames);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().where, c.name);
    EXPECT_NE(loaded.error().why.find(c.why), std::string::npos) << loaded.error().why;
  }
}

// A silent song but for a faint accompaniment on track 11's side, so the
// left channel holds the take alone.
class TakeInMixer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::write_song_tracks(data_.path(), "song_ame", [](int t) {
      return testing::make_signal(kSongFrames, [t](int64_t i) {
        return t == kAccompanimentRight ? 0.01f * float(std::sin(double(i) * 0.05)) : 0.0f;
      });
    }));
    mixer_.open_offline_device();
    ASSERT_TRUE(mixer_.load_song(0).playable);
    take_file_ = scratch_.path() / "take.flac";
    write_take(take_file_, 2 * kRate, TakePlace{kRate / 2, kRate});
    auto take = load_take(take_file_.string(), kRate, mixer_.end_frames());
    ASSERT_TRUE(take.ok());
    take_ = take.value();
  }
  // The left channel of the next `frames` frames.
  std::vector<float> render_left(int64_t frames) {
    std::vector<float> out(size_t(frames) * 2);
    mixer_.device()->render(out.data(), frames);
    std::vector<float> left(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) left[size_t(i)] = out[size_t(i) * 2];
    return left;
  }
  // The take's sample heard at song frame f, full and centred.
  float take_at(int64_t f) const { return f < take_->frames ? take_->float_samples[size_t(f)] : 0.0f; }

  TempDir data_, scratch_;
  SongCatalogue catalogue_{data_.str()};
  TrackMixer mixer_{catalogue_};
  fs::path take_file_;
  std::shared_ptr<const sound::SampleData> take_;
};

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Where a take begun at a moment lies: the song frame handed to the output
// then, on the output's pace, which a pull that came late does not move.
TEST_F(TakeInMixer, TheSongFrameHandedAtAMomentFollowsTheOutputsPace) {
  EXPECT_FALSE(mixer_.song_frame_handed_at(steady_now_ns())) << "stopped: nothing is handed over";
  mixer_.play_all();
  const int64_t before_ns = steady_now_ns();
  render_left(1000);
  const int64_t after_ns = steady_now_ns();
  // Frame 0 was handed when that pull began, between the two readings of
  // the clock; every frame after it at the output's rate.
  auto expect_on_the_pace = [&](int64_t asked_ns) {
    const std::optional<int64_t> handed = mixer_.song_frame_handed_at(asked_ns);
    ASSERT_TRUE(handed);
    EXPECT_GE(*handed, (asked_ns - after_ns) * kRate / 1'000'000'000);
    EXPECT_LE(*handed, (asked_ns - before_ns) * kRate / 1'000'000'000 + 1);
  };
  expect_on_the_pace(after_ns + 10'000'000);
  // A pull 30 ms on takes 256 frames that were due 23 ms before: late, and
  // the pace stays the first pull's.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  render_left(256);
  ASSERT_EQ(mixer_.position_frames(), 1256);
  expect_on_the_pace(steady_now_ns());

  EXPECT_FALSE(mixer_.song_frame_handed_at(steady_now_ns() + 1'000'000'000)) << "a pull a second old is no pace";
  mixer_.pause();
  EXPECT_FALSE(mixer_.song_frame_handed_at(steady_now_ns())) << "paused";
  mixer_.resume();
  render_left(256);
  ASSERT_TRUE(mixer_.song_frame_handed_at(steady_now_ns()));
  // Through the stretcher the output lags by its delay: position_frames() knows it, this does not.
  mixer_.set_tempo_key(sound::TempoKey{80, 0});
  EXPECT_FALSE(mixer_.song_frame_handed_at(steady_now_ns())) << "stretching";
}

TEST_F(TakeInMixer, JoinsInMidSongAndFollowsSeekAndLoopSampleLocked) {
  EXPECT_FALSE(mixer_.set_take(nullptr));
  mixer_.play_all();
  render_left(kRate);  // one second in
  ASSERT_TRUE(mixer_.set_take(take_));
  const int ramp = mixer_.device()->ramp_frames();
  // From the join on, song frame f holds the take's frame f (after its fade-in).
  auto expect_locked = [&](const std::vector<float>& left, int64_t first_song_frame, int64_t skip) {
    int64_t wrong = 0;
    for (int64_t i = skip; i < int64_t(left.size()); ++i) wrong += left[size_t(i)] != take_at(first_song_frame + i);
    EXPECT_EQ(wrong, 0) << "from song frame " << first_song_frame;
  };
  expect_locked(render_left(4096), kRate, ramp);
  EXPECT_EQ(mixer_.position_frames(), kRate + 4096);

  const int64_t seek_to = kRate / 2 + 1000;
  mixer_.seek_to_frame(seek_to);
  expect_locked(render_left(4096), seek_to, ramp);

  // Loop [1.2 s, 1.8 s): across the wrap every frame is still the song's.
  const int64_t a = 12 * kRate / 10, b = 18 * kRate / 10;
  ASSERT_TRUE(mixer_.set_loop(a, b));
  mixer_.seek_to_frame(b - 1000);
  render_left(ramp + 200);
  const std::vector<float> across = render_left(1600);
  const int64_t before = 1000 - ramp - 200;
  for (int64_t i = 0; i < before; ++i) ASSERT_EQ(across[size_t(i)], take_at(b - before + i)) << i;
  for (int64_t i = before + ramp; i < int64_t(across.size()); ++i) ASSERT_EQ(across[size_t(i)], take_at(a + i - before)) << i;

  // Off, softer and to the side: as the singers' switch, level and place.
  mixer_.clear_loop();
  mixer_.switch_take(false);
  render_left(ramp);
  for (float s : render_left(1000)) ASSERT_EQ(s, 0.0f);
  mixer_.switch_take(true);
  mixer_.set_take_level(SingerLevel::at_db(-12));
  mixer_.pan_take(StagePosition::Right);
  render_left(ramp);
  for (float s : render_left(1000)) ASSERT_EQ(s, 0.0f) << "hard right: nothing on the left";
  EXPECT_EQ(mixer_.take_buffer()->volume(), -1200);

  // Paused, the take waits with the song and resumes with it.
  mixer_.pan_take(StagePosition::Centre);
  mixer_.set_take_level(SingerLevel::at_db(0));
  mixer_.pause();
  render_left(ramp + 100);
  const int64_t paused_at = mixer_.position_frames();
  mixer_.resume();
  expect_locked(render_left(2048), paused_at, ramp);

  // Cleared, it fades out; a new song drops it.
  mixer_.clear_take();
  EXPECT_FALSE(mixer_.has_take());
  render_left(ramp);
  for (float s : render_left(1000)) ASSERT_EQ(s, 0.0f);
  ASSERT_TRUE(mixer_.set_take(take_));
  ASSERT_TRUE(mixer_.load_song(0).playable);
  EXPECT_FALSE(mixer_.has_take());
}

// A take chosen while a count-in clicks waits with the song and comes in on
// the song's first frame, locked to it.
TEST_F(TakeInMixer, JoinedDuringACountInItComesInWithTheSong) {
  constexpr int64_t kClickFrames = 4000, kChosenAfter = 1000, kAfterEntry = 2048;
  mixer_.play_after_count_in(kRate, std::vector<float>(size_t(kClickFrames) * 2, 0.0f));
  render_left(kChosenAfter);
  ASSERT_TRUE(mixer_.set_take(take_));
  const std::vector<float> left = render_left(kClickFrames - kChosenAfter + kAfterEntry);
  const int64_t entry = kClickFrames - kChosenAfter;
  for (int64_t i = 0; i < entry; ++i) ASSERT_EQ(left[size_t(i)], 0.0f) << "still counting in, frame " << i;
  const int ramp = mixer_.device()->ramp_frames();
  for (int64_t i = ramp; i < kAfterEntry; ++i)
    ASSERT_EQ(left[size_t(entry + i)], take_at(kRate + i)) << "frame " << i << " of the song";
}

// Ctrl+S's path: the snapshot holds the take, and the file is the player's
// own render, bit for bit, at any level and place of the take.
TEST_F(TakeInMixer, TheSavedMixIsThePlayersOwnRenderBitForBit) {
  ASSERT_TRUE(mixer_.switch_track(3, true).ok());
  mixer_.pan_singer(3, StagePosition::Left);
  ASSERT_TRUE(mixer_.set_take(take_));
  mixer_.set_take_level(SingerLevel::at_db(-6));
  mixer_.pan_take(StagePosition::Right);
  const SongMixSnapshot snapshot = snapshot_of(mixer_);
  ASSERT_EQ(snapshot.take.data, take_);

  mixer_.play_all();
  const int period = mixer_.device()->period_frames();
  std::vector<float> played, block(size_t(period) * 2);
  do {
    mixer_.device()->render(block.data(), period);
    played.insert(played.end(), block.begin(), block.end());
  } while (!mixer_.poll().ended);
  played.resize(size_t(mixer_.end_frames()) * 2);

  SaveTarget target;
  target.path = (scratch_.path() / "mix.wav").string();
  target.options.format = sound::FileFormat::WavFloat;
  ASSERT_TRUE(export_song_mix({snapshot, target}).ok());
  const auto saved = testing::read_sound_file(target.path);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->floats.size(), played.size());
  EXPECT_EQ(std::memcmp(saved->floats.data(), played.data(), played.size() * sizeof(float)), 0);
  // And the take is in it: the right channel differs from the song without it.
  bool heard = false;
  for (int64_t i = kRate; i < 2 * kRate && !heard; ++i) heard = std::abs(played[size_t(i) * 2 + 1]) > 0.05f;
  EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace lumetta
