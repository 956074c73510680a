#pragma once
// Common base of the views the main window swaps in (login, local records,
// snapshots, configuration, playback): it follows the window's size through
// "WindowDidResizeNotification". Subclasses override _windowDidResize() to lay
// themselves out; the registration ends with the view.
#include <QWidget>

#include "NotificationCenter.h"

class BaseViewController : public QWidget {
    Q_OBJECT
public:
    explicit BaseViewController(QWidget *parent = nullptr);
    ~BaseViewController() override;

protected:
    // Called on the posting thread (the GUI thread) after every window resize
    // and view switch. Does nothing here.
    virtual void _windowDidResize(const WQNotification &notification);

private:
    WQObserverId _resizeObserver = 0;
};
