// The program. One binary serves every edition; the edition is the name it was
// started by (KeloPro, KeloProLite, vKeloSuper, KeloWQS).
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ConfigParamTool.h"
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
    // The device-list window ends the process itself when it closes; the
    // platform edition's window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    WQSAppDelegate delegate;
    delegate.applicationWillFinishLaunching();
    delegate.applicationDidFinishLaunching();
    return app.exec();
}
