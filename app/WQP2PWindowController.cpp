/*
 * Builds and drives the main window: a toolbar of actions and a content area holding one view at a
 * time. buildWindow runs lazily on the first window() call, then awakeFromNib labels the items and
 * windowDidLoad picks the login or live view. Each view is created once through ViewRegistry, kept
 * in its own slot and shown again on later switches. A login-check notification adds or removes a
 * trailing Exit item. XMWindowController adds a playback item and view.
 */
#include "WQP2PWindowController.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMetaObject>
#include <QScreen>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "AppExit.h"
#include "ConfigParamTool.h"
#include "Localization.h"
#include "Notifications.h"
#include "UserManager.h"
#include "WQLog.h"

namespace {
// Guards only the lock-check hook, which tests can set from any thread.
std::mutex g_hooksLock;
std::function<bool()> &LockCheck() {
    static std::function<bool()> check;
    return check;
}

// The window's close and "Exit" leave as the end of the event loop does:
// tiles stopped, the window off the screen, recordings finished within a
// bound (AppExit.h).
void EndProcess(int status) { AppExit::leave(status); }

bool LockIsOn() {
    std::function<bool()> check;
    {
        std::lock_guard<std::mutex> guard(g_hooksLock);
        check = LockCheck();
    }
    // The hook is copied under the lock and called outside it. Without a hook, the user manager's
    // login check decides.
    return check ? check() : UserManager::defaultUserManager().loginUserCheck();
}
}  // namespace

// ---------------------------------------------------------------- window

WQMainWindow::WQMainWindow(WQP2PWindowController *controller) : _controller(controller) {}

void WQMainWindow::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    _controller->windowDidResize();
}

void WQMainWindow::closeEvent(QCloseEvent *event) {
    // The close is accepted before the process ends, so the window does not stay on screen waiting
    // for the end.
    event->accept();
    _controller->windowWillClose();
}

// ---------------------------------------------------------------- controller

void WQP2PWindowController::setProcessExitHandler(std::function<void(int)> handler) {
    AppExit::setEndHandler(std::move(handler));
}

void WQP2PWindowController::setLockCheck(std::function<bool()> check) {
    std::lock_guard<std::mutex> guard(g_hooksLock);
    LockCheck() = std::move(check);
}

void WQP2PWindowController::terminateProcess(int status) { EndProcess(status); }

QString WQP2PWindowController::homePageAddress() {
    // A missing key gives an empty address, which onHomeWeb then ignores.
    return QString::fromStdString(ConfigParamTool::valueOfInfoWithKey("KeloHomePage").value_or(""));
}

WQP2PWindowController::WQP2PWindowController(QObject *parent) : QObject(parent) {
    // The observer token is kept so the destructor can remove it before this object goes away.
    _loginCheckObserver = WQNotificationCenter::defaultCenter().addObserver(
        WQNotificationName::ChanngeUserLoginCheck, this,
        [this](const WQNotification &n) { _channgeUserCheck(n); });
}

WQP2PWindowController::~WQP2PWindowController() {
    // The application keeps its controller for the whole process; this only
    // matters where controllers come and go (tests).
    WQNotificationCenter::defaultCenter().removeObserver(_loginCheckObserver);
    delete _window;
}

QMainWindow *WQP2PWindowController::window() {
    // Every path that needs the window comes through here, so the window is built at most once, on
    // the first use.
    if (!_window) buildWindow();
    return _window;
}

void WQP2PWindowController::showWindow() {
    window()->show();
}

QAction *WQP2PWindowController::toolbarItemForIdentifier(const QString &identifier) {
    // The action is parented to the toolbar, so _mainToolBar must already exist when this is
    // called.
    auto *item = new QAction(_mainToolBar);
    item->setObjectName(identifier);
    return item;
}

void WQP2PWindowController::buildWindow() {
    // What the window file of the original layout held: a window whose
    // delegate is this controller, a toolbar with six items, a content view.
    _window = new WQMainWindow(this);
    _window->setObjectName("WQP2PWindow");
    _window->setWindowTitle(QString::fromStdString(ConfigParamTool::appName()));
    _window->setUnifiedTitleAndToolBarOnMac(true);
    _content = new QWidget(_window);
    _content->setObjectName("contentView");
    _window->setCentralWidget(_content);
    // The filter resizes the current view whenever the content area resizes (see eventFilter).
    _content->installEventFilter(this);

    // The toolbar is created before the items that make() parents to it.
    _mainToolBar = new QToolBar(_window);
    _mainToolBar->setObjectName("mainToolBar");
    _mainToolBar->setMovable(false);
    _mainToolBar->setFloatable(false);
    _mainToolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    _mainToolBar->setIconSize(QSize(32, 32));
    _window->addToolBar(Qt::TopToolBarArea, _mainToolBar);

    QStyle *style = _window->style();
    auto make = [&](const char *identifier, QStyle::StandardPixmap icon, void (WQP2PWindowController::*action)()) {
        QAction *item = toolbarItemForIdentifier(identifier);
        item->setIcon(style->standardIcon(icon));
        connect(item, &QAction::triggered, this, [this, action] { (this->*action)(); });
        _mainToolBar->addAction(item);
        return item;
    };
    _liveToolbarItem = make("live", QStyle::SP_MediaPlay, &WQP2PWindowController::onLive);
    _recordToolbarItem = make("record", QStyle::SP_DialogSaveButton, &WQP2PWindowController::onLocalRecord);
    _imageToolbarItem = make("image", QStyle::SP_FileDialogContentsView, &WQP2PWindowController::onLocalImage);
    _configToolbarItem = make("config", QStyle::SP_FileDialogDetailedView, &WQP2PWindowController::onConfig);
    _homeToolbarItem = make("home", QStyle::SP_DirHomeIcon, &WQP2PWindowController::onHomeWeb);
    _homeToolbarItem->setText(WQLocalized("Home"));
    _loginToolbarItem = make("login", QStyle::SP_DialogCloseButton, &WQP2PWindowController::onLogin);

    awakeFromNib();
    windowDidLoad();
}

void WQP2PWindowController::awakeFromNib() {
    _loginToolbarItem->setText(WQLocalized("Logout"));
    _liveToolbarItem->setText(WQLocalized("Surveillance"));
    _recordToolbarItem->setText(WQLocalized("Record"));
    _imageToolbarItem->setText(WQLocalized("Snap-shot"));
    _configToolbarItem->setText(WQLocalized("Config"));
    // The window fills the primary screen's available area, leaving out the menu bar and dock.
    // With no screen, the window keeps its default size.
    if (QScreen *screen = QGuiApplication::primaryScreen()) _window->setGeometry(screen->availableGeometry());
    _window->update();
}

void WQP2PWindowController::windowDidLoad() {
    // A locked user gets the login view with the toolbar hidden; otherwise live. The posted 1 or 0
    // then adds or removes the Exit item.
    const bool lockOn = LockIsOn();
    if (lockOn)
        onLogin();
    else
        onLive();
    WQNotificationCenter::defaultCenter().post(WQNotificationName::ChanngeUserLoginCheck, std::any(lockOn ? 1 : 0));
}

void WQP2PWindowController::_channgeUserCheck(const WQNotification &notification) {
    if (!_mainToolBar) return;
    long long flag = 0;
    // The flag may come as int, long long, int64_t or bool. Any other type reads 0 and so removes
    // Exit.
    if (auto i = std::any_cast<int>(&notification.object)) flag = *i;
    else if (auto l = std::any_cast<long long>(&notification.object)) flag = *l;
    else if (auto i64 = std::any_cast<int64_t>(&notification.object)) flag = *i64;  // the stores' number type
    else if (auto b = std::any_cast<bool>(&notification.object)) flag = *b;
    WQLog("login check %lld", flag);
    QList<QAction *> items = _mainToolBar->actions();
    QString last = items.isEmpty() ? QString() : items.back()->objectName();
    if (flag) {
        WQLog("last toolbar item %s", last.toUtf8().constData());
        // Exit is always appended last, so the check on the last item, case-insensitive, keeps a
        // second Exit from being added.
        if (last.toLower() == "exit") return;
        QAction *exitItem = toolbarItemForIdentifier("Exit");
        exitItem->setText(WQLocalized("Exit"));
        exitItem->setIcon(_window->style()->standardIcon(QStyle::SP_TitleBarCloseButton));
        connect(exitItem, &QAction::triggered, this, [] { EndProcess(0); });
        _mainToolBar->addAction(exitItem);
    } else if (last.toLower() == "exit") {
        QAction *exitItem = items.back();
        _mainToolBar->removeAction(exitItem);
        exitItem->deleteLater();
    }
}

QAction *WQP2PWindowController::toolbarItem(const QString &identifier) const {
    if (!_mainToolBar) return nullptr;
    for (QAction *a : _mainToolBar->actions())
        if (a->objectName() == identifier) return a;
    return nullptr;
}

QStringList WQP2PWindowController::toolbarIdentifiers() const {
    QStringList ids;
    if (_mainToolBar)
        for (QAction *a : _mainToolBar->actions()) ids << a->objectName();
    return ids;
}

void WQP2PWindowController::setToolbarShown(bool shown) {
    // Returning early keeps the toolbar from being added to the window twice.
    if (shown == _toolbarShown) return;
    _toolbarShown = shown;
    if (shown) {
        _window->addToolBar(Qt::TopToolBarArea, _mainToolBar);
        _mainToolBar->show();
    } else {
        _window->removeToolBar(_mainToolBar);
    }
}

void WQP2PWindowController::removeAllSubview() {
    if (_mainViewController) {
        // The view is only hidden, not deleted; its slot keeps it for the next switch.
        _mainViewController->hide();
        _mainViewController = nullptr;
    }
}

QWidget *WQP2PWindowController::contentView() const { return _content; }

void WQP2PWindowController::showView() {
    if (!_mainViewController) return;
    _mainViewController->setGeometry(_content->rect());
    _mainViewController->show();
    _mainViewController->raise();
    WQNotificationCenter::defaultCenter().post(WQNotificationName::WindowDidResize);
}

void WQP2PWindowController::switchTo(QPointer<QWidget> &slot, const char *viewName, ToolbarChange toolbar) {
    window();
    removeAllSubview();
    if (toolbar == ToolbarChange::Show) setToolbarShown(true);
    if (toolbar == ToolbarChange::Hide) setToolbarShown(false);
    // A QPointer slot resets to null if its view is deleted, so the view is created again here.
    if (!slot) {
        WQViewContext context;
        context.parent = _content;
        context.loginDelegate = this;
        slot = ViewRegistry::shared().createOrPlaceholder(viewName, context);
        slot->setParent(_content);
    }
    _mainViewController = slot;
    showView();
}

void WQP2PWindowController::onLive() {
    window();
    // Caps the live button's size, at 163 by 100.
    if (QWidget *button = _mainToolBar->widgetForAction(_liveToolbarItem)) button->setMaximumSize(163, 100);
    switchTo(_liveController, "LiveViewController", ToolbarChange::Show);
}

void WQP2PWindowController::onLocalRecord() {
    switchTo(_localRecordController, "LocalRecordViewController", ToolbarChange::Show);
}

void WQP2PWindowController::onLocalImage() {
    switchTo(_localImageViewControllerEx, "LocalImageViewControllerEx", ToolbarChange::Show);
}

void WQP2PWindowController::onConfig() {
    switchTo(_localConfigController, "LocalConfigViewController", ToolbarChange::Show);
}

void WQP2PWindowController::onLogin() {
    // Every live tile stops before the login view covers the window.
    WQNotificationCenter::defaultCenter().post(WQNotificationName::StopDeviceLive);
    switchTo(_loginViewController, "LoginViewController", ToolbarChange::Hide);
}

void WQP2PWindowController::onHomeWeb() {
    QString address = homePageAddress();
    if (!address.isEmpty()) QDesktopServices::openUrl(QUrl(address));
}

void WQP2PWindowController::loginSuccess(bool success) {
    if (!success) return;
    // Queued, so the login view's call returns before it is replaced by the live view.
    QMetaObject::invokeMethod(this, [this] { onLive(); }, Qt::QueuedConnection);
}

void WQP2PWindowController::windowDidResize() {
    if (_mainViewController) _mainViewController->setGeometry(_content->rect());
    WQNotificationCenter::defaultCenter().post(WQNotificationName::WindowDidResize);
}

void WQP2PWindowController::windowWillClose() { EndProcess(0); }

bool WQP2PWindowController::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _content && event->type() == QEvent::Resize && _mainViewController)
        _mainViewController->setGeometry(_content->rect());
    // The event still goes on to the base filter, so the resize is not consumed.
    return QObject::eventFilter(watched, event);
}

// ---------------------------------------------------------------- playback edition

XMWindowController::XMWindowController(QObject *parent) : WQP2PWindowController(parent) {}

void XMWindowController::windowDidLoad() {
    WQP2PWindowController::windowDidLoad();
    QAction *item = toolbarItemForIdentifier("playback");
    QList<QAction *> items = _mainToolBar->actions();
    // Inserted before the fourth action, after live, record and image. With three or fewer
    // actions, nullptr appends it at the end.
    _mainToolBar->insertAction(items.size() > 3 ? items[3] : nullptr, item);
}

QAction *XMWindowController::toolbarItemForIdentifier(const QString &identifier) {
    QAction *item = WQP2PWindowController::toolbarItemForIdentifier(identifier);
    // Only the playback identifier gets its text, icon and handler here; other identifiers come
    // back as the base builds them.
    if (identifier == "playback") {
        item->setText(WQLocalized("Playback"));
        item->setIcon(QApplication::style()->standardIcon(QStyle::SP_MediaSeekForward));
        connect(item, &QAction::triggered, this, [this] { onPlayback(); });
    }
    return item;
}

void XMWindowController::onPlayback() {
    // Keep leaves the toolbar as it is, shown or hidden.
    switchTo(_playbackController, "PlaybackViewController", ToolbarChange::Keep);
}
