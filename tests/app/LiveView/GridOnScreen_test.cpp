// The grid as the X server sees it: the tiles' drawing surface is a native
// window of its own over the grid. Clicks made with the server's input
// extension (as a mouse makes them) pass through it to the grid, and what
// the server shows in the grid's place is what the surface renders.
//
// These read and move the real pointer and screen of the display, so they
// run alone (no other test's window may lie on top).
#include "LiveView/DisplayManager.h"
#include "LiveTestEnv.h"

#include "OpenDisplay.h"
#include "TileCanvas.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWindow>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int kPatienceMs = 30000;

// The input extension's client side, loaded at run time (only its shared
// library is installed, not its headers).
class FakeInput {
public:
    FakeInput()
    {
        x11_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        xtst_ = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!x11_ || !xtst_) return;
        open_ = reinterpret_cast<OpenFn>(dlsym(x11_, "XOpenDisplay"));
        close_ = reinterpret_cast<CloseFn>(dlsym(x11_, "XCloseDisplay"));
        sync_ = reinterpret_cast<SyncFn>(dlsym(x11_, "XSync"));
        motion_ = reinterpret_cast<MotionFn>(dlsym(xtst_, "XTestFakeMotionEvent"));
        button_ = reinterpret_cast<ButtonFn>(dlsym(xtst_, "XTestFakeButtonEvent"));
        if (open_ && close_ && sync_ && motion_ && button_) display_ = open_(nullptr);
    }
    ~FakeInput()
    {
        if (display_) close_(display_);
        if (xtst_) dlclose(xtst_);
        if (x11_) dlclose(x11_);
    }
    bool ok() const { return display_ != nullptr; }
    void click(QPoint global, int times = 1)
    {
        motion_(display_, -1, global.x(), global.y(), 0);
        for (int i = 0; i < times; ++i) {
            button_(display_, 1, 1, 0);
            button_(display_, 1, 0, 0);
        }
        sync_(display_, 0);
    }

private:
    using OpenFn = void *(*)(const char *);
    using CloseFn = int (*)(void *);
    using SyncFn = int (*)(void *, int);
    using MotionFn = int (*)(void *, int, int, int, unsigned long);
    using ButtonFn = int (*)(void *, unsigned, int, unsigned long);
    void *x11_ = nullptr, *xtst_ = nullptr, *display_ = nullptr;
    OpenFn open_ = nullptr;
    CloseFn close_ = nullptr;
    SyncFn sync_ = nullptr;
    MotionFn motion_ = nullptr;
    ButtonFn button_ = nullptr;
};

// A picture of four flat quadrants, packed YUYV.
std::vector<uint8_t> Quadrants(int w, int h)
{
    const uint8_t colours[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};   // Y U V
    std::vector<uint8_t> p(size_t(w) * 2 * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            const uint8_t *c = colours[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)];
            uint8_t *o = &p[(size_t(y) * w + x) * 2];
            o[0] = c[0], o[1] = c[1], o[2] = c[0], o[3] = c[2];
        }
    return p;
}

class GridOnScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        livetest::App();
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display (xvfb-run)";
        window = std::make_unique<QWidget>();
        window->setGeometry(0, 0, 1282, 722);
        grid = new WQDisplayManager(QRect(0, 0, 1282, 722), window.get());
        window->show();
        window->raise();
        ASSERT_TRUE(livetest::WaitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); },
                                      kPatienceMs));
        if (!grid->canvas()) GTEST_SKIP() << "no OpenGL on this display";
        livetest::Spin(200);
    }
    void TearDown() override { window.reset(); }

    QPoint tileCentre(int tile) const
    {
        OpenDisplay *d = grid->displayAtChannel(tile);
        return d->mapToGlobal(QPoint(d->width() / 2, d->height() / 2));
    }

    std::unique_ptr<QWidget> window;
    WQDisplayManager *grid = nullptr;
};

TEST_F(GridOnScreen, ClicksPassThroughTheSurfaceToTheGrid)
{
    FakeInput input;
    if (!input.ok()) GTEST_SKIP() << "no X input extension library";
    ASSERT_EQ(grid->currentSelected(), 0);

    // One click selects the tile under it.
    input.click(tileCentre(5));
    EXPECT_TRUE(livetest::WaitFor([&] { return grid->currentSelected() == 5; }, kPatienceMs))
        << "selected " << grid->currentSelected();
    EXPECT_TRUE(grid->displayAtChannel(5)->isSelected());
    EXPECT_FALSE(grid->displayAtChannel(0)->isSelected());

    // A double click shows that tile alone.
    livetest::Spin(600);   // not part of the first click's double click
    input.click(tileCentre(5), 2);
    EXPECT_TRUE(livetest::WaitFor([&] { return grid->isExclusiveMode(); }, kPatienceMs));
}

TEST_F(GridOnScreen, TheScreenShowsWhatTheSurfaceRenders)
{
    // A picture in one tile, a title in another, the selection in a third.
    const std::vector<uint8_t> picture = Quadrants(352, 288);
    OpenDisplay *shown = grid->displayAtChannel(2);
    shown->resizeTexture(352, 288);
    shown->displayYUV422(picture.data(), 352, 288);
    grid->displayAtChannel(7)->setTitle("Connecting");
    grid->displayAtChannel(9)->setSelected(true);
    ASSERT_TRUE(livetest::WaitFor([&] { return shown->picturesShown() > 0; }, kPatienceMs));
    livetest::Spin(300);

    const QImage rendered = grid->canvas()->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    livetest::Spin(300);   // the repaint the grab asks for is on screen too
    const QPoint at = grid->mapTo(window.get(), QPoint(0, 0));
    const QImage screen = window->screen()
                              ->grabWindow(window->winId(), at.x(), at.y(), grid->width(), grid->height())
                              .toImage()
                              .convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(screen.size(), rendered.size());
    int differ = 0;
    for (int y = 0; y < screen.height(); ++y)
        for (int x = 0; x < screen.width(); ++x) {
            const QRgb a = screen.pixel(x, y), b = rendered.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) > 2 || std::abs(qGreen(a) - qGreen(b)) > 2 ||
                std::abs(qBlue(a) - qBlue(b)) > 2)
                ++differ;
        }
    EXPECT_EQ(differ, 0) << "of " << screen.width() * screen.height() << " pixels";
    // And the picture is there, not a black grid on both sides.
    const QRect tile = shown->geometry();
    EXPECT_NE(screen.pixel(tile.x() + tile.width() / 4, tile.y() + tile.height() / 4), qRgb(0, 0, 0));
}

// Full screen takes the grid out of its window and back: the surface goes
// with it, and the picture is on screen in both places.
TEST_F(GridOnScreen, TheSurfaceFollowsTheGridToFullScreenAndBack)
{
    const std::vector<uint8_t> picture = Quadrants(352, 288);
    OpenDisplay *shown = grid->displayAtChannel(0);
    shown->resizeTexture(352, 288);
    shown->displayYUV422(picture.data(), 352, 288);
    // The top-left quadrant's colour, as the surface renders it.
    QRgb expected = 0;
    ASSERT_TRUE(livetest::WaitFor(
        [&] {
            const QImage r = grid->canvas()->grabFramebuffer();
            if (r.isNull()) return false;
            expected = r.pixel(shown->x() + shown->width() / 4, shown->y() + shown->height() / 4);
            return expected != qRgb(0, 0, 0);
        },
        kPatienceMs));
    auto onScreen = [&] {
        const QPoint at = shown->mapToGlobal(QPoint(shown->width() / 4, shown->height() / 4));
        const QImage px = window->screen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage();
        return px.isNull() ? QRgb(0) : px.pixel(0, 0);
    };
    auto near = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) <= 2 && std::abs(qGreen(a) - qGreen(b)) <= 2 &&
               std::abs(qBlue(a) - qBlue(b)) <= 2;
    };
    EXPECT_TRUE(livetest::WaitFor([&] { return near(onScreen(), expected); }, kPatienceMs)) << "in its window";

    grid->fullScreen(true);
    ASSERT_TRUE(grid->isFullScreen());
    EXPECT_TRUE(livetest::WaitFor([&] { return grid->windowHandle() && grid->windowHandle()->isExposed(); },
                                  kPatienceMs));
    EXPECT_TRUE(livetest::WaitFor([&] { return near(onScreen(), expected); }, kPatienceMs)) << "full screen";

    grid->fullScreen(false);
    EXPECT_TRUE(livetest::WaitFor([&] { return near(onScreen(), expected); }, kPatienceMs)) << "back in its window";
}

}  // namespace
