/*
 * Manages sixteen tile widgets over a black background. The constructor creates every tile hidden,
 * and each change of layout, page, one-tile view or full screen ends in updateDisplays.
 * updateDisplays hides every tile, then shows only the tiles of the current page at the rectangles
 * of the current layout. Rectangles come from DisplayLayout in bottom-left coordinates, and
 * widgetRect flips them into Qt geometry. The selection lives in _curSelected and is told to the
 * delegate before the tiles' marks change. Mouse presses become click counts, and an even count
 * toggles the one-tile view.
 */
#include "LiveView/DisplayManager.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <cstdio>

#include "NotificationCenter.h"
#include "Notifications.h"
#include "OpenDisplay.h"
#include "TileCanvas.h"

DisplayManager::DisplayManager(const QRect &frame, QWidget *parent) : QWidget(parent)
{
    setGeometry(frame);
    setFocusPolicy(Qt::ClickFocus);
    _maxDisplayNum = kWQMaxDisplays;
    _curLayout = 16;
    _curSelected = 0;
    _startIndex = 0;
    _isFullScreen = false;
    _isExclusiveMode = false;
    _normalBorder = WQRect{0, 0, float(frame.width()), float(frame.height())};
    // Computed before any layout, so displayBorder has a valid rectangle in either mode.
    calcFullScreenBorder();
    // All sixteen tiles are drawn in one pass by one surface under them.
    if (TileCanvas::openGLUsable()) {
        _canvas = new TileCanvas(this);
        _canvas->setGeometry(rect());
    }
    // The tiles must exist before updateDisplayArea, which dereferences every entry of _displays,
    // and before tile 0 is marked.
    allocDisplays();
    // Called from the constructor, this always runs DisplayManager's own version, even for a
    // WQDisplayManager, so only square layouts are placed here.
    updateDisplayArea();
    _displays[0]->setSelected(true);
}

DisplayManager::~DisplayManager() = default;   // the tiles are child widgets

void DisplayManager::allocDisplays()
{
    for (int i = 0; i < kWQMaxDisplays; ++i) {
        auto *tile = new OpenDisplay(QRect(), this);
        // Names and index labels are one-based: tile 0 is "display1" with index "1".
        tile->setObjectName(QStringLiteral("display%1").arg(i + 1));
        // Clicks belong to the grid, whichever tile they land on.
        tile->setAttribute(Qt::WA_TransparentForMouseEvents);
        tile->setIndex(QString::number(i + 1));
        tile->hide();
        // Without OpenGL no canvas exists, and the tiles are registered nowhere.
        if (_canvas) _canvas->addTile(tile);
        _displays[i] = tile;
    }
}

OpenDisplay *DisplayManager::displayAtChannel(int index) const
{
    return index >= 0 && index < kWQMaxDisplays ? _displays[index] : nullptr;
}

void DisplayManager::setLayout(int layout)
{
    // Layouts at or above the tile limit are clamped to it: with _maxDisplayNum 16, setLayout(25)
    // becomes 16. A negative layout casts to a huge unsigned value and is clamped the same way.
    const unsigned effective =
        static_cast<unsigned>(layout) < _maxDisplayNum ? static_cast<unsigned>(layout) : _maxDisplayNum;
    if (static_cast<int>(effective) == _curLayout) {
        // A second press of the layout shown leaves the one-tile view.
        exclusiveMode(false);
        return;
    }
    // The selection is kept when it falls inside the new layout's positions, otherwise it moves to
    // tile 0. For example, selected 5 with layout 4 gives 0, and selected 2 gives 2.
    const int target = static_cast<int>(_curSelected) < layout ? static_cast<int>(_curSelected) : 0;
    updateCurrentSelectFrom(static_cast<int>(_curSelected), target);
    // Any new layout restarts paging at the first tile.
    _startIndex = 0;
    _curLayout = static_cast<int>(effective);
    // A layout change also leaves the one-tile view. The mark is set here because
    // updateCurrentSelectFrom did not set it while the view was exclusive.
    if (_isExclusiveMode) {
        _isExclusiveMode = false;
        _displays[_curSelected]->setSelected(true);
    }
    calcFullScreenBorder();
    updateDisplayArea();
}

void DisplayManager::setMaxDisplayNum(int count)
{
    // Clamped to 0..16. nextGroup and previousGroup return early on 0, so the modulo in paging
    // never divides by zero.
    _maxDisplayNum = count < 0 ? 0u : (count > kWQMaxDisplays ? unsigned(kWQMaxDisplays) : unsigned(count));
}

WQRect DisplayManager::displayBorder() const { return _isFullScreen ? _fullScreenBorder : _normalBorder; }

void DisplayManager::calcFullScreenBorder()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    // Without a primary screen, the widget's own size is used.
    const QSize size = screen ? screen->geometry().size() : QSize(width(), height());
    _fullScreenBorder = WQRect{0, 0, float(size.width()), float(size.height())};
}

void DisplayManager::reshape()
{
    // Only the normal border follows the widget's size; the full-screen border follows the screen.
    _normalBorder = WQRect{0, 0, float(width()), float(height())};
    updateDisplayArea();
}

void DisplayManager::updateDisplayArea()
{
    // The result is ignored. For layouts 6 and 8 this leaves _dispArea as it was, because the
    // square function changes nothing on false.
    WQSquareLayoutAreas(_curLayout, displayBorder(), _dispArea);
    calcFullScreenBorder();
    updateDisplays();
}

void DisplayManager::updateDisplays()
{
    // Hiding every tile first keeps tiles of a previous page or layout from staying visible.
    removeDisplays();
    insertDisplays();
}

void DisplayManager::removeDisplays()
{
    for (OpenDisplay *tile : _displays) {
        tile->setDisplayArea(QRect());
        tile->hide();
    }
}

void DisplayManager::insertDisplays()
{
    // The one-tile view shows only the selected tile, stretched over the whole border in force.
    if (_isExclusiveMode) {
        OpenDisplay *tile = _displays[_curSelected];
        tile->setDisplayArea(widgetRect(displayBorder()));
        tile->show();
        return;
    }
    for (int p = 0; p < _curLayout && p < kWQMaxDisplays; ++p) {
        // Page start plus position: with _startIndex 12 and layout 4, positions 0–3 show tiles
        // 12–15.
        const int index = _startIndex + p;
        if (index < 0 || index >= kWQMaxDisplays) break;   // never beyond the last tile
        _displays[index]->setDisplayArea(widgetRect(_dispArea[p]));
        _displays[index]->show();
    }
}

void DisplayManager::updateCurrentSelectFrom(int from, int to)
{
    // An out-of-range target is ignored entirely, so neither the delegate nor any mark changes.
    if (to < 0 || to >= kWQMaxDisplays) return;
    if (from != to && _delegate) _delegate->selectChangeFrom(from, to);
    // Every mark is cleared, not only the previous one, so no stale mark can survive.
    for (OpenDisplay *tile : _displays) tile->setSelected(false);
    _curSelected = static_cast<unsigned>(to);
    if (!_isExclusiveMode) _displays[to]->setSelected(true);
}

void DisplayManager::changeSelectedToChannel(int index)
{
    // Only positions inside the current layout are accepted here. updateCurrentSelectFrom, by
    // contrast, takes any tile from 0 to 15.
    if (index < 0 || index == static_cast<int>(_curSelected) || index >= _curLayout || index >= kWQMaxDisplays) return;
    if (_delegate) _delegate->selectChangeFrom(static_cast<int>(_curSelected), index);
    _displays[_curSelected]->setSelected(false);
    _curSelected = static_cast<unsigned>(index);
    if (!_isExclusiveMode) _displays[index]->setSelected(true);
}

void DisplayManager::exclusiveMode(bool exclusive)
{
    // Repeating the current mode does nothing, which keeps the mark from being toggled twice.
    if (exclusive == _isExclusiveMode) return;
    // The one-tile view shows no selection mark; the grid shows it again.
    _displays[_curSelected]->setSelected(!exclusive);
    _isExclusiveMode = exclusive;
    updateDisplays();
}

void DisplayManager::fullScreen(bool)
{
    // The toggle reads the widget's own state, whatever the caller passes.
    if (_isFullScreen) {
        leaveFullScreen();
    } else {
        enterFullScreen();
    }
}

void DisplayManager::enterFullScreen()
{
    _isFullScreen = true;
    // Saved while still a child, so leaving full screen can put the grid back at the same place in
    // its parent.
    _savedGeometry = geometry();
    // The grid leaves its window and covers the screen on its own; its size
    // change lays the tiles out inside the full-screen border.
    setWindowFlag(Qt::Window, true);
    // Without a window manager nobody honours the full-screen request: the
    // window is given the screen's whole area itself, the same area the
    // tiles are laid out for.
    if (QScreen *screen = QGuiApplication::primaryScreen()) setGeometry(screen->geometry());
    showFullScreen();
    activateWindow();
    setFocus(Qt::OtherFocusReason);
    // The border in force is now the full-screen one, so the tiles are laid out again for it.
    updateDisplayArea();
}

void DisplayManager::leaveFullScreen()
{
    _isFullScreen = false;
    setWindowFlag(Qt::Window, false);
    // Changing the window flags re-parents the widget and hides it, so it is placed back at its
    // saved rectangle and shown again.
    setGeometry(_savedGeometry);
    show();
    updateDisplayArea();
    // The window's views put their frames back.
    WQNotificationCenter::defaultCenter().post(WQNotificationName::WindowDidResize);
}

void DisplayManager::nextGroup()
{
    const int max = static_cast<int>(_maxDisplayNum);
    if (max <= 0) return;
    if (_isExclusiveMode) {
        // In the one-tile view, paging moves the selection by one tile and wraps: with max 16,
        // tile 15 goes to 0.
        updateCurrentSelectFrom(static_cast<int>(_curSelected), (static_cast<int>(_curSelected) + 1) % max);
        updateDisplays();
        return;
    }
    // When the layout already shows every tile, there is nothing to page.
    if (_curLayout == max) return;
    _startIndex = WQNextGroupStart(_startIndex, _curLayout, max);
    // The selection follows the page to its first tile.
    updateCurrentSelectFrom(static_cast<int>(_curSelected), _startIndex);
    updateDisplayArea();
}

void DisplayManager::previousGroup()
{
    const int max = static_cast<int>(_maxDisplayNum);
    if (max <= 0) return;
    if (_isExclusiveMode) {
        const int cur = static_cast<int>(_curSelected);
        // Wraps backwards: tile 0 goes to max − 1.
        updateCurrentSelectFrom(cur, cur == 0 ? max - 1 : cur - 1);
        updateDisplays();
        return;
    }
    if (_curLayout == max) return;
    printf("pre, previousGroup: _start index: %d\n", _startIndex - (_curLayout == 9 ? 8 : _curLayout));
    _startIndex = WQPreviousGroupStart(_startIndex, _curLayout, max);
    printf("post: previousGroup: _start index: %d\n", _startIndex);
    fflush(stdout);
    updateCurrentSelectFrom(static_cast<int>(_curSelected), _startIndex);
    updateDisplayArea();
}

WQRect DisplayManager::displayArea(int position) const
{
    return position >= 0 && position < kWQMaxDisplays ? _dispArea[position] : WQRect{};
}

QRect DisplayManager::widgetRect(const WQRect &area) const
{
    // Bottom-left origin, y upward → top-left origin, y downward.
    const int h = height();
    // Example: with height 600, an area at y 0 and height 150 has its top at 450, so the bottom
    // row in grid coordinates stays the bottom row on screen.
    return QRect(int(area.x), int(h - area.y - area.height), int(area.width), int(area.height));
}

void DisplayManager::mouseDown(const QPointF &point, int clickCount)
{
    if (_isExclusiveMode) {
        if (isDoubleClicked(clickCount)) exclusiveMode(false);
        return;
    }
    const float x = float(point.x());
    // Flips y into grid coordinates so that the hit test matches the rectangles placed by
    // widgetRect.
    const float y = float(height() - point.y());
    for (int p = 0; p < _curLayout && p < kWQMaxDisplays; ++p) {
        if (!WQRectContainsPoint(_dispArea[p], x, y)) continue;
        const int tile = _startIndex + p;
        // A press on the tile already selected changes nothing, but the loop still stops at the
        // first rectangle hit.
        if (tile >= 0 && tile < kWQMaxDisplays && tile != static_cast<int>(_curSelected)) {
            updateCurrentSelectFrom(static_cast<int>(_curSelected), tile);
        }
        break;
    }
    // A double click enters the one-tile view with the selected tile, including a click that
    // missed every rectangle.
    if (isDoubleClicked(clickCount)) exclusiveMode(true);
}

void DisplayManager::keyDown(int key)
{
    // Escape leaves full screen; outside full screen it must not enter it.
    if (key == Qt::Key_Escape && _isFullScreen) fullScreen(false);
}

void DisplayManager::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Black shows wherever no tile or canvas covers the grid.
    p.fillRect(rect(), Qt::black);
}

void DisplayManager::mousePressEvent(QMouseEvent *event)
{
    // Only the left button selects; other buttons get the default handling.
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // A press that follows a double click starts a new pair: its count is odd.
    _clickCount = 1;
    mouseDown(event->position(), _clickCount);
}

void DisplayManager::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
    _clickCount = 2;
    mouseDown(event->position(), _clickCount);
}

void DisplayManager::mouseReleaseEvent(QMouseEvent *) {}

void DisplayManager::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The canvas is kept the size of the whole grid; the tiles themselves are placed by
    // updateDisplayArea.
    if (_canvas) _canvas->setGeometry(rect());
}

void DisplayManager::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Back from another view: draw the tiles again at once.
    if (_canvas) _canvas->redraw();
}

// Ignored moves propagate to the parent widget.
void DisplayManager::mouseMoveEvent(QMouseEvent *event) { event->ignore(); }

void DisplayManager::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        keyDown(Qt::Key_Escape);
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---------------------------------------------------------------- WQDisplayManager

WQDisplayManager::WQDisplayManager(const QRect &frame, QWidget *parent) : DisplayManager(frame, parent)
{
    // The base constructor laid the tiles out with its own rule; lay them out
    // again with the split layouts known.
    updateDisplayArea();
}

void WQDisplayManager::updateDisplayArea()
{
    // Layouts above 16, and any layout neither function knows, leave _dispArea unchanged, because
    // both functions return false without writing.
    if (_curLayout <= kWQMaxDisplays) WQLayoutAreas(_curLayout, displayBorder(), _dispArea);
    updateDisplays();
}

// The base reshape ends in the virtual updateDisplayArea, so it reaches the split-aware version
// above.
void WQDisplayManager::reshape() { DisplayManager::reshape(); }

void WQDisplayManager::resizeEvent(QResizeEvent *event)
{
    DisplayManager::resizeEvent(event);
    // Every resize recomputes the normal border from the new size and places the tiles again.
    reshape();
}
