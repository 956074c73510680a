/*
 * Counts the thread starts still to refuse in tests; TryStartThread asks ShouldFailForTest before
 * each start.
 */
#include "ThreadStart.h"

#include <atomic>

namespace {
std::atomic<int> g_failures{0};
}

void FailNextThreadStartsForTest(int count) { g_failures.store(count > 0 ? count : 0); }

namespace thread_start_detail {
bool ShouldFailForTest() {
    int left = g_failures.load(std::memory_order_relaxed);
    while (left > 0) {
        // A lost race reloads left, so no refusal is consumed twice.
        if (g_failures.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}
}  // namespace thread_start_detail
