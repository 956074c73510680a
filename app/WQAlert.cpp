#include "WQAlert.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <mutex>

#include "Localization.h"

namespace {
std::mutex g_hookLock;
WQAlert::Hook &HookSlot() {
    static WQAlert::Hook hook;
    return hook;
}
}  // namespace

void WQAlert::setHook(Hook hook) {
    std::lock_guard<std::mutex> guard(g_hookLock);
    HookSlot() = std::move(hook);
}

int WQAlert::run(const WQAlertRequest &request, QWidget *parent) {
    Hook hook;
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        hook = HookSlot();
    }
    if (hook) return hook(request);

    QMessageBox box(parent);
    box.setWindowModality(Qt::ApplicationModal);
    switch (request.style) {
    case WQAlertRequest::Informational: box.setIcon(QMessageBox::Information); break;
    case WQAlertRequest::Warning: box.setIcon(QMessageBox::Warning); break;
    case WQAlertRequest::Critical: box.setIcon(QMessageBox::Critical); break;
    }
    if (request.messageText.isEmpty()) {
        box.setText(request.informativeText);
    } else {
        box.setText(request.messageText);
        box.setInformativeText(request.informativeText);
    }
    QList<QPushButton *> buttons;
    QStringList titles = request.buttons.isEmpty() ? QStringList{WQLocalized("OK")} : request.buttons;
    for (int i = 0; i < titles.size(); ++i) {
        QPushButton *b = box.addButton(titles[i], QMessageBox::ActionRole);
        buttons.push_back(b);
    }
    // Return and Escape both give the first button (the safe one: "Cancel"
    // in the delete question).
    box.setDefaultButton(buttons.front());
    box.setEscapeButton(buttons.front());
    box.exec();
    int index = static_cast<int>(buttons.indexOf(static_cast<QPushButton *>(box.clickedButton())));
    return index < 0 ? 0 : index;
}

void WQAlert::showAlertOnlyMessage(const QString &text) {
    WQAlertRequest request;
    request.informativeText = text;
    request.buttons = QStringList{WQLocalized("OK")};
    request.style = WQAlertRequest::Warning;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        // No GUI (a tool or an early failure): only a test hook can take it.
        Hook hook;
        {
            std::lock_guard<std::mutex> guard(g_hookLock);
            hook = HookSlot();
        }
        if (hook) hook(request);
        return;
    }
    QMetaObject::invokeMethod(app, [request] { WQAlert::run(request); }, Qt::QueuedConnection);
}
