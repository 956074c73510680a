// The platform edition's window on the offscreen platform against the fake
// platform server on loopback: the form's login with the device flag, the
// tree walk (depth first, empty and self-listing directories), the alerts
// of refused input and of failed logins, a re-login replacing the tree,
// closing the window, and a GUI that keeps running while a slow or silent
// server is asked.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AppTestEnv.h"
#include "FilePathManager.h"
#include "LiveView/DisplayManager.h"
#include "NewWQSLiveViewController.h"
#include "OpenDisplay.h"
#include "NewWQSWindowController.h"
#include "PlatformFakeServer.h"
#include "TestFiles.h"
#include "VxaLog.h"
#include "VxaMonClient.h"
#include "WQAlert.h"
#include "WQPlayerClient.h"

namespace {

std::vector<uint8_t> LoginPayload(const std::string &user, const std::string &pwd, const std::string &flag) {
    std::vector<uint8_t> b(196, 0);
    std::memcpy(&b[0], user.data(), user.size());
    std::memcpy(&b[32], pwd.data(), pwd.size());
    std::memcpy(&b[64], flag.data(), flag.size());
    return b;
}

// The rows of a tree model, depth first, each "name" prefixed by its depth in
// dashes and followed by "+" when it can be expanded.
void Rows(const QAbstractItemModel *model, const QModelIndex &parent, int depth, std::vector<std::string> &out) {
    for (int r = 0; r < model->rowCount(parent); ++r) {
        QModelIndex i = model->index(r, 0, parent);
        out.push_back(std::string(depth, '-') + model->data(i).toString().toStdString() +
                      (model->hasChildren(i) ? "+" : ""));
        Rows(model, i, depth + 1, out);
    }
}

class NewWQSWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests run the event loop while the tiles' GL widgets show: on
        // the X display when there is one (the offscreen platform cannot
        // draw them while a display is set), otherwise offscreen.
        apptest::App(/*realDisplay=*/true);
        VXA_F_LOG_SetPrintEnable(0);
        // Short enough for the unanswered login, long enough for a loaded machine.
        VXA_F_MPI_MON_CLT_SetTimeouts(6000, 1500);
        WQPlayerClient::playerClient()->setConnectTimeoutMs(6000);
        WQAlert::setHook([this](const WQAlertRequest &r) {
            alerts.push_back(r.informativeText.toStdString());
            return 0;
        });
        NewWQSWindowController::setQuitHandler([this] { ++quits; });
        window = std::make_unique<NewWQSWindowController>();
        window->show();
        server = std::make_unique<PlatformFakeServer>();
        ASSERT_TRUE(server->Start());
    }
    void TearDown() override {
        window.reset();
        WQPlayerClient::playerClient()->logout();
        server->Stop();
        VXA_F_MPI_MON_CLT_SetTimeouts(6000, 12000);
        WQAlert::setHook([](const WQAlertRequest &) { return 0; });
        NewWQSWindowController::setQuitHandler(nullptr);
    }
    void LogIn(const std::string &serverText, const std::string &user = "admin", const std::string &pwd = "admin") {
        window->serverTextField()->setText(QString::fromStdString(serverText));
        window->userIdTextField()->setText(QString::fromStdString(user));
        window->passwordTextField()->setText(QString::fromStdString(pwd));
        window->loginButton()->click();
        // The login runs off the GUI thread; its tree or alert follows.
        ASSERT_TRUE(apptest::WaitFor([&] { return !window->isLoggingIn(); }, 30000));
    }
    std::string Address(const PlatformFakeServer &s) { return "127.0.0.1:" + std::to_string(s.Port()); }
    std::vector<std::string> TreeRows() {
        std::vector<std::string> out;
        if (NewWQSLiveViewController *live = window->liveViewController())
            Rows(live->devOutlineView()->model(), QModelIndex(), 0, out);
        return out;
    }

    std::unique_ptr<NewWQSWindowController> window;
    std::unique_ptr<PlatformFakeServer> server;
    std::vector<std::string> alerts;
    int quits = 0;
};

TEST_F(NewWQSWindowTest, LoginShowsTheTreeDepthFirstBesideAnEmptyGrid) {
    server->SetTree({
        {1, 0, 0, "A", ""},
        {2, 0, 2, "cam-root", "R-1"},
        {3, 1, 0, "B", ""},
        {4, 3, 1, "dvr", "D-1"},
        {5, 3, 0, "C", ""},
        {6, 5, 2, "deep", "C-1"},
        {7, 1, 2, "after", "A-1"},
    });
    EXPECT_FALSE(window->toolBar()->isVisible());
    LogIn(Address(*server));
    EXPECT_TRUE(alerts.empty()) << alerts.front();
    ASSERT_EQ(server->Requests(0x30103).size(), 1u);
    EXPECT_EQ(server->Requests(0x30103)[0].payload, LoginPayload("admin", "admin", "iphone"));

    EXPECT_EQ(TreeRows(), (std::vector<std::string>{"A+", "-B+", "--dvr", "--C+", "---deep", "-after", "cam-root"}));
    EXPECT_EQ(server->Requests(0x3020A).size(), 4u);  // the root and three directories
    EXPECT_EQ(server->Requests(0x30208).size(), 4u);  // one per device node
    EXPECT_EQ(WQPlayerClient::playerClient()->openListCount(), 0u);

    NewWQSLiveViewController *live = window->liveViewController();
    ASSERT_NE(live, nullptr);
    EXPECT_TRUE(window->toolBar()->isVisible());
    EXPECT_TRUE(live->isVisible());
    EXPECT_EQ(live->displayManager()->layout(), 16);
    EXPECT_EQ(live->devTreeNode()->item->nodeName(), "root");
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(live->displayManager()->displayAtChannel(i)->isCleared()) << i;
}

TEST_F(NewWQSWindowTest, EmptyAndSelfListingDirectoriesEnd) {
    struct Case {
        const char *why;
        std::vector<PlatformTreeNode> tree;
        std::vector<std::string> rows;
        size_t listRequests;
    } cases[] = {
        {"one empty directory", {{1, 0, 0, "empty", ""}}, {"empty+"}, 2},
        {"a directory listing itself and a child listing its ancestor",
         {{1, 0, 0, "loop", ""}, {1, 1, 0, "self", ""}, {2, 1, 0, "child", ""}, {1, 2, 0, "back", ""}},
         {"loop+", "-self+", "-child+", "--back+"},
         3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        PlatformFakeServer fake;
        fake.SetTree(c.tree);
        ASSERT_TRUE(fake.Start());
        LogIn(Address(fake));
        EXPECT_TRUE(alerts.empty());
        EXPECT_EQ(TreeRows(), c.rows);
        EXPECT_EQ(fake.Requests(0x3020A).size(), c.listRequests);
        WQPlayerClient::playerClient()->logout();
        fake.Stop();
    }
}

TEST_F(NewWQSWindowTest, RefusedInputAndFailedLoginsAlert) {
    PlatformServerOptions wrongPassword;
    wrongPassword.badLoginResult = 4;
    PlatformFakeServer strict(wrongPassword);
    ASSERT_TRUE(strict.Start());
    PlatformFakeServer silent;
    silent.SetMode(0x30103, PlatformReplyMode::Silent);
    ASSERT_TRUE(silent.Start());
    PlatformFakeServer gone;
    ASSERT_TRUE(gone.Start());
    const std::string goneAddress = Address(gone);
    gone.Stop();

    const std::string badServer = "The server must be an IPv4 address and a port, like 192.168.1.10:7000.";
    const std::string badUser = "The user name must be at most 31 ASCII characters.";
    const std::string badPassword = "The password must be at most 31 ASCII characters.";
    struct Case {
        std::string server, user, password;
        PlatformFakeServer *reached;  // the server that sees a connection, if any
        std::string alert;            // empty: the start of the expected text is below
        std::string alertStart;
    } cases[] = {
        {"127.0.0.1", "admin", "admin", nullptr, badServer, ""},
        {"localhost:" + std::to_string(strict.Port()), "admin", "admin", nullptr, badServer, ""},
        {"127.0.0.1:0", "admin", "admin", nullptr, badServer, ""},
        {"127.0.0.1:65536", "admin", "admin", nullptr, badServer, ""},
        {"127.0.0.1:70x", "admin", "admin", nullptr, badServer, ""},
        {Address(strict) + ":1", "admin", "admin", nullptr, badServer, ""},
        {"127.0.0.1.5:" + std::to_string(strict.Port()), "admin", "admin", nullptr, badServer, ""},
        {Address(strict), std::string(32, 'u'), "admin", nullptr, badUser, ""},
        {Address(strict), "\xE5\xA4\xA7\xE9\x97\xA8", "admin", nullptr, badUser, ""},
        {Address(strict), "admin", std::string(32, 'p'), nullptr, badPassword, ""},
        {Address(strict), "admin", "p\xC3\xA4ss", nullptr, badPassword, ""},
        {goneAddress, "admin", "admin", nullptr, "Connect server fail.", ""},
        {Address(strict), "admin", "wrong", &strict, "Client login fail, [4]Pwd error.", ""},
        {Address(silent), "admin", "admin", &silent, "", "Client login"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.server + " " + c.user + " " + c.password);
        alerts.clear();
        const int strictBefore = strict.AcceptedConnections(), silentBefore = silent.AcceptedConnections();
        LogIn(c.server, c.user, c.password);
        ASSERT_EQ(alerts.size(), 1u);
        if (!c.alert.empty())
            EXPECT_EQ(alerts[0], c.alert);
        else
            EXPECT_EQ(alerts[0].rfind(c.alertStart, 0), 0u) << alerts[0];
        EXPECT_EQ(strict.AcceptedConnections() - strictBefore, c.reached == &strict ? 1 : 0);
        EXPECT_EQ(silent.AcceptedConnections() - silentBefore, c.reached == &silent ? 1 : 0);
        EXPECT_EQ(window->liveViewController(), nullptr);
        EXPECT_FALSE(window->toolBar()->isVisible());
    }
    // The library's failure lines went to the application's own folder.
    EXPECT_FALSE(wqtest::ListFolder(FilePathManager::appHomeDirectory() + "/Log").empty());
    strict.Stop();
    silent.Stop();
}

TEST_F(NewWQSWindowTest, LoginToAnotherServerReplacesTheTree) {
    server->SetTree({{1, 0, 2, "first", "F-1"}});
    PlatformFakeServer second;
    second.SetTree({{1, 0, 2, "second", "S-1"}, {2, 0, 2, "second-2", "S-2"}});
    ASSERT_TRUE(second.Start());
    LogIn(Address(*server));
    EXPECT_EQ(TreeRows(), (std::vector<std::string>{"first"}));
    LogIn(Address(second));
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(TreeRows(), (std::vector<std::string>{"second", "second-2"}));
    EXPECT_EQ(window->layoutView()->findChildren<QWidget *>("NewWQSLiveViewController").size(), 1);
    EXPECT_EQ(server->Requests(0x30104).size(), 1u);  // logged out of the first
    EXPECT_TRUE(server->WaitForOpenConnections(0, 15000));
    EXPECT_EQ(second.Requests(0x30103).size(), 1u);
    second.Stop();
}

TEST_F(NewWQSWindowTest, ClosingLogsOutAndEndsTheProgram) {
    LogIn(Address(*server));
    ASSERT_TRUE(WQPlayerClient::playerClient()->isLogined());
    window->close();
    ASSERT_TRUE(apptest::WaitFor([&] { return quits == 1; }, 30000));
    EXPECT_FALSE(WQPlayerClient::playerClient()->isLogined());
    EXPECT_EQ(server->Requests(0x30104).size(), 1u);
    EXPECT_TRUE(server->WaitForOpenConnections(0, 15000));
}

// A GUI-thread timer keeps ticking while the platform is slow to answer the
// login (a silent server) or the tree walk (node information late for every
// device); the button shows the login and takes no second press, and the
// alert or the tree follows as before.
TEST_F(NewWQSWindowTest, SlowServersNeverHoldTheWindow) {
    PlatformServerOptions silent;
    silent.silent = true;
    PlatformServerOptions slowNodes;
    slowNodes.devices = 6;
    slowNodes.nodeDelayMs = 250;
    struct Case {
        const char *name;
        PlatformServerOptions options;
        std::string alertStart;  // empty: no alert, a tree
        size_t rows;
    } cases[] = {
        {"silent server", silent, "Client login call fail, [-5]Wait timeout.", 0},
        {"late node information", slowNodes, "", 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        alerts.clear();
        PlatformFakeServer fake(c.options);
        ASSERT_TRUE(fake.Start());
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(10);
        window->serverTextField()->setText(QString::fromStdString(Address(fake)));
        window->userIdTextField()->setText("admin");
        window->passwordTextField()->setText("admin");
        window->loginButton()->click();
        // The press returned before the platform answered anything.
        ASSERT_TRUE(window->isLoggingIn());
        EXPECT_FALSE(window->loginButton()->isEnabled());
        EXPECT_EQ(window->loginButton()->text().toStdString(), "Logging in...");
        // A second press, by the button or by Enter in the password field,
        // starts nothing.
        window->loginButton()->click();
        emit window->passwordTextField()->returnPressed();
        window->onLogin();
        const int ticksAtPress = ticks;
        ASSERT_TRUE(apptest::WaitFor([&] { return !window->isLoggingIn(); }, 30000));
        // The login lasted at least the login time-out (silent) or six late
        // replies: far longer than three ticks of a timer that keeps running.
        EXPECT_GE(ticks - ticksAtPress, 3);
        EXPECT_TRUE(window->loginButton()->isEnabled());
        EXPECT_EQ(window->loginButton()->text().toStdString(), "Login");
        EXPECT_EQ(fake.AcceptedConnections(), 1);
        EXPECT_TRUE(fake.WaitForRequests(0x30103, 1, 5000));
        EXPECT_EQ(fake.Requests(0x30103).size(), 1u);
        if (c.alertStart.empty()) {
            EXPECT_TRUE(alerts.empty());
            EXPECT_EQ(TreeRows().size(), c.rows);
            EXPECT_EQ(fake.Requests(0x30208).size(), 6u);
        } else {
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0].rfind(c.alertStart, 0), 0u) << alerts[0];
        }
        WQPlayerClient::playerClient()->logout();
        fake.Stop();
    }
}

// Closing the window while a login waits on a silent server: the window does
// not wait; once the login has given up the session is closed and the
// program ends, and the late result shows nothing.
TEST_F(NewWQSWindowTest, ClosingDuringALoginEndsOnceTheLoginHasEnded) {
    PlatformServerOptions silent;
    silent.silent = true;
    PlatformFakeServer fake(silent);
    ASSERT_TRUE(fake.Start());
    window->serverTextField()->setText(QString::fromStdString(Address(fake)));
    window->userIdTextField()->setText("admin");
    window->passwordTextField()->setText("admin");
    window->loginButton()->click();
    ASSERT_TRUE(window->isLoggingIn());
    window->close();
    EXPECT_EQ(quits, 0);
    window->onLogin();  // closing: no new login
    ASSERT_TRUE(apptest::WaitFor([&] { return quits == 1; }, 30000));
    EXPECT_FALSE(WQPlayerClient::playerClient()->isLogined());
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(window->liveViewController(), nullptr);
    EXPECT_EQ(fake.AcceptedConnections(), 1);
    fake.Stop();
}

// The password typed into the form is not kept by the client once the
// login has used it.
TEST_F(NewWQSWindowTest, TheClientForgetsThePasswordOnceUsed) {
    LogIn(Address(*server), "admin", "admin");
    ASSERT_TRUE(alerts.empty());
    // Without a new press the stored password is empty: the server refuses.
    EXPECT_EQ(WQPlayerClient::playerClient()->login(), 0);
    auto logins = server->Requests(0x30103);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].payload, LoginPayload("admin", "", "iphone"));
}

}  // namespace
