/*
 * Opens a pseudo-terminal master, sets its slave end raw through a short-lived descriptor, and
 * fills the caller's pair only once every step has worked.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include <cerrno>

#include "ports/pty_pair.h"
#include "base/unique_fd_posix.h"

namespace nosk::serial {

DeviceStatus OpenPtyPair(PtyPair& pair) {
    // Reads errno when called, so no other call may come between the failed step and this.
    auto fail = [](const char* step) { return DeviceStatus{DeviceStatus::Code::OsError, errno, step}; };
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.Valid()) return fail("create a pty pair");
    char name[128] = {};
    if (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0 ||
        ::ptsname_r(master.Get(), name, sizeof name) != 0)
        return fail("create a pty pair");
    {
        // Closed again with the block; on Linux the raw setting stays while the master is open.
        UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios t{};
        if (!slave.Valid() || ::tcgetattr(slave.Get(), &t) != 0) return fail("open the new pty's slave end");
        ::cfmakeraw(&t);
        if (::tcsetattr(slave.Get(), TCSANOW, &t) != 0) return fail("make the new pty raw");
    }
    PtyPair made;
    if (auto st = made.master.Adopt(master.Release(), "pty master"); !st) return st;
    made.slavePath = name;
    pair = std::move(made);
    return {};
}

}  // namespace nosk::serial
