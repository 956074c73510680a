// The platform facade against the fake platform server on loopback: one
// instance, logins that reconnect and follow a changed server, refused
// values that send nothing, the device tree through list handles, GB 18030
// names, and the client's state after the server goes away.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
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
#include "WQPlayerClient.h"

namespace {

// Polls the predicate every 5 ms until it holds or the steady clock passes the deadline (15 s by
// default), and returns false on timeout so the caller can assert instead of hanging.
bool WaitFor(const std::function<bool()> &done, int timeoutMs = 15000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        // The deadline is checked only after the predicate fails, so a predicate already true
        // returns true even with a timeout of 0.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Counts this process's threads as the entries of /proc/self/task, one per thread on Linux; gives
// 0 when the folder cannot be opened.
int ThreadCount() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Request payloads built by hand from the wire layout.
std::vector<uint8_t> LoginPayload(const std::string &user, const std::string &pwd, const std::string &flag) {
    // The zero fill ends each value: user at offset 0, password at 32, flag at 64, and the callers
    // pass at most 31 bytes of user or password so each stays inside its 32-byte slot.
    std::vector<uint8_t> b(196, 0);
    std::memcpy(&b[0], user.data(), user.size());
    std::memcpy(&b[32], pwd.data(), pwd.size());
    std::memcpy(&b[64], flag.data(), flag.size());
    return b;
}

std::vector<uint8_t> NodeInfoPayload(uint32_t session, const std::string &devId) {
    std::vector<uint8_t> b(1612, 0);
    // Session in the first four bytes, least significant first: 0x5E55 gives 55 5E 00 00; the
    // device id follows from offset 4.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(session >> (8 * i));
    std::memcpy(&b[4], devId.data(), devId.size());
    return b;
}

// Each test gets a fresh log folder, the shared client with a 5 s connect timeout, and a started
// fake server; TearDown logs out before stopping the server, so the next test starts with no
// client.
class WQPlayerClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        VXA_F_LOG_SetLogDir(logDir.path.c_str());
        VXA_F_LOG_SetPrintEnable(0);
        VXA_F_MPI_MON_CLT_SetTimeouts(5000, 5000);
        // playerClient hands back one process-wide object (the first test checks this), so state
        // carries from test to test unless TearDown's logout clears it.
        client = WQPlayerClient::playerClient();
        client->setConnectTimeoutMs(5000);
        server = std::make_unique<PlatformFakeServer>();
        // An ASSERT in SetUp ends the test when the fake server cannot start.
        ASSERT_TRUE(server->Start());
    }
    void TearDown() override {
        // The result is ignored: it is -1 when the test never made a client.
        client->logout();
        server->Stop();
    }
    void Use(PlatformFakeServer &s, const std::string &user = "admin", const std::string &pwd = "admin") {
        // Loopback with the server's own port; the flag "iphone" is what LoginPayload expects at
        // offset 64.
        client->initParam("127.0.0.1", s.Port(), user, pwd, "iphone");
    }
    // The whole tree below a node, depth first, one "name/type" row per node
    // prefixed by its depth.
    void Walk(int parent, int depth, std::vector<std::string> &rows) {
        // A positive value is a list handle; 0 means refused.
        int list = client->devListQuery(parent);
        ASSERT_GT(list, 0);
        ASSERT_EQ(client->devListMoveFirst(list), 1);
        while (auto item = client->devListGetNextNodeEx(list)) {
            rows.push_back(std::string(depth, '-') + item->nodeName() + "/" + std::to_string(item->iNodeType()));
            // Only type 0 nodes are opened, so nothing below a type 1 or type 2 node is ever
            // listed.
            if (item->iNodeType() == 0) Walk(static_cast<int>(item->dwNodeId()), depth + 1, rows);
        }
        // Every handle is released after its loop, which keeps openListCount at 0 once the walk
        // ends.
        ASSERT_EQ(client->devListRelease(list), 1);
    }

    wqtest::TempDir logDir;
    WQPlayerClient *client = nullptr;
    std::unique_ptr<PlatformFakeServer> server;
};

TEST_F(WQPlayerClientTest, OneInstanceAndUnknownHandlesAreRefused) {
    EXPECT_EQ(WQPlayerClient::init(), client);
    EXPECT_EQ(WQPlayerClient::playerClient(), client);
    EXPECT_FALSE(client->isLogined());
    // With no client yet, logout gives -1 and the state reads 0.
    EXPECT_EQ(client->logout(), -1);
    EXPECT_EQ(client->getClientState(), 0);
    EXPECT_EQ(client->devListQuery(0), 0);  // no client yet

    Use(*server);
    ASSERT_EQ(client->login(), 1);
    int list = client->devListQuery(0);
    ASSERT_GT(list, 0);
    // 0, -1 and one past the only handle issued are each refused with -1 or nullptr.
    for (int bad : {0, -1, list + 1}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(client->devListRelease(bad), -1);
        EXPECT_EQ(client->devListMoveFirst(bad), -1);
        EXPECT_EQ(client->devListGetNextNodeEx(bad), nullptr);
        EXPECT_EQ(client->devListGetNextNode(bad), nullptr);
    }
    // Nothing was freed by the refused calls: the list still reads.
    EXPECT_NE(client->devListGetNextNodeEx(list), nullptr);
    EXPECT_EQ(client->devListRelease(list), 1);
    // The first release forgets the handle, so a second release is refused.
    EXPECT_EQ(client->devListRelease(list), -1);
    EXPECT_EQ(client->devListGetNextNodeEx(list), nullptr);
    EXPECT_EQ(client->openListCount(), 0u);
}

// A login over a live session opens a new connection: the server accepts twice and sees the second
// login on connection 2, then only one connection stays open and the thread count returns to its
// level after the first login.
TEST_F(WQPlayerClientTest, SecondLoginConnectsAgainAndLeavesNoThreadOrSocket) {
    Use(*server);
    ASSERT_EQ(client->login(), 1);
    EXPECT_TRUE(client->isLogined());
    EXPECT_EQ(client->getClientState(), 3);
    ASSERT_EQ(server->Requests(0x30103).size(), 1u);
    EXPECT_EQ(server->Requests(0x30103)[0].payload, LoginPayload("admin", "admin", "iphone"));
    // Taken after the first login, so the threads of the live connection are part of the baseline.
    const int threads = ThreadCount();

    ASSERT_EQ(client->login(), 1);
    EXPECT_EQ(server->AcceptedConnections(), 2);
    EXPECT_EQ(server->Requests(0x30103).back().connection, 2);
    EXPECT_TRUE(server->WaitForOpenConnections(1, 15000));
    // WaitFor, because the old connection's thread may exit after login has returned.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threads; })) << ThreadCount() << " vs " << threads;
}

// Pointing the client at another server makes the next login send one logout to the old server,
// close that connection and log in once at the new one.
TEST_F(WQPlayerClientTest, ChangedServerLogsOutOfTheOldOneAndReachesTheNew) {
    PlatformFakeServer second;
    ASSERT_TRUE(second.Start());
    Use(*server);
    ASSERT_EQ(client->login(), 1);
    Use(second);
    ASSERT_EQ(client->login(), 1);
    EXPECT_EQ(second.Requests(0x30103).size(), 1u);
    EXPECT_EQ(server->Requests(0x30103).size(), 1u);
    EXPECT_EQ(server->Requests(0x30104).size(), 1u);  // logged out of the first
    EXPECT_TRUE(server->WaitForOpenConnections(0, 15000));

    // The tree now comes from the second server.
    second.SetTree({{9, 0, 2, "cam", "X-1"}});
    int list = client->devListQuery(0);
    ASSERT_GT(list, 0);
    auto item = client->devListGetNextNodeEx(list);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->nodeName(), "cam");
    client->devListRelease(list);
    // No list request ever reached the first server.
    EXPECT_EQ(server->Requests(0x3020A).size(), 0u);
    second.Stop();
}

// Each row fails before anything is sent: login gives -1 and no client exists; the check that the
// fixture's server accepted no connection proves nothing went out.
TEST_F(WQPlayerClientTest, ValuesTheWireCannotCarryAreRefusedWithNothingSent) {
    struct Row {
        const char *why;
        std::string address;
        int port;
        std::string user, pwd, flag;
    } rows[] = {
        {"host name", "localhost", server->Port(), "admin", "admin", "iphone"},
        {"three-part address", "127.0.1", server->Port(), "admin", "admin", "iphone"},
        {"empty address", "", server->Port(), "admin", "admin", "iphone"},
        {"port 0", "127.0.0.1", 0, "admin", "admin", "iphone"},
        {"port 65536", "127.0.0.1", 65536, "admin", "admin", "iphone"},
        {"user of 32", "127.0.0.1", server->Port(), std::string(32, 'u'), "admin", "iphone"},
        {"password of 32", "127.0.0.1", server->Port(), "admin", std::string(32, 'p'), "iphone"},
        {"non-ASCII user", "127.0.0.1", server->Port(), "\xE5\xA4\xA7", "admin", "iphone"},
        {"non-ASCII password", "127.0.0.1", server->Port(), "admin", "p\xC3\xA4ss", "iphone"},
        {"flag of 32", "127.0.0.1", server->Port(), "admin", "admin", std::string(32, 'f')},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        client->initParam(r.address, r.port, r.user, r.pwd, r.flag);
        // A host name, a three-part address, a port outside 1..65535, a 32-byte or non-ASCII user
        // or password, or a 32-byte flag all end here.
        EXPECT_EQ(client->login(), -1);
        EXPECT_FALSE(client->isLogined());
    }
    // The longest values that fit go through; the server's first connection
    // and first login are theirs.
    PlatformServerOptions options;
    options.user = std::string(31, 'u');
    options.password = std::string(31, 'p');
    PlatformFakeServer wide(options);
    ASSERT_TRUE(wide.Start());
    Use(wide, options.user, options.password);
    EXPECT_EQ(client->login(), 1);
    ASSERT_EQ(wide.Requests(0x30103).size(), 1u);
    EXPECT_EQ(wide.Requests(0x30103)[0].payload, LoginPayload(options.user, options.password, "iphone"));
    // All ten refused rows used this server's port, yet it never saw a connection.
    EXPECT_EQ(server->AcceptedConnections(), 0);
    client->logout();
    wide.Stop();
}

// A failed connect gives -1 with one text; a refused login gives 0 with the server's result code 4
// in brackets.
TEST_F(WQPlayerClientTest, FailedConnectAndRefusedLoginGiveTheLastError) {
    PlatformFakeServer closed;
    ASSERT_TRUE(closed.Start());
    const int deadPort = closed.Port();
    // The port of a stopped server, where nothing listens, so the connect is refused.
    closed.Stop();
    client->initParam("127.0.0.1", deadPort, "admin", "admin", "iphone");
    EXPECT_EQ(client->login(), -1);
    EXPECT_EQ(client->lastError(), "Connect server fail.");

    server->SetResult(0x30103, 4);
    Use(*server, "admin", "wrong");
    EXPECT_EQ(client->login(), 0);
    EXPECT_EQ(client->lastError(), "Client login fail, [4]Pwd error.");
    // After a refused login a client still exists and the state reads 2, not 3.
    EXPECT_TRUE(client->isLogined());  // a client exists, logged in or not
    EXPECT_EQ(client->getClientState(), 2);
}

// Walk order: A, then A's children B and after, B's children dvr and C, C's child deep, then
// cam-root; under-dvr stays unlisted because dvr is type 1.
TEST_F(WQPlayerClientTest, TreeWalkAsksNodeInformationForDevicesOnly) {
    server->SetTree({
        {1, 0, 0, "A", ""},
        {2, 0, 2, "cam-root", "R-1"},
        {3, 1, 0, "B", ""},
        {4, 3, 1, "dvr", "D-1"},
        {5, 3, 0, "C", ""},
        {6, 5, 2, "deep", "C-1"},
        {7, 1, 2, "after", "A-1"},
        {8, 4, 2, "under-dvr", "D-1-1"},  // below a recorder: never listed
    });
    Use(*server);
    ASSERT_EQ(client->login(), 1);
    std::vector<std::string> rows;
    Walk(0, 0, rows);
    EXPECT_EQ(rows, (std::vector<std::string>{"A/0", "-B/0", "--dvr/1", "--C/0", "---deep/2", "-after/2",
                                              "cam-root/2"}))
        << ::testing::PrintToString(rows);
    // One list request per directory (and the root), one node-information
    // request per device node, with its device id.
    EXPECT_EQ(server->Requests(0x3020A).size(), 4u);
    auto infos = server->Requests(0x30208);
    ASSERT_EQ(infos.size(), 4u);
    const char *ids[] = {"D-1", "C-1", "A-1", "R-1"};
    // Node information is asked for type 1 and type 2 nodes alike, in walk order, each with the
    // same session value.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(infos[i].payload, NodeInfoPayload(0x5E55, ids[i])) << ids[i];
    EXPECT_EQ(client->openListCount(), 0u);
}

// Names and device ids are decoded to UTF-8; a name with no decodable character becomes empty, and
// a name that fills its 32 bytes is cut at its field rather than running into the device id behind
// it.
TEST_F(WQPlayerClientTest, NamesAreDecodedFromGb18030WithinTheirFields) {
    std::string full32(32, 'N');
    server->SetTree({
        {1, 0, 2, "\xB4\xF3\xC3\xC5", "\xB4\xF3-1"},  // "大门", device id "大-1"
        {2, 0, 2, "\xFF\xFF\xFF", "ok"},             // no GB 18030 character
        {3, 0, 0, full32, ""},                        // fills its field, no zero
    });
    Use(*server);
    ASSERT_EQ(client->login(), 1);
    int list = client->devListQuery(0);
    ASSERT_GT(list, 0);
    std::vector<std::shared_ptr<WQDeviceItem>> items;
    while (auto item = client->devListGetNextNodeEx(list)) items.push_back(item);
    client->devListRelease(list);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]->nodeName(), "\xE5\xA4\xA7\xE9\x97\xA8");
    EXPECT_EQ(items[0]->devId(), "\xE5\xA4\xA7-1");
    EXPECT_EQ(items[1]->nodeName(), "");
    EXPECT_EQ(items[1]->devId(), "ok");
    // Never longer than its field, whatever follows it.
    EXPECT_LE(items[2]->nodeName().size(), 32u);
    // A prefix check: the decoder may drop characters but never adds bytes from behind the field.
    EXPECT_EQ(items[2]->nodeName(), full32.substr(0, items[2]->nodeName().size()));
}

// decodeGb18030 reads at most `width` bytes, stops at the first zero, gives "" for undecodable
// bytes and drops a multi-byte character that the width cuts off.
TEST(WQDeviceItemText, DecodingReadsOnlyTheField) {
    struct Row {
        const char *why;
        std::string bytes;  // the field followed by what lies behind it
        size_t width;
        std::string text;
    } rows[] = {
        {"GB 18030 two-byte", std::string("\xB4\xF3\xC3\xC5\0zz", 7), 32, "\xE5\xA4\xA7\xE9\x97\xA8"},
        {"GB 18030 four-byte", std::string("\x81\x30\x81\x30\0", 5), 32, "\xC2\x80"},
        {"no zero in the field", std::string(32, 'A') + "BEHIND", 32, std::string(32, 'A')},
        {"undecodable", std::string("ab\xFF\xFE", 4), 4, ""},
        {"character cut by the field", std::string("ab\xB4\xF3", 4), 3, "ab"},
        {"empty", std::string("\0abc", 4), 4, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        // A heap copy of exactly the field's bytes plus what follows, so a
        // read past the buffer is a sanitizer report.
        std::vector<char> buf(r.bytes.begin(), r.bytes.end());
        // Width 3 on "ab\xB4\xF3" leaves the lead byte \xB4 without its second byte, so only "ab"
        // comes back.
        EXPECT_EQ(WQDeviceItem::decodeGb18030(buf.data(), r.width), r.text);
    }
    std::vector<char> exact(32, 'Q');  // no byte behind the field at all
    // The width equals the buffer size and holds no zero, so stopping at the width is the only
    // end.
    EXPECT_EQ(WQDeviceItem::decodeGb18030(exact.data(), exact.size()), std::string(32, 'Q'));
}

// Id and parent id are right-aligned in three columns, a wider number such as 1234 simply taking
// four; type 0 reads DIR, 1 DVR, and 2 and -3 both CAMERA.
TEST(WQDeviceItemText, DescriptionPadsIdsAndNamesTheType) {
    struct Row {
        unsigned long id, parent;
        int type;
        const char *text;
    } rows[] = {
        {7, 0, 0, "level 2,Id   7,ParentId   0,Type DIR   ,Name n,devId d"},
        {42, 7, 1, "level 2,Id  42,ParentId   7,Type DVR   ,Name n,devId d"},
        {1234, 42, 2, "level 2,Id 1234,ParentId  42,Type CAMERA,Name n,devId d"},
        {1, 1, -3, "level 2,Id   1,ParentId   1,Type CAMERA,Name n,devId d"},
    };
    for (const Row &r : rows) {
        WQDeviceItem item;
        item.setLevel(2);
        item.setDwNodeId(r.id);
        item.setDwParentNodeId(r.parent);
        item.setINodeType(r.type);
        item.setNodeName("n");
        item.setDevId("d");
        EXPECT_EQ(item.description(), r.text);
    }
}

// When the server drops the connection, the state falls to 0 on its own while the client object
// stays, so isLogined still holds and a new login reaches state 3 again.
TEST_F(WQPlayerClientTest, StateIsNotConnectedOnceTheServerDrops) {
    Use(*server);
    ASSERT_EQ(client->login(), 1);
    server->DropConnections();
    EXPECT_TRUE(WaitFor([&] { return client->getClientState() == 0; }));
    EXPECT_TRUE(client->isLogined());
    // A login connects again.
    EXPECT_EQ(client->login(), 1);
    EXPECT_EQ(client->getClientState(), 3);
}

// Three threads write log lines across logout: logout still returns 1, the writers go on at least
// 50 more lines afterwards, and the server receives the logout request.
TEST_F(WQPlayerClientTest, LogoutWhileOtherThreadsLog) {
    Use(*server);
    ASSERT_EQ(client->login(), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> lines{0};
    std::vector<std::thread> loggers;
    for (int i = 0; i < 3; ++i)
        loggers.emplace_back([&] {
            while (!stop.load()) {
                VXA_F_LOG_Info("busy line %d", lines.load());
                lines.fetch_add(1);
            }
        });
    // Logout starts only once the writers are busy, so it really overlaps their lines.
    ASSERT_TRUE(WaitFor([&] { return lines.load() > 50; }));
    EXPECT_EQ(client->logout(), 1);
    EXPECT_FALSE(client->isLogined());
    const int after = lines.load();
    ASSERT_TRUE(WaitFor([&] { return lines.load() > after + 50; }));
    stop = true;
    for (auto &t : loggers) t.join();
    // Waits for one 0x30104 request, up to 15 s.
    EXPECT_TRUE(server->WaitForRequests(0x30104, 1, 15000));
}

}  // namespace
