// The sync thread of each file system that holds recordings: its rounds,
// its way of syncing (one syncfs, one call, or file by file), a finish's own
// syncs, and what members wait for.
#include "MP4DiskSync.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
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
        if (journalFd >= 0) fs.close(journalFd);
    }
    // The member's own descriptors: the recording may close its own at any
    // time, these stay valid as long as a round or own sync may use them.
    int partFd = -1, journalFd = -1;
    std::atomic<uint64_t> partWritten{0}, journalWritten{0};
    // The service's lock guards these.
    Marks marks;
    // An fdatasync of its files failed once: the kernel may have dropped the
    // pages it could not write and will not report it again, so no later
    // success proves anything about them.
    bool failed = false;
    // The last round that used its descriptors (0: none yet): a wait for it
    // ends once that round completed. No round after `lastRound` takes its
    // files (0 once a finish syncs them itself or let them go).
    uint64_t lastTaken = 0;
    uint64_t lastRound = UINT64_MAX;
    // Own syncs of a finish (syncOwnFiles, syncOwnFolder): asked for and
    // ended, the outcome of the last one, and whether the one under way
    // uses the member's descriptors.
    uint64_t ownAsked = 0, ownEnded = 0;
    bool ownOk = false;
    bool ownUsesFiles = false;
};

namespace {

struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    std::map<dev_t, std::shared_ptr<MP4DiskSync::Service>> services;
    int running = 0;
    int ownSyncs = 0;   // own syncs of finishes running on threads of their own
    std::atomic<int> roundWaiters{0};   // callers of SyncAllNow waiting
    std::atomic<int64_t> intervalMs{MP4DiskSync::kDefaultIntervalMs};
    // Changes with every SetIntervalMs: a waiting sync thread works out its
    // next round again.
    std::atomic<uint64_t> intervalChanges{0};
};

// Never destroyed: a sync thread may still end while statics are torn down.
Registry &Reg() {
    static Registry *r = new Registry;
    return *r;
}

// The names in a folder made durable. False when the folder cannot be
// opened or its fsync fails: the names then do not count as durable.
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

// A folder that is no longer there: its fsync is not tried again.
bool FolderGone(int err) { return err == ENOENT || err == ENOTDIR; }

constexpr unsigned long kFuseType = 0x65735546;   // FUSE_SUPER_MAGIC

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
    {kFuseType, "FUSE"},       // FUSE_SUPER_MAGIC: ntfs-3g, exfat-fuse, sshfs...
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

namespace {

// A small text file read whole through MP4Fs() (/proc and /run files, whose
// size stat does not tell). False when it cannot be opened or read, or is
// larger than `limit`.
bool ReadSmallFile(const std::string &path, std::string *out, size_t limit = 4u << 20) {
    MP4FileSystem &fs = MP4Fs();
    const int fd = fs.open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = fs.pread(fd, buf, sizeof buf, off_t(out->size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || out->size() + size_t(n) > limit) {
            ok = false;
            break;
        }
        if (n == 0) break;
        out->append(buf, size_t(n));
    }
    const int err = errno;
    fs.close(fd);
    errno = err;
    return ok;
}

// A mountinfo field with its octal escapes ("\040" for a space) undone.
std::string Unescaped(const std::string &field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        auto octal = [&](size_t at) { return field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The type and source of the mount of file system `dev`, from
// /proc/self/mountinfo ("36 35 0:48 / /mnt rw - fuseblk /dev/sdb1 rw,...").
bool MountOf(dev_t dev, std::string *type, std::string *source) {
    std::string text;
    if (!ReadSmallFile("/proc/self/mountinfo", &text)) return false;
    const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> fields;
        for (size_t p = at; p < end;) {
            size_t q = text.find(' ', p);
            if (q == std::string::npos || q > end) q = end;
            if (q > p) fields.push_back(text.substr(p, q - p));
            p = q + 1;
        }
        at = end + 1;
        if (fields.size() < 3 || fields[2] != want) continue;
        for (size_t i = 6; i + 2 < fields.size(); ++i) {
            if (fields[i] != "-") continue;
            *type = fields[i + 1];
            *source = Unescaped(fields[i + 2]);
            return true;
        }
    }
    return false;
}

// The format on block device `source`, when that device is the one mounted
// as file system `dev` (a "fuseblk" mount's device number is its block
// device's): "ntfs" or "exfat" when its boot sector says so (the name at
// byte 3), else what udev recorded of it (ID_FS_TYPE) when the device cannot
// be read, as a desktop user cannot; "" when neither tells. `*other` is set
// when the source names a device other than the one mounted.
std::string DeviceFormat(const std::string &source, dev_t dev, bool *other) {
    MP4FileSystem &fs = MP4Fs();
    struct stat st;
    *other = false;
    if (source.empty() || fs.stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::string();
    if (st.st_rdev != dev) {
        *other = true;
        return std::string();
    }
    const int fd = fs.open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        uint8_t boot[11];
        const bool read = ReadAt(fd, 0, boot, sizeof boot);
        fs.close(fd);
        if (read) {
            if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) return "ntfs";
            if (std::memcmp(boot + 3, "EXFAT   ", 8) == 0) return "exfat";
            return std::string();
        }
    }
    std::string record;
    if (!ReadSmallFile("/run/udev/data/b" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)),
                       &record, 1u << 20))
        return std::string();
    const std::string key = "E:ID_FS_TYPE=";
    for (size_t at = 0; at < record.size();) {
        size_t end = record.find('\n', at);
        if (end == std::string::npos) end = record.size();
        if (record.compare(at, key.size(), key) == 0) {
            const std::string value = record.substr(at + key.size(), end - at - key.size());
            return value == "ntfs" || value == "exfat" ? value : std::string();
        }
        at = end + 1;
    }
    return std::string();
}

}  // namespace

MP4DiskSync::Way MP4DiskSync::WayOf(int fd, std::string *kind) {
    MP4FileSystem &fs = MP4Fs();
    struct statfs st;
    if (fs.fstatfs(fd, &st) != 0) {
        if (kind) *kind = std::string("unknown (") + std::strerror(errno) + ")";
        return Way::PerFile;
    }
    const unsigned long type = (unsigned long)(st.f_type) & 0xFFFFFFFFul;
    for (const KnownKind &k : kSyncfsKinds) {
        if (k.type != type) continue;
        const bool reports = KernelReportsSyncfsErrors();
        if (kind) *kind = std::string(k.name) + (reports ? "" : " (a kernel before 5.8)");
        return reports ? Way::Syncfs : Way::PerFile;
    }
    std::string name;
    {
        char text[32];
        std::snprintf(text, sizeof text, "f_type 0x%lx", type);
        name = text;
        for (const KnownKind &k : kOtherKinds)
            if (k.type == type) name = k.name;
    }
    Way way = Way::PerFile;
    struct stat self;
    std::string mountType, source;
    if (type == kFuseType && fs.fstat(fd, &self) == 0 && MountOf(self.st_dev, &mountType, &source)) {
        // ntfs-3g and exfat-fuse mount a block device as plain "fuseblk";
        // other daemons name themselves ("fuse.sshfs").
        // The source is only a path: the device behind it must be the one
        // mounted, or its format says nothing about this mount.
        std::string format;
        bool otherDevice = false;
        if (mountType == "fuseblk") format = DeviceFormat(source, self.st_dev, &otherDevice);
        if (format == "ntfs" || format == "exfat") way = Way::OneCall;
        name += " (" + mountType + (source.empty() ? "" : " on " + source) +
                (otherDevice ? ", not the device mounted"
                             : format.empty() ? "" : format == "ntfs" ? ", NTFS" : ", exFAT") +
                ")";
    }
    if (kind) *kind = name;
    return way;
}

class MP4DiskSync::Service {
public:
    Service(dev_t dev, Way way, std::string kind)
        : m_dev(dev), m_lastBegan(Clock::now()), m_way(way), m_kind(std::move(kind)) {}

    void run(const std::shared_ptr<Service> &self);

    // A folder whose names are to be made durable, until a round or a
    // finish's own sync of it succeeds, or it is gone.
    struct Folder {
        uint64_t round = 0;    // the first round that covers the latest ask
        uint64_t ask = 0;      // the latest ask's number (askCount)
        bool failed = false;   // its last fsync failed (logged once until asked anew)
    };

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Member::State>> members;
    std::map<std::string, Folder> folders;
    uint64_t askCount = 0;
    uint64_t started = 0, completed = 0;
    bool soon = false;      // someone waits: no need to wait for the interval

    // Nothing left to do: the thread ends. A folder still asked for keeps it
    // going after its last member, so a failed fsync of it is tried again.
    bool idle() const { return members.empty() && folders.empty(); }
    // With no member left a folder not tried yet is synced at once rather
    // than after the interval; one that failed waits for the interval.
    bool folderDueNow() const {
        if (!members.empty()) return false;
        for (const auto &f : folders)
            if (!f.second.failed) return true;
        return false;
    }

    // Waits until nothing uses `state`'s descriptors: the last round that
    // took them (the one under way, if it did) has completed, and an own
    // sync of its files has ended.
    void waitForUsersOf(std::unique_lock<std::mutex> &g, const Member::State &state) {
        changed.wait(g, [&] {
            return completed >= state.lastTaken && !(state.ownUsesFiles && state.ownEnded < state.ownAsked);
        });
    }

private:
    void round(std::unique_lock<std::mutex> &g);
    // When the next round is due: an interval after the last one began, or
    // at once when that one took longer than the interval.
    Clock::time_point due() const {
        return m_atOnce ? Clock::now() : m_lastBegan + std::chrono::milliseconds(Reg().intervalMs.load());
    }
    dev_t m_dev;
    Clock::time_point m_lastBegan;
    bool m_atOnce = false;
    bool m_toldFallback = false;
    const Way m_way;
    const std::string m_kind;
};

void MP4DiskSync::Service::run(const std::shared_ptr<Service> &self) {
    Registry &reg = Reg();
    // Once per file system, when its first recording begins.
    if (m_way == Way::Syncfs)
        WQLog("recordings on %s: made durable with one syncfs for all of them", m_kind.c_str());
    else if (m_way == Way::OneCall)
        WQLog("recordings on %s: made durable with one fdatasync for all of them, since its daemon's fsync "
              "writes every file and flushes the whole device",
              m_kind.c_str());
    else
        WQLog("recordings on %s: made durable file by file (fdatasync), since its syncfs is not known to "
              "make file data durable",
              m_kind.c_str());
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        if (idle()) {
            // The last recording on this file system is gone and no folder
            // is left to fsync: the thread ends, unless one joined meanwhile
            // (Join holds the registry's lock).
            g.unlock();
            std::lock_guard<std::mutex> r(reg.lock);
            g.lock();
            if (idle()) {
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
        // and the next round's time is worked out again.
        const uint64_t changes = reg.intervalChanges.load();
        changed.wait_until(g, due(), [&] {
            return soon || idle() || folderDueNow() || reg.intervalChanges.load() != changes;
        });
        if (idle()) continue;
        if (!soon && !folderDueNow() && Clock::now() < due()) continue;
        round(g);
    }
}

void MP4DiskSync::Service::round(std::unique_lock<std::mutex> &g) {
    const uint64_t number = ++started;
    soon = false;
    struct Snap {
        std::shared_ptr<Member::State> state;
        uint64_t part, journal;
        int partFd = -1, journalFd = -1;
        bool taken = false;   // this round uses its descriptors
        bool ok = false;
    };
    std::vector<Snap> snaps;
    snaps.reserve(members.size());
    for (const auto &m : members) {
        if (number > m->lastRound) continue;
        // Published after each write: what is read now reached the kernel
        // before this round begins.
        Snap snap;
        snap.state = m;
        snap.part = m->partWritten.load(std::memory_order_acquire);
        snap.journal = m->journalWritten.load(std::memory_order_acquire);
        snaps.push_back(std::move(snap));
    }
    // The descriptors a round uses are taken under the lock: a member that
    // lets its files go waits for the round that took them.
    auto take = [&](Snap &s) {
        if (s.taken || s.state->partFd < 0) return s.taken;
        s.partFd = s.state->partFd;
        s.journalFd = s.state->journalFd;
        s.state->lastTaken = number;
        return s.taken = true;
    };
    int carrierFd = -1;   // the one descriptor syncfs or the one call is given
    int carrierDup = -1;  // the round's own copy of it (syncfs), closed at its end
    MP4FileSystem &fs = MP4Fs();
    if (m_way == Way::PerFile) {
        for (Snap &s : snaps) take(s);
    } else {
        // One member's file carries the call; it covers every member's bytes.
        for (Snap &s : snaps) {
            if (s.state->partFd < 0) continue;
            // syncfs needs only the file system, so it is given a copy and
            // no member waits for it to let its files go. A FUSE daemon keeps
            // an unlinked name of a file open anywhere, so there the member's
            // own descriptor is used, and its finish waits for the round.
            if (m_way == Way::Syncfs) carrierDup = carrierFd = fs.dup(s.state->partFd);
            if (carrierFd < 0 && take(s)) carrierFd = s.partFd;
            break;
        }
    }
    std::vector<std::string> folders;
    for (const auto &f : this->folders)
        if (f.second.round <= number) folders.push_back(f.first);
    const Clock::time_point began = Clock::now();
    g.unlock();

    bool all = false;
    int wayError = 0;   // the error of syncfs or the one call itself (0: not made, or it worked)
    if (m_way != Way::PerFile) {
        // Any descriptor of the file system will do: a member's file, or a
        // folder asked for when every member has let its files go. A folder
        // that cannot be opened is no failure of the call: the folders are
        // then synced one by one below, which tells which are gone.
        int fd = carrierFd, own = -1;
        for (size_t i = 0; fd < 0 && i < folders.size(); ++i)
            fd = own = fs.open(folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            all = snaps.empty() && folders.empty();   // nothing to sync
        } else if (m_way == Way::Syncfs) {
            all = fs.syncfs(fd) == 0;
        } else {
            // The daemon's own writes to the device are set going first; only
            // its fsync, which ends with the device's flush, counts.
            fs.syncfs(fd);
            all = (own >= 0 ? fs.fsync(fd) : fs.fdatasync(fd)) == 0;
        }
        if (!all && fd >= 0) wayError = errno ? errno : EIO;
        if (own >= 0) fs.close(own);
        if (carrierDup >= 0) fs.close(carrierDup);
    }
    std::vector<bool> folderOk(folders.size(), all);
    std::vector<int> folderError(folders.size(), 0);
    int fileError = 0;
    if (all) {
        for (Snap &s : snaps) s.ok = true;
    } else {
        if (m_way != Way::PerFile) {
            // The files of every member that still holds them.
            g.lock();
            for (Snap &s : snaps) take(s);
            g.unlock();
        }
        // One call per file: slower on the disk, but each member is told
        // only what really became durable.
        for (Snap &s : snaps) {
            if (!s.taken) continue;
            s.ok = fs.fdatasync(s.partFd) == 0 && (s.journalFd < 0 || fs.fdatasync(s.journalFd) == 0);
            if (!s.ok && !fileError) fileError = errno;
        }
        for (size_t i = 0; i < folders.size(); ++i) {
            folderOk[i] = SyncFolderChecked(folders[i]);
            if (!folderOk[i]) folderError[i] = errno;
        }
    }

    g.lock();
    for (Snap &s : snaps) {
        // Let go before the fallback could fdatasync it: nothing was learnt.
        if (!s.ok && !s.taken) continue;
        if (!s.ok) s.state->failed = true;
        if (s.ok && !s.state->failed) s.state->marks = Marks{s.part, s.journal, number};
    }
    g.unlock();
    // The members that left meanwhile close their descriptors here, before
    // the round counts as over: a recording that waited for it is then sure
    // nothing of it is used any more.
    snaps.clear();
    // Told once, and only when syncfs or the one call itself failed.
    const bool tellFallback = wayError != 0 && !m_toldFallback;
    if (tellFallback) m_toldFallback = true;
    // A folder's failure is told when it starts failing, not at every retry.
    std::vector<bool> tellFolder(folders.size(), false);
    g.lock();
    for (size_t i = 0; i < folders.size(); ++i) {
        auto f = this->folders.find(folders[i]);
        if (f == this->folders.end()) continue;   // a finish's own sync made it durable meanwhile
        tellFolder[i] = !folderOk[i] && (!f->second.failed || FolderGone(folderError[i]));
        // Done with, for every ask this round covers, once synced or gone; a
        // gone folder is not tried again unless asked for anew. One that
        // failed is tried again at the next round until one of them.
        if (folderOk[i] || FolderGone(folderError[i])) {
            if (f->second.round <= number) this->folders.erase(f);
        } else if (f->second.round <= number) {
            f->second.failed = true;
        }
    }
    g.unlock();
    // Logged with no lock held: a stalled log must not hold up a writer.
    if (tellFallback)
        WQLog("%s on the record disk (%s) failed (%s): syncing each recording's files instead",
              m_way == Way::Syncfs ? "syncfs" : "the one fdatasync", m_kind.c_str(), std::strerror(wayError));
    if (fileError) WQLog("a recording's files were not made durable: %s", std::strerror(fileError));
    for (size_t i = 0; i < folders.size(); ++i) {
        if (!tellFolder[i]) continue;
        if (FolderGone(folderError[i]))
            WQLog("record folder %s is gone (%s): the names in it are no longer made durable", folders[i].c_str(),
                  std::strerror(folderError[i]));
        else
            WQLog("the names in record folder %s were not made durable (%s): tried again at each round until it "
                  "works",
                  folders[i].c_str(), std::strerror(folderError[i]));
    }
    g.lock();
    completed = number;
    // A round that took longer than the interval is followed by the next at once.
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

void MP4DiskSync::Member::wrote(uint64_t partBytes, uint64_t journalBytes) {
    m_state->partWritten.store(partBytes, std::memory_order_release);
    m_state->journalWritten.store(journalBytes, std::memory_order_release);
}

MP4DiskSync::Marks MP4DiskSync::Member::durable() const {
    std::lock_guard<std::mutex> g(m_service->lock);
    return m_state->marks;
}

void MP4DiskSync::Member::askFolder(const std::string &folder) {
    std::lock_guard<std::mutex> g(m_service->lock);
    Service::Folder &f = m_service->folders[folder];
    // A round under way may have read the folder before the names came.
    f.round = m_service->started + 1;
    f.ask = ++m_service->askCount;
    f.failed = false;
    m_service->changed.notify_all();
}

void MP4DiskSync::Member::leaveAndWait() {
    leave();
    Service &s = *m_service;
    std::unique_lock<std::mutex> g(s.lock);
    s.waitForUsersOf(g, *m_state);
    s.changed.wait(g, [&] { return m_state->ownEnded >= m_state->ownAsked; });
}

void MP4DiskSync::Member::releaseFiles() {
    Service &s = *m_service;
    int partFd = -1, journalFd = -1;
    {
        std::unique_lock<std::mutex> g(s.lock);
        m_state->lastRound = 0;
        s.waitForUsersOf(g, *m_state);
        std::swap(partFd, m_state->partFd);
        std::swap(journalFd, m_state->journalFd);
    }
    MP4FileSystem &fs = MP4Fs();
    if (partFd >= 0) fs.close(partFd);
    if (journalFd >= 0) fs.close(journalFd);
}

void MP4DiskSync::Member::syncOwnFiles() { startOwn(true, std::string()); }

void MP4DiskSync::Member::syncOwnFolder(const std::string &folder) { startOwn(false, folder); }

void MP4DiskSync::Member::startOwn(bool files, const std::string &folder) {
    Service &s = *m_service;
    uint64_t asksBefore = 0;
    {
        std::unique_lock<std::mutex> g(s.lock);
        // One at a time: a caller asks for the next once the last is done.
        s.changed.wait(g, [&] { return m_state->ownEnded >= m_state->ownAsked; });
        ++m_state->ownAsked;
        m_state->ownUsesFiles = files;
        // No round takes the files from now on: their own sync covers them.
        if (files) m_state->lastRound = 0;
        asksBefore = s.askCount;
    }
    std::shared_ptr<Service> service = m_service;
    std::shared_ptr<State> state = m_state;
    std::function<void()> work = [service, state, files, folder, asksBefore]() mutable {
        MP4FileSystem &fs = MP4Fs();
        int fd = -1;
        if (files) {
            std::lock_guard<std::mutex> g(service->lock);
            fd = state->partFd;
        }
        bool ok;
        if (files) {
            ok = fd >= 0 && fs.fdatasync(fd) == 0;
            if (fd < 0) errno = EBADF;
        } else {
            ok = SyncFolderChecked(folder);
        }
        const int err = ok ? 0 : errno;
        {
            std::lock_guard<std::mutex> g(service->lock);
            if (files && !ok) state->failed = true;
            // A folder's fsync covers every name made in it before the fsync
            // began: the asks made by then need no round.
            auto f = files || !ok ? service->folders.end() : service->folders.find(folder);
            if (f != service->folders.end() && f->second.ask <= asksBefore) service->folders.erase(f);
            // Files whose fdatasync failed once prove nothing by a later success.
            state->ownOk = ok && !(files && state->failed);
            ++state->ownEnded;
            // Let go under the lock: whoever this wakes holds the last
            // reference, and closes the files through the file layer it
            // knows is still in place.
            state.reset();
            service->changed.notify_all();
        }
        if (!ok && files) WQLog("a finishing recording's file was not made durable: %s", std::strerror(err));
        if (!ok && !files)
            WQLog("a finished recording's name in %s was not made durable: %s", folder.c_str(), std::strerror(err));
    };
    Registry &reg = Reg();
    {
        std::lock_guard<std::mutex> r(reg.lock);
        ++reg.ownSyncs;
    }
    auto done = [] {
        Registry &reg = Reg();
        std::lock_guard<std::mutex> r(reg.lock);
        --reg.ownSyncs;
        reg.changed.notify_all();
    };
    std::thread thread;
    if (TryStartThread(thread, [work, done]() mutable {
            work();
            // What the own sync held goes before it counts as over.
            work = nullptr;
            done();
        })) {
        thread.detach();
        return;
    }
    // No thread left in the system: the finish syncs on its own thread.
    work();
    done();
}

bool MP4DiskSync::Member::ownDone() const {
    std::lock_guard<std::mutex> g(m_service->lock);
    return m_state->ownEnded >= m_state->ownAsked;
}

bool MP4DiskSync::Member::waitOwn() {
    Service &s = *m_service;
    std::unique_lock<std::mutex> g(s.lock);
    s.changed.wait(g, [&] { return m_state->ownEnded >= m_state->ownAsked; });
    return m_state->ownOk;
}

// ------------------------------------------------------------------ MP4DiskSync

std::unique_ptr<MP4DiskSync::Member> MP4DiskSync::Join(int partFd, int journalFd) {
    MP4FileSystem &fs = MP4Fs();
    struct stat st;
    if (fs.fstat(partFd, &st) != 0) return nullptr;
    auto state = std::make_shared<Member::State>();
    state->partFd = fs.dup(partFd);
    if (state->partFd < 0) return nullptr;
    if (journalFd >= 0) {
        state->journalFd = fs.dup(journalFd);
        if (state->journalFd < 0) return nullptr;
    }
    Registry &reg = Reg();
    std::lock_guard<std::mutex> r(reg.lock);
    std::shared_ptr<Service> &service = reg.services[st.st_dev];
    if (!service) {
        std::string kind;
        const Way way = WayOf(partFd, &kind);
        auto made = std::make_shared<Service>(st.st_dev, way, std::move(kind));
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
    // Each sync thread works out when its next round is due again.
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
    Reg().roundWaiters.fetch_add(1);
    bool all = true;
    for (auto &w : waits) {
        Service &s = *w.first;
        std::unique_lock<std::mutex> g(s.lock);
        // A service left with nothing to do ends without that round.
        all = s.changed.wait_until(g, deadline, [&] { return s.completed >= w.second || s.idle(); }) && all;
    }
    Reg().roundWaiters.fetch_sub(1);
    return all;
}

int MP4DiskSync::RoundWaiters() { return Reg().roundWaiters.load(); }

bool MP4DiskSync::WaitForAll(int timeoutMs) {
    Registry &reg = Reg();
    std::unique_lock<std::mutex> r(reg.lock);
    return reg.changed.wait_for(r, std::chrono::milliseconds(timeoutMs),
                               [&] { return reg.running == 0 && reg.ownSyncs == 0; });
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
