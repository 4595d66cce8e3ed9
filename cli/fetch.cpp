// `nosk fetch` and `nosk demo`: this program as the device's end of the
// cable, fetching the image as a device does.
#include "cli/commands.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "ports/console_guard.h"
#include "cli/device_client.h"
#include "base/utf8_path.h"
#include "cli/port_messages.h"
#include "console/progress.h"
#include "console/terminal.h"
#include "fleet/serve_options.h"
#include "ports/port_names.h"
#include "ports/pty_pair.h"
#include "service/image_store.h"
#include "service/served_port.h"
#include "service/time_stamp.h"

namespace nosk::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void Say(const std::string& text) { std::fprintf(stderr, "nosk: %s\n", text.c_str()); }

// Says why and returns true when `port` is the system console's.
bool RefuseConsole(const std::string& port, const std::string& doing, const std::string& verb) {
    const auto refusal = ConsoleRefusal(port, doing, verb);
    if (refusal) Say(*refusal);
    return refusal.has_value();
}

// Opens a port as the device's end of the cable, at the fixed settings
// but for the rate.
serial::DeviceStatus OpenAsDevice(serial::Device& dev, const std::string& port, std::uint32_t baud) {
    const auto path = serial::ResolveDevicePath(port);
    if (!path) return {serial::DeviceStatus::Code::NoSuchPort, 0, "open " + port};
    if (auto st = dev.Open(*path); !st) return st;
    if (auto st = dev.Configure(serial::LineAt(baud)); !st) return st;
    dev.SetDtr(true);
    dev.SetRts(true);
    return dev.Purge();
}

// What the line carries at most at `baud`: ten bits a byte at 8-N-1.
double LineBytesPerSecond(std::uint32_t baud) { return serial::LineBytesPerSecond(serial::LineAt(baud)); }

std::vector<std::uint8_t> SampleImage(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 gen(20101);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    return bytes;
}

// A device's greeting at power-up: a link check, then the time. The decoded
// clock, or nullopt after saying what failed.
std::optional<std::string> Greet(DeviceClient& client, const std::string& port) {
    if (auto st = client.LinkCheck(); !st) {
        Say("link check failed: " + ExchangeProblem(port, st));
        return std::nullopt;
    }
    std::array<std::uint8_t, protocol::TIME_STAMP_LEN> stamp{};
    if (auto st = client.GetTime(stamp); !st) {
        Say("time request failed: " + ExchangeProblem(port, st));
        return std::nullopt;
    }
    return DecodeTimeStamp(stamp.data()).value_or("(not a valid time stamp)");
}

// How far a transfer got, and why it stopped short if it did.
struct Transfer {
    std::uint32_t done = 0;  // bytes fetched and taken
    double seconds = 0;
    serial::DeviceStatus status;          // the line's failure
    std::optional<std::string> rejected;  // or what the taker said
    bool Ok() const { return status.ok() && !rejected; }
};

// Takes each block as it arrives; says why when it cannot.
using BlockTaker = std::function<std::optional<std::string>(std::span<const std::uint8_t>)>;

// The image in blocks, with progress, as a device fetches it.
Transfer FetchBlocks(DeviceClient& client, std::uint32_t offset, std::uint32_t length, std::uint16_t block,
                     std::uint32_t baud, bool quiet, const BlockTaker& take) {
    const Redraw redraw = StderrRedraw();
    ProgressReporter progress(stderr, redraw, quiet, StderrColumns);
    TransferMeter meter(LineBytesPerSecond(baud));
    const auto start = Clock::now();
    auto lastShown = start;
    const auto every = std::chrono::milliseconds(redraw != Redraw::None ? 100 : 1000);
    std::vector<std::uint8_t> buffer(std::max<std::uint16_t>(block, 1));
    Transfer t;
    while (t.done < length) {
        const auto piece = std::span(buffer).first(std::min<std::size_t>(buffer.size(), length - t.done));
        t.status = client.FetchBlock(offset + t.done, piece);
        if (!t.status) break;
        t.rejected = take(piece);
        if (t.rejected) break;
        t.done += static_cast<std::uint32_t>(piece.size());
        const auto now = Clock::now();
        meter.Block(t.done, now);
        if (now - lastShown >= every || t.done == length) {
            progress.Update(t.done, length, meter.Read(now));
            lastShown = now;
        }
    }
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    progress.Finish();
    return t;
}

// Where `fetch --out` puts the bytes. A file is written as OUT.part while
// they come and renamed to OUT once all are in, so that OUT is never a copy
// cut short (one might be flashed) and an earlier OUT stays until the new
// one is whole. A device or pipe (/dev/stdout) is written straight.
class FetchOutput {
public:
    // Checks that `out` can be written, before anything is fetched; says
    // why not. Empty `out`: the bytes go nowhere.
    std::optional<std::string> Open(const std::string& out) {
        if (out.empty()) return std::nullopt;
        m_out = out;
        std::error_code ec;
        const auto st = fs::status(PathOf(out), ec);
        if (fs::is_directory(st)) return "cannot write " + out + ": it is a folder, not a file";
        m_direct = fs::exists(st) && !fs::is_regular_file(st);
        m_writing = m_direct ? out : out + ".part";
        m_existed = fs::exists(PathOf(m_writing), ec);
        // Appending changes nothing yet: the bytes of an earlier failed
        // fetch stay until this one has some of its own.
        errno = 0;
        m_file.open(PathOf(m_writing), std::ios::binary | (m_direct ? std::ios::trunc : std::ios::app));
        if (!m_file) return OpenProblem(errno);
        m_truncated = m_direct;
        return std::nullopt;
    }

    std::optional<std::string> Write(std::span<const std::uint8_t> bytes) {
        if (!m_file.is_open()) return std::nullopt;
        errno = 0;
        if (!m_truncated) {
            m_file.close();
            m_file.open(PathOf(m_writing), std::ios::binary | std::ios::trunc);
            if (!m_file) return OpenProblem(errno);
            m_truncated = true;
        }
        m_file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        m_file.flush();  // so that a failure is told at its block, and what is kept is on disk
        if (!m_file) {
            m_failed = true;
            const int err = errno;
            return "cannot write " + m_writing + (err != 0 ? ": " + serial::ErrnoText(err) : std::string());
        }
        m_written += bytes.size();
        return std::nullopt;
    }

    // All bytes are in: OUT.part becomes OUT.
    std::optional<std::string> Finish() {
        if (!m_file.is_open()) return std::nullopt;
        errno = 0;
        m_file.close();  // the last bytes may go out here, and so may the error
        if (m_file.fail()) {
            const int err = errno;
            return "cannot write " + m_writing + (err != 0 ? ": " + serial::ErrnoText(err) : std::string());
        }
        if (m_direct) return std::nullopt;
        std::error_code ec;
        fs::rename(PathOf(m_writing), PathOf(m_out), ec);
        if (ec) return "cannot rename " + m_writing + " to " + m_out + ": " + ec.message() + "; the bytes are in " + m_writing;
        return std::nullopt;
    }

    // After a failure: keeps the bytes written, and says where they are
    // ("" when there are none).
    std::string Abandon() {
        if (!m_file.is_open()) return "";
        m_file.close();
        const std::string n = std::to_string(m_written);
        if (m_direct) return m_written > 0 ? "; the first " + n + " bytes went to " + m_writing : "";
        std::error_code ec;
        if (m_written == 0) {
            if (!m_existed) fs::remove(PathOf(m_writing), ec);
            return "";
        }
        // A failed write may have left part of its block.
        if (m_failed) fs::resize_file(PathOf(m_writing), m_written, ec);
        if (ec) return "; the bytes written so far are in " + m_writing;
        return "; the first " + n + " bytes are kept in " + m_writing;
    }

private:
    std::string OpenProblem(int err) const {
        fs::path folder = PathOf(m_writing).parent_path();
        if (folder.empty()) folder = ".";
        std::error_code ec;
        const auto st = fs::status(folder, ec);
        const std::string why = !fs::exists(st)         ? "there is no folder " + TextOf(folder)
                                : !fs::is_directory(st) ? TextOf(folder) + " is not a folder"
                                : err == EACCES || err == EPERM
                                    ? "no permission to write " + (m_direct ? std::string("it") : "in " + TextOf(folder))
                                : err != 0 ? serial::ErrnoText(err)
                                           : "it cannot be opened";
        return "cannot write " + m_out + ": " + why;
    }

    std::string m_out;
    std::string m_writing;  // OUT.part, or OUT when written straight
    std::ofstream m_file;
    std::uint64_t m_written = 0;
    bool m_direct = false;
    bool m_existed = false;    // m_writing was there before
    bool m_truncated = false;  // m_writing holds this fetch's bytes only
    bool m_failed = false;
};

}  // namespace

int RunFetch(const FetchOptions& o) {
    if (!o.force && RefuseConsole(o.port, "fetching", "fetch")) return 1;
    // Before anything is fetched: a transfer whose bytes cannot be kept is wasted.
    FetchOutput output;
    if (auto problem = output.Open(o.out)) {
        Say(*problem);
        return 1;
    }
    serial::Device dev;
    if (auto st = OpenAsDevice(dev, o.port, o.baud); !st) {
        Say(OpenProblem(o.port, st));
        output.Abandon();
        return 1;
    }
    DeviceClient client(dev, {std::chrono::milliseconds(o.timeoutMs), o.retries});
    const auto clock = Greet(client, o.port);
    if (!clock) {
        output.Abandon();
        return 1;
    }
    // Told as it happens, not once the bytes are in.
    std::printf("link: ok\ntime: %s\n", clock->c_str());
    std::fflush(stdout);

    auto t = FetchBlocks(client, o.offset, o.length, o.block, o.baud, o.quiet,
                         [&](std::span<const std::uint8_t> bytes) { return output.Write(bytes); });
    if (t.Ok()) t.rejected = output.Finish();
    if (!t.Ok()) {
        const std::string where = "at offset " + std::to_string(std::uint64_t{o.offset} + t.done) + " (" +
                                  std::to_string(t.done) + " of " + std::to_string(o.length) + " bytes fetched)";
        Say(t.rejected ? *t.rejected + "; fetch stopped " + where + output.Abandon()
                       : "fetch failed " + where + ": " + ExchangeProblem(o.port, t.status) + output.Abandon());
        return 1;
    }
    std::printf("fetched %u bytes from offset %u in %.3f s (%s), %d retries\n", o.length, o.offset, t.seconds,
                FormatRate(t.seconds > 0 ? o.length / t.seconds : 0).c_str(), client.Retries());
    return 0;
}

int RunDemo(const DemoOptions& o) {
    std::shared_ptr<const Image> image;
    std::string what;
    if (o.file.empty()) {
        image = std::make_shared<const Image>(SampleImage(4u << 20));
        what = "a generated 4 MiB sample image";
    } else {
        auto loaded = LoadImageFile(o.file);
        if (!loaded) {
            Say(LoadProblem(loaded.error.message));
            return 1;
        }
        image = loaded.image;
        what = o.file;
    }

    // A pty pair is the cable: the server opens the slave end as its port,
    // the device side speaks on the master.
    serial::PtyPair cable;
    if (auto st = serial::OpenPtyPair(cable); !st) {
        Say("cannot " + st.Message());
        return 1;
    }
    const std::string& slave = cable.slavePath;
    ServedPort port;
    port.SetBaudRate(o.baud);
    port.SetImage(image);
    if (!port.Open(slave)) {
        Say(OpenProblem(slave, port.LastError()));
        return 1;
    }
    serial::Device& device = cable.master;
    // Flushed, so that the heading comes before the progress when both go to one file.
    if (!o.quiet) {
        std::printf("demo: serving %s on %s at %s; playing the device on the other end\n", what.c_str(),
                    slave.c_str(), serial::Describe(serial::LineAt(o.baud)).c_str());
        std::fflush(stdout);
    }

    DeviceClient client(device);
    const auto clock = Greet(client, slave);
    if (!clock) return 1;
    std::printf("demo: link ok; device clock set to %s\n", clock->c_str());
    std::fflush(stdout);
    std::vector<std::uint8_t> fetched;
    fetched.reserve(image->Length());
    const auto t = FetchBlocks(client, 0, image->Length(), o.block, o.baud, o.quiet, [&](std::span<const std::uint8_t> bytes) {
        fetched.insert(fetched.end(), bytes.begin(), bytes.end());
        return std::optional<std::string>();
    });
    if (!t.Ok()) {
        Say("fetch failed at offset " + std::to_string(t.done) + ": " + ExchangeProblem(slave, t.status));
        return 1;
    }
    const double seconds = t.seconds;
    const auto source = image->Bytes();
    const bool match = std::equal(source.begin(), source.end(), fetched.begin(), fetched.end());
    std::printf("demo: fetched %zu bytes in blocks of %u in %.3f s (%s); server position %u of %u\n", fetched.size(),
                o.block, seconds, FormatRate(seconds > 0 ? fetched.size() / seconds : 0).c_str(), port.Position(),
                port.Length());
    if (!match) {
        const auto diff = std::mismatch(source.begin(), source.end(), fetched.begin());
        std::printf("demo: MISMATCH at offset %td\n", diff.first - source.begin());
        return 1;
    }
    std::printf("demo: byte-for-byte match\n");
    return 0;
}

}  // namespace nosk::cli
