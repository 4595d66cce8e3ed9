#include "ports/device.h"

#include <utility>

#include "ports/open_port.h"

namespace nosk::serial {

namespace {

using Code = DeviceStatus::Code;

DeviceStatus NotOpen(const std::string& op) { return {Code::NotOpen, 0, op}; }

}  // namespace

Device::Device() = default;
Device::~Device() = default;
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;

DeviceStatus Device::Open(const std::string& path, const OpenOptions& options) {
    if (m_port) return {Code::AlreadyOpen, 0, "open " + path + " (this object already has " + m_name + " open)"};
    std::unique_ptr<Port> port;
    if (auto st = OpenPort(path, options, port); !st) return st;
    m_port = std::move(port);
    m_name = path;
    return DeviceStatus::Success();
}

DeviceStatus Device::Adopt(int fd, const std::string& name) {
    std::unique_ptr<Port> port;
    if (m_port) {
        // Ours from here on, also when refused.
        AdoptPort(fd, name, port);
        return {Code::AlreadyOpen, 0, "adopt " + name + " (this object already has " + m_name + " open)"};
    }
    if (auto st = AdoptPort(fd, name, port); !st) return st;
    m_port = std::move(port);
    m_name = name;
    return DeviceStatus::Success();
}

bool Device::IsOpen() const { return m_port != nullptr; }

const std::string& Device::Name() const { return m_name; }

DeviceStatus Device::Configure(const LineSettings& settings) {
    return m_port ? m_port->Configure(settings) : NotOpen("configure");
}

DeviceStatus Device::Purge() { return m_port ? m_port->Purge() : NotOpen("purge"); }

WaitResult Device::WaitReadable(std::chrono::milliseconds timeout, DeviceStatus* error) {
    if (m_port) return m_port->WaitReadable(timeout, error);
    if (error) *error = NotOpen("wait");
    return WaitResult::Error;
}

void Device::Cancel() {
    if (m_port) m_port->Cancel();
}

void Device::ResetCancel() {
    if (m_port) m_port->ResetCancel();
}

DeviceStatus Device::QueuedInput(std::size_t& count) {
    count = 0;
    return m_port ? m_port->QueuedInput(count) : NotOpen("queued input");
}

DeviceStatus Device::ReadNoWait(std::span<std::uint8_t> buf, std::size_t& got) {
    got = 0;
    return m_port ? m_port->ReadNoWait(buf, got) : NotOpen("read");
}

DeviceStatus Device::Write(std::span<const std::uint8_t> data, std::chrono::milliseconds stall, std::size_t& written) {
    written = 0;
    return m_port ? m_port->Write(data, stall, written) : NotOpen("write");
}

DeviceStatus Device::SetDtr(bool on) { return m_port ? m_port->SetDtr(on) : NotOpen("set DTR"); }

DeviceStatus Device::SetRts(bool on) { return m_port ? m_port->SetRts(on) : NotOpen("set RTS"); }

void Device::Close() {
    m_port.reset();
    m_name.clear();
}

int Device::NativeHandle() const { return m_port ? m_port->NativeHandle() : -1; }

}  // namespace nosk::serial
