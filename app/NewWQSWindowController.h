#pragma once
// The platform edition's window ("NewWQSWindow"): a login form for a
// monitoring-platform server (address:port, user, password), and after a
// login the platform's device tree beside an empty 16-tile grid in the
// layout area. The toolbar is hidden until a tree shows.
//
// Everything runs on the GUI thread and blocks while the platform answers;
// each request has its own time-out in the platform library.
// Closing the window logs out, destroys the platform client and ends the
// program.
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>
#include <set>
#include <string>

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

    // Login button: checks the form, logs in and shows the device tree.
    void onLogin();
    // The node of an item with the platform's nodes below a parent id as its
    // subtree, depth first. Each directory id is walked once.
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
    void alert(const QString &text);

    QLineEdit *_serverTextFiled = nullptr;
    QLineEdit *_userIdTextFiled = nullptr;
    QLineEdit *_passwordTextFiled = nullptr;
    QPushButton *_loginButton = nullptr;
    QWidget *_layoutView = nullptr;
    QToolBar *_toolBar = nullptr;
    WQPlayerClient *_client = nullptr;
    QPointer<NewWQSLiveViewController> _liveView;
    std::set<unsigned long> _walkedDirectories;
};
