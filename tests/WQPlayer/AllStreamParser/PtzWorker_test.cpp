#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PtzWorker.h"
#include "ThreadStart.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the callables "sent", in order, with the time each was sent.
struct Wire {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> sent;
    std::vector<Clock::time_point> at;

    PtzWorker::Send Sender(std::string what) {
        return [this, what] {
            std::lock_guard<std::mutex> l(lock);
            sent.push_back(what);
            at.push_back(Clock::now());
            changed.notify_all();
        };
    }
    // Waits (bounded) until `n` messages were sent.
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::seconds(20), [&] { return sent.size() >= n; });
    }
    std::vector<std::string> Sent() {
        std::lock_guard<std::mutex> l(lock);
        return sent;
    }
    size_t IndexOf(const std::string &what) {
        std::lock_guard<std::mutex> l(lock);
        for (size_t i = 0; i < sent.size(); ++i)
            if (sent[i] == what) return i;
        return sent.size();
    }
};

TEST(PtzWorkerTest, CommandsKeepTheirOrderAndEachStopFollowsItsDelay) {
    Wire wire;
    PtzWorker worker;
    const int delayMs = 30;
    const Clock::time_point posted = Clock::now();
    // Each request keeps the arguments it was made with.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(worker.Post(wire.Sender("cmd" + std::to_string(i)), wire.Sender("stop" + std::to_string(i)), delayMs));
    ASSERT_TRUE(worker.Post(wire.Sender("once")));
    ASSERT_TRUE(wire.WaitFor(11));
    const std::vector<std::string> sent = wire.Sent();
    size_t previous = 0;
    for (int i = 0; i < 5; ++i) {
        size_t command = wire.IndexOf("cmd" + std::to_string(i));
        size_t stop = wire.IndexOf("stop" + std::to_string(i));
        ASSERT_LT(command, sent.size());
        ASSERT_LT(stop, sent.size());
        EXPECT_LT(command, stop) << i;
        if (i > 0) {
            EXPECT_LT(previous, command) << "commands out of order";
        }
        previous = command;
        // Never early (a lower bound only: a loaded machine may be late).
        EXPECT_GE(wire.at[stop] - wire.at[command], std::chrono::milliseconds(delayMs));
    }
    EXPECT_LT(wire.IndexOf("cmd4"), wire.IndexOf("once"));
    // The stops came in request order too, all after their delay from posting.
    for (int i = 1; i < 5; ++i)
        EXPECT_LT(wire.IndexOf("stop" + std::to_string(i - 1)), wire.IndexOf("stop" + std::to_string(i)));
    EXPECT_GE(wire.at[wire.IndexOf("stop0")] - posted, std::chrono::milliseconds(delayMs));
}

TEST(PtzWorkerTest, StopAndDestructionSendEverythingOwedAndJoin) {
    // Stops due in an hour: only Stop (or destruction) can have sent them.
    const int hourMs = 3600 * 1000;
    for (bool byDestruction : {false, true}) {
        SCOPED_TRACE(byDestruction ? "destruction" : "Stop");
        auto wire = std::make_shared<Wire>();
        // A command that blocks until released, so the later requests are
        // still queued when the worker is stopped.
        std::mutex gate;
        std::unique_lock<std::mutex> held(gate);
        auto worker = std::make_unique<PtzWorker>();
        ASSERT_TRUE(worker->Post(
            [&gate, wire] {
                std::lock_guard<std::mutex> wait(gate);
                wire->Sender("cmd0")();
            },
            wire->Sender("stop0"), hourMs));
        ASSERT_TRUE(worker->Post(wire->Sender("cmd1"), wire->Sender("stop1"), hourMs));
        ASSERT_TRUE(worker->Post(wire->Sender("cmd2")));
        held.unlock();
        if (byDestruction)
            worker.reset();
        else
            worker->Stop();
        // Joined: everything was sent before Stop returned, each command
        // before its stop, the commands in order.
        std::vector<std::string> sent = wire->Sent();
        ASSERT_EQ(5u, sent.size());
        EXPECT_LT(wire->IndexOf("cmd0"), wire->IndexOf("stop0"));
        EXPECT_LT(wire->IndexOf("cmd1"), wire->IndexOf("stop1"));
        EXPECT_LT(wire->IndexOf("cmd0"), wire->IndexOf("cmd1"));
        EXPECT_LT(wire->IndexOf("cmd1"), wire->IndexOf("cmd2"));
        if (!byDestruction) {
            // Usable again after Stop.
            ASSERT_TRUE(worker->Post(wire->Sender("again")));
            worker->Stop();
            EXPECT_EQ("again", wire->Sent().back());
        }
    }
}

TEST(PtzWorkerTest, AThreadThatCannotStartFailsThatRequestOnly) {
    Wire wire;
    PtzWorker worker;
    FailNextThreadStartsForTest(1);
    EXPECT_FALSE(worker.Post(wire.Sender("lost"), wire.Sender("lost stop"), 10));
    EXPECT_TRUE(worker.Post(wire.Sender("cmd"), wire.Sender("stop"), 10));
    worker.Stop();
    EXPECT_EQ((std::vector<std::string>{"cmd", "stop"}), wire.Sent());
}

}  // namespace
