// Runs the built lumetta-melody as a user would: its CSV and MIDI output for
// a made voice, and a table of bad command lines and bad tracks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/wav_fixture.h"
#include "voice/synthetic_voice.h"
#include "voice/take_recorder.h"


namespace lumetta {
namespace {

namespace fs = std::filesystem;
namespace synthetic = voice::synthetic;

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

using testing::RunResult;

RunResult run_melody(const std::vector<std::string>& args, const fs::path& scratch) {
  return testing::run_program(LUMETTA_MELODY_PROGRAM, args, scratch);
}

// The made melody: G4, A4, (rest) C5, E4, D4, each held with vibrato.
const synthetic::Voice& made_voice() {
  static const auto v = synthetic::standard_voices(44100)[0];
  return v;
}
const std::vector<int> kVoiceNotes = {67, 69, 72, 64, 62};

// The note-on keys of a format 0 file, in order; empty when it is not one.
std::vector<int> note_ons(const std::string& smf) {
  std::vector<int> keys;
  if (smf.size() < 22 || smf.compare(0, 4, "MThd") != 0 || smf.compare(14, 4, "MTrk") != 0) return keys;
  size_t at = 22;
  uint8_t status = 0;
  while (at < smf.size()) {
    while (at < smf.size() && (static_cast<uint8_t>(smf[at]) & 0x80)) ++at;  // delta time
    ++at;
    if (at >= smf.size()) break;
    const auto byte = static_cast<uint8_t>(smf[at]);
    if (byte == 0xff) {
      const auto length = static_cast<uint8_t>(smf[at + 2]);
      if (static_cast<uint8_t>(smf[at + 1]) == 0x2f) break;
      at += 3 + length;
      continue;
    }
    status = byte;
    if ((status & 0xf0) == 0x90 && static_cast<uint8_t>(smf[at + 2]) > 0) keys.push_back(static_cast<uint8_t>(smf[at + 1]));
    at += 3;
  }
  return keys;
}

// A take as the recorder writes it: FLAC, block by block.
void write_take(const fs::path& file) {
  auto take = voice::TakeRecorder::start(file.string(), 44100);
  ASSERT_TRUE(take) << take.error().text();
  const auto& samples = made_voice().samples;
  for (size_t at = 0; at < samples.size(); at += 4410) {
    const size_t n = std::min<size_t>(4410, samples.size() - at);
    ASSERT_TRUE(take.value()->append(std::span<const float>(samples.data() + at, n)));
  }
  ASSERT_TRUE(take.value()->finish());
}

class MelodyTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::write_wav(path("voice.wav"), made_voice().samples));
  }
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  testing::TempDir dir_;
  testing::TempDir scratch_;
};

TEST_F(MelodyTool, WritesTheMelodyAsCsvEveryTenMilliseconds) {
  const RunResult run = run_melody({path("voice.wav").string()}, scratch_.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "time_s,hz,cents,voiced");
  std::vector<synthetic::TruthFrame> truth = made_voice().truth;
  size_t rows = 0, right = 0, judged = 0;
  while (std::getline(lines, line)) {
    double t = 0, hz = 0, cents = 0;
    int voiced = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%d", &t, &hz, &cents, &voiced), 4) << line;
    EXPECT_NEAR(t, rows * 0.01, 1e-9);
    EXPECT_LE(std::abs(cents), 50.0);
    const auto& frame = truth[rows];
    if (frame.voiced && !frame.near_edge) {
      ++judged;
      const double truth_hz = 440.0 * std::exp2((frame.midi - 69.0) / 12.0);
      right += voiced == 1 && std::abs(1200.0 * std::log2(hz / truth_hz)) < 10.0;
    }
    ++rows;
  }
  EXPECT_EQ(rows, made_voice().samples.size() / 441);
  EXPECT_GE(right, judged * 99 / 100);

  // -o FILE.csv writes the same text to the file, and nothing to standard output.
  const RunResult to_file = run_melody({path("voice.wav").string(), "-o", path("part.csv").string()}, scratch_.path());
  ASSERT_EQ(to_file.exit_code, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(read_bytes(path("part.csv")), run.out);
}

TEST_F(MelodyTool, WritesTheNotesAsAMidiFileAtAnyRateMonoOrStereo) {
  std::vector<float> stereo;
  const auto at_48k = synthetic::standard_voices(48000)[0].samples;
  for (float v : at_48k) stereo.insert(stereo.end(), {v, v});
  ASSERT_TRUE(testing::write_wav(path("stereo48k.wav"), stereo, {2, 48000, 0}));
  write_take(path("take.flac"));
  for (const char* input : {"voice.wav", "stereo48k.wav", "take.flac"}) {
    SCOPED_TRACE(input);
    for (const char* output : {"part.mid", "PART.MIDI"}) {
      const RunResult run = run_melody({"--output=" + path(output).string(), path(input).string()}, scratch_.path());
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(note_ons(read_bytes(path(output))), kVoiceNotes);
    }
  }
}

TEST_F(MelodyTool, RefusesBadArgumentsAndTracksByNameWithExitTwoAndKeepsTheOldFile) {
  // An empty file, not a sound file, a cut-short file, a rate too low for a voice.
  ASSERT_TRUE(testing::write_wav(path("empty.wav"), {}));
  { std::ofstream(path("text.wav")) << "singer,start_s,end_s,midi\n"; }
  ASSERT_TRUE(testing::write_wav(path("cut.wav"), made_voice().samples));
  fs::resize_file(path("cut.wav"), fs::file_size(path("cut.wav")) / 2);
  ASSERT_TRUE(testing::write_wav(path("low.wav"), std::vector<float>(4000, 0.1f), {1, 4000, 0}));
  fs::create_directory(path("folder.wav"));
  write_take(path("cut.flac"));
  fs::resize_file(path("cut.flac"), fs::file_size(path("cut.flac")) / 2);
  { std::ofstream(path("old.csv")) << "keep me\n"; }

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::string message;  // a part of what it says
  };
  const std::string voice_wav = path("voice.wav").string();
  const std::vector<Case> cases = {
      {"no track", {}, 2, "which track?"},
      {"an unknown option", {voice_wav, "--pitch"}, 2, "unknown argument \"--pitch\""},
      {"two tracks", {voice_wav, voice_wav}, 2, "one track at a time"},
      {"-o without a file", {voice_wav, "-o"}, 2, "-o needs a value"},
      {"an output of neither kind", {voice_wav, "-o", path("x.txt").string()}, 2, path("x.txt").string() + ": write .csv or .mid"},
      {"a missing track", {path("missing.wav").string(), "-o", path("old.csv").string()}, 2, path("missing.wav").string()},
      {"an empty track", {path("empty.wav").string(), "-o", path("old.csv").string()}, 2, path("empty.wav").string()},
      {"not a sound file", {path("text.wav").string(), "-o", path("old.csv").string()}, 2, path("text.wav").string()},
      {"a cut-short track", {path("cut.wav").string(), "-o", path("old.csv").string()}, 2,
       path("cut.wav").string() + ": the file is cut short"},
      {"a cut-short take", {path("cut.flac").string(), "-o", path("old.csv").string()}, 2,
       path("cut.flac").string() + ": the file is cut short"},
      {"a rate under 8 kHz", {path("low.wav").string(), "-o", path("old.csv").string()}, 2,
       path("low.wav").string() + ": the sample rate 4000 Hz is too low"},
      {"a folder", {path("folder.wav").string(), "-o", path("old.csv").string()}, 2, path("folder.wav").string()},
      {"an output where none can be written", {voice_wav, "-o", path("no/such/folder/out.csv").string()}, 1,
       path("no/such/folder/out.csv").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult run = run_melody(c.args, scratch_.path());
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find("lumetta-melody: " + c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    if (c.exit_code == 2) {
      EXPECT_NE(run.err.find("Try 'lumetta-melody --help'."), std::string::npos) << run.err;
    }
  }
  EXPECT_EQ(read_bytes(path("old.csv")), "keep me\n");
  for (const auto& entry : fs::directory_iterator(dir_.path())) EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

}  // namespace
}  // namespace lumetta
