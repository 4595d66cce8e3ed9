// The progress line, the rate meter and the reporter, as units: the same
// on every platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "production/command_runner.h"
#include "console/port_table.h"
#include "console/progress.h"

#include "support/text.h"

namespace {

using namespace std::chrono_literals;

using nosk::test::Contains;
using nosk::test::Count;

using nosk::FormatProgressBar;
using nosk::FormatProgressLine;
using nosk::ProgressClock;
using nosk::ProgressView;
using nosk::TransferMeter;

TEST(Progress, LiveLineNeverReachesTheTerminalsWidth) {
    constexpr std::uint64_t kMiB = 1048576;
    struct Case {
        const char* name;
        ProgressView view;
        std::string status;  // the rate or the quiet notice, in brief at least
    };
    const Case cases[] = {
        {"start, rate not known", {0, 8 * kMiB, 0, {}}, ""},
        {"under way", {3774874, 8 * kMiB, 1.25 * kMiB, {}}, "1.25 MiB/s"},
        {"done, fast", {8 * kMiB, 8 * kMiB, 1023.99 * kMiB, {}}, "1023.99 MiB/s"},
        {"quiet", {3774874, 8 * kMiB, 1000, std::chrono::seconds(12)}, " 12 s"},
        {"quiet for hours", {3774874, 8 * kMiB, 1000, std::chrono::seconds(7384)}, " 2 h 03 min"},
        {"empty file, asked past its end", {4294967295u, 0, 5e9, {}}, "4768.37 MiB/s"},
        {"small file", {512, 1000, 300, {}}, "0.3 KiB/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int width = 40; width <= 200; ++width) {
            SCOPED_TRACE(width);
            const std::string line = FormatProgressBar(c.view, width);
            ASSERT_LT(static_cast<int>(line.size()), width) << line;
            ASSERT_TRUE(Contains(line, c.status)) << line;
            ASSERT_EQ(Contains(line, "quiet"), c.view.quietFor.has_value()) << line;
            // A bar whose fill matches the percentage.
            ASSERT_EQ(line[0], '[') << line;
            const auto close = line.find(']');
            ASSERT_NE(close, std::string::npos) << line;
            const double barWidth = static_cast<double>(close - 1);
            const double filled = static_cast<double>(std::count(line.begin(), line.begin() + close, '#'));
            const double share =
                c.view.length == 0 ? 0 : std::min(1.0, static_cast<double>(c.view.position) / c.view.length);
            EXPECT_NEAR(filled / barWidth, share, 1.0 / barWidth) << line;
            EXPECT_EQ(std::count(line.begin() + 1, line.begin() + close, '.'), barWidth - filled) << line;
        }
        // Wide enough, the sizes and the full quiet notice show too.
        const std::string wide = FormatProgressBar(c.view, 100);
        if (c.view.quietFor) {
            EXPECT_TRUE(Contains(wide, "device quiet for")) << wide;
        }
        if (c.view.length == 8 * kMiB) {
            EXPECT_TRUE(Contains(wide, "/8.0 MiB")) << wide;
        }
    }
    const ProgressView under{3774874, 8 * kMiB, 1.25 * kMiB, {}};
    EXPECT_TRUE(Contains(FormatProgressBar(under, 80), " 45%  3.6/8.0 MiB  1.25 MiB/s"));
    // Unknown width: an 80-column terminal. Narrower than 40: cut, never wrapped.
    EXPECT_LT(FormatProgressBar(under, 0).size(), 80u);
    for (int width = 1; width < 40; ++width)
        EXPECT_LE(static_cast<int>(FormatProgressBar(under, width).size()), width - 1) << width;
}

TEST(Progress, PlainLineSaysTheRateOrThatTheDeviceIsQuiet) {
    EXPECT_EQ(FormatProgressLine({3774874, 8388608, 1.25 * 1048576, {}}), "45% 3774874/8388608 bytes, 1.25 MiB/s");
    EXPECT_EQ(FormatProgressLine({3774874, 8388608, 1000, std::chrono::seconds(12)}),
              "45% 3774874/8388608 bytes, device quiet for 12 s");
    EXPECT_EQ(FormatProgressLine({0, 8388608, 0, {}}), "0% 0/8388608 bytes");
    // Times read as a person says them, with the precision each range needs.
    EXPECT_EQ(nosk::FormatDuration(0.125), "0.125 s");
    EXPECT_EQ(nosk::FormatDuration(2.5), "2.50 s");
    EXPECT_EQ(nosk::FormatDuration(5), "5 s");
    EXPECT_EQ(nosk::FormatDuration(59.6), "1 min 00 s");
    EXPECT_EQ(nosk::FormatDuration(185), "3 min 05 s");
    EXPECT_EQ(nosk::FormatDuration(7384), "2 h 03 min");
}

TEST(Progress, MeterTakesTheRateOverRecentBlocksAndSeesTheDeviceFallQuiet) {
    const auto t0 = ProgressClock::time_point{} + std::chrono::hours(1);
    TransferMeter meter;
    std::uint64_t total = 0;
    auto t = t0;
    // 10 s at 10,000 bytes/s, then 10 s at 20,000 bytes/s, in 1000-byte blocks.
    for (int i = 0; i < 100; ++i, t += 100ms) meter.Block(total += 1000, t);
    for (int i = 0; i < 200; ++i, t += 50ms) meter.Block(total += 1000, t);
    const auto last = t - 50ms;
    auto r = meter.Read(last);
    EXPECT_EQ(r.blocks, 300u);
    EXPECT_EQ(r.bytes, 300000u);
    EXPECT_NEAR(r.rate, 20000, 200);     // the last seconds, not the whole
    EXPECT_NEAR(r.average, 15000, 150);  // the whole
    EXPECT_NEAR(r.seconds, 20.0, 0.2);
    EXPECT_FALSE(r.quietFor.has_value());

    EXPECT_FALSE(meter.Read(last + 4s).quietFor.has_value());
    EXPECT_NEAR(meter.Read(last + 4s).rate, 20000, 200);  // a pause does not drag the rate down
    ASSERT_TRUE(meter.Read(last + 12400ms).quietFor.has_value());
    EXPECT_EQ(*meter.Read(last + 12400ms).quietFor, 12s);

    // Back after a minute: the rate is the new one, not averaged with the pause.
    meter.Block(total += 1000, last + 60s);
    meter.Block(total += 1000, last + 60s + 100ms);
    r = meter.Read(last + 60s + 100ms);
    EXPECT_FALSE(r.quietFor.has_value());
    EXPECT_NEAR(r.rate, 10000, 100);

    // At 115,200 baud a 64 KiB block takes almost 6 s: waiting for the next
    // one is not a quiet device, from the first block on.
    TransferMeter line(11520);
    for (int i = 0; i < 3; ++i) {
        line.Block(65535u * (i + 1), t0 + i * 5800ms);
        EXPECT_FALSE(line.Read(t0 + i * 5800ms + 5700ms).quietFor.has_value()) << i;
    }
    EXPECT_GT(line.Read(t0 + 11600ms).rate, 10000);
    EXPECT_TRUE(line.Read(t0 + 11600ms + 12s).quietFor.has_value());
    // A device that pauses 7 s after each block (storing it, say) keeps its
    // pace without being called quiet once the pace is known.
    TransferMeter paced;
    for (int i = 0; i < 4; ++i) paced.Block(1000u * (i + 1), t0 + i * 7s);
    const auto lastPaced = t0 + 21s;
    EXPECT_FALSE(paced.Read(lastPaced + 10s).quietFor.has_value());
    EXPECT_TRUE(paced.Read(lastPaced + 15s).quietFor.has_value());
    EXPECT_NEAR(paced.Read(lastPaced).rate, 1000.0 / 7, 1);
    // One block tells no rate yet.
    TransferMeter one;
    one.Block(4096, t0);
    EXPECT_EQ(one.Read(t0).rate, 0);
    EXPECT_EQ(one.Read(t0).seconds, 0);
}

TEST(Progress, SummarySaysBytesBlocksTimeRateAndRetries) {
    const auto t0 = ProgressClock::time_point{} + std::chrono::hours(1);
    TransferMeter meter;
    for (int i = 0; i < 10; ++i) meter.Block(1000u * (i + 1), t0 + i * 100ms);
    const std::string line = nosk::FormatServeSummary(meter.Read(t0 + 900ms), 1);
    EXPECT_EQ(line.rfind("served 10000 bytes in 10 blocks in ", 0), 0u) << line;
    EXPECT_TRUE(Contains(line, "(9.8 KiB/s on average), 1 retry")) << line;
    TransferMeter single;
    single.Block(4, t0);
    EXPECT_EQ(nosk::FormatServeSummary(single.Read(t0), 2), "served 4 bytes in 1 block, 2 retries");
    EXPECT_EQ(nosk::FormatServeSummary(TransferMeter{}.Read(t0), 0), "served 0 bytes in 0 blocks, 0 retries");
}

// Reads back what a reporter wrote.
class CapturedOutput {
public:
    CapturedOutput() : m_file(std::tmpfile()) {}
    ~CapturedOutput() {
        if (m_file) std::fclose(m_file);
    }
    std::FILE* File() const { return m_file; }
    std::string Text() const {
        std::fflush(m_file);
        std::rewind(m_file);
        std::string text;
        for (int c; (c = std::fgetc(m_file)) != EOF;) text += static_cast<char>(c);
        return text;
    }

private:
    std::FILE* m_file;
};

TEST(Progress, ReporterWritesALineWhenThingsChangeOrALiveLineThatFits) {
    TransferMeter::Reading flowing;
    flowing.rate = 2048;
    TransferMeter::Reading quiet = flowing;
    quiet.quietFor = 5s;
    {
        CapturedOutput out;
        nosk::ProgressReporter plain(out.File(), nosk::cli::Redraw::None, false);
        plain.Update(0, 1000, flowing);  // nothing moved yet
        plain.Update(500, 1000, flowing);
        plain.Update(500, 1000, flowing);  // no news
        plain.Update(500, 1000, quiet);
        quiet.quietFor = 6s;
        plain.Update(500, 1000, quiet);  // told already
        plain.Update(600, 1000, flowing);
        EXPECT_EQ(out.Text(),
                  "50% 500/1000 bytes, 2.0 KiB/s\n"
                  "50% 500/1000 bytes, device quiet for 5 s\n"
                  "60% 600/1000 bytes, 2.0 KiB/s\n");
    }
    {
        CapturedOutput out;
        nosk::ProgressReporter live(out.File(), nosk::cli::Redraw::Escapes, false, [] { return 40; });
        live.Update(500, 1000, flowing);
        live.Update(500, 1000, quiet);
        live.Message("nosk: stopped");
        const std::string text = out.Text();
        std::vector<std::string> draws;
        for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1))
            draws.push_back(text.substr(at + 1, text.find("\x1b[K", at) - at - 1));
        ASSERT_EQ(draws.size(), 2u) << text;
        for (const auto& d : draws) EXPECT_LT(d.size(), 40u) << d;
        EXPECT_TRUE(Contains(draws[1], "quiet") && Contains(draws[1], " 6 s")) << draws[1];
        // The message starts on a line of its own.
        EXPECT_TRUE(Contains(text, "\x1b[K\nnosk: stopped\n")) << text;
    }
    {
        CapturedOutput out;
        nosk::ProgressReporter silent(out.File(), nosk::cli::Redraw::None, true);
        silent.Update(500, 1000, flowing);
        EXPECT_EQ(out.Text(), "");
    }
}

// A console that prints escape sequences as they stand (Windows before 10,
// wine's) gets none: each draw starts with a carriage return and blanks
// what is left of a longer draw before it, short of the last column, and
// never ends a line of its own, so the line is redrawn in place.
TEST(Progress, LiveLineOnAConsoleWithoutEscapesIsPaddedWithSpaces) {
    TransferMeter::Reading flowing;
    flowing.rate = 2.5 * 1048576;
    TransferMeter::Reading quiet = flowing;
    quiet.quietFor = 3725s;
    TransferMeter::Reading starting;
    int columns = 120;  // room to spare: the bar stops growing, and the line's length follows its figures
    CapturedOutput out;
    nosk::ProgressReporter live(out.File(), nosk::cli::Redraw::Spaces, false, [&columns] { return columns; });
    live.Update(5000, 8 * 1048576, quiet);     // the longest: the quiet notice
    live.Update(6000, 8 * 1048576, starting);  // shorter: no rate yet
    live.Update(7000, 8 * 1048576, flowing);
    columns = 40;                               // the window got narrower
    live.Update(8000, 8 * 1048576, quiet);
    live.Message("nosk: stopped");
    const std::string text = out.Text();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(Count(text, "\n"), 2u) << text;  // the one ending the live line, and the message's
    EXPECT_TRUE(text.ends_with("\nnosk: stopped\n")) << text;
    std::vector<std::string> draws;
    for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1))
        draws.push_back(text.substr(at + 1, std::min(text.find('\r', at + 1), text.find('\n', at)) - at - 1));
    ASSERT_EQ(draws.size(), 4u) << text;
    const auto figures = [](const std::string& d) { return d.substr(0, d.find_last_not_of(' ') + 1); };
    // Each draw covers what the one before showed, within the window, and
    // blanks no more.
    const std::size_t room[] = {119, 119, 119, 39};
    for (std::size_t i = 1; i < draws.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(draws[i].size(), std::max(std::min(figures(draws[i - 1]).size(), room[i]), figures(draws[i]).size()))
            << draws[i];
        EXPECT_LE(draws[i].size(), room[i]) << draws[i];
    }
    EXPECT_LT(figures(draws[1]).size(), draws[0].size()) << draws[1];  // blanks were needed
    EXPECT_TRUE(Contains(draws[2], "2.50 MiB/s")) << draws[2];
    EXPECT_TRUE(Contains(draws[3], "quiet")) << draws[3];
    EXPECT_EQ(draws[3].size(), 39u) << draws[3];
}

TEST(ServeMany, RowsFitTheTerminalAndLogLinesComeOnChange) {
    using nosk::cli::PortRowView;
    using nosk::cli::PortState;
    PortRowView serving{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", PortState::Serving,
                        {123456, 200000, 11000, std::nullopt}, true};
    PortRowView waiting{"/dev/ttyUSB3", PortState::Waiting, {}, false};
    for (const int columns : {200, 100, 80, 60, 40}) {
        SCOPED_TRACE(columns);
        for (const auto& row : {serving, waiting}) {
            const std::string line = nosk::cli::FormatPortRow(row, serving.port.size(), columns);
            // Only a name too long for the terminal may overflow it, alone.
            EXPECT_LE(line.size(), std::max<std::size_t>(columns - 1, serving.port.size() + 2 + 7)) << line;
            EXPECT_TRUE(Contains(line, nosk::cli::StateName(row.state))) << line;
        }
    }
    EXPECT_TRUE(Contains(nosk::cli::FormatPortRow(serving, serving.port.size(), 160), " 61% ")) << "percent shown";

    CapturedOutput out;
    nosk::cli::PortTable plain(out.File(), false, false);
    plain.Show({waiting, serving});
    plain.Show({waiting, serving});  // no news
    serving.progress.position = 200000;
    waiting.state = PortState::Serving;
    plain.Show({waiting, serving});
    EXPECT_EQ(out.Text(),
              "/dev/ttyUSB3: waiting\n" + serving.port + ": serving, 61% 123456/200000 bytes, 10.7 KiB/s\n" +
                  "/dev/ttyUSB3: serving\n" + serving.port + ": serving, 100% 200000/200000 bytes, 10.7 KiB/s\n");
}

// Adapters' lasting names run to over 100 characters; a live row must never
// wrap (each redraw would scroll the screen), and the state, percent and
// position must stay readable down to 40 columns.
TEST(ServeMany, LiveRowsNeverWrapAndKeepStatePercentAndPosition) {
    using nosk::cli::PortRowView;
    using nosk::cli::PortState;
    const std::string ftdi = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    const std::string cp2105 =  // 108 characters
        "/dev/serial/by-id/usb-Silicon_Labs_CP2105_Dual_USB_to_UART_Bridge_Controller_00F3A7C2E91B4D58A6C0-if01-port0";
    const std::string rev2 =  // 116 characters
        "/dev/serial/by-id/usb-Silicon_Labs_CP2105_Dual_USB_to_UART_Bridge_Controller_Rev_2.1_00F3A7C2E91B4D58A6C0-if01-"
        "port0";
    ASSERT_EQ(cp2105.size(), 108u);
    ASSERT_EQ(rev2.size(), 116u);
    constexpr std::uint64_t kMiB = 1048576;
    const nosk::ProgressView under{3774874, 8 * kMiB, 1.25 * kMiB, std::nullopt};
    const nosk::ProgressView quiet{3774874, 8 * kMiB, 0, std::chrono::seconds(7384)};
    const nosk::ProgressView pastTheEnd{70535, 5000, 300, std::nullopt};  // a small file, asked past its end
    struct Case {
        const char* name;
        std::vector<PortRowView> rows;
    };
    const Case cases[] = {
        {"short names", {{"/dev/ttyUSB0", PortState::Serving, under, true}, {"/dev/ttyUSB1", PortState::Waiting, {}, false}}},
        {"one 116-character name", {{rev2, PortState::Serving, under, true}}},
        {"long names mixed",
         {{ftdi, PortState::Serving, quiet, true},
          {rev2, PortState::Gone, under, true},
          {cp2105, PortState::Busy, {}, false},
          {"/dev/ttyUSB0", PortState::Serving, under, true}}},
        {"small file", {{cp2105, PortState::Serving, pastTheEnd, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int columns : {40, 80, 120, 200}) {
            SCOPED_TRACE(columns);
            const std::size_t width = nosk::cli::PortColumnWidth(c.rows, columns);
            std::size_t stateAt = std::string::npos;
            for (const auto& row : c.rows) {
                const std::string line = nosk::cli::FormatPortRow(row, width, columns);
                EXPECT_LT(line.size(), static_cast<std::size_t>(columns)) << line;
                // The states line up in one column.
                const auto at = line.find(std::string("  ") + nosk::cli::StateName(row.state));
                ASSERT_NE(at, std::string::npos) << line;
                if (stateAt == std::string::npos) stateAt = at;
                EXPECT_EQ(at, stateAt) << line;
                // The name's end, which tells adapters apart, is kept.
                EXPECT_TRUE(Contains(line, row.port.substr(row.port.size() - 5))) << line;
                if (!row.started) continue;
                const auto& p = row.progress;
                const unsigned percent = p.length == 0 ? 0 : std::min<unsigned>(100, p.position * 100 / p.length);
                EXPECT_TRUE(Contains(line, std::to_string(percent) + "% ")) << line;
                EXPECT_TRUE(Contains(line, nosk::FormatSizes(p.position, p.length))) << line;
            }
        }
    }
    // With room, the name is whole and the bar and rate show beside it; a
    // long name gives way to the bar rather than the bar to it.
    const PortRowView wide{rev2, PortState::Serving, under, true};
    const std::string at200 = nosk::cli::FormatPortRow(wide, nosk::cli::PortColumnWidth({wide}, 200), 200);
    EXPECT_TRUE(Contains(at200, rev2) && Contains(at200, "[#") && Contains(at200, "1.25 MiB/s")) << at200;
    const PortRowView bug{cp2105, PortState::Serving, under, true};
    const std::string at120 = nosk::cli::FormatPortRow(bug, nosk::cli::PortColumnWidth({bug}, 120), 120);
    EXPECT_TRUE(Contains(at120, "[#") && Contains(at120, "1.25 MiB/s")) << at120;
    EXPECT_TRUE(Contains(at120, "00F3A7C2E91B4D58A6C0-if01-port0")) << at120;
    EXPECT_FALSE(Contains(at120, "/dev/serial/by-id/")) << at120;
}

TEST(ServeMany, ShortNamesKeepTheirDistinctiveEnd) {
    using nosk::cli::ShortPortName;
    const std::string ftdi = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    EXPECT_EQ(ShortPortName(ftdi, 200), ftdi);
    EXPECT_EQ(ShortPortName(ftdi, 45), "FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    EXPECT_EQ(ShortPortName(ftdi, 24), "FT...A50285BI-if00-port0");
    EXPECT_EQ(ShortPortName("/dev/ttyUSB0", 10), "ttyUSB0");
    EXPECT_EQ(ShortPortName("/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", 20), "0000:...:2:1.0-port0");
    for (std::size_t width = 0; width <= ftdi.size(); ++width) {
        const std::string shown = ShortPortName(ftdi, width);
        EXPECT_LE(shown.size(), width) << shown;
        if (width >= 6) {
            EXPECT_EQ(shown.substr(shown.size() - 3), "rt0") << shown;
        }
    }
    // A name in UTF-8 is never cut inside a character.
    const std::string accented = "/dev/serial/by-id/usb-Caf\xc3\xa9_\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9-if00";
    for (std::size_t width = 0; width < 30; ++width) {
        const std::string shown = ShortPortName(accented, width);
        EXPECT_LE(shown.size(), width);
        if (!shown.empty()) {
            EXPECT_NE(static_cast<unsigned char>(shown[0]) & 0xC0, 0x80u) << width;
        }
        for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
            if ((static_cast<unsigned char>(shown[i]) & 0xE0) == 0xC0) {
                EXPECT_EQ(static_cast<unsigned char>(shown[i + 1]) & 0xC0, 0x80u) << width << ": " << shown;
            }
        }
    }
}

// Live: each row is drawn over its old self, and a message goes above the
// rows, which are drawn again below it.
TEST(ServeMany, LiveRowsAreRedrawnInPlaceAndMessagesGoAboveThem) {
    using nosk::cli::PortRowView;
    using nosk::cli::PortState;
    const std::vector<PortRowView> rows{{"/dev/ttyUSB0", PortState::Serving, {500, 1000, 2048, std::nullopt}, true},
                                        {"/dev/ttyUSB1", PortState::Gone, {}, false}};
    CapturedOutput out;
    nosk::cli::PortTable live(out.File(), true, false, [] { return 60; });
    live.Show(rows);
    live.Show(rows);
    live.Message("nosk: /dev/ttyUSB1 went away");
    live.Show(rows);
    const std::string text = out.Text();
    const std::string first = "\r/dev/ttyUSB0  serving";
    // Drawn three times; only the second goes back up over the first.
    EXPECT_EQ(Count(text, first), 3u) << text;
    EXPECT_EQ(Count(text, "\x1b[2A"), 2u) << text;  // the redraw, and the message clearing the rows
    EXPECT_TRUE(Contains(text, "\x1b[2A\r\x1b[Jnosk: /dev/ttyUSB1 went away\n\r/dev/ttyUSB0")) << text;
    // Every row fits the terminal.
    for (std::size_t at = text.find("\r/dev/"); at != std::string::npos; at = text.find("\r/dev/", at + 1))
        EXPECT_LT(text.find("\x1b[K", at) - at - 1, 60u) << text.substr(at);
}

// What a command that Windows could not start is told: written for cmd
// when it is one of cmd's own or needs cmd to put in a %NAME%, and nothing
// for a program that is merely missing.
TEST(CommandHint, SaysCmdSlashCWhenTheCommandIsCmdsOwn) {
    struct Case {
        const char* command;
        const char* want;  // nullptr: no hint
    };
    const Case cases[] = {
        {"echo %NOSK_PORT%", "'echo' is a command of cmd, not a program: write --on-complete \"cmd /c echo %NOSK_PORT%\""},
        {"  COPY fw.bin \\\\server\\done", "'copy' is a command of cmd"},
        {"echo.", "'echo' is a command of cmd"},
        {"label.exe %NOSK_SERIAL%", "only cmd puts in the value of a %NAME%: write --on-complete \"cmd /c label.exe %NOSK_SERIAL%\""},
        {"type", "'type' is a command of cmd"},
        {"print-label.exe COM3", nullptr},
        {"echo2 done", nullptr},
        {"dir_tool.exe", nullptr},
        {"settle.exe", nullptr},
        {"path\\label.exe COM3", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string hint = nosk::cli::CmdHint(c.command);
        if (c.want == nullptr)
            EXPECT_EQ(hint, "");
        else
            EXPECT_EQ(hint.rfind(c.want, 0), 0u) << hint;
    }
}

}  // namespace
