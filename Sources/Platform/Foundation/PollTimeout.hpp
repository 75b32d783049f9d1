#pragma once
// The timeout poll() takes to wait until a deadline.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace hushwall {

// Whole milliseconds until `deadline`, rounded up so that a wait does not
// end just before it; 0 once it passed; -1 (no end) for time_point::max().
inline int pollTimeoutUntil(std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left + 1, INT32_MAX));
}

}  // namespace hushwall
