// A take of your own voice as the thirteenth track: read from its file and
// placed on the song's time by the tag it carries, refused by name when it
// cannot be used; played by the engine in lockstep with the tracks through
// a join in mid-song, a seek and a loop; and in the saved mix as the very
// samples the player renders.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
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

// A take as the panel writes it: 16-bit FLAC, mono, its place in its comment.
void write_take(const fs::path& path, int64_t frames, std::optional<TakePlace> place, int rate_hz = kRate) {
  sound::WriterOptions options;
  options.format = sound::FileFormat::Flac;
  options.sample_rate_hz = rate_hz;
  options.channels = 1;
  if (place) options.comment = take_comment(*place);
  auto writer = sound::SoundFileWriter::create(path.string(), options);
  ASSERT_TRUE(writer.ok()) << writer.error().text();
  const std::vector<float> samples = testing::make_signal(frames, take_sample);
  ASSERT_TRUE(writer.value()->write(samples.data(), frames).ok());
  ASSERT_TRUE(writer.value()->finish().ok());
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
// then, from the last pull, its first frame handed when it began and the
// rest at the output's pace.
TEST_F(TakeInMixer, TheSongFrameHandedAtAMomentComesFromTheLastPull) {
  EXPECT_FALSE(mixer_.song_frame_handed_at(steady_now_ns())) << "stopped: nothing is handed over";
  mixer_.play_all();
  render_left(kRate / 2);
  const int64_t before_ns = steady_now_ns();
  render_left(1000);
  const int64_t after_ns = steady_now_ns();
  ASSERT_EQ(mixer_.position_frames(), kRate / 2 + 1000);
  // 10 ms after the pull ended: its first frame, and 441 frames on from the
  // moment it began (which lies between the two readings of the clock).
  const int64_t asked_ns = after_ns + 10'000'000;
  const std::optional<int64_t> handed = mixer_.song_frame_handed_at(asked_ns);
  ASSERT_TRUE(handed);
  const int64_t least = kRate / 2 + (asked_ns - after_ns) * kRate / 1'000'000'000;
  const int64_t most = kRate / 2 + (asked_ns - before_ns) * kRate / 1'000'000'000 + 1;
  EXPECT_GE(*handed, least);
  EXPECT_LE(*handed, most);

  EXPECT_FALSE(mixer_.song_frame_handed_at(after_ns + 1'000'000'000)) << "a pull a second old is no pace";
  mixer_.pause();
  EXPECT_FALSE(mixer_.song_frame_handed_at(asked_ns)) << "paused";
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
