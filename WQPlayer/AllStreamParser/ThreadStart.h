#pragma once
// Starting a std::thread without letting a system that has no thread left
// end the process: std::thread's constructor throws std::system_error then,
// and an uncaught throw on a player or parser thread would terminate.
//
//     if (!TryStartThread(m_thread, [this] { Loop(); })) { status 3; return 0; }
//
// `thread` must not be joinable (join or detach the previous one first). On
// failure it is left empty and false is returned: the caller reports a failure
// of that one operation.
#include <system_error>
#include <thread>
#include <utility>

// Tests: the next `count` starts through TryStartThread fail as if the system
// refused them. 0 (the default) lets every start through.
void FailNextThreadStartsForTest(int count);

namespace thread_start_detail {
bool ShouldFailForTest();
}

template <typename Fn>
bool TryStartThread(std::thread &thread, Fn &&fn) {
    if (thread_start_detail::ShouldFailForTest()) return false;
    try {
        thread = std::thread(std::forward<Fn>(fn));
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}
