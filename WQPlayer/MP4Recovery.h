#pragma once
// Finishing the recordings a killed process (or a power cut) left behind.
//
// RecoverRecordings(folder) looks through `folder` and its sub-folders (up to
// four levels) for ".part" files and their journals (MP4RecordFiles.h names
// them) and turns each into the file a stop would have written, named by its
// start time, holding every whole frame the ".part" holds. The journal gives
// the frames as far as its records are whole and agree with the ".part"; past
// them the ".part" is walked into access units (H264AccessUnits.h), each
// timed at the recording's rate. A file still being recorded (its journal or
// ".part" is locked) is left alone. A ".part" with no picture in it is
// removed with its journal; one that yields no whole frame is left as it is.
// When finishing fails (a full disk, a failed write), the ".part" and its
// journal are left as they were, for the next start to try again. What a
// killed start leaves (a ".part" holding only its head and no journal, a
// file never given its name) is removed.
//
// What the folder holds is taken as outside input: links are never followed
// (a ".part" that is a link, a second name of another file or not a file at
// all is left as it is, untouched), the journal is read record by record and
// ends at the first record that cannot belong to its ".part", each frame is
// checked in pieces and must fit MP4Maker::kMaxFrameBytes, and a header value
// no recording can hold gives way to a fallback (the ".part" file's
// modification time for the start, the default rate, size and timing).
#include <string>
#include <vector>

// Returns the paths of the recovered files.
std::vector<std::string> RecoverRecordings(const std::string &folder);
