// Waiting for ports to appear: each folder on the way to a port is made
// after the watch began, as udev makes /dev/serial/by-id for the first
// adapter, and every step must wake the waiter.
#include "ports/port_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir_posix.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nosk::serial::ExpandPortPattern;
using nosk::serial::PortWatch;

TEST(PortWatch, SeesPortsInFoldersMadeAfterTheWatchBegan) {
    struct Case {
        const char* pattern;  // under the test's folder
        const char* port;     // made there step by step, folder by folder
    };
    const Case cases[] = {
        {"serial/by-id/usb-FTDI*", "serial/by-id/usb-FTDI_A1-if00-port0"},
        {"serial/by-*/usb-FTDI*", "serial/by-id/usb-FTDI_A1-if00-port0"},
        {"*/by-?d/usb-FTDI*", "serial/by-id/usb-FTDI_A1-if00-port0"},
        {"serial/by-id/*", "serial/by-id/usb-FTDI_A1-if00-port0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        nosk::test::TempDir dir;
        const std::string pattern = (dir.path() / c.pattern).string();
        PortWatch watch;
        ASSERT_TRUE(watch.SetupError().ok()) << watch.SetupError().Message();
        fs::path made = dir.path();
        const fs::path port = c.port;
        for (auto part = port.begin(); part != port.end(); ++part) {
            ASSERT_TRUE(watch.Watch({pattern}).ok());
            EXPECT_TRUE(ExpandPortPattern(pattern).empty());
            made /= *part;
            if (std::next(part) == port.end())
                std::ofstream(made).put('x');
            else
                fs::create_directory(made);
            EXPECT_EQ(watch.Wait(5s), PortWatch::Wake::Changed) << "not woken when " << made << " was made";
        }
        EXPECT_EQ(ExpandPortPattern(pattern), std::vector<std::string>{made.string()});
    }
}

}  // namespace
