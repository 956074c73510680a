/*
 * Shows the folder in _url as a row of buttons, one per component, placed in front of the menu
 * button. A button click, or a component picked from the pop-up menu, goes through fire, which
 * records the path as the clicked component and runs the action. The menu entry without data opens
 * the panel through choose instead. Component paths are worked out from _url again on each use, so
 * no list is cached between calls.
 */
#include "WQPathControl.h"

#include <QAction>
#include <QDir>
#include <QHBoxLayout>
#include <QMenu>
#include <QStyle>
#include <QToolButton>

#include "Localization.h"

WQPathControl::WQPathControl(QWidget *parent) : QWidget(parent) {
    _row = new QHBoxLayout(this);
    _row->setContentsMargins(0, 0, 0, 0);
    _row->setSpacing(0);
    _menuButton = new QToolButton(this);
    _menuButton->setObjectName("pathMenuButton");
    _menuButton->setArrowType(Qt::DownArrow);
    _menuButton->setAutoRaise(true);
    connect(_menuButton, &QToolButton::clicked, this, [this] {
        QMenu *menu = makePopUpMenu();
        QAction *picked = menu->exec(_menuButton->mapToGlobal(QPoint(0, _menuButton->height())));
        QString path = picked ? picked->data().toString() : QString();
        // Only "Choose…" carries no data. Separators are excluded, and component entries always
        // carry their path.
        const bool chooseItem = picked && !picked->isSeparator() && !picked->data().isValid();
        // The picked action belongs to the menu, so its data is read above before the menu is
        // deleted.
        delete menu;
        if (chooseItem)
            choose();
        else if (!path.isEmpty())
            fire(path);
    });
    _row->addWidget(_menuButton);
    _row->addStretch(1);
}

QStringList WQPathControl::componentPaths() const {
    QStringList paths;
    if (_url.isEmpty()) return paths;
    // cleanPath folds doubled slashes and "..": "/home//user/../Record" gives "/", "/home",
    // "/home/Record".
    const QString clean = QDir::cleanPath(_url);
    paths << "/";
    const QStringList parts = clean.split('/', Qt::SkipEmptyParts);
    QString sofar;
    for (const QString &part : parts) {
        sofar += "/" + part;
        paths << sofar;
    }
    return paths;
}

void WQPathControl::setURL(const QString &path) {
    _url = path;
    rebuild();
}

void WQPathControl::rebuild() {
    // Each rebuild deletes every old component button first, so a shorter path leaves no stale
    // ones behind.
    for (QToolButton *b : _buttons) delete b;
    _buttons.clear();
    const QStringList paths = componentPaths();
    for (int i = 0; i < paths.size(); ++i) {
        auto *button = new QToolButton(this);
        const QString name = i == 0 ? QStringLiteral("/") : paths[i].section('/', -1);
        // For "/home/Record" the buttons read "/", "home ›" and "Record". Only the last one gets
        // the folder icon.
        button->setText(i == 0 || i == paths.size() - 1 ? name : name + QString::fromUtf8(" ›"));
        button->setAutoRaise(true);
        button->setToolTip(paths[i]);
        if (i == paths.size() - 1) button->setIcon(style()->standardIcon(QStyle::SP_DirIcon));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        connect(button, &QToolButton::clicked, this, [this, i] { clickComponent(i); });
        // Inserting at the running count keeps the buttons in path order, ahead of the menu button
        // and the stretch.
        _row->insertWidget(_buttons.size(), button);
        _buttons.push_back(button);
    }
}

void WQPathControl::clickComponent(int index) {
    const QStringList paths = componentPaths();
    // The index was fixed when the buttons were built, so it is checked against the paths as they
    // are now.
    if (index < 0 || index >= paths.size()) return;
    fire(paths[index]);
}

void WQPathControl::fire(const QString &path) {
    _clicked = path;
    if (_action) _action();
}

QMenu *WQPathControl::makePopUpMenu() {
    auto *menu = new QMenu;
    menu->addAction(WQLocalized("Choose") + QString::fromUtf8("…"));
    menu->addSeparator();
    const QStringList paths = componentPaths();
    // The deepest component comes first, right under the separator.
    for (int i = paths.size() - 1; i >= 0; --i) {
        QAction *item = menu->addAction(i == 0 ? QStringLiteral("/") : paths[i].section('/', -1));
        item->setData(paths[i]);
    }
    if (_delegate) _delegate->pathControlWillPopUpMenu(this, menu);
    return menu;
}

void WQPathControl::choose() {
    WQOpenPanelOptions options;
    options.directory = _url;
    if (_delegate) _delegate->pathControlWillDisplayOpenPanel(this, options);
    // A cancelled panel fires nothing and leaves the clicked component unchanged.
    if (std::optional<QString> chosen = WQOpenPanel::run(options, this)) fire(*chosen);
}
