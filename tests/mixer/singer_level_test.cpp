// Singer levels and focus: a level is heard as that many dB on the one volume
// each track has, in playback, in the player's save and in a mix from the
// song's files alike; a change while playing is ramped; a load sets every
// level full again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mixer/singer_level.h"
#include "mixer/song_export.h"
#include "mixer/track_mixer.h"
#include "tests/support/wav_fixture.h"

namespace lumetta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Half a second at 44100 Hz.
constexpr int64_t kFrames = 22050;
// The singer whose level each test varies.
constexpr TrackIndex kSinger = 3;

// Every track its own tone; the singer's may be scaled by `singer_gain`.
// Float WAV, so a scaled track holds exactly the scaled samples.
void write_tone_song(const fs::path& folder, float singer_gain) {
  // Each track is a mono 44100 Hz float sine of amplitude 0.05, at a frequency that grows with t +
  // 1. Only track kSinger is multiplied by singer_gain.
  ASSERT_TRUE(testing::write_song_tracks(
      folder, "song_ame",
      [singer_gain](int t) {
        return testing::make_signal(kFrames, [t, singer_gain](int64_t i) {
          const float x = 0.05f * float(std::sin(double(i) * 0.013 * (t + 1)));
          return t == kSinger ? x * singer_gain : x;
        });
      },
      [](int) { return testing::WavLayout{1, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT}; }));
}

// 10^(db / 20): for example, -12 gives about 0.251 and -40 gives 0.01.
float db_gain(int db) { return float(std::pow(10.0, db / 20.0)); }

// The whole mix of the song, with singers 1 and kSinger on (the second at
// `level`), by one of the three ways a mix is made.
using MixPath = std::function<std::vector<float>(const fs::path& folder, SingerLevel level)>;

// An unreadable file gives an empty vector, which the callers' size check then fails on.
std::vector<float> read_back(const fs::path& file) {
  auto sound = testing::read_sound_file(file);
  return sound ? sound->floats : std::vector<float>{};
}

// Float samples, so comparisons of mixes carry no 16-bit rounding.
SaveTarget wav_float(const fs::path& file) {
  SaveTarget target;
  target.path = file.string();
  target.options.format = sound::FileFormat::WavFloat;
  return target;
}

// catalogue is declared before mixer, which holds a reference to it. The constructor loads song 0,
// switches singers 1 and kSinger on, and sets kSinger's level.
struct Loaded {
  SongCatalogue catalogue;
  TrackMixer mixer{catalogue};
  explicit Loaded(const fs::path& folder, SingerLevel level) {
    catalogue.set_folder(folder.string());
    mixer.open_offline_device();
    const LoadReport report = mixer.load_song(0);
    EXPECT_TRUE(report.playable);
    for (TrackIndex t : {1, kSinger}) EXPECT_TRUE(mixer.switch_track(t, true).ok());
    mixer.set_singer_level(kSinger, level);
  }
};

// Plays the whole song, kFrames stereo frames, through the offline device.
std::vector<float> played(const fs::path& folder, SingerLevel level) {
  Loaded song(folder, level);
  song.mixer.play_all();
  std::vector<float> out(size_t(kFrames) * 2);
  song.mixer.device()->render(out.data(), kFrames);
  return out;
}

// Saves a snapshot of the loaded mixer to a float WAV, then reads it back.
std::vector<float> saved(const fs::path& folder, SingerLevel level) {
  Loaded song(folder, level);
  const fs::path file = folder / "saved.wav";
  EXPECT_TRUE(export_song_mix({snapshot_of(song.mixer), wav_float(file)}).ok());
  return read_back(file);
}

// Builds the mix from the song's folder with no mixer loaded: singers 1 and kSinger are on, and
// only kSinger's level is set.
std::vector<float> mixed_from_files(const fs::path& folder, SingerLevel level) {
  SongFiles files;
  files.data_folder = folder.string();
  for (TrackIndex t : {1, kSinger}) files.singers.on[size_t(t)] = true;
  files.singers.level[size_t(kSinger)] = level;
  const fs::path file = folder / "mixed.wav";
  EXPECT_TRUE(export_song_mix({files, wav_float(file)}).ok());
  return read_back(file);
}

// The size mismatch is reported on its own; the difference covers only the shared prefix.
float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float most = 0.0f;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) most = std::max(most, std::fabs(a[i] - b[i]));
  return most;
}

TEST(SingerLevels, ALevelIsTheTrackScaledByItsDecibelsInPlaybackSaveAndLumettaMix) {
  struct Path {
    const char* name;
    MixPath mix;
  };
  const Path paths[] = {{"playback", played}, {"the player's save", saved}, {"a mix of the files", mixed_from_files}};
  struct Level {
    SingerLevel level;
    float gain;
  };
  // Off is expected to sound like a track scaled to zero.
  const Level levels[] = {{SingerLevel::at_db(0), 1.0f},
                          {SingerLevel::at_db(-1), db_gain(-1)},
                          {SingerLevel::at_db(-12), db_gain(-12)},
                          {SingerLevel::at_db(-40), db_gain(-40)},
                          {SingerLevel::off(), 0.0f}};
  for (const Level& l : levels) {
    // One folder holds unscaled tones mixed at the level; the other holds tones pre-scaled by the
    // gain and mixed at 0 dB. All three paths must agree within 1e-6.
    TempDir with_level, scaled;
    write_tone_song(with_level.path(), 1.0f);
    write_tone_song(scaled.path(), l.gain);
    for (const Path& path : paths) {
      SCOPED_TRACE(std::string(path.name) + " at " + l.level.text());
      const std::vector<float> heard = path.mix(with_level.path(), l.level);
      const std::vector<float> expected = path.mix(scaled.path(), SingerLevel::at_db(0));
      ASSERT_EQ(heard.size(), size_t(kFrames) * 2);
      EXPECT_LT(largest_difference(heard, expected), 1e-6f);
    }
  }
}

// Constant tracks: each rendered frame tells the singer's gain at once.
class PlayingLevels : public ::testing::Test {
 protected:
  // Only kSinger is non-zero, at 0.5, so each left sample gives that singer's gain directly: 0.5
  // at 0 dB.
  PlayingLevels() {
    catalogue_.set_folder(dir_.str());
    testing::write_song(dir_.path(), catalogue_.stem(0), [](int t) { return t == kSinger ? 0.5f : 0.0f; },
                        [](int) { return kFrames; });
    mixer_.open_offline_device();
    EXPECT_TRUE(mixer_.load_song(0).playable);
  }
  // Keeps the left channel of the interleaved stereo output.
  std::vector<float> render_left(int64_t frames) {
    std::vector<float> out(size_t(frames) * 2);
    std::vector<float> left(static_cast<size_t>(frames));
    mixer_.device()->render(out.data(), frames);
    for (size_t i = 0; i < left.size(); ++i) left[i] = out[2 * i];
    return left;
  }

  TempDir dir_;
  SongCatalogue catalogue_;
  TrackMixer mixer_{catalogue_};
};

TEST_F(PlayingLevels, AChangeWhilePlayingIsRampedNeverStepped) {
  ASSERT_TRUE(mixer_.switch_track(kSinger, true).ok());
  mixer_.play_all();
  // 1024 frames settle playback at full level before the first change.
  render_left(1024);
  const int ramp_frames = mixer_.device()->ramp_frames();
  ASSERT_GT(ramp_frames, 8);
  struct Change {
    SingerLevel to;
    float settled;
  };
  // In order: full to silence, silence to full, a 12 dB drop, and a single one-dB step up.
  const Change changes[] = {{SingerLevel::off(), 0.0f},
                            {SingerLevel::at_db(0), 0.5f},
                            {SingerLevel::at_db(-12), 0.5f * db_gain(-12)},
                            {SingerLevel::at_db(-11), 0.5f * db_gain(-11)}};
  float before = 0.5f;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.to.text());
    mixer_.set_singer_level(kSinger, c.to);
    const std::vector<float> left = render_left(4096);
    float largest_step = 0.0f;
    // Starts from the previous settled value, so a jump on the very first frame is counted too.
    float last = before;
    for (float x : left) {
      largest_step = std::max(largest_step, std::fabs(x - last));
      last = x;
    }
    // Spread over the ramp: no step near the whole change at once.
    EXPECT_LE(largest_step, 4.0f * std::fabs(c.settled - before) / float(ramp_frames) + 1e-6f);
    // By the end of 4096 frames the level must have reached its settled value.
    EXPECT_NEAR(left.back(), c.settled, 1e-5f);
    before = c.settled;
  }
}

TEST_F(PlayingLevels, ALevelWaitsWhileSwitchedOffAndALoadSetsEveryLevelFull) {
  mixer_.set_singer_level(kSinger, SingerLevel::at_db(-6));
  mixer_.play_all();
  // A level set while the singer is off is kept but not heard.
  EXPECT_NEAR(render_left(2048).back(), 0.0f, 1e-6f);  // switched off: silent whatever its level
  ASSERT_TRUE(mixer_.switch_track(kSinger, true).ok());
  // Switching on applies the kept -6 dB: 0.5 * 0.501, or about 0.251.
  EXPECT_NEAR(render_left(2048).back(), 0.5f * db_gain(-6), 1e-5f);
  // A reload resets every level to 0 dB and leaves kSinger switched off.
  ASSERT_TRUE(mixer_.load_song(0).playable);
  for (const SingerLevel& level : mixer_.singer_levels()) EXPECT_EQ(level, SingerLevel::at_db(0));
  EXPECT_FALSE(mixer_.is_on(kSinger));
}

TEST_F(PlayingLevels, FocusIsOneSingerFullAndTheOtherSwitchedOnSingersSofter) {
  for (TrackIndex t : {0, 2, kSinger}) ASSERT_TRUE(mixer_.switch_track(t, true).ok());
  // Singer 5 is never switched on, so focus leaves its level alone.
  mixer_.set_singer_level(5, SingerLevel::at_db(-3));  // off: kept as it is
  mixer_.set_singer_level(kSinger, SingerLevel::off());
  // The focused singer goes to 0 dB even from off. Switched-on singers 0 and 2 drop to -12 dB;
  // singers that are off keep their levels.
  mixer_.focus_singer(kSinger);
  const SingerLevels& levels = mixer_.singer_levels();
  EXPECT_EQ(levels[kSinger], SingerLevel::at_db(0));
  for (TrackIndex t : {0, 2}) EXPECT_EQ(levels[size_t(t)], SingerLevel::at_db(-12)) << t;
  EXPECT_EQ(levels[5], SingerLevel::at_db(-3));
  EXPECT_EQ(levels[7], SingerLevel::at_db(0));
  // With singer 0 now focused, kSinger is one of the others and takes the given depth of -20.
  mixer_.focus_singer(0, -20);
  EXPECT_EQ(mixer_.singer_levels()[kSinger], SingerLevel::at_db(-20));
  mixer_.focus_singer(0, -99);  // a depth beyond the range is the softest level
  // -99 is clamped to kSoftestDb.
  EXPECT_EQ(mixer_.singer_levels()[kSinger], SingerLevel::at_db(SingerLevel::kSoftestDb));
}

TEST(SingerLevel, ReadsWholeDecibelsFromMinus40To0OrOffAndStepsByOne) {
  struct Case {
    const char* text;
    bool ok;
    int db;
  };
  // off reads as -41, one below the softest level. "+0" is accepted, but positive values,
  // fractions, "Off", a bare sign, units and leading spaces are refused.
  const Case cases[] = {{"0", true, 0},     {"+0", true, 0},   {"-12", true, -12}, {"-40", true, -40},
                        {"off", true, -41}, {"-41", false, 0}, {"1", false, 0},    {"+3", false, 0},
                        {"-6.5", false, 0}, {"", false, 0},    {"Off", false, 0},  {"-", false, 0},
                        {"12dB", false, 0}, {" -3", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto level = SingerLevel::parse(c.text);
    ASSERT_EQ(level.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(level.value().db(), c.db);
    } else {
      // Every refusal names the accepted range.
      EXPECT_NE(level.error().why.find("-40 to 0"), std::string::npos) << level.error().why;
    }
  }
  // Steps stop at the ends: softer than -40 is off, off stays off, louder than off is -40, and 0
  // dB goes no louder.
  EXPECT_EQ(SingerLevel::at_db(-40).softer(), SingerLevel::off());
  EXPECT_EQ(SingerLevel::off().softer(), SingerLevel::off());
  EXPECT_EQ(SingerLevel::off().louder(), SingerLevel::at_db(-40));
  EXPECT_EQ(SingerLevel::at_db(0).louder(), SingerLevel::at_db(0));
  // Text shows whole decibels followed by " dB".
  EXPECT_EQ(SingerLevel::at_db(-12).softer().text(), "-13 dB");
  EXPECT_EQ(SingerLevel::off().volume(), sound::kVolumeMin);
}

}  // namespace
}  // namespace lumetta
