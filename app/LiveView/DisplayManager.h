#pragma once
// The video grid: sixteen video tiles, the layout in force (1, 4, 6, 8, 9 or 16
// positions), the selected tile, the one-tile ("exclusive") view and full
// screen. It knows nothing of players: its users bind a player to a tile by
// asking for the tile at an index.
//
// DisplayManager lays out the square layouts; WQDisplayManager, the grid every
// screen uses, adds the two split layouts and follows its own size.
//
// Layout rectangles are computed in the grid's own coordinates with the origin
// at the bottom left (DisplayLayout.h) and turned into widget geometry when the
// tiles are placed. GUI thread only.
#include <QRect>
#include <QWidget>
#include <array>

#include "LiveView/DisplayLayout.h"

class OpenDisplay;
class TileCanvas;

class DisplayManagerDelegate {
public:
    virtual ~DisplayManagerDelegate() = default;
    // The selected tile changed; sent only when the two differ, before the
    // tiles' selection marks are updated.
    virtual void selectChangeFrom(int /*previous*/, int /*current*/) {}
};

class DisplayManager : public QWidget {
public:
    explicit DisplayManager(const QRect &frame, QWidget *parent = nullptr);
    ~DisplayManager() override;

    void allocDisplays();
    // The tile at an index 0 to 15 (null outside).
    OpenDisplay *displayAtChannel(int index) const;
    int currentSelected() const { return static_cast<int>(_curSelected); }
    // The number of positions shown. (Hides QWidget::layout, which the grid
    // does not use: tiles are placed by hand.)
    int layout() const { return _curLayout; }
    void setLayout(int layout);
    void setMaxDisplayNum(int count);
    int maxDisplayNum() const { return static_cast<int>(_maxDisplayNum); }
    int startIndex() const { return _startIndex; }
    bool isFullScreen() const { return _isFullScreen; }
    bool isExclusiveMode() const { return _isExclusiveMode; }

    // The border rectangle in force: full-screen or normal.
    WQRect displayBorder() const;
    void calcFullScreenBorder();
    virtual void reshape();
    virtual void updateDisplayArea();
    void updateDisplays();
    void removeDisplays();
    void insertDisplays();
    void updateCurrentSelectFrom(int from, int to);
    void changeSelectedToChannel(int index);
    void exclusiveMode(bool exclusive);
    // Toggles full screen (the argument is not used).
    void fullScreen(bool ignored);
    void nextGroup();
    void previousGroup();
    static bool isDoubleClicked(int clickCount) { return clickCount % 2 == 0; }

    // A press at a point of the widget (Qt coordinates, origin top left) with
    // the click count of the press (1 single, 2 double, ...).
    void mouseDown(const QPointF &point, int clickCount);
    // A key press; only Escape does something.
    void keyDown(int key);

    void setDelegate(DisplayManagerDelegate *delegate) { _delegate = delegate; }
    DisplayManagerDelegate *delegate() const { return _delegate; }

    // The area of a position in the grid's own coordinates (tests, users).
    WQRect displayArea(int position) const;
    // The same as widget geometry (origin top left).
    QRect widgetRect(const WQRect &area) const;
    // The one surface that draws every tile (null without OpenGL).
    TileCanvas *canvas() const { return _canvas; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

    std::array<OpenDisplay *, kWQMaxDisplays> _displays{};
    WQDisplayAreas _dispArea{};
    WQRect _fullScreenBorder;
    WQRect _normalBorder;
    unsigned _maxDisplayNum = kWQMaxDisplays;
    unsigned _curSelected = 0;
    bool _isFullScreen = false;
    bool _isExclusiveMode = false;
    int _curLayout = 16;
    int _startIndex = 0;
    DisplayManagerDelegate *_delegate = nullptr;

private:
    void enterFullScreen();
    void leaveFullScreen();

    TileCanvas *_canvas = nullptr;   // under the tiles, covering the grid
    QRect _savedGeometry;   // the grid's place in its window while full screen
    int _clickCount = 0;    // click count of the press being handled
};

class WQDisplayManager : public DisplayManager {
public:
    explicit WQDisplayManager(const QRect &frame, QWidget *parent = nullptr);

    // Square and split layouts; does not recompute the full-screen border.
    void updateDisplayArea() override;
    void reshape() override;

protected:
    // Any change of the grid's size lays the tiles out again.
    void resizeEvent(QResizeEvent *event) override;
};
