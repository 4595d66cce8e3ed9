// Handles the benchmark owns: descriptors, pty pairs, child processes, and
// readings of a process's CPU time and memory from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ports/pty_pair.h"
#include "base/unique_fd_posix.h"

namespace nosk::bench {

using Clock = std::chrono::steady_clock;

using nosk::UniqueFd;

// A pty pair made by the benchmark. The slave is made raw at 115,200 baud
// and kept open here, so the master never sees a hang-up between users.
class Pty {
public:
    Pty();  // throws std::runtime_error
    int Master() const { return m_cable.master.NativeHandle(); }
    const std::string& SlavePath() const { return m_cable.slavePath; }
    // A second descriptor of the master, for serial::Device::Adopt.
    int DupMaster() const;

private:
    serial::PtyPair m_cable;
    UniqueFd m_holder;
};

// A child process; killed and reaped when this goes, whatever happened.
class Child {
public:
    struct Io {
        std::string stdio;   // path opened as stdin and stdout; empty: /dev/null
        std::string log;     // stderr (and stdout if stdio is empty); empty: /dev/null
        std::string workDir; // empty: inherit
    };
    Child(const std::vector<std::string>& argv, const Io& io);  // throws
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return m_pid; }
    // Waits up to `timeout` for the exit; the exit status, or nullopt.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Descriptor that polls readable once the child has exited.
    int ExitFd() const { return m_pidfd.Get(); }
    // SIGTERM, then SIGKILL after `grace`; the exit status.
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

private:
    pid_t m_pid = -1;
    UniqueFd m_pidfd;
    std::optional<int> m_status;
};

// utime + stime from /proc/<pid>/stat, in seconds (clock-tick resolution).
double CpuSeconds(pid_t pid);
// Sum of on-CPU time of every thread from /proc/<pid>/task/*/schedstat, in
// seconds (nanosecond resolution).
double SchedSeconds(pid_t pid);
// Sum of the times any thread was put on a CPU (schedstat's run count).
std::uint64_t SchedRuns(pid_t pid);
// VmHWM from /proc/<pid>/status, in bytes.
std::uint64_t PeakRss(pid_t pid);
std::string LoadAverage();

}  // namespace nosk::bench
