#pragma once
// A path control: shows a folder as a row of its components ("/", "home",
// "user", "Record"); clicking a component, or choosing one from the control's
// pop-up menu, makes it the clicked component and fires the action. The
// pop-up menu holds "Choose…" (an open panel), a separator and the folder's
// components from the deepest up; the delegate may trim it before it shows and
// sets up the open panel.
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "WQOpenPanel.h"

class QHBoxLayout;
class QMenu;
class QToolButton;
class WQPathControl;

class WQPathControlDelegate {
public:
    virtual ~WQPathControlDelegate() = default;
    virtual void pathControlWillPopUpMenu(WQPathControl * /*control*/, QMenu * /*menu*/) {}
    virtual void pathControlWillDisplayOpenPanel(WQPathControl * /*control*/, WQOpenPanelOptions & /*panel*/) {}
};

class WQPathControl : public QWidget {
    Q_OBJECT
public:
    explicit WQPathControl(QWidget *parent = nullptr);

    // The folder shown (an absolute path).
    void setURL(const QString &path);
    QString url() const { return _url; }
    // The component the user last clicked or chose; empty before.
    QString clickedPathComponent() const { return _clicked; }

    void setDelegate(WQPathControlDelegate *delegate) { _delegate = delegate; }
    // Called after a component was clicked or chosen.
    void setAction(std::function<void()> action) { _action = std::move(action); }

    // The folder's components from the root: "/", "/home", "/home/user", ...
    QStringList componentPaths() const;
    // A click on component index (0 = the root).
    void clickComponent(int index);
    // The pop-up menu as it will show, after the delegate saw it; owned by
    // the caller. Its actions carry the component path as data ("Choose…"
    // carries none).
    QMenu *makePopUpMenu();
    // Runs "Choose…": the open panel set up by the delegate, and the chosen
    // folder as the clicked component.
    void choose();

private:
    void rebuild();
    void fire(const QString &path);

    QString _url;
    QString _clicked;
    WQPathControlDelegate *_delegate = nullptr;
    std::function<void()> _action;
    QHBoxLayout *_row = nullptr;
    QToolButton *_menuButton = nullptr;
    QList<QToolButton *> _buttons;
};
