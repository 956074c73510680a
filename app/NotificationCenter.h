#pragma once
// The process-wide notification centre through which the application's views
// talk to each other (names in Notifications.h).
//
//   auto &nc = WQNotificationCenter::defaultCenter();
//   WQObserverId id = nc.addObserver(WQNotificationName::StopDeviceLive, this,
//       [this](const WQNotification &n) { ... n.userInfo ... });
//   nc.post(WQNotificationName::StopDeviceLive);                 // no object, no user info
//   nc.post(WQNotificationName::NewDeviceStartLive, {}, params); // user info
//   nc.removeObserver(id);      // or nc.removeObserver(this) for all of an owner
//
// Delivery is synchronous on the posting thread, in registration order. The
// centre is thread-safe: observers may be added, removed and posted to from
// any thread. Once removeObserver returns, that observer's callback is not
// running on any other thread and will not be called again, so an owner may
// remove itself in its destructor while another thread posts. (A callback may
// remove observers, itself included, or post further notifications.)
#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DeviceParams.h"

struct WQNotification {
    std::string name;
    // What the poster passes as object: e.g. an int for "ChanngeUserLoginCheck"
    // (1 lock on, 0 off), an int tag for the layout buttons, a recording record.
    std::any object;
    // The user-info map; nullopt when the poster gave none.
    std::optional<DeviceParams> userInfo;
};

using WQObserverId = uint64_t;
using WQNotificationCallback = std::function<void(const WQNotification &)>;

class WQNotificationCenter {
public:
    static WQNotificationCenter &defaultCenter();

    // name empty: every notification. owner: any tag for removeObserver(owner),
    // may be null.
    WQObserverId addObserver(const std::string &name, const void *owner, WQNotificationCallback callback);
    void removeObserver(WQObserverId id);
    // Removes every observer registered with this owner.
    void removeObserver(const void *owner);

    void post(const std::string &name, std::any object = std::any(),
              std::optional<DeviceParams> userInfo = std::nullopt);
    void post(const WQNotification &notification);

    // Number of observers of a name (tests).
    size_t observerCount(const std::string &name) const;

    WQNotificationCenter() = default;
    WQNotificationCenter(const WQNotificationCenter &) = delete;
    WQNotificationCenter &operator=(const WQNotificationCenter &) = delete;

private:
    struct Entry;
    void removeEntries(std::vector<std::shared_ptr<Entry>> entries);

    mutable std::mutex _lock;
    std::condition_variable _idle;
    std::vector<std::shared_ptr<Entry>> _entries;
    WQObserverId _nextId = 1;
};
