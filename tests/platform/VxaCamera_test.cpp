// The frame and alarm lists, and the camera factory against the fake
// platform server's connection parameters.
#include <future>

#include "CameraTestSupport.h"
#include "VxaNspbCamera.h"
#include "VxaWqspCamera.h"

using namespace camtest;

namespace {

// Each test head carries a distinct timestamp so the order in which records come out can be
// checked. The frame type is set to 2 and every other field is zero.
VXA_S_VPI_FRAME_HEAD Head(uint32_t ts) {
    VXA_S_VPI_FRAME_HEAD h{};
    h.dwTimeStamp = ts;
    h.iVideoFrameType = 2;
    return h;
}

}  // namespace

// With capacity 1024, an empty list with wait 0 returns null at once. The 1025th add is refused
// and the count stays at 1024. The first three records taken come out as timestamps 0, 1 and 2
// with their own data.
TEST(VxaCameraLists, FrameListKeepsOrderAndRefusesBeyondItsCapacity) {
    VXA_H_FRAME_LIST list = VXA_F_VPI_TOOLS_MFL_CreateFrameList(1024);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(VXA_F_VPI_TOOLS_MFL_GetFrameData(list, 0), nullptr);
    for (uint32_t i = 0; i < 1024; ++i) {
        std::string data = "frame" + std::to_string(i);
        VXA_S_VPI_FRAME_HEAD h = Head(i);
        ASSERT_EQ(VXA_F_VPI_TOOLS_MFL_AddFrameData(list, &h, data.data(), static_cast<int>(data.size())), 1) << i;
    }
    VXA_S_VPI_FRAME_HEAD h = Head(5000);
    EXPECT_EQ(VXA_F_VPI_TOOLS_MFL_AddFrameData(list, &h, "x", 1), 0);
    EXPECT_EQ(VXA_F_VPI_TOOLS_MFL_GetFrameNum(list), 1024);
    for (uint32_t i = 0; i < 3; ++i) {
        VXA_S_VPI_FRAME *f = VXA_F_VPI_TOOLS_MFL_GetFrameData(list, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->head.dwTimeStamp, i);
        EXPECT_EQ(std::string(f->pData, static_cast<size_t>(f->iDataLen)), "frame" + std::to_string(i));
        VXA_F_VPI_TOOLS_MFL_FreeFrame(f);
    }
    // Room again, and a frame may come without data.
    EXPECT_EQ(VXA_F_VPI_TOOLS_MFL_AddFrameData(list, &h, nullptr, 0), 1);
    // 1022 = 1024 − 3 taken + 1 added. Freeing the taken records is not what makes room; taking
    // them does.
    EXPECT_EQ(VXA_F_VPI_TOOLS_MFL_GetFrameNum(list), 1022);
    VXA_F_VPI_TOOLS_MFL_ClearFrameList(list);
    EXPECT_EQ(VXA_F_VPI_TOOLS_MFL_GetFrameNum(list), 0);
    EXPECT_EQ(VXA_F_VPI_TOOLS_MFL_GetFrameData(list, 0), nullptr);
    // Records still in the list are freed with it.
    EXPECT_EQ(VXA_F_VPI_TOOLS_MFL_AddFrameData(list, &h, "abc", 3), 1);
    // The record added after the clear is still in the list; destroying the list must release it
    // too.
    VXA_F_VPI_TOOLS_MFL_DestroyFrameList(list);
}

TEST(VxaCameraLists, TakingWaitsForTheNextRecord) {
    VXA_H_FRAME_LIST list = VXA_F_VPI_TOOLS_MFL_CreateFrameList(4);
    ASSERT_NE(list, nullptr);
    // The taker waits up to 30 s. The add may come before or after the wait begins, and either way
    // the future must return exactly the added record.
    auto taken = std::async(std::launch::async, [&] { return VXA_F_VPI_TOOLS_MFL_GetFrameData(list, 30000); });
    VXA_S_VPI_FRAME_HEAD h = Head(77);
    ASSERT_EQ(VXA_F_VPI_TOOLS_MFL_AddFrameData(list, &h, "late", 4), 1);
    VXA_S_VPI_FRAME *f = taken.get();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->head.dwTimeStamp, 77u);
    VXA_F_VPI_TOOLS_MFL_FreeFrame(f);
    VXA_F_VPI_TOOLS_MFL_DestroyFrameList(list);
}

TEST(VxaCameraLists, AlarmListNeedsDataAndCopiesIt) {
    VXA_H_ALARM_LIST list = VXA_F_VPI_TOOLS_MAL_CreateAlarmList(2);
    ASSERT_NE(list, nullptr);
    VXA_S_VPI_ALARM_HEAD h{};
    std::snprintf(h.szDevId, sizeof h.szDevId, "CAM1");
    h.iAlarmType = 3;
    // A null pointer and a zero length are each refused, with 0.
    EXPECT_EQ(VXA_F_VPI_TOOLS_MAL_AddAlarmData(list, &h, nullptr, 0), 0);
    EXPECT_EQ(VXA_F_VPI_TOOLS_MAL_AddAlarmData(list, &h, "x", 0), 0);
    char text[] = "door";
    // Five bytes include the terminator, so the record's data can be compared as a C string.
    EXPECT_EQ(VXA_F_VPI_TOOLS_MAL_AddAlarmData(list, &h, text, 5), 1);
    text[0] = 'X';
    EXPECT_EQ(VXA_F_VPI_TOOLS_MAL_AddAlarmData(list, &h, text, 5), 1);
    // The third add is refused because the capacity is 2.
    EXPECT_EQ(VXA_F_VPI_TOOLS_MAL_AddAlarmData(list, &h, text, 5), 0);
    VXA_S_VPI_ALARM *a = VXA_F_VPI_TOOLS_MAL_GetAlarmData(list, 0);
    ASSERT_NE(a, nullptr);
    // "door", not "Xoor": the list holds its own copy of the data, taken at add time, and the
    // later change to text is not seen.
    EXPECT_STREQ(a->pData, "door");
    EXPECT_EQ(a->iDataLen, 5);
    EXPECT_STREQ(a->head.szDevId, "CAM1");
    EXPECT_EQ(a->head.iAlarmType, 3);
    VXA_F_VPI_TOOLS_MAL_FreeAlarm(a);
    VXA_F_VPI_TOOLS_MAL_DestroyAlarmList(list);
}

class VxaCameraFactoryTest : public PlatformSession {};

// All devices are registered before any camera is made. devType 2 gives no camera. A stream server
// gives the stream-server class for vendor 1004 or 1005. Without one, only vendor 1005 gives the
// channel class.
TEST_F(VxaCameraFactoryTest, ClassFollowsTheConnectionParameters) {
    enum Kind { None, Nspb, Wqsp };
    struct Case {
        const char *devId;
        int devType;
        int streamServer;
        int vendorId;
        Kind kind;
    } cases[] = {
        {"TYPE2", 2, 1, 1005, None},
        {"STREAM", 1, 1, 1004, Nspb},
        {"STREAM1005", 1, 1, 1005, Nspb},
        {"WQSP", 1, 0, 1005, Wqsp},
        {"V1004", 1, 0, 1004, None},
    };
    for (const auto &c : cases) {
        PlatformDevConnParam p;
        p.devType = c.devType;
        p.streamServer = c.streamServer;
        p.vendorId = c.vendorId;
        p.connParam = "VendorId=1005";
        p.streamIp = "127.0.0.1";
        p.streamPort = 1;
        platform->SetDevConnParam(c.devId, p);
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.devId);
        VXA_I_MPI_MON_Camera *camera = VXA_F_MPI_MON_CreateCamera(client, c.devId);
        EXPECT_EQ(camera != nullptr, c.kind != None);
        EXPECT_EQ(dynamic_cast<VXA_C_VPI_NSPB_Camera *>(camera) != nullptr, c.kind == Nspb);
        EXPECT_EQ(dynamic_cast<VXA_C_VPI_WQSP_Camera *>(camera) != nullptr, c.kind == Wqsp);
        // Only a created camera is checked. It must carry the platform's parameters and its
        // client, and must report connect state 0 before any Connect.
        if (auto *common = dynamic_cast<VXA_C_MPI_MON_CameraCommon *>(camera)) {
            EXPECT_STREQ(common->m_szDevId, c.devId);
            EXPECT_STREQ(common->m_szConnParam, "VendorId=1005");
            EXPECT_EQ(common->m_iVendorId, c.vendorId);
            EXPECT_EQ(common->m_iStreamServer, c.streamServer);
            EXPECT_EQ(common->m_hMonClient, client);
            EXPECT_NE(common->m_hVpComSrv, nullptr);
            EXPECT_EQ(camera->GetConnectState(), 0);
        }
        // Also reached with null for the rows that expect no camera, so deleting null must be
        // accepted.
        VXA_F_MPI_MON_DeleteCamera(client, camera);
    }
    // A device the platform refuses to describe, and no client at all.
    platform->SetResult(0x30301, 30);
    // The same device that gave a camera above now gives none, so the null comes from the
    // platform's answer and not from the stored parameters.
    EXPECT_EQ(VXA_F_MPI_MON_CreateCamera(client, "WQSP"), nullptr);
    EXPECT_EQ(VXA_F_MPI_MON_CreateCamera(nullptr, "WQSP"), nullptr);
    VXA_F_MPI_MON_DeleteCamera(client, nullptr);
}
