#pragma once
// Start-up: picks the edition from the program's name and opens its window.
//
//   "KeloPro", "KeloProLite"  WQP2PWindowController (window "WQP2PWindow")
//   "KeloWQS"                 the platform edition's window ("NewWQSWindow",
//                             created through ViewRegistry as "NewWQSWindowController")
//   "vKeloSuper"              XMWindowController (window "WQP2PWindow")
// Names are compared exactly (case matters); any other name has no window.
#include <QObject>
#include <QPointer>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QWidget;
class WQP2PWindowController;

class WQSAppDelegate {
public:
    enum class WindowKind { None, P2P, XM, WQS };
    struct EditionRow {
        const char *bundleName;
        WindowKind kind;
        const char *windowNib;
    };
    // The edition table, in the order it is searched.
    static const EditionRow *editionForName(const std::string &bundleName);

    WQSAppDelegate();
    ~WQSAppDelegate();

    void applicationWillFinishLaunching() {}
    // Ignores SIGPIPE, reads the edition, starts finishing the recordings a
    // crash cut short (in the background) and opens its window. False when
    // the edition has no window.
    bool applicationDidFinishLaunching();
    // Waits until that recovery has ended (also done on destruction).
    void waitForRecordRecovery();
    // The same, until `deadline` at most: true when it has ended (the exit's
    // bounded wait; AppExit asks it to stop first).
    bool waitForRecordRecovery(std::chrono::steady_clock::time_point deadline);

    WindowKind windowKind() const { return _kind; }
    // The device-list editions' controller (null otherwise).
    WQP2PWindowController *windowController() const { return _windowController.get(); }
    // The window shown, whichever edition.
    QWidget *window() const;

private:
    WindowKind _kind = WindowKind::None;
    std::unique_ptr<WQP2PWindowController> _windowController;
    QPointer<QWidget> _platformWindow;
    // The start-up recovery's thread and whether it has ended (shared with
    // it, and with the exit's wait).
    struct RecoveryState {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
    };
    std::shared_ptr<RecoveryState> _recoveryState = std::make_shared<RecoveryState>();
    std::thread _recordRecovery;
};
