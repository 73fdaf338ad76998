// Runs lumetta-demo-songs and checks the folder it writes the way the player
// and a listener would meet it: names, WAV format, lengths, levels, singers
// that sound different, lyrics the player can decode, and repeatable bytes.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalogue/song_catalogue.h"
#include "tests/support/wav_fixture.h"

namespace fs = std::filesystem;
using lumetta::kSongCount;
using lumetta::kTrackCount;
using lumetta::SongCatalogue;
using lumetta::testing::TempDir;

namespace {

// Every track the generator writes is at this rate, so one second of audio is 44100 frames.
constexpr int kSampleRateHz = 44100;

struct Outcome {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

// Wraps an argument in single quotes for the shell and writes each quote inside as '\''. For
// example, a'b becomes 'a'\''b'.
std::string quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the generator through the shell with stderr joined to stdout, and reads the pipe until it
// ends; if popen fails, exit_code stays -1.
Outcome run_generator(const std::vector<std::string>& args) {
  std::string command = quoted(DEMO_SONGS_BIN);
  for (const std::string& arg : args) command += " " + quoted(arg);
  command += " 2>&1";
  Outcome run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  // pclose returns a wait status, so a run ended by a signal also counts as -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps the bytes unchanged for the byte-for-byte comparisons.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Track {
  SF_INFO info{};
  std::vector<float> samples;
};

// If libsndfile cannot open the file, the result has a zeroed header and no samples, so the format
// and length checks fail on it.
Track read_track(const fs::path& path) {
  Track track;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &track.info);
  if (!file) return track;
  track.samples.resize(static_cast<size_t>(track.info.frames * track.info.channels));
  // sf_read_float counts samples, not frames, hence the full interleaved size.
  sf_read_float(file, track.samples.data(), static_cast<sf_count_t>(track.samples.size()));
  sf_close(file);
  return track;
}

float peak(const std::vector<float>& x) {
  float p = 0.0f;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

// The fundamental of the first sung note, by autocorrelation: the shortest
// lag whose correlation comes close to the best one (so octaves below the
// true pitch are not taken).
double first_note_hz(const std::vector<float>& x) {
  // 8820 samples in, that is 0.2 s.
  constexpr size_t kStart = kSampleRateHz / 5;  // past every singer's onset
  constexpr size_t kWindow = 4096;
  // Lags of 29 to 882 samples cover pitches from about 1500 Hz down to 50 Hz.
  constexpr size_t kMinLag = kSampleRateHz / 1500, kMaxLag = kSampleRateHz / 50;
  // The last lag reads up to 8820 + 4096 + 882 samples, so a shorter track gives 0, which the > 50
  // Hz check then rejects.
  if (x.size() < kStart + kWindow + kMaxLag) return 0.0;
  std::vector<double> r(kMaxLag + 1, 0.0);
  double best = 0.0;
  for (size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (size_t i = kStart; i < kStart + kWindow; ++i) {
      xy += double(x[i]) * x[i + lag];
      xx += double(x[i]) * x[i];
      yy += double(x[i + lag]) * x[i + lag];
    }
    // Normalised, so a lag scores 1 for a perfect repeat whatever the loudness; the tiny term
    // keeps silence at 0 instead of dividing by zero.
    r[lag] = xy / std::sqrt(xx * yy + 1e-30);
    best = std::max(best, r[lag]);
  }
  for (size_t lag = kMinLag + 1; lag < kMaxLag; ++lag) {
    // The first local peak within 90% of the best wins. For a note at 441 Hz, the peak at lag 100
    // comes before the almost equal one at lag 200, which would read as 220.5 Hz.
    if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) return double(kSampleRateHz) / lag;
  }
  return 0.0;
}

double correlation(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  // Only the samples both signals have are compared.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  // Near 1 for the same waveform and near 0 for unrelated ones; the tests compare its magnitude,
  // so an inverted copy also counts as alike.
  return ab / std::sqrt(aa * bb + 1e-30);
}

// One short run of the whole set, shared by the tests that only read it.
class DemoSongs : public ::testing::Test {
 protected:
  // Runs once for the whole suite: the tests only read the folder, so one generation of one second
  // serves them all.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TempDir>();
    run_ = run_generator({"--out", folder_->str(), "--seconds", "1"});
    catalogue_.set_folder(folder_->str());
  }
  // Removing the folder removes every file the run wrote.
  static void TearDownTestSuite() { folder_.reset(); }

  // A failed generation fails each test here with the tool's output, before the test reads files
  // that may not exist.
  void SetUp() override { ASSERT_EQ(run_.exit_code, 0) << run_.output; }

  static fs::path track_path(int song, int track) { return catalogue_.track_file_name(song, track); }
  static fs::path lyrics_path(int song) { return catalogue_.data_path() + catalogue_.lyrics_file_name(song); }
  static fs::path lines_path(int song) { return catalogue_.data_path() + catalogue_.stem(song) + ".lines.tsv"; }

  static inline std::unique_ptr<TempDir> folder_;
  static inline Outcome run_;
  static inline SongCatalogue catalogue_;
};

TEST_F(DemoSongs, WritesEveryTrackLyricsAndLinesFileAndNothingElse) {
  std::set<fs::path> expected;
  for (int s = 0; s < kSongCount; ++s) {
    for (int t = 0; t < kTrackCount; ++t) expected.insert(track_path(s, t));
    expected.insert(lyrics_path(s));
    expected.insert(catalogue_.data_path() + catalogue_.stem(s) + ".notes.csv");
    expected.insert(lines_path(s));
  }
  std::set<fs::path> found;
  // Takes every entry of the folder, folders included, so a stray subfolder would fail the test
  // too.
  for (const auto& entry : fs::directory_iterator(folder_->path())) found.insert(entry.path());
  EXPECT_EQ(found, expected);  // no temporary files left behind either
  EXPECT_TRUE(fs::exists(catalogue_.ProbeFile()));
}

TEST_F(DemoSongs, TracksAre44kHz16BitMonoOfTheAskedLengthAndNeitherSilentNorClipping) {
  for (int s = 0; s < kSongCount; ++s) {
    for (int t = 0; t < kTrackCount; ++t) {
      SCOPED_TRACE(track_path(s, t).filename().string());
      const Track track = read_track(track_path(s, t));
      EXPECT_EQ(track.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
      EXPECT_EQ(track.info.samplerate, kSampleRateHz);
      EXPECT_EQ(track.info.channels, 1);
      EXPECT_EQ(track.info.frames, kSampleRateHz);  // --seconds 1, every track of every song
      // The peak is the largest absolute sample anywhere in the track.
      const float p = peak(track.samples);
      EXPECT_GT(p, 0.03f) << "too quiet to hear";
      EXPECT_LT(p, 0.5f) << "too loud to mix with eleven others";
    }
  }
}

TEST_F(DemoSongs, EachSingerHasOwnPitchAndSound) {
  for (int s = 0; s < kSongCount; ++s) {
    SCOPED_TRACE(catalogue_.stem(s));
    std::vector<std::vector<float>> singers;
    std::vector<double> pitch_hz;
    for (int t = 0; t < lumetta::kSingerCount; ++t) {
      // Tracks 0 up to kSingerCount are the singers.
      singers.push_back(read_track(track_path(s, t)).samples);
      pitch_hz.push_back(first_note_hz(singers.back()));
    }
    // Ten voices that sound alike would share waveforms; these hardly correlate.
    for (size_t a = 0; a < singers.size(); ++a) {
      for (size_t b = a + 1; b < singers.size(); ++b) {
        EXPECT_LT(std::fabs(correlation(singers[a], singers[b])), 0.5) << "singers " << a << " and " << b;
      }
    }
    // Registers: the deep voice (7) sings below the melody (0), which sings below the descant (2).
    EXPECT_LT(pitch_hz[7], pitch_hz[0]);
    EXPECT_LT(pitch_hz[0], pitch_hz[2]);
    std::set<long> semitones;
    for (double hz : pitch_hz) {
      EXPECT_GT(hz, 50.0);
      // Rounds to the nearest semitone from A at 440 Hz: 220 Hz gives -12 and 466 Hz gives 1.
      semitones.insert(std::lround(12.0 * std::log2(hz / 440.0)));
    }
    // At least six distinct notes among the singers, so a few singers may share one.
    EXPECT_GE(semitones.size(), 6u) << "too many singers on the same note";
  }
}

TEST_F(DemoSongs, AccompanimentSidesAreDifferentInstruments) {
  for (int s = 0; s < kSongCount; ++s) {
    SCOPED_TRACE(catalogue_.stem(s));
    const auto left = read_track(track_path(s, lumetta::kAccompanimentLeft)).samples;
    const auto right = read_track(track_path(s, lumetta::kAccompanimentRight)).samples;
    // Compared by magnitude, so an inverted copy of the other side would fail too.
    EXPECT_LT(std::fabs(correlation(left, right)), 0.5);
  }
}

TEST_F(DemoSongs, LyricsAreCp932WithTheTitleFirstAndCrLfAfterEveryLine) {
  for (int s = 0; s < kSongCount; ++s) {
    SCOPED_TRACE(catalogue_.lyrics_file_name(s));
    std::string bytes = read_bytes(lyrics_path(s));
    ASSERT_GE(bytes.size(), 2u);
    // The file must end in CR LF, so the last line is terminated too.
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");

    iconv_t cd = iconv_open("UTF-8", "CP932");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // Three bytes out per byte in is enough, since a CP932 character of one or two bytes becomes
    // at most three bytes of UTF-8.
    std::string utf8(bytes.size() * 3, '\0');
    char* in = bytes.data();
    size_t in_left = bytes.size();
    char* out = utf8.data();
    size_t out_left = utf8.size();
    // iconv returns (size_t)-1 on failure, which includes input that is not valid CP932.
    const size_t converted = iconv(cd, &in, &in_left, &out, &out_left);
    iconv_close(cd);
    ASSERT_NE(converted, static_cast<size_t>(-1)) << "not valid CP932";
    // out_left is the part of the buffer left unused, so this trims it to the converted text.
    utf8.resize(utf8.size() - out_left);

    std::vector<std::string> lines;
    for (size_t start = 0; start < utf8.size();) {
      const size_t end = utf8.find("\r\n", start);
      ASSERT_NE(end, std::string::npos) << "a line without CR LF";
      lines.push_back(utf8.substr(start, end - start));
      start = end + 2;
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], catalogue_.title(s));
    for (const std::string& line : lines) {
      EXPECT_FALSE(line.empty());
      // Lines are split only at CR LF pairs, so a lone CR or LF would stay inside a line and is
      // caught here.
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "a bare CR or LF in \"" << line << "\"";
    }
  }
}

// Where each singer sings: every singer has spans, in order, within the song,
// and each span is loud on the singer's track and silent around it.
TEST_F(DemoSongs, LinesFileSaysWhereEachSingerSings) {
  for (int s = 0; s < kSongCount; ++s) {
    SCOPED_TRACE(lines_path(s).filename().string());
    std::ifstream in(lines_path(s));
    std::string row;
    std::vector<std::vector<std::pair<int64_t, int64_t>>> spans(lumetta::kSingerCount);
    while (std::getline(in, row)) {
      // Skips blank rows, # comments and the header row, which starts with "singer" and a tab.
      if (row.empty() || row[0] == '#' || row.rfind("singer\t", 0) == 0) continue;
      int singer = -1;
      int64_t start = -1, end = -1;
      ASSERT_EQ(std::sscanf(row.c_str(), "%d\t%ld\t%ld", &singer, &start, &end), 3) << row;
      ASSERT_TRUE(singer >= 0 && singer < lumetta::kSingerCount) << row;
      EXPECT_TRUE(0 <= start && start < end && end <= kSampleRateHz) << row;  // songs of 1 s here
      // A singer's spans must come in order without touching: each starts after the previous one
      // ends.
      if (!spans[size_t(singer)].empty()) {
        EXPECT_GT(start, spans[size_t(singer)].back().second) << row;
      }
      spans[size_t(singer)].emplace_back(start, end);
    }
    for (int singer = 0; singer < lumetta::kSingerCount; ++singer) {
      ASSERT_FALSE(spans[size_t(singer)].empty()) << "singer " << singer;
      const Track track = read_track(track_path(s, singer));
      // Only the first span is checked against the audio: loud within it, and quiet from the start
      // of the track up to it.
      const auto& [start, end] = spans[size_t(singer)].front();
      double inside = 0.0, before = 0.0;
      for (int64_t i = start; i < end; ++i) inside = std::max(inside, std::fabs(double(track.samples[size_t(i)])));
      for (int64_t i = 0; i < start; ++i) before = std::max(before, std::fabs(double(track.samples[size_t(i)])));
      EXPECT_GT(inside, 0.05) << "singer " << singer;
      EXPECT_LT(before, 0.01) << "singer " << singer;
    }
  }
}

// A second run for some songs only: the same bytes as the full run, only
// those songs' files, and the length that --seconds asks for.
TEST_F(DemoSongs, SameArgumentsGiveSameBytesAndSongsLimitsTheSet) {
  TempDir again;
  // One song is given by index and a second by name.
  const Outcome run = run_generator({"--out", again.str(), "--seconds", "1", "--songs", "9,song_ame"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(again.path())) {
    ++files;
    // Each file must match, byte for byte, the file of the same name from the suite's full run.
    const fs::path original = folder_->path() / entry.path().filename();
    EXPECT_EQ(read_bytes(entry.path()), read_bytes(original)) << entry.path().filename();
  }
  // Per song, its tracks plus its lyrics, notes and lines files, and no file of any other song.
  EXPECT_EQ(files, 2u * (kTrackCount + 3));  // tracks, lyrics, notes and lines
  EXPECT_TRUE(fs::exists(again.path() / lumetta::kProbeFileName));
  EXPECT_TRUE(fs::exists(again.path() / "song_obe.txt"));
}

struct LengthCase {
  const char* seconds;
  int64_t frames;
};

TEST(DemoSongsLength, EveryTrackOfASongHasTheFramesSecondsAskFor) {
  // 2.5 s at 44100 Hz is 110250 frames, and 0.01 s is 441.
  const LengthCase cases[] = {{"2.5", 110250}, {"0.01", 441}, {"3", 3 * kSampleRateHz}};
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.seconds);
    TempDir folder;
    const Outcome run = run_generator({"--out", folder.str(), "--seconds", c.seconds, "--songs", "4"});  // the waltz
    ASSERT_EQ(run.exit_code, 0) << run.output;
    for (int t = 0; t < kTrackCount; ++t) {
      char name[32];
      std::snprintf(name, sizeof name, "song_hnb000%02d.wav", t);
      EXPECT_EQ(read_track(folder.path() / name).info.frames, c.frames) << name;
    }
  }
}

TEST(DemoSongsArguments, HelpPrintsUsage) {
  const Outcome run = run_generator({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.output.find("--out DIR"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("--seconds"), std::string::npos);
  EXPECT_NE(run.output.find("--songs"), std::string::npos);
}

TEST(DemoSongsArguments, BadArgumentsAndUnwritableFoldersFailWithAMessageAndNoProbe) {
  TempDir folder;
  const std::string out = (folder.path() / "out").string();
  const std::string file = (folder.path() / "a-file").string();
  std::ofstream(file) << "not a folder";
  // Each case is a missing or empty folder, a length or song list the tool must refuse, an unknown
  // option, or a folder that cannot be made.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--seconds", "2"},
      {"--out"},
      {"--out", ""},
      {"--out", out, "--seconds", "0"},
      {"--out", out, "--seconds", "-1"},
      {"--out", out, "--seconds", "abc"},
      {"--out", out, "--seconds", "2s"},
      {"--out", out, "--seconds", "nan"},
      {"--out", out, "--seconds", "3601"},
      {"--out", out, "--songs", "16"},
      {"--out", out, "--songs", "-1"},
      {"--out", out, "--songs", "0,,1"},
      {"--out", out, "--songs", "song_xyz"},
      {"--out", out, "--loud"},
      {"--out", file},                  // a file where the folder should be
      {"--out", file + "/sub"},         // a folder that cannot be made
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    const Outcome run = run_generator(args);
    // Any nonzero exit code is accepted here.
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.output.find("lumetta-demo-songs: "), std::string::npos) << run.output;
    // A refused run leaves no probe file in the folder it was given.
    EXPECT_FALSE(fs::exists(fs::path(out) / lumetta::kProbeFileName));
  }
}

}  // namespace
