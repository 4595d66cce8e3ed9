// What went wrong with a serial port, said in the user's terms: the port as
// the user named it, the cause, and what to do about it.
#pragma once

#include <string>

#include "base/status.h"
#include "ports/console_guard.h"
#include "ports/port_names.h"

namespace nosk::cli {

// The port as the user named it, with the device behind it when that reads
// differently: "/dev/ttyUSB0", "COM3 (/dev/ttyS2)".
using serial::PortLabel;
// The console check and the system tree it reads, shared with the dialog.
using serial::ConsoleRefusal;
using serial::DevRoot;
using serial::SysRoot;

// Why the port could not be opened.
std::string OpenProblem(const std::string& port, const serial::DeviceStatus& status);

// Why the line failed while in use, for the causes every use shares (the
// device went away, an OS error); callers word the rest.
std::string LineProblem(const std::string& port, const serial::DeviceStatus& status);

// Why a reply to the device did not go out whole.
std::string WriteProblem(const std::string& port, const serial::DeviceStatus& status);

// Why a request to a server on the port got no good answer.
std::string ExchangeProblem(const std::string& port, const serial::DeviceStatus& status);

}  // namespace nosk::cli
