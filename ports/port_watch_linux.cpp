// inotify backend: the folders where ports would appear are watched for
// entries that come, go or change their permissions (udev sets a new node's
// group a moment after creating it), and a self-pipe ends a wait at once.
#include "ports/port_watch.h"
#include "base/unique_fd_posix.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>

namespace nosk::serial {

namespace {

DeviceStatus Fail(int error, std::string what) {
    DeviceStatus s;
    s.code = DeviceStatus::Code::OsError;
    s.os_error = error;
    s.what = std::move(what);
    return s;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;  // through links: a dangling one is no port
}

// The folder a port of `pattern` would appear in, or the nearest existing
// folder above it, whose changes tell that the folder itself came.
std::string NearestFolder(const std::string& pattern) {
    std::filesystem::path dir = std::filesystem::path(pattern).parent_path();
    if (dir.empty()) dir = ".";
    for (;;) {
        if (IsDirectory(dir.string())) return dir.string();
        const auto up = dir.parent_path();
        if (up.empty() || up == dir) return dir.is_absolute() ? "/" : ".";
        dir = up;
    }
}

// Every folder whose changes may bring a port of `pattern`. With wildcards
// only in the last part that is one folder (or the nearest above it); with
// wildcards in a folder part ("/dev/serial/by-*/usb-FTDI*") it is also each
// folder matched so far at every level, so that a port in a folder made
// later is seen too.
std::vector<std::string> FoldersToWatch(const std::string& pattern) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(pattern).parent_path();
    fs::path fixed;
    auto part = dir.begin();
    for (; part != dir.end() && !IsPortPattern(part->string()); ++part) fixed /= *part;
    if (part == dir.end()) return {NearestFolder(pattern)};
    std::vector<std::string> folders{NearestFolder((fixed / "x").string())};
    fs::path level = fixed;
    for (; part != dir.end(); ++part) {
        level /= *part;
        glob_t found{};
        if (::glob(level.c_str(), GLOB_ONLYDIR, nullptr, &found) == 0) {
            for (std::size_t i = 0; i < found.gl_pathc; ++i)
                if (IsDirectory(found.gl_pathv[i])) folders.emplace_back(found.gl_pathv[i]);
        }
        ::globfree(&found);
    }
    return folders;
}

}  // namespace

std::vector<std::string> ExpandPortPattern(const std::string& pattern) {
    if (!IsPortPattern(pattern)) {
        if (Exists(pattern)) return {pattern};
        return {};
    }
    glob_t found{};
    std::vector<std::string> ports;
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i)
            if (Exists(found.gl_pathv[i])) ports.emplace_back(found.gl_pathv[i]);
    }
    ::globfree(&found);
    return ports;
}

struct PortWatch::Impl {
    UniqueFd inotify;
    UniqueFd cancelRead;
    UniqueFd cancelWrite;
    DeviceStatus setup;
};

PortWatch::PortWatch() : m_impl(std::make_unique<Impl>()) {
    m_impl->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!m_impl->inotify.Valid()) {
        m_impl->setup = Fail(errno, "watch for serial ports (inotify)");
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_impl->setup = Fail(errno, "watch for serial ports (pipe)");
        return;
    }
    m_impl->cancelRead = UniqueFd(fds[0]);
    m_impl->cancelWrite = UniqueFd(fds[1]);
}

PortWatch::~PortWatch() = default;

DeviceStatus PortWatch::SetupError() const { return m_impl->setup; }

DeviceStatus PortWatch::Watch(const std::vector<std::string>& patterns) {
    if (!m_impl->setup) return m_impl->setup;
    constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR;
    // Folders may come or go while this looks; a few rounds settle it.
    constexpr int kRounds = 16;
    for (const auto& pattern : patterns) {
        std::vector<std::string> watched;
        std::vector<std::string> folders = FoldersToWatch(pattern);
        for (int round = 1;; ++round) {
            for (const auto& folder : folders) {
                if (std::find(watched.begin(), watched.end(), folder) != watched.end()) continue;
                // Adding a watch again for a folder only renews it, and a folder
                // that went and came back gets its new watch here.
                if (::inotify_add_watch(m_impl->inotify.Get(), folder.c_str(), kMask) < 0) {
                    const int e = errno;
                    if ((e != ENOENT && e != ENOTDIR) || round == kRounds)
                        return Fail(e, "watch " + folder + " for serial ports");
                    continue;
                }
                watched.push_back(folder);
            }
            // A folder made below one between the look and the watch made no
            // event there: look again, and watch the new ones too.
            folders = FoldersToWatch(pattern);
            const bool settled = std::all_of(folders.begin(), folders.end(), [&](const std::string& f) {
                return std::find(watched.begin(), watched.end(), f) != watched.end();
            });
            if (settled || round == kRounds) break;
        }
    }
    return DeviceStatus::Success();
}

PortWatch::Wake PortWatch::Wait(std::chrono::milliseconds timeout, DeviceStatus* error) {
    if (!m_impl->setup) {
        if (error) *error = m_impl->setup;
        return Wake::Error;
    }
    pollfd fds[2] = {{m_impl->inotify.Get(), POLLIN, 0}, {m_impl->cancelRead.Get(), POLLIN, 0}};
    const int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
    int n;
    do n = ::poll(fds, 2, ms);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (error) *error = Fail(errno, "wait for serial ports to change");
        return Wake::Error;
    }
    if (fds[1].revents != 0) return Wake::Cancelled;
    if (n == 0) return Wake::TimedOut;
    // The events only say "look again"; their content is not needed.
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t got = ::read(m_impl->inotify.Get(), buf, sizeof buf);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    return Wake::Changed;
}

void PortWatch::Cancel() {
    const char byte = 1;
    // A full pipe already holds a pending cancel.
    [[maybe_unused]] const auto n = ::write(m_impl->cancelWrite.Get(), &byte, 1);
}

}  // namespace nosk::serial
