/*
 * A left press sets _tracking and runs the touch-down action. If the press misses the handle, the
 * knob first jumps under the mouse, then the base press starts the drag. On release the base
 * handling runs first, then the action and the touch-up action, but only after a left press.
 */
#include "WQSlider.h"

#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionSlider>

WQSlider::WQSlider(QWidget *parent) : QSlider(Qt::Horizontal, parent) { setTracking(true); }

void WQSlider::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) {
        QSlider::mousePressEvent(event);
        return;
    }
    _tracking = true;
    if (_touchDownAction) _touchDownAction();
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    if (!handle.contains(event->position().toPoint())) {
        // A press on the groove puts the knob under the mouse, so the press
        // goes on as a drag of the knob from there.
        const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
        // With a groove 200 wide and a handle 20 wide, span is 180. A click 100 into the groove
        // gives at = 90, the middle value. A span of 1 stands in for tiny sliders so the division
        // has no zero.
        const int span = groove.width() - handle.width();
        const int at = int(event->position().x()) - groove.x() - handle.width() / 2;
        setValue(QStyle::sliderValueFromPosition(minimum(), maximum(), at, span > 0 ? span : 1, option.upsideDown));
    }
    QSlider::mousePressEvent(event);
}

void WQSlider::mouseReleaseEvent(QMouseEvent *event) {
    QSlider::mouseReleaseEvent(event);
    // A release of another button, or one not preceded by a left press, fires nothing.
    if (event->button() != Qt::LeftButton || !_tracking) return;
    _tracking = false;
    if (_action) _action();
    if (_touchUpAction) _touchUpAction();
}
