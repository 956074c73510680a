/*
 * Opens a local path with the desktop's default application unless a hook set through setHook
 * takes the call; a mutex guards the hook.
 */
#include "WQWorkspace.h"

#include <QDesktopServices>
#include <QFile>
#include <QUrl>
#include <mutex>

#include "WQLog.h"

namespace {
std::mutex g_hookLock;
WQWorkspace::Hook &HookSlot() {
    static WQWorkspace::Hook hook;
    return hook;
}
}  // namespace

void WQWorkspace::setHook(Hook hook) {
    std::lock_guard<std::mutex> guard(g_hookLock);
    HookSlot() = std::move(hook);
}

bool WQWorkspace::openPath(const std::string &path) {
    Hook hook;
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        // The hook is copied under the lock and called outside it, so a hook may itself call
        // setHook.
        hook = HookSlot();
    }
    if (hook) return hook(path);
    // decodeName keeps every byte of a name that is not valid UTF-8.
    const bool opened = QDesktopServices::openUrl(QUrl::fromLocalFile(QFile::decodeName(path.c_str())));
    if (!opened) WQLog("the desktop could not open %s", path.c_str());
    return opened;
}
