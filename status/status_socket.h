// The status server's listening socket and the one thing done to a client's
// socket from outside the HTTP library: opened here so that a taken port is
// refused with its reason (the library would say nothing, and would share a
// port where the platform lets it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nosk::cli {

struct ListenAddress;

// A platform socket as the HTTP library takes it (int or SOCKET).
using StatusSocket = std::uintptr_t;

// Listens on the address, sharing the port with no one; close-on-exec and
// not inherited. nullopt with `why` set when it cannot.
std::optional<StatusSocket> OpenStatusListener(const ListenAddress& address, std::string& why);
std::uint16_t StatusListenerPort(StatusSocket socket);
// Before the library owns it.
void CloseStatusSocket(StatusSocket socket);
// Ends both directions of a client's connection, so that the library sees it
// end and lets it go; the socket stays open until the library closes it.
void DropStatusClient(StatusSocket socket);

}  // namespace nosk::cli
