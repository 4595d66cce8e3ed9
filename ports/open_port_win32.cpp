// A port of the machine is a COM port here, or an end of the virtual cable,
// which is a named pipe: its name says so, and an adopted handle's type.
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "ports/open_port.h"

#include "line/local_line.h"
#include "line/pipe_cable.h"

namespace nosk::serial {

namespace {

// A name in the named-pipe namespace: "\\.\pipe\NAME" or "\\?\pipe\NAME", in
// any case and with either slash.
bool IsPipeName(std::string_view path) {
    constexpr std::size_t prefix = 9;
    if (path.size() <= prefix) return false;
    std::string head;
    for (const char c : path.substr(0, prefix))
        head += c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head == "\\\\.\\pipe\\" || head == "\\\\?\\pipe\\";
}

}  // namespace

DeviceStatus OpenMachinePort(const std::string& path, std::unique_ptr<Port>& out, Trace* trace) {
    if (IsPipeName(path)) return OpenPipeCable(path, out);
    return OpenLocalLine(path, out, trace);
}

DeviceStatus AdoptPort(int handle, const std::string& name, std::unique_ptr<Port>& out) {
    // Handles fit in 32 bits and sign-extend back.
    const auto h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
    if (::GetFileType(h) == FILE_TYPE_PIPE) return AdoptPipeCable(handle, name, out);
    return AdoptLocalLine(handle, name, out);
}

}  // namespace nosk::serial
