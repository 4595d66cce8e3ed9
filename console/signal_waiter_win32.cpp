#include <windows.h>

#include <atomic>

#include "console/signal_waiter.h"
#include "base/unique_handle_win32.h"

namespace nosk::cli {

namespace {

// The console's control handler runs on a thread of its own and can reach
// the waiter only through this; one waiter at a time.
std::atomic<HANDLE> g_stopEvent{nullptr};

BOOL WINAPI OnConsoleControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (HANDLE h = g_stopEvent.load()) {
                ::SetEvent(h);
                // The process ends when this returns from a close; give the
                // main thread a moment to close the port.
                if (type == CTRL_CLOSE_EVENT) ::Sleep(2000);
                return TRUE;
            }
            return FALSE;
        default: return FALSE;
    }
}

}  // namespace

// A console control event has no mask to wait in: one that comes before
// the handler is set ends the process, as it ends any console program.
void HoldStopSignals() {}
void ReleaseStopSignals() {}

struct SignalWaiter::Impl {
    UniqueHandle stop;  // set by a console control event
    UniqueHandle news;  // set by Notify
    int error = 0;
};

SignalWaiter::SignalWaiter() : m_impl(std::make_unique<Impl>()) {
    m_impl->stop = UniqueHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    m_impl->news = UniqueHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!m_impl->stop.Valid() || !m_impl->news.Valid()) {
        m_impl->error = static_cast<int>(::GetLastError());
        return;
    }
    g_stopEvent = m_impl->stop.Get();
    if (!::SetConsoleCtrlHandler(OnConsoleControl, TRUE)) m_impl->error = static_cast<int>(::GetLastError());
}

SignalWaiter::~SignalWaiter() {
    ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    g_stopEvent = nullptr;
}

int SignalWaiter::SetupError() const { return m_impl->error; }

void SignalWaiter::Notify() { ::SetEvent(m_impl->news.Get()); }

SignalWaiter::Wake SignalWaiter::Wait(std::chrono::milliseconds timeout) {
    Wake wake;
    const HANDLE handles[2] = {m_impl->stop.Get(), m_impl->news.Get()};
    const DWORD ms = timeout.count() < 0 ? INFINITE : static_cast<DWORD>(timeout.count());
    const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, ms);
    if (r == WAIT_FAILED) {
        wake.os_error = static_cast<int>(::GetLastError());
        return wake;
    }
    // Both may be set; take both (auto-reset events clear as they are seen).
    wake.signal = r == WAIT_OBJECT_0 || ::WaitForSingleObject(handles[0], 0) == WAIT_OBJECT_0;
    wake.news = r == WAIT_OBJECT_0 + 1 || ::WaitForSingleObject(handles[1], 0) == WAIT_OBJECT_0;
    return wake;
}

}  // namespace nosk::cli
