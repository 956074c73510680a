// The server connection's NULL handling and the direct TCP client on
// loopback, with its receive watch.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "PlatformFakeServer.h"
#include "TestFiles.h"
#include "VxaLog.h"
#include "VxaSocket.h"
#include "VxaVpCom.h"

namespace {

// Each test gets its own log directory, a fake platform server with a live server connection to
// it, and a plain loopback listener on a kernel-chosen port for the direct client to reach.
class VxaVpComTest : public ::testing::Test {
protected:
    void SetUp() override {
        VXA_F_LOG_SetLogDir(logDir.path.c_str());
        VXA_F_LOG_SetPrintEnable(0);
        ASSERT_TRUE(platform.Start());
        owner = VXA_F_VP_COM_StartServer("127.0.0.1", static_cast<uint16_t>(platform.Port()), nullptr, nullptr, 2000);
        ASSERT_NE(owner, nullptr);
        // Binding to port 0 lets the kernel pick a free port. GetSocketLocalAddr then writes that
        // port into port; ip holds a dotted IPv4 string, which fits in 16 bytes.
        listenFd = VXA_F_SYS_SOCKET_Create(0);
        ASSERT_EQ(VXA_F_SYS_SOCKET_Bind(listenFd, "127.0.0.1", 0), 1);
        ASSERT_EQ(VXA_F_SYS_SOCKET_Listen(listenFd), 1);
        char ip[16];
        VXA_F_SYS_SOCKET_GetSocketLocalAddr(listenFd, ip, &port);
    }
    void TearDown() override {
        VXA_F_VP_COM_StopServer(owner);
        VXA_F_SYS_SOCKET_Close(listenFd);
        platform.Stop();
    }
    // Waits up to ten seconds for an incoming connection, so a client that never connects fails
    // the test with -1 instead of blocking forever in accept.
    int Accept() {
        pollfd p{listenFd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return -1;
        return VXA_F_SYS_SOCKET_Accept(listenFd, nullptr, nullptr);
    }
    wqtest::TempDir logDir;
    PlatformFakeServer platform;
    VXA_H_VP_SERVER owner = nullptr;
    int listenFd = -1;
    uint16_t port = 0;
};

TEST_F(VxaVpComTest, ServerConnectionResults) {
    // On a NULL handle, CallRemote gives -9, SendRequest gives 0 and IsConnected gives 0.
    EXPECT_EQ(VXA_F_VP_COM_CallRemote(nullptr, 0x30103, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 10), -9);
    EXPECT_EQ(VXA_F_VP_COM_SendRequest(nullptr, 0x30103, nullptr, 0, nullptr, nullptr, 10), 0);
    EXPECT_EQ(VXA_F_VP_COM_IsConnected(nullptr), 0);
    EXPECT_EQ(VXA_F_VP_COM_IsConnected(owner), 1);
    int result = 0, cap = 0, len = 0;
    char *reply = nullptr;
    // The fake platform echoes the body, so the reply is "hi". The call allocates the reply
    // buffer, and FreeData releases it.
    EXPECT_EQ(VXA_F_VP_COM_CallRemote(owner, 0x40001, "hi", 2, &result, &reply, &cap, &len, 3000), 0);
    EXPECT_EQ(std::string(reply, len), "hi");
    VXA_F_VP_COM_FreeData(reply);
    platform.DropConnections();
    // Polls in short sleeps, up to 10000 times, until the connection notices that the platform
    // closed it.
    for (int i = 0; i < 10000 && VXA_F_VP_COM_IsConnected(owner); ++i) VXA_F_SYS_SOCKET_Sleep(1);
    EXPECT_EQ(VXA_F_VP_COM_IsConnected(owner), 0);  // stays, not connected: no reconnect
}

TEST_F(VxaVpComTest, DirectClientSendsReceivesAndReportsClosing) {
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_Connect(nullptr, 0, "127.0.0.1", port, 1000), nullptr);
    // A nonzero second argument also gives NULL, even with a valid owner.
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_Connect(owner, 1, "127.0.0.1", port, 1000), nullptr);
    VXA_H_VP_TCP_CLIENT c = VXA_F_VP_COM_TcpClient_Connect(owner, 0, "127.0.0.1", port, 2000);
    ASSERT_NE(c, nullptr);
    int peer = Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_IsDisconnected(c), 0);
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_SendData(nullptr, "x", 1, 100), -10);
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_SendData(c, "hello", 5, 1000), 0);
    char buf[16];
    ASSERT_EQ(recv(peer, buf, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    ASSERT_EQ(VXA_F_VP_COM_TcpClient_SetRecvWatch(c, 1), 1);
    VXA_H_EVENT arrived = VXA_F_VP_COM_TcpClient_GetDataEvent(c);
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_RecvData(c, buf, sizeof buf, 20), 0);  // nothing yet
    // A zero-length buffer gives -2, which differs from 0 for no data yet, and leaves the socket
    // open.
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_RecvData(c, buf, 0, 20), -2);          // socket stays open
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_IsDisconnected(c), 0);
    ASSERT_EQ(send(peer, "world", 5, 0), 5);
    ASSERT_EQ(VXA_F_THREAD_Event_Wait(arrived, 10000), 1);
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_RecvData(c, buf, sizeof buf, 1000), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    // The read drained everything pending, so the data event is not left signalled.
    EXPECT_EQ(VXA_F_THREAD_Event_Wait(arrived, 0), 0) << "re-armed after a short read";

    close(peer);
    // The peer's close makes RecvData give -1 and mark the client disconnected. After that, sends
    // give -2.
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_RecvData(c, buf, sizeof buf, 5000), -1);
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_IsDisconnected(c), 1);
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_RecvData(c, buf, sizeof buf, 10), -1);
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_SendData(c, "x", 1, 10), -2);
    VXA_F_VP_COM_TcpClient_Destroy(c);
    // A NULL client counts as disconnected.
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_IsDisconnected(nullptr), 1);
}

TEST_F(VxaVpComTest, DirectConnectToARefusingPortIsNull) {
    // Closing the listener before connecting makes the saved port refuse the connection. Setting
    // listenFd to -1 keeps TearDown from closing the same descriptor again.
    uint16_t closed = port;
    VXA_F_SYS_SOCKET_Close(listenFd);
    listenFd = -1;
    EXPECT_EQ(VXA_F_VP_COM_TcpClient_Connect(owner, 0, "127.0.0.1", closed, 2000), nullptr);
}

}  // namespace
