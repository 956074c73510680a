// The sync thread of each file system that holds recordings: its rounds,
// the way it syncs (one syncfs, or file by file), and what members wait for.
#include "MP4DiskSync.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <thread>
#include <vector>

#include "MP4FileSystem.h"
#include "ThreadStart.h"
#include "WQLog.h"

using Clock = std::chrono::steady_clock;

struct MP4DiskSync::Member::State {
    ~State() {
        MP4FileSystem &fs = MP4Fs();
        if (partFd >= 0) fs.close(partFd);
        if (logFd >= 0) fs.close(logFd);
    }
    // The member's own descriptors: the recording may close its own at any
    // time, these stay valid as long as a sync may use them.
    int partFd = -1, logFd = -1;
    std::atomic<uint64_t> partWritten{0}, logWritten{0};
    // The service's lock guards these.
    Marks marks;
    // A sync of its files failed once: the kernel may have dropped the
    // pages it could not write and will not report it again, so no later
    // success proves anything about them.
    bool failed = false;
    // The last round that took its files (0: none yet): a wait for it ends
    // once that round completed. No round after `lastRound` takes them
    // (lastSyncOfFiles; 0 once they were let go, releaseFiles).
    uint64_t lastTaken = 0;
    uint64_t lastRound = UINT64_MAX;
};

namespace {

struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    std::map<dev_t, std::shared_ptr<MP4DiskSync::Service>> services;
    int running = 0;
    std::atomic<int64_t> intervalMs{MP4DiskSync::kDefaultIntervalMs};
    // Changes with every SetIntervalMs: a waiting sync thread works out its
    // next sync again.
    std::atomic<uint64_t> intervalChanges{0};
};

// Never destroyed: a sync thread may still end while statics are torn down.
Registry &Reg() {
    static Registry *r = new Registry;
    return *r;
}

// The names in a folder made durable. False when the folder cannot be
// opened or its sync fails: the names then do not count as durable.
bool SyncFolderChecked(const std::string &folder) {
    MP4FileSystem &fs = MP4Fs();
    const int fd = fs.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fs.fsync(fd) == 0;
    const int err = errno;
    fs.close(fd);
    errno = err;
    return ok;
}

// Local block file systems whose syncfs writes back every file's data and
// names and ends with a cache flush (f_type, from linux/magic.h).
struct KnownKind {
    unsigned long type;
    const char *name;
};
constexpr KnownKind kSyncfsKinds[] = {
    {0xEF53, "ext4"},          // EXT4_SUPER_MAGIC (ext2 and ext3 too)
    {0x58465342, "XFS"},       // XFS_SUPER_MAGIC
    {0x9123683E, "btrfs"},     // BTRFS_SUPER_MAGIC
};
// Others worth naming in the log; all of them are synced file by file.
constexpr KnownKind kOtherKinds[] = {
    {0x65735546, "FUSE"},      // FUSE_SUPER_MAGIC: ntfs-3g, exfat-fuse, sshfs...
    {0x4d44, "vfat"},          // MSDOS_SUPER_MAGIC
    {0x2011BAB0, "exFAT"},     // EXFAT_SUPER_MAGIC
    {0x5346544e, "NTFS"},      // NTFS_SB_MAGIC (ntfs3)
    {0x6969, "NFS"},           // NFS_SUPER_MAGIC
    {0xFF534D42, "CIFS"},      // CIFS_SUPER_MAGIC
    {0xFE534D42, "SMB2"},      // SMB2_SUPER_MAGIC
    {0x01021994, "tmpfs"},     // TMPFS_MAGIC
    {0x794c7630, "overlay"},   // OVERLAYFS_SUPER_MAGIC
};

// Linux reports write-back errors through syncfs from 5.8 on; before, a
// syncfs that lost a write could still return 0.
bool KernelReportsSyncfsErrors() {
    struct utsname name;
    if (MP4Fs().uname(&name) != 0) return false;
    int major = 0, minor = 0;
    if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
}

}  // namespace

bool MP4DiskSync::SyncfsHonoured(int fd, std::string *kind) {
    struct statfs st;
    if (MP4Fs().fstatfs(fd, &st) != 0) {
        if (kind) *kind = std::string("unknown (") + std::strerror(errno) + ")";
        return false;
    }
    const unsigned long type = (unsigned long)(st.f_type) & 0xFFFFFFFFul;
    for (const KnownKind &k : kSyncfsKinds) {
        if (k.type != type) continue;
        const bool reports = KernelReportsSyncfsErrors();
        if (kind) *kind = std::string(k.name) + (reports ? "" : " (a kernel before 5.8)");
        return reports;
    }
    if (kind) {
        char text[32];
        std::snprintf(text, sizeof text, "f_type 0x%lx", type);
        *kind = text;
        for (const KnownKind &k : kOtherKinds)
            if (k.type == type) *kind = k.name;
    }
    return false;
}

class MP4DiskSync::Service {
public:
    Service(dev_t dev, bool useSyncfs, std::string kind)
        : m_dev(dev), m_lastBegan(Clock::now()), m_useSyncfs(useSyncfs), m_kind(std::move(kind)) {}

    void run(const std::shared_ptr<Service> &self);

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Member::State>> members;
    std::map<std::string, uint64_t> folderAsked;    // the latest ticket a folder was asked for with
    std::map<std::string, uint64_t> folderDone;     // the latest sync that made it durable
    std::map<std::string, uint64_t> folderFailed;   // the latest sync that failed it
    uint64_t started = 0, completed = 0;
    bool soon = false;      // someone waits: no need to wait for the interval

    // Waits until the last round that took `state`'s files (if any) has
    // completed: the one under way, if it took them.
    void waitForRoundOf(std::unique_lock<std::mutex> &g, const Member::State &state) {
        const uint64_t number = state.lastTaken;
        if (number) changed.wait(g, [&] { return completed >= number; });
    }

private:
    void round(std::unique_lock<std::mutex> &g);
    // When the next sync is due: an interval after the last one began, or
    // at once when that one took longer than the interval.
    Clock::time_point due() const {
        return m_atOnce ? Clock::now() : m_lastBegan + std::chrono::milliseconds(Reg().intervalMs.load());
    }
    dev_t m_dev;
    Clock::time_point m_lastBegan;
    bool m_atOnce = false;
    bool m_toldFallback = false;
    const bool m_useSyncfs;
    const std::string m_kind;
};

void MP4DiskSync::Service::run(const std::shared_ptr<Service> &self) {
    Registry &reg = Reg();
    // Once per file system, when its first recording begins.
    if (m_useSyncfs)
        WQLog("recordings on %s: made durable with one syncfs for all of them", m_kind.c_str());
    else
        WQLog("recordings on %s: made durable file by file (fdatasync), since its syncfs is not known to "
              "make file data durable",
              m_kind.c_str());
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        if (members.empty()) {
            // The last recording on this file system is gone: the thread ends,
            // unless one joined meanwhile (Join holds the registry's lock).
            g.unlock();
            std::lock_guard<std::mutex> r(reg.lock);
            g.lock();
            if (members.empty()) {
                auto it = reg.services.find(m_dev);
                if (it != reg.services.end() && it->second == self) reg.services.erase(it);
                --reg.running;
                changed.notify_all();
                reg.changed.notify_all();
                return;
            }
            continue;
        }
        // The interval may change meanwhile: SetIntervalMs wakes the thread,
        // and the next sync's time is worked out again.
        const uint64_t changes = reg.intervalChanges.load();
        changed.wait_until(g, due(), [&] { return soon || members.empty() || reg.intervalChanges.load() != changes; });
        if (members.empty()) continue;
        if (!soon && Clock::now() < due()) continue;
        round(g);
    }
}

void MP4DiskSync::Service::round(std::unique_lock<std::mutex> &g) {
    const uint64_t number = ++started;
    soon = false;
    struct Snap {
        std::shared_ptr<Member::State> state;
        uint64_t part, log;
        bool ok;
    };
    std::vector<Snap> snaps;
    snaps.reserve(members.size());
    for (const auto &m : members) {
        if (number > m->lastRound) continue;
        m->lastTaken = number;
        // Published after each write: what is read now reached the kernel
        // before this sync begins.
        snaps.push_back({m, m->partWritten.load(std::memory_order_acquire),
                         m->logWritten.load(std::memory_order_acquire), false});
    }
    std::vector<std::string> folders;
    for (const auto &f : folderAsked)
        if (f.second <= number && folderDone[f.first] < f.second) folders.push_back(f.first);
    const Clock::time_point began = Clock::now();
    g.unlock();

    MP4FileSystem &fs = MP4Fs();
    bool all = false;
    int syncfsError = 0;
    if (m_useSyncfs) {
        // Any descriptor of the file system will do: a member's file, or a
        // folder asked for when every member has let its files go.
        int fd = snaps.empty() ? -1 : snaps.front().state->partFd;
        int own = -1;
        if (fd < 0 && !folders.empty())
            fd = own = fs.open(folders.front().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        all = fd >= 0 ? fs.syncfs(fd) == 0 : snaps.empty() && folders.empty();
        syncfsError = all ? 0 : errno;
        if (own >= 0) fs.close(own);
    }
    std::vector<bool> folderOk(folders.size(), all);
    int fallbackError = 0;
    if (all) {
        for (Snap &s : snaps) s.ok = true;
    } else {
        // One call per file: slower on the disk, but each member is told
        // only what really became durable.
        for (Snap &s : snaps) {
            s.ok = fs.fdatasync(s.state->partFd) == 0 && (s.state->logFd < 0 || fs.fdatasync(s.state->logFd) == 0);
            if (!s.ok && !fallbackError) fallbackError = errno;
        }
        for (size_t i = 0; i < folders.size(); ++i) {
            folderOk[i] = SyncFolderChecked(folders[i]);
            if (!folderOk[i] && !fallbackError) fallbackError = errno;
        }
    }

    g.lock();
    for (Snap &s : snaps) {
        if (!s.ok) s.state->failed = true;
        if (s.ok && !s.state->failed) s.state->marks = Marks{s.part, s.log, number};
    }
    g.unlock();
    // The members that left meanwhile close their descriptors here, before
    // the sync counts as over: a recording that waited for it is then sure
    // nothing of it is used any more.
    snaps.clear();
    const bool tellFallback = m_useSyncfs && !all && !m_toldFallback;
    if (tellFallback) m_toldFallback = true;
    // Logged with no lock held: a stalled log must not hold up a writer.
    if (tellFallback)
        WQLog("syncfs on the record disk (%s) failed (%s): syncing each recording's files instead", m_kind.c_str(),
              std::strerror(syncfsError));
    if (fallbackError) WQLog("a recording's files were not made durable: %s", std::strerror(fallbackError));
    g.lock();
    for (size_t i = 0; i < folders.size(); ++i) (folderOk[i] ? folderDone : folderFailed)[folders[i]] = number;
    completed = number;
    // A sync that took longer than the interval is followed by the next at once.
    m_lastBegan = began;
    m_atOnce = Clock::now() - began >= std::chrono::milliseconds(Reg().intervalMs.load());
    changed.notify_all();
}

// ------------------------------------------------------------------ Member

MP4DiskSync::Member::~Member() { leave(); }

void MP4DiskSync::Member::leave() {
    if (!m_service || m_left) return;
    m_left = true;
    std::lock_guard<std::mutex> g(m_service->lock);
    auto &ms = m_service->members;
    for (auto it = ms.begin(); it != ms.end(); ++it) {
        if (*it == m_state) {
            ms.erase(it);
            break;
        }
    }
    m_service->changed.notify_all();
}

void MP4DiskSync::Member::wrote(uint64_t partBytes, uint64_t logBytes) {
    m_state->partWritten.store(partBytes, std::memory_order_release);
    m_state->logWritten.store(logBytes, std::memory_order_release);
}

MP4DiskSync::Marks MP4DiskSync::Member::durable() const {
    std::lock_guard<std::mutex> g(m_service->lock);
    return m_state->marks;
}

uint64_t MP4DiskSync::Member::nextSync(bool soon) {
    std::lock_guard<std::mutex> g(m_service->lock);
    if (soon) {
        m_service->soon = true;
        m_service->changed.notify_all();
    }
    return m_service->started + 1;
}

uint64_t MP4DiskSync::Member::askFolder(const std::string &folder) {
    std::lock_guard<std::mutex> g(m_service->lock);
    const uint64_t ticket = m_service->started + 1;
    uint64_t &asked = m_service->folderAsked[folder];
    if (asked < ticket) asked = ticket;
    return ticket;
}

bool MP4DiskSync::Member::reached(uint64_t ticket) const {
    std::lock_guard<std::mutex> g(m_service->lock);
    return m_service->completed >= ticket;
}

bool MP4DiskSync::Member::folderDurable(const std::string &folder, uint64_t ticket) const {
    std::lock_guard<std::mutex> g(m_service->lock);
    auto it = m_service->folderDone.find(folder);
    return it != m_service->folderDone.end() && it->second >= ticket;
}

bool MP4DiskSync::Member::waitDurable(uint64_t ticket, uint64_t partBytes, uint64_t logBytes) {
    Service &s = *m_service;
    std::unique_lock<std::mutex> g(s.lock);
    if (s.completed < ticket) {
        // A sync under way that began before the ticket asks for the next
        // at once; one that covers it needs nothing more.
        if (s.started < ticket) {
            s.soon = true;
            s.changed.notify_all();
        }
        s.changed.wait(g, [&] { return s.completed >= ticket; });
    }
    return m_state->marks.part >= partBytes && m_state->marks.log >= logBytes;
}

bool MP4DiskSync::Member::waitFolder(const std::string &folder, uint64_t ticket) {
    Service &s = *m_service;
    std::unique_lock<std::mutex> g(s.lock);
    auto done = [&] { return s.folderDone[folder] >= ticket; };
    auto failed = [&] { return s.folderFailed[folder] >= ticket; };
    if (!done() && !failed()) {
        if (s.started < ticket) {
            s.soon = true;
            s.changed.notify_all();
        }
        s.changed.wait(g, [&] { return done() || failed(); });
    }
    return done();
}

void MP4DiskSync::Member::leaveAndWait() {
    leave();
    Service &s = *m_service;
    std::unique_lock<std::mutex> g(s.lock);
    s.waitForRoundOf(g, *m_state);
}

void MP4DiskSync::Member::lastSyncOfFiles(uint64_t ticket) {
    std::lock_guard<std::mutex> g(m_service->lock);
    m_state->lastRound = ticket;
}

void MP4DiskSync::Member::releaseFiles() {
    Service &s = *m_service;
    int partFd = -1, logFd = -1;
    {
        std::unique_lock<std::mutex> g(s.lock);
        m_state->lastRound = 0;
        s.waitForRoundOf(g, *m_state);
        std::swap(partFd, m_state->partFd);
        std::swap(logFd, m_state->logFd);
    }
    MP4FileSystem &fs = MP4Fs();
    if (partFd >= 0) fs.close(partFd);
    if (logFd >= 0) fs.close(logFd);
}

// ------------------------------------------------------------------ MP4DiskSync

std::unique_ptr<MP4DiskSync::Member> MP4DiskSync::Join(int partFd, int logFd) {
    MP4FileSystem &fs = MP4Fs();
    struct stat st;
    if (fs.fstat(partFd, &st) != 0) return nullptr;
    auto state = std::make_shared<Member::State>();
    state->partFd = fs.dup(partFd);
    if (state->partFd < 0) return nullptr;
    if (logFd >= 0) {
        state->logFd = fs.dup(logFd);
        if (state->logFd < 0) return nullptr;
    }
    Registry &reg = Reg();
    std::lock_guard<std::mutex> r(reg.lock);
    std::shared_ptr<Service> &service = reg.services[st.st_dev];
    if (!service) {
        std::string kind;
        const bool useSyncfs = SyncfsHonoured(partFd, &kind);
        auto made = std::make_shared<Service>(st.st_dev, useSyncfs, std::move(kind));
        std::thread thread;
        if (!TryStartThread(thread, [made] { made->run(made); })) {
            reg.services.erase(st.st_dev);
            errno = EAGAIN;
            return nullptr;
        }
        thread.detach();
        ++reg.running;
        service = made;
    }
    std::unique_ptr<Member> member(new Member);
    member->m_state = state;
    member->m_service = service;
    std::lock_guard<std::mutex> g(service->lock);
    service->members.push_back(state);
    return member;
}

void MP4DiskSync::SetIntervalMs(int64_t ms) {
    Registry &reg = Reg();
    std::lock_guard<std::mutex> r(reg.lock);
    reg.intervalMs = ms > 0 ? ms : kDefaultIntervalMs;
    ++reg.intervalChanges;
    // Each sync thread works out when its next sync is due again.
    for (auto &entry : reg.services) {
        std::lock_guard<std::mutex> g(entry.second->lock);
        entry.second->changed.notify_all();
    }
}

bool MP4DiskSync::SyncAllNow(int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::pair<std::shared_ptr<Service>, uint64_t>> waits;
    {
        Registry &reg = Reg();
        std::lock_guard<std::mutex> r(reg.lock);
        for (auto &entry : reg.services) {
            Service &s = *entry.second;
            std::lock_guard<std::mutex> g(s.lock);
            s.soon = true;
            s.changed.notify_all();
            waits.emplace_back(entry.second, s.started + 1);
        }
    }
    bool all = true;
    for (auto &w : waits) {
        Service &s = *w.first;
        std::unique_lock<std::mutex> g(s.lock);
        // A service whose members all left ends without that sync.
        all = s.changed.wait_until(g, deadline, [&] { return s.completed >= w.second || s.members.empty(); }) && all;
    }
    return all;
}

bool MP4DiskSync::WaitForAll(int timeoutMs) {
    Registry &reg = Reg();
    std::unique_lock<std::mutex> r(reg.lock);
    return reg.changed.wait_for(r, std::chrono::milliseconds(timeoutMs), [&] { return reg.running == 0; });
}

int MP4DiskSync::Running() {
    Registry &reg = Reg();
    std::lock_guard<std::mutex> r(reg.lock);
    return reg.running;
}

int MP4DiskSync::Members() {
    Registry &reg = Reg();
    std::lock_guard<std::mutex> r(reg.lock);
    int n = 0;
    for (auto &entry : reg.services) {
        std::lock_guard<std::mutex> g(entry.second->lock);
        n += int(entry.second->members.size());
    }
    return n;
}
