#pragma once
// Durability for every recording on one file system, in one step, on a
// thread no recording waits for.
//
// A sync per file and per second costs the disk a journal commit and a cache
// flush each: sixteen recordings ask a USB disk for 32 of them a second, and
// a writer that waits for its own sync writes nothing meanwhile. Here each
// file system that holds recordings (told apart by st_dev) has one sync
// thread. Every interval (a second), or at once when the last sync took
// longer than that, it notes how far each member's ".part" and log were
// handed to the kernel, then makes all of it durable with one syncfs(2). A
// file system without syncfs (ENOSYS, EINVAL) or one that fails it (EIO)
// gets fdatasync of each member's files and fsync of the folders asked for,
// and each member is told only what truly succeeded. Members learn what was
// durable as of when the sync began. A member whose files failed a sync
// keeps its marks where they were for good: the kernel reports a lost write
// once, so a later sync that succeeds proves nothing about it (its finish
// then fails, and the recovery judges its frames at the next start).
//
// A heavy other writer on the same file system makes syncfs wait for its
// data too: that stretches the window a power cut can cost (the next sync
// starts as soon as this one ends), never a frame, since no writer waits
// for the sync thread.
//
// Folders: a member asks for the names in a folder to be made durable. On a
// file system whose syncfs commits metadata (ext4, xfs, and the block file
// systems generally) the same syncfs covers them; in the fallback the folder
// is fsynced, and one that fails is tried again at the next sync: only a
// success counts.
//
// Every system call goes through MP4Fs(), so tests can fail or stall a sync.
#include <cstdint>
#include <memory>
#include <string>

class MP4DiskSync {
public:
    static constexpr int64_t kDefaultIntervalMs = 1000;

    // What a completed sync made durable for one member, as of when it began.
    struct Marks {
        uint64_t part = 0;    // bytes of the ".part"
        uint64_t log = 0;     // bytes of its log
        uint64_t round = 0;   // the sync that made them so (0: none yet)
    };

    class Service;

    // One recording file (a ".part" and its log) in its file system's sync.
    // Called from the recording's own thread; never blocks on the disk
    // except in the wait* calls, which a finish uses.
    class Member {
    public:
        ~Member();   // leaves the sync
        Member(const Member &) = delete;
        Member &operator=(const Member &) = delete;

        // Bytes of the ".part" and of its log handed to the kernel so far,
        // published after each write.
        void wrote(uint64_t partBytes, uint64_t logBytes);
        Marks durable() const;

        // A ticket for the next sync to begin: it covers everything written
        // before this call. Asks for it soon when `soon` (a finish waits).
        uint64_t nextSync(bool soon);
        // Asks for the names in `folder` to be made durable by the next sync;
        // its ticket.
        uint64_t askFolder(const std::string &folder);
        // The sync of `ticket` has completed (whatever it achieved).
        bool reached(uint64_t ticket) const;
        // The folder asked for with `ticket` is durable (by that sync or a
        // later retry).
        bool folderDurable(const std::string &folder, uint64_t ticket) const;
        // Waits until the sync of `ticket` has completed; then true when
        // what was written before the ticket is durable.
        bool waitDurable(uint64_t ticket, uint64_t partBytes, uint64_t logBytes);
        // Waits until the folder is durable, or the sync of `ticket` failed it.
        bool waitFolder(const std::string &folder, uint64_t ticket);
        // Leaves the sync now and waits for a sync in progress on this file
        // system to end: the recording is over, and nothing the sync thread
        // does for it may outlast it.
        void leaveAndWait();
    private:
        friend class Service;
        friend class MP4DiskSync;
        Member() = default;
        void leave();
        struct State;
        bool m_left = false;
        std::shared_ptr<State> m_state;
        std::shared_ptr<Service> m_service;
    };

    // Joins the sync of the file system that holds `partFd` (with the log
    // `logFd`, or -1). Both are duplicated: the member's own descriptors
    // stay valid for the sync thread whatever the recording closes. nullptr
    // with errno set when that fails (no descriptor or no thread left).
    static std::unique_ptr<Member> Join(int partFd, int logFd);

    // Tests and benchmarks: the interval between syncs (<= 0: the default).
    static void SetIntervalMs(int64_t ms);
    // Tests: asks every file system's sync to run now and waits until each
    // has completed one that began after this call (at most `timeoutMs`).
    static bool SyncAllNow(int timeoutMs);
    // Waits until no sync thread is left (every member gone), at most
    // `timeoutMs`; true when none is.
    static bool WaitForAll(int timeoutMs);
    // Sync threads running now.
    static int Running();
};
