#include "LiveView/WQButton.h"

#include <QEvent>
#include <QMouseEvent>

WQButton::WQButton(QWidget *parent) : QPushButton(parent) {}

WQButton::WQButton(const QString &text, QWidget *parent) : QPushButton(text, parent) {}

void WQButton::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && !_touching) {
        _touching = true;
        if (_touchDownAction) _touchDownAction(this);
    }
    QPushButton::mousePressEvent(event);
}

void WQButton::mouseReleaseEvent(QMouseEvent *event)
{
    // The normal button handling first (it sends the ordinary click when the
    // release is inside), then the release action wherever the mouse is.
    QPushButton::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton) endTouch();
}

void WQButton::hideEvent(QHideEvent *event)
{
    endTouch();
    QPushButton::hideEvent(event);
}

void WQButton::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange && !isEnabled()) endTouch();
    QPushButton::changeEvent(event);
}

void WQButton::endTouch()
{
    if (!_touching) return;
    _touching = false;
    if (_touchUpAction) _touchUpAction(this);
}
