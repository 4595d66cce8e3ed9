// Measures `nosk serve` against a minimal responder and against a ZMODEM
// transfer (lrzsz), side by side in one run, and prints one markdown table.
//
//   nosk_bench [--nosk PATH] [--responder PATH] [--reps N] [--line-reps N]
//              [--round-trips N] [--line-kib N] [--devices N] [--wine-exe PATH]
//              [--line-only] [--many-only] [--line-status]
//              [--rates 115200,921600,3000000] [--fast-only]
//
// --wine-exe adds nosk.exe under wine at the line rate beside nosk (wine's
// prefix and the hiding of the machine's serial ports are the caller's:
// scripts/bench.sh --wine). --line-only runs only the line-rate rows.
// --many-only runs the many-device phase alone; --line-status runs it once
// more with the production line's options (--status, --log) and the status
// served to a client that reads /status every second, as the page does.
// --rates runs only the rates phase: nosk serve --baud RATE and the minimal
// responder behind a relay paced at each rate, and sz -> rz beside them
// (--baud RATE is one rate). --fast-only runs only the fast-pty rows.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_network.h"
#include "bench/bench_proc.h"
#include "bench/stats.h"
#include "bench/line_relay.h"
#include "cli/device_client.h"
#include "protocol/protocol.h"
#include "ports/device.h"
#include "support/http_posix.h"
#include "support/temp_dir_posix.h"

namespace nosk::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLineRate = serial::FIXED_LINE.baudRate / 10;  // 10 bits a byte on the line
constexpr std::size_t kImageBytes = protocol::IMAGE_CAPACITY;

struct Config {
    std::string nosk = NOSK_BINARY;
    std::string responder = NOSK_RESPONDER_BINARY;
    int reps = 5;
    int lineReps = 3;
    int roundTrips = 2000;
    std::uint32_t lineBytes = 256 * 1024;
    std::chrono::seconds idleWindow{10};
    int devices = 16;  // served at once by one server in the many-device phase
    std::string wineExe;  // nosk.exe: adds its line-rate rows under wine
    bool lineOnly = false;
    bool manyOnly = false;
    bool lineStatus = false;
    std::vector<std::uint32_t> rates;  // baud; the rates phase alone
    bool fastOnly = false;
};

void Log(const std::string& s) { std::fprintf(stderr, "bench: %s\n", s.c_str()); }

std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

using test::TempDir;

void Check(const serial::DeviceStatus& st, const std::string& what) {
    if (!st) throw std::runtime_error(what + ": " + st.Message());
}

// --- servers --------------------------------------------------------------

enum class Kind { Nosk, Minimal, MinimalNoPause };

const char* Name(Kind k) {
    switch (k) {
        case Kind::Nosk: return "nosk serve";
        case Kind::Minimal: return "minimal responder";
        case Kind::MinimalNoPause: return "minimal responder (no pause)";
    }
    return "?";
}

std::vector<std::string> ServerArgs(Kind k, const Config& cfg, const std::string& port, const std::string& file,
                                    std::uint32_t baud = serial::FIXED_LINE.baudRate) {
    switch (k) {
        case Kind::Nosk: return {cfg.nosk, "serve", "--port", port, file, "--quiet", "--baud", std::to_string(baud)};
        case Kind::Minimal: return {cfg.responder, port, file};
        case Kind::MinimalNoPause: return {cfg.responder, port, file, "--no-pause"};
    }
    return {};
}

// Link checks until the server answers: it purges its queues once the line
// is set up, so the first requests may be lost.
void WaitReady(serial::Device& dev, Child& child, const std::string& log) {
    const auto deadline = Clock::now() + 10s;
    DeviceClient probe(dev, {std::chrono::milliseconds(100), 0});
    for (;;) {
        if (probe.LinkCheck()) break;
        if (child.Wait(0ms)) throw std::runtime_error("server exited early: " + ReadText(log));
        if (Clock::now() > deadline) throw std::runtime_error("server never answered: " + ReadText(log));
        dev.Purge();
    }
    // A late answer to an earlier probe would shift every later reply.
    std::this_thread::sleep_for(50ms);
    Check(dev.Purge(), "purge");
}

// A server on its own pty; the bench plays the device on the master.
struct PtyServer {
    Pty pty;
    std::string log;
    Child child;
    serial::Device device;

    PtyServer(Kind k, const Config& cfg, const std::string& file, const std::string& logPath)
        : log(logPath), child(ServerArgs(k, cfg, pty.SlavePath(), file), {"", logPath, ""}) {
        Check(device.Adopt(pty.DupMaster(), "pty master"), "adopt");
        WaitReady(device, child, log);
    }
    ~PtyServer() { device.Close(); }  // before the child goes: no hang-up noise
};

// --- measurements ----------------------------------------------------------

struct Latency {
    double p50us, p99us;
};

// Appends the round-trip times of n link checks, in µs.
void LinkRoundTrips(DeviceClient& client, int n, std::vector<double>& us) {
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        Check(client.LinkCheck(), "link check");
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
}

Latency Percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    return {at(0.50), at(0.99)};
}

// Seconds to fetch `expected` from offset 0 in `block`-byte blocks; the
// bytes are checked.
double TimedFetch(serial::Device& dev, std::span<const std::uint8_t> expected, std::uint16_t block,
                  std::chrono::milliseconds replyTimeout) {
    DeviceClient client(dev, {replyTimeout, 0});
    std::vector<std::uint8_t> got(expected.size());
    const auto t0 = Clock::now();
    Check(client.Fetch(0, got, block), "fetch in blocks of " + std::to_string(block));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!std::equal(expected.begin(), expected.end(), got.begin()))
        throw std::runtime_error("fetched bytes differ (blocks of " + std::to_string(block) + ")");
    return s;
}

// CPU of an idle server, sampled in fixed windows on its own thread.
class IdleSampler {
public:
    IdleSampler(pid_t pid, std::chrono::seconds window)
        : m_thread([this, pid, window](std::stop_token st) { Run(st, pid, window); }) {}
    std::vector<double> StopAndTake() {
        m_thread.request_stop();
        if (m_thread.joinable()) m_thread.join();
        std::lock_guard lock(m_lock);
        return m_percent;
    }

private:
    void Run(const std::stop_token& st, pid_t pid, std::chrono::seconds window) {
        std::mutex m;
        std::condition_variable_any cv;
        while (!st.stop_requested()) {
            const double cpu0 = SchedSeconds(pid);
            const auto t0 = Clock::now();
            std::unique_lock lock(m);
            if (cv.wait_for(lock, st, window, [] { return false; })) return;
            if (st.stop_requested()) return;  // a cut-short window is not counted
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            const double pct = 100.0 * (SchedSeconds(pid) - cpu0) / wall;
            std::lock_guard g(m_lock);
            m_percent.push_back(pct);
        }
    }

    std::mutex m_lock;
    std::vector<double> m_percent;
    std::jthread m_thread;  // last: joined before the rest goes
};

// --- results ---------------------------------------------------------------

std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) r.push_back(b[i] != 0 ? a[i] / b[i] : 0);
    return r;
}

// Link round trips in µs of nosk [0] and the minimal responder [1], taken
// in alternating slices so that the machine's load falls on both alike.
std::array<std::vector<double>, 2> AlternatingRoundTrips(serial::Device& noskEnd, serial::Device& minimalEnd,
                                                        int warmUp, int total) {
    DeviceClient nosk(noskEnd, {2000ms, 0}), minimal(minimalEnd, {2000ms, 0});
    DeviceClient* clients[2] = {&nosk, &minimal};
    std::array<std::vector<double>, 2> us;
    for (auto* c : clients) LinkRoundTrips(*c, warmUp, us[0]);  // warm-up, dropped
    us[0].clear();
    constexpr int kSlices = 10;
    for (int slice = 0; slice < kSlices; ++slice)
        for (int j = 0; j < 2; ++j) {
            const int i = (slice + j) % 2;
            LinkRoundTrips(*clients[i], total / kSlices, us[i]);
        }
    return us;
}

// When rz and sz each exited, as it happens; both must end by `deadline`.
std::pair<std::optional<Clock::time_point>, std::optional<Clock::time_point>> ExitTimes(Child& rz, Child& sz,
                                                                                      Clock::time_point deadline) {
    std::optional<Clock::time_point> rzEnd, szEnd;
    while ((!rzEnd || !szEnd) && Clock::now() < deadline) {
        pollfd p[2] = {{rz.ExitFd(), POLLIN, 0}, {sz.ExitFd(), POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        const auto now = Clock::now();
        if (!rzEnd && (p[0].revents & POLLIN)) rzEnd = now;
        if (!szEnd && (p[1].revents & POLLIN)) szEnd = now;
    }
    if (!rzEnd || !szEnd) throw std::runtime_error("sz/rz did not finish within 120 s");
    return {rzEnd, szEnd};
}

std::string Fmt(double v, int prec) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", prec, v);
    return buf;
}

std::string Fmt(const Range& r, int prec) {
    if (r.n == 0) return "—";
    return Fmt(r.min, prec) + " / " + Fmt(r.med, prec) + " / " + Fmt(r.max, prec);
}

std::string FmtRatio(const Range& r) {
    if (r.n == 0) return "—";
    return Fmt(r.med, 2) + "× (" + Fmt(r.min, 2) + "–" + Fmt(r.max, 2) + ")";
}

struct FastResults {
    std::vector<double> p50[2], p99[2];           // [0] nosk, [1] minimal
    std::vector<double> mbps64k[3], mbps1k[3];    // nosk, minimal, minimal without pause
    std::vector<double> cpuMsPerMiB[2];
    std::vector<double> rssMiB[2];
};

struct LineResults {
    std::vector<double> eff1k, eff64k, effZ;  // percent
    std::vector<double> zExitGapMs;           // between rz's and sz's exits
    std::vector<double> cpuMsPerMiB;          // the server's, over both fetches at line rate
    bool realTime = true;                     // every relay thread got SCHED_FIFO
};

// --- phases ----------------------------------------------------------------

FastResults FastPhase(const Config& cfg, const TempDir& dir, const std::string& image,
                      std::span<const std::uint8_t> bytes) {
    FastResults r;
    const double mb = static_cast<double>(bytes.size()) / 1e6;
    const double mib = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
    for (int rep = 0; rep < cfg.reps; ++rep) {
        // All three run at once and take turns, so that drift in the load
        // of this shared machine falls on each of them alike.
        std::vector<std::unique_ptr<PtyServer>> s;
        for (int i = 0; i < 3; ++i)
            s.push_back(std::make_unique<PtyServer>(static_cast<Kind>(i), cfg, image,
                                                    dir / ("fast-" + std::to_string(i) + ".log")));

        // Link round trips: nosk and the minimal responder in alternating slices.
        {
            const auto us = AlternatingRoundTrips(s[0]->device, s[1]->device, 200, cfg.roundTrips);
            for (int i = 0; i < 2; ++i) {
                const auto lat = Percentiles(us[i]);
                r.p50[i].push_back(lat.p50us);
                r.p99[i].push_back(lat.p99us);
            }
        }

        double cpu0[3];
        for (int i = 0; i < 3; ++i) cpu0[i] = CpuSeconds(s[static_cast<std::size_t>(i)]->child.Pid());
        std::string line = "rep " + std::to_string(rep + 1) + ", 8 MiB in s:";
        for (std::uint16_t block : {std::uint16_t{65535}, std::uint16_t{1024}}) {
            for (int j = 0; j < 3; ++j) {
                const int i = (rep + j) % 3;
                const double t = TimedFetch(s[static_cast<std::size_t>(i)]->device, bytes, block, 2000ms);
                (block == 1024 ? r.mbps1k : r.mbps64k)[i].push_back(mb / t);
                line += std::string(" ") + Name(static_cast<Kind>(i)) + " (" + std::to_string(block) +
                        ") " + Fmt(t, 3) + ";";
            }
        }
        for (int i = 0; i < 2; ++i) {
            const pid_t pid = s[static_cast<std::size_t>(i)]->child.Pid();
            r.cpuMsPerMiB[i].push_back(1000.0 * (CpuSeconds(pid) - cpu0[i]) / (2 * mib));
            r.rssMiB[i].push_back(static_cast<double>(PeakRss(pid)) / (1024.0 * 1024.0));
        }
        Log(line);
    }
    return r;
}

// A server behind a line relay, with the bench as the device on slave A.
// `args` makes the server's command line from the path of slave B.
struct LineServer {
    using Args = std::function<std::vector<std::string>(const std::string& slave)>;
    LineRelay relay;
    std::string log;
    Child child;
    serial::Device device;

    LineServer(const Args& args, const std::string& logPath, std::uint32_t baud = serial::FIXED_LINE.baudRate)
        : relay(static_cast<std::uint32_t>(serial::LineBytesPerSecond(serial::LineAt(baud)))),
          log(logPath),
          child(args(relay.SlaveB()), {"", logPath, ""}) {
        Check(device.Open(relay.SlaveA()), "open device end");
        Check(device.Configure(serial::LineAt(baud)), "configure device end");
        WaitReady(device, child, log);
    }
    LineServer(const Config& cfg, const std::string& file, const std::string& logPath)
        : LineServer([&](const std::string& slave) { return ServerArgs(Kind::Nosk, cfg, slave, file); }, logPath) {}
    ~LineServer() { device.Close(); }
};

LineResults LinePhase(const Config& cfg, const TempDir& dir, const std::string& file,
                      std::span<const std::uint8_t> bytes) {
    LineResults r;
    const double ideal = static_cast<double>(bytes.size()) / kLineRate;
    // A block's reply takes up to 5.7 s on this line.
    const auto replyTimeout = 15000ms;
    const double mib = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
    for (int rep = 0; rep < cfg.lineReps; ++rep) {
        double lineCpu = 0;
        {
            LineServer s(cfg, file, dir / "line-1k.log");
            const double cpu0 = CpuSeconds(s.child.Pid());
            const double t = TimedFetch(s.device, bytes, 1024, replyTimeout);
            lineCpu = CpuSeconds(s.child.Pid()) - cpu0;
            r.eff1k.push_back(100.0 * ideal / t);
            r.realTime = r.realTime && s.relay.RealTime();
            Log("rep " + std::to_string(rep + 1) + " line rate, 1,024-byte blocks: " + Fmt(t, 2) + " s");
        }
        {
            // 65,535-byte blocks and ZMODEM side by side, each on its own line.
            LineServer s(cfg, file, dir / "line-64k.log");
            LineRelay zline(kLineRate);
            const std::string rzDir = dir / ("rz-" + std::to_string(rep));
            std::filesystem::create_directory(rzDir);

            double ours = 0;
            std::exception_ptr oursError;
            const double cpu0 = CpuSeconds(s.child.Pid());
            const auto t0 = Clock::now();
            Child rz({"rz", "-q", "-y"}, {zline.SlaveB(), dir / "rz.log", rzDir});
            Child sz({"sz", "-q", file}, {zline.SlaveA(), dir / "sz.log", ""});
            {
                std::jthread fetch([&] {
                    try {
                        ours = TimedFetch(s.device, bytes, 65535, replyTimeout);
                    } catch (...) {
                        oursError = std::current_exception();
                    }
                });
                // Exit times of both, as they happen.
                const auto [rzEnd, szEnd] = ExitTimes(rz, sz, t0 + 120s);
                const int rzStatus = rz.Wait(1s).value_or(-1), szStatus = sz.Wait(1s).value_or(-1);
                if (rzStatus != 0 || szStatus != 0)
                    throw std::runtime_error("sz/rz failed (" + std::to_string(szStatus) + "/" +
                                             std::to_string(rzStatus) + "): " + ReadText(dir / "sz.log") +
                                             ReadText(dir / "rz.log"));
                const auto received =
                    ReadBytes((std::filesystem::path(rzDir) / std::filesystem::path(file).filename()).string());
                if (!std::equal(bytes.begin(), bytes.end(), received.begin(), received.end()))
                    throw std::runtime_error("rz received a different file");
                // The first exit: by then the file is complete and both ends
                // have said goodbye. (rz may wait 3 × 10 s for sz's last "OO",
                // which sz's flush on exit can discard from a pty before the
                // relay has read it; a UART would have sent it.)
                const double tz = std::chrono::duration<double>(std::min(*rzEnd, *szEnd) - t0).count();
                r.effZ.push_back(100.0 * ideal / tz);
                r.zExitGapMs.push_back(
                    std::abs(std::chrono::duration<double, std::milli>(*szEnd - *rzEnd).count()));
                r.realTime = r.realTime && s.relay.RealTime() && zline.RealTime();
                Log("rep " + std::to_string(rep + 1) + " line rate, sz -> rz: " + Fmt(tz, 2) + " s");
            }  // joins the fetch
            if (oursError) std::rethrow_exception(oursError);
            r.eff64k.push_back(100.0 * ideal / ours);
            lineCpu += CpuSeconds(s.child.Pid()) - cpu0;
            r.cpuMsPerMiB.push_back(1000.0 * lineCpu / (2 * mib));
            Log("rep " + std::to_string(rep + 1) + " line rate, 65,535-byte blocks: " + Fmt(ours, 2) + " s");
        }
    }
    return r;
}

// nosk.exe under wine behind the same relay. Wine's registry maps one COM
// name to a link of ours for the run; the link is pointed at each server's
// pty before it starts (wine follows it when the port is opened).
class WineCom {
public:
    static constexpr const char* kName = "COM31";
    explicit WineCom(const TempDir& dir) : m_link((dir / kName).string()) {
        Shell("wine reg add 'HKLM\\Software\\Wine\\Ports' /v " + std::string(kName) + " /d '" + m_link + "' /f");
        Shell("wineserver -k");
    }
    ~WineCom() {
        Shell("wine reg delete 'HKLM\\Software\\Wine\\Ports' /v " + std::string(kName) + " /f");
        Shell("wineserver -k");
    }
    WineCom(const WineCom&) = delete;
    WineCom& operator=(const WineCom&) = delete;
    void PointAt(const std::string& pty) const {
        std::filesystem::remove(m_link);
        std::filesystem::create_symlink(pty, m_link);
    }

private:
    static void Shell(const std::string& command) {
        [[maybe_unused]] const int r = std::system((command + " >/dev/null 2>&1").c_str());
    }
    std::string m_link;
};

std::string WineVersion() {
    std::string out;
    if (FILE* p = ::popen("wine --version 2>/dev/null", "r")) {
        char buf[128];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out.empty() ? "wine" : out;
}

struct WineResults {
    std::vector<double> eff1k, eff64k;  // percent, fetches that finished
    int runs = 0, failed1k = 0, failed64k = 0;
    std::string firstError;
    bool realTime = true;
};

WineResults WinePhase(const Config& cfg, const TempDir& dir, const std::string& file,
                      std::span<const std::uint8_t> bytes) {
    WineResults r;
    const WineCom com(dir);
    const double ideal = static_cast<double>(bytes.size()) / kLineRate;
    const LineServer::Args args = [&](const std::string& slave) {
        com.PointAt(slave);
        return std::vector<std::string>{"wine", cfg.wineExe, "serve", "--port", WineCom::kName, file, "--quiet"};
    };
    for (int rep = 0; rep < cfg.lineReps; ++rep) {
        ++r.runs;
        for (const std::uint16_t block : {std::uint16_t{1024}, std::uint16_t{65535}}) {
            LineServer s(args, dir / ("wine-" + std::to_string(block) + ".log"));
            try {
                const double t = TimedFetch(s.device, bytes, block, 15000ms);
                (block == 1024 ? r.eff1k : r.eff64k).push_back(100.0 * ideal / t);
                Log("rep " + std::to_string(rep + 1) + " wine, line rate, " + std::to_string(block) +
                    "-byte blocks: " + Fmt(t, 2) + " s");
            } catch (const std::exception& e) {
                ++(block == 1024 ? r.failed1k : r.failed64k);
                if (r.firstError.empty()) r.firstError = e.what();
                Log("rep " + std::to_string(rep + 1) + " wine, line rate, " + std::to_string(block) +
                    "-byte blocks: FAILED: " + e.what());
            }
            r.realTime = r.realTime && s.relay.RealTime();
        }
    }
    return r;
}

// One `nosk serve` for many devices, each behind its own line relay; every
// device fetches the same bytes at once. The server holds the whole 8 MiB
// image, so its memory shows whether the image is held once.
struct ManyResults {
    std::vector<double> eff1k, eff64k;  // percent, one per device
    double cpuMsPerDeviceMiB = 0;
    double cpuPercent = 0;  // of one core, over both fetches
    double rssMiB = 0;
    bool realTime = true;
    std::uint64_t polls = 0, pollsAnswered = 0;  // /status, with --line-status
    std::size_t records = 0;
};

// Reads /status every second, as the status page does, until stopped.
class StatusPoller {
public:
    explicit StatusPoller(std::uint16_t port)
        : m_thread([this, port](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  ++polls;
                  const auto a = test::HttpGet(port, "/status");
                  if (a && a->status == 200 && a->body.find("\"ports\"") != std::string::npos) ++answered;
                  std::mutex m;
                  std::unique_lock lock(m);
                  std::condition_variable_any().wait_for(lock, stop, 1s, [] { return false; });
              }
          }) {}
    std::atomic<std::uint64_t> polls{0}, answered{0};

private:
    std::jthread m_thread;
};

ManyResults ManyPhase(const Config& cfg, const TempDir& dir, const std::string& image,
                      std::span<const std::uint8_t> bytes, bool line = false) {
    ManyResults r;
    const auto n = static_cast<std::size_t>(cfg.devices);
    std::vector<std::unique_ptr<LineRelay>> relays;
    std::vector<std::string> args{cfg.nosk, "serve", "--quiet"};
    const std::string records = dir / "many.jsonl";
    if (line) args.insert(args.end(), {"--status", "127.0.0.1:0", "--log", records});
    for (std::size_t i = 0; i < n; ++i) {
        relays.push_back(std::make_unique<LineRelay>(kLineRate));
        args.insert(args.end(), {"--port", relays.back()->SlaveB()});
    }
    args.push_back(image);
    const std::string log = dir / (line ? "many-line.log" : "many.log");
    Child child(args, {"", log, ""});
    std::vector<serial::Device> devices(n);
    for (std::size_t i = 0; i < n; ++i) {
        Check(devices[i].Open(relays[i]->SlaveA()), "open device end " + std::to_string(i));
        Check(devices[i].Configure(serial::FIXED_LINE), "configure device end");
        WaitReady(devices[i], child, log);
    }
    std::unique_ptr<StatusPoller> poller;
    if (line) {
        const std::string text = ReadText(log);
        const auto at = text.find("status on http://127.0.0.1:");
        if (at == std::string::npos) throw std::runtime_error("no status address in: " + text);
        poller = std::make_unique<StatusPoller>(static_cast<std::uint16_t>(std::stoi(text.substr(at + 27))));
    }
    const double ideal = static_cast<double>(bytes.size()) / kLineRate;
    const auto wall0 = Clock::now();
    const double cpu0 = CpuSeconds(child.Pid());
    for (const std::uint16_t block : {std::uint16_t{1024}, std::uint16_t{65535}}) {
        std::vector<double> seconds(n);
        std::vector<std::exception_ptr> errors(n);
        {
            std::vector<std::jthread> fetches;
            for (std::size_t i = 0; i < n; ++i)
                fetches.emplace_back([&, i] {
                    try {
                        seconds[i] = TimedFetch(devices[i], bytes, block, 30000ms);
                    } catch (...) {
                        errors[i] = std::current_exception();
                    }
                });
        }
        for (const auto& e : errors)
            if (e) std::rethrow_exception(e);
        for (const double t : seconds) (block == 1024 ? r.eff1k : r.eff64k).push_back(100.0 * ideal / t);
        Log(std::to_string(n) + " devices at line rate, " + std::to_string(block) + "-byte blocks: slowest " +
            Fmt(*std::max_element(seconds.begin(), seconds.end()), 2) + " s");
    }
    const double mib = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
    const double cpu = CpuSeconds(child.Pid()) - cpu0;
    r.cpuMsPerDeviceMiB = 1000.0 * cpu / (2 * static_cast<double>(n) * mib);
    r.cpuPercent = 100.0 * cpu / std::chrono::duration<double>(Clock::now() - wall0).count();
    if (poller) {
        r.polls = poller->polls;
        r.pollsAnswered = poller->answered;
        poller.reset();
    }
    r.rssMiB = static_cast<double>(PeakRss(child.Pid())) / (1024.0 * 1024.0);
    for (const auto& relay : relays) r.realTime = r.realTime && relay->RealTime();
    for (auto& d : devices) d.Close();  // before the server goes: no hang-up noise
    return r;
}


// --- the line at several rates ----------------------------------------------

std::string Verdict(bool ok) { return ok ? "**reached**" : "**missed**"; }


// sz -> rz on a line of its own at `bytesPerSecond`: seconds until the first
// of the two exits (the file is whole by then; see LinePhase).
double ZmodemSeconds(const TempDir& dir, const std::string& file, std::span<const std::uint8_t> bytes,
                     std::uint32_t bytesPerSecond, const std::string& tag) {
    LineRelay zline(bytesPerSecond);
    const std::string rzDir = dir / ("rz-" + tag);
    std::filesystem::create_directory(rzDir);
    const auto t0 = Clock::now();
    Child rz({"rz", "-q", "-y"}, {zline.SlaveB(), dir / "rz.log", rzDir});
    Child sz({"sz", "-q", file}, {zline.SlaveA(), dir / "sz.log", ""});
    const auto [rzEnd, szEnd] = ExitTimes(rz, sz, t0 + 120s);
    if (rz.Wait(1s).value_or(-1) != 0 || sz.Wait(1s).value_or(-1) != 0)
        throw std::runtime_error("sz/rz failed: " + ReadText(dir / "sz.log") + ReadText(dir / "rz.log"));
    const auto received = ReadBytes((std::filesystem::path(rzDir) / std::filesystem::path(file).filename()).string());
    if (!std::equal(bytes.begin(), bytes.end(), received.begin(), received.end()))
        throw std::runtime_error("rz received a different file");
    return std::chrono::duration<double>(std::min(*rzEnd, *szEnd) - t0).count();
}

struct RateResults {
    std::uint32_t baud = 0;
    // [0] nosk serve, [1] the minimal responder; one entry per repetition.
    std::vector<double> p50[2];           // link round trip through the relay, µs
    std::vector<double> eff1k[2], eff64k[2];  // %
    std::vector<double> extraUsPerBlock;  // nosk's 1 KiB fetch time over the minimal's, per request, µs
    std::vector<double> cpuMsPerMiB[2];   // over both fetches
    std::vector<double> effZ;
    bool realTime = true;
};

RateResults RatePhase(const Config& cfg, const TempDir& dir, const std::string& file,
                      std::span<const std::uint8_t> bytes, std::uint32_t baud) {
    RateResults r;
    r.baud = baud;
    const double bytesPerSecond = serial::LineBytesPerSecond(serial::LineAt(baud));
    const double ideal = static_cast<double>(bytes.size()) / bytesPerSecond;
    const double mib = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
    const double blocks1k = std::ceil(static_cast<double>(bytes.size()) / 1024.0);
    // A 64 KiB reply takes 5.7 s at 115,200 baud.
    const auto replyTimeout = std::chrono::milliseconds(2000 + static_cast<int>(3 * 65535 * 1000.0 / bytesPerSecond));
    const std::string b = std::to_string(baud);
    for (int rep = 0; rep < cfg.lineReps; ++rep) {
        std::vector<std::unique_ptr<LineServer>> s;
        for (const Kind k : {Kind::Nosk, Kind::Minimal})
            s.push_back(std::make_unique<LineServer>(
                [&, k](const std::string& slave) { return ServerArgs(k, cfg, slave, file, baud); },
                dir / ("rate-" + b + "-" + std::to_string(static_cast<int>(k)) + ".log"), baud));
        {
            const auto us = AlternatingRoundTrips(s[0]->device, s[1]->device, 50, cfg.roundTrips);
            for (int i = 0; i < 2; ++i) r.p50[i].push_back(Percentiles(us[i]).p50us);
        }
        double t1k[2] = {0, 0};
        for (int j = 0; j < 2; ++j) {
            const int i = (rep + j) % 2;
            auto& srv = *s[static_cast<std::size_t>(i)];
            const double cpu0 = SchedSeconds(srv.child.Pid());  // ns, not ticks: a fast line serves little
            t1k[i] = TimedFetch(srv.device, bytes, 1024, replyTimeout);
            const double t64k = TimedFetch(srv.device, bytes, 65535, replyTimeout);
            r.cpuMsPerMiB[i].push_back(1000.0 * (SchedSeconds(srv.child.Pid()) - cpu0) / (2 * mib));
            r.eff1k[i].push_back(100.0 * ideal / t1k[i]);
            r.eff64k[i].push_back(100.0 * ideal / t64k);
            r.realTime = r.realTime && srv.relay.RealTime();
            Log(b + " baud, rep " + std::to_string(rep + 1) + ", " + Name(static_cast<Kind>(i)) + ": 1,024-byte blocks " +
                Fmt(t1k[i], 2) + " s, 65,535-byte blocks " + Fmt(t64k, 2) + " s");
        }
        r.extraUsPerBlock.push_back(1e6 * (t1k[0] - t1k[1]) / blocks1k);
        s.clear();
        const double tz = ZmodemSeconds(dir, file, bytes, static_cast<std::uint32_t>(bytesPerSecond),
                                        b + "-" + std::to_string(rep));
        r.effZ.push_back(100.0 * ideal / tz);
        Log(b + " baud, rep " + std::to_string(rep + 1) + ", sz -> rz: " + Fmt(tz, 2) + " s");
    }
    return r;
}

std::string WithCommas(std::uint32_t v) {
    std::string text = std::to_string(v);
    for (int at = static_cast<int>(text.size()) - 3; at > 0; at -= 3) text.insert(static_cast<std::size_t>(at), ",");
    return text;
}

int RunRates(const Config& cfg, const TempDir& dir, const std::string& file, std::span<const std::uint8_t> bytes) {
    const std::string loadBefore = LoadAverage();
    std::vector<RateResults> all;
    for (const std::uint32_t baud : cfg.rates) {
        Log("line at " + WithCommas(baud) + " baud: " + std::to_string(cfg.lineReps) + " repetitions");
        all.push_back(RatePhase(cfg, dir, file, bytes, baud));
    }
    std::printf("\n## nosk serve --baud RATE beside the minimal responder and ZMODEM (%d repetition%s, %u KiB "
                "through the paced relay)\n\n",
                cfg.lineReps, cfg.lineReps == 1 ? "" : "s", static_cast<unsigned>(bytes.size() / 1024));
    std::printf("| Baud | Link round trip p50, µs: nosk / minimal (nosk adds) | 1 KiB request, time nosk adds per "
                "request, µs | CPU per MiB served, ms: nosk / minimal (ratio) | Efficiency, 1 KiB blocks, %%: nosk / "
                "minimal | Efficiency, 64 KiB blocks, %%: nosk / minimal | ZMODEM (sz → rz), %% | Goals: adds ≤ 0.1 ms; "
                "CPU ≤ 1.3×; 64 KiB ahead of ZMODEM |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    bool realTime = true;
    for (const auto& r : all) {
        const Range pn = Summary(r.p50[0]), pm = Summary(r.p50[1]);
        const Range added = Summary(Ratios(r.p50[0], r.p50[1]));
        std::vector<double> diff;
        for (std::size_t i = 0; i < std::min(r.p50[0].size(), r.p50[1].size()); ++i)
            diff.push_back(r.p50[0][i] - r.p50[1][i]);
        const Range d = Summary(diff), extra = Summary(r.extraUsPerBlock);
        const Range cpuR = Summary(Ratios(r.cpuMsPerMiB[0], r.cpuMsPerMiB[1]));
        const Range e64 = Summary(r.eff64k[0]), z = Summary(r.effZ);
        const bool addsOk = d.med <= 100.0 && extra.med <= 100.0;
        std::printf("| %s | %s / %s (%s, %s×) | %s | %s / %s (%s) | %s / %s | %s / %s | %s | %s; %s; %s |\n",
                    WithCommas(r.baud).c_str(), Fmt(pn.med, 1).c_str(), Fmt(pm.med, 1).c_str(),
                    ((d.med >= 0 ? "+" : "") + Fmt(d.med, 1)).c_str(), Fmt(added.med, 2).c_str(), Fmt(extra.med, 1).c_str(),
                    Fmt(Summary(r.cpuMsPerMiB[0]).med, 2).c_str(), Fmt(Summary(r.cpuMsPerMiB[1]).med, 2).c_str(),
                    FmtRatio(cpuR).c_str(), Fmt(Summary(r.eff1k[0]).med, 2).c_str(),
                    Fmt(Summary(r.eff1k[1]).med, 2).c_str(), Fmt(e64.med, 2).c_str(),
                    Fmt(Summary(r.eff64k[1]).med, 2).c_str(), Fmt(z.med, 2).c_str(), Verdict(addsOk).c_str(),
                    Verdict(cpuR.med <= 1.3).c_str(), Verdict(e64.med > z.med).c_str());
        realTime = realTime && r.realTime;
    }
    std::printf("\nNotes:\n");
    std::printf("- Medians over the repetitions. Each server sits behind its own relay paced at the rate (10 bits a "
                "byte); the bench plays the device. \"Time nosk adds per request\" is (nosk's 1 KiB fetch time − the "
                "minimal responder's) ÷ the number of requests. CPU is the server process's run time (schedstat, all threads) over both "
                "fetches (1 KiB and 64 KiB blocks) at the line's pace, per MiB served.\n");
    std::printf("- Relay threads %s. Load average %s before, %s after.\n",
                realTime ? "ran SCHED_FIFO" : "could NOT get SCHED_FIFO", loadBefore.c_str(), LoadAverage().c_str());
    return 0;
}

// --- main ------------------------------------------------------------------

Config ParseArgs(int argc, char** argv) {
    Config c;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
            return argv[++i];
        };
        if (a == "--nosk") c.nosk = next();
        else if (a == "--responder") c.responder = next();
        else if (a == "--reps") c.reps = std::max(1, std::stoi(next()));
        else if (a == "--line-reps") c.lineReps = std::max(1, std::stoi(next()));
        else if (a == "--round-trips") c.roundTrips = std::max(100, std::stoi(next()));
        else if (a == "--devices") c.devices = std::max(1, std::stoi(next()));
        else if (a == "--line-kib") c.lineBytes = static_cast<std::uint32_t>(std::max(16, std::stoi(next()))) * 1024;
        else if (a == "--wine-exe") c.wineExe = next();
        else if (a == "--line-only") c.lineOnly = true;
        else if (a == "--many-only") c.manyOnly = true;
        else if (a == "--line-status") c.lineStatus = true;
        else if (a == "--fast-only") c.fastOnly = true;
        else if (a == "--rates" || a == "--baud") {
            std::string list = next();
            for (std::size_t at = 0; at <= list.size();) {
                const auto comma = std::min(list.find(',', at), list.size());
                const unsigned long rate = std::stoul(list.substr(at, comma - at));
                if (rate < 300) throw std::runtime_error("a rate below 300 baud: " + list);
                c.rates.push_back(static_cast<std::uint32_t>(rate));
                at = comma + 1;
            }
        } else throw std::runtime_error("unknown argument " + a);
    }
    return c;
}

// The many-device phase alone, and with the production line's options and
// its status read every second: the same figures side by side.
int RunManyOnly(const Config& cfg, const TempDir& dir, const std::string& imagePath, std::span<const std::uint8_t> small) {
    const std::string loadBefore = LoadAverage();
    const std::string nDev = std::to_string(cfg.devices);
    Log(nDev + " devices at line rate from one server, plain");
    const ManyResults plain = ManyPhase(cfg, dir, imagePath, small);
    std::optional<ManyResults> line;
    if (cfg.lineStatus) {
        Log(nDev + " devices at line rate, with --status and --log, /status read every second");
        line = ManyPhase(cfg, dir, imagePath, small, true);
    }
    std::printf("\n## %s devices at 115,200 baud from one nosk serve (%s)\n\n", nDev.c_str(), cfg.nosk.c_str());
    std::printf("| Figure | plain: min / median / max | with --status, --log, /status polled each second |\n");
    std::printf("|---|---|---|\n");
    const auto cell = [&](const std::function<std::string(const ManyResults&)>& f) {
        return line ? f(*line) : std::string("—");
    };
    std::printf("| line efficiency per device, 1,024-byte blocks, %% | %s | %s |\n", Fmt(Summary(plain.eff1k), 2).c_str(),
                cell([](const ManyResults& m) { return Fmt(Summary(m.eff1k), 2); }).c_str());
    std::printf("| line efficiency per device, 65,535-byte blocks, %% | %s | %s |\n", Fmt(Summary(plain.eff64k), 2).c_str(),
                cell([](const ManyResults& m) { return Fmt(Summary(m.eff64k), 2); }).c_str());
    std::printf("| server CPU per device-MiB served, ms | %s | %s |\n", Fmt(plain.cpuMsPerDeviceMiB, 2).c_str(),
                cell([](const ManyResults& m) { return Fmt(m.cpuMsPerDeviceMiB, 2); }).c_str());
    std::printf("| server CPU while serving, %% of one core | %s | %s |\n", Fmt(plain.cpuPercent, 2).c_str(),
                cell([](const ManyResults& m) { return Fmt(m.cpuPercent, 2); }).c_str());
    std::printf("| server peak RSS (VmHWM), MiB | %s | %s |\n", Fmt(plain.rssMiB, 2).c_str(),
                cell([](const ManyResults& m) { return Fmt(m.rssMiB, 2); }).c_str());
    if (line)
        std::printf("\n/status read %llu times during the run, %llu answered with every port.\n",
                    static_cast<unsigned long long>(line->polls), static_cast<unsigned long long>(line->pollsAnswered));
    std::printf("Relay threads %s. Load average %s before, %s after.\n",
                plain.realTime && (!line || line->realTime) ? "ran SCHED_FIFO" : "could NOT get SCHED_FIFO",
                loadBefore.c_str(), LoadAverage().c_str());
    return 0;
}

int Run(int argc, char** argv) {
    const Config cfg = ParseArgs(argc, argv);
    const auto start = Clock::now();
    const std::string loadBefore = LoadAverage();
    TempDir dir;

    std::vector<std::uint8_t> image(kImageBytes);
    std::mt19937 gen(20240607);
    for (auto& b : image) b = static_cast<std::uint8_t>(gen());
    const std::string imagePath = dir / "image-8m.bin";
    const std::string smallPath = dir / "image-256k.bin";
    const std::span<const std::uint8_t> small(image.data(), cfg.lineBytes);
    WriteBytes(imagePath, image);
    WriteBytes(smallPath, small);

    if (cfg.manyOnly) return RunManyOnly(cfg, dir, imagePath, small);
    if (!cfg.rates.empty()) return RunRates(cfg, dir, smallPath, small);
    if (cfg.fastOnly) {
        Log("fast pty: " + std::to_string(cfg.reps) + " repetitions");
        const FastResults f = FastPhase(cfg, dir, imagePath, image);
        std::printf("\n## nosk serve on a fast pty (%d repetitions, %s)\n\n", cfg.reps, cfg.nosk.c_str());
        std::printf("| Figure | nosk serve: min / median / max | minimal responder | Ratio: median (range) |\n");
        std::printf("|---|---|---|---|\n");
        std::printf("| Link round trip p50, µs | %s | %s | %s |\n", Fmt(Summary(f.p50[0]), 1).c_str(),
                    Fmt(Summary(f.p50[1]), 1).c_str(), FmtRatio(Summary(Ratios(f.p50[0], f.p50[1]))).c_str());
        std::printf("| CPU per MiB served (utime+stime), ms | %s | %s | %s |\n", Fmt(Summary(f.cpuMsPerMiB[0]), 2).c_str(),
                    Fmt(Summary(f.cpuMsPerMiB[1]), 2).c_str(),
                    FmtRatio(Summary(Ratios(f.cpuMsPerMiB[0], f.cpuMsPerMiB[1]))).c_str());
        std::printf("| 8 MiB in 1,024-byte blocks, MB/s | %s | %s | %s |\n", Fmt(Summary(f.mbps1k[0]), 1).c_str(),
                    Fmt(Summary(f.mbps1k[1]), 1).c_str(), FmtRatio(Summary(Ratios(f.mbps1k[0], f.mbps1k[1]))).c_str());
        std::printf("Load average %s before, %s after.\n", loadBefore.c_str(), LoadAverage().c_str());
        return 0;
    }
    FastResults f;
    if (!cfg.lineOnly) {
        Log("fast pty: " + std::to_string(cfg.reps) + " repetitions");
        f = FastPhase(cfg, dir, imagePath, image);
    }

    Log("line rate: " + std::to_string(cfg.lineReps) + " repetitions (~" +
        std::to_string(static_cast<int>(cfg.lineReps * 2.1 * cfg.lineBytes / kLineRate)) + " s)");
    std::vector<double> idle;
    double idleCpuUs = 0;
    std::uint64_t idleRuns = 0;
    double idleRss = 0;
    LineResults l;
    if (cfg.lineOnly) {
        l = LinePhase(cfg, dir, smallPath, small);
    } else {
        // An idle server alongside, never spoken to after its first answer.
        PtyServer idleServer(Kind::Nosk, cfg, imagePath, dir / "idle.log");
        const double cpu0 = SchedSeconds(idleServer.child.Pid());
        const std::uint64_t runs0 = SchedRuns(idleServer.child.Pid());
        IdleSampler sampler(idleServer.child.Pid(), cfg.idleWindow);
        l = LinePhase(cfg, dir, smallPath, small);
        idle = sampler.StopAndTake();
        idleCpuUs = 1e6 * (SchedSeconds(idleServer.child.Pid()) - cpu0);
        idleRuns = SchedRuns(idleServer.child.Pid()) - runs0;
        idleRss = static_cast<double>(PeakRss(idleServer.child.Pid())) / (1024.0 * 1024.0);
    }
    WineResults w;
    if (!cfg.wineExe.empty()) {
        Log("nosk.exe under wine at line rate: " + std::to_string(cfg.lineReps) + " repetitions");
        w = WinePhase(cfg, dir, smallPath, small);
    }
    ManyResults many;
    NetworkResults net;
    if (!cfg.lineOnly) {
        Log(std::to_string(cfg.devices) + " devices at line rate from one server (~" +
            std::to_string(static_cast<int>(2.1 * cfg.lineBytes / kLineRate)) + " s)");
        many = ManyPhase(cfg, dir, imagePath, small);
        net = NetworkPhase({cfg.nosk, cfg.reps, cfg.lineReps, cfg.roundTrips, dir.path().string()}, smallPath, small);
    }
    const std::string loadAfter = LoadAverage();
    const double total = std::chrono::duration<double>(Clock::now() - start).count();

    const Range p50n = Summary(f.p50[0]), p50m = Summary(f.p50[1]), p50r = Summary(Ratios(f.p50[0], f.p50[1]));
    const Range e1k = Summary(l.eff1k), e64k = Summary(l.eff64k), eZ = Summary(l.effZ);
    const Range idleR = Summary(idle);
    const Range rssN = Summary(f.rssMiB[0]);

    if (cfg.lineOnly)
        std::printf("\n## nosk serve benchmark (line rate only, %d repetitions at 115,200 baud)\n\n", cfg.lineReps);
    else
        std::printf("\n## nosk serve benchmark (%d repetitions on a fast pty, %d at 115,200 baud)\n\n", cfg.reps,
                    cfg.lineReps);
    std::printf("| Figure | nosk serve: min / median / max | Reference: min / median / max | Ratio: median (range) | "
                "Target | Result |\n");
    std::printf("|---|---|---|---|---|---|\n");
    const auto row = [](const std::string& fig, const std::string& ours, const std::string& ref,
                        const std::string& ratio, const std::string& target, const std::string& result) {
        std::printf("| %s | %s | %s | %s | %s | %s |\n", fig.c_str(), ours.c_str(), ref.c_str(), ratio.c_str(),
                    target.c_str(), result.c_str());
    };
    const std::string rt = std::to_string(cfg.roundTrips);
    const std::string nDev = std::to_string(cfg.devices);
    if (!cfg.lineOnly) {
        row("Link round trip p50, µs (" + rt + " trips a rep)", Fmt(p50n, 1), "minimal responder: " + Fmt(p50m, 1),
            FmtRatio(p50r), "p50 ≤ 2× minimal", Verdict(p50r.med <= 2.0));
        row("Link round trip p99, µs", Fmt(Summary(f.p99[0]), 1), "minimal responder: " + Fmt(Summary(f.p99[1]), 1),
            FmtRatio(Summary(Ratios(f.p99[0], f.p99[1]))), "—", "—");
        row("8 MiB in 65,535-byte blocks, MB/s", Fmt(Summary(f.mbps64k[0]), 1),
            "minimal, 1 ms pause: " + Fmt(Summary(f.mbps64k[1]), 1),
            FmtRatio(Summary(Ratios(f.mbps64k[0], f.mbps64k[1]))), "—", "—");
        row("8 MiB in 1,024-byte blocks, MB/s", Fmt(Summary(f.mbps1k[0]), 1),
            "minimal, 1 ms pause: " + Fmt(Summary(f.mbps1k[1]), 1), FmtRatio(Summary(Ratios(f.mbps1k[0], f.mbps1k[1]))),
            "—", "—");
        row("Cost of the 1 ms pause: minimal with / without, 65,535-byte blocks, MB/s", Fmt(Summary(f.mbps64k[1]), 1),
            "minimal, no pause: " + Fmt(Summary(f.mbps64k[2]), 1),
            FmtRatio(Summary(Ratios(f.mbps64k[1], f.mbps64k[2]))), "—", "—");
        row("Same, 1,024-byte blocks (no pause applies: replies under 10,240 bytes), MB/s",
            Fmt(Summary(f.mbps1k[1]), 1), "minimal, no pause: " + Fmt(Summary(f.mbps1k[2]), 1),
            FmtRatio(Summary(Ratios(f.mbps1k[1], f.mbps1k[2]))), "—", "—");
    }
    row("Line efficiency at 115,200 baud, 256 KiB in 1,024-byte blocks, %", Fmt(e1k, 2),
        "sz → rz (ZMODEM): " + Fmt(eZ, 2), FmtRatio(Summary(Ratios(l.eff1k, l.effZ))), "≥ 97 % and ahead of sz/rz",
        Verdict(e1k.med >= 97.0 && e1k.med > eZ.med));
    row("Line efficiency at 115,200 baud, 256 KiB in 65,535-byte blocks, %", Fmt(e64k, 2),
        "sz → rz (ZMODEM): " + Fmt(eZ, 2), FmtRatio(Summary(Ratios(l.eff64k, l.effZ))), "≥ 99 % and ahead of sz/rz",
        Verdict(e64k.med >= 99.0 && e64k.med > eZ.med));
    if (!cfg.wineExe.empty()) {
        // A fetch that did not finish is told instead of figures.
        const auto wineFig = [&](const std::vector<double>& eff, int failed) {
            if (failed > 0) return "did not finish in " + std::to_string(failed) + " of " + std::to_string(w.runs);
            return Fmt(Summary(eff), 2);
        };
        const Range w1k = Summary(w.eff1k), w64k = Summary(w.eff64k);
        row("nosk.exe under wine: line efficiency at 115,200 baud, 1,024-byte blocks, %", wineFig(w.eff1k, w.failed1k),
            "nosk on Linux: " + Fmt(e1k, 2), w.failed1k > 0 ? "—" : FmtRatio(Summary(Ratios(w.eff1k, l.eff1k))),
            "≥ 98 %", Verdict(w.failed1k == 0 && w1k.n > 0 && w1k.med >= 98.0));
        row("nosk.exe under wine: line efficiency at 115,200 baud, 65,535-byte blocks, %",
            wineFig(w.eff64k, w.failed64k), "nosk on Linux: " + Fmt(e64k, 2),
            w.failed64k > 0 ? "—" : FmtRatio(Summary(Ratios(w.eff64k, l.eff64k))), "≥ 99.9 %",
            Verdict(w.failed64k == 0 && w64k.n > 0 && w64k.med >= 99.9));
    }
    if (!cfg.lineOnly) {
        row("CPU per MiB served (utime+stime), ms", Fmt(Summary(f.cpuMsPerMiB[0]), 2),
            "minimal responder: " + Fmt(Summary(f.cpuMsPerMiB[1]), 2),
            FmtRatio(Summary(Ratios(f.cpuMsPerMiB[0], f.cpuMsPerMiB[1]))), "—", "—");
        row("Idle CPU over " + std::to_string(cfg.idleWindow.count()) + " s, % of one core (" +
                std::to_string(idleR.n) + " windows)",
            Fmt(idleR, 4), "—", "—", "< 0.1 %", Verdict(idleR.n > 0 && idleR.med < 0.1));
        row("Peak RSS (VmHWM) serving an 8 MiB image, MiB", Fmt(rssN, 2),
            "minimal responder: " + Fmt(Summary(f.rssMiB[1]), 2), FmtRatio(Summary(Ratios(f.rssMiB[0], f.rssMiB[1]))),
            "< 16 MiB", Verdict(rssN.n > 0 && rssN.max < 16.0));
        PrintNetworkRows(net, row);

        const Range m1k = Summary(many.eff1k), m64k = Summary(many.eff64k);
        row(nDev + " devices at once from one server, line efficiency per device, 1,024-byte blocks, %", Fmt(m1k, 2),
            "one device: " + Fmt(e1k, 2), "—", "≥ 98 % each", Verdict(m1k.n > 0 && m1k.min >= 98.0));
        row(nDev + " devices at once, line efficiency per device, 65,535-byte blocks, %", Fmt(m64k, 2),
            "one device: " + Fmt(e64k, 2), "—", "≥ 99.9 % each", Verdict(m64k.n > 0 && m64k.min >= 99.9));
        row(nDev + " devices: server CPU per device-MiB served, ms", Fmt(many.cpuMsPerDeviceMiB, 2),
            "one device at line rate: " + Fmt(Summary(l.cpuMsPerMiB), 2), "—", "—", "—");
        row(nDev + " devices: server peak RSS (VmHWM) with the 8 MiB image, MiB", Fmt(many.rssMiB, 2),
            "one device: " + Fmt(rssN, 2), "—", "image held once", Verdict(many.rssMiB < rssN.med + 8.0));
    }

    std::printf("\nNotes:\n");
    std::printf("- Ratios are taken per repetition (nosk ÷ reference, or with ÷ without pause), then summarised. "
                "Targets are judged on the median, RSS on the maximum.\n");
    if (!cfg.lineOnly)
        std::printf("- The minimal responder is a blocking read/write loop on its own pty, started as a process like "
                    "nosk serve; both are driven by the same client code on the pty master.\n");
    std::printf("- Line efficiency = ideal time / measured time, ideal = reply bytes / line rate = %u / %u s = "
                "%.3f s. Request frames (9 bytes a block) cross the line the other way and are part of the "
                "measured time; ZMODEM's headers, CRCs and escapes are part of its time. The relay passes each "
                "direction at %u bytes/s with at most %u bytes queued, like a UART's transmit buffer.\n",
                cfg.lineBytes, kLineRate, static_cast<double>(cfg.lineBytes) / kLineRate, kLineRate, 4096u);
    // Exit gaps: near-simultaneous ones, and rz's 30 s waits.
    double closeGapMs = 0, longGapS = 0;
    std::size_t lingered = 0;
    for (double g : l.zExitGapMs) {
        if (g > 1000) {
            ++lingered;
            longGapS = std::max(longGapS, g / 1000);
        } else {
            closeGapMs = std::max(closeGapMs, g);
        }
    }
    std::printf("- sz → rz time runs from starting rz to the first of the two exits (file complete and "
                "acknowledged; checked byte for byte). The waiting loop saw the other exit within %.1f ms in "
                "%zu of %zu runs",
                closeGapMs, l.zExitGapMs.size() - lingered, l.zExitGapMs.size());
    if (lingered > 0)
        std::printf("; in %zu, rz waited up to %.1f s more for sz's last \"OO\", which sz's "
                    "tcflush(TCIOFLUSH) on exit can discard from a pty before the relay reads it (not counted)",
                    lingered, longGapS);
    std::printf(". It ran on its own relay at the same time as the 65,535-byte fetch; the 1,024-byte fetch ran "
                "alone. Relay threads %s.\n",
                l.realTime ? "ran SCHED_FIFO, so the line itself is not delayed by other jobs"
                           : "could NOT get SCHED_FIFO: load on the machine also delays the line");
    if (!cfg.wineExe.empty())
        std::printf("- The wine rows: nosk.exe (the Windows build) under %s, behind the same relay, its port a COM "
                    "name that wine maps to the relay's pty; one server per fetch, as on Linux. Relay threads "
                    "%s.%s\n",
                    WineVersion().c_str(), w.realTime ? "ran SCHED_FIFO" : "could NOT get SCHED_FIFO",
                    w.firstError.empty() ? "" : (" First failure: " + w.firstError).c_str());
    if (!cfg.lineOnly) {
        std::printf("- Idle CPU comes from the per-thread schedstat (ns) of a second nosk serve that got one link "
                    "check and then nothing, sampled while the line-rate rows ran; /proc/<pid>/stat ticks (10 ms) "
                    "are too coarse for it. Over the whole phase it used %.1f µs of CPU and its threads were "
                    "scheduled %llu times; VmHWM %.2f MiB.\n",
                    idleCpuUs, static_cast<unsigned long long>(idleRuns), idleRss);
        std::printf("- The %s-device rows: one nosk serve with a --port per device, each behind its own paced relay; "
                    "all devices fetch the first %u bytes at the same time, first in 1,024-byte then in 65,535-byte "
                    "blocks. Relay threads %s.\n",
                    nDev.c_str(), cfg.lineBytes, many.realTime ? "ran SCHED_FIFO" : "could NOT get SCHED_FIFO");
        PrintNetworkNotes(net);
    }
    std::printf("- Shared 2-core machine, other jobs may run: load average %s before, %s after. Bench run time "
                "%.0f s.\n",
                loadBefore.c_str(), loadAfter.c_str(), total);
    std::fflush(stdout);
    return 0;
}

}  // namespace
}  // namespace nosk::bench

int main(int argc, char** argv) {
    try {
        return nosk::bench::Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: FAILED: %s\n", e.what());
        return 1;
    }
}
