/*
 * Measures what ser2net costs by running nosk serve behind it and on a bare pty, while the bench
 * plays the device at the other end. NetworkPhase notes ser2net's version, then runs RoundTrips
 * and LineRate one after the other, and both append one figure per repetition to the same
 * NetworkResults. The array index ties a measurement to its setup, so servers, devices and result
 * vectors must keep the same numbering. Servers are child processes that write to logs in cfg.dir,
 * and a start-up failure throws with that log's text. The print functions only format the finished
 * results.
 */
#include "bench/bench_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/bench_proc.h"
#include "bench/stats.h"
#include "bench/line_relay.h"
#include "cli/device_client.h"
#include "ports/device.h"
#include "support/loopback_linux.h"

namespace nosk::bench {
namespace {

using test::IsListening;

using namespace std::chrono_literals;

// Bytes per second: an 8N1 character takes ten bits on the wire with its start and stop bits, so
// 115,200 baud carries 11,520 bytes.
constexpr std::uint32_t kLineRate = serial::FIXED_LINE.baudRate / 10;

void Log(const std::string& s) { std::fprintf(stderr, "bench: %s\n", s.c_str()); }

void Check(const serial::DeviceStatus& st, const std::string& what) {
    if (!st) throw std::runtime_error(what + ": " + st.Message());
}

// A file that cannot be opened reads as an empty string, so an error message built from a log
// still goes out when the log is absent.
std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string Ser2netProgram() {
    for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net"})
        if (::access(p, X_OK) == 0) return p;
    throw std::runtime_error("ser2net is not installed (scripts/install-deps.sh installs it)");
}

// A loopback port that nothing listens on right now.
std::uint16_t FreePort() {
    // The port is free only at the moment of asking. Another process can take it before ser2net
    // binds it, which is why the Ser2net constructor tries again with a new one.
    if (const auto port = test::FreeLoopbackPort()) return port;
    throw std::runtime_error("cannot pick a loopback port");
}

// ser2net serving `device` over RFC 2217 on 127.0.0.1.
struct Ser2net {
    std::uint16_t port = 0;
    std::unique_ptr<Child> child;

    // chardelay: ser2net's default wait of two characters' time (at least
    // 1 ms) after the device's bytes, for more to send with them.
    Ser2net(const std::string& device, const std::string& dir, const std::string& tag, bool chardelay) {
        const std::string program = Ser2netProgram();
        std::string log;
        // Each attempt picks a new port and rewrites the configuration. An attempt that fails
        // drops its Child at the end of the pass, which stops and reaps that process before the
        // next one starts. The log is opened for appending, so it gathers the output of the
        // attempts.
        for (int attempt = 0; attempt < 5 && !child; ++attempt) {
            port = FreePort();
            const std::string config = dir + "/ser2net-" + tag + ".yaml";
            // The unnamed stream is flushed and closed at the end of this statement, so the
            // configuration is complete on disk before ser2net starts and reads it.
            std::ofstream(config) << "%YAML 1.1\n---\nconnection: &bench\n  accepter: telnet(rfc2217),tcp,127.0.0.1,"
                                  << port << "\n  connector: serialdev," << device << ",115200n81,local\n"
                                  << (chardelay ? "" : "  options:\n    chardelay: false\n");
            log = dir + "/ser2net-" + tag + ".log";
            auto c = std::make_unique<Child>(
                std::vector<std::string>{program, "-n", "-u", "-P", dir + "/ser2net-" + tag + ".pid", "-c", config},
                Child::Io{"", log, ""});
            const auto deadline = Clock::now() + 10s;
            // Ends at the first of three events: the port accepts, ten seconds pass, or the
            // process exits. Wait(0ms) only looks, so an early exit costs one 10 ms step and not
            // the whole deadline.
            while (Clock::now() < deadline && !IsListening(port) && !c->Wait(0ms))
                std::this_thread::sleep_for(10ms);
            if (IsListening(port)) child = std::move(c);
        }
        if (!child) throw std::runtime_error("ser2net did not start: " + ReadText(log));
    }
    std::string Address() const { return "rfc2217://127.0.0.1:" + std::to_string(port); }
};

// Returns once the server has answered a link check and the line is quiet. The purge between
// probes drops stale bytes, and the last one keeps a leftover answer from being taken for the
// reply to the first timed request.
void WaitReady(serial::Device& dev, Child& server, const std::string& log) {
    const auto deadline = Clock::now() + 10s;
    DeviceClient probe(dev, {std::chrono::milliseconds(100), 0});
    while (!probe.LinkCheck()) {
        // Looking for an exit first reports a crashed server at once, with its log, where
        // otherwise the ten seconds would have to run out.
        if (server.Wait(0ms)) throw std::runtime_error("server exited early: " + ReadText(log));
        if (Clock::now() > deadline) throw std::runtime_error("server never answered: " + ReadText(log));
        dev.Purge();
    }
    std::this_thread::sleep_for(50ms);  // a late answer to an earlier probe
    Check(dev.Purge(), "purge");
}

// `nosk serve` on `port` (a pty slave, or ser2net's address), with the
// device end given.
struct Served {
    // Members are destroyed in reverse order, so nosk serve stops before the ser2net it is
    // connected to. This pointer stays null when the server opens the pty directly.
    std::unique_ptr<Ser2net> ser2net;
    std::string log;
    std::unique_ptr<Child> server;

    Served(const NetworkConfig& cfg, const std::string& slave, bool viaSer2net, const std::string& file,
           const std::string& tag, bool chardelay = true) {
        log = cfg.dir + "/serve-" + tag + ".log";
        std::string port = slave;
        if (viaSer2net) {
            // This has to come before the server starts: the constructor returns only once ser2net
            // is listening, and its address becomes the server's --port value.
            ser2net = std::make_unique<Ser2net>(slave, cfg.dir, tag, chardelay);
            port = ser2net->Address();
        }
        server = std::make_unique<Child>(std::vector<std::string>{cfg.nosk, "serve", "--port", port, file, "--quiet"},
                                         Child::Io{"", log, ""});
    }
};

std::string Fmt(double v, int prec) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", prec, v);
    return buf;
}

// Sorts its own copy, so the caller's order is kept. With 2,000 samples the median is element
// 1,000 and the 99th percentile element 1,980. The vector must hold at least one sample.
std::pair<double, double> Percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    return {at(0.50), at(0.99)};
}

void RoundTrips(const NetworkConfig& cfg, const std::string& file, NetworkResults& r) {
    for (int rep = 0; rep < cfg.reps; ++rep) {
        // All at once, taking turns, so that load drift falls on each alike.
        constexpr int kServers = 3;
        // Declared ahead of the servers and devices so that the ptys are destroyed last, after the
        // servers using them have stopped.
        Pty pty[kServers];
        std::unique_ptr<Served> s[kServers];
        serial::Device dev[kServers];
        for (int i = 0; i < kServers; ++i) {
            // The two conditions give the result order: 0 is ser2net with its default wait, 1 the
            // bare pty, 2 ser2net with chardelay off.
            s[i] = std::make_unique<Served>(cfg, pty[i].SlavePath(), i != 1, file, "rt" + std::to_string(i), i == 0);
            Check(dev[i].Adopt(pty[i].DupMaster(), "pty master"), "adopt");
            WaitReady(dev[i], *s[i]->server, s[i]->log);
        }
        DeviceClient client[kServers] = {DeviceClient(dev[0], {2000ms, 0}), DeviceClient(dev[1], {2000ms, 0}),
                                         DeviceClient(dev[2], {2000ms, 0})};
        std::vector<double> us[kServers];
        // Runs n link checks on server i and keeps each time in microseconds. A failed check
        // throws and ends the whole phase, so no failed trip is ever timed.
        const auto trips = [&](int i, int n) {
            for (int k = 0; k < n; ++k) {
                const auto t0 = Clock::now();
                Check(client[i].LinkCheck(), "link check");
                us[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        };
        for (int i = 0; i < kServers; ++i) {
            trips(i, 200);  // warm-up, dropped
            us[i].clear();
        }
        constexpr int kSlices = 10;
        // The starting server moves on with each slice: 0 1 2, then 1 2 0, then 2 0 1. With 2,000
        // round trips a slice holds 200 per server; a remainder of the division by ten is not run.
        for (int slice = 0; slice < kSlices; ++slice)
            for (int j = 0; j < kServers; ++j) trips((slice + j) % kServers, cfg.roundTrips / kSlices);
        for (int i = 0; i < kServers; ++i) {
            const auto [p50, p99] = Percentiles(us[i]);
            r.p50[i].push_back(p50);
            r.p99[i].push_back(p99);
        }
        Log("network rep " + std::to_string(rep + 1) + ", link p50 µs: ser2net " + Fmt(r.p50[0].back(), 1) +
            ", pty " + Fmt(r.p50[1].back(), 1) + ", ser2net without chardelay " + Fmt(r.p50[2].back(), 1));
        for (auto& d : dev) d.Close();
    }
}

void LineRate(const NetworkConfig& cfg, const std::string& file, std::span<const std::uint8_t> bytes,
              NetworkResults& r) {
    // The time the bytes alone would take on the wire. For 1 MiB it is 1,048,576 / 11,520, about
    // 91.0 s, so a fetch that takes 95 s scores about 95.8 percent.
    const double ideal = static_cast<double>(bytes.size()) / kLineRate;
    for (int rep = 0; rep < cfg.lineReps; ++rep) {
        for (int j = 0; j < 2; ++j) {
            const int i = (rep + j) % 2;  // alternate which goes first
            // A new relay and server for each fetch, so nothing carries over from the one before.
            // The relay is declared first and so outlives the server on its far end.
            LineRelay relay(kLineRate);
            Served s(cfg, relay.SlaveB(), i == 0, file, "line" + std::to_string(i));
            serial::Device dev;
            Check(dev.Open(relay.SlaveA()), "open device end");
            Check(dev.Configure(serial::FIXED_LINE), "configure device end");
            WaitReady(dev, *s.server, s.log);
            DeviceClient client(dev, {15000ms, 0});
            std::vector<std::uint8_t> got(bytes.size());
            const auto t0 = Clock::now();
            Check(client.Fetch(0, got, 65535), "fetch at line rate");
            const double t = std::chrono::duration<double>(Clock::now() - t0).count();
            // Compared after the clock has stopped, so the check adds nothing to the time. Both
            // ranges have the same length because got was sized from bytes.
            if (!std::equal(bytes.begin(), bytes.end(), got.begin()))
                throw std::runtime_error("fetched bytes differ (line rate)");
            r.eff64k[i].push_back(100.0 * ideal / t);
            Log("network rep " + std::to_string(rep + 1) + " line rate, 65,535-byte blocks, " +
                (i == 0 ? "ser2net: " : "pty: ") + std::to_string(t) + " s");
            dev.Close();
        }
    }
}

std::string Fmt(const Range& r, int prec) {
    if (r.n == 0) return "—";
    return Fmt(r.min, prec) + " / " + Fmt(r.med, prec) + " / " + Fmt(r.max, prec);
}

// Divides repetition by repetition, so that load common to both sides of a pair cancels, and then
// summarises the quotients. With a = 300, 440, 250 and b = 100, 110, 100 they are 3, 4 and 2.5,
// printed as 3.00× (2.50–4.00). A zero divisor counts as 0, and values without a partner are left
// out.
std::string Ratio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> q;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) q.push_back(b[i] != 0 ? a[i] / b[i] : 0);
    const Range r = Summary(q);
    if (r.n == 0) return "—";
    return Fmt(r.med, 2) + "× (" + Fmt(r.min, 2) + "–" + Fmt(r.max, 2) + ")";
}

}  // namespace

// The bytes must be the contents of file: the server reads the file, and LineRate compares what it
// fetched with bytes.
NetworkResults NetworkPhase(const NetworkConfig& cfg, const std::string& file, std::span<const std::uint8_t> bytes) {
    NetworkResults r;
    r.lineBytes = static_cast<std::uint32_t>(bytes.size());
    {
        const std::string out = cfg.dir + "/ser2net-version.txt";
        // With no stdio path given, the child's stdout goes to the log path along with stderr, so
        // the version text ends up in out. If it is still running after the wait, leaving this
        // scope stops it.
        Child v({Ser2netProgram(), "-v"}, {"", out, ""});
        v.Wait(5s);
        r.ser2netVersion = ReadText(out);
        // Looks backwards from the first space, so a slash later in the text is ignored. In
        // "/usr/sbin/ser2net version" the space is at 17 and the slash before it at 9, so ten
        // characters go and "ser2net version" stays.
        if (const auto slash = r.ser2netVersion.rfind('/', r.ser2netVersion.find(' ')); slash != std::string::npos)
            r.ser2netVersion.erase(0, slash + 1);  // it names itself by its path
        while (!r.ser2netVersion.empty() && (r.ser2netVersion.back() == '\n' || r.ser2netVersion.back() == '\r'))
            r.ser2netVersion.pop_back();
    }
    // LineRate fetches the image twice per repetition, which makes up most of this estimate: 1 MiB
    // with three repetitions gives about 573 s.
    Log("network: " + std::to_string(cfg.reps) + " round-trip repetitions, " + std::to_string(cfg.lineReps) +
        " at line rate (~" + std::to_string(static_cast<int>(cfg.lineReps * 2.1 * bytes.size() / kLineRate)) + " s)");
    RoundTrips(cfg, file, r);
    LineRate(cfg, file, bytes, r);
    return r;
}

// Ratios are ser2net over the local pty. Above 1 means slower in the round-trip rows, but in the
// efficiency row it is a value below 1 that means slower. The last two columns hold dashes because
// these rows have no target to meet.
void PrintNetworkRows(const NetworkResults& r, const RowPrinter& row) {
    row("Link round trip p50 through ser2net (RFC 2217, loopback), µs", Fmt(Summary(r.p50[0]), 1),
        "local pty: " + Fmt(Summary(r.p50[1]), 1), Ratio(r.p50[0], r.p50[1]), "—", "—");
    row("Link round trip p99 through ser2net, µs", Fmt(Summary(r.p99[0]), 1), "local pty: " + Fmt(Summary(r.p99[1]), 1),
        Ratio(r.p99[0], r.p99[1]), "—", "—");
    row("Link round trip p50 through ser2net with chardelay: false, µs", Fmt(Summary(r.p50[2]), 1),
        "local pty: " + Fmt(Summary(r.p50[1]), 1), Ratio(r.p50[2], r.p50[1]), "—", "—");
    row("Link round trip p99 through ser2net with chardelay: false, µs", Fmt(Summary(r.p99[2]), 1),
        "local pty: " + Fmt(Summary(r.p99[1]), 1), Ratio(r.p99[2], r.p99[1]), "—", "—");
    row("Line efficiency at 115,200 baud through ser2net, " + std::to_string(r.lineBytes / 1024) +
            " KiB in 65,535-byte blocks, %",
        Fmt(Summary(r.eff64k[0]), 2), "local pty: " + Fmt(Summary(r.eff64k[1]), 2), Ratio(r.eff64k[0], r.eff64k[1]),
        "—", "—");
}

void PrintNetworkNotes(const NetworkResults& r) {
    std::printf("- Network rows: %s serves the device's pty over RFC 2217 on 127.0.0.1 and nosk serve connects to "
                "it (rfc2217://); the bench plays the device on the pty. The local pty figures beside them come "
                "from a nosk serve on a pty of its own in the same repetition, measured in turns. ser2net holds "
                "the device's bytes for two characters' time, at least 1 ms, before sending them on (its default "
                "chardelay), which dominates its round trip; the chardelay: false rows show the rest. At line "
                "rate ser2net's pty (default options) is the far end of the same paced relay as the local row's.\n",
                r.ser2netVersion.empty() ? "ser2net" : r.ser2netVersion.c_str());
}

}  // namespace nosk::bench
