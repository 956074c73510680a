#pragma once
// The platform edition's window ("NewWQSWindow"): a login form for a
// monitoring-platform server (address:port, user, password), and after a
// login the platform's device tree beside an empty 16-tile grid in the
// layout area. The toolbar is hidden until a tree shows.
//
// The login, the tree walk and the logout at closing talk to the platform on
// a thread of the window's own, one at a time, so a slow or silent server
// never freezes the window; the form, the tree and the alerts are updated on
// the GUI thread once the thread's work is done. While a login runs the Login
// button says so and takes no second press.
// Closing the window logs out, destroys the platform client and ends the
// program (after a login still running has ended).
#include <QMainWindow>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "WQDeviceItem.h"

class QLineEdit;
class QPushButton;
class QToolBar;
class NewWQSLiveViewController;
class WQPlayerClient;
struct WQSTreeNode;

class NewWQSWindowController : public QMainWindow {
public:
    explicit NewWQSWindowController(QWidget *parent = nullptr);
    ~NewWQSWindowController() override;

    // Login button: checks the form, then logs in and reads the device tree
    // off the GUI thread; the tree or the failure shows when that is done.
    // Ignored while a login runs or the window is closing.
    void onLogin();
    // True from a Login press until its tree or alert has been shown.
    bool isLoggingIn() const { return _loggingIn; }
    // The node of an item with the platform's nodes below a parent id as its
    // subtree, depth first. Each directory id is walked once. Blocks on the
    // platform: called on the window's platform thread. A walk asked to stop
    // (the window closes) ends early.
    std::unique_ptr<WQSTreeNode> getDeviceList(int parentNodeId, std::shared_ptr<WQDeviceItem> root);
    void onCancel() {}
    void test() {}

    QLineEdit *serverTextField() const { return _serverTextFiled; }
    QLineEdit *userIdTextField() const { return _userIdTextFiled; }
    QLineEdit *passwordTextField() const { return _passwordTextFiled; }
    QPushButton *loginButton() const { return _loginButton; }
    QWidget *layoutView() const { return _layoutView; }
    QToolBar *toolBar() const { return _toolBar; }
    // The tree view of the latest login (null before one).
    NewWQSLiveViewController *liveViewController() const;

    // What closing the window does after the client is gone (default: ends
    // the event loop, so the program ends). Tests replace it.
    static void setQuitHandler(std::function<void()> handler);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    struct LoginRun;
    void alert(const QString &text);
    // Runs `work` on the platform thread, then `done` on the GUI thread. One
    // at a time: callers start it only when nothing runs.
    void runOffGui(std::function<void()> work, std::function<void()> done);
    void setLoggingIn(bool on);
    void showLogin(LoginRun &run);
    // Logs out off the GUI thread, then ends the program.
    void finishClose();

    QLineEdit *_serverTextFiled = nullptr;
    QLineEdit *_userIdTextFiled = nullptr;
    QLineEdit *_passwordTextFiled = nullptr;
    QPushButton *_loginButton = nullptr;
    QWidget *_layoutView = nullptr;
    QToolBar *_toolBar = nullptr;
    WQPlayerClient *_client = nullptr;
    QPointer<NewWQSLiveViewController> _liveView;
    std::set<unsigned long> _walkedDirectories;  // the platform thread's
    std::thread _platformThread;
    std::atomic<bool> _stopWalk{false};
    bool _loggingIn = false;
    bool _closing = false;
};
