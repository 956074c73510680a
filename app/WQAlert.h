#pragma once
// Modal alerts. Every alert of the application goes through WQAlert::run, so a
// test can replace the modal dialog with a hook that records the request and
// answers at once (tests must never block on a dialog).
//
//   WQAlert::setHook([&](const WQAlertRequest &r) { seen.push_back(r); return 0; });
//   ...
//   WQAlert::setHook(nullptr);   // back to real dialogs
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

struct WQAlertRequest {
    enum Style { Informational, Warning, Critical };
    QString messageText;      // the bold headline; may be empty
    QString informativeText;  // the body text
    QStringList buttons;      // first = default button (Return)
    Style style = Warning;
};

class WQAlert {
public:
    // Runs the alert modally on the GUI thread; returns the index of the button
    // pressed (0 = first/default, 1 = second, ...), or 0 when closed otherwise.
    static int run(const WQAlertRequest &request, QWidget *parent = nullptr);

    // The one-button alert: no message text, the text as informative text,
    // warning style, one localized "OK". Callable from any thread: the modal
    // run is scheduled on the GUI thread and this returns at once.
    static void showAlertOnlyMessage(const QString &text);

    using Hook = std::function<int(const WQAlertRequest &)>;
    static void setHook(Hook hook);
};
