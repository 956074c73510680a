#pragma once
// The main window of the device-list editions: a toolbar that switches the
// window's content between the live view, local recordings, snapshots,
// configuration and the lock's login view. Views are created on first use
// through ViewRegistry (see ViewRegistry.h) and kept for the life of the
// process; switching only hides the one shown.
//
// Toolbar items are QActions whose objectName is the item identifier:
// "login", "home", "live", "record", "image", "config", and "Exit" while the
// lock is on (XMWindowController adds "playback" at index 3).
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <functional>
#include <string>

#include "NotificationCenter.h"
#include "ViewRegistry.h"

class QAction;
class QToolBar;
class WQP2PWindowController;

// The window: hands resize and close to its controller.
class WQMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit WQMainWindow(WQP2PWindowController *controller);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    WQP2PWindowController *_controller;
};

class WQP2PWindowController : public QObject, public LoginResultDelegate {
    Q_OBJECT
public:
    explicit WQP2PWindowController(QObject *parent = nullptr);
    ~WQP2PWindowController() override;

    // Builds the window on first call (awakeFromNib, then windowDidLoad) and shows it.
    void showWindow();
    QMainWindow *window();

    void onLive();
    void onLocalRecord();
    void onLocalImage();
    void onConfig();
    void onLogin();
    void onHomeWeb();
    void loginSuccess(bool success) override;  // any thread

    void removeAllSubview();
    void showView();
    QWidget *contentView() const;
    void windowDidResize();
    void windowWillClose();

    QToolBar *mainToolBar() const { return _mainToolBar; }
    bool isToolbarShown() const { return _toolbarShown; }
    QAction *toolbarItem(const QString &identifier) const;
    QStringList toolbarIdentifiers() const;
    // The view in the window now, or null.
    QWidget *mainViewController() const { return _mainViewController; }
    QWidget *liveController() const { return _liveController; }
    QWidget *loginViewController() const { return _loginViewController; }

    // The window's close and "Exit" leave the program the one way there is
    // (AppExit::leave, status 0): every live tile stopped
    // ("StopDeviceLiveNotification"), the window off the screen, recordings
    // finished within a bound. Tests replace the process's end with this
    // (AppExit::setEndHandler).
    static void setProcessExitHandler(std::function<void(int)> handler);
    // Leaves that way (the Exit item, the login view's Exit).
    static void terminateProcess(int status);
    // Where the lock switch comes from (default: UserManager). Tests replace it.
    static void setLockCheck(std::function<bool()> check);
    // The address the Home item opens.
    static QString homePageAddress();

protected:
    // Keeps the shown view covering the content area when the toolbar comes
    // or goes (the window itself keeps its size then).
    bool eventFilter(QObject *watched, QEvent *event) override;
    virtual void awakeFromNib();
    virtual void windowDidLoad();
    void _channgeUserCheck(const WQNotification &notification);
    // Makes the item of an identifier (toolbar delegate).
    virtual QAction *toolbarItemForIdentifier(const QString &identifier);
    // The common switching steps for one slot.
    enum class ToolbarChange { Show, Hide, Keep };
    void switchTo(QPointer<QWidget> &slot, const char *viewName, ToolbarChange toolbar);
    void setToolbarShown(bool shown);

    QToolBar *_mainToolBar = nullptr;
    QAction *_loginToolbarItem = nullptr;
    QAction *_homeToolbarItem = nullptr;
    QAction *_liveToolbarItem = nullptr;
    QAction *_recordToolbarItem = nullptr;
    QAction *_imageToolbarItem = nullptr;
    QAction *_configToolbarItem = nullptr;
    QWidget *_mainViewController = nullptr;
    QPointer<QWidget> _liveController;
    QPointer<QWidget> _localRecordController;
    QPointer<QWidget> _localConfigController;
    QPointer<QWidget> _loginViewController;
    QPointer<QWidget> _localImageViewController;
    QPointer<QWidget> _localImageViewControllerEx;

private:
    void buildWindow();
    WQMainWindow *_window = nullptr;
    QWidget *_content = nullptr;
    bool _toolbarShown = true;
    WQObserverId _loginCheckObserver = 0;
};

// The edition with remote playback: a "playback" toolbar item at index 3.
class XMWindowController : public WQP2PWindowController {
    Q_OBJECT
public:
    explicit XMWindowController(QObject *parent = nullptr);
    void onPlayback();
    QWidget *playbackController() const { return _playbackController; }

protected:
    void windowDidLoad() override;
    QAction *toolbarItemForIdentifier(const QString &identifier) override;

    QPointer<QWidget> _playbackController;
};
