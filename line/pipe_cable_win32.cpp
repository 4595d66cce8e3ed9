// The virtual cable's end: a named pipe, opened for overlapped I/O like a
// port (line/overlapped_win32.h has the waits, reads and writes).
#include <windows.h>

#include <array>
#include <utility>

#include "line/overlapped_win32.h"
#include "line/pipe_cable.h"

namespace nosk::serial {

namespace {

class PipeCable final : public win32::OverlappedPort {
public:
    // A pipe shows nothing of what waits to leave it, and takes a write
    // whole or not at all: in pieces, each one taken is the line moving.
    PipeCable() : OverlappedPort(Writes{4096, false}) {}

    DeviceStatus Configure(const LineSettings& settings) override {
        if (auto st = win32::CheckSettings(settings, "configure " + Name()); !st) return st;
        // A cable carries bytes at any rate; only the pacing of waits takes
        // the rate.
        SetRate(settings.baudRate);
        return DeviceStatus::Success();
    }

    // What has arrived is read and dropped; a pipe has no queue of ours on
    // the way out.
    DeviceStatus Purge() override {
        std::array<std::uint8_t, 4096> junk{};
        std::size_t got = 0;
        do {
            if (auto st = ReadNoWait(junk, got); !st) return st;
        } while (got > 0);
        return DeviceStatus::Success();
    }

    // A cable has no modem lines.
    DeviceStatus SetDtr(bool) override { return DeviceStatus::Success(); }
    DeviceStatus SetRts(bool) override { return DeviceStatus::Success(); }

private:
    // Input is what a peek finds; what waits to go out is not told.
    bool Count(Queues& queues, DWORD& error) const override {
        DWORD available = 0;
        if (!::PeekNamedPipe(Handle(), nullptr, 0, nullptr, &available, nullptr)) {
            error = ::GetLastError();
            return false;
        }
        queues.in = available;
        return true;
    }
};

}  // namespace

DeviceStatus OpenPipeCable(const std::string& path, std::unique_ptr<Port>& out) {
    const std::string what = "open " + path;
    UniqueHandle pipe;
    if (auto st = win32::OpenOverlapped(Widen(path), what, pipe); !st) return st;
    return win32::OverlappedPort::Make<PipeCable>(std::move(pipe), path, what, out);
}

DeviceStatus AdoptPipeCable(int handle, const std::string& name, std::unique_ptr<Port>& out) {
    return win32::OverlappedPort::Adopt<PipeCable>(handle, name, out);
}

}  // namespace nosk::serial
