// The fake device itself: what other tests rely on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "H264Clip.h"
#include "OwspFakeDevice.h"
#include "OwspWire.h"
#include "TestEnv.h"

namespace {

// Opens a TCP connection to the fake device on the loopback address and returns the descriptor, or
// -1 after closing the socket when the connect fails.
int RawConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Builds a login request of kLoginRequestSize bytes and requires send to take it whole. A failed
// ASSERT here returns only from this helper, and the calling test goes on.
void SendLogin(int fd, const char *user, const char *password, int channel) {
    uint8_t login[owsp::kLoginRequestSize];
    owsp::BuildLoginRequest(login, user, password, channel);
    ASSERT_EQ(send(fd, login, sizeof login, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof login));
}

// True when the peer closed the connection within the time.
bool SeesClose(int fd, int timeoutMs) {
    // Polls in 20 ms slices until the deadline and throws away any data that arrives. A recv of 0
    // (an orderly close) or an error counts as closed, while incoming data only keeps the loop
    // going.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

}  // namespace

// For each fixture, the device's own cutter must give the same access units and key flags as the
// test clip reader. Input that is empty or has no start code gives no units.
TEST(OwspFakeDevice, CutsClipsLikeTheTestClipReader) {
    for (const char *name : {"cif_25.h264", "cif_aud.h264", "d1_25.h264", "size_change.h264"}) {
        wqtest::H264Clip clip(wqtest::FixturePath(name));
        ASSERT_TRUE(clip.ok()) << name;
        auto units = OwspCutAccessUnits(clip.raw());
        ASSERT_EQ(units.size(), clip.size()) << name;
        for (size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(units[i].bytes, clip[i].bytes) << name << " unit " << i;
            EXPECT_EQ(units[i].keyFrame, clip[i].keyFrame) << name << " unit " << i;
        }
    }
    EXPECT_TRUE(OwspCutAccessUnits({}).empty());
    EXPECT_TRUE(OwspCutAccessUnits({1, 2, 3}).empty());
}

TEST(OwspFakeDevice, LeavesOutFramesTooBigForOneItem) {
    OwspFakeDeviceOptions o;
    o.clipPath = wqtest::FixturePath("fhd_25.h264");
    OwspFakeDevice device(o);
    ASSERT_TRUE(device.Start());
    wqtest::H264Clip clip(wqtest::FixturePath("fhd_25.h264"));
    size_t big = 0;
    // A unit counts as oversize when its bytes exceed 65535, the most one frame data item can
    // hold. The bool adds as 0 or 1.
    for (const auto &u : clip.units()) big += u.bytes.size() > 65535;
    EXPECT_EQ(device.OversizeFramesSkipped(), big);
    // Frames kept plus frames skipped must add up to every unit in the clip.
    EXPECT_EQ(device.ClipFrameCount() + big, clip.size());

    OwspFakeDeviceOptions missing;
    missing.clipPath = wqtest::FixturePath("no-such-clip.h264");
    OwspFakeDevice none(missing);
    EXPECT_FALSE(none.Start());
}

TEST(OwspFakeDevice, DropAndStopReachAClientThatStoppedReading) {
    OwspFakeDeviceOptions o;
    o.clipPath = wqtest::FixturePath("fhd_25_64k.h264");
    o.fps = 0;  // fills the socket buffers at once
    OwspFakeDevice device(o);
    ASSERT_TRUE(device.Start());
    int fd = RawConnect(device.Port());
    ASSERT_GE(fd, 0);
    SendLogin(fd, "admin", "", 0);
    ASSERT_TRUE(device.WaitForLogins(1, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the device is now stuck in a send
    auto t0 = std::chrono::steady_clock::now();
    device.DropConnections();
    device.Stop();
    // The device is blocked in a send to a client that stopped reading, so DropConnections has to
    // break that send for Stop to return within two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(SeesClose(fd, 3000));
    close(fd);
}

TEST(OwspFakeDevice, RefusedConnectionsAndLogins) {
    OwspFakeDeviceOptions o;
    o.password = "secret";
    OwspFakeDevice device(o);
    ASSERT_TRUE(device.Start());

    // The TCP connect still succeeds while connections are refused; the device then closes it at
    // once.
    device.SetAcceptConnections(false);
    int fd = RawConnect(device.Port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SeesClose(fd, 3000));
    close(fd);
    device.SetAcceptConnections(true);

    // A forced result of kCheckCredentials makes the device check the name and password: 1 when
    // both match, 3 for a wrong password, 2 for an unknown user. Any other forced value, such as
    // 5, is answered as it is.
    struct Case {
        const char *user, *password;
        int forced, result;
    } cases[] = {
        {"admin", "secret", OwspFakeDevice::kCheckCredentials, 1},
        {"admin", "wrong", OwspFakeDevice::kCheckCredentials, 3},
        {"nobody", "secret", OwspFakeDevice::kCheckCredentials, 2},
        {"admin", "secret", 5, 5},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        device.SetLoginResult(c.forced);
        fd = RawConnect(device.Port());
        ASSERT_GE(fd, 0);
        SendLogin(fd, c.user, c.password, 1);
        // The device keeps every login it has seen, so the count grows by one each round.
        ASSERT_TRUE(device.WaitForLogins(++n, 3000));
        EXPECT_EQ(device.Logins().back().result, c.result) << c.user << "/" << c.password;
        EXPECT_EQ(device.Logins().back().password, c.password);
        close(fd);
    }
    // Five connections: the refused one plus the four logins.
    EXPECT_EQ(device.TotalConnections(), 5);
}
