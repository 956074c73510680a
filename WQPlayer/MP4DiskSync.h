#pragma once
// The sync thread of each file system that holds recording files, and a
// finish's own syncs. The words (member, round, durable mark, own sync, way
// of syncing) and the rules they keep are in MP4Durability.h.
//
// An fdatasync per file and per second costs the disk a journal commit and
// a cache flush each: sixteen recordings ask a USB disk for 32 of them a
// second, and a writer that waited for its own would write nothing
// meanwhile. So each file system (told apart by st_dev) has one sync thread
// whose rounds cover all its members. No writer waits for a round while it
// records; the two places that may wait for the round under way
// (releaseFiles, leaveAndWait) are told in MP4Durability.h.
//
// The way of syncing is chosen by WayOf when the thread starts, and logged:
//   - Syncfs where f_type is ext4, XFS or btrfs and the kernel is Linux 5.8
//     or later (uname);
//   - OneCall where f_type is FUSE, /proc/self/mountinfo gives the mount
//     the type "fuseblk" (ntfs-3g and exfat-fuse; other daemons name
//     themselves, "fuse.sshfs") and a source that is a block device whose
//     st_rdev is the mount's own device number (a source is only a path),
//     and that device's boot sector ("NTFS    " or "EXFAT   " at byte 3),
//     else udev's record of it (ID_FS_TYPE, for a desktop user who cannot
//     read the device), says NTFS or exFAT;
//   - PerFile everywhere else, and wherever any of that cannot be told.
// What each way trusts, and why, is told in MP4Durability.h. A round of the
// OneCall way calls syncfs first, its result not trusted: it starts the
// device's write-back, so the daemon's flush finds less to do. Syncfs or
// the one call that fails falls back to the per-file way for that round,
// logged the first time syncfs or the one call itself fails.
//
// A heavy other writer on the same file system makes syncfs wait for its
// data too: that stretches the window a power cut can cost (the next round
// starts as soon as this one ends), never a frame.
//
// Folders: a member asks for the names in a folder to be made durable by
// the next round to begin. Syncfs or the one call covers them; per file,
// the folder is fsynced, and one that fails is tried again at each round
// until it works: only a success counts, and the sync thread goes on for
// it after its file system's last member has left (a folder not tried yet
// is then fsynced at once, one that failed after the interval). A finish's
// own fsync of the folder that succeeds answers the asks made before it. A
// folder that is gone (removed, or a file in its place) is logged once and
// not tried again unless asked for anew.
//
// Every system call goes through MP4Fs(), so tests can fail or stall one.
#include <cstdint>
#include <memory>
#include <string>

class MP4DiskSync {
public:
    static constexpr int64_t kDefaultIntervalMs = 1000;

    // A member's durable mark: what the last round that succeeded for it
    // read when it began (MP4Durability.h).
    struct Marks {
        uint64_t part = 0;      // bytes of the ".part"
        uint64_t journal = 0;   // bytes of its journal
        uint64_t round = 0;     // the round that set them (0: none yet)
    };

    // How a file system's rounds make its members durable (see above).
    enum class Way { Syncfs, OneCall, PerFile };

    class Service;

    // A member: one recording file (a ".part" and its journal) in its file
    // system's rounds.
    // Called from the recording's own thread; never blocks on the disk
    // except in leaveAndWait, releaseFiles and waitOwn, which a finish uses.
    class Member {
    public:
        ~Member();   // leaves the rounds
        Member(const Member &) = delete;
        Member &operator=(const Member &) = delete;

        // Bytes of the ".part" and of its journal handed to the kernel so
        // far, published after each write.
        void wrote(uint64_t partBytes, uint64_t journalBytes);
        Marks durable() const;

        // Asks for the names in `folder` to be made durable by the next
        // round to begin (see Folders above); nothing waits for it.
        void askFolder(const std::string &folder);
        // Leaves the rounds now and waits for the round under way to end when
        // that round uses this member's files (never for a moment when no
        // round runs: other recordings keep the thread busy on a slow disk),
        // and for its own sync under way: the recording is over, and nothing
        // done for it may outlast it.
        void leaveAndWait();
        // Closes the member's own descriptors of its files once the round
        // under way that uses them and the own sync of its files (if any)
        // have ended; later rounds leave them out. The member stays for its
        // folders (askFolder, syncOwnFolder). Called before a name of the
        // file is removed where the member would still hold it open: a FUSE
        // daemon keeps such a name as a hidden one (MP4Durability.h).
        void releaseFiles();
        // A finish's own syncs, each started at once on a thread of its own,
        // never behind a round: fdatasync of the member's ".part" (nothing
        // is written to it after this, and no later round takes its files),
        // then, once the file has its final name, fsync of its folder. One
        // at a time: the next is asked for once the last is done.
        void syncOwnFiles();
        void syncOwnFolder(const std::string &folder);
        // The last own sync asked for has ended.
        bool ownDone() const;
        // Waits for it to end; true when it succeeded (for the files: and
        // no fdatasync of them ever failed, in a round or its own).
        bool waitOwn();
    private:
        friend class Service;
        friend class MP4DiskSync;
        Member() = default;
        void leave();
        void startOwn(bool files, const std::string &folder);
        struct State;
        bool m_left = false;
        std::shared_ptr<State> m_state;
        std::shared_ptr<Service> m_service;
    };

    // Joins the rounds of the file system that holds `partFd` (with the
    // journal `journalFd`, or -1). Both are duplicated: the member's own
    // descriptors stay valid for the sync thread whatever the recording
    // closes. nullptr with errno set when that fails (no descriptor or no
    // thread left).
    static std::unique_ptr<Member> Join(int partFd, int journalFd);

    // Tests and benchmarks: the interval between rounds (<= 0: the default),
    // in effect at once, also for a sync thread already waiting.
    static void SetIntervalMs(int64_t ms);
    // How the file system holding `fd` is synced (see above); PerFile when
    // that cannot be told. `kind` receives its name for the log ("ext4",
    // "FUSE (fuseblk on /dev/sdb1, NTFS)", "f_type 0x...").
    static Way WayOf(int fd, std::string *kind = nullptr);
    // Tests and benchmarks: asks every sync thread to run a round
    // now and waits until each has completed one that began after this call
    // (at most `timeoutMs`); a member then reads what it made durable from
    // durable().
    static bool SyncAllNow(int timeoutMs);
    // Callers of SyncAllNow waiting now (tests).
    static int RoundWaiters();
    // Waits until no sync thread is left (every member gone, no folder left
    // to retry) and no own sync of a finish runs, at most `timeoutMs`; true
    // when none is.
    static bool WaitForAll(int timeoutMs);
    // Sync threads running now.
    static int Running();
    // Members of every sync thread now (tests).
    static int Members();
};
