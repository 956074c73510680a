#pragma once
// Fake devices serve each accepted connection on a thread of its own and
// collect finished connections as new ones come. Header-only, like the
// option parser next to it.
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace toolconnections {

// Adds `c` to `connections` and starts `serve(c)` on the connection's own
// thread; connections whose `done` is set are taken out, joined and closed.
// They are joined outside `lock`: a connection's last step takes that lock,
// so joining under it would wait forever.
template <class Connection, class Serve>
void AddAndCollect(std::mutex &lock, std::vector<std::shared_ptr<Connection>> &connections,
                   const std::shared_ptr<Connection> &c, Serve serve)
{
    std::vector<std::shared_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done.load()) {
                finished.push_back(*it);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        connections.push_back(c);
        c->thread = std::thread(serve, c);
    }
    for (auto &f : finished) {
        if (f->thread.joinable()) f->thread.join();
        std::lock_guard<std::mutex> sending(f->sendLock);
        close(f->fd);
        f->fd = -1;
    }
}

}  // namespace toolconnections
