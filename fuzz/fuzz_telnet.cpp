// A byte stream from a Telnet server, cut where the input says, through the
// receiver: nothing outside a buffer, no more data and answers than bytes
// came in, and any bytes escaped on the way out come back whole. The same
// bytes read as a network port's name must not trip the address parser.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/network_address.h"
#include "net/telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace nosk::serial;
    const std::span<const std::uint8_t> in(bytes, size);

    telnet::Receiver receiver;
    receiver.Offers();
    std::vector<std::uint8_t> data, answers;
    const std::size_t cut = size == 0 ? 0 : bytes[0] % size;
    receiver.Receive(in.first(cut), data, answers);
    receiver.Receive(in.subspan(cut), data, answers);
    if (data.size() + answers.size() > size) __builtin_trap();

    std::vector<std::uint8_t> escaped, back, none;
    telnet::Escape(in, escaped);
    if (telnet::WholeBytesIn(in, escaped.size()) != size) __builtin_trap();
    telnet::Receiver clean;
    clean.Receive(escaped, back, none);
    if (!none.empty() || back != std::vector<std::uint8_t>(in.begin(), in.end())) __builtin_trap();

    std::string error;
    const auto address =
        ParseNetworkAddress(std::string_view(reinterpret_cast<const char*>(bytes), size), error);
    if (address && (address->port == 0 || address->host.empty())) __builtin_trap();
    return 0;
}
