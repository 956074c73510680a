// The video tile rendered for real (OpenGL under Xvfb, Mesa's software
// renderer) and read back pixel by pixel: the picture's colours and
// orientation, the border, the overlays where they belong, and nothing after
// clear.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QImage>
#include <QOpenGLContext>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "OpenDisplay.h"
#include "StatusCodes.h"
#include "TextOverlay.h"

namespace {

QApplication &App() {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "OpenDisplay_test";
    static char *argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

struct Yuv {
    uint8_t y, u, v;
};
// BT.601 video range.
constexpr Yuv kRed{81, 90, 240}, kGreen{145, 54, 34}, kBlue{41, 240, 110}, kBlack{16, 128, 128};

// A packed YUYV picture of four quadrants: top left, top right, bottom left,
// bottom right.
std::vector<uint8_t> Quadrants(int w, int h, Yuv tl, Yuv tr, Yuv bl, Yuv br) {
    // Two bytes a pixel: its Y, then U for even pixels and V for odd ones.
    std::vector<uint8_t> p(size_t(w) * 2 * size_t(h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Yuv &c = y < h / 2 ? (x < w / 2 ? tl : tr) : (x < w / 2 ? bl : br);
            uint8_t *d = &p[(size_t(y) * w + x) * 2];
            d[0] = c.y;
            d[1] = x % 2 ? c.v : c.u;
        }
    }
    return p;
}

std::vector<uint8_t> Solid(int w, int h, Yuv c) { return Quadrants(w, h, c, c, c, c); }

bool Near(QColor c, int r, int g, int b, int tol = 12) {
    return std::abs(c.red() - r) <= tol && std::abs(c.green() - g) <= tol && std::abs(c.blue() - b) <= tol;
}

bool IsWhitish(QRgb p) { return qRed(p) > 180 && qGreen(p) > 180 && qBlue(p) > 180; }
bool IsReddish(QRgb p) { return qRed(p) > 180 && qGreen(p) < 80 && qBlue(p) < 80; }

constexpr int kW = 322, kH = 242;  // the picture fills 320 × 240 inside the border
const QRect kInside(1, 1, kW - 2, kH - 2);

// Pixels in an area, the border left out, that match.
int Count(const QImage &img, const QRect &area, const std::function<bool(QRgb)> &pred) {
    int n = 0;
    const QRect r = area.intersected(kInside);
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (pred(img.pixel(x, y))) ++n;
    return n;
}

// Pixels inside the border that are not pure black.
int CountLitInside(const QImage &img) {
    return Count(img, kInside, [](QRgb p) { return (p & 0xffffff) != 0; });
}

QSizeF TextSize(const QString &text, int pixelSize) {
    QFontMetricsF fm(TextOverlay::tileFont(pixelSize));
    return QSizeF(fm.horizontalAdvance(text), fm.height());
}

// Where an overlay's image lands when its top-left corner is at (x, y).
QRect OverlayRect(double x, double y, QSizeF text) {
    return QRect(int(x), int(y), int(text.width()) + 9, int(text.height()) + 5);
}

class OpenDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        tile = std::make_unique<OpenDisplay>(QRect(40, 40, kW, kH));
        tile->show();
        QElapsedTimer t;
        t.start();
        while (!tile->isVisible() && t.elapsed() < 3000) QApplication::processEvents();
        QImage probe = tile->grabFramebuffer();
        if (probe.isNull() || !tile->context() || !tile->context()->isValid())
            GTEST_SKIP() << "no OpenGL context on this display";
    }
    void TearDown() override { tile.reset(); }

    QImage Grab() {
        QApplication::processEvents();
        QImage img = tile->grabFramebuffer();
        EXPECT_EQ(img.size(), QSize(kW, kH));
        return img;
    }
    void ShowPicture(const std::vector<uint8_t> &p, int w, int h) {
        tile->resizeTexture(w, h);
        tile->displayYUV422(p.data(), w, h);
    }

    std::unique_ptr<OpenDisplay> tile;
};

TEST_F(OpenDisplayTest, PictureColoursAndOrientation) {
    ShowPicture(Quadrants(64, 48, kRed, kGreen, kBlue, kBlack), 64, 48);
    QImage img = Grab();
    // Quadrant centres: the first row of the picture at the top.
    EXPECT_TRUE(Near(img.pixelColor(81, 61), 255, 0, 0)) << img.pixelColor(81, 61).name().toStdString();
    EXPECT_TRUE(Near(img.pixelColor(241, 61), 0, 255, 0)) << img.pixelColor(241, 61).name().toStdString();
    EXPECT_TRUE(Near(img.pixelColor(81, 181), 0, 0, 255)) << img.pixelColor(81, 181).name().toStdString();
    EXPECT_TRUE(Near(img.pixelColor(241, 181), 0, 0, 0)) << img.pixelColor(241, 181).name().toStdString();
    // The picture reaches the border on every side.
    EXPECT_TRUE(Near(img.pixelColor(1, 1), 255, 0, 0));
    EXPECT_TRUE(Near(img.pixelColor(kW - 2, 1), 0, 255, 0));
    EXPECT_TRUE(Near(img.pixelColor(1, kH - 2), 0, 0, 255));
    // A one-pixel grey border all round.
    for (QPoint p : {QPoint(0, 0), QPoint(kW - 1, 0), QPoint(0, kH - 1), QPoint(kW - 1, kH - 1), QPoint(kW / 2, 0),
                     QPoint(0, kH / 2), QPoint(kW - 1, kH / 2), QPoint(kW / 2, kH - 1)}) {
        EXPECT_TRUE(Near(img.pixelColor(p), 204, 204, 204, 1)) << p.x() << "," << p.y();
    }
    EXPECT_FALSE(tile->isCleared());
}

TEST_F(OpenDisplayTest, SelectedBorderIsRed) {
    ShowPicture(Solid(32, 32, kBlue), 32, 32);
    tile->setSelected(true);
    QImage img = Grab();
    for (QPoint p : {QPoint(0, 0), QPoint(kW - 1, kH - 1), QPoint(kW / 2, 0), QPoint(0, kH / 2)}) {
        EXPECT_TRUE(Near(img.pixelColor(p), 255, 0, 0, 1)) << p.x() << "," << p.y();
    }
    EXPECT_TRUE(Near(img.pixelColor(kW / 2, kH / 2), 0, 0, 255));
    tile->setSelected(false);
    img = Grab();
    EXPECT_TRUE(Near(img.pixelColor(0, 0), 204, 204, 204, 1));
    EXPECT_TRUE(Near(img.pixelColor(kW - 1, kH / 2), 204, 204, 204, 1));
}

TEST_F(OpenDisplayTest, NoPictureBeforeItsSizeIsKnown) {
    std::vector<uint8_t> red = Solid(32, 32, kRed);
    tile->displayYUV422(red.data(), 32, 32);
    EXPECT_EQ(CountLitInside(Grab()), 0);
    tile->resizeTexture(32, 32);
    EXPECT_TRUE(Near(Grab().pixelColor(kW / 2, kH / 2), 255, 0, 0));
}

TEST_F(OpenDisplayTest, NewPictureSizeReplacesTheOld) {
    ShowPicture(Solid(64, 48, kRed), 64, 48);
    Grab();
    // An odd width too: the last pixel has no chroma pair of its own.
    ShowPicture(Quadrants(33, 16, kGreen, kGreen, kBlue, kBlue), 33, 16);
    QImage img = Grab();
    EXPECT_TRUE(Near(img.pixelColor(kW / 2, 30), 0, 255, 0));
    EXPECT_TRUE(Near(img.pixelColor(kW / 2, kH - 30), 0, 0, 255));
    EXPECT_TRUE(Near(img.pixelColor(kW - 3, 30), 0, 255, 0));
}

TEST_F(OpenDisplayTest, StatusTextTopLeftAndHiddenForReadyAndPlaying) {
    ShowPicture(Solid(32, 32, kRed), 32, 32);
    const QString text = QStringLiteral("Connect to server...");
    const QRect where = OverlayRect(5, 5, TextSize(text, OpenDisplay::kTitleFontSize));
    ASSERT_EQ(Count(Grab(), QRect(0, 0, kW, kH), IsWhitish), 0);

    tile->setTitle(text.toStdString());
    QImage img = Grab();
    EXPECT_GT(Count(img, where, IsWhitish), 20);
    EXPECT_EQ(Count(img, QRect(0, 0, kW, kH), IsWhitish), Count(img, where, IsWhitish)) << "text outside its place";
    // The text starts 4 pixels right of and 2 below the point (5, 5).
    EXPECT_EQ(Count(img, QRect(0, 0, kW, 7), IsWhitish), 0);
    EXPECT_EQ(Count(img, QRect(0, 0, 9, kH), IsWhitish), 0);

    for (const char *hidden : {"Playing", "Player Ready", ""}) {
        tile->setTitle(text.toStdString());
        tile->setTitle(DesString(hidden));
        EXPECT_EQ(Count(Grab(), QRect(0, 0, kW, kH), IsWhitish), 0) << hidden;
        EXPECT_TRUE(tile->title().isEmpty()) << hidden;
    }
}

TEST_F(OpenDisplayTest, DeviceNameBottomRightOnlyWithShowTitle) {
    ShowPicture(Solid(32, 32, kBlue), 32, 32);
    const std::string name = "192.168.1.10/CH3";
    const QSizeF size = TextSize(QString::fromStdString(name), OpenDisplay::kTitleFontSize);
    const QRect where = OverlayRect(kW - size.width() - 5, kH - size.height(), size);

    tile->setDeviceName(name);
    EXPECT_EQ(Count(Grab(), QRect(0, 0, kW, kH), IsWhitish), 0) << "shown although the title is off";

    tile->setShowTitle(true);
    QImage img = Grab();
    const int inPlace = Count(img, where, IsWhitish);
    EXPECT_GT(inPlace, 20);
    EXPECT_EQ(Count(img, QRect(0, 0, kW, kH), IsWhitish), inPlace);

    // The status text shows whatever the flag says.
    tile->setShowTitle(false);
    tile->setTitle("Connecting");
    img = Grab();
    EXPECT_EQ(Count(img, where, IsWhitish), 0);
    EXPECT_GT(Count(img, QRect(0, 0, kW / 2, kH / 3), IsWhitish), 10);

    tile->setShowTitle(true);
    tile->setDeviceName("");
    EXPECT_EQ(Count(Grab(), where, IsWhitish), 0);
}

TEST_F(OpenDisplayTest, TileNumberCentredOnlyOnAnEmptyTile) {
    tile->setIndex(QStringLiteral("7"));
    const QSizeF size = TextSize(QStringLiteral("7"), OpenDisplay::kIndexFontSize);
    const QRect where = OverlayRect(kW / 2.0 - size.width() / 2, kH / 2.0 - size.height() / 2, size);
    QImage img = Grab();
    const int inPlace = Count(img, where, IsWhitish);
    EXPECT_GT(inPlace, 40);  // 42-pixel type
    EXPECT_EQ(Count(img, QRect(0, 0, kW, kH), IsWhitish), inPlace);

    // Hidden while a status text exists.
    tile->setTitle("Connecting");
    EXPECT_EQ(Count(Grab(), where, IsWhitish), 0);
    // Hidden while a picture shows.
    tile->setTitle("");
    ShowPicture(Solid(32, 32, kBlue), 32, 32);
    EXPECT_EQ(Count(Grab(), where, IsWhitish), 0);
    // Back after clear.
    tile->clear();
    EXPECT_GT(Count(Grab(), where, IsWhitish), 40);
}

TEST_F(OpenDisplayTest, RecordingMarkerTopRightAlsoOnAClearedTile) {
    const QSizeF size = TextSize(OpenDisplay::recordText(), OpenDisplay::kRecordFontSize);
    const QRect where = OverlayRect(kW - size.width() - 5, 5, size);
    EXPECT_EQ(OpenDisplay::recordText().size(), 7);

    tile->setRecording(true);
    QImage img = Grab();
    const int inPlace = Count(img, where, IsReddish);
    EXPECT_GT(inPlace, 15);
    EXPECT_EQ(Count(img, QRect(1, 1, kW - 2, kH - 2), IsReddish), inPlace);

    ShowPicture(Solid(32, 32, kBlack), 32, 32);
    EXPECT_GT(Count(Grab(), where, IsReddish), 15);

    tile->setRecording(false);
    EXPECT_EQ(Count(Grab(), QRect(1, 1, kW - 2, kH - 2), IsReddish), 0);
}

TEST_F(OpenDisplayTest, ClearLeavesAnEmptyTile) {
    ShowPicture(Quadrants(64, 48, kRed, kGreen, kBlue, kBlack), 64, 48);
    tile->setTitle("Connecting");
    tile->setShowTitle(true);
    tile->setDeviceName("10.0.0.1/CH1");
    ASSERT_GT(CountLitInside(Grab()), 1000);

    tile->clear();
    QImage img = Grab();
    EXPECT_EQ(CountLitInside(img), 0);
    EXPECT_TRUE(Near(img.pixelColor(0, 0), 204, 204, 204, 1));
    EXPECT_TRUE(tile->isCleared());
    EXPECT_TRUE(tile->title().isEmpty());
    EXPECT_TRUE(tile->deviceName().isEmpty());
}

// A player thread hands pictures and texts over while the GUI thread paints,
// and never waits for the GUI thread: here the GUI thread is blocked on the
// player thread the whole time, which would deadlock a blocking hand-over.
TEST_F(OpenDisplayTest, PlayerThreadNeverWaitsForTheGuiThread) {
    const std::vector<uint8_t> red = Solid(64, 48, kRed), blue = Solid(64, 48, kBlue);
    auto run = [&] {
        tile->resizeTexture(64, 48);
        for (int i = 0; i < 200; ++i) {
            tile->displayYUV422((i % 2 ? red : blue).data(), 64, 48);
            tile->setTitle(i % 3 ? "Connecting" : "Playing");
            tile->setRecording(i % 2 == 0);
        }
        tile->setTitle("Playing");
        tile->setRecording(false);
    };
    std::future<void> done = std::async(std::launch::async, run);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    done.get();
    EXPECT_TRUE(Near(Grab().pixelColor(kW / 2, kH / 2), 255, 0, 0));

    // And while the GUI thread paints at the same time.
    std::thread player(run);
    for (int i = 0; i < 20; ++i) Grab();
    player.join();
    QImage img = Grab();
    EXPECT_TRUE(Near(img.pixelColor(kW / 2, kH / 2), 255, 0, 0));
    EXPECT_EQ(Count(img, QRect(0, 0, kW, kH), IsWhitish), 0);
    // The queued repaints run and end.
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
}

// A picture handed over from a player thread gets painted without anyone
// asking the tile on the GUI thread: the tile schedules its own repaint.
TEST_F(OpenDisplayTest, PictureFromAPlayerThreadIsPaintedByItself) {
    // The tile is drawn by the canvas it made for itself.
    ASSERT_NE(tile->surface(), nullptr);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 500) QApplication::processEvents();  // settle the first exposure
    const uint64_t before = tile->picturesShown();

    const std::vector<uint8_t> green = Solid(64, 48, kGreen);
    std::thread player([&] {
        tile->resizeTexture(64, 48);
        tile->displayYUV422(green.data(), 64, 48);
    });
    player.join();
    t.restart();
    while (tile->picturesShown() == before && t.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    const uint64_t painted = tile->picturesShown();
    EXPECT_GT(painted, before) << "no repaint after a picture came in";
}

// A picture handed over by reference is drawn exactly as the same bytes
// handed over as a copy (odd widths included, which the tile widens to whole
// texels), and the tile lets go of it once a newer one has been drawn, so
// the player can decode into it again.
TEST_F(OpenDisplayTest, SharedPictureIsDrawnAsTheCopiedOne) {
    for (const int w : {64, 63}) {
        SCOPED_TRACE(w);
        const int h = 48;
        // Every pixel different, so a shifted or stale row shows.
        std::vector<uint8_t> bytes(size_t(w) * 2 * h);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(16 + (i * 37 + i / 97) % 220);
        tile->resizeTexture(w, h);
        tile->displayYUV422(bytes.data(), w, h);
        const QImage copied = Grab();

        tile->displayYUV422(Solid(w, h, kBlue).data(), w, h);
        ASSERT_NE(Grab(), copied);

        auto shared = std::make_shared<WQPicture>();
        shared->bytes = bytes;
        shared->width = w;
        shared->height = h;
        tile->showPicture(shared);
        EXPECT_EQ(Grab(), copied);

        tile->displayYUV422(Solid(w, h, kGreen).data(), w, h);
        Grab();
        EXPECT_EQ(shared.use_count(), 1) << "the tile still holds a picture it has replaced";
    }
}

}  // namespace
