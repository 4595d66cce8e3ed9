// The status server's goal figures under floods, beside boards served at the
// line rate: `nosk serve --status` on 16 boards behind line relays, and on
// the loopback at once 4 clients streaming header lines, 1,000 idle
// connections kept up, 16 clients sending a byte a second and 50 pollers
// reading /metrics ten times a second on connections they keep. Prints the
// pollers' latency, the boards' block round trips (alone, then under the
// floods), the server's peak memory and the most descriptors it held.
// With --flood-nice N the flooding clients run at that nice value: on a plant
// network they are other hosts, and here they would otherwise take the
// station's own cores.
//   nosk_bench_status [--nosk PATH] [--seconds N] [--boards N] [--pollers N] [--no-floods] [--flood-nice N]
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string_view>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_proc.h"
#include "bench/line_relay.h"
#include "cli/device_client.h"
#include "ports/device.h"
#include "support/status_floods_posix.h"
#include "support/temp_dir_posix.h"

namespace nosk::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ten bits on the wire per byte, so 115,200 baud gives 11,520 bytes a second. The relays are paced
// with it and the final table prints it.
constexpr std::uint32_t kLineRate = serial::FIXED_LINE.baudRate / 10;
constexpr std::uint16_t kBlock = 64;

struct Config {
    std::string nosk = NOSK_BINARY;
    int seconds = 20;
    int boards = 16;
    int pollers = 50;
    bool floods = true;
    int floodNice = 0;
};

void Log(const std::string& s) { std::fprintf(stderr, "bench-status: %s\n", s.c_str()); }

// Threads a flooding thread starts inherit its nice value.
void NiceThisThread(int nice) {
    // On Linux, setpriority with a thread id changes that thread alone, so the pollers and boards
    // keep the bench's normal priority.
    if (nice == 0) return;
    // Thrown on a flooding thread, an error would only end the bench unexplained.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice) != 0)
        Log("could not lower a flooding thread's priority; it runs at nice 0");
}

std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Works on a sorted copy. For q = 1.0 the index equals the size and is cut back to the last
// element, which is the maximum. Of 200 values, q = 0.99 takes element 198. No samples give 0,
// which the table prints as 0.0 ms.
double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::string Ms(double ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f ms", ms);
    return b;
}

// A board asking for small blocks one after the other; the round trips in ms.
void RunBoard(serial::Device& device, std::uint32_t size, std::stop_token stop, std::vector<double>& ms,
              std::atomic<int>& failures) {
    DeviceClient client(device, {std::chrono::milliseconds(2000), 0});
    std::vector<std::uint8_t> block(kBlock);
    // The modulus keeps each block inside the image, and size must be greater than kBlock. For 1
    // MiB the last offset is 1,048,448; adding 64 gives the modulus, 1,048,512, and the walk
    // starts again at 0. A failed block is not repeated, because the step is also taken after
    // continue.
    for (std::uint32_t offset = 0; !stop.stop_requested(); offset = (offset + kBlock) % (size - kBlock)) {
        const auto t0 = Clock::now();
        // A failure is counted but leaves no time in ms, so the latency figures cover answered
        // blocks only. The purge drops a late reply that could otherwise be taken for the next
        // block's.
        if (!client.FetchBlock(offset, block)) {
            ++failures;
            device.Purge();
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
}

// From the server's trace: per port, the time from a "request" line to the
// "reply" line after it, in ms.
std::vector<double> AnswerTimes(const std::string& tracePath) {
    std::ifstream f(tracePath);
    // Holds the time of the open request for each port, so interleaved lines of different boards
    // do not mix.
    std::map<std::string, double> asked;
    std::vector<double> ms;
    for (std::string line; std::getline(f, line);) {
        // [   12.345678] /dev/pts/3: request 02 ...
        const auto close = line.find("] ");
        // Searched from the bracket onwards, so that the port name is what lies between the two
        // marks.
        const auto colon = line.find(": ", close == std::string::npos ? 0 : close);
        if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
        const double t = std::strtod(line.c_str() + 1, nullptr);
        // In the sample line above the bracket is at 13 and the colon at 25, so the port is the
        // ten characters from 15 and the message starts at 27.
        const std::string port = line.substr(close + 2, colon - close - 2);
        const std::string_view what = std::string_view(line).substr(colon + 2);
        if (what.starts_with("request ")) {
            // A second request on a port before any reply replaces the first, so the time runs
            // from the latest one.
            asked[port] = t;
        } else if (what.starts_with("reply ")) {
            if (const auto a = asked.find(port); a != asked.end()) {
                // A request stamped 12.345678 and a reply stamped 12.347178 give 1.5 ms. Erasing
                // the entry means a further reply without a new request is not counted.
                ms.push_back(1000.0 * (t - a->second));
                asked.erase(a);
            }
        }
    }
    return ms;
}

// The same index in both vectors means the same board. Devices are destroyed before the relays
// they are attached to.
struct Boards {
    std::vector<std::unique_ptr<LineRelay>> relays;
    std::vector<serial::Device> devices;
};

// The boards' round trips over `span`, in ms, all boards together.
std::vector<double> MeasureBoards(Boards& b, std::uint32_t size, std::chrono::seconds span, std::atomic<int>& failures) {
    // Sized before any thread starts, so the references handed out stay valid and each thread
    // writes to its own vector without a lock.
    std::vector<std::vector<double>> each(b.devices.size());
    {
        // Leaving this scope requests a stop and joins the threads, so the merge below reads
        // vectors that are no longer written to. A board finishes the block it is waiting for and
        // can therefore run slightly past the span.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < b.devices.size(); ++i)
            threads.emplace_back([&, i](std::stop_token stop) { RunBoard(b.devices[i], size, stop, each[i], failures); });
        std::this_thread::sleep_for(span);
    }
    std::vector<double> all;
    for (const auto& e : each) all.insert(all.end(), e.begin(), e.end());
    return all;
}

// Brings up the server and its boards, measures the boards alone, then again with floods and
// pollers running, and prints a table. An exception on the way unwinds through the destructors,
// which stop the threads and the server.
int Run(const Config& cfg) {
    test::TempDir dir;
    const std::uint32_t size = 1 << 20;
    {
        std::ofstream f(dir / "fw.bin", std::ios::binary);
        // A repeating pattern: the low byte of i * 7 goes through all 256 values before it starts
        // over.
        for (std::uint32_t i = 0; i < size; ++i) f.put(static_cast<char>(i * 7));
    }
    Boards boards;
    // The trace's time stamps give the server's own part of each round trip.
    const std::string tracePath = (dir / "trace.txt").string();
    // Port 0 lets the system choose a free port; the real number is read from the server's log
    // further down.
    std::vector<std::string> args{cfg.nosk, "serve", "--quiet", "--status", "127.0.0.1:0", "--trace=" + tracePath};
    for (int i = 0; i < cfg.boards; ++i) {
        // Each board gets its own paced line: the server opens the B end, and the bench plays the
        // board on the A end.
        boards.relays.push_back(std::make_unique<LineRelay>(kLineRate));
        args.insert(args.end(), {"--port", boards.relays.back()->SlaveB()});
    }
    args.push_back((dir / "fw.bin").string());
    const std::string log = (dir / "nosk.log").string();
    // Declared after the directory and the boards, so on leaving the function the server is
    // stopped before its relays and files go away.
    Child child(args, {"", log, ""});
    // Done once, before any thread takes a reference to a device, because a later resize could
    // move them.
    boards.devices.resize(static_cast<std::size_t>(cfg.boards));
    for (int i = 0; i < cfg.boards; ++i) {
        auto& d = boards.devices[static_cast<std::size_t>(i)];
        if (!d.Open(boards.relays[static_cast<std::size_t>(i)]->SlaveA()) || !d.Configure(serial::FIXED_LINE))
            throw std::runtime_error("cannot open a board's end");
        DeviceClient probe(d, {std::chrono::milliseconds(200), 0});
        const auto deadline = Clock::now() + 20s;
        // The first boards may ask before the server has opened its ports, so a link check is
        // repeated for up to 20 s, with the line purged after each miss.
        while (!probe.LinkCheck()) {
            if (Clock::now() > deadline) throw std::runtime_error("the server never answered: " + ReadText(log));
            d.Purge();
        }
        // Lets a late answer to an earlier probe arrive so that the purge can drop it before
        // anything is measured.
        std::this_thread::sleep_for(50ms);
        d.Purge();
    }
    const std::string text = ReadText(log);
    const auto at = text.find("status on http://127.0.0.1:");
    if (at == std::string::npos) throw std::runtime_error("no status address in: " + text);
    // The searched text is 27 characters long, so the number starts right behind it, and stoi
    // stops at the first character that is not a digit.
    const auto port = static_cast<std::uint16_t>(std::stoi(text.substr(at + 27)));
    const pid_t pid = child.Pid();

    std::atomic<int> boardFailures{0};
    Log("boards alone for 5 s");
    // The baseline must be taken before the floods start. It shares boardFailures with the flooded
    // run, so the row of unanswered blocks covers both.
    const auto alone = MeasureBoards(boards, size, 5s, boardFailures);

    // The floods, each kept up until the end.
    std::atomic<std::uint64_t> streamed{0}, refused431{0};
    // Declared after the counters its threads refer to, so the threads are joined before those
    // counters are destroyed.
    std::vector<std::jthread> floods;
    if (cfg.floods) {
        for (int i = 0; i < 4; ++i)
            floods.emplace_back([&](std::stop_token stop) {
                NiceThisThread(cfg.floodNice);
                while (!stop.stop_requested()) {
                    const auto r = test::StreamHeaders(port, 64 << 20);
                    streamed += r.sent;
                    // Status 431 is the server's refusal of oversized request headers; other ways
                    // for a stream to end add to the bytes sent only. The loop then opens the next
                    // stream.
                    if (r.status == 431) ++refused431;
                }
            });
        floods.emplace_back([&](std::stop_token stop) {
            // Reopened as the server lets them go, so a thousand stay at it.
            NiceThisThread(cfg.floodNice);
            while (!stop.stop_requested()) {
                test::IdleFlood idle(port, 1000);
                // Holds the connections for about a second in steps of 100 ms, so a stop request
                // is noticed quickly and the join stays short.
                for (int i = 0; i < 10 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
            }
        });
        floods.emplace_back([&](std::stop_token stop) {
            NiceThisThread(cfg.floodNice);
            while (!stop.stop_requested()) {
                test::SlowClients slow(port, 16, 1000ms, 1000);
                while (!slow.done && !stop.stop_requested()) std::this_thread::sleep_for(100ms);
            }
        });
    }
    // The pollers, from addresses of their own, as dashboards on other hosts.
    std::vector<std::vector<double>> pollMs(static_cast<std::size_t>(cfg.pollers));
    std::atomic<std::uint64_t> pollFailures{0};
    std::atomic<std::size_t> maxFds{0};
    double peakRss = 0;
    double noskCpuPercent = 0;
    std::vector<double> flooded;
    {
        // The inner scope ends the pollers and the sampler while the floods are still running, so
        // no part of the measurement falls into a quiet phase.
        std::vector<std::jthread> pollers;
        for (int i = 0; i < cfg.pollers; ++i)
            pollers.emplace_back([&, i](std::stop_token stop) {
                test::KeptClient client(port, "127.0.2." + std::to_string(1 + i));
                auto next = Clock::now();
                while (!stop.stop_requested()) {
                    const auto t0 = Clock::now();
                    // Only answers with status 200 give a latency. Anything else goes to
                    // pollFailures, so the percentiles must be read together with that count.
                    if (client.Get("/metrics", 5000ms) == 200)
                        pollMs[static_cast<std::size_t>(i)].push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    else
                        ++pollFailures;
                    // Moves by a fixed step from the previous due time, not from the answer, so a
                    // slow reply does not lower the rate. After one that takes 250 ms, the next
                    // two requests go out without a pause until the schedule is caught up.
                    next += 100ms;
                    std::this_thread::sleep_until(next);
                }
            });
        std::jthread sampler([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // This thread alone writes maxFds, so the separate load and store lose nothing. A
                // peak that comes and goes between two samples is not seen.
                maxFds = std::max(maxFds.load(), test::OpenDescriptors(pid));
                std::this_thread::sleep_for(100ms);
            }
        });
        Log("floods, pollers and boards for " + std::to_string(cfg.seconds) + " s");
        // Taken just before the flooded run, so start-up and the baseline are left out of the CPU
        // figure. Five CPU seconds over 20 s of wall time give 25 percent; several busy threads
        // can take it above 100.
        const double cpu0 = CpuSeconds(pid);
        const auto wall0 = Clock::now();
        flooded = MeasureBoards(boards, size, std::chrono::seconds(cfg.seconds), boardFailures);
        noskCpuPercent = 100.0 * (CpuSeconds(pid) - cpu0) /
                         std::chrono::duration<double>(Clock::now() - wall0).count();
        // The peak covers the process's whole life so far, and it has to be read while the server
        // is still running.
        peakRss = test::MemoryMiB(pid, "VmHWM");
    }
    // Every thread is told to stop before the first join, so they wind down together and not one
    // after another.
    for (auto& f : floods) f.request_stop();
    floods.clear();
    for (auto& d : boards.devices) d.Close();

    const auto answers = AnswerTimes(tracePath);
    std::vector<double> polls;
    for (const auto& p : pollMs) polls.insert(polls.end(), p.begin(), p.end());
    // Looks without waiting. A server that died under the load still gets its table, with NO in
    // the last row and exit status 1.
    const bool alive = !child.Wait(0ms).has_value();
    // The table goes to stdout and the progress messages to stderr, so the table can be redirected
    // by itself.
    std::printf("| figure | value |\n| --- | --- |\n");
    std::printf("| floods | %s (nice %d) |\n", cfg.floods ? "4 header streams, 1,000 idle, 16 at a byte a second" : "none",
                cfg.floodNice);
    std::printf("| /metrics pollers | %d at 10 Hz, keep-alive, %d s |\n", cfg.pollers, cfg.seconds);
    std::printf("| /metrics answered | %zu (%llu failed or over 5 s) |\n", polls.size(),
                static_cast<unsigned long long>(pollFailures.load()));
    std::printf("| /metrics p50 / p99 / max | %s / %s / %s |\n", Ms(Quantile(polls, 0.5)).c_str(),
                Ms(Quantile(polls, 0.99)).c_str(), Ms(Quantile(polls, 1.0)).c_str());
    std::printf("| header streams cut off with 431 | %llu (%.1f MiB sent) |\n",
                static_cast<unsigned long long>(refused431.load()), static_cast<double>(streamed.load()) / 1048576.0);
    std::printf("| nosk peak RSS | %.2f MiB |\n", peakRss);
    std::printf("| nosk most descriptors | %zu |\n", maxFds.load());
    std::printf("| nosk CPU with pollers and floods, %% of one core | %.1f |\n", noskCpuPercent);
    std::printf("| boards | %d at %u bytes/s, %u-byte blocks |\n", cfg.boards, kLineRate, kBlock);
    std::printf("| block round trip alone p99 / max | %s / %s |\n", Ms(Quantile(alone, 0.99)).c_str(),
                Ms(Quantile(alone, 1.0)).c_str());
    std::printf("| block round trip flooded p99 / max | %s / %s (%zu blocks) |\n", Ms(Quantile(flooded, 0.99)).c_str(),
                Ms(Quantile(flooded, 1.0)).c_str(), flooded.size());
    std::printf("| server's answer, a request's last byte to its reply sent, p99 / max | %s / %s (%zu answers, "
                "whole run) |\n",
                Ms(Quantile(answers, 0.99)).c_str(), Ms(Quantile(answers, 1.0)).c_str(), answers.size());
    std::printf("| blocks unanswered within 2 s | %d |\n", boardFailures.load());
    std::printf("| nosk still running | %s |\n", alive ? "yes" : "NO");
    return alive ? 0 : 1;
}

}  // namespace
}  // namespace nosk::bench

int main(int argc, char** argv) {
    nosk::bench::Config cfg;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument as the option's value and moves i past it, so the loop does
        // not read the value as an option.
        const auto next = [&] {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return std::string(argv[++i]);
        };
        if (a == "--nosk") cfg.nosk = next();
        else if (a == "--seconds") cfg.seconds = std::max(1, std::stoi(next()));
        else if (a == "--boards") cfg.boards = std::max(1, std::stoi(next()));
        else if (a == "--pollers") cfg.pollers = std::max(1, std::stoi(next()));
        else if (a == "--no-floods") cfg.floods = false;
        else if (a == "--flood-nice") cfg.floodNice = std::clamp(std::stoi(next()), 0, 19);
        else {
            std::fprintf(stderr, "usage: nosk_bench_status [--nosk PATH] [--seconds N] [--boards N] [--pollers N] [--no-floods] [--flood-nice N]\n");
            // Status 2 marks a wrong command line, apart from the 1 used for a failed run or a
            // server that died.
            return 2;
        }
    }
    try {
        return nosk::bench::Run(cfg);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-status: %s\n", e.what());
        return 1;
    }
}
