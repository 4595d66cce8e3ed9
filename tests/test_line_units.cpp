// The production line's pieces as units: the record as JSON and as the
// command's environment, the metrics' text, the status address and the
// coverage on the progress lines.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "console/progress.h"
#include "production/serving_log.h"
#include "status/status_server.h"
#include "status/status_view.h"
#include "support/text.h"

namespace {

using namespace nosk;
using namespace nosk::cli;
using nosk::test::Contains;
using json = nlohmann::ordered_json;

// The record the ServingLog tests start from, with every field they look at filled. Most counts
// differ from one another, so a field written under another's name shows; a test that needs an odd
// value changes it in its own copy.
ServingRecord SampleRecord() {
    ServingRecord r;
    r.port = "/dev/serial/by-id/usb-FTDI_X-if00-port0";
    r.device = "/dev/ttyUSB0";
    r.serial = "A50285BI";
    // Milliseconds since the Unix epoch, read back below as 2026-12-17T13:35:02.123Z. The end adds
    // 61500 ms, which carries into the minutes and gives 13:36:03.623.
    r.figures.start = WallClock::time_point(std::chrono::milliseconds(1797514502123));
    r.figures.end = r.figures.start + std::chrono::milliseconds(61500);
    r.figures.bytes = 9000;
    r.figures.blocks = 9;
    r.figures.blockRequests = 10;
    r.figures.retries = 1;
    r.figures.writeErrors = 2;
    r.figures.timeRequests = 3;
    // 8191 of 8192 is 99.9878 %. Rounding to two decimals would give 99.99, so the expected 99.98
    // pins the percentage as cut off, not rounded.
    r.figures.covered = 8191;
    r.figures.length = 8192;
    r.file = "/srv/fw.bin";
    r.size = 8192;
    r.sha256 = std::string(64, 'a');
    r.result = ServingResult::Gone;
    r.reason = "the device went away";
    return r;
}

TEST(ServingLog, RecordHoldsEveryFieldAndIsOneLine) {
    const json j = RecordJson(SampleRecord());
    const std::string line = JsonLine(j);
    // The first newline must also be the last character. One left raw inside a value would be
    // found earlier and would split the record in two for a reader that goes line by line.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    // Checked after parsing, so the test does not depend on spacing or on the order of the keys.
    const json back = json::parse(line);
    EXPECT_EQ(back["port"], "/dev/serial/by-id/usb-FTDI_X-if00-port0");
    EXPECT_EQ(back["device"], "/dev/ttyUSB0");
    EXPECT_EQ(back["serial"], "A50285BI");
    EXPECT_EQ(back["start"], "2026-12-17T13:35:02.123Z");
    EXPECT_EQ(back["end"], "2026-12-17T13:36:03.623Z");
    EXPECT_EQ(back["file"], "/srv/fw.bin");
    EXPECT_EQ(back["size"], 8192);
    EXPECT_EQ(back["sha256"], std::string(64, 'a'));
    EXPECT_EQ(back["bytes_served"], 9000);
    EXPECT_EQ(back["covered_bytes"], 8191);
    // One byte short is not shown as 100 %.
    EXPECT_EQ(back["coverage_percent"], 99.98);
    EXPECT_EQ(back["blocks"], 9);
    EXPECT_EQ(back["retries"], 1);
    EXPECT_EQ(back["write_errors"], 2);
    EXPECT_EQ(back["time_requests"], 3);
    EXPECT_EQ(back["result"], "gone");
    EXPECT_EQ(back["reason"], "the device went away");

    // No serial number told: null, not an empty string; a name that is no
    // UTF-8 is written all the same.
    ServingRecord odd = SampleRecord();
    odd.serial.clear();
    // Neither byte can occur in UTF-8, and nlohmann's dump throws on such text by default. Each is
    // to come back as its own replacement character, EF BF BD, hence two of them below.
    odd.port = "/dev/tty\xff\xfe";
    const std::string oddLine = JsonLine(RecordJson(odd));
    const json oddBack = json::parse(oddLine);
    EXPECT_TRUE(oddBack["serial"].is_null());
    EXPECT_EQ(oddBack["port"], "/dev/tty\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The variables are made from the JSON record, not from the struct, so what RecordJson does to a
// field carries over to the command.
TEST(ServingLog, CommandGetsEachFieldInItsOwnVariableAndTheWholeRecord) {
    ServingRecord r = SampleRecord();
    r.port = "/dev/tty;$(touch x)\n`id`";
    r.serial.clear();
    r.result = ServingResult::Complete;
    r.reason.clear();
    const json j = RecordJson(r);
    const auto env = RecordEnvironment(j);
    std::map<std::string, std::string> vars(env.begin(), env.end());
    // The map keeps one entry per name, so equal sizes prove the names unique. This stands before
    // the lookups because operator[] adds the names it does not find.
    EXPECT_EQ(vars.size(), env.size()) << "a name given twice";
    EXPECT_EQ(vars["NOSK_PORT"], r.port) << "passed as it stands, never interpreted";
    EXPECT_EQ(vars["NOSK_SERIAL"], "");
    EXPECT_EQ(vars["NOSK_RESULT"], "complete");
    EXPECT_EQ(vars["NOSK_SHA256"], std::string(64, 'a'));
    EXPECT_EQ(vars["NOSK_BYTES_SERVED"], "9000");
    EXPECT_EQ(vars["NOSK_START"], "2026-12-17T13:35:02.123Z");
    // An empty reason gives no variable at all. Asked with count, since operator[] would create
    // the entry and hide the difference.
    EXPECT_EQ(vars.count("NOSK_REASON"), 0u);
    EXPECT_EQ(json::parse(vars["NOSK_RECORD"]), j);
    for (const auto& [name, value] : env) {
        EXPECT_TRUE(std::regex_match(name, std::regex("NOSK_[A-Z0-9_]+"))) << name;
        // An environment entry ends at its first NUL, so the command would lose whatever followed
        // one.
        EXPECT_EQ(value.find('\0'), std::string::npos) << name;
    }
}

TEST(StatusServer, ListenAddressesAndTheirMistakes) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        std::uint16_t port;
    };
    // A port alone, with or without the colon, means loopback; other interfaces must be named. An
    // IPv6 host needs brackets, because in ::1:9410 nothing tells the address from the port. 65536
    // is one past what 16 bits hold and must be refused, not wrapped to 0, which is itself
    // accepted.
    const Case cases[] = {
        {"9410", "127.0.0.1", 9410},
        {":9410", "127.0.0.1", 9410},
        {"127.0.0.1:0", "127.0.0.1", 0},
        {"0.0.0.0:9410", "0.0.0.0", 9410},
        {"[::1]:9410", "::1", 9410},
        {"[::]:80", "::", 80},
        {"station-7:9410", "station-7", 9410},
        {"::1:9410", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"127.0.0.1:94x", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string problem;
        const auto a = ParseListenAddress(c.text, problem);
        if (c.host == nullptr) {
            EXPECT_FALSE(a.has_value());
            EXPECT_FALSE(problem.empty());
            // A refused case has no address to look into, so the checks below must not be reached.
            continue;
        }
        ASSERT_TRUE(a.has_value()) << problem;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
    }
}

TEST(StatusServer, MetricsAreValidExpositionTextWhateverThePortsAreCalled) {
    EXPECT_EQ(PrometheusLabel("plain"), "plain");
    // Quote, backslash and newline each become a two-character escape. The backslashes added for
    // the quote and the newline must not be escaped again, as would happen if backslashes were
    // replaced in a later pass.
    EXPECT_EQ(PrometheusLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
    EXPECT_EQ(PrometheusLabel("x\xff"), "x\xEF\xBF\xBD");
    EXPECT_EQ(PrometheusLabel("caf\xC3\xA9"), "caf\xC3\xA9");

    StatusSnapshot s;
    s.file = "/srv/fw \"1\".bin";
    s.size = 8192;
    s.sha256 = std::string(64, 'b');
    PortStatus a;
    a.port = "/dev/ttyUSB0";
    a.state = "serving";
    a.position = 4096;
    a.length = 8192;
    // A quarter of the length, while the position stands at half: a coverage ratio worked out from
    // the position would give 0.5 instead of 0.25.
    a.covered = 2048;
    a.bytesServed = 123456;
    // No count for "failed" here and none at all for the second port: both must still be reported
    // as 0.
    a.servings = {{"complete", 3}, {"gone", 1}};
    PortStatus b;
    // Left raw, the quote would end the label early and the newline would break the sample over
    // two lines; neither would match the pattern below.
    b.port = "odd\"name\n\xff";
    b.state = "waiting";
    s.ports = {a, b};
    const std::string text = MetricsText(s);
    // One sample: a metric name, optional labels in braces, a space and a number. Inside a label's
    // value a quote, backslash or newline is allowed only in its escaped form.
    const std::regex sample(R"re([a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\["\\n])*",?)*\})? [-+0-9.eE]+)re");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) continue;
        EXPECT_TRUE(std::regex_match(line, sample)) << line;
    }
    EXPECT_TRUE(Contains(text, "nosk_port_bytes_served_total{port=\"/dev/ttyUSB0\"} 123456\n")) << text;
    EXPECT_TRUE(Contains(text, "nosk_port_servings_total{port=\"/dev/ttyUSB0\",result=\"complete\"} 3\n")) << text;
    EXPECT_TRUE(Contains(text, "nosk_port_servings_total{port=\"/dev/ttyUSB0\",result=\"failed\"} 0\n")) << text;
    // The state is told as one sample per state name, 1 for the current one and 0 for the others.
    EXPECT_TRUE(Contains(text, "nosk_port_state{port=\"/dev/ttyUSB0\",state=\"serving\"} 1\n")) << text;
    EXPECT_TRUE(Contains(text, "nosk_port_state{port=\"/dev/ttyUSB0\",state=\"waiting\"} 0\n")) << text;
    EXPECT_TRUE(Contains(text, "nosk_port_coverage_ratio{port=\"/dev/ttyUSB0\"} 0.25\n")) << text;
    EXPECT_TRUE(Contains(text, "nosk_image_info{file=\"/srv/fw \\\"1\\\".bin\",size=\"8192\",sha256=\"" +
                                   std::string(64, 'b') + "\"} 1\n"))
        << text;

    const json status = StatusJson(s, "2026-12-17T13:35:02.123Z");
    EXPECT_EQ(status["ports"][0]["coverage"], 0.25);
    // The top-level counts are sums over the ports: 3 from the first and nothing from the second.
    EXPECT_EQ(status["servings"]["complete"], 3);
    EXPECT_EQ(status["ports"][1]["servings"]["failed"], 0);
}

TEST(Progress, CoverageIsShownBesideThePositionAndGivesWayOnNarrowLines) {
    constexpr std::uint64_t kMiB = 1048576;
    // 3774874 is the smallest whole number of bytes that reaches 45 % of 8388608, so cutting off
    // and rounding both give 45.
    const ProgressView fetching{3774874, 8 * kMiB, 1.25 * kMiB, {}, 40u};
    const ProgressView done{8 * kMiB, 8 * kMiB, 1.25 * kMiB, {}, 100u};
    EXPECT_EQ(FormatProgressLine(fetching), "45% 3774874/8388608 bytes, fetched 40%, 1.25 MiB/s");
    EXPECT_EQ(FormatProgressLine(done), "100% 8388608/8388608 bytes, complete, 1.25 MiB/s");
    // The position and the coverage differ: the device may ask out of order.
    EXPECT_EQ(FormatProgressLine({1000, 2000, 0, {}, 95u}), "50% 1000/2000 bytes, fetched 95%");
    for (const int columns : {200, 80, 60, 40, 30}) {
        SCOPED_TRACE(columns);
        const std::string bar = FormatProgressBar(fetching, columns);
        // The bar must stay shorter than the line, as many terminals wrap once the last column is
        // filled. The figures further down may fill the width exactly.
        EXPECT_LT(bar.size(), static_cast<std::size_t>(columns)) << bar;
        EXPECT_TRUE(Contains(bar, "45%")) << bar;
        const std::string figures = FormatProgressFigures(fetching, columns);
        EXPECT_LE(figures.size(), static_cast<std::size_t>(std::max(columns, 20))) << figures;
        EXPECT_TRUE(Contains(figures, "45%")) << figures;
    }
    EXPECT_TRUE(Contains(FormatProgressBar(fetching, 120), "fetched 40%"));
    EXPECT_TRUE(Contains(FormatProgressFigures(done, 80), "complete"));
    EXPECT_EQ(FormatCoverageSummary(100), "the device fetched the whole file");
    EXPECT_EQ(FormatCoverageSummary(12), "the device fetched 12% of the file");
}

}  // namespace
