/*
 * Registers each view for window-resize notifications when it is built, forwards them to the
 * virtual _windowDidResize, and drops the registration in the destructor.
 */
#include "BaseViewController.h"

#include "Notifications.h"

BaseViewController::BaseViewController(QWidget *parent) : QWidget(parent) {
    _resizeObserver = WQNotificationCenter::defaultCenter().addObserver(
        WQNotificationName::WindowDidResize, this, [this](const WQNotification &n) { _windowDidResize(n); });
}

BaseViewController::~BaseViewController() { WQNotificationCenter::defaultCenter().removeObserver(_resizeObserver); }

void BaseViewController::_windowDidResize(const WQNotification &) {}
