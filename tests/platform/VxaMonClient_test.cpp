// The platform client against the fake platform server: request payloads
// checked byte by byte against layouts built here by hand, the session and
// the device tree, and replies that do not hold what they claim.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PlatformFakeServer.h"
#include "TestFiles.h"
#include "VxaLog.h"
#include "VxaMonClient.h"

namespace {

// Expected as the first four bytes, little-endian, of each request that carries a session.
const uint32_t kSession = 0x5E55;

// Builds expected request payloads: a zero-filled buffer of n bytes with fields written at fixed
// offsets. Every byte not written, including string padding and terminators, must therefore be
// zero in the real payload. Writes are not bounds-checked, so callers keep at plus the field size
// within n.
struct Layout {
    std::vector<uint8_t> b;
    explicit Layout(size_t n) : b(n, 0) {}
    Layout &u32(size_t at, uint32_t v) {
        // Little-endian: u32(0, 0x5E55) stores 55 5E 00 00.
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    Layout &u16(size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
        return *this;
    }
    // Copies the characters without a terminator; the zero fill supplies one as long as the string
    // is shorter than its field.
    Layout &text(size_t at, const std::string &s) {
        std::memcpy(&b[at], s.data(), s.size());
        return *this;
    }
};

// Stops at the first zero or after width bytes, so a field filled to full width without a
// terminator still gives width characters and reads no further.
std::string Text(const char *s, size_t width) { return std::string(s, strnlen(s, width)); }

class VxaMonClientTest : public ::testing::Test {
protected:
    // Timeouts are set before any client exists, and the server starts first because the client is
    // built from its port. The log goes to a temporary folder with console printing off.
    void SetUp() override {
        VXA_F_LOG_SetLogDir(logDir.path.c_str());
        VXA_F_LOG_SetPrintEnable(0);
        VXA_F_MPI_MON_CLT_SetTimeouts(3000, 3000);
        server.reset(new PlatformFakeServer());
        ASSERT_TRUE(server->Start());
        client = VXA_F_MPI_MON_CLT_CreateClient("127.0.0.1", static_cast<uint16_t>(server->Port()));
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        VXA_F_MPI_MON_CLT_DestroyClient(client);
        server->Stop();
    }
    // These ASSERTs sit inside a helper, so a failure ends only LogIn and the calling test carries
    // on.
    void LogIn() {
        ASSERT_EQ(VXA_F_MPI_MON_CLT_ConnectServer(client, 2000), 1);
        ASSERT_EQ(VXA_F_MPI_MON_CLT_Login(client, "admin", "admin", "flag"), 1);
        ASSERT_EQ(VXA_F_MPI_MON_CLT_GetClientState(client), VXA_MON_STATE_LOGGED_IN);
    }
    // Reads the text into a 512-byte buffer and hands back the numeric code when asked.
    std::string LastError(int *code = nullptr) {
        char text[512];
        int c = VXA_F_MPI_MON_CLT_GetLastError(client, sizeof text, text);
        if (code) *code = c;
        return text;
    }
    // Copies each node out before Release, since the pointers from GetNextNode belong to the list.
    // isNull separates a failed query (null) from an empty directory (non-null, no nodes).
    std::vector<_WQ_VXA_S_MPI_MON_DEV_NODE> List(uint32_t parent, bool *isNull = nullptr) {
        std::vector<_WQ_VXA_S_MPI_MON_DEV_NODE> out;
        VXA_H_LIST list = VXA_F_MPI_MON_CLT_DevList_Query(client, parent);
        if (isNull) *isNull = list == nullptr;
        if (!list) return out;
        VXA_F_MPI_MON_CLT_DevList_MoveFirst(client, list);
        while (auto *n = VXA_F_MPI_MON_CLT_DevList_GetNextNode(client, list)) out.push_back(*n);
        VXA_F_MPI_MON_CLT_DevList_Release(client, list);
        return out;
    }
    // How many requests with this function id the server has recorded so far.
    size_t Sent(uint32_t funcId) { return server->Requests(funcId).size(); }
    // A fresh server with these options and a fresh client for it.
    void Restart(const PlatformServerOptions &options) {
        VXA_F_MPI_MON_CLT_DestroyClient(client);
        server->Stop();
        server.reset(new PlatformFakeServer(options));
        ASSERT_TRUE(server->Start());
        client = VXA_F_MPI_MON_CLT_CreateClient("127.0.0.1", static_cast<uint16_t>(server->Port()));
        ASSERT_NE(client, nullptr);
    }

    wqtest::TempDir logDir;
    std::unique_ptr<PlatformFakeServer> server;
    VXA_H_MON_CLIENT client = nullptr;
};

// Builds a zeroed node; snprintf cuts devId to fit the field with its terminator.
_WQ_VXA_S_MPI_MON_DEV_NODE Node(uint32_t id, int type, const char *devId) {
    _WQ_VXA_S_MPI_MON_DEV_NODE n{};
    n.dwNodeId = id;
    n.iNodeType = type;
    std::snprintf(n.szDevId, sizeof n.szDevId, "%s", devId);
    return n;
}

TEST_F(VxaMonClientTest, EveryRequestPayloadMatchesItsLayout) {
    ASSERT_EQ(VXA_F_MPI_MON_CLT_ConnectServer(client, 2000), 1);
    // A 40-character user name: its first 31 characters are sent.
    std::string longUser(40, 'u');
    EXPECT_EQ(VXA_F_MPI_MON_CLT_Login(client, longUser.c_str(), "pw", "flag"), 0);
    // Login uses 32-byte fields (name at 0, password at 32, flag at 64) in a 196-byte payload with
    // no session. The cut name leaves byte 31 zero.
    EXPECT_EQ(server->Requests(0x30103).back().payload,
              Layout(196).text(0, std::string(31, 'u')).text(32, "pw").text(64, "flag").b);
    LogIn();

    // In the add-device row this text starts at 12 and the next field at 1036, which makes a
    // 1024-byte connection field.
    std::string conn = "VendorId=1005,DevIp=10.0.0.5,DevPort=8000,DevUserName=a,DevUserPwd=b,DevChNo=1";
    _WQ_VXA_S_MPI_MON_DEV_NODE cam = Node(3, 2, "DEV0001-1");
    VXA_S_MPI_MON_DEV_NODE_INFO info{};
    int v1, v2, count, rights[128], state, type, ss, vendor;
    char name[32], devId[32], connOut[1024], ip[128], ip2[128];
    uint16_t port, port2;
    uint32_t nodeId = 42;
    // Each row gives a call, the function id it must send under and its exact payload. Rows run in
    // order on one logged-in session. Logout comes last because, as a later test shows, calls that
    // need a session send nothing once logged out.
    struct Row {
        const char *name;
        uint32_t funcId;
        std::function<void()> call;
        std::vector<uint8_t> expected;
    } rows[] = {
        {"device list", 0x3020A, [&] { List(7); }, Layout(12).u32(0, kSession).u32(4, 7).b},
        {"node information", 0x30208, [&] { VXA_F_MPI_MON_CLT_QueryDevNodeInfo(client, &cam, &info); },
         Layout(1612).u32(0, kSession).text(4, "DEV0001-1").b},
        {"register", 0x30101, [&] { VXA_F_MPI_MON_CLT_Register(client, "newuser", "newpw", "note"); },
         Layout(192).text(0, "newuser").text(32, "newpw").text(64, "note").b},
        {"unregister", 0x30102, [&] { VXA_F_MPI_MON_CLT_Unregister(client, "newuser", "newpw"); },
         Layout(64).text(0, "newuser").text(32, "newpw").b},
        {"update client info", 0x30105,
         [&] {
             // Integers at 132, 296 and 300 sit between 32-byte text fields, and the flag given at
             // login is repeated at offset 4 after the session.
             VXA_F_MPI_MON_CLT_UpdateClientInfo(client, 11, "t1", "t2", "t3", "t4", "t5", 22, 33, "t6", "t7", "t8",
                                                "t9", "long text");
         },
         Layout(944)
             .u32(0, kSession)
             .text(4, "flag")
             .u32(132, 11)
             .text(136, "t1")
             .text(168, "t2")
             .text(200, "t3")
             .text(232, "t4")
             .text(264, "t5")
             .u32(296, 22)
             .u32(300, 33)
             .text(304, "t6")
             .text(336, "t7")
             .text(368, "t8")
             .text(400, "t9")
             .text(432, "long text")
             .b},
        {"modify password", 0x30106, [&] { VXA_F_MPI_MON_CLT_ModifyUserPwd(client, "admin", "admin", "new"); },
         Layout(96).text(0, "admin").text(32, "admin").text(64, "new").b},
        {"global rights", 0x30107,
         [&] { VXA_F_MPI_MON_CLT_QueryUserGlobalPopedom(client, "someone", &v1, &count, rights); },
         Layout(556).text(4, "someone").b},
        {"device rights", 0x30108,
         [&] { VXA_F_MPI_MON_CLT_QueryUserDevPopedom(client, "first", "second", &count, rights); },
         Layout(584).text(4, "first").text(36, "second").b},
        {"add node", 0x30201, [&] { VXA_F_MPI_MON_CLT_AddNode(client, 2, 9, "cam", "DEV9"); },
         Layout(80).u32(0, kSession).u32(4, 2).u32(8, 9).text(12, "cam").text(44, "DEV9").b},
        {"delete node", 0x30202, [&] { VXA_F_MPI_MON_CLT_DelNode(client, 77); },
         Layout(8).u32(0, kSession).u32(4, 77).b},
        {"node info", 0x30203, [&] { VXA_F_MPI_MON_CLT_QueryNodeInfo(client, 78, &v1, &v2, name, devId); },
         Layout(80).u32(0, kSession).u32(4, 78).b},
        {"add device", 0x30204, [&] { VXA_F_MPI_MON_CLT_AddDev(client, 1, 5, 6, conn.c_str(), devId); },
         Layout(1072).u32(0, kSession).u32(4, 1).u32(8, 5).text(12, conn).u32(1036, 6).b},
        {"delete device", 0x30205, [&] { VXA_F_MPI_MON_CLT_DelDev(client, "DEV9"); },
         Layout(36).u32(0, kSession).text(4, "DEV9").b},
        {"modify connection", 0x30206, [&] { VXA_F_MPI_MON_CLT_ModifyDevConnParam(client, &cam, conn.c_str()); },
         Layout(1060).u32(0, kSession).text(4, "DEV0001-1").text(36, conn).b},
        {"rename node", 0x30207, [&] { VXA_F_MPI_MON_CLT_ModifyNodeName(client, &nodeId, "renamed"); },
         Layout(40).u32(0, kSession).u32(4, 42).text(8, "renamed").b},
        {"device state", 0x30209, [&] { VXA_F_MPI_MON_CLT_QueryDevState(client, &cam, &state); },
         Layout(40).u32(0, kSession).text(4, "DEV0001-1").b},
        {"set PTZ name", 0x3020B, [&] { VXA_F_MPI_MON_CLT_SetPtzName(client, "DEV0001-1", 1, 2, 3, "door"); },
         Layout(80).u32(0, kSession).text(4, "DEV0001-1").u32(36, 1).u32(40, 2).u32(44, 3).text(48, "door").b},
        {"PTZ names", 0x3020C,
         [&] { VXA_F_MPI_MON_CLT_PtzNameList_Release(client, VXA_F_MPI_MON_CLT_PtzNameList_Query(client, "DEV7")); },
         Layout(40).u32(0, kSession).text(4, "DEV7").b},
        {"connection parameters", 0x30301,
         [&] {
             // The request also carries the address and port this client connected to, at offsets
             // 36 and 164.
             VXA_F_MPI_MON_CLT_QueryDevConnParam(client, "DEV7", &type, &ss, &vendor, connOut, ip, &port, ip2,
                                                 &port2);
         },
         Layout(1464)
             .u32(0, kSession)
             .text(4, "DEV7")
             .text(36, "127.0.0.1")
             .u16(164, static_cast<uint16_t>(server->Port()))
             .b},
        {"logout", 0x30104, [&] { VXA_F_MPI_MON_CLT_Logout(client); }, Layout(4).u32(0, kSession).b},
    };
    // SCOPED_TRACE names the row in any failure. Counting before the call keeps requests from
    // earlier rows or LogIn from being taken for this one.
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        size_t before = Sent(row.funcId);
        row.call();
        auto reqs = server->Requests(row.funcId);
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().payload, row.expected);
        // The header's dataLen must equal the payload length, e.g. 1612 for node information.
        EXPECT_EQ(reqs.back().dataLen, static_cast<int32_t>(row.expected.size()));
    }
}

// Each case sets the server's login result and checks the code and text the client reports.
// Results 34 to 36 map to codes 21 to 23, and unknown ones such as 7 and -1 fall to code 11.
TEST_F(VxaMonClientTest, LoginRefusalsBecomeLastErrors) {
    ASSERT_EQ(VXA_F_MPI_MON_CLT_ConnectServer(client, 2000), 1);
    struct Case {
        int result;
        int code;
        std::string text;
    } cases[] = {
        {3, 3, "Client login fail, [3]User name error."},
        {4, 4, "Client login fail, [4]Pwd error."},
        {5, 5, "Client login fail, [5]User or pwd error."},
        {34, 21, "Client login fail, [34]Account have expired."},
        {35, 22, "Client login fail, [35]User account is not activated."},
        {36, 23, "Client login fail, [36]User account has been delinquent downtime."},
        {7, 11, "Client login fail, [7]Other error."},
        {-1, 11, "Client login fail, [-1]Other error."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        server->SetResult(0x30103, c.result);
        EXPECT_EQ(VXA_F_MPI_MON_CLT_Login(client, "admin", "admin", ""), 0);
        int code = 0;
        EXPECT_EQ(LastError(&code), c.text);
        EXPECT_EQ(code, c.code);
        // A refused login keeps the connection, so the next case logs in again without
        // reconnecting.
        EXPECT_EQ(VXA_F_MPI_MON_CLT_GetClientState(client), VXA_MON_STATE_CONNECTED);
    }
    // A reply without room for the session id is no login either.
    server->SetResult(0x30103, 0);
    server->SetReplyPayload(0x30103, std::vector<uint8_t>(100, 0));
    EXPECT_EQ(VXA_F_MPI_MON_CLT_Login(client, "admin", "admin", ""), 0);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_GetClientState(client), VXA_MON_STATE_CONNECTED);
    // With room for one byte, GetLastError writes only the terminator over 'x' and still returns
    // code 11.
    char one[1] = {'x'};
    EXPECT_EQ(VXA_F_MPI_MON_CLT_GetLastError(client, 1, one), 11);
    EXPECT_EQ(one[0], 0);
}

// The fake server's default tree has two root entries: the first holds two devices, and node 5
// holds nothing. The first device has two cameras.
TEST_F(VxaMonClientTest, ThreeLevelTreeWithAnEmptyDirectoryAndNodeInformation) {
    LogIn();
    auto root = List(0);
    ASSERT_EQ(root.size(), 2u);
    EXPECT_EQ(Text(root[0].szNodeName, 32), "\xD7\xDC\xB2\xBF");  // GB 18030 bytes as sent
    EXPECT_EQ(root[0].iNodeType, 0);
    EXPECT_EQ(root[1].dwNodeId, 5u);
    bool isNull = true;
    // isNull starts true so the check proves List cleared it.
    EXPECT_TRUE(List(5, &isNull).empty());
    EXPECT_FALSE(isNull) << "an empty directory is an empty list";
    auto level2 = List(root[0].dwNodeId);
    ASSERT_EQ(level2.size(), 2u);
    EXPECT_EQ(level2[0].iNodeType, 1);
    EXPECT_STREQ(level2[0].szDevId, "DEV0001");
    EXPECT_EQ(level2[0].dwParentNodeId, 1u);
    auto cameras = List(level2[0].dwNodeId);
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_STREQ(cameras[1].szDevId, "DEV0001-2");
    EXPECT_EQ(Text(cameras[1].szNodeName, 32), "\xCD\xA8\xB5\xC0\x32");

    // The node information reply is 1612 bytes: integers at 40 and 44, texts at 48 and 1072, and
    // seven integers from 1584 to the end (1584 + 7 × 4 = 1612).
    Layout reply(1612);
    reply.u32(40, 1).u32(44, 2).text(48, "address text").text(1072, "note");
    for (int k = 0; k < 7; ++k) reply.u32(1584 + 4 * k, static_cast<uint32_t>(100 + k));
    server->SetNodeInfo("DEV0001", reply.b);
    VXA_S_MPI_MON_DEV_NODE_INFO info{};
    // Pre-filled to show that the query leaves the caller's device id untouched.
    std::strcpy(info.szDevId, "caller's");
    ASSERT_EQ(VXA_F_MPI_MON_CLT_QueryDevNodeInfo(client, &level2[0], &info), 1);
    EXPECT_EQ(info.iValue1, 1);
    EXPECT_EQ(info.iValue2, 2);
    EXPECT_STREQ(info.szText1, "address text");
    EXPECT_STREQ(info.szText2, "note");
    EXPECT_EQ(info.iValues[0], 100);
    EXPECT_EQ(info.iValues[6], 106);
    EXPECT_STREQ(info.szDevId, "caller's");

    // A 1000-byte reply, short of the 1612 expected, makes the query fail.
    server->SetNodeInfo("DEV0001", std::vector<uint8_t>(1000, 0));  // short
    EXPECT_EQ(VXA_F_MPI_MON_CLT_QueryDevNodeInfo(client, &level2[0], &info), 0);
}

// The fake server's slow and silent modes, which the window's own tests and
// benchmarks lean on: a tree of N recorders, node information answered late,
// a server that accepts and never answers.
TEST_F(VxaMonClientTest, FakeServerDeviceTreeSlowNodeInformationAndSilence) {
    // Forty devices under a single root directory, named DEV00001 to DEV00040, with node
    // information held back for 200 ms.
    PlatformServerOptions options;
    options.devices = 40;
    options.nodeDelayMs = 200;
    Restart(options);
    LogIn();
    auto root = List(0);
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].iNodeType, 0);
    auto devices = List(root[0].dwNodeId);
    ASSERT_EQ(devices.size(), 40u);
    EXPECT_STREQ(devices[0].szDevId, "DEV00001");
    EXPECT_STREQ(devices[39].szDevId, "DEV00040");
    EXPECT_EQ(devices[39].iNodeType, 1);
    VXA_S_MPI_MON_DEV_NODE_INFO info{};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(VXA_F_MPI_MON_CLT_QueryDevNodeInfo(client, &devices[3], &info), 1);
    // The server holds the reply for its delay from the request's arrival,
    // which comes after the call started: a lower bound, never flaky.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

    // Options are reset so only silence applies. With timeouts 0 and 300, the login gives up
    // waiting and reports -5 with code 10.
    options = PlatformServerOptions();
    options.silent = true;
    Restart(options);
    VXA_F_MPI_MON_CLT_SetTimeouts(0, 300);
    ASSERT_EQ(VXA_F_MPI_MON_CLT_ConnectServer(client, 2000), 1);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_Login(client, "admin", "admin", "flag"), 0);
    int code = 0;
    EXPECT_EQ(LastError(&code), "Client login call fail, [-5]Wait timeout.");
    EXPECT_EQ(code, 10);
    // The request did arrive, so the failure comes from the missing reply, not from sending.
    EXPECT_TRUE(server->WaitForRequests(0x30103, 1, 5000));
}

TEST_F(VxaMonClientTest, RepliesThatClaimMoreThanTheyHold) {
    LogIn();
    // Count 1000 over 3 entries; names and ids filling all 32 bytes.
    std::vector<PlatformTreeNode> tree;
    // Each entry's 32-character name and id fill their fields with no terminator.
    for (uint32_t i = 1; i <= 3; ++i) tree.push_back({i, 0, 2, std::string(32, 'N'), std::string(32, 'D')});
    server->SetTree(tree);
    PlatformPacket fake;
    fake.funcId = 0x3020A;
    fake.payload = Layout(12).b;
    int32_t result;
    // The tree's default reply is built first and only its count at offset 8 is overwritten. The
    // entries stay genuine and only the claim is false.
    std::vector<uint8_t> reply = server->DefaultReply(fake, &result);
    Layout claim(reply.size());
    claim.b = reply;
    claim.u32(8, 1000);
    server->SetReplyPayload(0x3020A, claim.b);
    auto nodes = List(0);
    // The client stops at the three entries present rather than trusting 1000. Each 32-byte field
    // comes back as 31 characters plus a terminator.
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(std::string(nodes[2].szNodeName), std::string(31, 'N'));
    EXPECT_EQ(std::string(nodes[2].szDevId), std::string(31, 'D'));

    // A negative count gives an empty but non-null list; an 8-byte reply, too short to hold the
    // count at offset 8, gives null.
    claim.u32(8, static_cast<uint32_t>(-5));
    server->SetReplyPayload(0x3020A, claim.b);
    bool isNull = true;
    EXPECT_TRUE(List(0, &isNull).empty());
    EXPECT_FALSE(isNull);
    server->SetReplyPayload(0x3020A, std::vector<uint8_t>(8, 0));
    List(0, &isNull);
    EXPECT_TRUE(isNull);

    // Rights: 500 claimed, 128 taken; 500 claimed over 10, 10 taken.
    Layout rights(44 + 4 * 500);
    // The value sits at 36 and the count at 40, then one integer per entry from 44.
    rights.u32(36, 9).u32(40, 500);
    for (int i = 0; i < 500; ++i) rights.u32(44 + 4 * i, static_cast<uint32_t>(i));
    server->SetReplyPayload(0x30107, rights.b);
    int value = 0, count = 0, out[128];
    ASSERT_EQ(VXA_F_MPI_MON_CLT_QueryUserGlobalPopedom(client, "x", &value, &count, out), 1);
    EXPECT_EQ(value, 9);
    // With 500 claimed and all present, the count is capped at 128, the size of out, and out[127]
    // holds entry 127.
    EXPECT_EQ(count, 128);
    EXPECT_EQ(out[127], 127);
    // Cut to 10 entries while still claiming 500: the count follows the 10 actually there.
    rights.b.resize(44 + 4 * 10);
    server->SetReplyPayload(0x30107, rights.b);
    ASSERT_EQ(VXA_F_MPI_MON_CLT_QueryUserGlobalPopedom(client, "x", &value, &count, out), 1);
    EXPECT_EQ(count, 10);
    // The device-rights count sits at 68 in a 72-byte reply; -3 is reported as 0, replacing the 99
    // set before the call.
    Layout negative(72);
    negative.u32(68, static_cast<uint32_t>(-3));
    server->SetReplyPayload(0x30108, negative.b);
    count = 99;
    ASSERT_EQ(VXA_F_MPI_MON_CLT_QueryUserDevPopedom(client, "a", "b", &count, out), 1);
    EXPECT_EQ(count, 0);

    // PTZ names: 50 claimed over 2 entries.
    Layout ptz(40 + 2 * 40);
    // Count 50 at 36, then 40-byte entries from 40: the first has integers at 40 and 44 and a
    // 32-byte name at 48, and the second starts at 80.
    ptz.u32(36, 50).u32(40, 1).u32(44, 2).text(48, std::string(32, 'p')).u32(80, 3);
    server->SetReplyPayload(0x3020C, ptz.b);
    VXA_H_LIST list = VXA_F_MPI_MON_CLT_PtzNameList_Query(client, "DEV1");
    ASSERT_NE(list, nullptr);
    int entries = 0;
    VXA_F_MPI_MON_CLT_PtzNameList_MoveFirst(client, list);
    while (auto *e = VXA_F_MPI_MON_CLT_PtzNameList_GetNextNode(client, list)) {
        if (entries == 0) {
            EXPECT_EQ(e->iValue2, 2);
            EXPECT_EQ(std::string(e->szName), std::string(31, 'p'));
        }
        ++entries;
    }
    // Only the two entries present are listed, not 50.
    EXPECT_EQ(entries, 2);
    VXA_F_MPI_MON_CLT_PtzNameList_Release(client, list);
}

// Logout drops the session but keeps the connection. After that, a second logout and a
// session-bound call send nothing.
TEST_F(VxaMonClientTest, LogoutDropAndReconnect) {
    LogIn();
    VXA_F_MPI_MON_CLT_Logout(client);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_GetClientState(client), VXA_MON_STATE_CONNECTED);
    VXA_F_MPI_MON_CLT_Logout(client);  // no session: nothing sent
    EXPECT_EQ(Sent(0x30104), 1u);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_AddNode(client, 0, 0, "dir", ""), 0u);  // no session: nothing sent
    EXPECT_EQ(Sent(0x30201), 0u);

    ASSERT_EQ(VXA_F_MPI_MON_CLT_Login(client, "admin", "admin", "flag"), 1);
    // Two connects leave one connection, and the new one has no session.
    ASSERT_EQ(VXA_F_MPI_MON_CLT_ConnectServer(client, 2000), 1);
    // The server accepted two connections but only one stays open, so the second connect closed
    // the first.
    ASSERT_TRUE(server->WaitForAccepted(2, 5000));
    EXPECT_TRUE(server->WaitForOpenConnections(1, 5000));
    EXPECT_EQ(VXA_F_MPI_MON_CLT_GetClientState(client), VXA_MON_STATE_CONNECTED);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_AddNode(client, 0, 0, "dir", ""), 0u);
    EXPECT_EQ(Sent(0x30201), 0u);

    // The client notices the dropped link on its own; the loop waits up to 10000 sleeps of 1 ms
    // for state 0.
    server->DropConnections();
    for (int i = 0; i < 10000 && VXA_F_MPI_MON_CLT_GetClientState(client) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(VXA_F_MPI_MON_CLT_GetClientState(client), VXA_MON_STATE_NOT_CONNECTED);
    int code = 0;
    EXPECT_TRUE(List(0).empty());
    // After a drop the list call reports -2; the next test, where no connection was ever made,
    // reports -9 instead.
    EXPECT_EQ(LastError(&code), "Download dev list call fail, [-2]No connect.");
    EXPECT_EQ(code, 10);
}

TEST_F(VxaMonClientTest, NoServerAndBadArguments) {
    int port = server->Port();
    server->Stop();
    // With the server stopped, the connect fails and records code 2.
    EXPECT_EQ(VXA_F_MPI_MON_CLT_ConnectServer(client, 500), 0);
    int code = 0;
    EXPECT_EQ(LastError(&code), "Connect server fail.");
    EXPECT_EQ(code, 2);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_GetClientState(client), VXA_MON_STATE_NOT_CONNECTED);
    EXPECT_TRUE(List(0).empty());
    EXPECT_EQ(LastError(&code), "Download dev list call fail, [-9]Other error.");
    EXPECT_EQ(code, 10);
    (void)port;

    // Creation returns null for a null host, a 128-character host and "platform.example".
    EXPECT_EQ(VXA_F_MPI_MON_CLT_CreateClient(nullptr, 1), nullptr);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_CreateClient(std::string(128, '1').c_str(), 1), nullptr);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_CreateClient("platform.example", 1), nullptr);
    // A null client gives -1 from GetLastError, 0 from Login and state 0.
    EXPECT_EQ(VXA_F_MPI_MON_CLT_GetLastError(nullptr, 0, nullptr), -1);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_Login(nullptr, "a", "b", "c"), 0);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_GetClientState(nullptr), 0);
}

// Device ids occupy 32-byte fields, so a 32-character id leaves no room for a terminator. Each
// such call below fails before sending, while a 31-character id is accepted.
TEST_F(VxaMonClientTest, DeviceIdsThatDoNotFitAreRefusedUnsent) {
    LogIn();
    std::string id32(32, 'i');
    _WQ_VXA_S_MPI_MON_DEV_NODE node{};
    std::memset(node.szDevId, 'i', sizeof node.szDevId);  // no terminating zero
    int state;
    char conn[1024], ip[128], ip2[128];
    int a, b, c;
    uint16_t p1, p2;
    EXPECT_EQ(VXA_F_MPI_MON_CLT_DelDev(client, id32.c_str()), 0);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_AddNode(client, 2, 0, "n", id32.c_str()), 0u);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_QueryDevConnParam(client, id32.c_str(), &a, &b, &c, conn, ip, &p1, ip2, &p2), 0);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_SetPtzName(client, id32.c_str(), 0, 0, 0, "n"), 0);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_PtzNameList_Query(client, id32.c_str()), nullptr);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_QueryDevState(client, &node, &state), 0);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_ModifyDevConnParam(client, &node, "x"), 0);
    // None of the seven function ids reached the server.
    for (uint32_t id : {0x30205u, 0x30201u, 0x30301u, 0x3020Bu, 0x3020Cu, 0x30209u, 0x30206u}) EXPECT_EQ(Sent(id), 0u);
    EXPECT_EQ(VXA_F_MPI_MON_CLT_DelDev(client, std::string(31, 'i').c_str()), 1);
}

// AddDevNode adds the device, then its tree node under parent. The returned node carries the
// server's new device id, the parent and the name given.
TEST_F(VxaMonClientTest, AddAndDeleteDeviceNodes) {
    LogIn();
    uint32_t parent = 5;
    _WQ_VXA_S_MPI_MON_DEV_NODE out{};
    ASSERT_EQ(VXA_F_MPI_MON_CLT_AddDevNode(client, 2, &parent, "camera", 1, 2, "DevChNo=1", &out), 1);
    EXPECT_NE(out.dwNodeId, 0u);
    EXPECT_EQ(out.dwParentNodeId, 5u);
    EXPECT_STREQ(out.szDevId, "NEWDEV1");
    EXPECT_STREQ(out.szNodeName, "camera");
    // Node type 2 becomes 1 at byte 4 of the add-device request.
    EXPECT_EQ(server->Requests(0x30204).back().payload[4], 1);  // camera flag for a camera

    // A tree node that cannot be added leaves no device behind.
    server->SetResult(0x30201, 8);
    // Result 8 makes adding the second device's node fail. The client then sends one delete
    // carrying NEWDEV2 at offset 4 and clears out's device id.
    EXPECT_EQ(VXA_F_MPI_MON_CLT_AddDevNode(client, 1, nullptr, "recorder", 0, 0, "DevChNo=1", &out), 0);
    auto dels = server->Requests(0x30205);
    ASSERT_EQ(dels.size(), 1u);
    EXPECT_EQ(Text(reinterpret_cast<const char *>(&dels[0].payload[4]), 32), "NEWDEV2");
    EXPECT_STREQ(out.szDevId, "");
    server->SetResult(0x30201, 0);

    // A directory: only its node goes.
    _WQ_VXA_S_MPI_MON_DEV_NODE dir = Node(9, 0, "");
    // A type-0 node sends only the node delete, so the device-delete count stays at the single
    // rollback request.
    ASSERT_EQ(VXA_F_MPI_MON_CLT_DelDevNode(client, &dir), 1);
    EXPECT_EQ(Sent(0x30202), 1u);
    EXPECT_EQ(Sent(0x30205), 1u);

    // A device whose deletion fails is reported, with DelDev's error.
    server->SetResult(0x30205, 9);
    _WQ_VXA_S_MPI_MON_DEV_NODE cam = Node(10, 2, "NEWDEV1");
    // Result 9 on the device delete makes DelDevNode return 0 with DelDev's text and code 11.
    EXPECT_EQ(VXA_F_MPI_MON_CLT_DelDevNode(client, &cam), 0);
    int code = 0;
    EXPECT_EQ(LastError(&code), "Delete dev fail, ret is 9.");
    EXPECT_EQ(code, 11);
}

TEST_F(VxaMonClientTest, ConnectionParametersReply) {
    LogIn();
    // The 1464-byte reply has integers at 168, 172 and 176 and connection text at 180. The first
    // address is at 1204 with its port at 1332, and the second address at 1334 with its port at
    // 1462.
    Layout reply(1464);
    reply.u32(168, 1).u32(172, 1).u32(176, 1005).text(180, "DevIp=10.0.0.5").text(1204, "10.1.1.1").u16(1332, 9000);
    reply.text(1334, "10.2.2.2").u16(1462, 0);
    server->SetReplyPayload(0x30301, reply.b);
    int type = 0, ss = 0, vendor = 0;
    char conn[1024], ip[128], ip2[128] = "junk";
    uint16_t port = 0, port2 = 99;
    ASSERT_EQ(VXA_F_MPI_MON_CLT_QueryDevConnParam(client, "DEV1", &type, &ss, &vendor, conn, ip, &port, ip2, &port2),
              1);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(vendor, 1005);
    EXPECT_STREQ(conn, "DevIp=10.0.0.5");
    EXPECT_STREQ(ip, "10.1.1.1");
    EXPECT_EQ(port, 9000);
    // While the second port is 0, the second address comes back empty even though the reply holds
    // text for it. The caller's "junk" and 99 are overwritten.
    EXPECT_STREQ(ip2, "");
    EXPECT_EQ(port2, 0);
    // A non-zero second port lets the second address through.
    reply.u16(1462, 9001);
    server->SetReplyPayload(0x30301, reply.b);
    ASSERT_EQ(VXA_F_MPI_MON_CLT_QueryDevConnParam(client, "DEV1", &type, &ss, &vendor, conn, ip, &port, ip2, &port2),
              1);
    EXPECT_STREQ(ip2, "10.2.2.2");
    EXPECT_EQ(port2, 9001);

    // Result 31 has its own message; any other failure quotes the result number, as 30 does.
    struct Case {
        int result;
        std::string text;
    } cases[] = {{31, "Query dev connect param fail, no idle stream server."},
                 {30, "Query dev connect param fail, ret is 30."}};
    for (const auto &c : cases) {
        server->SetResult(0x30301, c.result);
        EXPECT_EQ(
            VXA_F_MPI_MON_CLT_QueryDevConnParam(client, "DEV1", &type, &ss, &vendor, conn, ip, &port, ip2, &port2), 0);
        EXPECT_EQ(LastError(), c.text);
    }
}

TEST_F(VxaMonClientTest, MessagesCarryLogLinesButNeverThePassword) {
    // With the message limit at 1000, every line from both logins can be read back.
    VXA_F_MPI_MON_CLT_SetMsgMaxNum(client, 1000);
    ASSERT_EQ(VXA_F_MPI_MON_CLT_ConnectServer(client, 2000), 1);
    server->SetResult(0x30103, 4);
    VXA_F_MPI_MON_CLT_Login(client, "admin", "s3cret-pw", "flag");
    server->SetResult(0x30103, 0);
    ASSERT_EQ(VXA_F_MPI_MON_CLT_Login(client, "admin", "admin", "flag"), 1);
    std::vector<std::string> lines;
    char text[600];
    int level = 0;
    while (VXA_F_MPI_MON_CLT_GetMsg(client, sizeof text, &level, text, 0)) lines.push_back(text);
    bool sawLogin = false;
    for (const auto &l : lines) {
        // Neither the refused nor the accepted login may put the password into any line.
        EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
        if (l.find("Client login success!") != std::string::npos) sawLogin = true;
    }
    EXPECT_TRUE(sawLogin);
    // Once drained, the message event is not set: a zero-time wait returns 0.
    EXPECT_EQ(VXA_F_THREAD_Event_Wait(VXA_F_MPI_MON_CLT_GetMsgEvent(client), 0), 0);

    // A newer client takes the log's queue over; destroying it detaches its
    // queue before freeing it, so later lines go into no freed queue (ASan).
    VXA_H_MON_CLIENT other = VXA_F_MPI_MON_CLT_CreateClient("127.0.0.1", 1);
    ASSERT_NE(other, nullptr);
    VXA_F_MPI_MON_CLT_DestroyClient(other);
    VXA_F_LOG_WriteInfo("after the other client");
    // Lines written after the other client took over and was destroyed never reach this client's
    // queue.
    EXPECT_EQ(VXA_F_MPI_MON_CLT_GetMsg(client, sizeof text, &level, text, 0), 0);
}

}  // namespace
