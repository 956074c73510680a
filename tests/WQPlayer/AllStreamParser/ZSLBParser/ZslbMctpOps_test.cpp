// The configuration operations of the ZSLB client against both fakes on
// loopback: the media port (for the channel count) and the configuration
// service. The fake checks every request against the layout and its table of
// functions; the tests compare what it got with its records, byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ByteOrder.h"
#include "ZslbFakeDevice.h"
#include "ZslbMctpFake.h"
#include "ZslbTestUtil.h"

using zslbtest::Bytes;

namespace {

// One configuration request as the tests compare it: the function name and its CSeq. operator<<
// lets gtest print a mismatch.
struct Seen {
    std::string function;
    int cseq;
    bool operator==(const Seen &o) const { return function == o.function && cseq == o.cseq; }
};
std::ostream &operator<<(std::ostream &os, const Seen &s) { return os << s.function << "/" << s.cseq; }

// SetUp starts both fakes, points the configuration fake at the media port, and prepares one
// parser with an empty password whose setup port is the configuration fake. TearDown destroys the
// parser first, then requires every connection to have been closed by the client or dropped by the
// fake, and no layout errors.
class ZslbMctpOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZslbTimings t = ZslbParser::Timings();
        // A short settle time and a 10 s reply wait. The MCTP timings are set back to their
        // defaults in TearDown.
        t.networkSettleMs = 10;
        ZslbParser::SetTimings(t);
        mctp::MctpTimings m;
        m.replyMs = 10000;
        mctp::SetTimings(m);
        ASSERT_TRUE(media.Start());
        ASSERT_TRUE(config.Start());
        config.SetMediaPort(media.Port());
        parser = std::make_unique<ZslbParser>();
        // The parser learns the media port here and the configuration port below. Operations that
        // need the channel count ask the media fake, which has 8 channels.
        ASSERT_EQ(parser->Prepare("127.0.0.1", media.Port(), "admin", "", 0, 0), 1);
        parser->InitSetupPort(config.Port());
    }
    void TearDown() override {
        // Reset before the waits below, so that the parser's destructor has already closed its
        // connections.
        parser.reset();
        EXPECT_TRUE(config.WaitAllClosed(10000));
        EXPECT_EQ(config.Connects(), config.Closes() + config.Dropped()) << "every connection closed by the client";
        config.Stop();
        media.Stop();
        // Closes the socket ClosedPort bound, if a test asked for one.
        if (m_refusing >= 0) close(m_refusing);
        mctp::SetTimings(mctp::MctpTimings());
        EXPECT_EQ(config.LayoutErrors(), std::vector<std::string>());
    }
    // Requests of the configuration service, as (function, CSeq).
    std::vector<Seen> Names(int connection = 0) const {
        // connection 0 means every connection. Otherwise only requests on that connection are
        // kept, in arrival order.
        std::vector<Seen> out;
        for (const auto &r : config.Requests())
            if (connection == 0 || r.connection == connection) out.push_back({r.function, r.cseq});
        return out;
    }
    std::vector<MctpSeenRequest> Sent(const std::string &function) const {
        // Whole requests of one function in arrival order, for checking their segments and raw
        // bytes.
        std::vector<MctpSeenRequest> out;
        for (const auto &r : config.Requests())
            if (r.function == function) out.push_back(r);
        return out;
    }
    // Connections that carried requests, in order.
    std::vector<int> Connections() const {
        std::vector<int> out;
        for (const auto &r : config.Requests())
            if (out.empty() || out.back() != r.connection) out.push_back(r.connection);
        return out;
    }
    // A port bound but not listening: connects are refused, and no other
    // test can take it meanwhile.
    int ClosedPort() {
        m_refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sin_port stays 0, so bind lets the kernel choose a free port, which getsockname then
        // reads back. With no listen, connects to it are refused.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(m_refusing, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(getsockname(m_refusing, reinterpret_cast<sockaddr *>(&a), &len), 0);
        return ntohs(a.sin_port);
    }
    int m_refusing = -1;

    zslbtest::FastTimings timings;
    ZslbFakeDevice media;   // 8 channels
    ZslbMctpFake config;
    std::unique_ptr<ZslbParser> parser;
};

// The caller keeps from + n within b.
Bytes Slice(const Bytes &b, size_t from, size_t n) { return Bytes(b.begin() + long(from), b.begin() + long(from + n)); }

template <typename T>
Bytes BytesOf(const T &record) {
    // The object's raw bytes, padding included, for byte-for-byte comparison with the fake's
    // records.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
    return Bytes(p, p + sizeof record);
}

// The offsets at which two byte runs differ.
std::set<size_t> Differences(const Bytes &a, const Bytes &b) {
    std::set<size_t> out;
    // Only the common prefix is compared, so a difference in length adds no offsets.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) out.insert(i);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- users, system, disk

TEST_F(ZslbMctpOpsTest, GetsCopyTheDeviceRecords) {
    _UserManage_ users;
    _SystemInfo_ info;
    hiCFG_HDD_INFO_S hdd;
    // Each get returns 1 and fills the record with exactly the fake's bytes.
    ASSERT_EQ(parser->GetUserInfo(&users), 1);
    ASSERT_EQ(parser->GetSystemInfo(&info), 1);
    ASSERT_EQ(parser->GetHDDInfo(&hdd), 1);
    EXPECT_EQ(BytesOf(users), config.Record("user"));
    EXPECT_EQ(BytesOf(info), config.Record("devinfo"));
    EXPECT_EQ(BytesOf(hdd), config.Record("hdd"));
    // The type text "9612" and the video-system word at byte 4.
    EXPECT_EQ(parser->GetDeviceType(), 9612);
    EXPECT_EQ(parser->GetTVMode(), int(ReadLE32(config.Record("system").data() + 4)));
    // Five requests on five connections. GetDeviceType repeats the device-info request, with the
    // same CSeq 30, and GetTVMode reads the system record.
    EXPECT_EQ(Names(), (std::vector<Seen>{{"HI_SRDK_SYS_USERMNG_GetUserList", 80},
                                          {"HI_SRDK_DEV_GetDeviceInfo", 30},
                                          {"HI_SRDK_DEV_GetHddInfo", 84},
                                          {"HI_SRDK_DEV_GetDeviceInfo", 30},
                                          {"HI_SRDK_SYS_GetSystemAttr", 58}}));
    EXPECT_EQ(Connections().size(), 5u) << "one connection per operation";
}

TEST_F(ZslbMctpOpsTest, DeviceTypeText) {
    struct Case {
        const char *text;
        int type;
    } cases[] = {{"9612", 9612}, {"  38418x", 38418}, {"DVR9612", 0}, {"", 0}};
    for (const auto &c : cases) {
        Bytes info = config.Record("devinfo");
        // The whole 64-byte field is cleared first, so a shorter text keeps no digits from the
        // previous case.
        std::memset(info.data() + 96, 0, 64);
        std::memcpy(info.data() + 96, c.text, std::strlen(c.text));
        config.SetRecord("devinfo", info);
        EXPECT_EQ(parser->GetDeviceType(), c.type) << c.text;
    }
}

TEST_F(ZslbMctpOpsTest, SetsSendTheCallersRecords) {
    _UserManage_ users{};
    SetSettingText(users.names[0], "admin");
    users.values128[0] = 3;
    _AddUser_ add{};
    SetSettingText(add.name, "guest");
    _DelUser_ del{};
    del.value240 = 7;
    _USERPREWPRI_ rights{};
    rights.rows[1][2] = 1;
    // Each set sends the caller's record unchanged and the fake stores it, so the record
    // comparisons below prove the bytes. CSeqs are fixed per function, which is why 84 and 85 each
    // appear twice.
    EXPECT_EQ(parser->SetUserInfo(users), 1);
    EXPECT_EQ(parser->AddUserInfo(add), 1);
    EXPECT_EQ(parser->DelUserInfo(del), 1);
    EXPECT_EQ(parser->SetUserPrewPri(rights), 1);
    EXPECT_EQ(config.Record("user"), BytesOf(users));
    EXPECT_EQ(config.Record("adduser"), BytesOf(add));
    EXPECT_EQ(config.Record("deluser"), BytesOf(del));
    EXPECT_EQ(config.Record("prewpri"), BytesOf(rights));
    EXPECT_EQ(Names(), (std::vector<Seen>{{"HI_SRDK_SYS_USERMNG_ModifyUserInfo", 84},
                                          {"HI_SRDK_SYS_USERMNG_AddUser", 85},
                                          {"HI_SRDK_SYS_USERMNG_DelUser", 85},
                                          {"HI_SRDK_SYS_SetUserPrewPri", 84}}));
}

TEST_F(ZslbMctpOpsTest, RightsAreAskedForByTheListedNames) {
    _USERPREWPRI_ rights;
    // The user list is fetched first, then one 240-byte block is sent: the list's first 72 bytes
    // followed by zeros.
    ASSERT_EQ(parser->GetUserPrewPri(&rights), 1);
    EXPECT_EQ(BytesOf(rights), config.Record("prewpri"));
    auto asked = Sent("HI_SRDK_SYS_GetUserPrewPri");
    ASSERT_EQ(asked.size(), 1u);
    Bytes expect(240, 0);
    std::memcpy(expect.data(), config.Record("user").data(), 72);
    EXPECT_EQ(asked[0].segments.at(0), expect);

    // Without the user list there is no one to ask for: 0, nothing asked.
    MctpFault refused;
    refused.returnCode = 1;
    config.SetFault("HI_SRDK_SYS_USERMNG_GetUserList", refused);
    // Clears the log so the check below sees only this call's requests.
    config.ClearRequests();
    EXPECT_EQ(parser->GetUserPrewPri(&rights), 0);
    EXPECT_TRUE(Sent("HI_SRDK_SYS_GetUserPrewPri").empty());
}

TEST_F(ZslbMctpOpsTest, UserListProbeSetsTheLoginFlag) {
    // Byte 205 of the user record drives LoginPasswordFlag. The order 1, 0, 1 shows the flag is
    // both set and cleared on every query, not latched.
    for (uint8_t flag : {1, 0, 1}) {
        Bytes users = config.Record("user");
        users[205] = flag;
        config.SetRecord("user", users);
        EXPECT_EQ(parser->QueryUserList(), 1);
        EXPECT_EQ(parser->LoginPasswordFlag(), flag == 1) << int(flag);
    }
}

TEST_F(ZslbMctpOpsTest, RefusedRepliesLeaveTheCallersRecord) {
    // A refusal, a reply cut short by a close: 0, and the record keeps its bytes.
    MctpFault code1, cut;
    code1.returnCode = 1;
    cut.closeMidWait = true;
    // A fault set under an empty name makes every operation below fail. These are a refusal with
    // code 1 and a close while the reply is awaited.
    for (const MctpFault &f : {code1, cut}) {
        config.SetFault("", f);
        _SystemInfo_ info;
        // Filled with 0x5A, so any byte a failed call wrote would show.
        std::memset(&info, 0x5A, sizeof info);
        EXPECT_EQ(parser->GetSystemInfo(&info), 0);
        EXPECT_EQ(BytesOf(info), Bytes(sizeof info, 0x5A));
        // Failures read as -1 for TV mode and 0 for the device type and for a set.
        EXPECT_EQ(parser->GetTVMode(), -1);
        EXPECT_EQ(parser->GetDeviceType(), 0);
        EXPECT_EQ(parser->SetUserPrewPri(_USERPREWPRI_{}), 0);
    }
}

TEST_F(ZslbMctpOpsTest, ClosedSetupPort) {
    // With connects refused, GetTVMode and GetHDDInfo give -1, while every other operation here
    // gives 0.
    parser->InitSetupPort(ClosedPort());
    hiCFG_HDD_INFO_S hdd{};
    _UserManage_ users{};
    EXPECT_EQ(parser->GetTVMode(), -1);
    EXPECT_EQ(parser->GetHDDInfo(&hdd), -1);
    EXPECT_EQ(parser->GetUserInfo(&users), 0);
    EXPECT_EQ(parser->GetDeviceType(), 0);
    EXPECT_EQ(parser->QueryUserList(), 0);
    EXPECT_EQ(parser->GetNetwork(0), 0);
    EXPECT_EQ(parser->GetDeviceChanelInfo(), 0);
}

// ---------------------------------------------------------------- network

TEST_F(ZslbMctpOpsTest, GetNetworkBasicGroup) {
    // Group 0 sends nine requests on one connection, with CSeq counting up from 30.
    ASSERT_EQ(parser->GetNetwork(0), 1);
    EXPECT_EQ(Names(), (std::vector<Seen>{{"HI_SRDK_DEV_GetDeviceInfo", 30},
                                          {"HI_SRDK_NET_Network_DHCP_Client_GetAttr", 31},
                                          {"HI_SRDK_NET_Network_GetNetdevAttr", 32},
                                          {"HI_SRDK_NET_Network_GetDNSList", 33},
                                          {"HI_SRDK_NET_Network_GetDefaultGateway", 34},
                                          {"HI_SRDK_NET_GetWebServerPort", 35},
                                          {"HI_SRDK_NET_GetMctpServerPort", 36},
                                          {"HI_SRDK_NET_GetPppoeAttr", 37},
                                          {"HI_SRDK_NET_GetDdnsAttr", 38}}));
    EXPECT_EQ(Connections().size(), 1u);
    // The interface name goes back as the device sent it.
    EXPECT_EQ(Sent("HI_SRDK_NET_Network_GetNetdevAttr").at(0).segments.at(0), Slice(config.Record("devinfo"), 0, 64));

    _NetworkSetting net;
    // One GetNetwork queues exactly one record. GetNextNetwork returns null once the queue is
    // empty.
    ASSERT_NE(parser->GetNextNetwork(net), nullptr);
    EXPECT_EQ(parser->GetNextNetwork(net), nullptr) << "one record queued";
    const Bytes dhcp = config.Record("dhcp"), dev = config.Record("netdev"), gw = config.Record("gateway");
    EXPECT_EQ(BytesOf(net.interfaceName), Slice(config.Record("devinfo"), 0, 64));
    // Each field comes from a fixed offset of its device block. Examples are the DHCP word at 64,
    // address and mask at 64 and 68 of netdev, and the gateway at 64. The ports are little-endian
    // 16-bit.
    EXPECT_EQ(net.basic.dhcp, ReadLE32(dhcp.data() + 64));
    EXPECT_EQ(BytesOf(net.basic.address), Slice(dev, 64, 4));
    EXPECT_EQ(BytesOf(net.basic.mask), Slice(dev, 68, 4));
    EXPECT_EQ(BytesOf(net.basic.dns), config.Record("dns"));
    EXPECT_EQ(BytesOf(net.basic.gateway), Slice(gw, 64, 4));
    EXPECT_EQ(net.basic.webPort, ReadLE16(config.Record("webport").data()));
    EXPECT_EQ(net.basic.mctpPort, ReadLE16(config.Record("mctpport").data()));
    EXPECT_EQ(BytesOf(net.basic.pppoe), config.Record("pppoe"));
    EXPECT_EQ(BytesOf(net.basic.ddns), config.Record("ddns"));
}

TEST_F(ZslbMctpOpsTest, GetNetworkOtherGroups) {
    struct Case {
        int type;
        std::vector<Seen> names;
    } cases[] = {
        {7, {{"HI_SRDK_DEV_GetDeviceInfo", 30}}},
        {1, {{"HI_SRDK_DEV_GetDeviceInfo", 30}, {"HI_SRDK_NET_MOBILE_GetOwspAttr", 51}, {"HI_SRDK_NET_MOBILE_GetAttr", 52}}},
        {2, {{"HI_SRDK_DEV_GetDeviceInfo", 30}, {"HI_SRDK_NET_GetEmailAttr", 53}}},
        {3, {{"HI_SRDK_DEV_GetDeviceInfo", 30}, {"HI_SRDK_BWIP_GetAttr", 54}}},
        {4, {{"HI_SRDK_DEV_GetDeviceInfo", 30}, {"HI_SRDK_NETSMS_GetAttr", 55}}},
        {5, {{"HI_SRDK_DEV_GetDeviceInfo", 30}, {"HI_SRDK_FTP_GetAttr", 56}}},
        {6, {{"HI_SRDK_DEV_GetDeviceInfo", 30}, {"HI_SRDK_SYS_GetDaylightAttr", 57}, {"HI_SRDK_SYS_GetSystemAttr", 58}}},
    };
    Bytes mobile = config.Record("mobile");
    // Word 4 of the mobile record is set to 96, which the group 1 case expects to read back as
    // stream class 2.
    WriteLE32(mobile.data() + 4, 96);
    config.SetRecord("mobile", mobile);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        config.ClearRequests();
        // Every group reads device info first and then its own blocks. Group 7 has no blocks of
        // its own, yet still returns 1 and queues a record.
        ASSERT_EQ(parser->GetNetwork(c.type), 1);
        EXPECT_EQ(Names(), c.names);
        _NetworkSetting net;
        ASSERT_NE(parser->GetNextNetwork(net), nullptr);
        switch (c.type) {
        case 1:
            EXPECT_EQ(net.mobile.port, ReadLE16(config.Record("owsp").data()));
            EXPECT_EQ(net.mobile.streamClass, 2u);
            break;
        case 2: EXPECT_EQ(BytesOf(net.email), config.Record("email")); break;
        case 3: EXPECT_EQ(BytesOf(net.ipFilter), config.Record("bwip")); break;
        case 4: EXPECT_EQ(BytesOf(net.sms), config.Record("sms")); break;
        case 5: EXPECT_EQ(BytesOf(net.ftp), config.Record("ftp")); break;
        case 6:
            EXPECT_EQ(BytesOf(net.advanced.daylight), config.Record("daylight"));
            EXPECT_EQ(BytesOf(net.advanced.system), config.Record("system"));
            break;
        }
    }
}

TEST_F(ZslbMctpOpsTest, EmailCutIntoPiecesArrivesWhole) {
    // 3376 data bytes written in small pieces: all of them, or a failure.
    MctpFault f;
    f.trickle = 700;
    config.SetFault("HI_SRDK_NET_GetEmailAttr", f);
    ASSERT_EQ(parser->GetNetwork(2), 1);
    _NetworkSetting net;
    ASSERT_NE(parser->GetNextNetwork(net), nullptr);
    EXPECT_EQ(BytesOf(net.email), config.Record("email"));
}

TEST_F(ZslbMctpOpsTest, AFailedNetworkReadQueuesNothing) {
    MctpFault f;
    f.returnCode = 1;
    config.SetFault("HI_SRDK_NET_Network_GetDNSList", f);
    // A refused DNS read fails the whole group on each try and queues nothing. After ClearFaults,
    // the same call queues a record.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(parser->GetNetwork(0), 0);
    _NetworkSetting net;
    EXPECT_EQ(parser->GetNextNetwork(net), nullptr);
    config.ClearFaults();
    EXPECT_EQ(parser->GetNetwork(0), 1);
    EXPECT_NE(parser->GetNextNetwork(net), nullptr);
}

TEST_F(ZslbMctpOpsTest, SetNetworkBasicSendsBackTheDeviceBlocks) {
    ASSERT_EQ(parser->GetNetwork(0), 1);
    _NetworkSetting net;
    ASSERT_NE(parser->GetNextNetwork(net), nullptr);
    const Bytes dhcp = config.Record("dhcp"), dev = config.Record("netdev"), gw = config.Record("gateway");
    // Only the fields set here may change in the blocks sent back. Every other byte must match
    // what the device sent in its reads.
    net.basic.dhcp = 1;
    const uint8_t address[4] = {127, 0, 0, 1}, mask[4] = {255, 255, 0, 0}, gateway[4] = {10, 0, 0, 254};
    std::memcpy(net.basic.address, address, 4);
    std::memcpy(net.basic.mask, mask, 4);
    std::memcpy(net.basic.gateway, gateway, 4);
    net.basic.mctpPort = uint16_t(media.Port());
    net.basic.webPort = 8080;
    net.basic.pppoe.mode = 2;
    SetSettingText(net.basic.ddns.password, "ddns-secret-9");
    config.ClearRequests();

    // gtest's internal capture hook. GetCapturedStdout both ends the capture and returns the text.
    testing::internal::CaptureStdout();
    EXPECT_EQ(parser->SetNetwork(net, 0), 1);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("ddns-secret-9"), std::string::npos) << "the DDNS password stays out of the log";

    // Blocks needing a read come before their set, and SaveFlash comes last. CSeqs are fixed per
    // function, so the DHCP set and the netdev read both carry 32.
    EXPECT_EQ(Names(), (std::vector<Seen>{{"HI_SRDK_NET_Network_DHCP_Client_GetAttr", 31},
                                          {"HI_SRDK_NET_Network_DHCP_Client_SetAttr", 32},
                                          {"HI_SRDK_NET_Network_GetNetdevAttr", 32},
                                          {"HI_SRDK_NET_Network_SetNetdevAttr", 42},
                                          {"HI_SRDK_NET_Network_SetDNSList", 43},
                                          {"HI_SRDK_NET_Network_GetDefaultGateway", 34},
                                          {"HI_SRDK_NET_Network_SetDefaultGateway", 44},
                                          {"HI_SRDK_NET_SetWebServerPort", 45},
                                          {"HI_SRDK_NET_SetMctpServerPort", 46},
                                          {"HI_SRDK_NET_SetPppoeAttr", 47},
                                          {"HI_SRDK_NET_SetDdnsAttr", 48},
                                          {"HI_SRDK_DEV_SaveFlash", 17}}));
    // Each block as the device sent it, but the named bytes.
    const Bytes sentDhcp = Sent("HI_SRDK_NET_Network_DHCP_Client_SetAttr").at(0).segments.at(0);
    EXPECT_EQ(ReadLE32(sentDhcp.data() + 64), 1u);
    Bytes expectDhcp = dhcp;
    WriteLE32(expectDhcp.data() + 64, 1);
    EXPECT_EQ(sentDhcp, expectDhcp);
    const auto netdev = Sent("HI_SRDK_NET_Network_SetNetdevAttr").at(0);
    EXPECT_EQ(netdev.segments.at(0), BytesOf(net.interfaceName));
    Bytes expectDev = dev;
    std::memcpy(expectDev.data() + 64, address, 4);
    std::memcpy(expectDev.data() + 68, mask, 4);
    EXPECT_EQ(netdev.segments.at(1), expectDev);
    Bytes expectGw = gw;
    std::memcpy(expectGw.data() + 64, gateway, 4);
    EXPECT_EQ(Sent("HI_SRDK_NET_Network_SetDefaultGateway").at(0).segments.at(0), expectGw);
    EXPECT_EQ(Sent("HI_SRDK_NET_Network_SetDNSList").at(0).segments.at(0), BytesOf(net.basic.dns));
    // Port 8080 is 0x1F90, sent little-endian as 0x90 0x1F.
    EXPECT_EQ(Sent("HI_SRDK_NET_SetWebServerPort").at(0).segments.at(0), (Bytes{0x90, 0x1F}));
    EXPECT_EQ(Sent("HI_SRDK_NET_SetDdnsAttr").at(0).segments.at(0), BytesOf(net.basic.ddns));
    // Address and port unchanged: no new connection.
    EXPECT_EQ(Connections().size(), 1u);
    EXPECT_EQ(parser->DeviceAddress(), "127.0.0.1");
}

TEST_F(ZslbMctpOpsTest, PppoeModeFollowsDhcp) {
    struct Case {
        uint32_t mode, dhcp, sent;
    } cases[] = {{2, 1, 0}, {1, 1, 1}, {1, 0, 1}, {0, 0, 2}, {5, 1, 0}};
    _NetworkSetting net{};
    net.basic.address[0] = 127, net.basic.address[3] = 1;
    net.basic.mctpPort = uint16_t(media.Port());
    for (const auto &c : cases) {
        config.ClearRequests();
        net.basic.pppoe.mode = c.mode;
        net.basic.dhcp = c.dhcp;
        ASSERT_EQ(parser->SetNetwork(net, 0), 1);
        // mode 2 with DHCP sends 0, mode 1 sends 1 either way, mode 0 without DHCP sends 2, and
        // mode 5 with DHCP sends 0.
        EXPECT_EQ(ReadLE32(Sent("HI_SRDK_NET_SetPppoeAttr").at(0).segments.at(0).data()), c.sent)
            << "mode " << c.mode << " dhcp " << c.dhcp;
    }
}

TEST_F(ZslbMctpOpsTest, SetNetworkFollowsANewAddress) {
    // Skipped when the fake could not also bind 127.0.0.2.
    if (!config.HasSecondAddress()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    _NetworkSetting net{};
    net.basic.mctpPort = uint16_t(media.Port());
    const uint8_t moved[4] = {127, 0, 0, 2};
    std::memcpy(net.basic.address, moved, 4);
    ASSERT_EQ(parser->SetNetwork(net, 0), 1);
    EXPECT_EQ(parser->DeviceAddress(), "127.0.0.2");
    // Only the address moves. The setup port stays that of the configuration fake.
    EXPECT_EQ(parser->SetupPort(), config.Port());
    // The check connection and the next operation reach the new address.
    ASSERT_TRUE(config.WaitAllClosed(10000));
    config.ClearRequests();
    EXPECT_EQ(parser->GetTVMode(), int(ReadLE32(config.Record("system").data() + 4)));
    ASSERT_EQ(config.Requests().size(), 1u);
    // local is the address the fake accepted on, so it proves the request reached 127.0.0.2.
    EXPECT_EQ(config.Requests()[0].local, "127.0.0.2");

    // Whole addresses compared: 127.0.0.20 is not 127.0.0.2.
    const uint8_t longer[4] = {127, 0, 0, 20};
    std::memcpy(net.basic.address, longer, 4);
    ASSERT_EQ(parser->SetNetwork(net, 0), 1);
    EXPECT_EQ(parser->DeviceAddress(), "127.0.0.20");
}

// The record's MCTP server port is the device's media port: a new one moves
// live video, login and search there, while configuration stays on the setup
// port (so the live start's user-list probe still reaches the device and a
// password is still asked for).
TEST_F(ZslbMctpOpsTest, NewMctpPortBecomesTheMediaPort) {
    // A second media fake on a port of its own, which receives the moved live traffic.
    ZslbFakeDevice moved;
    ASSERT_TRUE(moved.Start());
    ASSERT_EQ(parser->GetNetwork(0), 1);
    _NetworkSetting net;
    ASSERT_NE(parser->GetNextNetwork(net), nullptr);
    EXPECT_EQ(net.basic.mctpPort, media.Port()) << "the device reports its media port";
    net.basic.address[0] = 127, net.basic.address[1] = 0, net.basic.address[2] = 0, net.basic.address[3] = 1;
    net.basic.mctpPort = uint16_t(moved.Port());
    config.ClearRequests();
    const int before = config.Connects();
    ASSERT_EQ(parser->SetNetwork(net, 0), 1);
    EXPECT_EQ(ReadLE16(config.Record("mctpport").data()), moved.Port());
    EXPECT_EQ(parser->SetupPort(), config.Port());
    // The check connection after the move went to the setup port.
    EXPECT_EQ(Connections().size(), 1u);
    ASSERT_TRUE(config.WaitAllClosed(10000));
    // Two connections, but only one carried requests (see Connections above). The check connection
    // sends none.
    EXPECT_EQ(config.Connects(), before + 2);

    // Configuration still reaches the device, live video the new port.
    config.ClearRequests();
    EXPECT_EQ(parser->StartStream(), 1);
    EXPECT_TRUE(moved.WaitForRequests(kZslbLive, 1, 5000));
    // The live request reaches the moved fake. The configuration fake sees only the user-list
    // probe of the live start.
    EXPECT_EQ(Names(), (std::vector<Seen>{{"HI_SRDK_SYS_USERMNG_GetUserList", 80}}));
    parser->Stop();

    // Writing back the port the device already has changes nothing.
    const int connects = config.Connects();
    ASSERT_EQ(parser->SetNetwork(net, 0), 1);
    EXPECT_EQ(config.Connects(), connects + 1) << "no new connection";
}

TEST_F(ZslbMctpOpsTest, SetNetworkOtherGroups) {
    _NetworkSetting net{};
    net.mobile.streamClass = 5;
    net.mobile.port = 7000;
    struct Case {
        int type;
        std::vector<Seen> names;
    } cases[] = {
        {1, {{"HI_SRDK_NET_MOBILE_GetAttr", 62}, {"HI_SRDK_NET_MOBILE_SetAttr", 63}, {"HI_SRDK_NET_MOBILE_GetOwspAttr", 51},
             {"HI_SRDK_NET_MOBILE_SetOwspAttr", 60}, {"HI_SRDK_DEV_SaveFlash", 17}}},
        {2, {{"HI_SRDK_NET_SetEmailAttr", 63}, {"HI_SRDK_DEV_SaveFlash", 17}}},
        {3, {{"HI_SRDK_BWIP_SetAttr", 64}}},
        {4, {{"HI_SRDK_NETSMS_SetAttr", 65}, {"HI_SRDK_DEV_SaveFlash", 17}}},
        {5, {{"HI_SRDK_FTP_SetAttr", 65}}},
        {6, {{"HI_SRDK_SYS_SetDaylightAttr", 67}, {"HI_SRDK_SYS_SetSystemAttr", 68}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        config.ClearRequests();
        // Every group returns 1. Groups 1, 2 and 4 end with SaveFlash and the others do not. Group
        // 1 reads each mobile block before writing it.
        EXPECT_EQ(parser->SetNetwork(net, c.type), 1);
        EXPECT_EQ(Names(), c.names);
    }
    // Mobile stream class 5 has no device value: 0.
    EXPECT_EQ(ReadLE32(config.Record("mobile").data() + 4), 0u);
    EXPECT_EQ(ReadLE16(config.Record("owsp").data()), 7000);
    // A group without a request: 0, not even a connection.
    const int connects = config.Connects();
    EXPECT_EQ(parser->SetNetwork(net, 7), 0);
    EXPECT_EQ(parser->SetNetwork(net, -1), 0);
    EXPECT_EQ(config.Connects(), connects);
}

// ---------------------------------------------------------------- channels

namespace {
// Expected request lists reused below: the TV-mode query alone, two video reads and the PTZ read,
// and the three alarm reads.
const std::vector<Seen> kTvMode = {{"HI_SRDK_SYS_GetSystemAttr", 58}};
const std::vector<Seen> kVideoAndPtz = {{"HI_SRDK_MEDIA_GetVideoAttr", 1},
                                        {"HI_SRDK_MEDIA_GetVideoAttr", 2},
                                        {"HI_SRDK_DEV_GetPtzAttr", 22}};
const std::vector<Seen> kAlarms = {{"HI_SRDK_ALARM_GetMDAttr", 2},
                                   {"HI_SRDK_ALARM_GetAlarmInAttr", 3},
                                   {"HI_SRDK_ALARM_GetAlarmOutAttr", 4}};

std::vector<Seen> Join(std::initializer_list<std::vector<Seen>> parts) {
    // Concatenates the lists in the order given.
    std::vector<Seen> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A channel record that changes video, alarm and (when ptzWord0) PTZ settings.
_ChannelInfoSetting ChannelRecord(int channel, int ptzWord0 = 0) {
    _ChannelInfoSetting r{};
    r.channel = channel;
    r.mainStream.kind = 4;   // level 2
    r.mainStream.rate = 4;   // 768
    r.mainStream.frameRate = 12;
    r.subStream.rate = 256;
    r.subStream.kind = 2;
    r.subStream.frameRate = 10;
    // As SetOneChannelChangesOnlyItsEntries checks, byte 2 (9) ends up in motion words 4 and 16,
    // and byte 3 (3) in alarm-input byte 49 and alarm-output word 24.
    const uint8_t alarm[6] = {1, 1, 9, 3, 1, 0};
    std::memcpy(r.alarm.alarm, alarm, 6);
    // With ptzWord0 at 0 no PTZ write is sent. A nonzero value makes one.
    r.ptz.words[0] = ptzWord0;
    r.ptz.words[1] = 0x21;
    r.ptz.words[2] = 0x22;
    r.ptz.words[3] = 0x23;
    r.ptz.words[4] = 0x24;
    r.ptz.words[5] = 0x25;
    return r;
}

std::set<size_t> Offsets(size_t base, std::initializer_list<std::pair<size_t, size_t>> runs) {
    // Every base + i for i in each half-open run [first, second).
    std::set<size_t> out;
    for (const auto &r : runs)
        for (size_t i = r.first; i < r.second; ++i) out.insert(base + i);
    return out;
}

bool Within(const std::set<size_t> &a, const std::set<size_t> &b) {
    // True when every member of a is in b. An empty a passes.
    for (size_t x : a)
        if (!b.count(x)) return false;
    return true;
}
}  // namespace

TEST_F(ZslbMctpOpsTest, GetChannelAttrRequestsPerGroup) {
    struct Case {
        int selector;
        std::vector<Seen> names;
    } cases[] = {{255, kVideoAndPtz},
                 {2, kAlarms},
                 {0, {{"HI_SRDK_MEDIA_GetVideoAttr", 1}}},
                 {1, {{"HI_SRDK_MEDIA_GetVideoAttr", 2}}},
                 {3, {{"HI_SRDK_DEV_GetPtzAttr", 22}}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.selector);
        config.ClearRequests();
        // Each selector picks its own reads, always after a TV-mode query on a separate
        // connection. 255 reads both video groups and PTZ, and 2 reads the alarms.
        EXPECT_TRUE(parser->GetChannelAttr(config.Port(), c.selector));
        EXPECT_EQ(Names(), Join({kTvMode, c.names}));
        // The video-system query on a connection of its own.
        EXPECT_EQ(Connections().size(), 2u);
        for (const auto &r : config.Requests())
            if (r.function != "HI_SRDK_SYS_GetSystemAttr" && !r.segments.empty()) {
                // Every channel request ends with the channel count, 8, as a little-endian 32-bit
                // segment.
                EXPECT_EQ(r.segments.back(), (Bytes{8, 0, 0, 0})) << "the channel count";
            }
    }
}

TEST_F(ZslbMctpOpsTest, ChannelInfoReadsEntriesIntoRecords) {
    // Main entries: level and bit rate to kind and rate.
    struct Case {
        int32_t level, bitRate, kind, rate;
    } cases[] = {{1, 384, 3, 3},  {2, 1024, 4, 6}, {3, 768, 5, 3},  {3, 2000, 5, 6},
                 {9, 5000, 0, 6}, {2, 999, 4, 0},  {1, 512, 3, 4}, {2, 512, 4, 3}};
    Bytes main = config.Record("main");
    for (size_t i = 0; i < 8; ++i) {
        // Level at 24 and bit rate at 20 of each 72-byte entry. Levels 1 to 3 map to kinds 3 to 5,
        // and 9 to 0. The rate depends on both values: 512 reads as 4 at level 1 but as 3 at level
        // 2, and 999 reads as 0.
        WriteLE32(main.data() + i * 72 + 24, uint32_t(cases[i].level));
        WriteLE32(main.data() + i * 72 + 20, uint32_t(cases[i].bitRate));
    }
    config.SetRecord("main", main);
    Bytes system = config.Record("system");
    // Word 4 of the system record is reported as every main entry's videoSystem.
    WriteLE32(system.data() + 4, 1);
    config.SetRecord("system", system);
    const Bytes sub = config.Record("sub"), ptz = config.Record("ptz");

    ASSERT_EQ(parser->GetDeviceChanelInfo(), 8);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        _ChannelInfoSetting s;
        ASSERT_NE(parser->GetNextChanelInfo(s), nullptr);
        EXPECT_EQ(s.channel, i);
        EXPECT_EQ(s.mainStream.kind, cases[i].kind);
        EXPECT_EQ(s.mainStream.rate, cases[i].rate);
        EXPECT_EQ(s.mainStream.frameRate, int32_t(ReadLE32(main.data() + i * 72 + 12)));
        EXPECT_EQ(s.mainStream.videoSystem, 1);
        EXPECT_EQ(BytesOf(s.mainStream.flagsA), (Bytes{0, 0, 1, 1, 0, 1}));
        EXPECT_EQ(BytesOf(s.mainStream.flagsB), (Bytes{0, 0, 1, 1, 1, 0, 0}));
        EXPECT_EQ(s.subStream.rate, int32_t(ReadLE32(sub.data() + i * 72 + 20)));
        EXPECT_EQ(s.subStream.kind, int32_t(ReadLE32(sub.data() + i * 72 + 16)));
        EXPECT_EQ(s.subStream.frameRate, int32_t(ReadLE32(sub.data() + i * 72 + 12)));
        EXPECT_EQ(BytesOf(s.subStream.flagsA), (Bytes{1, 1, 1, 1, 1, 1}));
        EXPECT_EQ(BytesOf(s.subStream.flagsB), (Bytes{0, 0, 1, 0, 0, 0, 0}));
        const uint8_t *p = ptz.data() + i * 48;
        // PTZ word 0 is the entry's word at 4 plus 1, word 1 is byte 12, and words 2 to 5 are
        // bytes 8 to 11.
        EXPECT_EQ(s.ptz.words[0], int32_t(ReadLE32(p + 4)) + 1);
        EXPECT_EQ(s.ptz.words[1], p[12]);
        for (int w = 0; w < 4; ++w) EXPECT_EQ(s.ptz.words[2 + w], p[8 + w]);
    }
    _ChannelInfoSetting s;
    // After eight records the queue is empty.
    EXPECT_EQ(parser->GetNextChanelInfo(s), nullptr);
}

TEST_F(ZslbMctpOpsTest, SetOneChannelChangesOnlyItsEntries) {
    // Snapshots taken before the write. Writing channel 3 may change only channel 3's bytes.
    const Bytes main = Slice(config.Record("main"), 0, 8 * 72), sub = Slice(config.Record("sub"), 0, 8 * 72);
    const Bytes md = Slice(config.Record("md"), 0, 8 * 112), in = config.Record("alarmin"),
                out = config.Record("alarmout");
    ASSERT_EQ(parser->SetDeviceChannelInfo(ChannelRecord(3)), 1);

    // Seven requests on the write connection; the PTZ settings untouched.
    const auto mainSent = Sent("HI_SRDK_MEDIA_SetVideoAttr");
    ASSERT_EQ(mainSent.size(), 2u);
    EXPECT_EQ(Names(mainSent[0].connection), (std::vector<Seen>{{"HI_SRDK_MEDIA_SetVideoAttr", 15},
                                                                {"HI_SRDK_MEDIA_SetVideoAttr", 16},
                                                                {"HI_SRDK_DEV_SaveFlash", 17},
                                                                {"HI_SRDK_ALARM_SetAlarmInAttr", 18},
                                                                {"HI_SRDK_ALARM_SetAlarmOutAttr", 18},
                                                                {"HI_SRDK_ALARM_SetMDAttr", 20},
                                                                {"HI_SRDK_DEV_SaveFlash", 19}}));
    EXPECT_TRUE(Sent("HI_SRDK_DEV_SetPtzAttr").empty());

    // Encoder entries: channel 3 only, at its frame rate, bit rate and level.
    const Bytes &m = mainSent[0].segments.at(1), &s = mainSent[1].segments.at(1);
    // Within allows changed bytes only in channel 3's frame-rate, bit-rate and level words. Bytes
    // there that stay equal also pass.
    EXPECT_TRUE(Within(Differences(m, main), Offsets(3 * 72, {{12, 16}, {20, 28}})));
    EXPECT_EQ(ReadLE32(m.data() + 3 * 72 + 24), 2u);
    EXPECT_EQ(ReadLE32(m.data() + 3 * 72 + 20), 768u);
    EXPECT_EQ(ReadLE32(m.data() + 3 * 72 + 12), 12u);
    EXPECT_TRUE(Within(Differences(s, sub), Offsets(3 * 72, {{12, 24}})));
    EXPECT_EQ(ReadLE32(s.data() + 3 * 72 + 20), 256u);
    EXPECT_EQ(ReadLE32(s.data() + 3 * 72 + 16), 2u);
    EXPECT_EQ(ReadLE32(s.data() + 3 * 72 + 12), 10u);

    // Motion: entry 3 only, from the device's current entries.
    const Bytes ms = Sent("HI_SRDK_ALARM_SetMDAttr").at(0).segments.at(0);
    EXPECT_TRUE(Within(Differences(ms, md), Offsets(3 * 112, {{4, 8}, {16, 20}, {48, 80}})));
    EXPECT_EQ(ReadLE32(ms.data() + 3 * 112 + 4), 9u);
    EXPECT_EQ(ReadLE32(ms.data() + 3 * 112 + 16), 9u);
    // All 32 bytes from 48 of the entry are set to 0xFF.
    EXPECT_EQ(Slice(ms, 3 * 112 + 48, 32), Bytes(32, 0xFF));

    // Alarm input: channel 3's switch and flag, the inputs, byte 49, buzzer.
    const Bytes is = Sent("HI_SRDK_ALARM_SetAlarmInAttr").at(0).segments.at(0);
    Bytes expectIn = in;
    expectIn[32 + 3] = 1;
    expectIn[3] = 1;
    std::fill(expectIn.begin() + 16, expectIn.begin() + 32, 1);
    expectIn[49] = 3;
    expectIn[48] = 1;
    EXPECT_EQ(is, expectIn);
    // Alarm output: the first 192 bytes, channel 3's switch, words 20 and 24,
    // the input flags.
    const Bytes os = Sent("HI_SRDK_ALARM_SetAlarmOutAttr").at(0).segments.at(0);
    // The output request carries only the first 192 bytes of the device's record.
    Bytes expectOut = Slice(out, 0, 192);
    expectOut[48 + 3] = 0;
    WriteLE32(expectOut.data() + 20, 1);
    WriteLE32(expectOut.data() + 24, 3);
    std::fill(expectOut.begin() + 32, expectOut.begin() + 48, 1);
    EXPECT_EQ(os, expectOut);
}

TEST_F(ZslbMctpOpsTest, MainLevelAndClass) {
    struct Case {
        int32_t kind, rate;
        bool levelSet;
        uint32_t level, bitRate;   // bitRate 0: as the device had it
    } cases[] = {{4, 4, true, 2, 768}, {5, 6, true, 3, 1536}, {3, 3, true, 1, 384},
                 {4, 5, true, 2, 0},   {7, 4, false, 0, 0}};
    const Bytes main = config.Record("main");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.rate));
        // Restores the fake's main record, so every case starts from the same device values.
        config.SetRecord("main", main);
        config.ClearRequests();
        _ChannelInfoSetting r = ChannelRecord(0);
        r.mainStream.kind = c.kind;
        r.mainStream.rate = c.rate;
        ASSERT_EQ(parser->SetDeviceChannelInfo(r), 1);
        const Bytes m = Sent("HI_SRDK_MEDIA_SetVideoAttr").at(0).segments.at(1);
        // Kinds 3 to 5 set levels 1 to 3. Rates 3, 4 and 6 set 384, 768 and 1536, while rate 5
        // leaves the device's bit rate. Kind 7 leaves both level and bit rate.
        EXPECT_EQ(ReadLE32(m.data() + 24), c.levelSet ? c.level : ReadLE32(main.data() + 24));
        EXPECT_EQ(ReadLE32(m.data() + 20), c.bitRate ? c.bitRate : ReadLE32(main.data() + 20));
    }
}

TEST_F(ZslbMctpOpsTest, SetAllChannelsWithPtz) {
    // Channel 255 writes all eight entries. PTZ word 0 of 5 is sent as 4, the inverse of the
    // read's plus 1, and that connection carries nine requests.
    ASSERT_EQ(parser->SetDeviceChannelInfo(ChannelRecord(255, 5)), 1);
    const auto ptz = Sent("HI_SRDK_DEV_SetPtzAttr");
    ASSERT_EQ(ptz.size(), 1u);
    EXPECT_EQ(Names(ptz[0].connection).size(), 9u);
    const Bytes &p = ptz[0].segments.at(0);
    ASSERT_EQ(p.size(), 8u * 48);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(ReadLE32(p.data() + i * 48 + 4), 4u);
        EXPECT_EQ(p[i * 48 + 12], 0x21);
        EXPECT_EQ(Slice(p, i * 48 + 8, 4), (Bytes{0x22, 0x23, 0x24, 0x25}));
    }
    // Every channel's motion switch from the record.
    const Bytes is = Sent("HI_SRDK_ALARM_SetAlarmInAttr").at(0).segments.at(0);
    // Alarm-input bytes 32 to 39, one per channel, all 1.
    EXPECT_EQ(Slice(is, 32, 8), Bytes(8, 1));
}

TEST_F(ZslbMctpOpsTest, ChannelWritersRefuseBeforeSending) {
    // A channel the device does not have, or no channel at all: 0, nothing written.
    EXPECT_EQ(parser->SetDeviceChannelInfo(ChannelRecord(9)), 0);
    // Channels 8 and 9 are refused after the count is known. 16 and -1 must not even connect, and
    // no set or SaveFlash request may appear in any case.
    EXPECT_EQ(parser->SetDeviceChannelInfo(ChannelRecord(8)), 0);
    const int connects = config.Connects();
    EXPECT_EQ(parser->SetDeviceChannelInfo(ChannelRecord(16)), 0);
    EXPECT_EQ(parser->SetDeviceChannelInfo(ChannelRecord(-1)), 0);
    EXPECT_EQ(config.Connects(), connects);
    for (const auto &r : config.Requests()) EXPECT_EQ(r.function.find("_Set"), std::string::npos) << r.function;
    for (const auto &r : config.Requests()) EXPECT_NE(r.function, "HI_SRDK_DEV_SaveFlash");
}

TEST_F(ZslbMctpOpsTest, SetChannelsExRefusalsAndPtz) {
    struct Case {
        const char *what;
        const char *faulty;   // function whose reply carries the fault
        MctpFault fault;
        int ptzRecord;        // record whose PTZ word 0 is set; -1 none
        int result;
        bool ptzSent;
    };
    MctpFault code1, noCode;
    code1.returnCode = 1;
    noCode.noCode = true;
    const Case cases[] = {
        {"PTZ of the first record only", "", {}, 0, 1, true},
        {"no PTZ change", "", {}, -1, 1, false},
        {"video write refused", "HI_SRDK_MEDIA_SetVideoAttr", code1, 0, 0, false},
        {"PTZ write refused", "HI_SRDK_DEV_SetPtzAttr", code1, 0, 0, true},
        {"PTZ reply without a code", "HI_SRDK_DEV_SetPtzAttr", noCode, 0, 1, true},
        {"save refused", "HI_SRDK_DEV_SaveFlash", code1, -1, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        config.ClearFaults();
        config.ClearRequests();
        if (*c.faulty) config.SetFault(c.faulty, c.fault);
        _ChannelInfoSetting records[16];
        // Only the record at index ptzRecord gets PTZ word 0 = 3.
        for (int j = 0; j < 16; ++j) records[j] = ChannelRecord(j, j == c.ptzRecord ? 3 : 0);
        // A refused video write stops before PTZ, and a refused save gives 0. A PTZ reply with no
        // code still gives 1.
        EXPECT_EQ(parser->SetDeviceChannelInfoEx(records), c.result);
        const auto ptz = Sent("HI_SRDK_DEV_SetPtzAttr");
        EXPECT_EQ(!ptz.empty(), c.ptzSent);
        if (!ptz.empty()) {
            // Record 0's translation; the other entries as the device had them.
            const Bytes &p = ptz[0].segments.at(0);
            // 3 - 1 = 2, the inverse of the read's plus 1.
            EXPECT_EQ(ReadLE32(p.data() + 4), 2u);
            EXPECT_EQ(Slice(p, 48, 7 * 48), Slice(config.Record("ptz"), 48, 7 * 48));
        }
    }
}

TEST_F(ZslbMctpOpsTest, AlarmsOnEightChannels) {
    hiCFG_ALARM_OUT_ATTR_S out;
    hiCFG_ALARM_IN_ATTR_S in;
    _WQ_ZSLB_MOTION motion;
    // Filled with 0x77, so it shows that the eight device entries are copied and the other eight
    // zeroed.
    std::memset(&motion, 0x77, sizeof motion);
    ASSERT_EQ(parser->GetDeviceAlarm(&out, &in, &motion), 1);
    EXPECT_EQ(Names(), Join({kTvMode, kAlarms}));
    const Bytes all = BytesOf(motion);
    EXPECT_EQ(Slice(all, 0, 8 * 112), Slice(config.Record("md"), 0, 8 * 112));
    EXPECT_EQ(Slice(all, 8 * 112, 8 * 112), Bytes(8 * 112, 0));
    EXPECT_EQ(BytesOf(in), config.Record("alarmin"));
    EXPECT_EQ(BytesOf(out), config.Record("alarmout"));

    config.ClearRequests();
    ASSERT_EQ(parser->SetDeviceAlarm(8, out, in, motion), 1);
    // Motion, input, output, then SaveFlash. The output request and SaveFlash share CSeq 19.
    EXPECT_EQ(Names(), (std::vector<Seen>{{"HI_SRDK_ALARM_SetMDAttr", 20},
                                          {"HI_SRDK_ALARM_SetAlarmInAttr", 18},
                                          {"HI_SRDK_ALARM_SetAlarmOutAttr", 19},
                                          {"HI_SRDK_DEV_SaveFlash", 19}}));
    // The alarm-output request as the device gets it.
    const auto outSent = Sent("HI_SRDK_ALARM_SetAlarmOutAttr").at(0);
    // Content-Length 241 is 49 bytes of segment header text (15 + 15 + 17 + 2) plus the 192 data
    // bytes.
    std::string expect =
        "REMOTE HI_SRDK_ALARM_SetAlarmOutAttr MCTP/1.0\r\nCSeq:19\r\nAccept:text/HDP\r\nContent-Type:text/HDP\r\n"
        "Func-Version:0x10\r\nContent-Length:241\r\n\r\nSegment-Num:1\r\nSegment-Seq:1\r\nData-Length:192\r\n\r\n";
    const Bytes outBytes = BytesOf(out);
    expect.append(outBytes.begin(), outBytes.begin() + 192);
    EXPECT_EQ(std::string(outSent.bytes.begin(), outSent.bytes.end()), expect);
    EXPECT_EQ(Sent("HI_SRDK_ALARM_SetMDAttr").at(0).segments.at(0), Slice(all, 0, 8 * 112));

    // Counts outside the record's 16 entries: 0, not even a connection.
    const int connects = config.Connects();
    // 17 and -1 lie outside the record's 16 entries.
    EXPECT_EQ(parser->SetDeviceAlarm(17, out, in, motion), 0);
    EXPECT_EQ(parser->SetDeviceAlarm(-1, out, in, motion), 0);
    EXPECT_EQ(config.Connects(), connects);
}

TEST_F(ZslbMctpOpsTest, SixteenMotionEntriesGolden) {
    hiCFG_ALARM_OUT_ATTR_S out{};
    hiCFG_ALARM_IN_ATTR_S in{};
    _WQ_ZSLB_MOTION motion{};
    // 16 motion entries of 112 bytes give 1792 data bytes, sent as the first of two segments.
    ASSERT_EQ(parser->SetDeviceAlarm(16, out, in, motion), 1);
    const auto md = Sent("HI_SRDK_ALARM_SetMDAttr").at(0);
    const std::string text(md.bytes.begin(), md.bytes.end());
    EXPECT_NE(text.find("Content-Length:1878\r\n\r\nSegment-Num:2\r\nSegment-Seq:1\r\nData-Length:1792\r\n\r\n"),
              std::string::npos);
    // The bytes after the first blank line must number exactly the Content-Length.
    EXPECT_EQ(md.bytes.size() - text.find("\r\n\r\n") - 4, 1878u);
}

TEST_F(ZslbMctpOpsTest, RecordPlans) {
    // A fresh parser finds the channel count before writing.
    _RecordSet_ plans;
    std::memset(&plans, 0x33, sizeof plans);
    ASSERT_EQ(parser->SetRecordSet(plans), 1);
    EXPECT_EQ(Names(), (std::vector<Seen>{{"HI_SRDK_RECORDER_SetRecordAttr", 83},
                                          {"HI_SRDK_RECORDER_SetRecordSchedule", 84},
                                          {"HI_SRDK_DEV_SaveFlash", 87}}));
    // Only the first 8 entries of each array are sent: 8 × 56 attribute bytes and 8 × 208 schedule
    // bytes.
    EXPECT_EQ(Sent("HI_SRDK_RECORDER_SetRecordAttr").at(0).segments.at(0), Bytes(8 * 56, 0x33));
    EXPECT_EQ(Sent("HI_SRDK_RECORDER_SetRecordSchedule").at(0).segments.at(0), Bytes(8 * 208, 0x33));

    config.SetRecord("recattr", Bytes(16 * 56, 0x41));
    config.SetRecord("recsched", Bytes(16 * 208, 0x42));
    ASSERT_EQ(parser->GetRecordSet(&plans), 1);
    const Bytes got = BytesOf(plans);
    EXPECT_EQ(Slice(got, 0, 8 * 56), Bytes(8 * 56, 0x41));
    EXPECT_EQ(Slice(got, 8 * 56, 8 * 56), Bytes(8 * 56, 0x33)) << "entries beyond the count keep their bytes";
    // The schedule array starts at 896 = 16 × 56, after the full attribute array.
    EXPECT_EQ(Slice(got, 896, 8 * 208), Bytes(8 * 208, 0x42));

    // A new session forgets the count; without a channel count nothing goes out.
    parser->Prepare("127.0.0.1", ClosedPort(), "admin", "", 0, 0);
    config.ClearRequests();
    EXPECT_EQ(parser->SetRecordSet(plans), 0);
    EXPECT_EQ(parser->GetRecordSet(&plans), 0);
    EXPECT_TRUE(Sent("HI_SRDK_RECORDER_SetRecordAttr").empty());
    EXPECT_TRUE(Sent("HI_SRDK_RECORDER_GetRecordAttr").empty());
}

TEST_F(ZslbMctpOpsTest, TwoOperationsAtOnceDoNotInterleave) {
    std::vector<Seen> network, alarms;
    std::thread a([&] { EXPECT_EQ(parser->GetNetwork(0), 1); });
    std::thread b([&] {
        hiCFG_ALARM_OUT_ATTR_S out;
        hiCFG_ALARM_IN_ATTR_S in;
        _WQ_ZSLB_MOTION motion;
        EXPECT_EQ(parser->GetDeviceAlarm(&out, &in, &motion), 1);
    });
    a.join();
    b.join();
    const std::vector<Seen> all = Names();
    // Thirteen requests: nine for the network group and four for the alarms.
    ASSERT_EQ(all.size(), 13u);
    // One operation's requests, then the other's.
    const bool networkFirst = all[0].function == "HI_SRDK_DEV_GetDeviceInfo";
    const auto networkNames = std::vector<Seen>(all.begin() + (networkFirst ? 0 : 4), all.begin() + (networkFirst ? 9 : 13));
    EXPECT_EQ(networkNames.front(), (Seen{"HI_SRDK_DEV_GetDeviceInfo", 30}));
    EXPECT_EQ(networkNames.back(), (Seen{"HI_SRDK_NET_GetDdnsAttr", 38}));
    const auto alarmNames = std::vector<Seen>(all.begin() + (networkFirst ? 9 : 0), all.begin() + (networkFirst ? 13 : 4));
    EXPECT_EQ(alarmNames, Join({kTvMode, kAlarms}));
}

TEST_F(ZslbMctpOpsTest, LiveStartLogsInOnlyWhenTheDeviceAsks) {
    // The login (when asked for) comes before the live request, on the
    // start's own thread: once the live request is in, the order is known.
    for (uint8_t flag : {1, 0}) {
        SCOPED_TRACE(int(flag));
        Bytes users = config.Record("user");
        users[205] = flag;
        config.SetRecord("user", users);
        const size_t logins = media.Requests(kZslbLogin).size(), lives = media.Requests(kZslbLive).size();
        ASSERT_EQ(parser->Prepare("127.0.0.1", media.Port(), "admin", "", 0, 0), 1);
        ASSERT_EQ(parser->StartStream(), 1);
        ASSERT_TRUE(media.WaitForRequests(kZslbLive, lives + 1, 10000));
        // flag 1 adds exactly one login, flag 0 none.
        EXPECT_EQ(media.Requests(kZslbLogin).size(), logins + flag);
        EXPECT_EQ(parser->LoginPasswordFlag(), flag == 1);
        parser->Stop();
    }
}
