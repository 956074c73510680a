#include "WQSAppDelegate.h"

#include <QApplication>
#include <QMainWindow>
#include <csignal>
#include <cstring>

#include "AppExit.h"
#include "ConfigParamTool.h"
#include "FilePathManager.h"
#include "MP4Maker.h"
#include "MP4Recovery.h"
#include "ThreadStart.h"
#include "ViewRegistry.h"
#include "WQLog.h"
#include "WQP2PWindowController.h"

namespace {
const WQSAppDelegate::EditionRow kEditions[] = {
    {"KeloPro", WQSAppDelegate::WindowKind::P2P, "WQP2PWindow"},
    {"KeloProLite", WQSAppDelegate::WindowKind::P2P, "WQP2PWindow"},
    {"KeloWQS", WQSAppDelegate::WindowKind::WQS, "NewWQSWindow"},
    {"vKeloSuper", WQSAppDelegate::WindowKind::XM, "WQP2PWindow"},
};
}  // namespace

const WQSAppDelegate::EditionRow *WQSAppDelegate::editionForName(const std::string &bundleName) {
    for (const EditionRow &row : kEditions)
        if (bundleName == row.bundleName) return &row;
    return nullptr;
}

WQSAppDelegate::WQSAppDelegate() = default;

WQSAppDelegate::~WQSAppDelegate() {
    AppExit::setRecoveryWait(nullptr);
    waitForRecordRecovery();
    delete _platformWindow.data();
}

void WQSAppDelegate::waitForRecordRecovery() {
    if (_recordRecovery.joinable()) _recordRecovery.join();
}

bool WQSAppDelegate::waitForRecordRecovery(std::chrono::steady_clock::time_point deadline) {
    if (!_recordRecovery.joinable()) return true;
    {
        std::unique_lock<std::mutex> guard(_recoveryState->lock);
        if (!_recoveryState->ended.wait_until(guard, deadline, [this] { return _recoveryState->done; }))
            return false;
    }
    _recordRecovery.join();
    return true;
}

bool WQSAppDelegate::applicationDidFinishLaunching() {
    // A write to a socket whose peer has gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const EditionRow *row = editionForName(ConfigParamTool::appName());
    if (!row) return false;
    // Recordings a crash or kill cut short are finished into playable files.
    // A big record folder takes time: the window does not wait for it, and a
    // recording that starts meanwhile is never touched (its journal is locked).
    // Leaving waits for it within the exit's bound, and asks it to stop
    // first: it stops between files and frames, leaving the rest as it was.
    if (!_recordRecovery.joinable()) {
        const std::string recordFolder = FilePathManager::videoFolderPath();
        std::shared_ptr<RecoveryState> state = _recoveryState;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            state->done = false;
        }
        auto body = [recordFolder, state] {
            RecoverRecordings(recordFolder);
            std::lock_guard<std::mutex> guard(state->lock);
            state->done = true;
            state->ended.notify_all();
        };
        // Without a thread to spare the recordings wait for the next start.
        if (TryStartThread(_recordRecovery, body))
            AppExit::setRecoveryWait(
                [this](std::chrono::steady_clock::time_point deadline) { return waitForRecordRecovery(deadline); });
        else
            WQLog("no thread to finish the recordings of the last run on");
    }
    _kind = row->kind;
    switch (row->kind) {
    case WindowKind::P2P:
        _windowController = std::make_unique<WQP2PWindowController>();
        _windowController->showWindow();
        break;
    case WindowKind::XM:
        _windowController = std::make_unique<XMWindowController>();
        _windowController->showWindow();
        break;
    case WindowKind::WQS: {
        // The platform edition's window; an empty one until it is registered.
        // Closing the registered window ends the program.
        WQViewContext context;
        QWidget *w = ViewRegistry::shared().create("NewWQSWindowController", context);
        if (!w) {
            auto *placeholder = new QMainWindow;
            placeholder->setObjectName(row->windowNib);
            placeholder->setWindowTitle(QString::fromStdString(ConfigParamTool::appName()));
            placeholder->setCentralWidget(new QWidget(placeholder));
            placeholder->resize(1024, 700);
            w = placeholder;
        }
        _platformWindow = w;
        w->show();
        break;
    }
    case WindowKind::None:
        return false;
    }
    return true;
}

QWidget *WQSAppDelegate::window() const {
    if (_windowController) return _windowController->window();
    return _platformWindow.data();
}
