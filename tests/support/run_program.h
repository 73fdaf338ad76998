// Runs a built program of ours as a user would, its output streams caught
// in files of a scratch folder: the tools' tests judge its exit code and
// words.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lumetta::testing {

struct RunResult {
  int exit_code = -1;  // -1: it did not start, or did not exit by itself
  std::string out;
  std::string err;
};

// The whole of a text file; "" when it cannot be read.
std::string read_text(const std::filesystem::path& file);

// `program` with `args`, in the caller's environment; waits for it.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& scratch);

}  // namespace lumetta::testing
