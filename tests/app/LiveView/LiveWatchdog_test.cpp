// The reconnect watchdog's counting, and the device recording folder that must
// stay inside the record folder whatever address the user typed.
#include "LiveView/LiveWatchdog.h"
#include "LiveView/RecordFolder.h"
#include "StatusCodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds one status per poll; returns the poll numbers (1-based) that restarted.
std::vector<int> Restarts(LiveWatchdog &w, int slot, const std::vector<int> &statuses)
{
    std::vector<int> polls;
    for (size_t i = 0; i < statuses.size(); ++i) {
        if (w.poll(slot, statuses[i])) polls.push_back(static_cast<int>(i) + 1);
    }
    return polls;
}

std::vector<int> Repeat(int status, int n) { return std::vector<int>(n, status); }

TEST(LiveWatchdog, WhichStatusesRestart)
{
    struct Case {
        int status;
        bool restarts;
    };
    const Case cases[] = {
        {Statue_CONNECT_FAIL, true},   {Statue_NET_ERROR, true},      {Statue_NODATA_ERROR, true},
        // A broken stream is as mendable by a new connection as a network error.
        {Statue_PACKET_ERROR, true},
        {Statue_PASSWORD_ERROR, false}, {Statue_USER_ERROR, false},    {Statue_LOGIN_FAIL, false},
        {-4, false}, {-8, false},       {Statue_CHANNEL_OVER, false},  {Statue_MAX_USER, false},
        {Statue_RECORD_OVER, false},    {Statue_NO_AUTHORITY, false},  {Statue_READY, false},
        {Statue_STOPPED, false},        {Statue_CONNECTING, false},    {Statue_CONNECTED, false},
        {Statue_PAUSE, false},          {Statue_PLAYING, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        LiveWatchdog w;
        EXPECT_EQ(c.restarts, LiveWatchdog::IsRestartable(c.status));
        const std::vector<int> got = Restarts(w, 3, Repeat(c.status, 100));
        if (c.restarts) {
            // After 21 polls, then every further 21.
            EXPECT_EQ((std::vector<int>{21, 42, 63, 84}), got);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
}

TEST(LiveWatchdog, PlayingStartsTheCountAgainOthersLeaveIt)
{
    LiveWatchdog w;
    std::vector<int> s = Repeat(Statue_NODATA_ERROR, 20);
    s.push_back(Statue_PLAYING);                       // one good poll: count back to 0
    for (int x : Repeat(Statue_NET_ERROR, 20)) s.push_back(x);
    EXPECT_TRUE(Restarts(w, 0, s).empty());
    EXPECT_EQ(20, w.count(0));
    // Connecting and connected neither count nor clear.
    EXPECT_FALSE(w.poll(0, Statue_CONNECTING));
    EXPECT_FALSE(w.poll(0, Statue_CONNECTED));
    EXPECT_EQ(20, w.count(0));
    EXPECT_TRUE(w.poll(0, Statue_CONNECT_FAIL));
    EXPECT_EQ(0, w.count(0));
}

TEST(LiveWatchdog, SlotsAreIndependentAndUserActionClears)
{
    LiveWatchdog w;
    for (int i = 0; i < 15; ++i) {
        w.poll(2, Statue_NET_ERROR);
        w.poll(9, Statue_NET_ERROR);
    }
    // The user restarted tile 2: its earlier failures no longer count.
    w.clear(2);
    EXPECT_EQ(0, w.count(2));
    EXPECT_EQ(15, w.count(9));
    EXPECT_EQ((std::vector<int>{21}), Restarts(w, 2, Repeat(Statue_NET_ERROR, 21)));
    EXPECT_EQ((std::vector<int>{6}), Restarts(w, 9, Repeat(Statue_NET_ERROR, 6)));
    // Out-of-range slots are ignored rather than written.
    EXPECT_FALSE(w.poll(-1, Statue_NET_ERROR));
    EXPECT_FALSE(w.poll(16, Statue_NET_ERROR));
    w.clear(99);
    EXPECT_EQ(0, w.count(16));
}

TEST(LiveWatchdog, SettableThreshold)
{
    LiveWatchdog w(3);
    EXPECT_EQ((std::vector<int>{3, 6}), Restarts(w, 1, Repeat(Statue_NODATA_ERROR, 7)));
    w.setThreshold(0);   // never below one poll
    EXPECT_EQ(1, w.threshold());
    EXPECT_EQ(LiveWatchdog::kDefaultThreshold, LiveWatchdog().threshold());
}

// Joins the record folder and the device folder, then checks the result
// resolves to a direct child of the record folder.
bool StaysInside(const std::string &root, const std::string &path)
{
    if (path.compare(0, root.size() + 1, root + "/") != 0) return false;
    const std::string rest = path.substr(root.size() + 1);
    return !rest.empty() && rest.find('/') == std::string::npos && rest != "." && rest != "..";
}

TEST(RecordFolder, DeviceFolderStaysInsideTheRecordFolder)
{
    struct Case {
        const char *address;
        const char *port;
        const char *expected;   // null: only check that it stays inside
    };
    const Case cases[] = {
        {"192.168.1.10", "8000", "192.168.1.10_8000"},
        {"cam.example.org", "80", "cam.example.org_80"},
        {"http://cam.example.org", "80", "http:__cam.example.org_80"},
        {"../../etc", "80", "___.._etc_80"},
        {"..", "", "___"},
        {".hidden", "1", "_hidden_1"},
        {"", "", "_"},
        {"/", "1", "__1"},
        {"a\\b", "1", "a_b_1"},
        {"line\nbreak\x7f", "2", "line_break__2"},
        {"自宅カメラ", "37777", "自宅カメラ_37777"},
        {nullptr, "9", nullptr},   // very long address, filled in below
    };
    const std::string root = "/tmp/rec";
    for (const Case &c : cases) {
        const std::string address = c.address ? c.address : std::string(1000, 'x') + "/..";
        SCOPED_TRACE(address.substr(0, 40));
        const std::string name = WQDeviceFolderName(address, c.port);
        if (c.expected) {
            EXPECT_EQ(c.expected, name);
        }
        EXPECT_LE(name.size(), 255u);
        const std::string folder = WQDeviceRecordFolder(root, address, c.port);
        EXPECT_TRUE(StaysInside(root, folder)) << folder;
    }
    // A cut name keeps whole UTF-8 characters and the port.
    const std::string longName = WQDeviceFolderName(std::string(300, 'a') + std::string(60, '\xc3') , "554");
    EXPECT_LE(longName.size(), 255u);
    EXPECT_EQ("_554", longName.substr(longName.size() - 4));
    EXPECT_EQ("/tmp/rec/a_1", WQDeviceRecordFolder("/tmp/rec/", "a", "1"));
    EXPECT_EQ("/a_1", WQDeviceRecordFolder("/", "a", "1"));
}

}  // namespace
