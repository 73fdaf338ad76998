// What every Lumetta command-line tool shares: one argument style, one set of
// exit codes, one wording for errors.
//
//   tool --long VALUE (or --long=VALUE) --flag ...   -h/--help   --version
//   exit 0: done; 1: it failed while working; 2: the command line was wrong.
//   errors:  "tool: what went wrong" and, for a wrong command line,
//            "Try 'tool --help'." on the next line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error_or.h"

namespace lumetta::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Program {
  std::string_view name;   // "lumetta-mix"
  std::string_view usage;  // the text --help prints
};

// Walks a command line option by option. Each argument is a name ("--data",
// "-o"), "--name=value", or the value of the name before it.
class ArgumentCursor {
 public:
  explicit ArgumentCursor(std::span<char* const> args) : args_(args) {}
  // Moves to the next option; false when there are none left.
  bool next();
  // The option's name, without an "=value" part.
  std::string_view name() const { return name_; }
  bool is(std::string_view long_name, std::string_view short_name = {}) const {
    return name_ == long_name || (!short_name.empty() && name_ == short_name);
  }
  // The option's value: after its '=', else the next argument. An error
  // ("--data needs a value") when there is none.
  ErrorOr<std::string_view> value();
  // For an option that takes no value: an error if one was given with '='.
  ErrorOr<void> no_value() const;

 private:
  std::span<char* const> args_;
  size_t index_ = 0;
  std::string_view name_;
  std::optional<std::string_view> inline_value_;
};

// The arguments after the program's name.
std::span<char* const> arguments_of(int argc, char** argv);

// What the command line asked before any work: help, the version, or to run.
enum class Request { Run, Help, Version };
// Looks for -h/--help and --version anywhere on the line (they win over
// anything else there, even a mistake).
Request standard_request(std::span<char* const> args);
// Answers help or the version (printed) with the exit code to leave with;
// nothing when the program is to run.
std::optional<int> answer_standard_request(const Program& program, std::span<char* const> args);

// Prints the usage, the version ("lumetta-mix (Lumetta) 0.1.0"), and the
// two kinds of error; each returns the exit code to leave with.
int print_help(const Program& program);
int print_version(const Program& program);
int usage_error(const Program& program, const std::string& text);
int failure(const Program& program, const std::string& text);

}  // namespace lumetta::tools
