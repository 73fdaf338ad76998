// Waiting in a test for something another thread does, without a blind sleep.
#pragma once

#include <chrono>
#include <functional>

namespace lumetta::testing {

// Polls `done` every 2 ms until it holds (true) or `timeout` passes (false).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace lumetta::testing
