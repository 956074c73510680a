// A recording's names on a file system that keeps the name of an open file
// it was told to unlink as a hidden second name (FUSE: ntfs-3g, exfat-fuse;
// lowntfs-3g also the old name of an open file renamed), and lacks
// RENAME_NOREPLACE and O_TMPFILE: a recording made and finished
// there has one name at every moment, a cut at any step of making or
// finishing it leaves what the next start's recovery gives back whole under
// one name, and the recovery settles the second names a cut leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "FileLayer.h"
#include "H264Clip.h"
#include "HidingFileSystem.h"
#include "MP4DiskSync.h"
#include "MP4FileSystem.h"
#include "MP4Maker.h"
#include "MP4Recovery.h"
#include "ReadInProcess.h"
#include "RecordedSamples.h"
#include "RecordingLeftover.h"
#include "SyncInterval.h"
#include "TestEnv.h"
#include "TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;
using wqtest::HidingFileSystem;

constexpr int kFrames = 60;   // 40 ms apart: files from frames 0, 25 and 50
const char *const kNames[] = {"01-20260314-101500.mp4", "01-20260314-101501.mp4", "01-20260314-101502.mp4"};

bool IsFinishedFileName(const std::string &name) {
    static const std::regex finished("[0-9]{2}-[0-9]{8}-[0-9]{6}(-[0-9]+)?\\.mp4");
    return std::regex_match(name, finished);
}

nlink_t LinksOf(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

std::vector<std::string> HiddenNamesIn(const std::string &folder) {
    std::vector<std::string> hidden;
    for (const std::string &n : wqtest::ListFolder(folder))
        if (n.compare(0, 12, ".fuse_hidden") == 0 || n.compare(0, 15, ".ghost-ntfs-3g-") == 0) hidden.push_back(n);
    return hidden;
}

// The FUSE daemons a recording meets: with hard links or without (exFAT),
// and one that keeps a renamed open file's old name (lowntfs-3g).
struct Daemon {
    const char *what;
    bool links, ghosts;
};
const Daemon kDaemons[] = {
    {"with hard links", true, false},
    {"without hard links", false, false},
    {"keeping renamed names", true, true},
};

std::map<std::string, std::string> Probe(const std::string &file) {
    std::map<std::string, std::string> kv;
    const std::string out = wqtest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                               "stream=codec_name,nb_read_frames -of default=nw=1 '" +
                                               file + "' 2>&1");
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        const std::string line = out.substr(pos, nl - pos);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
        else if (!line.empty()) kv["error"] += line;
        pos = nl + 1;
    }
    return kv;
}

// A recording of the clip on the recorder's settable clock, 40 ms a frame,
// a new file at the first key frame past each second.
struct Recording {
    int64_t nowMs = 0;
    MP4Maker maker;
    explicit Recording(const std::string &folder) {
        const time_t start = wqtest::LocalTime(2026, 3, 14, 10, 15, 0);
        maker.initMP4(25, 352, 288);
        maker.setRecordTarget(folder, "0");
        maker.setMaxFileSeconds(1);
        maker.setClock([this, start] { return start + time_t(nowMs / 1000); }, [this] { return nowMs; });
    }
    int add(const wqtest::H264Clip &clip, int i) {
        nowMs = int64_t(i) * 40;
        const auto &u = clip[size_t(i) % clip.size()];
        return maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()), int64_t(i) * 40);
    }
};

// How a test reads its files back: in its own process (a walk reads hundreds
// of files), or by the ffmpeg program, once, where an outside reader is the
// point.
enum class Reader { InProcess, Ffmpeg };

// The finished recordings of a folder, in order, as one run of samples; empty
// with a failure when anything else is there or a file has a second name.
Bytes OnlyFinishedRecordings(const std::string &folder, Reader reader = Reader::InProcess) {
    Bytes all;
    const std::vector<std::string> names = wqtest::ListFolder(folder);
    std::vector<std::string> paths;
    for (const std::string &n : names) paths.push_back(folder + "/" + n);
    std::vector<Bytes> byFfmpeg;
    if (reader == Reader::Ffmpeg) byFfmpeg = wqtest::DemuxedSamplesOfEach(paths);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &n = names[i], &path = paths[i];
        EXPECT_TRUE(IsFinishedFileName(n)) << "left in the folder: " << n;
        EXPECT_EQ(LinksOf(path), 1u) << n;
        const Bytes samples = reader == Reader::Ffmpeg ? byFfmpeg[i] : wqtest::ReadRecording(path).samples;
        EXPECT_FALSE(samples.empty()) << n;
        all.insert(all.end(), samples.begin(), samples.end());
    }
    return all;
}

// Waits for a child a cut may end: *completed when it ran to its end.
void WaitForCutChild(pid_t pid, bool *completed) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == HidingFileSystem::kCutExit)
        << "exit " << WEXITSTATUS(status);
    *completed = WEXITSTATUS(status) == 0;
}

}  // namespace

// A whole recording, three files, made and finished where unlinking an open
// file leaves a hidden name, with and without hard links (exFAT has none),
// and where renaming one leaves its old name (lowntfs-3g): no name of an
// open file is ever unlinked or renamed away, the ".part" being recorded and
// its journal have one name each, and each finished file has one name and
// is read whole.
TEST(MP4RecordNames, ARecordingWhereOpenFilesKeepTheirNamesHasOneNameEach) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    for (const Daemon &daemon : kDaemons) {
        SCOPED_TRACE(daemon.what);
        wqtest::TempDir dir;
        HidingFileSystem fs;
        fs.links = daemon.links;
        fs.ghosts = daemon.ghosts;
        MP4SetFileSystem(&fs);
        std::vector<std::string> made;
        {
            Recording rec(dir.path);
            for (int i = 0; i < kFrames; ++i) {
                ASSERT_EQ(rec.add(clip, i), 1) << "frame " << i;
                if (i % 10 == 5) {
                    made.push_back(rec.maker.temporaryPath());
                    EXPECT_EQ(LinksOf(made.back()), 1u) << "frame " << i;
                    EXPECT_EQ(LinksOf(made.back() + ".idx"), 1u) << "frame " << i;
                    EXPECT_TRUE(HiddenNamesIn(dir.path).empty()) << "frame " << i;
                }
            }
            ASSERT_FALSE(rec.maker.writeMP4ToPath(dir.path, "0").empty());
        }
        wqtest::RestoreRealFileSystem();
        EXPECT_EQ(fs.hides(), 0) << "names of open files unlinked";
        const std::vector<std::string> names(std::begin(kNames), std::end(kNames));
        EXPECT_EQ(wqtest::ListFolder(dir.path), names);
        EXPECT_TRUE(OnlyFinishedRecordings(dir.path, Reader::Ffmpeg) == wqtest::LengthPrefixed(clip, 0, kFrames));
        // Decoded here; ffprobe (a process start each) counts the first file's.
        const int frames[] = {25, 25, 10};
        for (size_t f = 0; f < names.size(); ++f) {
            const wqtest::ReadBack read = wqtest::ReadRecording(dir.path + "/" + names[f], true);
            EXPECT_EQ(read.decodeErrors, 0) << names[f];
            EXPECT_EQ(read.pictures, frames[f]) << names[f];
            if (f > 0) continue;
            auto info = Probe(dir.path + "/" + names[f]);
            EXPECT_EQ(info["error"], "") << names[f];
            EXPECT_EQ(info["nb_read_frames"], std::to_string(frames[f])) << names[f];
        }
    }
}

// Another start's recovery meeting a recording at any step of making or
// finishing its files takes nothing from it: the recording ends with every
// frame in its finished files, one name each, and nothing else left.
// Each step's files are read back in this process; the last recording, met
// by no step, is read by ffmpeg as well.
TEST(MP4RecordNames, ARecoveryAtAnyStepOfARecordingTakesNothingFromIt) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    // The same steps every time: syncs only when the finishes ask for them.
    const wqtest::SyncInterval syncs(wqtest::SyncInterval::kOnlyWhenAsked);
    bool met = true;
    for (long step = 1; met && step < 1000; ++step) {
        SCOPED_TRACE("recovery at step " + std::to_string(step));
        wqtest::TempDir dir;
        HidingFileSystem fs;
        std::vector<std::string> recovered;
        met = false;
        fs.hookAt = step;
        fs.atStep = [&] {
            met = true;
            recovered = RecoverRecordings(dir.path);
        };
        MP4SetFileSystem(&fs);
        {
            Recording rec(dir.path);
            for (int i = 0; i < kFrames; ++i) ASSERT_EQ(rec.add(clip, i), 1) << "frame " << i;
            ASSERT_FALSE(rec.maker.writeMP4ToPath(dir.path, "0").empty());
        }
        wqtest::RestoreRealFileSystem();
        EXPECT_TRUE(recovered.empty());
        EXPECT_EQ(wqtest::ListFolder(dir.path), std::vector<std::string>(std::begin(kNames), std::end(kNames)));
        const Bytes all = OnlyFinishedRecordings(dir.path);
        EXPECT_TRUE(all == wqtest::LengthPrefixed(clip, 0, kFrames));
        if (!met) {
            EXPECT_TRUE(OnlyFinishedRecordings(dir.path, Reader::Ffmpeg) == all) << "as ffmpeg reads them";
        }
        if (HasFailure()) return;
    }
    EXPECT_FALSE(met) << "the recording's steps were all met";
}

// A recording whose ".part" name another file takes mid-recording lets the
// file go and goes on in a new one; its journal, which still has its name,
// goes without a hidden name left for it (the member's descriptor of
// it closed first).
TEST(MP4RecordNames, ALostFilesJournalGoesWithoutAHiddenName) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    HidingFileSystem fs;
    MP4SetFileSystem(&fs);
    std::string journal;
    bool lost = false;
    {
        Recording rec(dir.path);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(rec.add(clip, i), 1) << "frame " << i;
        const std::string part = rec.maker.temporaryPath();
        journal = part + ".idx";
        ASSERT_TRUE(wqtest::WriteFileBytes(dir.path + "/other", {'o'}));
        ASSERT_EQ(::rename((dir.path + "/other").c_str(), part.c_str()), 0);
        // The name is checked once a second of recording (25 frames).
        for (int i = 20; i < kFrames && !lost; ++i) {
            rec.add(clip, i);
            lost = rec.maker.takeLostFile();
        }
        rec.maker.writeMP4ToPath(dir.path, "0");
    }
    wqtest::RestoreRealFileSystem();
    ASSERT_TRUE(lost) << "the loss was noticed";
    EXPECT_EQ(fs.hides(), 0) << "names of open files unlinked";
    EXPECT_NE(::access(journal.c_str(), F_OK), 0) << "the lost file's journal is gone";
    EXPECT_TRUE(HiddenNamesIn(dir.path).empty());
}

// A cut (the process gone without closing anything, its hidden names kept
// as a power cut keeps them) at each step of making and finishing the three
// files: the next start's recovery, on the same file system, gives back
// every frame the recorder took, in finished files of one name each, and
// leaves nothing else: no ".part", journal, ".new" or hidden name.
// Each step's files are read back in this process; the first the recovery
// finished, and the recording no cut met, are read by ffmpeg as well.
// One daemon a case, each within the time a test may take.
class MP4RecordNamesCut : public ::testing::TestWithParam<Daemon> {};

TEST_P(MP4RecordNamesCut, ACutAtAnyStepLeavesEveryRecordingBackUnderOneName) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    // The same steps every time: syncs only when the finishes ask for them
    // (the children inherit it).
    const wqtest::SyncInterval syncs(wqtest::SyncInterval::kOnlyWhenAsked);
    const Daemon &daemon = GetParam();
    bool completed = false, readRecovered = false;
    for (long cut = 1; !completed && cut < 3000; ++cut) {
        SCOPED_TRACE("cut at step " + std::to_string(cut));
        wqtest::TempDir dir;
        // A child inherits no sync thread.
        ASSERT_TRUE(MP4DiskSync::WaitForAll(20000));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(120);
            ::close(fds[0]);
            auto *fs = new HidingFileSystem;
            fs->links = daemon.links;
            fs->ghosts = daemon.ghosts;
            fs->cutAt = cut;
            MP4SetFileSystem(fs);
            auto *rec = new Recording(dir.path);
            for (int i = 0; i < kFrames; ++i) {
                if (rec->add(clip, i) != 1) _exit(3);
                if (::write(fds[1], "f", 1) != 1) _exit(3);
            }
            if (rec->maker.writeMP4ToPath(dir.path, "0").empty()) _exit(3);
            _exit(0);
        }
        ::close(fds[1]);
        int taken = 0;
        char c;
        while (::read(fds[0], &c, 1) == 1) ++taken;
        ::close(fds[0]);
        ASSERT_NO_FATAL_FAILURE(WaitForCutChild(pid, &completed));

        HidingFileSystem fs;
        fs.links = daemon.links;
        fs.ghosts = daemon.ghosts;
        MP4SetFileSystem(&fs);
        const bool recovered = !RecoverRecordings(dir.path).empty();
        wqtest::RestoreRealFileSystem();
        EXPECT_EQ(fs.hides(), 0) << "the recovery unlinked a name of an open file";
        const Bytes all = OnlyFinishedRecordings(dir.path);
        if (recovered && !readRecovered) {
            readRecovered = true;
            EXPECT_TRUE(OnlyFinishedRecordings(dir.path, Reader::Ffmpeg) == all) << "as ffmpeg reads them";
        }
        // The frame under way at the cut may or may not have reached its file.
        EXPECT_TRUE(all == wqtest::LengthPrefixed(clip, 0, taken) ||
                    (taken < kFrames && all == wqtest::LengthPrefixed(clip, 0, taken + 1)))
            << taken << " frames taken";
        if (completed) {
            EXPECT_EQ(taken, kFrames);
            EXPECT_GT(cut, 30) << "the steps were counted";
            EXPECT_TRUE(OnlyFinishedRecordings(dir.path, Reader::Ffmpeg) == all) << "as ffmpeg reads them";
        }
        if (HasFailure()) return;
    }
    EXPECT_TRUE(completed);
    EXPECT_TRUE(readRecovered) << "a cut left a recording for the recovery to finish";
}

INSTANTIATE_TEST_SUITE_P(Daemons, MP4RecordNamesCut, ::testing::ValuesIn(kDaemons),
                         [](const ::testing::TestParamInfo<Daemon> &info) {
                             return std::string(info.param.links ? "Links" : "NoLinks") +
                                    (info.param.ghosts ? "KeepingRenamedNames" : "");
                         });

namespace {

// The file a stop wrote with its index box's body (all but the box's and
// its first child's headers) read as zeros, as storage that lost data after
// a sync hands it back.
Bytes WithIndexBodyZeros(Bytes file) {
    const size_t at = wqtest::MediaBoxEnd(file);
    std::fill(file.begin() + long(at) + 16, file.end(), 0);
    return file;
}

// The file a stop wrote with one sample's size in its index changed (the
// table still reads whole).
Bytes WithIndexSizeChanged(Bytes file, size_t sample) {
    const std::string tag = "stsz";
    const auto it = std::search(file.begin() + long(wqtest::MediaBoxEnd(file)), file.end(), tag.begin(), tag.end());
    const size_t at = size_t(it - file.begin()) + 4 + 12 + 4 * sample;
    file[at + 3] ^= 1;
    return file;
}

}  // namespace

// What a cut leaves with two names, or three, in the record folder (the
// finish linked its final name, or a FUSE file system hid a name of an open
// file), is settled at the next start: the file keeps its most finished
// name, its journal goes with a ".part" name linked to a final one when its
// index is whole, and a ".part" left with one name (a file without a whole
// index loses its final name) is recovered as any other. A file with a name
// elsewhere, a lock held, or names the recorder never makes is left alone.
TEST(MP4RecordNames, RecoverySettlesTheSecondNamesACutLeaves) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    const std::string final = kNames[0];
    enum class Kept { Media, Reference, Untouched, AsMade };
    struct Case {
        const char *what;
        // Makes the names; returns a descriptor to close after the recovery, or -1.
        std::function<int(const wqtest::RecordingLeftover &, const std::string &folder, const std::string &outside)>
            make;
        std::vector<std::string> left;   // the folder afterwards ("<part>", "<journal>" stand for theirs)
        Kept kept;
        size_t recovered;
    };
    auto in = [](const wqtest::RecordingLeftover &l, const std::string &name) { return l.folder + "/" + name; };
    const Case cases[] = {
        {"a .part linked to its final name before its index was written",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_EQ(::link(l.part.c_str(), in(l, final).c_str()), 0);
             return -1;
         },
         {final}, Kept::Reference, 1},
        {"a .part with a hidden name",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_EQ(::link(l.part.c_str(), in(l, ".fuse_hidden0000001200000001").c_str()), 0);
             return -1;
         },
         {final}, Kept::Reference, 1},
        {"a finished file with a hidden name",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_TRUE(wqtest::WriteFileBytes(in(l, final), l.media));
             EXPECT_EQ(::unlink(l.part.c_str()), 0);
             EXPECT_EQ(::unlink(l.journal.c_str()), 0);
             EXPECT_EQ(::link(in(l, final).c_str(), in(l, ".fuse_hidden0000001200000002").c_str()), 0);
             return -1;
         },
         {final}, Kept::Media, 0},
        {"a .part linked to its final and a hidden name",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_EQ(::link(l.part.c_str(), in(l, final).c_str()), 0);
             EXPECT_EQ(::link(l.part.c_str(), in(l, ".fuse_hidden0000001200000003").c_str()), 0);
             return -1;
         },
         {final}, Kept::Reference, 1},
        {"a .part linked to its .new",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_EQ(::link(l.part.c_str(), (l.part + ".new").c_str()), 0);
             return -1;
         },
         {final}, Kept::Reference, 1},
        {"a .part with a name outside the folder",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &outside) {
             EXPECT_EQ(::link(l.part.c_str(), (outside + "/elsewhere").c_str()), 0);
             return -1;
         },
         {"<part>", "<journal>"}, Kept::Untouched, 0},
        {"a .part with a hidden name, locked",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_EQ(::link(l.part.c_str(), in(l, ".fuse_hidden0000001200000004").c_str()), 0);
             const int fd = ::open(l.part.c_str(), O_RDONLY | O_CLOEXEC);
             EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
             return fd;
         },
         {".fuse_hidden0000001200000004", "<part>", "<journal>"}, Kept::Untouched, 0},
        {"a hidden name of a file not a recording",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_TRUE(wqtest::WriteFileBytes(in(l, "notes.txt"), {'n'}));
             EXPECT_EQ(::link(in(l, "notes.txt").c_str(), in(l, ".fuse_hidden0000001200000005").c_str()), 0);
             EXPECT_EQ(::link(l.part.c_str(), in(l, final).c_str()), 0);
             return -1;
         },
         {".fuse_hidden0000001200000005", final, "notes.txt"}, Kept::Reference, 1},
        {"a .part linked to its final name, its index's body read as zeros",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_TRUE(wqtest::WriteFileBytes(l.part, WithIndexBodyZeros(l.reference)));
             EXPECT_EQ(::link(l.part.c_str(), in(l, final).c_str()), 0);
             return -1;
         },
         {final}, Kept::Reference, 1},
        {"a .part linked to its final name, its index naming a size its log does not",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_TRUE(wqtest::WriteFileBytes(l.part, WithIndexSizeChanged(l.reference, 7)));
             EXPECT_EQ(::link(l.part.c_str(), in(l, final).c_str()), 0);
             return -1;
         },
         {final}, Kept::Reference, 1},
        {"a .part linked to its final name, its index whole and agreeing with its log",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_TRUE(wqtest::WriteFileBytes(l.part, l.reference));
             EXPECT_EQ(::link(l.part.c_str(), in(l, final).c_str()), 0);
             return -1;
         },
         {final}, Kept::AsMade, 0},
        {"a .part without a journal linked to its final name, its index's body read as zeros",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_TRUE(wqtest::WriteFileBytes(l.part, WithIndexBodyZeros(l.reference)));
             EXPECT_EQ(::link(l.part.c_str(), in(l, final).c_str()), 0);
             EXPECT_EQ(::unlink(l.journal.c_str()), 0);
             return -1;
         },
         {final}, Kept::AsMade, 0},
        {"a .part and its journal with ghost names, as an earlier version leaves them on lowntfs-3g",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_EQ(::link(l.part.c_str(), in(l, ".ghost-ntfs-3g-00000000000000000001").c_str()), 0);
             EXPECT_EQ(::link(l.journal.c_str(), in(l, ".ghost-ntfs-3g-00000000000000000002").c_str()), 0);
             return -1;
         },
         {final}, Kept::Reference, 1},
        {"a lone ghost name",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_TRUE(wqtest::WriteFileBytes(in(l, ".ghost-ntfs-3g-00000000000000000003"), {'g'}));
             return -1;
         },
         {".ghost-ntfs-3g-00000000000000000003", final}, Kept::Reference, 1},
        {"a journal with a ghost name, locked",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_EQ(::link(l.journal.c_str(), in(l, ".ghost-ntfs-3g-00000000000000000004").c_str()), 0);
             const int fd = ::open(l.journal.c_str(), O_RDONLY | O_CLOEXEC);
             EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
             return fd;
         },
         {".ghost-ntfs-3g-00000000000000000004", "<part>", "<journal>"}, Kept::Untouched, 0},
        {"two finished names of one file",
         [&](const wqtest::RecordingLeftover &l, const std::string &, const std::string &) {
             EXPECT_EQ(::link(l.part.c_str(), in(l, final).c_str()), 0);
             EXPECT_EQ(::link(l.part.c_str(), in(l, "01-20260314-101500-2.mp4").c_str()), 0);
             return -1;
         },
         {"01-20260314-101500-2.mp4", final, "<part>", "<journal>"}, Kept::Untouched, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wqtest::TempDir dir, ref, outside;
        const wqtest::RecordingLeftover l = wqtest::MakeRecordingLeftover(clip, dir.path, ref.path, 40);
        const int held = c.make(l, dir.path, outside.path);
        const Bytes made = wqtest::ReadFileBytes(in(l, final));
        HidingFileSystem fs;
        MP4SetFileSystem(&fs);
        const std::vector<std::string> recovered = RecoverRecordings(dir.path);
        wqtest::RestoreRealFileSystem();
        if (held >= 0) ::close(held);
        EXPECT_EQ(fs.hides(), 0);
        EXPECT_EQ(recovered.size(), c.recovered);
        std::vector<std::string> left;
        for (const std::string &n : c.left)
            left.push_back(n == "<part>"      ? l.part.substr(dir.path.size() + 1)
                           : n == "<journal>" ? l.journal.substr(dir.path.size() + 1)
                                              : n);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(wqtest::ListFolder(dir.path), left);
        switch (c.kept) {
        case Kept::Media:
            EXPECT_EQ(LinksOf(in(l, final)), 1u);
            EXPECT_TRUE(wqtest::ReadFileBytes(in(l, final)) == l.media) << "the finished file as it was";
            break;
        case Kept::Reference:
            EXPECT_EQ(LinksOf(in(l, final)), 1u);
            EXPECT_TRUE(wqtest::ReadFileBytes(in(l, final)) == l.reference) << "recovered as a stop writes it";
            break;
        case Kept::Untouched:
            EXPECT_TRUE(wqtest::ReadFileBytes(l.part) == l.media);
            EXPECT_TRUE(wqtest::ReadFileBytes(l.journal) == l.journalBytes);
            break;
        case Kept::AsMade:
            EXPECT_EQ(LinksOf(in(l, final)), 1u);
            EXPECT_TRUE(wqtest::ReadFileBytes(in(l, final)) == made) << "the finished file as it was";
            break;
        }
    }
}

// A cut at each step of the recovery itself, on the same file system, of a
// leftover whose ".part" also has a hidden name: the next start's recovery
// still gives the recording back, as a stop writes it, under one name, and
// leaves nothing else.
TEST(MP4RecordNames, ACutAtAnyStepOfTheRecoveryLeavesTheRecordingToTheNext) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    const std::string final = kNames[0];
    bool completed = false;
    for (long cut = 1; !completed && cut < 1000; ++cut) {
        SCOPED_TRACE("cut at step " + std::to_string(cut));
        wqtest::TempDir dir, ref;
        const wqtest::RecordingLeftover l = wqtest::MakeRecordingLeftover(clip, dir.path, ref.path, 40);
        ASSERT_EQ(::link(l.part.c_str(), (dir.path + "/.fuse_hidden0000002a00000001").c_str()), 0);
        ASSERT_TRUE(MP4DiskSync::WaitForAll(20000));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(120);
            auto *fs = new HidingFileSystem;
            fs->cutAt = cut;
            MP4SetFileSystem(fs);
            RecoverRecordings(dir.path);
            _exit(0);
        }
        ASSERT_NO_FATAL_FAILURE(WaitForCutChild(pid, &completed));

        HidingFileSystem fs;
        MP4SetFileSystem(&fs);
        RecoverRecordings(dir.path);
        wqtest::RestoreRealFileSystem();
        EXPECT_EQ(fs.hides(), 0);
        EXPECT_EQ(wqtest::ListFolder(dir.path), std::vector<std::string>{final});
        EXPECT_EQ(LinksOf(dir.path + "/" + final), 1u);
        EXPECT_TRUE(wqtest::ReadFileBytes(dir.path + "/" + final) == l.reference);
        if (completed) {
            EXPECT_GT(cut, 5) << "the steps were counted";
        }
        if (HasFailure()) return;
    }
    EXPECT_TRUE(completed);
}

// The same on a real FUSE mount, when a test run is given one
// (WQ_TEST_FUSE_FOLDER: a writable folder on ntfs-3g, lowntfs-3g or
// exfat-fuse): while it records, its ".part" and journal have one name each,
// so a power cut or a crash of the daemon leaves no second name.
TEST(MP4RecordNames, OnARealFuseMountNoHiddenNameIsLeft) {
    const char *folder = std::getenv("WQ_TEST_FUSE_FOLDER");
    if (!folder || !*folder) {
        GTEST_SKIP() << "no FUSE folder given (WQ_TEST_FUSE_FOLDER)";
    }
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir(folder);
    ASSERT_FALSE(dir.path.empty());
    {
        Recording rec(dir.path);
        for (int i = 0; i < kFrames; ++i) {
            ASSERT_EQ(rec.add(clip, i), 1) << "frame " << i;
            if (i % 10 == 5) {
                EXPECT_EQ(LinksOf(rec.maker.temporaryPath()), 1u) << "frame " << i;
                EXPECT_EQ(LinksOf(rec.maker.temporaryPath() + ".idx"), 1u) << "frame " << i;
                EXPECT_TRUE(HiddenNamesIn(dir.path).empty()) << "frame " << i;
            }
        }
        ASSERT_FALSE(rec.maker.writeMP4ToPath(dir.path, "0").empty());
    }
    EXPECT_EQ(wqtest::ListFolder(dir.path), std::vector<std::string>(std::begin(kNames), std::end(kNames)));
    EXPECT_TRUE(OnlyFinishedRecordings(dir.path) == wqtest::LengthPrefixed(clip, 0, kFrames));
}

// A finish's ".part" linked to its final name whose index, written and
// synced, reads back as zeros but for its headers (storage that lost data
// after a sync): the index is checked against the journal, and the
// recording comes back from its ".part" and journal as one finished file
// with every frame, as ffmpeg reads it.
TEST(MP4RecordNames, ALinkedFileWhoseIndexReadsAsZerosComesBackWhole) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    constexpr int kAll = 100;
    wqtest::TempDir dir, ref;
    const wqtest::RecordingLeftover l = wqtest::MakeRecordingLeftover(clip, dir.path, ref.path, kAll);
    const std::string final = dir.path + "/" + kNames[0];
    ASSERT_TRUE(wqtest::WriteFileBytes(l.part, WithIndexBodyZeros(l.reference)));
    ASSERT_EQ(::link(l.part.c_str(), final.c_str()), 0);
    EXPECT_EQ(RecoverRecordings(dir.path), std::vector<std::string>{final});
    EXPECT_EQ(wqtest::ListFolder(dir.path), std::vector<std::string>{kNames[0]});
    auto info = Probe(final);
    EXPECT_EQ(info["error"], "");
    EXPECT_EQ(info["nb_read_frames"], std::to_string(kAll));
    EXPECT_TRUE(wqtest::ReadFileBytes(final) == l.reference) << "as the stop wrote it";
}
