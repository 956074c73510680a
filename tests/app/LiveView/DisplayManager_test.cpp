// The video grid as a widget: which tiles are shown where for each layout,
// the selection and its delegate, the one-tile view on double clicks, full
// screen and Escape.
#include "LiveView/DisplayManager.h"
#include "LiveTestEnv.h"

#include "NotificationCenter.h"
#include "Notifications.h"
#include "OpenDisplay.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

struct RecordingDelegate : DisplayManagerDelegate {
    std::vector<std::pair<int, int>> changes;
    DisplayManager *grid = nullptr;
    std::vector<bool> markOfNewTileAtCall;
    void selectChangeFrom(int from, int to) override
    {
        changes.emplace_back(from, to);
        // Sent before the marks are updated.
        markOfNewTileAtCall.push_back(grid->displayAtChannel(to)->isSelected());
    }
};

class GridTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        livetest::App();
        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        grid = new WQDisplayManager(QRect(0, 0, 800, 600), window.get());
        delegate.grid = grid;
        grid->setDelegate(&delegate);
        window->show();
        observer = WQNotificationCenter::defaultCenter().addObserver(
            WQNotificationName::WindowDidResize, this, [this](const WQNotification &) { ++resizePosts; });
    }
    void TearDown() override
    {
        WQNotificationCenter::defaultCenter().removeObserver(observer);
        window.reset();
    }

    // Shown tiles in index order.
    std::vector<int> Shown() const
    {
        std::vector<int> shown;
        for (int i = 0; i < 16; ++i) {
            if (grid->displayAtChannel(i)->isVisibleTo(grid)) shown.push_back(i);
        }
        return shown;
    }

    // Widget centre of a layout position.
    QPointF Centre(int position) const
    {
        return QRectF(grid->widgetRect(grid->displayArea(position))).center();
    }

    void Press(QPointF at, bool doubleClick)
    {
        QMouseEvent e(doubleClick ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, at,
                      grid->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(grid, &e);
        QMouseEvent r(QEvent::MouseButtonRelease, at, grid->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
        QApplication::sendEvent(grid, &r);
    }

    std::unique_ptr<QWidget> window;
    WQDisplayManager *grid = nullptr;
    RecordingDelegate delegate;
    WQObserverId observer = 0;
    int resizePosts = 0;
};

TEST_F(GridTest, NewGridShowsSixteenTilesWithTileZeroSelected)
{
    EXPECT_EQ(16, grid->layout());
    EXPECT_EQ(0, grid->currentSelected());
    EXPECT_EQ(16u, Shown().size());
    EXPECT_TRUE(grid->displayAtChannel(0)->isSelected());
    EXPECT_FALSE(grid->displayAtChannel(1)->isSelected());
    EXPECT_FALSE(grid->isExclusiveMode());
    EXPECT_FALSE(grid->isFullScreen());
    EXPECT_EQ(nullptr, grid->displayAtChannel(16));
    EXPECT_EQ(nullptr, grid->displayAtChannel(-1));
    // Tile 0 top left, tile 15 bottom right, in widget coordinates.
    EXPECT_EQ(QRect(0, 0, 200, 150), grid->displayAtChannel(0)->geometry());
    EXPECT_EQ(QRect(600, 450, 200, 150), grid->displayAtChannel(15)->geometry());
}

// Every layout: the tiles shown and where, in widget coordinates (origin top
// left): the uncovered strip is along the right and top edges.
TEST_F(GridTest, EveryLayoutPlacesItsTiles)
{
    window->resize(1000, 750);
    grid->resize(1000, 750);
    struct Case {
        int layout;
        std::vector<QRect> tiles;
    };
    const Case cases[] = {
        {1, {{0, 0, 1000, 750}}},
        {4, {{0, 0, 500, 375}, {500, 0, 500, 375}, {0, 375, 500, 375}, {500, 375, 500, 375}}},
        {9, {{0, 0, 333, 250}, {333, 0, 333, 250}, {666, 0, 333, 250}, {0, 250, 333, 250},
             {333, 250, 333, 250}, {666, 250, 333, 250}, {0, 500, 333, 250}, {333, 500, 333, 250},
             {666, 500, 333, 250}}},
        {6, {{0, 0, 666, 500}, {666, 0, 333, 250}, {666, 250, 333, 250}, {0, 500, 333, 250},
             {333, 500, 333, 250}, {666, 500, 333, 250}}},
        {8, {{0, 2, 750, 561}, {750, 2, 250, 187}, {750, 189, 250, 187}, {750, 376, 250, 187},
             {0, 563, 250, 187}, {250, 563, 250, 187}, {500, 563, 250, 187}, {750, 563, 250, 187}}},
        {16, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.layout);
        grid->setLayout(c.layout);
        EXPECT_EQ(c.layout, grid->layout());
        std::vector<int> expected;
        for (int i = 0; i < c.layout; ++i) expected.push_back(i);
        EXPECT_EQ(expected, Shown());
        for (size_t i = 0; i < c.tiles.size(); ++i) {
            EXPECT_EQ(c.tiles[i], grid->displayAtChannel(int(i))->geometry()) << "tile " << i;
        }
    }
    // A change of the grid's size lays the tiles out again.
    grid->setLayout(4);
    grid->resize(400, 300);
    EXPECT_EQ(QRect(200, 150, 200, 150), grid->displayAtChannel(3)->geometry());
}

TEST_F(GridTest, LayoutChangeKeepsOrMovesTheSelection)
{
    grid->updateCurrentSelectFrom(0, 12);
    delegate.changes.clear();
    delegate.markOfNewTileAtCall.clear();
    grid->setLayout(4);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{12, 0}}), delegate.changes);
    EXPECT_EQ(std::vector<bool>{false}, delegate.markOfNewTileAtCall);
    EXPECT_EQ(0, grid->currentSelected());
    EXPECT_TRUE(grid->displayAtChannel(0)->isSelected());
    EXPECT_FALSE(grid->displayAtChannel(12)->isSelected());

    grid->setLayout(16);
    grid->updateCurrentSelectFrom(0, 2);
    delegate.changes.clear();
    grid->setLayout(4);
    EXPECT_TRUE(delegate.changes.empty());
    EXPECT_EQ(2, grid->currentSelected());
    EXPECT_TRUE(grid->displayAtChannel(2)->isSelected());
}

TEST_F(GridTest, DoubleClickShowsOneTileAndBack)
{
    grid->setLayout(4);
    Press(Centre(3), false);
    EXPECT_EQ(3, grid->currentSelected());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 3}}), delegate.changes);
    Press(Centre(3), true);
    EXPECT_TRUE(grid->isExclusiveMode());
    EXPECT_EQ(std::vector<int>{3}, Shown());
    EXPECT_EQ(QRect(0, 0, 800, 600), grid->displayAtChannel(3)->geometry());
    EXPECT_FALSE(grid->displayAtChannel(3)->isSelected());   // no mark in the one-tile view
    // A single press in the one-tile view changes nothing.
    Press(Centre(0), false);
    EXPECT_TRUE(grid->isExclusiveMode());
    EXPECT_EQ(3, grid->currentSelected());
    // A double click anywhere returns to the layout with tile 3 marked.
    Press(QPointF(10, 10), true);
    EXPECT_FALSE(grid->isExclusiveMode());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), Shown());
    EXPECT_TRUE(grid->displayAtChannel(3)->isSelected());
    EXPECT_EQ(3, grid->currentSelected());
}

TEST_F(GridTest, OnlyEvenClickCountsToggle)
{
    grid->setLayout(4);
    const QPointF at = Centre(1);
    grid->mouseDown(at, 1);
    EXPECT_FALSE(grid->isExclusiveMode());
    grid->mouseDown(at, 2);
    EXPECT_TRUE(grid->isExclusiveMode());
    grid->mouseDown(at, 3);
    EXPECT_TRUE(grid->isExclusiveMode());
    grid->mouseDown(at, 4);
    EXPECT_FALSE(grid->isExclusiveMode());
    EXPECT_EQ(1, grid->currentSelected());
    // A double click outside every position still shows the selected tile alone.
    grid->setLayout(8);
    grid->resize(801, 600);   // leaves a strip at the right
    grid->mouseDown(QPointF(800.5, 300), 2);
    EXPECT_TRUE(grid->isExclusiveMode());
    EXPECT_EQ(1, grid->currentSelected());
}

TEST_F(GridTest, ChoosingTheShownLayoutLeavesTheOneTileView)
{
    grid->setLayout(9);
    grid->mouseDown(Centre(5), 2);
    ASSERT_TRUE(grid->isExclusiveMode());
    delegate.changes.clear();
    grid->setLayout(9);
    EXPECT_FALSE(grid->isExclusiveMode());
    EXPECT_EQ(5, grid->currentSelected());
    EXPECT_TRUE(grid->displayAtChannel(5)->isSelected());
    EXPECT_TRUE(delegate.changes.empty());
    EXPECT_EQ(9u, Shown().size());
    // Another layout also leaves it, and the kept selection is marked.
    grid->mouseDown(Centre(5), 2);
    grid->setLayout(16);
    EXPECT_FALSE(grid->isExclusiveMode());
    EXPECT_TRUE(grid->displayAtChannel(5)->isSelected());
}

// Qt's offscreen platform has no OpenGL widgets; a full-screen window of GL
// tiles needs a real (or virtual) X display.
bool NoDisplay() { return QGuiApplication::platformName() == "offscreen"; }

TEST_F(GridTest, EscapeOnlyLeavesFullScreen)
{
    if (NoDisplay()) GTEST_SKIP() << "needs a display";
    // Outside full screen Escape does nothing (it must not enter full screen).
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(grid, &esc);
    EXPECT_FALSE(grid->isFullScreen());
    EXPECT_EQ(0, resizePosts);

    grid->fullScreen(true);
    EXPECT_TRUE(grid->isFullScreen());
    EXPECT_TRUE(grid->isWindow());
    EXPECT_EQ(0, resizePosts);
    livetest::Spin(50);
    // Other keys are ignored.
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QApplication::sendEvent(grid, &other);
    EXPECT_TRUE(grid->isFullScreen());

    QKeyEvent esc2(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(grid, &esc2);
    EXPECT_FALSE(grid->isFullScreen());
    EXPECT_FALSE(grid->isWindow());
    EXPECT_EQ(1, resizePosts);
    EXPECT_EQ(window.get(), grid->parentWidget());
    EXPECT_EQ(QRect(0, 0, 800, 600), grid->geometry());
    EXPECT_EQ(16u, Shown().size());
}

TEST_F(GridTest, FullScreenAndOneTileViewAreIndependent)
{
    if (NoDisplay()) GTEST_SKIP() << "needs a display";
    grid->setLayout(4);
    grid->mouseDown(Centre(2), 2);
    grid->fullScreen(false);   // the argument does not matter: it toggles
    EXPECT_TRUE(grid->isFullScreen());
    EXPECT_TRUE(grid->isExclusiveMode());
    grid->fullScreen(false);
    EXPECT_FALSE(grid->isFullScreen());
    EXPECT_TRUE(grid->isExclusiveMode());
    EXPECT_EQ(std::vector<int>{2}, Shown());
}

TEST_F(GridTest, PagingNeverAddressesATileBeyondTheLast)
{
    for (int layout : {1, 4, 6, 8, 9}) {
        SCOPED_TRACE(layout);
        grid->setLayout(16);
        grid->setLayout(layout);
        for (int step = 0; step < 20; ++step) {
            if (step % 3 == 2) {
                grid->previousGroup();
            } else {
                grid->nextGroup();
            }
            const std::vector<int> shown = Shown();
            ASSERT_EQ(size_t(layout), shown.size());
            EXPECT_EQ(grid->startIndex(), shown.front());
            EXPECT_LE(shown.back(), 15);
            EXPECT_EQ(grid->startIndex(), grid->currentSelected());
        }
    }
    // With all sixteen tiles shown there is nothing to page.
    grid->setLayout(16);
    grid->nextGroup();
    EXPECT_EQ(0, grid->startIndex());
}

}  // namespace
