#pragma once
// Finishing the recordings a killed process (or a power cut) left behind.
// The rule in brief, and the words used here (proven, unproven, durable
// record): MP4Durability.h.
//
// RecoverRecordings(folder) looks through `folder` and its sub-folders (up to
// four levels) for ".part" files and their journals (MP4RecordFiles.h names
// them) and turns each into the file a stop would have written, named by its
// start time and channel, holding every whole frame the ".part" holds and
// never a torn one:
//   - the journal gives the frames as far as its records are whole and agree
//     with the ".part" (and, in a journal that keeps each frame's checksum, as
//     far as the frames' bytes give their checksums: past the first that
//     does not, no frame is taken, from the journal or the walk);
//   - past them the ".part" is walked into access units (H264AccessUnits.h),
//     each timed at the recording's rate, and the player's decoder has the
//     last word on them (a torn frame whose gap older bytes fill in can look
//     whole to the walk);
//   - a ".part" whose journal is missing, or whose journal's header is
//     damaged, stands alone: it is walked from its head, named by the start
//     and channel its name carries, at the rate its SPS gives.
// Nothing written is lost: bytes past the last frame taken (a torn frame,
// whatever the walk could not read) stay in the finished file's media box,
// past what its index names; only trailing zeros and holes are cut. An index
// the recorder itself had begun right after those frames (a finish cut
// short) is replaced by the new one, so such a file is the one the stop
// would have written, byte for byte.
//
// A file still being recorded (its journal or ".part" is locked) is left
// alone. A ".part" with no picture in it is removed with its journal; one
// that yields no whole frame is left as it is. When finishing fails (a full
// disk, a failed write), the ".part" and its journal are left as they were,
// for the next start to try again; and so they are when a read of either
// fails (EIO, ESTALE): a failed read is never taken for the end of the journal
// or of the media, nor for bytes that do not give their checksum. (A read
// the file's end cuts short is no failure.) What a killed start leaves (a
// ".part" holding only its head or nothing, removed while no start is
// making a file in its folder; a ".new" an earlier version never gave its
// name) is removed.
//
// Two names of one file, both in the folder, are what a cut leaves where the
// file system lacks RENAME_NOREPLACE (MP4RecordFiles.h): a finish links the
// final name and removes the ".part" name only once the file is closed, and
// a FUSE file system keeps a name of a file still open as a hidden
// ".fuse_hidden..." or ".ghost-ntfs-3g-..." name (the latter also left by
// earlier versions, which renamed files while open). When every name of such
// a file lies in the folder and each is a ".part", a journal, a ".new" of
// either, a finished recording's name or a hidden one (at most one of each
// but the hidden, and never a journal's beside a media file's), and no lock
// is held on it, the file keeps the most finished name: a ".part" linked to
// a finished name goes with its journal when the file's index is whole and
// agrees with that journal, and a hidden name goes (a lone hidden name, the
// only name of its file, stays). A ".part" linked to a finished name of a
// file without a whole index (its head's media box not ending at an index
// with nothing written past it), or whose index's sample tables cannot be
// read or differ from the samples its journal names (size and offset of
// each, in order), keeps its ".part" name instead and is recovered as any
// other, with its journal, under the name the recovery gives; without a
// journal, a whole index is kept as it is. A read of either that fails
// leaves every name as it is. Anything else with more than one name is left
// alone, as below.
//
// What the folder holds is taken as outside input: links are never followed
// (a ".part" that is a link, a second name of another file or not a file at
// all is left as it is, untouched), the journal is read record by record and
// ends at the first record that cannot belong to its ".part", each frame is
// checked in pieces and must fit MP4Maker::kMaxFrameBytes, and a header value
// no recording can hold gives way to a fallback (the name's start time, then
// the ".part" file's modification time; the default rate, size and timing).
#include <string>
#include <vector>

// Returns the paths of the recovered files.
std::vector<std::string> RecoverRecordings(const std::string &folder);

// Asks a recovery under way, and any that starts later, to stop: the
// program is leaving. It stops between files and between frames of a tail
// it walks or decodes; the ".part" it was working on is left exactly as it
// was, with its journal, for the next start (never half finished). Cleared
// again by ClearRecoveryStop() (tests).
void RequestRecoveryStop();
void ClearRecoveryStop();
bool RecoveryStopRequested();

// The decoder's check of the frames found past a journal: on unless a test
// turns it off (hand-made streams, which no decoder takes, are walked
// without it).
void SetRecoveryDecoderCheck(bool on);
