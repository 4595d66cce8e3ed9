// Windows has no pseudo-terminals: a named pipe is the virtual cable. The
// master end is the pipe's server; the "slave path" is its name, which the
// device layer opens like a port.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "ports/pty_pair.h"
#include "base/unique_handle_win32.h"

namespace nosk::serial {

namespace {

// About what a pty holds between the port and the device: a device that
// stops reading holds up a reply within a few pieces, as on a line.
constexpr DWORD CABLE_BUFFER = 16384;

}  // namespace

DeviceStatus OpenPtyPair(PtyPair& pair) {
    static std::atomic<unsigned> count{0};
    const std::string name = "\\\\.\\pipe\\nosk-cable-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(count++);
    UniqueHandle server(::CreateNamedPipeW(Widen(name).c_str(),
                                           PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                           1, CABLE_BUFFER, CABLE_BUFFER, 0, nullptr));
    if (!server.Valid())
        return {DeviceStatus::Code::OsError, static_cast<int>(::GetLastError()), "create a virtual cable " + name};
    PtyPair made;
    // Handles fit in 32 bits, which is what Adopt takes.
    const auto handle = static_cast<int>(reinterpret_cast<std::intptr_t>(server.Get()));
    if (auto st = made.master.Adopt(handle, "cable end"); !st) return st;
    server.Release();
    made.slavePath = name;
    pair = std::move(made);
    return {};
}

}  // namespace nosk::serial
