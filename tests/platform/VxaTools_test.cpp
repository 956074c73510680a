// Growable buffers, lists and the bounded queue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VxaTools.h"

namespace {

// A null buffer with capacity 0 grows to exactly the bytes needed: 5 after "abcde", then 5 + 2 = 7
// after "fg", with the old bytes kept in front.
TEST(VxaBuffer, GrowsToExactlyTheNeededSizeAndRefusesBadInput) {
    char *buf = nullptr;
    int cap = 0, len = 0;
    ASSERT_EQ(VXA_F_MEM_MG_AddDataToBuf(&buf, &cap, &len, "abcde", 5), 1);
    EXPECT_EQ(cap, 5);
    EXPECT_EQ(len, 5);
    ASSERT_EQ(VXA_F_MEM_MG_AddDataToBuf(&buf, &cap, &len, "fg", 2), 1);
    EXPECT_EQ(cap, 7);
    EXPECT_EQ(std::string(buf, len), "abcdefg");

    // A negative length, null data or a null buffer pointer each return 0 and leave the used
    // length at 7.
    EXPECT_EQ(VXA_F_MEM_MG_AddDataToBuf(&buf, &cap, &len, "x", -1), 0);
    EXPECT_EQ(VXA_F_MEM_MG_AddDataToBuf(&buf, &cap, &len, nullptr, 1), 0);
    EXPECT_EQ(VXA_F_MEM_MG_AddDataToBuf(nullptr, &cap, &len, "x", 1), 0);
    EXPECT_EQ(len, 7);

    // Keeps the used bytes while growing.
    ASSERT_EQ(VXA_F_MEM_MG_ReserveBufSize(&buf, &cap, &len, 20), 1);
    // Reserve grows the capacity to exactly the requested 20.
    EXPECT_EQ(cap, 20);
    EXPECT_EQ(std::string(buf, len), "abcdefg");
    // A negative reserve is refused.
    EXPECT_EQ(VXA_F_MEM_MG_ReserveBufSize(&buf, &cap, &len, -1), 0);

    // Replaces the content, growing only when too small.
    int outLen = 0;
    ASSERT_EQ(VXA_F_MEM_MG_SetDataToBuf(&buf, &cap, &outLen, "xyz", 3), 1);
    // Three bytes fit in the existing 20, so the capacity is unchanged and only the length is
    // replaced.
    EXPECT_EQ(cap, 20);
    EXPECT_EQ(std::string(buf, outLen), "xyz");
    EXPECT_EQ(VXA_F_MEM_MG_SetDataToBuf(&buf, &cap, &outLen, "xyz", -3), 0);

    ASSERT_EQ(VXA_F_MEM_MG_CheckBufSize(&buf, &cap, 50), 1);
    EXPECT_EQ(cap, 50);
    EXPECT_EQ(buf[0], 0);  // content not kept, zeroed
    // A negative size is refused. FreeBuf must release the buffer and reset both the pointer and
    // the capacity.
    EXPECT_EQ(VXA_F_MEM_MG_CheckBufSize(&buf, &cap, -1), 0);
    VXA_F_MEM_MG_FreeBuf(&buf, &cap);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(cap, 0);
}

// AddNode refuses a zero, negative or over-maximum size with nullptr. A node it does return starts
// zeroed and can be written in place. AddData copies the caller's bytes into a new node and
// refuses null data.
TEST(VxaList, SizesCursorAndLockedAdditions) {
    VXA_H_LIST l = VXA_F_TOOLS_LIST_Create();
    EXPECT_EQ(VXA_F_TOOLS_LIST_AddNode(l, 0), nullptr);
    EXPECT_EQ(VXA_F_TOOLS_LIST_AddNode(l, -1), nullptr);
    EXPECT_EQ(VXA_F_TOOLS_LIST_AddNode(l, VXA_LIST_MAX_NODE_SIZE + 1), nullptr);
    int *a = static_cast<int *>(VXA_F_TOOLS_LIST_AddNode(l, sizeof(int)));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a, 0);
    *a = 1;
    int two = 2;
    ASSERT_EQ(VXA_F_TOOLS_LIST_AddData(l, &two, sizeof two), 1);
    EXPECT_EQ(VXA_F_TOOLS_LIST_AddData(l, nullptr, 4), 0);

    // MoveFirst puts the cursor before the first node, and GetNext walks in insertion order. Past
    // the end it keeps returning nullptr rather than wrapping, until MoveFirst rewinds.
    VXA_F_TOOLS_LIST_MoveFirst(l);
    EXPECT_EQ(*static_cast<int *>(VXA_F_TOOLS_LIST_GetNext(l)), 1);
    EXPECT_EQ(*static_cast<int *>(VXA_F_TOOLS_LIST_GetNext(l)), 2);
    EXPECT_EQ(VXA_F_TOOLS_LIST_GetNext(l), nullptr);
    EXPECT_EQ(VXA_F_TOOLS_LIST_GetNext(l), nullptr);
    VXA_F_TOOLS_LIST_MoveFirst(l);
    EXPECT_EQ(*static_cast<int *>(VXA_F_TOOLS_LIST_GetNext(l)), 1);
    VXA_F_TOOLS_LIST_Destroy(l);

    // The list made with CreateEx takes additions from four threads at once. 4 × 500 = 2000 nodes
    // must all be present. AddData copies the value of i, so the loop may change it right after
    // each call.
    VXA_H_LIST locked = VXA_F_TOOLS_LIST_CreateEx();
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t)
        adders.emplace_back([&] {
            for (int i = 0; i < 500; ++i) VXA_F_TOOLS_LIST_AddData(locked, &i, sizeof i);
        });
    for (auto &t : adders) t.join();
    int n = 0;
    VXA_F_TOOLS_LIST_MoveFirst(locked);
    while (VXA_F_TOOLS_LIST_GetNext(locked)) ++n;
    EXPECT_EQ(n, 2000);
    VXA_F_TOOLS_LIST_Destroy(locked);
}

std::string Pop(VXA_H_QUEUE q) {
    char buf[64];
    int len = sizeof buf;
    if (!VXA_F_TOOLS_QUEUE_PopDataToBuf(q, buf, &len, 0)) return "<none>";
    return std::string(buf, len);
}

TEST(VxaQueue, CapacityMaximumCountAndSmallBuffers) {
    VXA_H_QUEUE q = nullptr;
    ASSERT_EQ(VXA_F_TOOLS_QUEUE_InitQueue(&q), 1);

    // With a maximum of 3, the fourth push still succeeds and pushes out the oldest block, "one".
    // That leaves "two", "three", "four" in order.
    VXA_F_TOOLS_QUEUE_SetMaxNum(q, 3);
    for (const char *s : {"one", "two", "three", "four"}) ASSERT_EQ(VXA_F_TOOLS_QUEUE_PushData(q, s, strlen(s), 0), 1);
    EXPECT_EQ(VXA_F_TOOLS_QUEUE_GetDataNum(q), 3);
    EXPECT_EQ(Pop(q), "two");
    EXPECT_EQ(Pop(q), "three");
    EXPECT_EQ(Pop(q), "four");
    EXPECT_EQ(Pop(q), "<none>");
    // Once the queue is empty, its data event must be clear.
    EXPECT_EQ(VXA_F_THREAD_Event_Wait(VXA_F_TOOLS_QUEUE_GetDataEvent(q), 0), 0);

    // A block that does not fit is gone all the same.
    std::string twenty(20, 'z');
    ASSERT_EQ(VXA_F_TOOLS_QUEUE_PushData(q, twenty.data(), 20, 0), 1);
    ASSERT_EQ(VXA_F_TOOLS_QUEUE_PushData(q, "next", 4, 0), 1);
    char small[10];
    int len = sizeof small;
    // A 20-byte block does not fit the 10-byte buffer, so the pop fails. The next pop returns
    // "next", which shows the block was taken off anyway.
    EXPECT_EQ(VXA_F_TOOLS_QUEUE_PopDataToBuf(q, small, &len, 0), 0);
    EXPECT_EQ(Pop(q), "next");

    // PopData grows the caller's buffer.
    char *buf = nullptr;
    int cap = 0, got = 0;
    ASSERT_EQ(VXA_F_TOOLS_QUEUE_PushData(q, twenty.data(), 20, 0), 1);
    // buf starts null with capacity 0; PopData must grow it to at least 20 and report the length
    // in got.
    ASSERT_EQ(VXA_F_TOOLS_QUEUE_PopData(q, &buf, &cap, &got, 0), 1);
    EXPECT_EQ(got, 20);
    EXPECT_GE(cap, 20);
    EXPECT_EQ(std::string(buf, got), twenty);
    // The queue is empty again, so a 10 ms wait must time out with 0.
    EXPECT_EQ(VXA_F_TOOLS_QUEUE_PopData(q, &buf, &cap, &got, 10), 0);
    VXA_F_TOOLS_QUEUE_FreeBuf(&buf);
    EXPECT_EQ(buf, nullptr);

    // A negative length, null data and a negative maximum are each refused.
    EXPECT_EQ(VXA_F_TOOLS_QUEUE_PushData(q, "x", -1, 0), 0);
    EXPECT_EQ(VXA_F_TOOLS_QUEUE_PushData(q, nullptr, 1, 0), 0);
    EXPECT_EQ(VXA_F_TOOLS_QUEUE_SetMaxNum(q, -1), 0);

    // Without a maximum the queue holds 10000 blocks; the next push with
    // time-out 0 fails at once and a pop makes room again.
    VXA_F_TOOLS_QUEUE_SetMaxNum(q, 0);
    for (int i = 0; i < VXA_QUEUE_CAPACITY; ++i) ASSERT_EQ(VXA_F_TOOLS_QUEUE_PushData(q, &i, sizeof i, 0), 1);
    EXPECT_EQ(VXA_F_TOOLS_QUEUE_PushData(q, "x", 1, 0), 0);
    // The space event is clear while the queue is full and set again after one block is deleted.
    // After one push the count is back at VXA_QUEUE_CAPACITY.
    EXPECT_EQ(VXA_F_THREAD_Event_Wait(VXA_F_TOOLS_QUEUE_GetSpaceEvent(q), 0), 0);
    EXPECT_EQ(VXA_F_TOOLS_QUEUE_DelData(q), 1);
    EXPECT_EQ(VXA_F_THREAD_Event_Wait(VXA_F_TOOLS_QUEUE_GetSpaceEvent(q), 0), 1);
    EXPECT_EQ(VXA_F_TOOLS_QUEUE_PushData(q, "x", 1, 0), 1);
    EXPECT_EQ(VXA_F_TOOLS_QUEUE_GetDataNum(q), VXA_QUEUE_CAPACITY);

    VXA_F_TOOLS_QUEUE_UninitQueue(&q);
    EXPECT_EQ(q, nullptr);
}

// Three producers push the values 1..9000 once each (v = p × 3000 + i). When the queue is full, a
// push retries with 100 ms time-outs. Two consumers each pop 4500 blocks into their own slot of
// sums, so the slots need no lock. The total must be 9000 × 9001 / 2 = 40504500. A lost block
// makes a consumer time out after 10 s and leaves the sum short.
TEST(VxaQueue, ProducersAndConsumersOnThreadsLoseNothing) {
    VXA_H_QUEUE q = nullptr;
    ASSERT_EQ(VXA_F_TOOLS_QUEUE_InitQueue(&q), 1);
    const int perProducer = 3000;
    std::vector<std::thread> threads;
    std::vector<long long> sums(2, 0);
    for (int p = 0; p < 3; ++p)
        threads.emplace_back([&, p] {
            for (int i = 1; i <= perProducer; ++i) {
                int v = p * perProducer + i;
                while (!VXA_F_TOOLS_QUEUE_PushData(q, &v, sizeof v, 100)) {
                }
            }
        });
    for (int c = 0; c < 2; ++c)
        threads.emplace_back([&, c] {
            char *buf = nullptr;
            int cap = 0, len = 0;
            for (int n = 0; n < 3 * perProducer / 2; ++n) {
                if (!VXA_F_TOOLS_QUEUE_PopData(q, &buf, &cap, &len, 10000)) break;
                int v;
                std::memcpy(&v, buf, sizeof v);
                sums[c] += v;
            }
            VXA_F_TOOLS_QUEUE_FreeBuf(&buf);
        });
    for (auto &t : threads) t.join();
    long long n = 3LL * perProducer;
    EXPECT_EQ(sums[0] + sums[1], n * (n + 1) / 2);
    VXA_F_TOOLS_QUEUE_UninitQueue(&q);
}

}  // namespace
