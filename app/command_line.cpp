/*
 * Turns the program's arguments into a CommandLine, and prints that line's text with the matching
 * exit status. The result is either a Start with an optional folder, or ready-made help, version
 * or complaint text. The argv overload drops the program name and hands the rest to the vector
 * overload. answer_without_starting reads only the action and the text. Help outranks version, and
 * both outrank a complaint, whatever order the arguments came in.
 */
#include "app/command_line.h"

#include <cstdio>

#ifndef LUMETTA_VERSION
// Used for the version text when the build defines no version string.
#define LUMETTA_VERSION "unknown"
#endif

namespace lumetta {

namespace {

constexpr std::string_view kProgram = "lumetta-player";

// help2man builds the manual page from this text: keep its "Usage:" line
// and the option list in the GNU layout.
constexpr std::string_view kHelp =
    "Usage: lumetta-player [OPTION]... [FOLDER]\n"
    "Plays multi-track song recordings: pick a song, switch singers on and\n"
    "place each of them left, centre or right on the stage.\n"
    "\n"
    "The first window asks for the data folder that holds the songs' WAV\n"
    "files; FOLDER fills it in, and OK still has to be pressed. Each song's\n"
    "lyrics file is read from the current directory. FOLDER may also be a\n"
    "folder of part files (one file per voice, MP3, WAV, FLAC, Ogg or Opus):\n"
    "one song, or a folder whose subfolders are songs.\n"
    "\n"
    "  -h, --help       show this help and exit\n"
    "      --version    show the version and exit\n"
    "\n"
    "Keys in the player window: Space plays or stops; 1-9 and 0 switch\n"
    "singers 1-10 on or off.\n";

// GNU's layout, which help2man turns into the manual page's COPYRIGHT section.
constexpr std::string_view kLicenceNotice =
    "Copyright (C) 2026 Lumetta maintainers\n"
    "License GPL-3.0-or-later <https://gnu.org/licenses/gpl.html>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

}  // namespace

CommandLine parse_command_line(const std::vector<std::string_view>& args) {
  CommandLine line;
  std::string complaint;
  // Once "--" is seen, every later argument counts as a folder name. For example, {"--", "-h"}
  // gives Start with folder "-h".
  bool options_ended = false;
  bool wants_help = false;
  bool wants_version = false;
  for (std::string_view arg : args) {
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && (arg == "--help" || arg == "-h")) {
      wants_help = true;
    } else if (!options_ended && arg == "--version") {
      wants_version = true;
    } else if (!options_ended && arg.size() > 1 && arg.front() == '-') {
      // Only the first complaint is kept. For example, {"-x", "a", "b"} reports unknown option
      // '-x', not the second folder.
      if (complaint.empty()) complaint = "unknown option '" + std::string(arg) + "'";
    } else if (line.folder) {
      if (complaint.empty()) complaint = "give one folder, not both '" + *line.folder + "' and '" + std::string(arg) + "'";
    } else {
      line.folder = std::string(arg);
    }
  }
  // Parsing never stops early, so "--bogus --help" still ends as Help.
  if (wants_help) {
    line.action = CommandLine::Action::Help;
    line.text = std::string(kHelp);
  } else if (wants_version) {
    line.action = CommandLine::Action::Version;
    line.text = std::string(kProgram) + " " + LUMETTA_VERSION + "\n" + std::string(kLicenceNotice);
  } else if (!complaint.empty()) {
    line.action = CommandLine::Action::BadArguments;
    line.text = std::string(kProgram) + ": " + complaint + "\nTry '" + std::string(kProgram) + " --help'.\n";
  }
  // Any action but Start drops the folder, so callers only ever see a folder alongside Start.
  if (line.action != CommandLine::Action::Start) line.folder.reset();
  return line;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_command_line(args);
}

std::optional<int> answer_without_starting(const CommandLine& line) {
  switch (line.action) {
    case CommandLine::Action::Start:
      return std::nullopt;
    case CommandLine::Action::Help:
    case CommandLine::Action::Version:
      std::fwrite(line.text.data(), 1, line.text.size(), stdout);
      // A failed flush of stdout turns the status into 1 instead of kExitOk.
      return std::fflush(stdout) == 0 ? kExitOk : 1;
    case CommandLine::Action::BadArguments:
      std::fwrite(line.text.data(), 1, line.text.size(), stderr);
      return kExitUsage;
  }
  // Reached only for a value outside the enum's four enumerators.
  return std::nullopt;
}

}  // namespace lumetta
