/*
 * Maps each port state to a lowercase word in static storage, so callers never free it.
 */
#include "fleet/port_rows.h"

namespace nosk::cli {

const char* StateName(PortState state) {
    switch (state) {
    case PortState::Waiting: return "waiting";
    case PortState::Serving: return "serving";
    case PortState::Gone: return "gone";
    case PortState::Busy: return "busy";
    case PortState::Failed: return "failed";
    case PortState::Stopped: return "stopped";
    }
    // Reached only by a value cast from outside the enumerators; without it the function would end
    // with no return value.
    return "?";
}

}  // namespace nosk::cli
