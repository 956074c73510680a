#include "WQSAppDelegate.h"

#include <QApplication>
#include <QMainWindow>
#include <csignal>
#include <cstring>

#include "ConfigParamTool.h"
#include "FilePathManager.h"
#include "MP4Maker.h"
#include "ViewRegistry.h"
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
    waitForRecordRecovery();
    delete _platformWindow.data();
}

void WQSAppDelegate::waitForRecordRecovery() {
    if (_recordRecovery.joinable()) _recordRecovery.join();
}

bool WQSAppDelegate::applicationDidFinishLaunching() {
    // A write to a socket whose peer has gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const EditionRow *row = editionForName(ConfigParamTool::appName());
    if (!row) return false;
    // Recordings a crash or kill cut short are finished into playable files.
    // A big record folder takes time: the window does not wait for it, and a
    // recording that starts meanwhile is never touched (its journal is locked).
    if (!_recordRecovery.joinable()) {
        const std::string recordFolder = FilePathManager::videoFolderPath();
        _recordRecovery = std::thread([recordFolder] { MP4Maker::recoverRecordings(recordFolder); });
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
