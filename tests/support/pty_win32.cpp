// Windows has no ptys: the cable is serial::OpenPtyPair's named pipe, whose
// server end the test drives through the device layer (the code under test
// opens the pipe's name like a port).
#include <windows.h>
#include <tlhelp32.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/unique_handle_win32.h"
#include "support/pty.h"

namespace nosk::test {

using namespace std::chrono_literals;
using serial::WaitResult;
using Clock = std::chrono::steady_clock;

PtyPair::PtyPair() {
    if (auto st = serial::OpenPtyPair(m_cable); !st) ADD_FAILURE() << st.Message();
}

PtyPair::~PtyPair() { HangUp(); }

void PtyPair::HangUp() { m_cable.master.Close(); }

bool PtyPair::Send(std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    return m_cable.master.Write(bytes, 5s, written) && written == bytes.size();
}

bool PtyPair::Send(std::initializer_list<std::uint8_t> bytes) {
    return Send(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

namespace {

// Collects up to `n` bytes until `deadline`; stops early when the other
// end has closed and nothing is left.
std::vector<std::uint8_t> Collect(serial::Device& master, std::size_t n, Clock::time_point deadline) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(65536);
    while (out.size() < n) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const WaitResult r = master.WaitReadable(left);
        if (r == WaitResult::HungUp) break;
        if (r != WaitResult::Readable) {
            // Not connected yet, or a passing error: look again shortly.
            std::this_thread::sleep_for(5ms);
            continue;
        }
        std::size_t got = 0;
        const std::size_t want = std::min(buf.size(), n - out.size());
        if (!master.ReadNoWait(std::span(buf.data(), want), got)) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> PtyPair::Receive(std::size_t n, std::chrono::milliseconds timeout) {
    return Collect(m_cable.master, n, Clock::now() + timeout);
}

std::vector<std::uint8_t> PtyPair::Drain(std::chrono::milliseconds window) {
    const auto deadline = Clock::now() + window;
    std::vector<std::uint8_t> out;
    while (Clock::now() < deadline) {
        auto more = Collect(m_cable.master, SIZE_MAX, deadline);
        out.insert(out.end(), more.begin(), more.end());
        if (Clock::now() < deadline) std::this_thread::sleep_for(5ms);  // hung up: wait out the window
    }
    return out;
}

std::size_t OpenDescriptorCount() {
    DWORD n = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &n);
    return n;
}

std::size_t ThreadCount() {
    UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snap.Valid()) return 0;
    std::size_t n = 0;
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL more = ::Thread32First(snap.Get(), &e); more; more = ::Thread32Next(snap.Get(), &e))
        n += e.th32OwnerProcessID == ::GetCurrentProcessId();
    return n;
}

double ProcessCpuSeconds() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

}  // namespace nosk::test
