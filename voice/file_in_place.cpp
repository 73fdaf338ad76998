/*
 * Writes the bytes to a temporary file, then renames it over the target. On either failure the
 * temporary is removed and the Error names the file that failed.
 */
#include "voice/file_in_place.h"

#include <fstream>
#include <string>

namespace lumetta::voice {

ErrorOr<void> write_file_in_place(const std::filesystem::path& path, const std::filesystem::path& temporary,
                                  std::string_view bytes) {
  std::error_code ec;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::filesystem::remove(temporary, ec);
      return Error::at(temporary.string(), "cannot be written");
    }
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    // Taken before the remove below, which reuses and overwrites ec.
    const std::string why = ec.message();
    std::filesystem::remove(temporary, ec);
    return Error::at(path.string(), "cannot be put in place (" + why + ")");
  }
  return {};
}

}  // namespace lumetta::voice
