// The process-wide notification centre: exact names, user info, synchronous
// delivery on the posting thread, and removal that is safe while another
// thread posts.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "NotificationCenter.h"
#include "Notifications.h"

TEST(NotificationCenter, DeliversByExactNameWithObjectAndUserInfoOnThePostingThread) {
    WQNotificationCenter nc;
    std::vector<std::string> seen;
    std::thread::id deliveredOn;
    DeviceParams received;
    nc.addObserver(WQNotificationName::NewPlayerStartLive, nullptr, [&](const WQNotification &n) {
        seen.push_back(n.name);
        deliveredOn = std::this_thread::get_id();
        ASSERT_TRUE(n.userInfo.has_value());
        received = *n.userInfo;
    });
    int lockFlag = -1;
    nc.addObserver("ChanngeUserLoginCheck", nullptr, [&](const WQNotification &n) {
        EXPECT_FALSE(n.userInfo.has_value());
        lockFlag = std::any_cast<int>(n.object);
    });

    nc.post("NewPlayerStartLiveNotification");  // the correctly spelt name is another name
    EXPECT_TRUE(seen.empty());

    // Post is synchronous, so the observer has set deliveredOn by the time join returns.
    std::thread poster([&] {
        nc.post("NewPlayerStartLiveNotificatinn", {}, DeviceParams{{kChannelNumber, int64_t{2}}, {kName, "A"}});
    });
    // The id is read before join, because a joined std::thread no longer reports its id.
    const auto posterId = poster.get_id();
    poster.join();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(deliveredOn, posterId);
    EXPECT_EQ(ParamInt(received, kChannelNumber), 2);
    EXPECT_EQ(ParamText(received, kName), "A");

    // The object travels as std::any and the observer reads it with any_cast<int>, which throws if
    // another type is posted.
    nc.post(WQNotificationName::ChanngeUserLoginCheck, std::any(1));
    EXPECT_EQ(lockFlag, 1);
}

TEST(NotificationCenter, RemovalByIdOrOwnerAndFromInsideACallback) {
    WQNotificationCenter nc;
    int a = 0, b = 0, self = 0;
    int ownerTag = 0;
    WQObserverId idA = nc.addObserver("N", nullptr, [&](const WQNotification &) { ++a; });
    // Two observers share the owner tag, so one post counts b twice and one removal by owner drops
    // both.
    nc.addObserver("N", &ownerTag, [&](const WQNotification &) { ++b; });
    nc.addObserver("N", &ownerTag, [&](const WQNotification &) { ++b; });
    WQObserverId selfId = 0;
    // selfId is captured by reference, so the callback sees the id assigned once addObserver
    // returns, not the 0 it started with.
    selfId = nc.addObserver("N", nullptr, [&](const WQNotification &) {
        ++self;
        nc.removeObserver(selfId);  // must not deadlock
        nc.post("Other");            // nested posts are fine
    });
    nc.post("N");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(self, 1);
    nc.removeObserver(idA);
    // After this, all four observers on "N" are gone (two by owner, one by id, one from inside its
    // own callback), so the next post changes no counter.
    nc.removeObserver(&ownerTag);
    nc.post("N");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(self, 1);
    EXPECT_EQ(nc.observerCount("N"), 0u);
}

// An owner removes itself and is destroyed while another thread keeps posting:
// after removeObserver returns its callback never runs again (under ASan a
// late call would be a use after free).
TEST(NotificationCenter, RemoveWhilePostingOnAnotherThreadNeverCallsAFreedObserver) {
    WQNotificationCenter nc;
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::thread poster([&] {
        while (!stop.load()) nc.post("Tick");
    });
    struct Owner {
        // The callback counts a delivery only when the sixteen sevens still sum to 112, so it
        // reads the owner's memory on every call.
        std::vector<int> data = std::vector<int>(16, 7);
        std::atomic<long> *counter;
    };
    for (int round = 0; round < 300; ++round) {
        auto owner = std::make_unique<Owner>();
        owner->counter = &delivered;
        Owner *raw = owner.get();
        WQObserverId id = nc.addObserver("Tick", raw, [raw](const WQNotification &) {
            long sum = 0;
            for (int v : raw->data) sum += v;
            raw->counter->fetch_add(sum == 112 ? 1 : 0);
            std::this_thread::yield();
        });
        std::this_thread::yield();
        // Odd rounds remove by id and even rounds by owner, so each of the 300 rounds tests one of
        // the two removal paths.
        if (round % 2)
            nc.removeObserver(id);
        else
            nc.removeObserver(static_cast<const void *>(raw));
        // The owner is freed right after removal, while the poster thread may be inside a delivery
        // of "Tick".
        owner.reset();
    }
    stop = true;
    poster.join();
    EXPECT_EQ(nc.observerCount("Tick"), 0u);
}

TEST(NotificationCenter, DefaultCenterIsOneObjectForTheProcess) {
    // Two calls must return the same object.
    EXPECT_EQ(&WQNotificationCenter::defaultCenter(), &WQNotificationCenter::defaultCenter());
}
