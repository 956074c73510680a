#pragma once
// Fake devices listen on loopback, serve each accepted connection on a
// thread of its own and collect finished connections as new ones come.
// Header-only, like the option parser next to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace toolconnections {

// A listening socket on `address` (a loopback one) at `port` (0: any free
// one), the port it got in `bound`; -1 when it cannot listen.
inline int ListenOnLoopback(int port, int *bound, const char *address = "127.0.0.1")
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(a.sin_port);
    return fd;
}

// The next connection, if one comes within `ms` (without Nagle's delay, so
// small answers go at once); -1 otherwise.
inline int AcceptWithin(int listenFd, int ms)
{
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    int fd = accept(listenFd, nullptr, nullptr);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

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

// Takes every connection out of `connections`, joins its thread and closes
// it. The caller has stopped accepting and made the threads end.
template <class Connection>
void JoinAndCloseAll(std::mutex &lock, std::vector<std::shared_ptr<Connection>> &connections)
{
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> guard(lock);
        all.swap(connections);
    }
    for (auto &c : all)
        if (c->thread.joinable()) c->thread.join();
    for (auto &c : all) {
        std::lock_guard<std::mutex> sending(c->sendLock);
        if (c->fd >= 0) close(c->fd);
        c->fd = -1;
    }
}

}  // namespace toolconnections
