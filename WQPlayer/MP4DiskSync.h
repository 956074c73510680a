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
// handed to the kernel, then makes all of it durable in one of two ways,
// chosen once per file system by what it is (fstatfs's f_type) and logged:
//   - one syncfs(2), on the local block file systems whose syncfs commits
//     file data and names with a cache flush (ext4, XFS, btrfs), on a kernel
//     that reports write-back errors through it (Linux 5.8 and later);
//   - fdatasync of each member's files and fsync of the folders asked for,
//     everywhere else: FUSE file systems (ntfs-3g, exfat-fuse, sshfs) answer
//     syncfs without making the data durable or without a cache flush, and
//     vfat, exFAT, NFS, CIFS or a file system not known here are given no
//     more trust than that. A syncfs that fails (ENOSYS, EINVAL, EIO) falls
//     back to the same per-file way for that sync.
// Each member is told only what truly succeeded. Members learn what was
// durable as of when the sync began. A member whose files failed a sync
// keeps its marks where they were for good: the kernel reports a lost write
// once, so a later sync that succeeds proves nothing about it (its finish
// then fails, and the recovery judges its frames at the next start).
//
// Words used here: a "member" is one recording file (a ".part" and its log)
// in its file system's sync; a "round" is one sync of every member, numbered
// from 1; a "ticket" is the number of the round a caller waits for (the
// first to begin after it asked), and that round covers what it wrote
// before asking.
//
// A heavy other writer on the same file system makes syncfs wait for its
// data too: that stretches the window a power cut can cost (the next sync
// starts as soon as this one ends), never a frame, since no writer waits
// for the sync thread.
//
// Folders: a member asks for the names in a folder to be made durable. Where
// syncfs is used it covers them (those file systems commit names with the
// data); per file, the folder is fsynced, and one that fails is tried again
// at the next sync: only a success counts.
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
        // Leaves the sync now and waits for the round under way to end when
        // that round syncs this member's files (never for a moment when no
        // round runs: other recordings keep the thread busy on a slow disk):
        // the recording is over, and nothing the sync thread does for it may
        // outlast it.
        void leaveAndWait();
        // Closes the member's own descriptors of its files, after the round
        // under way that syncs them (if any); later rounds leave them out.
        // The member stays for its folders (askFolder, waitFolder). A finish
        // calls it before it removes a name of the file: a FUSE file system
        // keeps a file that is still open under a hidden name instead.
        void releaseFiles();
        // The files need no round after `ticket`'s: later rounds leave them
        // out, so releaseFiles once that round completed waits for none. A
        // finish says so when it asks for its files' last sync.
        void lastSyncOfFiles(uint64_t ticket);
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

    // Tests and benchmarks: the interval between syncs (<= 0: the default),
    // in effect at once, also for a sync thread already waiting.
    static void SetIntervalMs(int64_t ms);
    // Whether the file system holding `fd` makes file data durable with one
    // syncfs (see above); false when that cannot be told. `kind` receives
    // its name for the log ("ext4", "FUSE", "f_type 0x...").
    static bool SyncfsHonoured(int fd, std::string *kind = nullptr);
    // Tests: asks every file system's sync to run now and waits until each
    // has completed one that began after this call (at most `timeoutMs`).
    static bool SyncAllNow(int timeoutMs);
    // Waits until no sync thread is left (every member gone), at most
    // `timeoutMs`; true when none is.
    static bool WaitForAll(int timeoutMs);
    // Sync threads running now.
    static int Running();
    // Members of every file system's sync now (tests).
    static int Members();
};
