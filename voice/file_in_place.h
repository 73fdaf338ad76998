// Writing a small file whole or not at all, for the voice layer's stores.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error_or.h"

namespace lumetta::voice {

// Writes `bytes` into `temporary` (beside `path`, on the same file system),
// then renames it over `path`: a reader never sees half a file, and a failed
// write leaves the old one. Errors name the file and why.
ErrorOr<void> write_file_in_place(const std::filesystem::path& path, const std::filesystem::path& temporary,
                                  std::string_view bytes);

}  // namespace lumetta::voice
