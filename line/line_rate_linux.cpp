// termios2: the rate travels as a number, so any rate the driver can make
// is reachable; a rate with a constant of its own is still set as that
// constant, so that programs reading the line with plain termios (stty)
// see it. <asm/termbits.h> clashes with the C library's <termios.h>, hence
// a file of its own.
#include "line/line_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace nosk::serial {

namespace {

struct Named {
    std::uint32_t rate;
    tcflag_t code;
};

constexpr Named kNamedRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

int SetLineRate(int fd, std::uint32_t rate) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return errno;
    // No input rate of its own (CIBAUD 0): input runs at the output's.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
    tcflag_t code = BOTHER;
    for (const auto& n : kNamedRates)
        if (n.rate == rate) code = n.code;
    t.c_cflag |= code;
    t.c_ospeed = rate;
    t.c_ispeed = rate;
    if (::ioctl(fd, TCSETS2, &t) != 0) return errno;
    return 0;
}

std::optional<std::uint32_t> LineRate(int fd, int& error) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        error = errno;
        return std::nullopt;
    }
    return t.c_ospeed;
}

}  // namespace nosk::serial
