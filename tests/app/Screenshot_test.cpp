// On a real X display (CI runs the suite under Xvfb): the "KeloPro" window
// appears with its toolbar, and the device sheet opens over it. Screenshots go
// to the test's temporary folder only.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>

#include "AppTestEnv.h"
#include "DeviceManagerViewController.h"
#include "NewDeviceManager.h"
#include "WQSAppDelegate.h"

namespace {
// Runs the event loop every 20 ms for up to 5000 ms until the native window reports it is exposed.
// Returns false on timeout or if no window handle ever appears.
bool WaitExposed(QWidget *w) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000) {
        apptest::ProcessEvents();
        if (w->windowHandle() && w->windowHandle()->isExposed()) return true;
        QThread::msleep(20);
    }
    return false;
}

// Distinct colours in a picture: a blank grab has one or two.
int Colours(const QImage &image) {
    // Only every third pixel in each direction is sampled. For example, a 300x30 toolbar gives 100
    // x 10 = 1000 samples.
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) seen.insert(image.pixel(x, y));
    return static_cast<int>(seen.size());
}

// Prefers a screen grab by window id, which shows what is really on the display. If there is no
// screen or the grab is null, it falls back to rendering the widget. Either way the file is
// written to the test's temporary home.
QImage Grab(QWidget *w, const std::string &file) {
    QScreen *screen = w->screen();
    QPixmap shot = screen ? screen->grabWindow(w->winId()) : QPixmap();
    if (shot.isNull()) shot = w->grab();
    shot.save(QString::fromStdString(apptest::TempHome() + "/" + file));
    return shot.toImage();
}
}  // namespace

TEST(Screenshot, KeloProWindowWithItsToolbarAndTheDeviceSheet) {
    apptest::App(/*realDisplay=*/true);
    // Screen grabs need a real X connection, so other platform plugins skip the test instead of
    // failing it.
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "no X display (run under xvfb-run)";
    ConfigParamTool::setAppName("KeloPro");
    // The lock check is replaced with one that returns false, and it is reset to nullptr at the
    // end of the test.
    WQP2PWindowController::setLockCheck([] { return false; });

    WQSAppDelegate delegate;
    // Launching has to succeed before the window and its controller can be used.
    ASSERT_TRUE(delegate.applicationDidFinishLaunching());
    WQP2PWindowController *c = delegate.windowController();
    ASSERT_NE(c, nullptr);
    QWidget *window = delegate.window();
    ASSERT_TRUE(WaitExposed(window));
    EXPECT_EQ(window->windowTitle(), "KeloPro");
    EXPECT_GT(window->width(), 200);

    QToolBar *toolbar = c->mainToolBar();
    ASSERT_TRUE(toolbar->isVisible());
    QStringList shown;
    // Every toolbar action must be shown as a visible QToolButton with an icon. Their labels are
    // collected in toolbar order for the comparison below.
    for (QAction *a : toolbar->actions()) {
        auto *button = qobject_cast<QToolButton *>(toolbar->widgetForAction(a));
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(button->isVisible());
        EXPECT_FALSE(button->icon().isNull());
        shown << button->text();
    }
    EXPECT_EQ(shown, (QStringList{"Surveillance", "Record", "Snap-shot", "Config", "Home", "Logout"}));
    QImage windowShot = Grab(window, "kelopro-window.png");
    ASSERT_FALSE(windowShot.isNull());
    QImage toolbarShot = toolbar->grab().toImage();
    // A blank grab has one or two colours, so more than 8 shows the icons and labels were painted.
    EXPECT_GT(Colours(toolbarShot), 8);  // icons and labels were drawn

    // The device list and its sheet over the window.
    NewDeviceManager store(apptest::TempHome() + "/shot-device.data");
    DeviceManagerViewController list(nullptr, &store);
    list.resize(280, 500);
    list.show();
    // Adding a device opens the sheet that currentSheet() then returns.
    list.onAddDevice();
    DeviceInfoWindowController *sheet = list.currentSheet();
    ASSERT_NE(sheet, nullptr);
    // The password is set before the sheet is exposed, so the screenshot shows the masked field.
    sheet->passwordTextField()->setText("secret");
    ASSERT_TRUE(WaitExposed(sheet));
    QImage sheetShot = Grab(sheet, "device-sheet.png");
    ASSERT_FALSE(sheetShot.isNull());
    EXPECT_GT(Colours(sheet->grab().toImage()), 4);
    EXPECT_EQ(sheet->nameTextField()->text(), "Device 1");
    // The six characters of "secret" all appear as the same mask character, so the shown text is
    // six copies of its first character.
    EXPECT_EQ(sheet->passwordTextField()->displayText(), QString(6, sheet->passwordTextField()->displayText().at(0)));
    EXPECT_NE(sheet->passwordTextField()->displayText(), "secret");
    // Cancel closes the sheet before the lock check is reset.
    sheet->onCancel();
    WQP2PWindowController::setLockCheck(nullptr);
}
