/*
 * Runs the built lumetta-mix as a user would and holds its output against what the player's own
 * code makes from the same choices. render_in_process steps the TrackMixer's offline device one
 * period at a time, and saved_by_player goes through export_song_mix as the player's save does.
 * Each fixture writes song 0 into data_, with a distinct tone on each track and some tracks
 * longer, shorter or at other rates, while every output goes to scratch_. Error tables run either
 * through expect_refused_on_song, which supplies the song and output arguments itself, or through
 * a loop that fills in DATA and OUT placeholders. Other tests measure pitch and length for tempo
 * and key, and check the output type chosen by name and output to standard output.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/song_catalogue.h"
#include "mixer/song_export.h"
#include "mixer/song_take.h"
#include "sound/files/sound_file_writer.h"
#include "mixer/track_mixer.h"
#include "tests/support/run_program.h"
#include "tests/support/wav_fixture.h"


namespace lumetta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::read_text;

using testing::RunResult;

// Runs lumetta-mix with the arguments given, its output streams caught in files.
RunResult run_mix(const std::vector<std::string>& args, const fs::path& scratch) {
  // Every run of the tool goes through here; scratch is passed to run_program with the arguments.
  return testing::run_program(LUMETTA_MIX_PROGRAM, args, scratch);
}

// The file as libsndfile reads it; empty when it cannot be read.
testing::ReadBack read_wav(const fs::path& file) { return testing::read_sound_file(file).value_or(testing::ReadBack{}); }

// Track t of song 0: its own tone, so a track in the wrong place or a frame
// out of step shows. Vocal 4 is longer than track 11 and vocal 6 shorter;
// vocals 2 and 7 are at other rates.
constexpr int64_t kSongFrames = 30000;
// Track 4 runs 35000 frames, track 6 runs 15000 and every other track 30000, all counted at 44100
// Hz. This lets the tests see that the end follows track 11 and not the longest or the shortest
// track.
int64_t track_frames(TrackIndex t) { return t == 4 ? kSongFrames + 5000 : t == 6 ? kSongFrames / 2 : kSongFrames; }

// Two singers at other rates, one of them in float: their conversion while
// streaming must give the player's samples too.
testing::WavLayout track_layout(int t) {
  // Track 2 is mono 16-bit-default at 48000 Hz, track 7 is mono float at 22050 Hz, and the rest
  // take WavLayout's defaults.
  return t == 2 ? testing::WavLayout{1, 48000, 0}
         : t == 7 ? testing::WavLayout{1, 22050, SF_FORMAT_WAV | SF_FORMAT_FLOAT}
                  : testing::WavLayout{};
}

void write_tone_song(const fs::path& folder) {
  ASSERT_TRUE(testing::write_song_tracks(
      folder, "song_ame",
      [](int t) {
        // The length is rescaled to the track's own rate so it lasts as long as at 44100 Hz. For
        // track 2 that is 30000 × 48000 / 44100 = 32653 frames in integer arithmetic, and for
        // track 7 it is 15000. Each track's sine steps 0.01 × (t + 1) radians per sample, over an
        // offset of 0.01 × t. Track 11, for example, steps 0.12 and sits 0.11 up.
        return testing::make_signal(track_frames(t) * track_layout(t).sample_rate_hz / 44100, [t](int64_t i) {
          return 0.08f * float(std::sin(double(i) * 0.01 * (t + 1))) + 0.01f * float(t);
        });
      },
      track_layout));
}

// One switched-on singer: its track, where it stands, and the same choice as a --singer argument
// such as "3=R".
struct Singer {
  TrackIndex track;
  StagePosition position;
  const char* arg;
};

// The player's path: load, choices made while stopped, Play, then periods of
// the callback until track 11 ends; cut at track 11's last frame.
std::vector<float> render_in_process(const fs::path& folder, const std::vector<Singer>& singers) {
  // The steps below keep the player's order: load, then switch and pan while stopped, then
  // play_all, then render.
  SongCatalogue catalogue(folder.string());
  TrackMixer mixer(catalogue);
  mixer.open_offline_device();
  EXPECT_TRUE(mixer.load_song(0).failures.empty());
  for (const Singer& singer : singers) {
    (void)mixer.switch_track(singer.track, true);
    mixer.pan_singer(singer.track, singer.position);
  }
  mixer.play_all();
  const int period = mixer.device()->period_frames();
  std::vector<float> out;
  // Interleaved stereo, two floats per frame.
  std::vector<float> block(size_t(period) * 2);
  // do/while renders at least one period and stops after the period in which poll first reports
  // the end.
  do {
    mixer.device()->render(block.data(), period);
    out.insert(out.end(), block.begin(), block.end());
  } while (!mixer.poll().ended);
  // The last period can run past the end, so the output is cut to track 11's frame count. With
  // 30000 frames that keeps 60000 floats.
  out.resize(size_t(mixer.buffer(kAccompanimentRight)->data().frames) * 2);
  return out;
}

struct ErrorCase {
  const char* name;
  // The message is a substring to find in standard error, not the whole text.
  std::vector<std::string> args;  // "DATA" and "OUT" stand for the fixture folder and the output file
  int exit_code;
  const char* message;
};

class MixExportTest : public ::testing::Test {
 protected:
  void SetUp() override { write_tone_song(data_.path()); }

  // lumetta-mix on song 0 into out.wav, with c.args after: refused as c
  // says, pointed to --help, and nothing written.
  void expect_refused_on_song(const ErrorCase& c) {
    SCOPED_TRACE(c.name);
    // The song and output come first and c.args follow. These cases' args are used as written,
    // with no DATA or OUT substitution.
    std::vector<std::string> args{"--data", data_.str(), "--song", "0", "-o", (scratch_.path() / "out.wav").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = run_mix(args, scratch_.path());
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Try 'lumetta-mix --help'"), std::string::npos) << run.err;
    // A refused run must not create out.wav, not even an empty or partial file.
    EXPECT_FALSE(fs::exists(scratch_.path() / "out.wav"));
  }

  // Song 0 as the player saves it (Ctrl+S) once `choose` has set the mixer,
  // read back.
  testing::ReadBack saved_by_player(const std::function<void(TrackMixer&)>& choose) {
    // A fresh catalogue and mixer each call, so no choice from an earlier call carries over.
    SongCatalogue catalogue(data_.str());
    TrackMixer mixer(catalogue);
    mixer.open_offline_device();
    EXPECT_TRUE(mixer.load_song(0).playable);
    choose(mixer);
    SaveTarget target;
    target.path = (scratch_.path() / "expected.wav").string();
    // Float WAV, the same type the tool writes by default, so the two read back comparably.
    target.options.format = sound::FileFormat::WavFloat;
    // export_song_mix works from a snapshot of the mixer taken after choose has run. The result is
    // written to expected.wav, overwritten on every call.
    EXPECT_TRUE(export_song_mix({snapshot_of(mixer), target}).ok());
    return read_wav(target.path);
  }

  TempDir data_;
  TempDir scratch_;
};

struct ChoiceCase {
  const char* name;
  std::vector<Singer> singers;
};

// Lower-case positions such as "3=l" must mean the same as upper-case.
TEST_F(MixExportTest, TheFileIsTheMixerOwnRenderBitForBit) {
  const ChoiceCase cases[] = {
      {"accompaniment only", {}},
      {"one singer on the right", {{3, StagePosition::Right, "3=R"}}},
      {"all ten at mixed positions",
       {{0, StagePosition::Left, "0=L"},
        {1, StagePosition::Centre, "1=C"},
        {2, StagePosition::Right, "2=R"},
        {3, StagePosition::Left, "3=l"},
        {4, StagePosition::Centre, "4=c"},
        {5, StagePosition::Right, "5=r"},
        {6, StagePosition::Left, "6=L"},
        {7, StagePosition::Centre, "7=C"},
        {8, StagePosition::Right, "8=R"},
        {9, StagePosition::Centre, "9=C"}}},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = scratch_.path() / "mix.wav";
    std::vector<std::string> args{"--data", data_.str(), "--song", "0", "-o", out.string()};
    for (const Singer& singer : c.singers) args.insert(args.end(), {"--singer", singer.arg});
    // A nonzero exit stops the case before its file is read.
    const RunResult run = run_mix(args, scratch_.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // A progress line is only allowed on a terminal, and here standard error is caught, so it must
    // be empty.
    EXPECT_EQ(run.err, "") << "no progress line when stderr is not a terminal";

    const testing::ReadBack wav = read_wav(out);
    EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(wav.info.channels, 2);
    EXPECT_EQ(wav.info.samplerate, 44100);
    // The file runs 30000 frames even when track 4 (35000) is switched on, so the end follows
    // track 11.
    ASSERT_EQ(wav.info.frames, kSongFrames) << "from the start to the end of track 11";
    const std::vector<float> expected = render_in_process(data_.path(), c.singers);
    ASSERT_EQ(wav.floats.size(), expected.size());
    // memcmp compares the bits, so even a differently rounded float fails the case.
    EXPECT_EQ(std::memcmp(wav.floats.data(), expected.data(), expected.size() * sizeof(float)), 0);
  }
}

TEST_F(MixExportTest, Pcm16IsTheFloatMixRoundedToSixteenBits) {
  const std::vector<Singer> singers{{0, StagePosition::Left, "0=L"}, {5, StagePosition::Centre, "5=C"}};
  const fs::path out = scratch_.path() / "mix16.wav";
  const RunResult run = run_mix(
      {"--data", data_.str(), "--song", "0", "--singer", "0=L", "--singer", "5=C", "-o", out.string(), "--pcm16"},
      scratch_.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const testing::ReadBack wav = read_wav(out);
  EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const std::vector<float> expected = render_in_process(data_.path(), singers);
  ASSERT_EQ(wav.shorts.size(), expected.size());
  // Each 16-bit sample must be the float mix × 32768, rounded to nearest; 0.25 becomes 8192.
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(wav.shorts[i], int16_t(std::lrint(expected[i] * 32768.0f))) << "sample " << i;
}

TEST_F(MixExportTest, ASingleTrackAtFullLevelComesOutAsItWentIn) {
  // Track 11 alone in the right channel: its 16-bit samples, untouched.
  const fs::path out = scratch_.path() / "mix16.wav";
  // With no singers, track 11 plays alone at full level.
  ASSERT_EQ(run_mix({"--data", data_.str(), "--song", "0", "-o", out.string(), "--pcm16"}, scratch_.path()).exit_code,
            0);
  SongCatalogue catalogue(data_.str());
  const testing::ReadBack track = read_wav(catalogue.track_file_name(0, kAccompanimentRight));
  const testing::ReadBack mix = read_wav(out);
  ASSERT_EQ(mix.shorts.size(), track.shorts.size() * 2);
  // Odd-numbered samples are the right channel of each frame, and each must equal the track's own
  // sample exactly.
  for (size_t i = 0; i < track.shorts.size(); ++i) ASSERT_EQ(mix.shorts[2 * i + 1], track.shorts[i]) << i;
}

TEST_F(MixExportTest, BadArgumentsAndMissingDataFailClearly) {
  // Exit 2 is for a bad command line, and exit 1 for failures found while loading or writing.
  const ErrorCase cases[] = {
      {"nothing", {}, 2, "--data DIR is required"},
      {"no song", {"--data", "DATA", "-o", "OUT"}, 2, "--song S is required"},
      {"no output", {"--data", "DATA", "--song", "0"}, 2, "-o OUT is required"},
      {"song too big", {"--data", "DATA", "--song", "16", "-o", "OUT"}, 2, "--song must be a number from 0 to 15"},
      {"song negative", {"--data", "DATA", "--song", "-1", "-o", "OUT"}, 2, "from 0 to 15"},
      {"song not a number", {"--data", "DATA", "--song", "2x", "-o", "OUT"}, 2, "not \"2x\""},
      {"song value missing", {"--data", "DATA", "-o", "OUT", "--song"}, 2, "--song needs a value"},
      {"singer out of range", {"--data", "DATA", "--song", "0", "--singer", "10=L", "-o", "OUT"}, 2,
       "singers are numbered 0 to 9"},
      {"accompaniment as singer", {"--data", "DATA", "--song", "0", "--singer", "11=R", "-o", "OUT"}, 2,
       "singers are numbered 0 to 9"},
      {"bad position", {"--data", "DATA", "--song", "0", "--singer", "3=X", "-o", "OUT"}, 2, "not \"3=X\""},
      {"no position", {"--data", "DATA", "--song", "0", "--singer", "3", "-o", "OUT"}, 2, "T=L, T=C or T=R"},
      {"singer twice", {"--data", "DATA", "--song", "0", "--singer", "3=L", "--singer", "3=R", "-o", "OUT"}, 2,
       "singer 3 is named twice"},
      {"unknown option", {"--data", "DATA", "--song", "0", "-o", "OUT", "--loud"}, 2, "unknown argument \"--loud\""},
      {"folder missing", {"--data", "DATA/nowhere", "--song", "0", "-o", "OUT"}, 1, "does not exist"},
      {"song not in folder", {"--data", "DATA", "--song", "5", "-o", "OUT"}, 1, "song 5 could not be loaded"},
      {"output not writable", {"--data", "DATA", "--song", "0", "-o", "DATA/no/such/dir/x.wav"}, 1, "cannot write"},
      {"output device full", {"--data", "DATA", "--song", "0", "-o", "/dev/full"}, 1, "No space left on device"},
      {"unknown type", {"--data", "DATA", "--song", "0", "-o", "OUT.aiff"}, 2, "name it .wav, .flac, .ogg, .opus or .mp3"},
      {"pcm16 for mp3", {"--data", "DATA", "--song", "0", "-o", "OUT.mp3", "--pcm16"}, 2, "--pcm16 is for .wav files"},
      {"quality for wav", {"--data", "DATA", "--song", "0", "-o", "OUT", "--quality", "0.5"}, 2,
       "--quality is for .ogg, .opus and .mp3"},
      {"quality out of range", {"--data", "DATA", "--song", "0", "-o", "OUT.ogg", "--quality", "1.5"}, 2,
       "--quality must be a number from 0 to 1"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (std::string arg : c.args) {
      // "DATA" at the start becomes the data folder, so "DATA/nowhere" names a folder inside it.
      if (arg.starts_with("DATA")) arg.replace(0, 4, data_.str());
      // A bare OUT becomes out.wav. "OUT.aiff" or "OUT.mp3" keep their own extension after
      // scratch's "out".
      if (arg == "OUT") arg = (scratch_.path() / "out.wav").string();
      else if (arg.starts_with("OUT")) arg.replace(0, 3, (scratch_.path() / "out").string());
      args.push_back(arg);
    }
    const RunResult run = run_mix(args, scratch_.path());
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // After every case, any file in scratch_ other than a .txt file fails the case as left behind.
    for (const auto& entry : fs::directory_iterator(scratch_.path()))
      EXPECT_TRUE(entry.path().extension() == ".txt") << "left behind: " << entry.path();
  }
}

TEST_F(MixExportTest, FailedTracksAreNamedWithTheirReason) {
  SongCatalogue catalogue(data_.str());
  // Track 5 is removed and track 7 is overwritten with text, while track 6, short but valid, is
  // left as it is.
  fs::remove(catalogue.track_file_name(0, 5));
  std::ofstream(catalogue.track_file_name(0, 7)) << "not a wave file at all";
  const fs::path out = scratch_.path() / "out.wav";
  const RunResult run = run_mix({"--data", data_.str(), "--song", "0", "-o", out.string()}, scratch_.path());
  // Failed tracks give exit 1, since the command line itself was fine.
  EXPECT_EQ(run.exit_code, 1);
  // The missing track is named with its number, its file path and its reason.
  EXPECT_NE(run.err.find("track 5 (" + catalogue.track_file_name(0, 5) + "): file not found"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("track 7 ("), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("track 6"), std::string::npos) << "only the failed tracks are named";
  EXPECT_FALSE(fs::exists(out));
}

// --from and --to at 100 %/0: the file is the whole song's file cut at those
// frames, bit for bit, with singers streamed at other rates among them.
TEST_F(MixExportTest, FromAndToCutTheWholeSongFileExactly) {
  // Track 2 at 48000 Hz, track 7 at 22050 Hz and the longer track 4 are all among the singers.
  const std::vector<std::string> base{"--data", data_.str(), "--song", "0", "--singer", "2=L", "--singer", "7=R",
                                      "--singer", "4=C"};
  auto args_with = [&](const fs::path& out, std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), {"-o", out.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const fs::path whole_path = scratch_.path() / "whole.wav";
  // Everything after this point is compared against this uncut file.
  ASSERT_EQ(run_mix(args_with(whole_path, {}), scratch_.path()).exit_code, 0);
  const testing::ReadBack whole = read_wav(whole_path);
  ASSERT_EQ(whole.info.frames, kSongFrames);

  struct Case {
    std::vector<std::string> extra;
    int64_t from, to;
  };
  // Times convert at 44100 frames per second: 0.1 s is 4410, 0:00.25 is 11025, 0.3 is 13230 and
  // 0:00.5 is 22050. A missing bound means the song's start or end.
  const Case cases[] = {
      {{"--from", "0.1", "--to", "0:00.5"}, 4410, 22050},
      {{"--from", "0:00.25"}, 11025, kSongFrames},
      {{"--to", "0.3"}, 0, 13230},
      {{"--from=0.5", "--tempo", "100", "--key", "0"}, 22050, kSongFrames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra[1]);
    const fs::path out = scratch_.path() / "part.wav";
    const RunResult run = run_mix(args_with(out, c.extra), scratch_.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const testing::ReadBack part = read_wav(out);
    ASSERT_EQ(part.info.frames, c.to - c.from);
    // The part must equal the whole file's samples from float 2 × from onward, two floats per
    // frame.
    EXPECT_TRUE(std::equal(part.floats.begin(), part.floats.end(), whole.floats.begin() + c.from * 2));
  }
}

TEST_F(MixExportTest, BadTempoKeyAndTimesAreRefusedWithTheRule) {
  // Times are M:SS with an optional single decimal, or plain seconds, and messages show them as
  // M:SS.d. The 30000-frame song (about 0.68 s) is shown ending at 0:00.7.
  const ErrorCase cases[] = {
      {"tempo too slow", {"--tempo", "45"}, 2, "--tempo must be a percentage from 50 to 150 in steps of 5, not \"45\""},
      {"tempo too fast", {"--tempo", "155"}, 2, "from 50 to 150 in steps of 5"},
      {"tempo off the steps", {"--tempo", "82"}, 2, "in steps of 5, not \"82\""},
      {"tempo with a percent sign", {"--tempo", "80%"}, 2, "not \"80%\""},
      {"tempo missing", {"--tempo"}, 2, "--tempo needs a value"},
      {"key too high", {"--key", "7"}, 2, "--key must be a whole number of semitones from -6 to +6, not \"7\""},
      {"key too low", {"--key", "-7"}, 2, "from -6 to +6"},
      {"key not whole", {"--key", "1.5"}, 2, "not \"1.5\""},
      {"from not a time", {"--from", "abc"}, 2, "--from must be a time such as 12.5 (seconds) or 1:05 or 1:05.5"},
      {"from negative", {"--from", "-1"}, 2, "not \"-1\""},
      {"sixty seconds", {"--from", "1:60"}, 2, "not \"1:60\""},
      {"one digit of seconds", {"--to", "1:5"}, 2, "--to must be a time"},
      {"bare dot", {"--to", "2."}, 2, "not \"2.\""},
      {"exponent", {"--to", "1e1"}, 2, "not \"1e1\""},
      {"to before from", {"--from", "0.5", "--to", "0.3"}, 2, "--to 0:00.3 must come after --from 0:00.5"},
      {"empty part", {"--from", "0.5", "--to", "0.5"}, 2, "must come after --from"},
      {"to past the end", {"--to", "1"}, 2, "--to 0:01.0 is past the song's end at 0:00.7"},
      {"from at the end", {"--from", "0:00.7", "--tempo", "80"}, 2, "is not before the song's end"},
  };
  for (const ErrorCase& c : cases) expect_refused_on_song(c);
}

TEST_F(MixExportTest, BadLevelsAreRefusedWithTheRule) {
  // A level is a whole number of dB from -40 to 0 or "off", and only for a singer switched on with
  // --singer.
  const ErrorCase cases[] = {
      {"below -40", {"--singer", "2=C", "--level", "2=-41"}, 2,
       "--level 2=-41: level -41 dB is out of range (from -40 to 0 dB, or off)"},
      {"above full", {"--singer", "2=C", "--level", "2=3"}, 2, "out of range (from -40 to 0 dB, or off)"},
      {"not whole", {"--singer", "2=C", "--level", "2=-6.5"}, 2, "not a level: \"-6.5\""},
      {"with a unit", {"--singer", "2=C", "--level", "2=-6dB"}, 2, "not a level: \"-6dB\""},
      {"no value", {"--singer", "2=C", "--level", "2="}, 2, "not a level: \"\""},
      {"no singer", {"--singer", "2=C", "--level", "-12"}, 2, "--level must be T=DB with T from 0 to 9"},
      {"singer out of range", {"--singer", "2=C", "--level", "10=-3"}, 2, "singers are numbered 0 to 9"},
      {"named twice", {"--singer", "2=C", "--level", "2=-3", "--level", "2=off"}, 2, "singer 2 has two levels"},
      {"singer not switched on", {"--level", "4=-12"}, 2, "--level for singer 4, who is not switched on"},
      {"missing", {"--singer", "2=C", "--level"}, 2, "--level needs a value"},
  };
  for (const ErrorCase& c : cases) expect_refused_on_song(c);
}

// A level on the command line is the mixer's own level, bit for bit.
TEST_F(MixExportTest, LevelsAreTheMixersOwnLevels) {
  const fs::path out = scratch_.path() / "mix.wav";
  const RunResult run = run_mix({"--data", data_.str(), "--song", "0", "-o", out.string(), "--singer", "1=L",
                                 "--singer", "3=R", "--singer", "5=C", "--level", "1=-12", "--level", "5=off"},
                                scratch_.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The tool's file is compared with the player's save made with the same three singers and the
  // same two levels.
  const testing::ReadBack ours = read_wav(out), theirs = saved_by_player([](TrackMixer& mixer) {
    const std::pair<TrackIndex, StagePosition> singers[] = {
        {1, StagePosition::Left}, {3, StagePosition::Right}, {5, StagePosition::Centre}};
    for (const auto& [t, position] : singers) {
      // ASSERT_TRUE here returns only from the lambda, so saved_by_player still exports what was
      // set.
      ASSERT_TRUE(mixer.switch_track(t, true).ok());
      mixer.pan_singer(t, position);
    }
    mixer.set_singer_level(1, SingerLevel::at_db(-12));
    mixer.set_singer_level(5, SingerLevel::off());
  });
  ASSERT_EQ(ours.floats.size(), theirs.floats.size());
  EXPECT_EQ(std::memcmp(ours.floats.data(), theirs.floats.data(), ours.floats.size() * sizeof(float)), 0);
}

// A take as the player records it, 0.3 s into song 0, sung for 0.4 s while
// the song played at `sung_at`.
fs::path write_take(const fs::path& folder, sound::TempoKey sung_at = {}) {
  // Always take.flac in the folder given, so each call overwrites the last take.
  const fs::path file = folder / "take.flac";
  sound::WriterOptions options;
  options.format = sound::FileFormat::Flac;
  options.channels = 1;
  // The take's start (13230 frames = 0.3 s at 44100 Hz) and the tempo and key it was sung at are
  // carried in the file's comment.
  options.comment = take_comment({13230, 44100, sung_at});
  auto writer = sound::SoundFileWriter::create(file.string(), options);
  EXPECT_TRUE(writer.ok());
  // 17640 frames is 0.4 s at 44100 Hz. The sine's 0.031 radians per sample makes it unlike any
  // track's tone.
  const std::vector<float> sung = testing::make_signal(17640, [](int64_t i) { return 0.3f * float(std::sin(double(i) * 0.031)); });
  EXPECT_TRUE(writer.value()->write(sung.data(), int64_t(sung.size())).ok());
  EXPECT_TRUE(writer.value()->finish().ok());
  return file;
}

// --take is the player's thirteenth track, at its level and place, bit for
// bit: one sung at the song's own tempo and key, and one sung at 80 % and
// two semitones up, turned back to the song's as the player turns it.
TEST_F(MixExportTest, ATakeIsThePlayersOwnTake) {
  for (const sound::TempoKey sung_at : {sound::TempoKey{}, sound::TempoKey{80, 2}}) {
    SCOPED_TRACE(::testing::Message() << sung_at.tempo_percent << " % key " << sung_at.key_semitones);
    const fs::path take = write_take(scratch_.path(), sung_at);
    const fs::path out = scratch_.path() / "mix.wav";
    const RunResult run = run_mix({"--data", data_.str(), "--song", "0", "-o", out.string(), "--singer", "1=L", "--take",
                                   take.string(), "--take-position", "R", "--take-level", "-6"},
                                  scratch_.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const testing::ReadBack theirs = saved_by_player([&](TrackMixer& mixer) {
      ASSERT_TRUE(mixer.switch_track(1, true).ok());
      mixer.pan_singer(1, StagePosition::Left);
      // The take is loaded at the song's rate and against the mixer's end, as the player loads it.
      auto loaded = load_take(take.string(), 44100, mixer.end_frames());
      ASSERT_TRUE(loaded.ok());
      ASSERT_TRUE(mixer.set_take(loaded.value()));
      mixer.set_take_level(SingerLevel::at_db(-6));
      mixer.pan_take(StagePosition::Right);
    });
    // A second run without the take gives a baseline, so a take that was never mixed in cannot
    // pass.
    const testing::ReadBack ours = read_wav(out), without = [&] {
      const fs::path plain = scratch_.path() / "plain.wav";
      EXPECT_EQ(run_mix({"--data", data_.str(), "--song", "0", "-o", plain.string(), "--singer", "1=L"}, scratch_.path()).exit_code, 0);
      return read_wav(plain);
    }();
    ASSERT_EQ(ours.floats.size(), theirs.floats.size());
    EXPECT_EQ(std::memcmp(ours.floats.data(), theirs.floats.data(), ours.floats.size() * sizeof(float)), 0);
    ASSERT_EQ(ours.floats.size(), without.floats.size());
    // The take must change the output somewhere, or the match with the player would prove nothing.
    EXPECT_NE(std::memcmp(ours.floats.data(), without.floats.data(), ours.floats.size() * sizeof(float)), 0)
        << "the take is heard";
  }
}

TEST_F(MixExportTest, BadTakesAreRefusedByName) {
  const fs::path take = write_take(scratch_.path());
  const fs::path junk = scratch_.path() / "junk.flac";
  std::ofstream(junk) << "not a take";
  // Take errors give only the file's name, "gone.flac", not its full path.
  const ErrorCase cases[] = {
      {"missing take", {"--take", (scratch_.path() / "gone.flac").string()}, 2, "--take: gone.flac: cannot be read"},
      {"damaged take", {"--take", junk.string()}, 2, "--take: junk.flac: cannot be read"},
      {"no file", {"--take", ""}, 2, "--take needs a file name"},
      {"two takes", {"--take", take.string(), "--take", take.string()}, 2, "--take is given twice"},
      {"bad position", {"--take", take.string(), "--take-position", "X"}, 2, "--take-position must be L, C or R, not \"X\""},
      {"bad level", {"--take", take.string(), "--take-level", "-41"}, 2, "--take-level -41: level -41 dB is out of range"},
      {"position without take", {"--take-position", "L"}, 2, "--take-position is for a take: add --take FILE"},
      {"level without take", {"--take-level", "-3"}, 2, "--take-level is for a take: add --take FILE"},
  };
  for (const ErrorCase& c : cases) expect_refused_on_song(c);
}

// Frequency of the left channel over frames [from, to), from its rising zero
// crossings (interpolated).
double frequency_hz(const std::vector<float>& stereo, int64_t from, int64_t to) {
  // Only rising crossings are counted, on the left channel, and rates assume 44100 Hz.
  int64_t crossings = 0;
  double first_at = -1, last_at = 0;
  for (int64_t i = from + 1; i < to; ++i) {
    const float a = stereo[size_t(i - 1) * 2], b = stereo[size_t(i) * 2];
    if (a < 0 && b >= 0) {
      // Linear interpolation between the two samples: a = -0.1 and b = 0.3 put the crossing a
      // quarter of the way from i - 1.
      const double at = double(i - 1) + double(a / (a - b));
      if (first_at < 0) first_at = at;
      last_at = at;
      ++crossings;
    }
  }
  // Under two crossings there is no period to measure, so 0. Otherwise frequency is crossing
  // intervals over the seconds between the first and last crossing.
  return crossings < 2 ? 0.0 : double(crossings - 1) * 44100.0 / (last_at - first_at);
}

// The last frame louder than a whisper: where the tone ends.
int64_t last_sounding_frame(const std::vector<float>& stereo) {
  // Scans the left channel backwards for the first sample above 0.05, and gives -1 on a silent
  // file.
  for (int64_t i = int64_t(stereo.size() / 2) - 1; i >= 0; --i)
    if (std::abs(stereo[size_t(i) * 2]) > 0.05f) return i;
  return -1;
}

// Through lumetta-mix as a user runs it: a song whose accompaniment is a
// 440 Hz tone for its first 80 %, silence after, so both the pitch and where
// the song's time lands in the file can be measured.
TEST(MixExportTempoKey, TheFileHasThePitchAndLengthTheTempoAndKeyGive) {
  TempDir data, scratch;
  constexpr int64_t kFrames = 10 * 44100;
  constexpr int64_t kToneFrames = kFrames * 8 / 10;
  // Only tracks from kAccompanimentLeft up carry the tone, so no singer adds to it.
  ASSERT_TRUE(testing::write_song_tracks(data.path(), "song_ame", [](int t) {
    return testing::make_signal(kFrames, [t](int64_t i) {
      const bool tone = t >= kAccompanimentLeft && i < kToneFrames;
      return tone ? 0.4f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / 44100.0)) : 0.0f;
    });
  }));
  struct Case {
    const char* tempo;
    const char* key;
    double hz;
    int64_t frames;       // the file's length: the song's / tempo
    int64_t tone_end;     // where the tone's end lands in the file
  };
  // At 80 % the file is 441000 × 5/4 = 551250 frames, and the tone's end at 352800 moves to
  // 441000. Two semitones up, length stays and the pitch becomes about 493.9 Hz.
  const Case cases[] = {
      {"80", "0", 440.0, kFrames * 5 / 4, kToneFrames * 5 / 4},             // 12.5 s
      {"100", "+2", 440.0 * std::exp2(2.0 / 12.0), kFrames, kToneFrames},  // 493.9 Hz
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tempo) + "% key " + c.key);
    const fs::path out = scratch.path() / "mix.wav";
    const RunResult run = run_mix(
        {"--data", data.str(), "--song", "0", "--tempo", c.tempo, "--key", c.key, "-o", out.string()}, scratch.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const testing::ReadBack file = read_wav(out);
    ASSERT_EQ(file.info.frames, c.frames);
    // Frequency is measured over the middle half of the tone, away from its start and end.
    const double hz = frequency_hz(file.floats, c.tone_end / 4, c.tone_end * 3 / 4);
    // The allowed error is 0.5 % of the expected pitch, about 2.2 Hz at 440 Hz.
    EXPECT_NEAR(hz, c.hz, c.hz * 0.005);
    // Within one 256-frame period: the song's time lands where the tempo puts it.
    const int64_t tone_end = last_sounding_frame(file.floats);
    std::printf("tempo %s key %s: %.2f Hz, tone ends at frame %lld (expected %lld)\n", c.tempo, c.key, hz,
                static_cast<long long>(tone_end), static_cast<long long>(c.tone_end));
    EXPECT_NEAR(double(tone_end), double(c.tone_end), 256.0);
  }
}

struct OutputCase {
  const char* file;
  std::vector<std::string> extra;
  int major_format;
  int samplerate;
};

// The type follows the name; every file opens as that type, at full length.
TEST_F(MixExportTest, TheOutputTypeFollowsTheFileName) {
  // The type comes from the extension in any case: .opus is an Ogg file read back at 48000 Hz, and
  // .mp3 reads back as MPEG.
  const OutputCase cases[] = {
      {"mix.flac", {}, SF_FORMAT_FLAC, 44100},
      {"mix.ogg", {"--quality", "0.3"}, SF_FORMAT_OGG, 44100},
      {"mix.opus", {"--quality", "0.8"}, SF_FORMAT_OGG, 48000},
      {"MIX.MP3", {"--quality", "0.5"}, SF_FORMAT_MPEG, 44100},
      {"mix.WAV", {"--pcm16"}, SF_FORMAT_WAV, 44100},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path out = scratch_.path() / c.file;
    std::vector<std::string> args{"--data", data_.str(), "--song", "0", "--singer", "2=C", "-o", out.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult run = run_mix(args, scratch_.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const testing::ReadBack file = read_wav(out);
    EXPECT_EQ(file.info.format & SF_FORMAT_TYPEMASK, c.major_format);
    EXPECT_EQ(file.info.samplerate, c.samplerate);
    EXPECT_EQ(file.info.channels, 2);
  }
}

// "-o -": the same WAV bytes on standard output as in a file, whether it is
// redirected to a file or piped (where the header cannot be fixed up later).
TEST_F(MixExportTest, StandardOutputGetsTheSameWav) {
  for (const char* extra : {"", "--pcm16"}) {
    SCOPED_TRACE(extra);
    const fs::path file = scratch_.path() / "file.wav";
    std::vector<std::string> args{"--data", data_.str(), "--song", "0", "--singer", "1=R", "-o", file.string()};
    if (*extra) args.push_back(extra);
    ASSERT_EQ(run_mix(args, scratch_.path()).exit_code, 0);
    // Index 7 is the value after -o, so the same arguments now write to standard output.
    args[7] = "-";
    // run_program's caught standard output can take the header written after the samples.
    const RunResult redirected = run_mix(args, scratch_.path());
    ASSERT_EQ(redirected.exit_code, 0) << redirected.err;
    EXPECT_TRUE(redirected.out == read_text(file)) << "redirected to a file";

    const fs::path piped = scratch_.path() / "piped.wav";
    // A shell pipe to cat cannot be written back into, so the header must be right the first time.
    std::string command = std::string(LUMETTA_MIX_PROGRAM) + " --data '" + data_.str() +
                          "' --song 0 --singer 1=R -o - " + extra + " | cat > '" + piped.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(read_text(piped) == read_text(file)) << "through a pipe";
  }
}

}  // namespace
}  // namespace lumetta
