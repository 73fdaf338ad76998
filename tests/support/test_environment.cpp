// Sets the environment a test program was built to run in, before main and
// before any library reads it: NAME=VALUE items parted by "|"; outside
// settings win.
#include <cstdlib>
#include <sstream>
#include <string>

#ifndef LUMETTA_TEST_ENVIRONMENT
#define LUMETTA_TEST_ENVIRONMENT ""
#endif

namespace {

const bool environment_set = [] {
  std::istringstream lines(LUMETTA_TEST_ENVIRONMENT);
  for (std::string line; std::getline(lines, line, '|');) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), /*overwrite=*/0);
  }
  return true;
}();

}  // namespace
