// A virtual null-modem cable: a pseudo-terminal pair. The slave path opens
// like a serial port; the master end is the device's side of the cable. Used
// by the demo, the tests and the benchmark.
#pragma once

#include <string>

#include "ports/device.h"

namespace nosk::serial {

struct PtyPair {
    Device master;          // adopted, non-blocking; closing it hangs up the line
    std::string slavePath;  // e.g. /dev/pts/5, already in raw mode
};

// Makes a new pair. The slave is made raw before anyone speaks on it: a fresh
// slave is in cooked mode and would echo or eat control bytes.
DeviceStatus OpenPtyPair(PtyPair& pair);

}  // namespace nosk::serial
