#include "serial/pty_pair.h"

namespace nosk::serial {

// Windows has no pseudo-terminals.
DeviceStatus OpenPtyPair(PtyPair&) {
    return {DeviceStatus::Code::Unsupported, 0, "create a virtual cable: this system has no pseudo-terminals"};
}

}  // namespace nosk::serial
