#pragma once
// A horizontal slider that tells its owner when the user takes it and lets it
// go, so that position reports do not fight the user's drag. A press on the
// groove moves the knob there at once and goes on as a drag.
//
// One press gives, in this order: the touch-down action; the tracking (the
// value follows the mouse); on release the slider's action, once; then the
// touch-up action.
#include <QSlider>
#include <functional>

class WQSlider : public QSlider {
public:
    explicit WQSlider(QWidget *parent = nullptr);

    void setTouchDownAction(std::function<void()> action) { _touchDownAction = std::move(action); }
    void setTouchUpAction(std::function<void()> action) { _touchUpAction = std::move(action); }
    // Sent once per release, with the value where the mouse let go.
    void setAction(std::function<void()> action) { _action = std::move(action); }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    std::function<void()> _touchDownAction;
    std::function<void()> _touchUpAction;
    std::function<void()> _action;
    bool _tracking = false;
};
