#include <gtest/gtest.h>

#include <string>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "RecordQueues.h"

namespace {

_FrameInfo *QueueFrame(CFrameList &list, int frameType, uint32_t stamp, uint32_t payloadBytes = 16) {
    _FrameInfo *f = list.GetFreeNote();
    EXPECT_NE(f, nullptr);
    std::vector<uint8_t> bytes(payloadBytes, static_cast<uint8_t>(stamp));
    EXPECT_TRUE(SetFramePayload(f, bytes.data(), payloadBytes));
    f->nFrameType = frameType;
    f->nTimeStamp = stamp;
    list.AddDataNote(f);
    return f;
}

}  // namespace

TEST(CMirelStack, FifoOrderAndEmptyBehaviour) {
    CMirelStack list;
    int a = 1, b = 2, c = 3;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.pop_front(), nullptr);
    EXPECT_EQ(list.front(), nullptr);
    list.push_back(&a);
    list.push_back(&b);
    EXPECT_EQ(list.pop_front(), &a);
    list.push_back(&c);  // the tail must still be right after the head was taken
    EXPECT_EQ(list.GetSize(), 2);
    EXPECT_EQ(list.pop_front(), &b);
    EXPECT_EQ(list.pop_front(), &c);
    EXPECT_EQ(list.pop_front(), nullptr);
    list.push_back(&a);  // and after the list ran empty
    EXPECT_EQ(list.front(), &a);
    list.clear();
    EXPECT_TRUE(list.empty());
    list.push_back(&b);
    EXPECT_EQ(list.pop_front(), &b);
}

static int g_freed = 0;
static void CountingFree(void *p) {
    ++g_freed;
    delete static_cast<int *>(p);
}

TEST(CMirelStack, OwningListDisposesThroughItsFreeFunction) {
    g_freed = 0;
    {
        CMirelStack list(true, CountingFree);
        list.push_back(new int(1));
        list.push_back(new int(2));
        list.push_back(new int(3));
        EXPECT_EQ(list.pop_front(), nullptr);  // owning: disposed, not returned
        EXPECT_EQ(g_freed, 1);
    }
    EXPECT_EQ(g_freed, 3);  // the destructor clears the rest
}

TEST(CFrameList, KeyFrameResetsOnlyAboveOneHundredQueued) {
    struct Case {
        int queued;
        int frameType;
        int expectLeft;
    };
    const Case cases[] = {
        {100, 1, 101},  // exactly 100 queued: nothing is dropped
        {101, 1, 1},    // 101 queued: only the key frame stays
        {150, 1, 1},
        {300, 0, 301},  // a non-key frame never resets
        {300, 2, 301},
    };
    for (const Case &c : cases) {
        CFrameList list;
        for (int i = 0; i < c.queued; ++i) QueueFrame(list, 0, i);
        QueueFrame(list, c.frameType, 9999);
        EXPECT_EQ(list.GetLeftSize(), c.expectLeft) << c.queued << " queued, type " << c.frameType;
        if (c.expectLeft == 1) {
            // Every dropped frame went back to the pool (which kept one record
            // while the queue grew), and the key frame is what comes next.
            EXPECT_EQ(list.GetFreeSize(), c.queued + 1);
            FrameCopy copy;
            ASSERT_TRUE(list.GetNextFrameCopy(copy));
            EXPECT_EQ(copy.info.nTimeStamp, 9999u);
            EXPECT_EQ(copy.info.nFrameType, 1);
        }
    }
}

// A tap (what must keep every frame: a recording) sees each frame as it is
// queued, in order, those the reset drops included; a kept backlog (a
// download's) is never dropped. Once removed, a tap sees nothing more.
TEST(CFrameList, TapSeesEveryFrameAndAKeptBacklogIsNeverDropped) {
    struct StampTap : CFrameTap {
        std::vector<uint32_t> stamps;
        std::vector<uint8_t> firstBytes;
        void FrameQueued(const _FrameInfo &f) override {
            stamps.push_back(f.nTimeStamp);
            firstBytes.push_back(f.pContent[0]);
        }
    };
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "backlog kept" : "backlog dropped at a key frame");
        CFrameList list;
        StampTap tap;
        list.SetTap(&tap);
        list.SetKeepBacklog(keep);
        constexpr int kFrames = 150;
        for (int i = 0; i < kFrames; ++i) QueueFrame(list, i == 120 ? 1 : 0, uint32_t(i));
        ASSERT_EQ(tap.stamps.size(), size_t(kFrames));
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_EQ(tap.stamps[size_t(i)], uint32_t(i));
            EXPECT_EQ(tap.firstBytes[size_t(i)], uint8_t(i)) << "the frame's own payload";
        }
        EXPECT_EQ(list.GetLeftSize(), keep ? kFrames : kFrames - 120);
        list.SetTap(nullptr);
        QueueFrame(list, 0, kFrames);
        EXPECT_EQ(tap.stamps.size(), size_t(kFrames));
    }
}

TEST(CFrameList, PoolReusesUntilOneRecordIsLeftThenAllocates) {
    CFrameList list;
    EXPECT_EQ(list.GetFreeSize(), 25);
    std::vector<_FrameInfo *> taken;
    for (int i = 0; i < 24; ++i) {
        taken.push_back(list.GetFreeNote());
        EXPECT_EQ(list.GetFreeSize(), 24 - i);
    }
    // One record left: the 25th request allocates and leaves it in the pool.
    _FrameInfo *fresh = list.GetFreeNote();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(list.GetFreeSize(), 1);
    _FrameInfo *again = list.GetFreeNote();
    EXPECT_EQ(list.GetFreeSize(), 1);
    taken.push_back(fresh);
    taken.push_back(again);
    for (_FrameInfo *f : taken) list.AddFreeNote(f);
    EXPECT_EQ(list.GetFreeSize(), 27);
}

TEST(CFrameList, ReusedRecordIsZeroedAndItsOldPayloadFreed) {
    CFrameList list;
    // Cycle every pooled record once with a payload; reuse must hand each back
    // zeroed (ASan would report the old payload as leaked otherwise).
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 30; ++i) {
            _FrameInfo *f = list.GetFreeNote();
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->pContent, nullptr);
            EXPECT_EQ(f->nLength, 0u);
            EXPECT_EQ(f->nFrameType, 0);
            uint8_t bytes[64] = {1};
            SetFramePayload(f, bytes, sizeof bytes);
            f->nFrameType = 1;
            list.AddFreeNote(f);
        }
    }
}

// A settings producer may fill only part of a record: a reused one must not
// carry an earlier read's bytes, a DDNS password least of all.
TEST(RecordQueues, ReusedSettingsRecordsAreZeroed) {
    CNetworkList networks;
    CDeviceInfoList channels;
    auto allZero = [](const void *p, size_t n) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        for (size_t i = 0; i < n; ++i)
            if (b[i]) return false;
        return true;
    };
    for (int i = 0; i < 40; ++i) {   // past the 32 pooled records, twice round some
        _NetworkSetting *n = networks.GetFreeNote();
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(allZero(n, sizeof *n)) << i;
        std::strcpy(n->basic.ddns.password, "ddns-secret");
        networks.AddDataNote(n);
        _NetworkSetting out;
        ASSERT_TRUE(networks.GetNextNetworkCopy(out));

        _ChannelInfoSetting *c = channels.GetFreeNote();
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(allZero(c, sizeof *c)) << i;
        std::strcpy(c->name, "gate");
        c->ptz.words[0] = 3;
        channels.AddDataNote(c);
        _ChannelInfoSetting outChannel;
        ASSERT_TRUE(channels.GetNextChannelInfoCopy(outChannel));
    }
}

TEST(RecordQueues, EmptyQueueYieldsNothingAndChangesNothing) {
    CFrameList frames;
    EXPECT_EQ(frames.GetDataNote(), nullptr);
    FrameCopy copy;
    EXPECT_FALSE(frames.GetNextFrameCopy(copy));
    EXPECT_EQ(frames.GetFreeSize(), 25);
    EXPECT_EQ(frames.GetLeftSize(), 0);

    CAlarmList alarms;
    _AlarmInfo alarm;
    EXPECT_EQ(alarms.GetDataNote(), nullptr);
    EXPECT_FALSE(alarms.GetNextAlarmCopy(alarm));
    EXPECT_EQ(alarms.GetFreeSize(), 100);

    CVideoFileList files;
    VideoFileCopy file;
    EXPECT_FALSE(files.GetNextVideoFileCopy(file));
    EXPECT_EQ(files.GetFreeSize(), 100);

    CNetworkList networks;
    EXPECT_EQ(networks.GetFreeSize(), 32);
    CDeviceInfoList channels;
    EXPECT_EQ(channels.GetFreeSize(), 32);
}

TEST(RecordQueues, ResetListMovesFilledRecordsToThePoolTailOldestFirst) {
    CAlarmList list;
    // Drain the pool so that its order afterwards is only what ResetList put there.
    std::vector<_AlarmInfo *> all;
    for (int i = 0; i < 100; ++i) all.push_back(list.GetFreeNote());
    ASSERT_EQ(list.GetFreeSize(), 0);
    for (int i = 0; i < 5; ++i) {
        all[i]->nAlarmType = static_cast<int16_t>(i + 1);
        list.AddDataNote(all[i]);
    }
    list.ResetList();
    EXPECT_EQ(list.GetLeftSize(), 0);
    EXPECT_EQ(list.GetFreeSize(), 5);
    // The alarm pool hands records out oldest first and unchanged.
    for (int i = 0; i < 5; ++i) {
        _AlarmInfo *a = list.GetFreeNote();
        EXPECT_EQ(a, all[i]);
        EXPECT_EQ(a->nAlarmType, i + 1);
    }
    for (_AlarmInfo *a : all) list.AddFreeNote(a);
}

TEST(RecordQueues, VideoFileNamesAreCopiedOutAndFreedOnReuse) {
    CVideoFileList list;
    _VideoFileInfo *f = list.GetFreeNote();
    ASSERT_TRUE(SetVideoFileName(f, "ch01_20140101.dav", 17));
    std::strcpy(f->VideoFileName, "visible");
    f->Channel = 3;
    list.AddDataNote(f);
    VideoFileCopy copy;
    ASSERT_TRUE(list.GetNextVideoFileCopy(copy));
    EXPECT_EQ(copy.name, "ch01_20140101.dav");
    EXPECT_STREQ(copy.info.pFileName, "ch01_20140101.dav");
    EXPECT_STREQ(copy.info.VideoFileName, "visible");
    EXPECT_EQ(copy.info.Channel, 3);
    // Reusing the record frees its name buffer and zeroes it.
    for (int i = 0; i < 100; ++i) {
        _VideoFileInfo *r = list.GetFreeNote();
        EXPECT_EQ(r->pFileName, nullptr);
        list.AddFreeNote(r);
    }
}

// Copies of taken records are kept in containers (a vector grows, moves and
// copies them): each must point into its own buffer, never into the copy it
// came from, which is gone by then (ASan reports a use after free otherwise).
TEST(RecordQueues, CopiesOfTakenRecordsPointIntoTheirOwnBuffers) {
    CFrameList frames;
    CVideoFileList files;
    std::vector<FrameCopy> keptFrames;
    std::vector<VideoFileCopy> keptFiles;
    const std::string shortName = "a.dav";                   // within the string's inline buffer
    const std::string longName(200, 'n');                    // on the heap
    for (int i = 0; i < 8; ++i) {
        _FrameInfo *f = frames.GetFreeNote();
        std::vector<uint8_t> payload(16 + i, static_cast<uint8_t>('A' + i));
        ASSERT_TRUE(SetFramePayload(f, payload.data(), static_cast<uint32_t>(payload.size())));
        frames.AddDataNote(f);
        _VideoFileInfo *v = files.GetFreeNote();
        const std::string &name = i % 2 ? longName : shortName;
        ASSERT_TRUE(SetVideoFileName(v, name.c_str(), static_cast<uint32_t>(name.size())));
        files.AddDataNote(v);
        {
            FrameCopy taken;
            ASSERT_TRUE(frames.GetNextFrameCopy(taken));
            FrameCopy copied(taken);                 // copy construction
            FrameCopy assigned;
            assigned = copied;                       // copy assignment
            keptFrames.push_back(std::move(assigned));   // move construction (and moves on growth)
            EXPECT_EQ(nullptr, assigned.info.pContent);
            FrameCopy moved;
            moved = std::move(copied);               // move assignment
            EXPECT_EQ(moved.data.data(), moved.info.pContent);
        }
        {
            VideoFileCopy taken;
            ASSERT_TRUE(files.GetNextVideoFileCopy(taken));
            VideoFileCopy copied(taken);
            VideoFileCopy assigned;
            assigned = copied;
            keptFiles.push_back(std::move(assigned));
            EXPECT_EQ(nullptr, assigned.info.pFileName);
            VideoFileCopy moved;
            moved = std::move(copied);
            EXPECT_EQ(moved.name.data(), moved.info.pFileName);
        }
    }
    for (size_t i = 0; i < keptFrames.size(); ++i) {
        const FrameCopy &c = keptFrames[i];
        ASSERT_EQ(c.data.data(), c.info.pContent) << i;
        ASSERT_EQ(16 + i, c.info.nLength);
        for (uint32_t k = 0; k < c.info.nLength; ++k) ASSERT_EQ('A' + i, c.info.pContent[k]);
        const VideoFileCopy &v = keptFiles[i];
        ASSERT_EQ(v.name.data(), v.info.pFileName) << i;
        EXPECT_EQ(i % 2 ? longName : shortName, std::string(v.info.pFileName, v.info.nFileNameLength));
    }
}

TEST(RecordQueues, DestroyingQueuesFreesQueuedPayloads) {
    // Payloads left in the filled queue and in the pool must be freed by the
    // destructor; LeakSanitizer fails this test otherwise.
    {
        CFrameList frames;
        for (int i = 0; i < 40; ++i) QueueFrame(frames, i % 25 == 0 ? 1 : 0, i, 1000);
        FrameCopy copy;
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(frames.GetNextFrameCopy(copy));
    }
    {
        CVideoFileList files;
        for (int i = 0; i < 120; ++i) {
            _VideoFileInfo *f = files.GetFreeNote();
            SetVideoFileName(f, "name", 4);
            files.AddDataNote(f);
        }
    }
    SUCCEED();
}

TEST(RecordQueues, ProducerAndConsumerOnTwoThreadsHandOverSafely) {
    // The producer fills payloads whose every byte equals the frame number's
    // low byte; the consumer checks each copy. An unsafe hand-over shows as a
    // mismatch here or as a use-after-free under ASan.
    CFrameList list;
    const uint32_t kFrames = 20000;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> bad{0};
    std::thread producer([&] {
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < kFrames; ++i) {
            _FrameInfo *f = list.GetFreeNote();
            if (!f) continue;
            bytes.assign(64 + (i % 512), static_cast<uint8_t>(i));
            SetFramePayload(f, bytes.data(), static_cast<uint32_t>(bytes.size()));
            f->nTimeStamp = i;
            f->nFrameType = (i % 25 == 0) ? 1 : 0;
            list.AddDataNote(f);
        }
        done = true;
    });
    uint32_t received = 0;
    uint32_t lastStamp = 0;
    bool first = true;
    FrameCopy copy;
    for (;;) {
        if (list.GetNextFrameCopy(copy)) {
            ++received;
            if (!first && copy.info.nTimeStamp <= lastStamp) ++bad;  // order kept, even across resets
            first = false;
            lastStamp = copy.info.nTimeStamp;
            uint8_t expect = static_cast<uint8_t>(copy.info.nTimeStamp);
            if (copy.info.nLength != 64 + (copy.info.nTimeStamp % 512)) ++bad;
            for (uint32_t k = 0; k < copy.info.nLength; ++k)
                if (copy.data[k] != expect) {
                    ++bad;
                    break;
                }
        } else if (done && list.GetLeftSize() == 0) {
            break;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(received, 0u);
    EXPECT_LE(received, kFrames);
}
