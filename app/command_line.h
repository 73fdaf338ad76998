// What lumetta-player is asked to do by its arguments: show its help or its
// version (both without a display, so before any window system is touched),
// or start, with an optional data folder for the first window's box.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetta {

struct CommandLine {
  enum class Action { Start, Help, Version, BadArguments };
  Action action = Action::Start;
  // The folder named on the command line, as given (Start only).
  std::optional<std::string> folder;
  // What to print: the help or version text on stdout, or the complaint on stderr.
  std::string text;
};

// Exit statuses, as most tools use them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;

// `args` without the program name. --help and --version win over anything
// else on the line, so they still answer when Qt's own options (-platform,
// -style ...) stand beside them; "--" ends the options.
CommandLine parse_command_line(const std::vector<std::string_view>& args);
CommandLine parse_command_line(int argc, const char* const* argv);

// Prints what `line` says to print and gives the exit status for Help,
// Version and BadArguments; nothing for Start.
std::optional<int> answer_without_starting(const CommandLine& line);

}  // namespace lumetta
