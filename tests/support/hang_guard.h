#pragma once

#include <chrono>
#include <functional>

namespace test {

// Runs `work` on its own thread and reports whether it ended within
// `limit`. A hang fails the test instead of blocking the whole program; the
// state a hung run uses must then be leaked by the caller.
bool finishesWithin(std::function<void()> work, std::chrono::seconds limit);

}  // namespace test
