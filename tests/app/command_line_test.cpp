// What lumetta-player makes of its arguments.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"

namespace lumetta {
namespace {

using Action = CommandLine::Action;

// Each row lists the arguments after the program name and the action and folder expected: "--help"
// wins over "--version" and over a folder given before it, a lone "-" is a folder name, and a
// second folder is refused even after "--".
TEST(CommandLine, ActionsAndFolders) {
  struct Case {
    std::vector<std::string_view> args;
    Action action;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {{}, Action::Start, std::nullopt},
      {{"demo/"}, Action::Start, "demo/"},
      {{"/データ/曲"}, Action::Start, "/データ/曲"},
      {{"-"}, Action::Start, "-"},                   // a lone dash is a name, not an option
      {{"--", "--help"}, Action::Start, "--help"},   // after "--" everything is a folder
      {{"--help"}, Action::Help, std::nullopt},
      {{"-h"}, Action::Help, std::nullopt},
      {{"demo/", "--help"}, Action::Help, std::nullopt},
      {{"--version"}, Action::Version, std::nullopt},
      {{"--version", "--help"}, Action::Help, std::nullopt},
      // Help still answers beside options it does not know (Qt's own).
      {{"-style", "fusion", "--help"}, Action::Help, std::nullopt},
      {{"--bogus"}, Action::BadArguments, std::nullopt},
      {{"one", "two"}, Action::BadArguments, std::nullopt},
      {{"--", "one", "two"}, Action::BadArguments, std::nullopt},
  };
  // A trailing space follows each argument in the trace, so {"--", "--help"} shows as "-- --help "
  // when a row fails.
  for (const Case& c : cases) {
    std::string joined;
    for (std::string_view arg : c.args) joined += std::string(arg) + " ";
    SCOPED_TRACE(joined);
    const CommandLine line = parse_command_line(c.args);
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.folder, c.folder);
  }
}

TEST(CommandLine, TextsAndExitStatuses) {
  const CommandLine help = parse_command_line({"--help"});
  // help2man reads the usage line and the option list from this text.
  EXPECT_EQ(help.text.rfind("Usage: lumetta-player [OPTION]... [FOLDER]\n", 0), 0u);
  EXPECT_NE(help.text.find("--version"), std::string::npos);
  // answer_without_starting gives kExitOk for help and version, kExitUsage for bad arguments, and
  // nullopt when the player should go on to start, as the blocks below assert.
  EXPECT_EQ(answer_without_starting(help), kExitOk);

  const CommandLine version = parse_command_line({"--version"});
  // LUMETTA_TEST_VERSION is not defined in this file, so it must come from the build; the text
  // must begin with the program name, that version and a newline.
  EXPECT_EQ(version.text.rfind(std::string("lumetta-player ") + LUMETTA_TEST_VERSION + "\n", 0), 0u) << version.text;
  EXPECT_NE(version.text.find("License GPL-3.0-or-later"), std::string::npos) << version.text;
  EXPECT_EQ(answer_without_starting(version), kExitOk);

  const CommandLine bad = parse_command_line({"--bogus"});
  EXPECT_NE(bad.text.find("unknown option '--bogus'"), std::string::npos);
  EXPECT_NE(bad.text.find("--help"), std::string::npos) << "says where to look";
  EXPECT_EQ(answer_without_starting(bad), kExitUsage);

  EXPECT_EQ(answer_without_starting(parse_command_line({"demo/"})), std::nullopt);
}

// The count of 2 includes the program name, so only "demo/" is parsed; the trailing nullptr
// follows the usual argv layout.
TEST(CommandLine, ArgvSkipsTheProgramName) {
  const char* argv[] = {"lumetta-player", "demo/", nullptr};
  const CommandLine line = parse_command_line(2, argv);
  EXPECT_EQ(line.action, Action::Start);
  EXPECT_EQ(line.folder, "demo/");
}

}  // namespace
}  // namespace lumetta
