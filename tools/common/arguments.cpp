/*
 * Parses a tool's command line one option at a time and prints help, version and error text with
 * the matching exit code. ArgumentCursor keeps an index into the argument span. next reads one
 * argument and splits a "--name=value" form, and value then either returns that inline part or
 * consumes the following argument, so callers call next before value or no_value. standard_request
 * scans the whole line for help or version before any option is parsed. Each print function writes
 * to stdout or stderr and returns the code for main to exit with.
 */
#include "tools/common/arguments.h"

#include <cstdio>

#ifndef LUMETTA_VERSION
#define LUMETTA_VERSION "unknown"
#endif

namespace lumetta::tools {

// Only arguments starting with "--" are split, at their first '=': "--seconds=5" gives the name
// "--seconds" and the value "5", while "-o=x" stays whole as its name. The inline value is reset
// first so it never carries over from the previous option.
bool ArgumentCursor::next() {
  if (index_ >= args_.size()) return false;
  const std::string_view arg = args_[index_++];
  inline_value_.reset();
  name_ = arg;
  if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
    name_ = arg.substr(0, eq);
    inline_value_ = arg.substr(eq + 1);
  }
  return true;
}

// Without an inline value, the following argument is taken and index_ moves past it, so next will
// not read it again as an option: "--out demo" yields "demo".
ErrorOr<std::string_view> ArgumentCursor::value() {
  if (inline_value_) return *inline_value_;
  if (index_ >= args_.size()) return Error::of(std::string(name_) + " needs a value");
  return std::string_view(args_[index_++]);
}

ErrorOr<void> ArgumentCursor::no_value() const {
  if (inline_value_) return Error::of(std::string(name_) + " takes no value");
  return {};
}

// argv[0] is skipped as the program's name; an argc of 0 gives an empty span instead of a negative
// size.
std::span<char* const> arguments_of(int argc, char** argv) {
  return std::span<char* const>(argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0));
}

// Matches whole arguments only, and scans every one, so "--out --help" still counts as a help
// request.
Request standard_request(std::span<char* const> args) {
  for (std::string_view arg : args) {
    if (arg == "-h" || arg == "--help") return Request::Help;
    if (arg == "--version") return Request::Version;
  }
  return Request::Run;
}

std::optional<int> answer_standard_request(const Program& program, std::span<char* const> args) {
  switch (standard_request(args)) {
    case Request::Help: return print_help(program);
    case Request::Version: return print_version(program);
    case Request::Run: break;
  }
  return std::nullopt;
}

int print_help(const Program& program) {
  std::fwrite(program.usage.data(), 1, program.usage.size(), stdout);
  return kExitOk;
}

namespace {
// GNU's layout, which help2man turns into the manual page's COPYRIGHT section.
constexpr const char* kLicenceNotice =
    "Copyright (C) 2026 Lumetta maintainers\n"
    "License GPL-3.0-or-later <https://gnu.org/licenses/gpl.html>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";
}  // namespace

int print_version(const Program& program) {
  std::printf("%.*s (Lumetta) %s\n%s", int(program.name.size()), program.name.data(), LUMETTA_VERSION,
              kLicenceNotice);
  return kExitOk;
}

// The name is printed twice, before the message and inside the hint.
int usage_error(const Program& program, const std::string& text) {
  const int n = int(program.name.size());
  std::fprintf(stderr, "%.*s: %s\nTry '%.*s --help'.\n", n, program.name.data(), text.c_str(), n, program.name.data());
  return kExitUsage;
}

int failure(const Program& program, const std::string& text) {
  std::fprintf(stderr, "%.*s: %s\n", int(program.name.size()), program.name.data(), text.c_str());
  return kExitFailure;
}

}  // namespace lumetta::tools
