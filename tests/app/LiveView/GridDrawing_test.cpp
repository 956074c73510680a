// The grid's tiles as its one drawing surface renders them: a decoded picture in one tile of layout 16 against the same picture
// scaled on the CPU with the tile's own sampling rule; each overlay in its own
// tile, where the tile puts it, with nothing spilling into a neighbour; and
// sixteen live channels from the fake device, every tile changing on screen.
#include "LiveView/DisplayManager.h"
#include "LiveView/LiveViewController.h"
#include "LiveTestEnv.h"

#include "ConfigParamTool.h"
#include "DeviceParams.h"
#include "NewDeviceManager.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "OwspFakeDevice.h"

#include "FfmpegH264Decoder.h"
#include "H264Clip.h"
#include "OpenDisplay.h"
#include "TestEnv.h"
#include "TextOverlay.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWindow>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Upper bound of every wait: generous for a loaded two-core machine under the
// sanitizers; each wait returns as soon as its condition holds.
constexpr int kPatienceMs = 30000;

struct Picture {
    std::vector<uint8_t> yuyv;
    int width = 0, height = 0;
};

// The first picture of a clip, decoded to packed YUYV as the player does.
Picture FirstPicture(const std::string &clipName)
{
    Picture p;
    wqtest::H264Clip clip(wqtest::FixturePath(clipName));
    std::unique_ptr<FfmpegH264Decoder> dec(FfmpegH264Decoder::create());
    if (!clip.ok() || !dec) return p;
    std::vector<char> out(1920 * 1088 * 2);
    for (const auto &unit : clip.units()) {
        int size = 0;
        if (dec->decode(reinterpret_cast<const char *>(unit.bytes.data()), static_cast<int>(unit.bytes.size()),
                        out.data(), static_cast<int>(out.size()), &size, &p.width, &p.height) == 0 &&
            p.width > 0) {
            p.yuyv.assign(out.begin(), out.begin() + size_t(p.width) * 2 * size_t(p.height));
            return p;
        }
    }
    return p;
}

// The picture as the tile draws it into an area of w × h pixels: luma
// bilinear between pixel centres, chroma bilinear between chroma-pair centres
// (edges clamped), BT.601 video range to RGB.
QImage ScaledLikeTheTile(const Picture &p, int w, int h)
{
    const int tw = (p.width + 1) / 2;
    auto Y = [&](int x, int y) { return p.yuyv[(size_t(y) * p.width + x) * 2] / 255.0; };
    // Chroma pair k of a row: U at byte 4k+1, V at 4k+3.
    auto C = [&](int k, int y, int which) {
        return p.yuyv[(size_t(y) * p.width + size_t(k) * 2) * 2 + 1 + 2 * which] / 255.0;
    };
    QImage img(w, h, QImage::Format_RGB32);
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            const double s = (col + 0.5) / w, t = (row + 0.5) / h;
            // Luma.
            const double px = s * p.width - 0.5, py = t * p.height - 0.5;
            int x0 = int(std::floor(px)), y0 = int(std::floor(py));
            const double fx = px - x0, fy = py - y0;
            int x1 = std::clamp(x0 + 1, 0, p.width - 1), y1 = std::clamp(y0 + 1, 0, p.height - 1);
            x0 = std::clamp(x0, 0, p.width - 1);
            y0 = std::clamp(y0, 0, p.height - 1);
            double y = (Y(x0, y0) * (1 - fx) + Y(x1, y0) * fx) * (1 - fy) + (Y(x0, y1) * (1 - fx) + Y(x1, y1) * fx) * fy;
            // Chroma.
            const double cx = s * tw - 0.5, cy = t * p.height - 0.5;
            int k0 = int(std::floor(cx)), r0 = int(std::floor(cy));
            const double gx = cx - k0, gy = cy - r0;
            const int k1 = std::clamp(k0 + 1, 0, tw - 1), r1 = std::clamp(r0 + 1, 0, p.height - 1);
            k0 = std::clamp(k0, 0, tw - 1);
            r0 = std::clamp(r0, 0, p.height - 1);
            double uv[2];
            for (int which = 0; which < 2; ++which) {
                uv[which] = (C(k0, r0, which) * (1 - gx) + C(k1, r0, which) * gx) * (1 - gy) +
                            (C(k0, r1, which) * (1 - gx) + C(k1, r1, which) * gx) * gy - 0.5;
            }
            y = 1.164384 * (y - 0.0627451);
            auto to8 = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
            img.setPixel(col, row,
                         qRgb(to8(y + 1.596027 * uv[1]), to8(y - 0.391762 * uv[0] - 0.812968 * uv[1]),
                              to8(y + 2.017232 * uv[0])));
        }
    }
    return img;
}

bool IsWhitish(QRgb p) { return qRed(p) > 180 && qGreen(p) > 180 && qBlue(p) > 180; }
bool IsReddish(QRgb p) { return qRed(p) > 180 && qGreen(p) < 80 && qBlue(p) < 80; }

int Count(const QImage &img, const QRect &area, const std::function<bool(QRgb)> &pred)
{
    int n = 0;
    const QRect r = area.intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (pred(img.pixel(x, y))) ++n;
    return n;
}

QSizeF TextSize(const QString &text, int pixelSize)
{
    QFontMetricsF fm(TextOverlay::tileFont(pixelSize));
    return QSizeF(fm.horizontalAdvance(text), fm.height());
}

// Where an overlay's image lands when its top-left corner is at (x, y).
QRect OverlayRect(double x, double y, QSizeF text)
{
    return QRect(int(x), int(y), int(text.width()) + 9, int(text.height()) + 5);
}

class GridDrawing : public ::testing::Test {
protected:
    void SetUp() override
    {
        livetest::App();
        if (QGuiApplication::platformName() == "offscreen") GTEST_SKIP() << "needs a display (xvfb-run)";
        window = std::make_unique<QWidget>();
        window->setGeometry(0, 0, 1282, 722);
        grid = new WQDisplayManager(QRect(0, 0, 1282, 722), window.get());
        window->show();
        ASSERT_TRUE(livetest::WaitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); },
                                      kPatienceMs));
        if (!grid->canvas()) GTEST_SKIP() << "no OpenGL on this display";
        livetest::Spin(200);
    }
    void TearDown() override { window.reset(); }

    // What the grid's surface draws (it covers the grid, so the grid's
    // coordinates hold). Read from the surface rather than the screen, where
    // the windows of other tests running at the same time may lie on top.
    QImage Screen()
    {
        livetest::Spin(50);
        return grid->canvas()->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    }
    // The screen in a tile's place, until the condition holds (or the time is up).
    QImage TileUntil(int tile, const std::function<bool(const QImage &)> &ok)
    {
        QImage img;
        livetest::WaitFor(
            [&] {
                img = Screen().copy(grid->displayAtChannel(tile)->geometry());
                return ok(img);
            },
            kPatienceMs);
        return img;
    }

    std::unique_ptr<QWidget> window;
    WQDisplayManager *grid = nullptr;
};

TEST_F(GridDrawing, DecodedPictureOnScreenMatchesThePictureScaledTheSameWay)
{
    ASSERT_EQ(16, grid->layout());
    const Picture picture = FirstPicture("cif_25.h264");
    ASSERT_GT(picture.width, 0);
    OpenDisplay *tile = grid->displayAtChannel(5);
    const QRect place = tile->geometry();
    ASSERT_EQ(QSize(320, 180), place.size());
    tile->resizeTexture(picture.width, picture.height);
    tile->displayYUV422(picture.yuyv.data(), picture.width, picture.height);

    // Inside the one-pixel border.
    const QImage expected = ScaledLikeTheTile(picture, place.width() - 2, place.height() - 2);
    const QImage shown = TileUntil(5, [](const QImage &img) { return qGray(img.pixel(img.width() / 2, img.height() / 2)) > 0; })
                             .copy(1, 1, place.width() - 2, place.height() - 2)
                             .convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(expected.size(), shown.size());
    double sum = 0;
    int far = 0;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            const QRgb a = shown.pixel(x, y), b = expected.pixel(x, y);
            const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                    std::abs(qBlue(a) - qBlue(b))});
            sum += d;
            if (d > 16) ++far;
        }
    }
    const int pixels = shown.width() * shown.height();
    // Sampling and rounding differ a little between renderers; a wrong plane,
    // swapped chroma or a wrong scale is tens of levels off almost everywhere.
    EXPECT_LT(sum / pixels, 3.0) << "mean difference per pixel";
    EXPECT_LT(far, pixels / 100) << "pixels more than 16 levels off";
    // The neighbours stay empty tiles.
    const QImage all = Screen();
    const QRect right = grid->displayAtChannel(6)->geometry().adjusted(1, 1, -1, -1);
    EXPECT_EQ(0, Count(all, QRect(right.topLeft(), right.size() / 4), [](QRgb p) { return (p & 0xffffff) != 0; }));
}

TEST_F(GridDrawing, OverlaysAndBordersStayInTheirOwnTiles)
{
    // Tile 2: a status text at the top left. Tile 3: recording marker at the
    // top right. Tile 4: selected (red border). Tile 9: its number, centred.
    const QString title = QStringLiteral("Connect to server...");
    grid->displayAtChannel(2)->setTitle(title.toStdString());
    grid->displayAtChannel(3)->setRecording(true);
    grid->updateCurrentSelectFrom(0, 4);
    for (int i : {2, 3, 4}) {
        // A black picture: the tile is no longer empty, so its number hides.
        std::vector<uint8_t> black(64 * 2 * 48);
        for (size_t b = 0; b < black.size(); ++b) black[b] = b % 2 ? 128 : 16;
        grid->displayAtChannel(i)->resizeTexture(64, 48);
        grid->displayAtChannel(i)->displayYUV422(black.data(), 64, 48);
    }
    const QRect t2 = grid->displayAtChannel(2)->geometry(), t3 = grid->displayAtChannel(3)->geometry();
    const QRect t4 = grid->displayAtChannel(4)->geometry(), t9 = grid->displayAtChannel(9)->geometry();
    QImage all;
    livetest::WaitFor(
        [&] {
            all = Screen();
            return IsReddish(all.pixel(t4.left(), t4.center().y())) &&
                   Count(all, t3, IsReddish) > 15 && Count(all, t2, IsWhitish) > 20;
        },
        kPatienceMs);

    const QRect titleAt = OverlayRect(5, 5, TextSize(title, OpenDisplay::kTitleFontSize)).translated(t2.topLeft());
    const int titleIn = Count(all, titleAt.intersected(t2), IsWhitish);
    EXPECT_GT(titleIn, 20);
    EXPECT_EQ(titleIn, Count(all, t2.adjusted(1, 1, -1, -1), IsWhitish)) << "status text outside its place";

    const QSizeF rec = TextSize(OpenDisplay::recordText(), OpenDisplay::kRecordFontSize);
    const QRect recAt = OverlayRect(t3.width() - rec.width() - 5, 5, rec).translated(t3.topLeft());
    const int recIn = Count(all, recAt, IsReddish);
    EXPECT_GT(recIn, 15);
    EXPECT_EQ(recIn, Count(all, t3.adjusted(1, 1, -1, -1), IsReddish)) << "marker outside its place";

    // The selected tile's border is red all round, its neighbours' grey.
    for (QPoint p : {t4.topLeft(), t4.bottomRight(), QPoint(t4.center().x(), t4.top()), QPoint(t4.left(), t4.center().y())})
        EXPECT_TRUE(IsReddish(all.pixel(p))) << p.x() << "," << p.y();
    const QRgb grey = all.pixel(t9.left(), t9.center().y());
    EXPECT_TRUE(std::abs(qRed(grey) - 204) <= 1 && std::abs(qBlue(grey) - 204) <= 1) << std::hex << grey;

    // Tile 9 is empty: its number in the middle, 42-pixel type.
    const QSizeF num = TextSize(QStringLiteral("10"), OpenDisplay::kIndexFontSize);
    const QRect numAt =
        OverlayRect(t9.width() / 2.0 - num.width() / 2, t9.height() / 2.0 - num.height() / 2, num).translated(t9.topLeft());
    const int numIn = Count(all, numAt, IsWhitish);
    EXPECT_GT(numIn, 40);
    EXPECT_EQ(numIn, Count(all, t9.adjusted(1, 1, -1, -1), IsWhitish));
    // Tiles with something else to show hide their numbers.
    EXPECT_EQ(0, Count(all, t3.adjusted(1, 1, -1, -1), IsWhitish));
}

// The live view in layout 16 with sixteen channels of the fake device: every
// tile shows the clip and keeps changing, round after round.
TEST_F(GridDrawing, SixteenLiveTilesAllChangeOnScreen)
{
    OwspFakeDeviceOptions options;
    options.clipPath = wqtest::FixturePath("cif_25.h264");
    options.channels = 16;
    OwspFakeDevice device(options);
    ASSERT_TRUE(device.Start());
    window.reset();   // the grid of the other tests is not needed here

    ConfigParamTool::setAppName("KeloPro");
    NewDeviceManager store(livetest::MakeTempDir("grid16") + "/Device.data");
    window = std::make_unique<QWidget>();
    window->setGeometry(0, 0, 1600, 900);
    auto *live = new LiveViewController(window.get(), &store);
    live->resize(window->size());
    grid = live->displayManager();
    grid->setLayout(16);
    window->show();
    ASSERT_TRUE(livetest::WaitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); },
                                  kPatienceMs));
    ASSERT_EQ(16, grid->layout());
    std::vector<QImage> before(16);
    {
        const QImage all = Screen();
        for (int i = 0; i < 16; ++i) before[i] = all.copy(grid->displayAtChannel(i)->geometry());
    }
    WQNotificationCenter::defaultCenter().post(
        WQNotificationName::NewDeviceStartLive, {},
        DeviceParams{{kName, std::string("grid16")}, {kAddress, std::string("127.0.0.1")},
                     {kPort, int64_t(device.Port())}, {kUserName, std::string("admin")},
                     {kPassword, std::string("")}, {kMaxChannelNumber, int64_t(16)}});
    ASSERT_TRUE(device.WaitForLogins(16, kPatienceMs));

    // Each round: every tile differs from what it showed at the end of the
    // round before (the empty tile, first).
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<bool> changed(16, false);
        const bool all = livetest::WaitFor(
            [&] {
                const QImage screen = Screen();
                bool every = true;
                for (int i = 0; i < 16; ++i) {
                    if (changed[i]) continue;
                    const QImage now = screen.copy(grid->displayAtChannel(i)->geometry());
                    if (now != before[i]) {
                        changed[i] = true;
                        before[i] = now;
                    } else {
                        every = false;
                    }
                }
                return every;
            },
            kPatienceMs);
        for (int i = 0; i < 16; ++i) EXPECT_TRUE(changed[i]) << "tile " << i << " did not change";
        ASSERT_TRUE(all);
    }
    window.reset();   // stops the sixteen players
    device.Stop();
}

}  // namespace
