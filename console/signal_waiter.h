// Lets the command's main thread sleep until a stop signal arrives (Ctrl-C,
// SIGTERM, or SIGHUP when the terminal went away; on Windows the console's
// control events) or another thread has news for it: no polling, no
// wake-ups in between.
#pragma once

#include <chrono>
#include <memory>

namespace nosk::cli {

// First thing in main, before any thread: the stop signals (and SIGPIPE)
// are held blocked, so that one sent before a SignalWaiter exists waits for
// it instead of killing the process. The commands that take no signals give
// them back their old mask: a pending one then acts as it always did.
// Windows has no mask: there both do nothing.
void HoldStopSignals();
void ReleaseStopSignals();

class SignalWaiter {
public:
    // Takes the stop signals away from their default action for this thread
    // and every thread it starts later: construct it before any thread.
    SignalWaiter();
    ~SignalWaiter();
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

    // 0 when ready, else the OS error that kept it from being set up.
    int SetupError() const;

    // Safe from any thread.
    void Notify();

    struct Wake {
        bool signal = false;  // a stop signal arrived
        bool reopen = false;  // SIGHUP with the terminal still there, or none ever: not a stop
        bool news = false;    // Notify was called
        int os_error = 0;     // the wait itself failed
    };
    // Waits until there is a signal or news, or `timeout` passes (negative:
    // no limit). What it reports is taken: the next Wait waits for more.
    Wake Wait(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace nosk::cli
