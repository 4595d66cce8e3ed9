// Windows backend: the registry's list of serial devices changes when a port
// comes or goes, and RegNotifyChangeKeyValue signals an event when it does;
// a second event ends a wait at once.
#include <windows.h>
#include <shlwapi.h>

#include "ports/port_list.h"
#include "ports/port_watch.h"
#include "base/unique_handle_win32.h"

namespace nosk::serial {

namespace {

DeviceStatus Fail(DWORD error, std::string what) {
    DeviceStatus s;
    s.code = DeviceStatus::Code::OsError;
    s.os_error = static_cast<int>(error);
    s.what = std::move(what);
    return s;
}

constexpr const wchar_t* kSerialComm = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// "\\.\COM12" and "COM12" name the same device.
std::wstring DosName(const std::string& name) {
    std::wstring wide = Widen(name);
    if (wide.rfind(L"\\\\.\\", 0) == 0) wide.erase(0, 4);
    return wide;
}

bool DeviceExists(const std::string& name) {
    // Asks only whether the name is defined, without opening the port, so one that another program
    // holds still counts as present.
    wchar_t target[512];
    return ::QueryDosDeviceW(DosName(name).c_str(), target, static_cast<DWORD>(std::size(target))) != 0;
}

}  // namespace

std::vector<std::string> ExpandPortPattern(const std::string& pattern) {
    if (!IsPortPattern(pattern)) {
        if (DeviceExists(pattern)) return {pattern};
        return {};
    }
    std::vector<std::string> ports;
    // The prefix comes off the pattern too: "\\.\COM1*" is compared as "COM1*", which matches COM1
    // and COM12.
    const std::wstring spec = DosName(pattern);
    for (const auto& port : ListSerialPorts())
        if (::PathMatchSpecW(Widen(port.device).c_str(), spec.c_str())) ports.push_back(port.device);
    return ports;
}

struct PortWatch::Impl {
    HKEY key = nullptr;
    UniqueHandle changed;
    UniqueHandle cancel;
    DeviceStatus setup;
    bool armed = false;
    // Closing the key signals a notification still pending on it; this body runs before the
    // members are destroyed, so the event is still open then.
    ~Impl() {
        if (key != nullptr) ::RegCloseKey(key);
    }
};

PortWatch::PortWatch() : m_impl(std::make_unique<Impl>()) {
    // Auto-reset: the Wait that reports a change also consumes it.
    m_impl->changed = UniqueHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // Manual-reset, and nothing here resets it: once Cancel has set it, every later Wait ends at
    // once.
    m_impl->cancel = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_impl->changed.Valid() || !m_impl->cancel.Valid()) {
        m_impl->setup = Fail(::GetLastError(), "watch for serial ports (event)");
        return;
    }
    // The key exists only while some serial device does: watch the one above
    // it then, which tells when it comes.
    const LSTATUS st = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_NOTIFY, &m_impl->key);
    if (st != ERROR_SUCCESS &&
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP", 0, KEY_NOTIFY, &m_impl->key) != ERROR_SUCCESS)
        m_impl->setup = Fail(static_cast<DWORD>(st), "watch for serial ports (registry)");
}

PortWatch::~PortWatch() = default;

DeviceStatus PortWatch::SetupError() const { return m_impl->setup; }

DeviceStatus PortWatch::Watch(const std::vector<std::string>&) {
    if (!m_impl->setup) return m_impl->setup;
    // A pending registration serves this call too, so repeated calls do not pile up. Call Watch
    // before looking at the ports: a change between the look and Wait then leaves the event set.
    if (m_impl->armed) return DeviceStatus::Success();
    // The first TRUE takes in subkeys: when the key is the parent, the ports are values of
    // SERIALCOMM below it. The last TRUE makes the call return at once and signal the event later.
    const LSTATUS st = ::RegNotifyChangeKeyValue(m_impl->key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                                 m_impl->changed.Get(), TRUE);
    if (st != ERROR_SUCCESS) return Fail(static_cast<DWORD>(st), "watch the registry for serial ports");
    m_impl->armed = true;
    return DeviceStatus::Success();
}

PortWatch::Wake PortWatch::Wait(std::chrono::milliseconds timeout, DeviceStatus* error) {
    if (!m_impl->setup) {
        if (error) *error = m_impl->setup;
        return Wake::Error;
    }
    // When both are set the lower index is reported, so a cancel wins over a change.
    const HANDLE events[2] = {m_impl->cancel.Get(), m_impl->changed.Get()};
    // Capped at 2^30 ms, about 12 days, so that a long timeout neither overflows the DWORD nor
    // equals INFINITE; zero only polls.
    const DWORD ms = timeout.count() < 0 ? INFINITE : static_cast<DWORD>(std::min<long long>(timeout.count(), 1 << 30));
    switch (::WaitForMultipleObjects(2, events, FALSE, ms)) {
    case WAIT_OBJECT_0:
        return Wake::Cancelled;
    case WAIT_OBJECT_0 + 1:
        m_impl->armed = false;  // a notification fires once; Watch arms the next
        return Wake::Changed;
    case WAIT_TIMEOUT:
        return Wake::TimedOut;
    default:
        if (error) *error = Fail(::GetLastError(), "wait for serial ports to change");
        return Wake::Error;
    }
}

void PortWatch::Cancel() { ::SetEvent(m_impl->cancel.Get()); }

}  // namespace nosk::serial
