// Feeds arbitrary bytes to what a part folder hands the program unchecked:
// its manifest (lumetta-song.json) and its file names. A manifest is taken
// or refused with a reason, never a crash, a hang or a file outside the
// song's folder; what is taken writes back to a manifest that reads the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "parts/part_names.h"
#include "parts/song_manifest.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_part_manifest: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  const std::filesystem::path folder = "/nonexistent-song-folder";
  auto manifest = lumetta::parts::parse_manifest(text, folder);
  if (manifest) {
    for (const auto& track : manifest.value().tracks)
      if (!lumetta::parts::stays_inside(folder, track.file)) fail("a file outside the song's folder was taken");
    auto again = lumetta::parts::parse_manifest(lumetta::parts::manifest_text(manifest.value()), folder);
    if (!again) fail("a manifest written back does not read again");
    if (again.value().tracks.size() != manifest.value().tracks.size()) fail("tracks lost when written back");
  } else if (manifest.error().why.empty()) {
    fail("refused without a reason");
  }
  // The same bytes as file names: split at newlines, named and guessed.
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == '\n') {
      names.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  const auto parts = lumetta::parts::part_names(names);
  if (parts.size() != names.size()) fail("a name lost");
  for (size_t i = 0; i < names.size(); ++i) (void)lumetta::parts::guess_role(parts[i], names[i]);
  return 0;
}
