/*
 * Starts a program directly with posix_spawn, with no shell in between, and sends its standard
 * output and error to two files in the scratch folder. It then waits for the program to end and
 * reads both files back into a RunResult.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// The caller's own environment, handed on unchanged to the spawned program.
extern char** environ;

namespace lumetta::testing {
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& scratch) {
  const std::filesystem::path out_file = scratch / "stdout.txt", err_file = scratch / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC empties a file left by an earlier run in the same folder, so each result holds only
  // this run's output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  RunResult result;
  // If the spawn fails, nothing is waited for and exit_code keeps its -1.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = read_text(out_file);
  result.err = read_text(err_file);
  return result;
}

}  // namespace lumetta::testing
