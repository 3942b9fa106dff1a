#pragma once
// How portal-app ends when an exception nobody caught leaves the app: the files still queued for writing
// (preferences, the core's log events) are written, as a quit writes them; the console says what ended the
// app, as the device's log would; then the process aborts (SIGABRT). The crash reporter's own terminate
// handler, installed later at launch, runs first and chains to this one.

namespace console {

// Sets the end above as the process's terminate handler; anything other than a platform exception goes on
// to the handler that was set before.
void installUncaughtExceptionEnd();

} // namespace console
