// The tools share one command-line style: the same help, version, error
// wording and exit codes (0 done, 1 failed, 2 wrong command line).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/wav_fixture.h"

namespace lumetta {
namespace {

namespace fs = std::filesystem;

// The tool's exit code and its two output streams, kept apart so a test can tell which stream a
// message went to.
struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

using testing::read_text;

// Runs the command through the shell, with its output redirected into single-quoted files in
// scratch; std::system returns a wait status, so a tool killed by a signal gives -1.
Outcome run(const std::string& program, const std::string& args, const fs::path& scratch) {
  const fs::path out = scratch / "out.txt", err = scratch / "err.txt";
  const std::string command = program + " " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out), read_text(err)};
}

struct Tool {
  const char* name;
  const char* path;
  const char* failing_args;  // a well-formed command line that fails while working
};

struct LineCase {
  const char* args;  // TOOL's own failing arguments stand in for "FAIL"
  int exit_code;
  const char* on_stdout;  // "NAME" stands for the tool's name
  const char* on_stderr;
};

std::string with_name(std::string text, const std::string& name) {
  // Replaces every "NAME": for lumetta-mix, "Usage: NAME " becomes "Usage: lumetta-mix ".
  for (size_t at; (at = text.find("NAME")) != std::string::npos;) text.replace(at, 4, name);
  return text;
}

TEST(ToolCommandLines, OneStyleAndOneSetOfExitCodes) {
  // For lumetta-demo-songs the failing folder lies under /proc/version, which is a file on Linux,
  // so no folder can be made there.
  const Tool tools[] = {
      {"lumetta-mix", LUMETTA_MIX_PROGRAM, "--data /nonexistent --song 0 -o x.wav"},
      {"lumetta-demo-songs", DEMO_SONGS_BIN, "--out /proc/version/sub --seconds 1"},
  };
  // An empty expected text always matches, since find of "" returns 0. Such a case checks only the
  // other stream and the exit code.
  const LineCase cases[] = {
      {"--help", 0, "Usage: NAME ", ""},
      {"-h", 0, "Example:", ""},
      {"--help --no-such-option", 0, "Usage: NAME ", ""},
      {"--version", 0, "NAME (Lumetta) ", ""},
      {"--version", 0, "License GPL-3.0-or-later", ""},
      {"", 2, "", "NAME: "},
      {"--no-such-option", 2, "", "NAME: unknown argument \"--no-such-option\"\nTry 'NAME --help'.\n"},
      {"--no-such-option=3", 2, "", "unknown argument \"--no-such-option\""},
      {"FAIL", 1, "", "NAME: "},
  };
  testing::TempDir scratch;
  for (const Tool& tool : tools) {
    for (const LineCase& c : cases) {
      // "FAIL" swaps in the tool's own command line, which parses but then fails while working.
      const std::string args = std::string(c.args) == "FAIL" ? tool.failing_args : c.args;
      SCOPED_TRACE(std::string(tool.name) + " " + args);
      const Outcome outcome = run(tool.path, args, scratch.path());
      EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
      EXPECT_NE(outcome.out.find(with_name(c.on_stdout, tool.name)), std::string::npos) << outcome.out;
      EXPECT_NE(outcome.err.find(with_name(c.on_stderr, tool.name)), std::string::npos) << outcome.err;
      // A failure while working gives exit 1 without the "Try '" hint that marks a usage error.
      if (c.exit_code == 1) {
        EXPECT_EQ(outcome.err.find("Try '"), std::string::npos) << "not a usage error";
      }
    }
  }
}

// Both "--name VALUE" and "--name=VALUE"; a name with no value is a usage error.
TEST(ToolCommandLines, ValuesTakeEitherFormAndAreRequired) {
  testing::TempDir scratch;
  const std::string folder = (scratch.path() / "demo").string();
  // The generator writes a short song 0 that the mixer reads next, so these two runs must go in
  // this order.
  EXPECT_EQ(run(DEMO_SONGS_BIN, "--out=" + folder + " --seconds=0.1 --songs 0", scratch.path()).exit_code, 0);
  EXPECT_EQ(run(LUMETTA_MIX_PROGRAM, "--data=" + folder + " --song=0 --output=" + folder + "/m.wav", scratch.path())
                .exit_code,
            0);
  // Each command line ends in a name that needs a value, with nothing after it.
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::string>>{
           {LUMETTA_MIX_PROGRAM, "--data " + folder + " --song"}, {DEMO_SONGS_BIN, "--out"}}) {
    const Outcome outcome = run(program, args, scratch.path());
    EXPECT_EQ(outcome.exit_code, 2) << program;
    EXPECT_NE(outcome.err.find("needs a value"), std::string::npos) << outcome.err;
  }
  // A flag given a value is a usage error as well.
  const Outcome flag = run(LUMETTA_MIX_PROGRAM, "--pcm16=yes", scratch.path());
  EXPECT_EQ(flag.exit_code, 2);
  EXPECT_NE(flag.err.find("--pcm16 takes no value"), std::string::npos) << flag.err;
}

}  // namespace
}  // namespace lumetta
