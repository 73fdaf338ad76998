/*
 * Checks `done` against the steady clock, sleeping 2 ms between checks, and gives up once the
 * deadline has passed.
 */
#include "tests/support/wait_until.h"

#include <thread>

namespace lumetta::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace lumetta::testing
