// The platform edition end to end on a real X display (CI runs the suite
// under Xvfb): "KeloWQS" started through its delegate, the form typed into
// and Login clicked with real input events against the fake platform server;
// the tree's rows in order beside sixteen empty tiles, a double click on a
// row that sends nothing, a wrong password's alert, and a re-login to a second
// server that replaces the tree. A screenshot goes to the test's temporary
// folder.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QToolBar>
#include <QTreeView>
#include <QWindow>

#include <memory>
#include <string>
#include <vector>

#include "AppTestEnv.h"
#include "ConfigParamTool.h"
#include "LiveView/DisplayManager.h"
#include "NewWQSLiveViewController.h"
#include "NewWQSWindowController.h"
#include "OpenDisplay.h"
#include "PlatformFakeServer.h"
#include "VxaLog.h"
#include "VxaMonClient.h"
#include "WQAlert.h"
#include "WQPlayerClient.h"
#include "WQSAppDelegate.h"

namespace {

using apptest::WaitFor;

void Type(QLineEdit *field, const std::string &text) {
    field->selectAll();
    QKeyEvent erase(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QCoreApplication::sendEvent(field, &erase);
    for (char ch : text) {
        const QString s(QChar::fromLatin1(ch));
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, s);
        QCoreApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, s);
        QCoreApplication::sendEvent(field, &release);
    }
}

void Mouse(QWidget *w, QEvent::Type type, const QPoint &at) {
    QMouseEvent e(type, QPointF(at), QPointF(w->mapToGlobal(at)), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

void Click(QWidget *w) {
    const QPoint at = w->rect().center();
    Mouse(w, QEvent::MouseButtonPress, at);
    Mouse(w, QEvent::MouseButtonRelease, at);
}

void DoubleClick(QWidget *w, const QPoint &at) {
    Mouse(w, QEvent::MouseButtonPress, at);
    Mouse(w, QEvent::MouseButtonRelease, at);
    Mouse(w, QEvent::MouseButtonDblClick, at);
    Mouse(w, QEvent::MouseButtonRelease, at);
}

// The rows a user sees once every directory is expanded, top to bottom.
std::vector<std::string> VisibleRows(QTreeView *view) {
    view->expandAll();
    std::vector<std::string> out;
    for (QModelIndex i = view->model()->index(0, 0); i.isValid(); i = view->indexBelow(i)) {
        int depth = 0;
        for (QModelIndex p = i.parent(); p.isValid(); p = p.parent()) ++depth;
        out.push_back(std::string(depth, '-') + i.data().toString().toStdString());
    }
    return out;
}

size_t Requests(PlatformFakeServer &s) {
    size_t n = 0;
    for (const PlatformPacket &p : s.Packets())
        if (p.respFlag == 0 && p.funcId != 1) ++n;
    return n;
}

}  // namespace

TEST(PlatformEndToEnd, LoginShowsTheTreeAndAReloginReplacesIt) {
    apptest::App(/*realDisplay=*/true);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "no X display (run under xvfb-run)";
    VXA_F_LOG_SetPrintEnable(0);
    std::vector<std::string> alerts;
    WQAlert::setHook([&](const WQAlertRequest &r) {
        alerts.push_back(r.informativeText.toStdString());
        return 0;
    });
    int quits = 0;
    NewWQSWindowController::setQuitHandler([&] { ++quits; });

    PlatformFakeServer first;  // its three-level demo tree with GB 18030 names
    ASSERT_TRUE(first.Start());
    PlatformFakeServer second;
    second.SetTree({{10, 0, 0, "Yard", ""}, {11, 10, 2, "Gate", "Y-1"}});
    ASSERT_TRUE(second.Start());

    ConfigParamTool::setAppName("KeloWQS");
    auto delegate = std::make_unique<WQSAppDelegate>();
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    auto *window = dynamic_cast<NewWQSWindowController *>(delegate->window());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->objectName(), "NewWQSWindow");
    ASSERT_TRUE(WaitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
    EXPECT_FALSE(window->toolBar()->isVisible());

    auto logIn = [&](PlatformFakeServer &s, const std::string &password) {
        Type(window->serverTextField(), "127.0.0.1:" + std::to_string(s.Port()));
        Type(window->userIdTextField(), "admin");
        Type(window->passwordTextField(), password);
        Click(window->loginButton());
        // The login runs off the GUI thread; its tree or alert follows.
        ASSERT_TRUE(WaitFor([&] { return !window->isLoggingIn(); }, 30000));
    };

    logIn(first, "admin");
    ASSERT_TRUE(alerts.empty()) << alerts.front();
    EXPECT_EQ(window->serverTextField()->text().toStdString(), "127.0.0.1:" + std::to_string(first.Port()));
    NewWQSLiveViewController *live = window->liveViewController();
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(WaitFor([&] { return live->isVisible() && window->toolBar()->isVisible(); }));
    QTreeView *tree = live->devOutlineView();
    // 总部 / 录像机, 分部 / 空目录
    EXPECT_EQ(VisibleRows(tree),
              (std::vector<std::string>{"\xE6\x80\xBB\xE9\x83\xA8", "-\xE5\xBD\x95\xE5\x83\x8F\xE6\x9C\xBA",
                                        "-\xE5\x88\x86\xE9\x83\xA8", "\xE7\xA9\xBA\xE7\x9B\xAE\xE5\xBD\x95"}));
    WQDisplayManager *grid = live->displayManager();
    EXPECT_EQ(grid->layout(), 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(grid->displayAtChannel(i)->isVisible()) << i;
        EXPECT_TRUE(grid->displayAtChannel(i)->isCleared()) << i;
    }

    // A double click on the recorder's row reaches the view and sends
    // nothing: a request made after it is the next thing the server sees.
    int doubleClicks = 0;
    QObject::connect(tree, &QTreeView::doubleClicked, [&](const QModelIndex &) { ++doubleClicks; });
    const QModelIndex recorder = tree->model()->index(0, 0, tree->model()->index(0, 0));
    ASSERT_TRUE(recorder.isValid());
    tree->scrollTo(recorder);
    const size_t before = Requests(first);
    DoubleClick(tree->viewport(), tree->visualRect(recorder).center());
    apptest::ProcessEvents();
    EXPECT_EQ(doubleClicks, 1);
    WQPlayerClient *client = WQPlayerClient::playerClient();
    const int list = client->devListQuery(0);
    EXPECT_GT(list, 0);
    client->devListRelease(list);
    EXPECT_EQ(Requests(first), before + 1);
    EXPECT_EQ(first.Packets().back().funcId, 0x3020Au);
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(grid->displayAtChannel(i)->isCleared()) << i;

    // Screenshot of the tree beside the empty grid.
    QScreen *screen = window->screen();
    QPixmap shot = screen ? screen->grabWindow(window->winId()) : QPixmap();
    if (shot.isNull()) shot = window->grab();
    EXPECT_TRUE(shot.save(QString::fromStdString(apptest::TempHome() + "/kelowqs-tree.png")));

    // A wrong password: the client's reason, and the tree stays.
    logIn(first, "nope");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Client login fail, [5]User or pwd error.");
    EXPECT_EQ(window->liveViewController(), live);

    // Another server: its tree replaces the first one's.
    logIn(second, "admin");
    EXPECT_EQ(alerts.size(), 1u);
    NewWQSLiveViewController *replaced = window->liveViewController();
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(VisibleRows(replaced->devOutlineView()), (std::vector<std::string>{"Yard", "-Gate"}));
    EXPECT_EQ(window->layoutView()->findChildren<QWidget *>("NewWQSLiveViewController").size(), 1);
    EXPECT_TRUE(first.WaitForOpenConnections(0, 15000));

    window->close();
    EXPECT_TRUE(WaitFor([&] { return quits == 1; }, 30000));
    EXPECT_FALSE(client->isLogined());
    delegate.reset();
    first.Stop();
    second.Stop();
    WQAlert::setHook([](const WQAlertRequest &) { return 0; });
    NewWQSWindowController::setQuitHandler(nullptr);
}
