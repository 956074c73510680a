#include "NewWQSWindowController.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMutex>
#include <QPushButton>
#include <QToolBar>
#include <QVBoxLayout>

#include "ConfigParamTool.h"
#include "FilePathManager.h"
#include "Localization.h"
#include "NewWQSLiveViewController.h"
#include "Secrets.h"
#include "VxaLog.h"
#include "WQAlert.h"
#include "WQLog.h"
#include "WQPlayerClient.h"

namespace {
QMutex g_quitLock;
std::function<void()> &QuitHandler() {
    static std::function<void()> handler;
    return handler;
}

// "a.b.c.d:port" with exactly one colon and a decimal port; false otherwise.
bool SplitServer(const QString &text, std::string *host, int *port) {
    const QStringList parts = text.trimmed().split(':');
    if (parts.size() != 2) return false;
    const QString portText = parts[1].trimmed();
    if (portText.isEmpty() || portText.size() > 5) return false;
    for (QChar ch : portText)
        if (ch < '0' || ch > '9') return false;
    *host = parts[0].trimmed().toStdString();
    *port = portText.toInt();
    return WQPlayerClient::validServer(*host, *port);
}
}  // namespace

void NewWQSWindowController::setQuitHandler(std::function<void()> handler) {
    QMutexLocker lock(&g_quitLock);
    QuitHandler() = std::move(handler);
}

NewWQSWindowController::NewWQSWindowController(QWidget *parent) : QMainWindow(parent) {
    setObjectName("NewWQSWindow");
    setWindowTitle(QString::fromStdString(ConfigParamTool::appName()));
    // The platform library writes its daily log files here; a desktop
    // program's working folder could be anywhere.
    const std::string logDir = FilePathManager::appHomeDirectory() + "/Log";
    FilePathManager::createFolder(logDir);
    VXA_F_LOG_SetLogDir(logDir.c_str());

    _toolBar = new QToolBar(this);
    _toolBar->setObjectName("NewWQSToolbar");
    _toolBar->setMovable(false);
    addToolBar(_toolBar);

    auto *content = new QWidget(this);
    auto *column = new QVBoxLayout(content);
    auto *form = new QHBoxLayout;
    _serverTextFiled = new QLineEdit(content);
    _serverTextFiled->setObjectName("serverTextField");
    _serverTextFiled->setPlaceholderText("192.168.1.10:7000");
    _userIdTextFiled = new QLineEdit(content);
    _userIdTextFiled->setObjectName("userIdTextField");
    _passwordTextFiled = new QLineEdit(content);
    _passwordTextFiled->setObjectName("passwordTextField");
    _passwordTextFiled->setEchoMode(QLineEdit::Password);
    _loginButton = new QPushButton(WQLocalized("Login"), content);
    _loginButton->setObjectName("loginButton");
    _loginButton->setDefault(true);
    auto *fields = new QFormLayout;
    fields->addRow(WQLocalized("Server:"), _serverTextFiled);
    fields->addRow(WQLocalized("User:"), _userIdTextFiled);
    fields->addRow(WQLocalized("Password:"), _passwordTextFiled);
    form->addLayout(fields, 1);
    form->addWidget(_loginButton, 0, Qt::AlignBottom);
    column->addLayout(form);
    _layoutView = new QWidget(content);
    _layoutView->setObjectName("layoutView");
    auto *area = new QVBoxLayout(_layoutView);
    area->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_layoutView, 1);
    setCentralWidget(content);
    resize(1024, 700);

    connect(_loginButton, &QPushButton::clicked, this, [this] { onLogin(); });
    connect(_passwordTextFiled, &QLineEdit::returnPressed, this, [this] { onLogin(); });

    // windowDidLoad: no toolbar until a tree shows.
    _toolBar->hide();
}

// What one login's platform thread reads and hands back.
struct NewWQSWindowController::LoginRun {
    WQPlayerClient *client = nullptr;
    int result = 0;
    std::string error;
    std::unique_ptr<WQSTreeNode> tree;
};

NewWQSWindowController::~NewWQSWindowController() {
    // The platform thread uses this window's walk: a walk in progress is cut
    // short, and the request under way ends at its own time-out.
    _stopWalk = true;
    if (_platformThread.joinable()) _platformThread.join();
}

void NewWQSWindowController::runOffGui(std::function<void()> work, std::function<void()> done) {
    // An earlier run has posted its `done` as its very last step: this join
    // does not wait on the platform.
    if (_platformThread.joinable()) _platformThread.join();
    _platformThread = std::thread([this, work = std::move(work), done = std::move(done)] {
        work();
        // Dropped by Qt if the window is gone by then (its destructor joins
        // this thread first, so the window is alive while this posts).
        QMetaObject::invokeMethod(this, done, Qt::QueuedConnection);
    });
}

void NewWQSWindowController::setLoggingIn(bool on) {
    _loggingIn = on;
    _loginButton->setEnabled(!on);
    _loginButton->setText(on ? WQLocalized("Logging in...") : WQLocalized("Login"));
}

NewWQSLiveViewController *NewWQSWindowController::liveViewController() const { return _liveView.data(); }

void NewWQSWindowController::alert(const QString &text) {
    WQAlertRequest request;
    request.informativeText = text;
    request.buttons = QStringList{WQLocalized("OK")};
    request.style = WQAlertRequest::Warning;
    WQAlert::run(request, this);
}

void NewWQSWindowController::onLogin() {
    // One login at a time (Enter in the password field reaches here too).
    if (_loggingIn || _closing) return;
    std::string host;
    int port = 0;
    if (!SplitServer(_serverTextFiled->text(), &host, &port)) {
        alert(WQLocalized("The server must be an IPv4 address and a port, like 192.168.1.10:7000."));
        return;
    }
    const std::string user = _userIdTextFiled->text().toStdString();
    std::string password = _passwordTextFiled->text().toStdString();
    if (!WQPlayerClient::validAccountText(user)) {
        WipeSecret(&password[0], password.size());
        alert(WQLocalized("The user name must be at most 31 ASCII characters."));
        return;
    }
    if (!WQPlayerClient::validAccountText(password)) {
        WipeSecret(&password[0], password.size());
        alert(WQLocalized("The password must be at most 31 ASCII characters."));
        return;
    }

    _client = WQPlayerClient::init();
    _client->initParam(host, port, user, password, "iphone");
    WipeSecret(&password[0], password.size());
    setLoggingIn(true);
    _stopWalk = false;
    auto run = std::make_shared<LoginRun>();
    run->client = _client;
    runOffGui(
        [this, run] {
            WQPlayerClient *client = run->client;
            run->result = client->login();
            // Every press stores the password again: the client needs it no
            // longer.
            client->forgetPassword();
            if (run->result != 1) {
                run->error = client->lastError();
                return;
            }
            auto rootItem = std::make_shared<WQDeviceItem>();
            rootItem->setNodeName("root");
            _walkedDirectories.clear();
            run->tree = getDeviceList(0, rootItem);
        },
        [this, run] { showLogin(*run); });
}

void NewWQSWindowController::showLogin(LoginRun &run) {
    setLoggingIn(false);
    if (_closing) {
        finishClose();
        return;
    }
    if (run.result != 1) {
        alert(QString::fromStdString(run.error.empty() ? "Connect server fail." : run.error));
        return;
    }
    std::unique_ptr<WQSTreeNode> tree = std::move(run.tree);
    if (!tree || tree->children.empty()) return;
    WQLog("tree %s", tree->description().c_str());

    // A new login's tree replaces the one shown.
    delete _liveView.data();
    _liveView = new NewWQSLiveViewController(_layoutView);
    _liveView->setDevTreeNode(std::move(tree));
    _layoutView->layout()->addWidget(_liveView);
    _liveView->show();
    _toolBar->show();
}

std::unique_ptr<WQSTreeNode> NewWQSWindowController::getDeviceList(int parentNodeId,
                                                                   std::shared_ptr<WQDeviceItem> root) {
    auto node = std::make_unique<WQSTreeNode>();
    node->item = std::move(root);
    if (_stopWalk) return node;
    // A directory that lists itself or one of its ancestors would be walked
    // for ever.
    if (!_walkedDirectories.insert(static_cast<unsigned long>(static_cast<uint32_t>(parentNodeId))).second)
        return node;
    WQPlayerClient *client = _client ? _client : WQPlayerClient::playerClient();
    const int list = client->devListQuery(parentNodeId);
    if (list == 0) return node;
    client->devListMoveFirst(list);
    while (!_stopWalk) {
        std::shared_ptr<WQDeviceItem> item = client->devListGetNextNodeEx(list);
        if (!item) break;
        if (item->iNodeType() == 0) {
            const int id = static_cast<int>(item->dwNodeId());
            node->addChild(getDeviceList(id, std::move(item)));
        } else {
            auto leaf = std::make_unique<WQSTreeNode>();
            leaf->item = std::move(item);
            node->addChild(std::move(leaf));
        }
    }
    client->devListRelease(list);
    return node;
}

void NewWQSWindowController::closeEvent(QCloseEvent *event) {
    event->accept();
    if (_closing) return;
    _closing = true;
    // Without this window the program has no way to be ended: end it, with
    // the platform session closed first. A login under way ends first (its
    // walk cut short) and then closes the session.
    _stopWalk = true;
    if (!_loggingIn) finishClose();
}

void NewWQSWindowController::finishClose() {
    runOffGui(
        [] {
            WQPlayerClient *client = WQPlayerClient::playerClient();
            if (client->isLogined()) client->logout();
        },
        [] {
            std::function<void()> handler;
            {
                QMutexLocker lock(&g_quitLock);
                handler = QuitHandler();
            }
            if (handler)
                handler();
            else
                QCoreApplication::quit();
        });
}
