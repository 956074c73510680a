#pragma once
// Alerts. Every alert of the application goes through WQAlert, so a test can
// replace the dialog with a hook that records the request and answers at
// once (tests must never block on a dialog).
//
// Two kinds:
//   run / showAlertOnlyMessage  a modal question or answer to what the user
//                               just did;
//   showNotice                  what happened on its own (a recording's
//                               disk, folder or failure): never modal, never
//                               stacked. One notice window at a time; a
//                               notice arriving while it is on screen joins
//                               it, so a burst from sixteen tiles is one
//                               window naming every folder concerned, and no
//                               click meant for the main window is taken.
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

    // A notice: `text` is the message (kept as it is), `subject` the folder,
    // file or tile it concerns. Notices of one text list their subjects
    // under it, each once. Callable from any thread; shown by the GUI
    // thread. With a hook set, the hook gets the request (informative text:
    // the text, a space, the subject) instead.
    static void showNotice(const QString &text, const QString &subject);
    // The notice window on screen now (null when none): tests and tools.
    static QWidget *noticeWindow();

    using Hook = std::function<int(const WQAlertRequest &)>;
    static void setHook(Hook hook);
};
