// A part's name and role, guessed from file names alone: the name is what
// sets a file apart from the song's other files, the role comes from a table
// of words in several languages. Nothing here asks the user; a manifest
// (song_manifest.h) overrides any guess.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumetta::parts {

enum class PartRole {
  Voice,          // one part of the singing: takes a singer's row
  Accompaniment,  // piano, backing, minus-one: takes the accompaniment boxes
  FullMix,        // everything together: what the other parts are lined up against
};

std::string_view role_name(PartRole role);  // "voice", "accompaniment", "full mix"

struct RoleGuess {
  PartRole role = PartRole::Voice;
  bool known = false;        // a word of the table matched; otherwise a voice is assumed
  bool predominant = false;  // "part predominant": the part on one side of a stereo file, the rest on the other
  std::string word;          // the word that decided, for the import dialog and tests
};

// The names of a song's parts, in the order of `file_names`: each file's
// name less its extension, less a leading track number that every file has,
// less the prefix and suffix all the files share (cut only where a word ends).
// A name that would be left empty keeps its whole stem; underscores
// become spaces; names that would be alike keep their whole file names.
std::vector<std::string> part_names(std::span<const std::string> file_names);

// The role from the part's name (as part_names gives it); the predominant mark
// from the whole file name, since a suffix every file shares ("... Predominant")
// is cut from the names.
RoleGuess guess_role(std::string_view part_name, std::string_view file_name);

}  // namespace lumetta::parts
