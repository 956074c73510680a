/*
 * Keeps observers as shared Entry records in one list guarded by _lock. post copies the matching
 * entries under the lock, then calls each callback with the lock released, recording the calling
 * thread in the entry's running list for the length of the call. removeObserver collects entries
 * by id or by owner and hands them to removeEntries with the lock held. removeEntries marks them
 * removed, erases them, and then waits on _idle until no other thread is inside one of their
 * callbacks.
 */
#include "NotificationCenter.h"

#include <algorithm>
#include <thread>

// Held through shared_ptr so that a post's copied target list keeps an entry alive after removal
// has erased it from _entries; the removed flag is what makes post skip it.
struct WQNotificationCenter::Entry {
    WQObserverId id = 0;
    std::string name;
    const void *owner = nullptr;
    WQNotificationCallback callback;
    bool removed = false;
    // Threads currently inside the callback (one element per active call).
    std::vector<std::thread::id> running;
};

WQNotificationCenter &WQNotificationCenter::defaultCenter() {
    static WQNotificationCenter center;
    return center;
}

WQObserverId WQNotificationCenter::addObserver(const std::string &name, const void *owner,
                                               WQNotificationCallback callback) {
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->owner = owner;
    entry->callback = std::move(callback);
    std::lock_guard<std::mutex> guard(_lock);
    // Ids are handed out under the lock, starting at 1 and rising, so two observers never get the
    // same id.
    entry->id = _nextId++;
    _entries.push_back(entry);
    return entry->id;
}

// Takes the list by value, so the caller's vector is moved in and stays valid during the wait.
void WQNotificationCenter::removeEntries(std::vector<std::shared_ptr<Entry>> entries) {
    // Called with _lock held through the unique_lock below.
    std::unique_lock<std::mutex> guard(_lock, std::adopt_lock);
    for (auto &e : entries) {
        e->removed = true;
        _entries.erase(std::remove(_entries.begin(), _entries.end(), e), _entries.end());
    }
    // Wait until no other thread is inside one of these callbacks. Calls on
    // this thread (a callback removing itself) are not waited for.
    const auto self = std::this_thread::get_id();
    // wait unlocks _lock while it sleeps, so a posting thread can finish its callback, erase its
    // id from running and call notify_all. If thread A is inside the callback when thread B
    // removes the observer, B returns only after A has left it.
    _idle.wait(guard, [&] {
        for (auto &e : entries)
            for (auto id : e->running)
                if (id != self) return false;
        return true;
    });
    // release drops ownership without unlocking, so _lock is still held here and the caller's
    // unlock() balances its lock().
    guard.release();
}

void WQNotificationCenter::removeObserver(WQObserverId id) {
    // Locked by hand rather than with a guard, because removeEntries adopts this lock and hands it
    // back still held.
    _lock.lock();
    std::vector<std::shared_ptr<Entry>> found;
    for (auto &e : _entries)
        if (e->id == id) found.push_back(e);
    removeEntries(std::move(found));
    _lock.unlock();
}

void WQNotificationCenter::removeObserver(const void *owner) {
    _lock.lock();
    std::vector<std::shared_ptr<Entry>> found;
    for (auto &e : _entries)
        if (e->owner == owner) found.push_back(e);
    removeEntries(std::move(found));
    _lock.unlock();
}

void WQNotificationCenter::post(const std::string &name, std::any object,
                                std::optional<DeviceParams> userInfo) {
    WQNotification n;
    n.name = name;
    n.object = std::move(object);
    n.userInfo = std::move(userInfo);
    post(n);
}

void WQNotificationCenter::post(const WQNotification &notification) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (auto &e : _entries)
            if (e->name.empty() || e->name == notification.name) targets.push_back(e);
    }
    const auto self = std::this_thread::get_id();
    for (auto &e : targets) {
        {
            std::lock_guard<std::mutex> guard(_lock);
            // Rechecked under the lock: an observer removed after the copy was taken is skipped.
            // That includes one removed by an earlier callback in this same post.
            if (e->removed) continue;
            // A thread can be listed more than once when posts nest; each erase below removes only
            // one occurrence.
            e->running.push_back(self);
        }
        // On an exception the thread's marker is cleared and waiters are woken before rethrowing,
        // otherwise a remover on another thread would wait for ever. The remaining targets are not
        // called.
        try {
            e->callback(notification);
        } catch (...) {
            std::lock_guard<std::mutex> guard(_lock);
            e->running.erase(std::find(e->running.begin(), e->running.end(), self));
            _idle.notify_all();
            throw;
        }
        std::lock_guard<std::mutex> guard(_lock);
        e->running.erase(std::find(e->running.begin(), e->running.end(), self));
        _idle.notify_all();
    }
}

size_t WQNotificationCenter::observerCount(const std::string &name) const {
    std::lock_guard<std::mutex> guard(_lock);
    // Counts exact name matches only; catch-all observers (empty name) are counted only when name
    // is empty.
    return static_cast<size_t>(std::count_if(_entries.begin(), _entries.end(),
                                             [&](const std::shared_ptr<Entry> &e) { return e->name == name; }));
}
