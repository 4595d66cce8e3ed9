/*
 * Runs one command as a child process on Windows and gathers what it writes until it ends, its
 * time is up or a stop is asked for. RunCommand builds the environment and a pipe, starts the
 * child inside a job, then alternates between reading the pipe and waiting for the process.
 * ReadSome moves what has arrived into the CommandRun. A last, bounded read after the exit picks
 * up what was still in the pipe.
 */
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "production/command_runner.h"
#include "base/status.h"
#include "base/unique_handle_win32.h"

namespace nosk::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Windows ignores case in variable names, so an override for PATH has to replace an inherited
// Path.
bool SameName(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// This process's environment with `env` over it, as CreateProcessW takes
// it: NAME=VALUE strings, each ended by a NUL, then one more NUL.
std::wstring EnvironmentBlock(const Environment& env) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
            const std::wstring entry(p);
            // The search starts at 1 because Windows keeps hidden entries whose names begin with
            // an equals sign: "=C:=C:\work" gives the name "=C:", not an empty one.
            const std::wstring name = entry.substr(0, entry.find(L'=', 1));
            const bool overridden = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
                return SameName(Widen(kv.first), name);
            });
            if (!overridden) entries.push_back(entry);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [key, value] : env) entries.push_back(Widen(key) + L"=" + Widen(value));
    std::wstring out;
    for (const auto& e : entries) out += e + L'\0';
    out += L'\0';
    return out;
}

std::string LastErrorText() { return serial::OsErrorText(static_cast<int>(::GetLastError())); }

// Never waits for data: it peeks first and reads no more than was reported, so the caller's
// time-out checks keep running. `open` goes false when the pipe can give nothing more.
void ReadSome(HANDLE pipe, CommandRun& run, bool& open) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
        open = false;  // the writer is gone and all was read
        return;
    }
    while (available > 0) {
        char buf[4096];
        DWORD got = 0;
        if (!::ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &got, nullptr) || got == 0) {
            open = false;
            return;
        }
        available -= got;
        // Output past the cap is still read and dropped, or the pipe would fill and block the
        // command. With room for 10 bytes and 25 read, 10 are kept and outputCut is set; filling
        // the cap exactly does not set it.
        const std::size_t room = kCommandOutputCap - std::min(kCommandOutputCap, run.output.size());
        run.output.append(buf, std::min<std::size_t>(room, got));
        if (got > room) run.outputCut = true;
    }
}

}  // namespace

CommandRun RunCommand(const std::string& command, const Environment& env, std::chrono::milliseconds timeout,
                      std::stop_token stop) {
    CommandRun run;
    run.command = command;
    // The child must inherit the write end and the NUL input. The read end is made inheritable
    // too, so that is taken back right after.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readRaw = nullptr, writeRaw = nullptr;
    if (!::CreatePipe(&readRaw, &writeRaw, &inherit, 0)) {
        run.error = LastErrorText();
        return run;
    }
    UniqueHandle readEnd(readRaw), writeEnd(writeRaw);
    ::SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0);
    UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                   nullptr));
    // Everything it starts belongs to the job, and goes with it.
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.Get() != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // Closing the last job handle ends the processes still in it, so children left by a
        // command that exited normally go when this function returns.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.Get();
    si.hStdOutput = writeEnd.Get();
    si.hStdError = writeEnd.Get();
    PROCESS_INFORMATION pi{};
    // A writable copy, since CreateProcessW may change the buffer. No shell is put in front of the
    // command.
    std::wstring commandLine = Widen(command);
    std::wstring block = EnvironmentBlock(env);
    const auto start = Clock::now();
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, block.data(), nullptr, &si,
                          &pi)) {
        // Fetched first, before another call can overwrite it.
        const DWORD error = ::GetLastError();
        run.error = serial::OsErrorText(static_cast<int>(error));
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME)
            if (const std::string hint = CmdHint(command); !hint.empty()) run.error += "; " + hint;
        return run;
    }
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    // The child was created suspended so that it joins the job before it runs; a process it
    // started earlier would be outside the job.
    if (job.Get() != nullptr) ::AssignProcessToJobObject(job.Get(), process.Get());
    ::ResumeThread(thread.Get());
    // While this process held a write end, the pipe would never report its end, and the last read
    // would use its full 500 ms.
    writeEnd.Reset();
    run.started = true;

    const auto deadline = start + timeout;
    bool open = true;
    bool ended = false;
    for (;;) {
        if (open) ReadSome(readEnd.Get(), run, open);
        if (::WaitForSingleObject(process.Get(), 50) == WAIT_OBJECT_0) break;
        const auto now = Clock::now();
        // Done once; later passes just wait for the process to go. When the deadline has passed
        // and a stop was asked for too, it counts as a time-out.
        if (!ended && (now >= deadline || stop.stop_requested())) {
            (now >= deadline ? run.timedOut : run.stopped) = true;
            // No gentle way to ask a console program to end from here.
            if (job.Get() != nullptr) ::TerminateJobObject(job.Get(), 1);
            ::TerminateProcess(process.Get(), 1);
            ended = true;
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    DWORD code = 0;
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819. A command ended
    // above normally reports 1, the code given to the terminate calls.
    if (::GetExitCodeProcess(process.Get(), &code)) run.exitCode = static_cast<int>(code);
    const auto drainUntil = Clock::now() + std::chrono::milliseconds(500);
    while (open && Clock::now() < drainUntil) {
        ReadSome(readEnd.Get(), run, open);
        if (open) ::Sleep(20);
    }
    if (ended && job.Get() != nullptr) ::TerminateJobObject(job.Get(), 1);
    return run;
}

}  // namespace nosk::cli
