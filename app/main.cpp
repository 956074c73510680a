// The program. One binary serves every edition; the edition is the name it was
// started by (KeloPro, KeloProLite, vKeloSuper, KeloWQS).
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ConfigParamTool.h"
#include "LiveView/PlayerStopper.h"
#include "MP4RecordWriter.h"
#include "TileCanvas.h"
#include "WQSAppDelegate.h"

namespace {
// How long the exit waits for players still stopping.
constexpr std::chrono::seconds kStopWaitAtExit{10};
}  // namespace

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

    int status;
    {
        WQSAppDelegate delegate;
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching();
        status = app.exec();
    }
    // Players still being stopped in the background end their device
    // connections first, for a while. One still stuck after that must not run
    // on while the process tears down what it uses: leave without the
    // process's own clean-up.
    if (!PlayerStopper::shared().waitUntilIdle(kStopWaitAtExit)) {
        std::fprintf(stderr, "%s: %d players still stopping at exit\n", name.c_str(), PlayerStopper::shared().pending());
        std::fflush(nullptr);
        std::_Exit(status);
    }
    // Recordings stopped last are still being finished on their writers; one
    // that a stuck disk holds up is left to the next start's recovery, which
    // finishes its ".part" with everything that reached the disk.
    if (!MP4RecordWriter::WaitForAll(int(std::chrono::milliseconds(kStopWaitAtExit).count()))) {
        std::fprintf(stderr, "%s: recordings still being written at exit; the next start finishes them\n",
                     name.c_str());
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
