// The program. One binary serves every edition; the edition is the name it was
// started by (KeloPro, KeloProLite, vKeloSuper, KeloWQS).
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "AppExit.h"
#include "ConfigParamTool.h"
#include "ExitSignals.h"
#include "TileCanvas.h"
#include "WQSAppDelegate.h"

int main(int argc, char *argv[]) {
    std::string name = argc > 0 && argv[0] ? argv[0] : "";
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    if (!WQSAppDelegate::editionForName(name)) {
        // No window would open and nothing could end the process: say so and stop.
        std::fprintf(stderr, "%s: unknown edition; start the program as KeloPro, KeloProLite, vKeloSuper or KeloWQS\n",
                     name.c_str());
        return 1;
    }
    ConfigParamTool::setAppName(name);
    const char *x11 = std::getenv("DISPLAY"), *wayland = std::getenv("WAYLAND_DISPLAY"),
               *platform = std::getenv("QT_QPA_PLATFORM");
    if (!(x11 && *x11) && !(wayland && *wayland) && !(platform && *platform)) {
        std::fprintf(stderr, "%s: no display (set DISPLAY, or run under xvfb-run)\n", name.c_str());
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(name));
    // Video is drawn with OpenGL: without a usable context Qt would fail
    // inside its first drawing of the grid, so stop here and say why.
    if (!TileCanvas::openGLUsable()) {
        std::fprintf(stderr, "%s: no usable OpenGL on this display (platform %s); cannot show video\n",
                     name.c_str(), QGuiApplication::platformName().toUtf8().constData());
        return 1;
    }
    // Each edition's window ends the program itself when it closes.
    QApplication::setQuitOnLastWindowClosed(false);
    // A logout, a shutdown or Ctrl-C leaves the way the window's close
    // does, once the event loop runs; one during the launch waits for it.
    ExitSignals::installSignalHandlers();

    WQSAppDelegate delegate;
    delegate.applicationWillFinishLaunching();
    delegate.applicationDidFinishLaunching();
    // So does a lost display (Qt then calls exit()).
    ExitSignals::leaveOnExit();
    const int status = app.exec();
    // The end of the event loop leaves as the window's close does: tiles
    // stopped, windows off the screen, recordings and the start-up recovery
    // waited for within one bound, what is left printed for the next start.
    // The process ends there, without its own clean-up: a thread still held
    // by a hung disk must not see the objects it uses torn down.
    AppExit::leave(status);
    return status;
}
