// Windows port names: every COM name is the port of that name, in any case;
// the network port has names of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

#include "ports/port_names.h"

namespace serial = nosk::serial;

TEST(WindowsPortNames, ComNamesAreThePortsOfThatName) {
    _putenv_s("NOSK_TELNET", "");
    struct Case {
        const char* name;
        std::optional<std::string> path;
        bool network;
        const char* label;
    };
    const Case cases[] = {
        {"COM1", "\\\\.\\COM1", false, "COM1"},
        {"COM7", "\\\\.\\COM7", false, "COM7"},
        {"com7", "\\\\.\\COM7", false, "com7"},
        {"COM9", "\\\\.\\COM9", false, "COM9"},
        {"cOm12", "\\\\.\\COM12", false, "cOm12"},
        {"COM0", std::nullopt, false, "COM0"},
        {"\\\\.\\COM7", "\\\\.\\COM7", false, "\\\\.\\COM7"},
        {"TELNET", "\\\\.\\TELNET", true, "TELNET"},
        {"telnet", "\\\\.\\TELNET", true, "telnet"},
        {"\\\\.\\TELNET", "\\\\.\\TELNET", true, "\\\\.\\TELNET"},
        {"rfc2217://127.0.0.1:4000", "rfc2217://127.0.0.1:4000", false, "rfc2217://127.0.0.1:4000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serial::ResolveDevicePath(c.name), c.path);
        EXPECT_EQ(serial::IsNetworkPort(c.name), c.network);
        EXPECT_FALSE(serial::IsNetworkPortName(c.name));
        EXPECT_EQ(serial::PortLabel(c.name), c.label);
    }
    // The dialog's fixed list keeps COM5 to COM9 as the network port.
    EXPECT_EQ(serial::BuildPortName(7), "\\\\.\\TELNET");
    EXPECT_EQ(serial::BuildPortName(11), "COM11");

    _putenv_s("NOSK_TELNET", "rfc2217://127.0.0.1:4000");
    EXPECT_EQ(serial::ResolveDevicePath("TELNET"), "rfc2217://127.0.0.1:4000");
    EXPECT_EQ(serial::ResolveDevicePath(serial::BuildPortName(5)), "rfc2217://127.0.0.1:4000");
    EXPECT_EQ(serial::ResolveDevicePath("COM5"), "\\\\.\\COM5");  // a COM name stays a serial port
    EXPECT_TRUE(serial::OpensNetworkPort("TELNET"));
    EXPECT_FALSE(serial::OpensNetworkPort("COM5"));
    _putenv_s("NOSK_TELNET", "");
}

// What records and /status name the device: a COM port as Windows names it,
// never as a file (the file system makes "Z:\COM3" of "\\.\COM3").
TEST(WindowsPortNames, TheDeviceOfAComPortIsItsComName) {
    const std::pair<const char*, const char*> cases[] = {
        {"\\\\.\\COM3", "COM3"},   {"\\\\.\\com12", "COM12"}, {"COM7", "COM7"},
        {"\\\\.\\TELNET", "\\\\.\\TELNET"}, {"\\\\.\\COM0", "\\\\.\\COM0"},
    };
    for (const auto& [path, device] : cases) EXPECT_EQ(serial::DeviceName(path), device) << path;
    for (const char* name : {"COM3", "com12"})
        EXPECT_EQ(serial::DeviceName(*serial::ResolveDevicePath(name)), std::string("COM") + (name + 3)) << name;
}
