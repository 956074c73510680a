#include "WQAlert.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <mutex>
#include <utility>
#include <vector>

#include "Localization.h"

namespace {
std::mutex g_hookLock;
WQAlert::Hook &HookSlot() {
    static WQAlert::Hook hook;
    return hook;
}
WQAlert::Hook CurrentHook() {
    std::lock_guard<std::mutex> guard(g_hookLock);
    return HookSlot();
}

// The notice window and what it shows: each message once, in the order
// first told, with its subjects in the order told. GUI thread only.
struct NoticeBoard {
    QPointer<QMessageBox> box;
    std::vector<std::pair<QString, QStringList>> messages;
};
NoticeBoard &Board() {
    static NoticeBoard board;
    return board;
}

QString BoardText(const NoticeBoard &board) {
    QStringList parts;
    for (const auto &[text, subjects] : board.messages)
        parts << (subjects.size() == 1 ? text + " " + subjects.front() : text + "\n" + subjects.join("\n"));
    return parts.join("\n\n");
}

// The main window the notice stays above (a notice behind a full-screen
// grid would go unseen); null when there is none.
QWidget *NoticeParent() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow *>(w) && w->isVisible()) return w;
    return nullptr;
}

void ShowNoticeOnGui(const QString &text, const QString &subject) {
    NoticeBoard &board = Board();
    if (!board.box || !board.box->isVisible()) {
        // The last one was dismissed: a new window starts afresh.
        if (board.box) board.box->deleteLater();
        board.messages.clear();
        auto *box = new QMessageBox(NoticeParent());
        box->setObjectName("WQNotice");
        box->setIcon(QMessageBox::Warning);
        // Never modal: the window and its tiles keep every click, Stop
        // included, while the notice is up.
        box->setWindowModality(Qt::NonModal);
        box->setAttribute(Qt::WA_ShowWithoutActivating);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->addButton(WQLocalized("OK"), QMessageBox::AcceptRole);
        board.box = box;
    }
    auto it = board.messages.begin();
    while (it != board.messages.end() && it->first != text) ++it;
    if (it == board.messages.end()) {
        board.messages.emplace_back(text, QStringList{});
        it = board.messages.end() - 1;
    }
    if (!it->second.contains(subject)) it->second << subject;
    board.box->setText(BoardText(board));
    board.box->show();
}

}  // namespace

void WQAlert::showNotice(const QString &text, const QString &subject) {
    // Told on the GUI thread, hook or window, in the order told.
    auto tell = [text, subject] {
        if (Hook hook = CurrentHook()) {
            WQAlertRequest request;
            request.informativeText = text + " " + subject;
            request.buttons = QStringList{WQLocalized("OK")};
            request.style = WQAlertRequest::Warning;
            hook(request);
            return;
        }
        if (QCoreApplication::instance()) ShowNoticeOnGui(text, subject);
    };
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        tell();   // no GUI (a tool or an early failure): only a test hook can take it
        return;
    }
    QMetaObject::invokeMethod(app, tell, Qt::QueuedConnection);
}

QWidget *WQAlert::noticeWindow() {
    const NoticeBoard &board = Board();
    return board.box && board.box->isVisible() ? board.box.data() : nullptr;
}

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
