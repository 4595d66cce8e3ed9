// The status server of `nosk serve --status` over the loopback: its three
// answers, what it refuses, that no client can hold up a port, and the real
// readers: Prometheus scraping /metrics, headless Chromium showing the page.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/sha256.h"
#include "support/board.h"
#include "support/bytes.h"
#include "support/cdp_posix.h"
#include "support/child_posix.h"
#include "support/files.h"
#include "support/http_posix.h"
#include "support/loopback_linux.h"
#include "support/net_posix.h"
#include "support/pty.h"
#include "support/temp_dir_posix.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using nosk::test::BlockFrame;
using nosk::test::Bytes;
using nosk::test::Contains;
using nosk::test::Count;
using nosk::test::HttpGet;
using nosk::test::Pattern;
using nosk::test::PtyPair;
using nosk::test::RawHttp;
using nosk::test::TempDir;
using nosk::test::WaitFor;
using nosk::test::WriteFile;

using nosk::test::Answered;
using nosk::test::Fetch;

// `nosk serve --status 127.0.0.1:0` on the ptys given, and the port the
// server got.
class StatusServe {
public:
    StatusServe(const std::vector<const PtyPair*>& ptys, const fs::path& file, const std::string& address = "127.0.0.1:0")
        : m_child(Args(ptys, file, address)) {
        if (!m_child.WaitForStderr("Ctrl-C stops", 20s)) return;
        std::smatch m;
        const std::string err = m_child.Stderr();
        if (std::regex_search(err, m, std::regex(R"(status on http://127\.0\.0\.1:(\d+)/)")))
            port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    // Asks the server to stop and waits for it, so that it no longer holds the ptys or the file
    // when the test goes on.
    ~StatusServe() {
        m_child.Signal(SIGTERM);
        m_child.Wait(10s);
    }
    nosk::test::Child& Child() { return m_child; }
    // Gives nothing when there is no answer or one other than 200, which lets callers poll with
    // it. Parsing runs with exceptions off, so broken JSON comes back as a discarded value.
    std::optional<json> Status() {
        const auto a = HttpGet(port, "/status");
        if (!a || a->status != 200) return std::nullopt;
        return json::parse(a->body, nullptr, false);
    }

    std::uint16_t port = 0;

private:
    // Static because it runs while m_child is still being built from its result.
    static std::vector<std::string> Args(const std::vector<const PtyPair*>& ptys, const fs::path& file,
                                         const std::string& address) {
        std::vector<std::string> args{NOSK_BINARY, "serve", file.string(), "--status", address};
        // The option is repeated for each pty, so one server can serve several boards.
        for (const auto* pty : ptys) args.insert(args.end(), {"--port", pty->SlavePath()});
        return args;
    }
    nosk::test::Child m_child;
};

TEST(Status, AnswersJsonMetricsAndThePageAndRefusesAllElse) {
    TempDir dir;
    // The size makes the figures below come out even: 10000 of 40000 bytes are a coverage of
    // exactly 0.25.
    const Bytes file = Pattern(40000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", file));
    PtyPair pty;
    StatusServe serve({&pty}, dir / "fw.bin");
    ASSERT_NE(serve.port, 0) << serve.Child().Stderr();
    // Before any board asks, the row measures against the file to serve.
    std::optional<json> fresh;
    ASSERT_TRUE(WaitFor([&] { return (fresh = serve.Status()) && !(*fresh)["ports"].empty(); }, 20s));
    EXPECT_EQ((*fresh)["ports"][0]["length"], 40000) << fresh->dump();
    EXPECT_EQ((*fresh)["ports"][0]["coverage"], 0.0);
    ASSERT_TRUE(Fetch(pty, file, 10000, 10000));
    std::optional<json> s;
    // Polled, because the figures may trail the last byte the board received. The assignment
    // inside the condition keeps the latest answer for the failure message.
    ASSERT_TRUE(WaitFor([&] { return (s = serve.Status()) && (*s)["ports"][0]["covered_bytes"] == 10000; }, 20s))
        << (s ? s->dump() : "no answer");
    // A reference into s, so s must not be assigned again while port is in use.
    const json& port = (*s)["ports"][0];
    EXPECT_EQ(port["port"], pty.SlavePath());
    EXPECT_EQ(port["state"], "serving");
    // The position is the end of the last block, 10000 + 10000, and not the number of bytes
    // covered, which is 10000.
    EXPECT_EQ(port["position"], 20000);
    EXPECT_EQ(port["coverage"], 0.25);
    EXPECT_EQ(port["complete"], false);
    EXPECT_EQ(port["bytes_served"], 10000);
    // If hashing fails here, the question mark can't match a real hash, so the check fails instead
    // of passing by accident.
    EXPECT_EQ((*s)["image"]["sha256"], nosk::Sha256Hex(file).value_or("?"));
    EXPECT_EQ((*s)["image"]["size"], 40000);

    const auto metrics = HttpGet(serve.port, "/metrics");
    ASSERT_TRUE(metrics && metrics->status == 200);
    EXPECT_TRUE(Contains(metrics->headers, "text/plain; version=0.0.4")) << metrics->headers;
    // The newline belongs to the expected text: without it a value of 100000 would pass as 10000.
    EXPECT_TRUE(Contains(metrics->body, "nosk_port_bytes_served_total{port=\"" + pty.SlavePath() + "\"} 10000\n"))
        << metrics->body;
    const auto page = HttpGet(serve.port, "/");
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_TRUE(Contains(page->headers, "text/html")) << page->headers;
    // Looks only for the call in the page's source. That the script really draws the rows is
    // tested in StatusPage below.
    EXPECT_TRUE(Contains(page->body, "fetch(\"/status\"")) << "the page reads /status";

    struct Refusal {
        const char* name;
        std::string request;
        int low, high;  // the status expected, a range of 4xx
    };
    // The first three name one exact status. For malformed or oversized requests any 4xx will do,
    // as long as an answer comes. The body too big is only announced: 99999999 bytes are promised
    // and two are sent, so the refusal can't wait for the rest.
    const Refusal refusals[] = {
        {"a path that is not served", "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, 404},
        {"a change asked for", "POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", 405, 405},
        {"a deletion asked for", "DELETE /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405, 405},
        {"no HTTP at all", "\x16\x03\x01 hello\r\n\r\n", 400, 499},
        {"a broken request line", "GET\r\n\r\n", 400, 499},
        {"a path too long", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 400, 499},
        {"a header too long", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'b') + "\r\n\r\n", 400, 499},
        {"a body too big", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\nxx", 400, 499},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        const auto a = RawHttp(serve.port, r.request);
        // A connection closed without a word is a failure too: the client must be told that it was
        // refused.
        ASSERT_TRUE(a.has_value()) << "no answer";
        EXPECT_GE(a->status, r.low) << a->headers;
        EXPECT_LE(a->status, r.high) << a->headers;
    }
    // Nothing changed, and all is still served.
    ASSERT_TRUE(Answered(pty));
    const auto after = serve.Status();
    ASSERT_TRUE(after.has_value());
    // The refused POST, DELETE and PUT must have left the figures as they were.
    EXPECT_EQ((*after)["ports"][0]["covered_bytes"], 10000);
    // A wait of zero that brings no exit status means that the server is still running.
    EXPECT_FALSE(serve.Child().Wait(0ms).has_value());
}

// Clients that connect and send nothing, more of them than the server has
// threads, hold up no port; the server answers again once they are let go.
TEST(Status, StuckClientsCostThePortsNothing) {
    TempDir dir;
    // Longer than 65535 bytes, so the block fetched below lies wholly inside the file.
    const Bytes file = Pattern(70000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", file));
    PtyPair pty;
    StatusServe serve({&pty}, dir / "fw.bin");
    ASSERT_NE(serve.port, 0) << serve.Child().Stderr();
    // These sockets stay open until the test returns. The answer awaited at its end therefore has
    // to come while the clients are still connected, and it is the server that must let them go.
    std::vector<nosk::UniqueFd> stuck;
    for (int i = 0; i < 16; ++i) stuck.push_back(nosk::test::ConnectLoopback(serve.port));
    // Half a request each, never finished.
    for (auto& fd : stuck) ASSERT_GT(::send(fd.Get(), "GET /status HTTP/1.1\r\n", 22, MSG_NOSIGNAL), 0);
    // Timed only after all 16 clients are stuck, so the measurement covers just the work of the
    // port.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Fetch(pty, file, 0, 65535));
    ASSERT_TRUE(Answered(pty));
    // The two seconds are far below the 60 allowed for the status server to recover, so a port
    // that waited for the clients would show up here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the port waited for the stuck clients";
    EXPECT_TRUE(WaitFor([&] { return serve.Status().has_value(); }, 60s)) << "the server never answered again";
}

TEST(Status, ListensOnTheLoopbackUnlessToldAndSaysWhenItCannot) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", Pattern(100)));
    PtyPair pty;
    {
        // A port alone: the loopback.
        StatusServe serve({&pty}, dir / "fw.bin", "0");
        EXPECT_NE(serve.port, 0) << serve.Child().Stderr();
    }
    std::uint16_t taken = 0;
    // Keeps the port occupied until the test ends. Letting go of it earlier would allow the first
    // case to listen there.
    const nosk::UniqueFd holder = nosk::test::ListenOnLoopback(taken);
    struct Case {
        std::string address;
        const char* says;
        int exit;  // 2: bad usage, told before anything starts
    };
    // An address that is well formed but in use ends with 1, one that can't be read with 2. 99999
    // is above 65535, the highest port there is, and ::1:9410 without brackets doesn't show where
    // the address stops and the port begins.
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(taken), "cannot listen on 127.0.0.1 port", 1},
        {"127.0.0.1:99999", "--status 127.0.0.1:99999: the port must be a number", 2},
        {"::1:9410", "in brackets", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Started directly and not through StatusServe, because this server is expected to end by
        // itself.
        nosk::test::Child serve({NOSK_BINARY, "serve", "--port", pty.SlavePath(), (dir / "fw.bin").string(), "--status",
                                 c.address});
        const auto st = serve.Wait(20s);
        ASSERT_TRUE(st.has_value());
        // An exit code counts only if the process ended on its own, so a crash by signal can't
        // pass as a refusal.
        EXPECT_TRUE(st->exited && st->code == c.exit) << *st << "; " << serve.Stderr();
        EXPECT_TRUE(Contains(serve.Stderr(), c.says)) << serve.Stderr();
    }
}

// Prometheus from Debian scrapes /metrics on the loopback: the target is
// up and a series holds the bytes the board fetched.
TEST(Status, ScrapedByPrometheus) {
    const char* prometheus = "/usr/bin/prometheus";
    // A machine without Prometheus skips the test instead of failing it.
    if (::access(prometheus, X_OK) != 0)
        GTEST_SKIP() << "prometheus is not installed and could not be (scripts/test.sh installs it)";
    TempDir dir;
    const Bytes file = Pattern(50000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", file));
    PtyPair pty;
    StatusServe serve({&pty}, dir / "fw.bin");
    ASSERT_NE(serve.port, 0) << serve.Child().Stderr();
    ASSERT_TRUE(Fetch(pty, file, 0, 30000));
    // The second block starts where the first ended, so the board has all 50000 bytes and its
    // serving can count as complete below.
    ASSERT_TRUE(Fetch(pty, file, 30000, 20000));

    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before Prometheus reads it. Scraping every second keeps the waits below short.
    std::ofstream(dir / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                             "scrape_configs:\n  - job_name: nosk\n    static_configs:\n"
                                             "      - targets: ['127.0.0.1:"
                                          << serve.port << "']\n";
    // The port has to be known beforehand because it goes on the command line, and the queries
    // below use it too.
    const std::uint16_t web = nosk::test::FreeLoopbackPort();
    ASSERT_NE(web, 0);
    nosk::test::Child prom({prometheus, "--config.file=" + (dir / "prometheus.yml").string(),
                            "--storage.tsdb.path=" + (dir / "data").string(),
                            "--web.listen-address=127.0.0.1:" + std::to_string(web), "--log.level=warn"});
    // Returns nothing until Prometheus answers with success, so the same call serves while it is
    // still starting. The result is only the data part of the answer.
    const auto api = [&](const std::string& target) -> std::optional<json> {
        const auto a = HttpGet(web, target);
        if (!a || a->status != 200) return std::nullopt;
        const auto j = json::parse(a->body, nullptr, false);
        if (!j.is_object() || j.value("status", "") != "success") return std::nullopt;
        return j["data"];
    };
    std::optional<json> targets;
    EXPECT_TRUE(WaitFor(
        [&] {
            // A target counts as up only after a scrape has worked, so this also waits for the
            // first one.
            targets = api("/api/v1/targets");
            return targets && !(*targets)["activeTargets"].empty() &&
                   (*targets)["activeTargets"][0].value("health", "") == "up";
        },
        90s))
        << (targets ? targets->dump() : "no answer from Prometheus") << "\n" << prom.Stderr();
    // Runs an instant query and gives the first series' value as text, or an empty string when
    // there is none yet. The empty string equals none of the expected values, so WaitFor goes on
    // polling.
    const auto value = [&](const std::string& query) -> std::string {
        std::string encoded;
        for (const unsigned char c : query) {
            // Everything but letters, digits and the underscore is percent-encoded, since a query
            // holds braces, quotes and slashes that don't belong bare in a URL. A brace { becomes
            // %7B.
            if (std::isalnum(c) || c == '_') {
                encoded += static_cast<char>(c);
            } else {
                // Room for the percent sign, two hex digits and the closing zero.
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                encoded += hex;
            }
        }
        const auto data = api("/api/v1/query?query=" + encoded);
        if (!data || (*data)["result"].empty()) return "";
        // Prometheus gives a sample as a pair of time and value, with the value as a string. Hence
        // index 1, and comparisons with "50000" rather than a number.
        return (*data)["result"][0]["value"][1];
    };
    const std::string series = "nosk_port_bytes_served_total{port=\"" + pty.SlavePath() + "\"}";
    std::string got;
    EXPECT_TRUE(WaitFor([&] { return (got = value(series)) == "50000"; }, 60s)) << series << " = '" << got << "'";
    // The query names no port, which is enough here because only one is served and the first
    // series is the right one.
    EXPECT_TRUE(WaitFor([&] { return (got = value("nosk_port_servings_total{result=\"complete\"}")) == "1"; }, 30s))
        << got;
    EXPECT_TRUE(WaitFor([&] { return value("nosk_image_info{sha256=\"" + nosk::Sha256Hex(file).value_or("?") + "\"}") == "1"; },
                        30s));
    // Prometheus is stopped and waited for while the directory with its data still exists.
    prom.Signal(SIGTERM);
    prom.Wait(30s);
}

// The page in headless Chromium from Debian: a row per port with its bar,
// drawn from /status, and the bar of a board that fetches more moves
// without the page being loaded again. NOSK_STATUS_SCREENSHOT=FILE keeps a
// picture of it (docs/make-status-screenshot.sh).
TEST(StatusPage, RowsAppearAndBarsMoveInChromium) {
    const std::string chromium = nosk::test::ChromiumBinary();
    if (chromium.empty())
        GTEST_SKIP() << "headless Chromium is not installed and could not be (scripts/test.sh installs it)";
    TempDir dir;
    // A third of this is 20000 bytes, the step by which the first board moves.
    const Bytes file = Pattern(60000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", file));
    PtyPair a, b, c;
    StatusServe serve({&a, &b, &c}, dir / "fw.bin");
    ASSERT_NE(serve.port, 0) << serve.Child().Stderr();
    // One board a third of the way, one finished and one that has fetched nothing, so the three
    // rows differ.
    ASSERT_TRUE(Fetch(a, file, 0, 20000));
    ASSERT_TRUE(Fetch(b, file, 0, 60000));
    ASSERT_TRUE(Answered(c));

    nosk::test::Browser browser(chromium, dir / "profile");
    // Checked before the first call, so that a browser that failed to start is reported with its
    // own message.
    ASSERT_EQ(browser.Problem(), "");
    ASSERT_TRUE(browser.Call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(serve.port) + "/"}}));
    // Each row becomes a list of port, bar width and state text. They travel as one JSON string,
    // which shown parses again.
    const std::string rows =
        "JSON.stringify([...document.querySelectorAll('#rows tr')].map(tr => [tr.dataset.port, "
        "tr.querySelector('.fill').style.width, tr.querySelector('.state').textContent]))";
    // A failed call gives null and unreadable text a discarded value. Neither is an array, so the
    // wait below simply asks again.
    const auto shown = [&]() -> json {
        const auto v = browser.Evaluate(rows);
        return v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json();
    };
    // An empty string means that the port has no row, and no expected width equals it.
    const auto widthOf = [](const json& table, const std::string& port) -> std::string {
        for (const auto& r : table)
            if (r[0] == port) return r[1];
        return "";
    };
    json table;
    // The rows are drawn by script from /status and may not be there right after the page loads,
    // so the table is read until all three show.
    ASSERT_TRUE(WaitFor([&] { return (table = shown()).is_array() && table.size() == 3; }, 30s)) << table.dump();
    EXPECT_EQ(widthOf(table, a.SlavePath()), "33.3%") << table.dump();
    EXPECT_EQ(widthOf(table, b.SlavePath()), "100%") << table.dump();
    EXPECT_EQ(widthOf(table, c.SlavePath()), "0%") << table.dump();
    for (const auto& r : table)
        if (r[0] == b.SlavePath()) {
            EXPECT_EQ(r[2], "complete");
        }

    // The browser is not sent to the page again after this, so a changed width can only come from
    // the page's own polling.
    ASSERT_TRUE(Fetch(a, file, 20000, 20000));
    // 40000 of 60000 bytes are 66.66 percent, and the page must cut this to 66.6 and not round it
    // up to 66.7. A bar is never to look further along than its board.
    EXPECT_TRUE(WaitFor([&] { return widthOf(table = shown(), a.SlavePath()) == "66.6%"; }, 30s))
        << "the bar did not move: " << table.dump();

    const auto picture = browser.Call("Page.captureScreenshot", {{"format", "png"}});
    ASSERT_TRUE(picture.has_value());
    const std::string png = nosk::test::Base64Decode(picture->value("data", ""));
    ASSERT_GT(png.size(), 1000u);
    // The eight bytes with which each PNG file begins, so an error text or a picture in another
    // format fails here.
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Without the variable the picture is only checked and then dropped.
    if (const char* keep = std::getenv("NOSK_STATUS_SCREENSHOT"))
        std::ofstream(keep, std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
}

// Every `name{port="port"...} value` sample of a scrape, by series.
std::map<std::string, double> Samples(const std::string& metrics, const std::string& port) {
    std::map<std::string, double> samples;
    // The closing quote is part of the tag, so that board-1 doesn't also match board-10.
    const std::string tag = "port=\"" + port + "\"";
    for (const auto& line : nosk::test::Lines(metrics)) {
        // Skips the comment lines, which start with #, and the samples of other ports or of none.
        if (line.empty() || line[0] == '#' || !Contains(line, tag)) continue;
        // The value follows the last space, so spaces inside a label do no harm. A line
        // x{port="p"} 80000 gives the key x{port="p"} and the value 80000.
        const auto space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// What an alert on a production line rests on: counters that never fall
// while the server lives, across a board unplugged (its name let go of)
// and plugged back; a stalled board's rate falls to 0 while its quiet
// time grows. The scrape stays valid for Prometheus' own checker.
TEST(Status, CountersNeverFallAndAStalledBoardShowsQuiet) {
    TempDir dir;
    const Bytes file = Pattern(40000);
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "fw.bin", file));
    // This name stands for the socket a board is plugged into. It stays the same while the pty
    // behind it changes, and the metrics are labelled with it.
    const std::string link = (dir / "board-1").string();
    // The server is given a pattern that matches nothing yet, so it has to start without a board
    // and find one later.
    nosk::test::Child serve({NOSK_BINARY, "serve", "--ports", (dir / "board-*").string(), (dir / "fw.bin").string(),
                             "--status", "127.0.0.1:0", "--settle", "0"});
    ASSERT_TRUE(serve.WaitForStderr("Ctrl-C stops", 20s)) << serve.Stderr();
    std::smatch m;
    const std::string err = serve.Stderr();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(status on http://127\.0\.0\.1:(\d+)/)"))) << err;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    // The samples of the last good scrape: the baseline for the next one and the source that
    // served reads from.
    std::map<std::string, double> before;
    // Each call compares a new scrape with the last and then takes its place. When an ASSERT
    // fails, only the lambda returns and the old baseline stays, so callers outside WaitFor wrap
    // it in ASSERT_NO_FATAL_FAILURE.
    const auto scrape = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto a = HttpGet(port, "/metrics");
        ASSERT_TRUE(a && a->status == 200);
        const auto now = Samples(a->body, link);
        for (const auto& [series, value] : before) {
            // Only series whose name ends in _total are counters. The others, such as the rate,
            // may fall.
            if (series.find("_total{") == std::string::npos) continue;
            const auto it = now.find(series);
            // A missing counter fails as well as a smaller one: a series that vanishes with its
            // board would break an alert built on it.
            ASSERT_NE(it, now.end()) << series << " went missing:\n" << a->body;
            EXPECT_GE(it->second, value) << series << " fell";
        }
        before = now;
        // The checker is optional, and without it only the comparison above is made.
        if (::access("/usr/bin/promtool", X_OK) == 0) {
            std::ofstream(dir / "metrics.txt") << a->body;
            // Run through a shell because promtool reads the metrics from its standard input.
            nosk::test::Child check({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + (dir / "metrics.txt").string()});
            const auto st = check.Wait(60s);
            ASSERT_TRUE(st.has_value());
            EXPECT_TRUE(st->exited && st->code == 0) << check.Stderr() << check.Stdout();
        }
    };
    // Gives -1 for a series not in the last scrape, which no counter can reach, so a missing
    // series isn't mistaken for one at 0.
    const auto served = [&](const std::string& series) { return before.count(series) ? before[series] : -1; };
    // These strings are looked up as whole keys, so they must match the text of the scrape
    // exactly, including the order of the labels.
    const std::string bytes = "nosk_port_bytes_served_total{port=\"" + link + "\"}";
    const std::string complete = "nosk_port_servings_total{port=\"" + link + "\",result=\"complete\"}";
    const std::string retries = "nosk_port_retries_total{port=\"" + link + "\"}";
    {
        PtyPair first;
        fs::create_symlink(first.SlavePath(), link);
        // The server needs time to notice the new name and open it, so the board asks until it
        // gets an answer.
        ASSERT_TRUE(WaitFor([&] { return Answered(first); }, 20s)) << serve.Stderr();
        ASSERT_TRUE(Fetch(first, file, 0, 40000));
        ASSERT_TRUE(Fetch(first, file, 0, 40000));  // read back: a retry
        // A retry counts when asked, its bytes once they went out.
        ASSERT_TRUE(WaitFor(
            [&] { return scrape("done"), served(complete) == 1 && served(retries) == 1 && served(bytes) == 80000; }, 20s))
            << serve.Stderr() << "\n" << bytes << " = " << served(bytes);
        // The line is cut first and the name removed after it. The message is awaited before the
        // next scrape, so that one shows the state after the loss.
        first.HangUp();
        fs::remove(link);
        ASSERT_TRUE(serve.WaitForStderr("went away", 20s)) << serve.Stderr();
    }
    // Let go of: no port matches the name now, and its counters stay.
    ASSERT_NO_FATAL_FAILURE(scrape("unplugged"));
    EXPECT_EQ(served(bytes), 80000);
    PtyPair second;
    // A different pty under the old name. Its bytes must go on from the old counter, 80000 + 1000
    // = 81000, and not start again from 0.
    fs::create_symlink(second.SlavePath(), link);
    ASSERT_TRUE(WaitFor([&] { return Answered(second); }, 20s)) << serve.Stderr();
    ASSERT_TRUE(Fetch(second, file, 0, 1000));
    ASSERT_TRUE(WaitFor([&] { return scrape("plugged back"), served(bytes) == 81000; }, 20s)) << serve.Stderr();
    // The second board has only 1000 of 40000 bytes, so the count of complete servings must not
    // move.
    EXPECT_EQ(served(complete), 1);
    // The board stalls: the rate falls to 0, and the time since its last
    // request grows.
    const std::string rate = "nosk_port_rate_bytes_per_second{port=\"" + link + "\"}";
    const std::string quiet = "nosk_port_seconds_since_request{port=\"" + link + "\"}";
    ASSERT_TRUE(Fetch(second, file, 1000, 1000));
    ASSERT_TRUE(Fetch(second, file, 2000, 1000));
    // The comma runs the scrape first and then reads its figures. Both are polled, since the rate
    // takes a while to drop to 0 after the last block.
    ASSERT_TRUE(WaitFor([&] { return scrape("stalled"), served(rate) == 0 && served(quiet) >= 5; }, 30s))
        << rate << " = " << served(rate) << ", " << quiet << " = " << served(quiet);
    // Kept aside because each further scrape replaces the samples that served reads.
    const double quietBefore = served(quiet);
    ASSERT_TRUE(WaitFor([&] { return scrape("still stalled"), served(quiet) > quietBefore; }, 20s));
    // Gone at 3000 of 40000 bytes: what it reached stays shown.
    second.HangUp();
    // The first board has already left one such message, so the loss of the second shows only when
    // there are two.
    ASSERT_TRUE(WaitFor([&] { return Count(serve.Stderr(), "went away") == 2; }, 20s)) << serve.Stderr();
    const std::string coverage = "nosk_port_coverage_ratio{port=\"" + link + "\"}";
    ASSERT_NO_FATAL_FAILURE(scrape("gone again"));
    // The second board fetched three blocks of 1000, and 3000 / 40000 is 0.075.
    EXPECT_DOUBLE_EQ(served(coverage), 0.075);
    const auto a = HttpGet(port, "/status");
    ASSERT_TRUE(a && a->status == 200);
    const json status = json::parse(a->body, nullptr, false);
    ASSERT_TRUE(status.is_object()) << a->body;
    // The row of a port must remain after its board has gone.
    const json& row = status["ports"][0];
    EXPECT_EQ(row["state"], "gone") << row.dump();
    EXPECT_EQ(row["covered_bytes"], 3000) << row.dump();
    EXPECT_EQ(row["last_record"]["result"], "gone") << row.dump();
    // The record gives percent where the metric gives a ratio, so the same 3000 bytes read 7.5
    // here and 0.075 above.
    EXPECT_EQ(row["last_record"]["coverage_percent"], 7.5) << row.dump();
}

}  // namespace
