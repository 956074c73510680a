#pragma once
// What ends the program from outside takes its one way out (AppExit::leave)
// instead of ending it where it stands, with recordings half written:
//   - SIGTERM (a logout, a shutdown, kill), SIGHUP (the session or terminal
//     went) and SIGINT (Ctrl-C): the handler only writes the signal's number
//     to a pipe; the application's thread reads it between events and
//     leaves with 128 + the number, as a shell reports a process a signal
//     ended. A signal that comes while the program leaves is taken by that
//     same leave.
//   - exit() once the application runs: Qt's X platform calls it when the
//     display's connection breaks (the X server died, the session ended). A
//     handler that exit() runs leaves the same way, with status 1, before
//     the statics the exit's steps use are torn down.
namespace ExitSignals {

// Installs the signals' handlers; needs the QCoreApplication (the pipe is
// read on its thread). Call before the event loop. False, said on standard
// error, when the pipe or a handler cannot be set: those signals then end
// the process as before.
bool installSignalHandlers();

// Makes exit() take the way out from now on. Call once the application is
// launched, right before its event loop: statics made after this call are
// torn down before the handler runs, so what the way out uses is made here
// first.
void leaveOnExit();

}  // namespace ExitSignals
