#pragma once
// A push button that reports both press and release, so that a PTZ movement
// lasts exactly as long as the button is held. The release action runs
// wherever the mouse is released, inside the button or not.
#include <QPushButton>
#include <functional>

class WQButton : public QPushButton {
public:
    using Action = std::function<void(WQButton *)>;

    explicit WQButton(QWidget *parent = nullptr);
    explicit WQButton(const QString &text, QWidget *parent = nullptr);

    void setTouchDownAction(Action action) { _touchDownAction = std::move(action); }
    void setTouchUpAction(Action action) { _touchUpAction = std::move(action); }

    // The button's number: a PTZ command code or a layout.
    int tag() const { return _tag; }
    void setTag(int tag) { _tag = tag; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // A held button that disappears or is disabled gets no release from the
    // window system; it still has to end its movement.
    void endTouch();

    Action _touchUpAction;
    Action _touchDownAction;
    int _tag = 0;
    bool _touching = false;
};
