#pragma once
// Test helper: waiting on a condition with a bounded deadline instead of sleeping and hoping.

#include <chrono>
#include <functional>

namespace tndl::testing {

// Looks at `condition` every few milliseconds until it holds (true) or `timeout` ran out
// (false).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tndl::testing
