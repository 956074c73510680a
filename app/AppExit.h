#pragma once
// The one way the program leaves. The window's close, the "Exit" item (of the
// window and of the lock's login view), the end of the event loop, SIGTERM,
// SIGHUP and SIGINT, and an exit() such as Qt's when the display is lost
// (ExitSignals.h) all come here, and leave in the same steps:
//   1. every live tile stops: a recording hands its finish to its writer;
//      the start-up recovery is asked to stop;
//   2. every window goes off the screen and the display connection is
//      closed: a disk hung in the kernel may keep the process's threads for
//      as long as it hangs, never a window on the screen;
//   3. one bound (kDefaultBound in all) is waited for: players still
//      stopping, recordings' writers finishing their files, the start-up
//      recovery (it stops between files and between frames);
//   4. what is left over is printed on standard error: each recording
//      still being written, by its ".part" (the next start finishes them),
//      and by folder those that failed once their owner let them go;
//   5. the process ends, without its own clean-up: nothing may tear down
//      what a thread still stuck in the disk uses.
#include <chrono>
#include <functional>

class AppExit {
public:
    static constexpr std::chrono::milliseconds kDefaultBound{10000};

    // Leaves the program with `status`. Only returns when an end handler
    // replaces the process's end (tests); a second call while leaving does
    // nothing. Called on another thread than the application's (an exit()
    // there), tiles and windows are left alone: only what is under way is
    // waited for.
    static void leave(int status);

    // How the start-up recovery is waited for: true when it has ended by the
    // deadline (the delegate that started it registers this; null: none).
    using RecoveryWait = std::function<bool(std::chrono::steady_clock::time_point deadline)>;
    static void setRecoveryWait(RecoveryWait wait);

    // ---- for tests and tools
    // How long step 3 may take in all.
    static void setBound(std::chrono::milliseconds bound);
    // Called with each step's name as it begins: "stop tiles",
    // "windows off screen", "display closed", "wait", "left" (with the
    // process's end next). The display is closed only when the process
    // really ends (no end handler).
    static void setStepHook(std::function<void(const char *step)> hook);
    // Replaces the process's end: called with the status instead of ending
    // it (tests); null: the process ends.
    static void setEndHandler(std::function<void(int status)> handler);
};
