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
// handed to the kernel, then makes all of it durable in one of three ways,
// chosen once per file system by what it is and logged (WayOf):
//   - Syncfs: one syncfs(2), on the local block file systems whose syncfs
//     commits file data and names with a cache flush (ext4, XFS, btrfs), on a
//     kernel that reports write-back errors through it (Linux 5.8 and later);
//   - OneCall: one fdatasync of any member's ".part" (or fsync of a folder
//     asked for, when no member holds a file), on the FUSE daemons whose fsync
//     writes every dirty node and then flushes the whole device, whichever
//     file it names, behind a write-through mount: ntfs-3g and exfat-fuse.
//     Both show in /proc/self/mountinfo as type "fuseblk" with the device as
//     source. The way trusts the mount, not only the device's bytes: the
//     source is just a path, so the block device it names must be the one
//     mounted (its st_rdev is the mount's own device number, the file's
//     st_dev), and that device's format (its boot sector, else udev's record
//     of it) must tell NTFS or exFAT; nothing else is given this trust, as a
//     daemon whose fsync covers only its own file would lose every other
//     member at a power cut. Every byte handed to such a mount is already in
//     the daemon, so that one call covers every member and every name. A
//     syncfs goes first, its result not trusted: it starts the device's
//     write-back, so the daemon's flush finds less to do;
//   - PerFile: fdatasync of each member's files and fsync of the folders
//     asked for, everywhere else: other FUSE file systems (sshfs, a daemon
//     not known here, a format not told), vfat, exFAT, NFS, CIFS or a file
//     system not known here are given no more trust than that.
// Syncfs or the one call that fails falls back to the per-file way for that
// sync (logged the first time it fails). Each member is told only what truly
// succeeded. Members learn what was durable as of when the sync began. A
// member whose files failed a sync keeps its marks where they were for good:
// the kernel reports a lost write once, so a later sync that succeeds proves
// nothing about it (its finish then fails, and the recovery judges its
// frames at the next start).
//
// Words used here: a "member" is one recording file (a ".part" and its log)
// in its file system's sync; a "round" is one sync of every member, numbered
// from 1, and it covers what was handed to the kernel before it began.
//
// A heavy other writer on the same file system makes syncfs wait for its
// data too: that stretches the window a power cut can cost (the next sync
// starts as soon as this one ends), never a frame, since no writer waits
// for the sync thread.
//
// A finish does not wait for rounds: on a disk slower than its streams each
// round carries every recording's backlog, and grows with it. A finishing
// file is synced by calls on its own files (syncOwnFiles, then
// syncOwnFolder once it has its final name), each on a thread of its own
// started at once, and the rounds leave its files out from then on. Only
// letting its files go (releaseFiles) waits for the round under way, when
// that round holds them: the one call and the per-file way use the members'
// own descriptors (syncfs is given a copy).
//
// Folders: a member asks for the names in a folder to be made durable by
// the next round to begin. Where syncfs or the one call is used it covers
// them; per file, the folder is fsynced, and one that fails is tried again
// at each round until it works: only a success counts, and the sync thread
// goes on for it after its file system's last member has left (a folder not
// tried yet is then synced at once, one that failed after the interval). A
// finish's own sync of the folder that succeeds answers the asks before it. A
// folder that is gone (removed, or a file in its place) is logged once and
// not tried again unless asked for anew.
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

    // How a file system's rounds make its members durable (see above).
    enum class Way { Syncfs, OneCall, PerFile };

    class Service;

    // One recording file (a ".part" and its log) in its file system's sync.
    // Called from the recording's own thread; never blocks on the disk
    // except in leaveAndWait, releaseFiles and waitOwn, which a finish uses.
    class Member {
    public:
        ~Member();   // leaves the sync
        Member(const Member &) = delete;
        Member &operator=(const Member &) = delete;

        // Bytes of the ".part" and of its log handed to the kernel so far,
        // published after each write.
        void wrote(uint64_t partBytes, uint64_t logBytes);
        Marks durable() const;

        // Asks for the names in `folder` to be made durable by the next
        // round to begin (see Folders above); nothing waits for it.
        void askFolder(const std::string &folder);
        // Leaves the sync now and waits for the round under way to end when
        // that round uses this member's files (never for a moment when no
        // round runs: other recordings keep the thread busy on a slow disk),
        // and for its own sync under way: the recording is over, and nothing
        // done for it may outlast it.
        void leaveAndWait();
        // Closes the member's own descriptors of its files, after the round
        // under way that uses them and their own sync (if any); later rounds
        // leave them out.
        // The member stays for its folders (askFolder, syncOwnFolder). A finish
        // calls it before it removes a name of the file: a FUSE file system
        // keeps a file that is still open under a hidden name instead.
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
        // no sync of them ever failed).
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

    // Joins the sync of the file system that holds `partFd` (with the log
    // `logFd`, or -1). Both are duplicated: the member's own descriptors
    // stay valid for the sync thread whatever the recording closes. nullptr
    // with errno set when that fails (no descriptor or no thread left).
    static std::unique_ptr<Member> Join(int partFd, int logFd);

    // Tests and benchmarks: the interval between syncs (<= 0: the default),
    // in effect at once, also for a sync thread already waiting.
    static void SetIntervalMs(int64_t ms);
    // How the file system holding `fd` is synced (see above); PerFile when
    // that cannot be told. `kind` receives its name for the log ("ext4",
    // "FUSE (fuseblk on /dev/sdb1, NTFS)", "f_type 0x...").
    static Way WayOf(int fd, std::string *kind = nullptr);
    // Tests and benchmarks: asks every file system's sync to run a round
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
    // Members of every file system's sync now (tests).
    static int Members();
};
