// What kind of trouble a port's open met, decided once for the command and
// the dialog: the order of the checks is what matters.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "service/port_problem.h"

namespace nosk {
namespace {

using Code = serial::DeviceStatus::Code;

TEST(PortProblem, OpenFailuresAreClassifiedInOneOrder) {
    struct Case {
        const char* port;
        Code code;
        int osError;
        PortProblem expected;
    };
    const std::vector<Case> cases{
        // Held by another program, even where the system says "access
        // denied" for it (as Windows does): busy, not a permission.
        {"/dev/ttyUSB0", Code::Busy, EACCES, PortProblem::Busy},
        {"/dev/ttyUSB0", Code::Busy, 0, PortProblem::Busy},
        {"/dev/ttyUSB0", Code::OsError, EACCES, PortProblem::Permission},
        {"/dev/ttyUSB0", Code::OsError, EPERM, PortProblem::Permission},
        {"/dev/ttyUSB0", Code::NoSuchPort, ENOENT, PortProblem::NoSuchPort},
        {"/dev/ttyUSB0", Code::OsError, ENODEV, PortProblem::NoSuchPort},
        {"/dev/ttyUSB0", Code::OsError, ENXIO, PortProblem::NoSuchPort},
        {"/dev/null", Code::NotASerialDevice, ENOTTY, PortProblem::NotSerial},
        {"/dev/ttyUSB0", Code::HungUp, 0, PortProblem::HungUp},
        {"/dev/ttyUSB0", Code::OsError, EIO, PortProblem::Other},
        {"rfc2217://127.0.0.1:1", Code::OsError, ECONNREFUSED, PortProblem::Network},
        {"rfc2217://127.0.0.1:1", Code::Dropped, 0, PortProblem::Dropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.port) + " code " + std::to_string(static_cast<int>(c.code)) + " errno " +
                     std::to_string(c.osError));
        EXPECT_EQ(ClassifyOpen(c.port, {c.code, c.osError, std::string("open ") + c.port}), c.expected);
    }
}

}  // namespace
}  // namespace nosk
