#pragma once
// The recorder's durability protocol, told once. The other headers say what
// their own file does and point here for the rules: MP4Maker.h (a frame's
// way to a finished file), MP4DiskSync.h (rounds and own syncs),
// MP4Journal.h (the journal's bytes), MP4RecordFiles.h (names and locks),
// MP4Recovery.h (what a recovery makes of a leftover).
//
// WORDS
//
// Recording: what one REC of a tile writes, from its first frame to its
// stop. It may span several recording files: a split (longest file time,
// a full table, a new picture size, a folder moved away) finishes one file
// and the next frame starts the next.
//
// ".part": a recording file while it is written, named
// "rec-<yyyyMMdd-HHmmss>-c<channel>-XXXXXX.mp4.part" in the record folder.
// It holds a 36-byte head and the frames, each converted to length
// prefixes, one after the other with no gap; its index is appended only by
// the finish.
//
// Journal: the file "<part>.idx" beside each ".part", a sequence of
// checked records (byte layout: MP4Journal.h). A sample record names one
// frame of the ".part" (offset, size, key flag, stamp, CRC-32C of its
// bytes); parameter-set and rate records come before the sample that first
// uses them; a durable record carries a durable mark. The picture size is
// in the header record only, as the recorder knew it when the file began:
// a new picture size starts a new file, never a record. The journal is
// never called anything else.
//
// Member: one recording file (its ".part" and its journal) in the rounds of
// its file system (MP4DiskSync::Member). It holds its own duplicates of both
// descriptors, so a round can use them whatever the recording closes.
//
// Sync thread: one per file system that holds recording files (told apart
// by st_dev), running the rounds of its members. A writer never waits for
// it while recording; only taking a member's descriptors back before a name
// goes (rule 6) and the end of a stop (MP4DiskSync::Member::leaveAndWait)
// wait for the round under way, and only when it uses that member's files.
//
// Round: one pass of a sync thread over every member, numbered from 1.
// A round begins about a second (MP4DiskSync::kDefaultIntervalMs) after the
// last one began, or at once when that one took longer. When it begins it
// reads, for each member, how many bytes of the ".part" and of the journal
// the writer has handed to the kernel so far; then it makes the files
// durable by its file system's way of syncing (below), and the folders asked
// for with them.
//
// Durable mark: for one member, the ".part" and journal byte counts a round
// read when it began, set once that round succeeded for the member
// (MP4DiskSync::Marks). The bytes were in the kernel when the round began;
// they are durable when the round ends. The two counts are read one after
// the other, not as one snapshot: the journal count may cover a sample
// record whose frame lies past the ".part" count.
//
// Durable record: the journal record that carries a durable mark's two
// counts, appended by the writer between two samples once it sees a mark
// newer than the last it wrote. Like every record it is itself in the page
// cache until a later round makes it durable.
//
// Proven sample: a sample record that a durable record after it covers: its
// frame ends at or before that record's ".part" count. Unproven: one no
// durable record covers yet; it names bytes the writer wrote, but that the
// disk may never have received. The journal's own count in a durable record
// is not used to prove anything.
//
// Finish: what turns a ".part" into a finished recording,
// "%02d-<yyyyMMdd-HHmmss>.mp4" (channel + 1, the time the file began; a
// taken name gets "-2", "-3", ... before ".mp4"). Its steps are below.
//
// Own sync: a finish's own fdatasync of its ".part", or fsync of its
// folder, each on a thread of its own started at once
// (MP4DiskSync::Member::syncOwnFiles, syncOwnFolder), never queued behind
// a round. From the own sync of its files on, no later round takes the
// member's files.
//
// Way of syncing: how a file system's rounds make their members durable,
// chosen when its sync thread starts (its first member joins), and logged:
// Syncfs, OneCall or PerFile (MP4DiskSync::Way). What each trusts is below.
//
// System calls are named as such (fdatasync, fsync, syncfs); "sync" alone
// names none of the above.
//
// THE WRITER'S RULES
//
// 1. A ".part" is made locked, and only then named where the file system
//    can (O_TMPFILE, then link); elsewhere it is made under its own name
//    with O_EXCL while its maker holds a shared flock on the folder, and
//    locked before that flock goes. Its journal is made under its own name
//    with O_EXCL after the ".part" is locked, and locked. Both keep an
//    exclusive flock at least until the file has its final name. The new
//    names are asked of the next round that begins (their folder's fsync,
//    or the way's one call).
// 2. A frame's bytes are written to the ".part" (write(2), no buffer kept
//    between frames); only then its sample record is appended to the
//    journal, so a record never names bytes that had not reached the
//    kernel. The writer then publishes both byte counts to its member.
// 3. A round's durable mark moves only for a member whose files that round
//    made durable. A member whose fdatasync failed, in a round or in its
//    own sync, never advances again: the kernel reports a lost write once,
//    so a later success proves nothing of it. Its finish then fails, and
//    its frames are judged by the recovery at the next start.
// 4. A durable record is appended after the round that set its mark ended,
//    never before; so its counts are what the kernel had when that round
//    began, and those bytes are durable.
// 5. The finish, in this order:
//    a. the index is appended after the last whole frame and the head's
//       media size written (nothing is written to the file after this);
//    b. the file's own fdatasync; a failure keeps it unfinished, ".part"
//       and journal left for the recovery;
//    c. the final name: by renameat2(RENAME_NOREPLACE); where the file
//       system lacks the flag, by link(2), the ".part" name removed only
//       once every descriptor of the file in this process is closed; where
//       it has no hard links either (exFAT), by a rename once the name is
//       checked free, one such rename at a time in this process. A name
//       taken is never replaced;
//    d. the file closed and, where it was linked, its ".part" name
//       removed; the journal closed, then its name removed;
//    e. the folder's own fsync makes the final name durable. When it fails
//       the folder is asked of the rounds, which try it again until it
//       works or the folder is gone, also after the file system's last
//       member has left.
//    A file under a final name is always complete: its index and media
//    reached the disk (step b) before it had the name. A finish in
//    mid-recording does not hold up the next file's frames: the writer
//    moves it on as its own syncs end; a stop waits for every finish begun.
//    A recovery finishes a leftover in its own order: the index, fsync, the
//    final name, what lies past the index cut, fsync, the folder's fsync,
//    and only then the ".part" name and the journal removed.
// 6. No file of a recording is renamed while it is open, but by the final
//    move of step c where it leaves no second name: with RENAME_NOREPLACE,
//    or where the file system has no hard links. A FUSE daemon keeps a name
//    removed (lowntfs-3g: also one renamed away) from a file still open
//    under a hidden second one (".fuse_hidden...", ".ghost-ntfs-3g-..."),
//    and a cut keeps both. So no name of a file open in this process (the
//    writer's descriptors, the lock's, the member's) is removed while it is
//    open, with one exception below: where the final name is a link or a
//    checked rename, the finish first takes the member's descriptors back
//    (MP4DiskSync::Member::releaseFiles), which waits for the round under
//    way when that round uses them (at most one round: none begun after the
//    own sync of step b takes them). That is the one place a finish waits
//    for a round; a file taken away or left empty does the same before its
//    journal's name goes. The exception: where RENAME_NOREPLACE works (as on
//    ext4, where waiting would stall the writer for nothing) the member
//    keeps its descriptors until it leaves, so a FUSE daemon that has the
//    flag hides the removed journal's name until then, and a cut meanwhile
//    leaves that hidden name, the journal's only one, which a recovery
//    leaves alone.
//
// THE LOCKS
//
// An exclusive flock on the ".part" and on the journal tells a running
// recording (in this process or another) from a leftover: a recovery
// takes a file only when it can take that lock itself (never waiting),
// leaves a journal whose ".part" is locked, and removes a journal only when
// its ".part" is gone or finished. The writer's finish keeps the
// ".part" open, so locked, until it has its final name. A recovery removes
// an empty, unlocked ".part" (a start killed before its lock) only while it
// holds the folder's flock exclusively, so never one whose maker is between
// the open and the lock. Names made by a checked rename are made under one mutex in
// this process; another process finishing the same channel's recording
// begun in the same second could still meet it there.
//
// THE RECOVERY'S RULE
//
// At the next start each unlocked ".part" with its journal becomes the file
// a stop would have written at the last frame the rules below accept:
//   - the journal is read record by record up to the first torn or damaged
//     one, or the first that cannot belong to its ".part";
//   - in a journal with durable records (version 2 on) the proven samples
//     are taken; the unproven ones must hold escaped NAL units, and with the
//     frames a walk of the media finds past the journal's last sample (up to
//     the first hole) they are kept as far as a decoder, from the last key
//     frame before them, decodes them cleanly; a version-1 journal proves
//     every sample it names;
//   - in a version-3 journal every named frame, proven or not, is taken
//     only when its bytes read back give its CRC-32C; the first that does
//     not ends the journal, and nothing from it on is taken, not even by
//     the walk;
//   - a ".part" without a usable journal is walked from its head;
//   - no written byte is dropped: bytes past the last frame taken stay in
//     the media box past the new index; only trailing zeros and holes go;
//   - a read that fails (not one the file's end cuts short) leaves the
//     ".part" and its journal exactly as they were, for the next start;
//   - names a cut left of a finish are settled: a ".part" that is a second
//     name of a finished file keeps the finished name only when its index
//     is whole and every sample its journal holds whole is the index's
//     sample of the same rank, same size at the same offset (without a
//     journal, a whole index is kept); else the finished name goes and the
//     ".part" is recovered with its journal. A hidden FUSE name that is a
//     second name of such a file in the same folder goes; a lone one stays.
// So a cut can cost at most what was written after the last durable record
// that reached the disk: a durable record is itself made durable by the
// round after the one that set it, so about two round intervals, more when
// rounds run long. The unproven and walked frames that pass the checks are
// kept as well, which brings the loss down to the last moments where the
// disk wrote what it was given.
//
// WHAT EACH WAY OF SYNCING TRUSTS
//
// Syncfs: one syncfs(2) a round on ext4, XFS and btrfs, on Linux 5.8 and
//   later. It trusts that their syncfs writes back every file's data and
//   every name and ends with a cache flush, and that the kernel reports a
//   lost write-back through it (before 5.8 it need not: PerFile then). The
//   call is made on a duplicate descriptor, so the round holds no member's
//   own descriptors unless it falls back.
// OneCall: one fdatasync a round of any member's ".part" (or fsync of a
//   folder asked for when no member holds a file), after a syncfs whose
//   result counts for nothing, on a "fuseblk" mount whose source is the
//   block device mounted there (its st_rdev is the mount's st_dev) and
//   whose boot sector (else udev's record of it) says NTFS or exFAT. It
//   trusts that the daemon is ntfs-3g or exfat-fuse: their fsync writes
//   every dirty node and then flushes the whole device whichever file it
//   names, behind a write-through mount, so every byte handed to the mount
//   is already in the daemon. Any other daemon that mounts plain "fuseblk"
//   on such a device gets the same trust.
// PerFile: fdatasync of each member's ".part" and journal and fsync of each
//   folder asked for, everywhere else (other FUSE daemons, vfat, exFAT,
//   NTFS by ntfs3, NFS, CIFS, tmpfs, a file system not known here). It
//   trusts only each call, for its own file.
// When syncfs or the one call fails, that round falls back to PerFile
// (logged the first time), and each member is told only what its own calls
// made durable.
//
// WHAT IS NOT CLAIMED
//
// - Durability the device does not give: a disk that acknowledges a cache
//   flush it did not do loses what it said was written.
// - That bytes read back are the bytes written: where the page cache orders
//   nothing (vfat, exFAT) the journal can reach the disk before the frames
//   it names, and a file system that reuses clusters can hand back another
//   file's bytes. Unproven samples are checked for that; the CRC-32C of a
//   version-3 journal is what tells a proven frame's bytes are the ones
//   written, and a version-1 or 2 journal has none.
// - That a durable mark covers names: a ".part"'s name is durable once a
//   round or own sync of its folder succeeded; until then a cut can lose
//   the whole file, as it can lose a finished name until step e.
// - That a cut between steps c and e leaves the final name: the ".part" name
//   and the journal are removed before the folder's fsync, so a file system
//   that writes names in no order may keep the removals and lose the new
//   name; the file is then a ".part" without its journal, walked from its
//   head.
// - Anything for a recording given no record folder: it is written to
//   $TMPDIR without a journal and copied at its stop, and no recovery looks
//   there.
