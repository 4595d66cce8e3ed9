// The wire trace's writer: lines leave on a thread of their own, so that an
// output that blocks (a console under wine) never holds up a reply.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/trace_file.h"

#include "support/files.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using nosk::cli::TraceFile;
using nosk::test::Contains;

// An output that takes nothing until it is opened, as a console does while
// it is busy or its window is held.
class GatedSink {
public:
    TraceFile::Sink Sink() {
        return [this](std::string_view lines) {
            std::unique_lock lock(m_lock);
            ++m_calls;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
            m_text.append(lines);
        };
    }
    bool WaitEntered() {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 30s, [this] { return m_calls > 0; });
    }
    void Open() {
        std::lock_guard lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    std::string Text() {
        std::lock_guard lock(m_lock);
        return m_text;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_calls = 0;
    std::string m_text;
};

struct TraceLine {
    double seconds = -1;
    std::string text;
};

// "[    1.234567] text" lines; a line of another form fails the test.
std::vector<TraceLine> Lines(const std::string& text) {
    std::vector<TraceLine> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unfinished line: " << text.substr(at);
            break;
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        TraceLine parsed;
        char close = 0;
        int used = 0;
        if (line.size() < 16 || std::sscanf(line.c_str(), "[%lf%c %n", &parsed.seconds, &close, &used) != 2 ||
            close != ']' || used != 15) {
            ADD_FAILURE() << "not a trace line: " << line;
            continue;
        }
        parsed.text = line.substr(15);
        lines.push_back(parsed);
    }
    return lines;
}

// Writes "line 0", then, with the output stuck on it, hands over lines 1 to
// `lines` - 1 from another thread and lets the output go on; true when
// that thread was never held up.
bool CallerNeverWaits(TraceFile& trace, GatedSink& sink, int lines) {
    trace.Line("line 0");
    if (!sink.WaitEntered()) return false;
    auto caller = std::async(std::launch::async, [&trace, lines] {
        for (int i = 1; i < lines; ++i) trace.Line("line " + std::to_string(i));
    });
    const auto finished = caller.wait_for(60s);
    sink.Open();
    caller.wait();
    return finished == std::future_status::ready;
}

TEST(TraceFile, AnOutputThatBlocksHoldsUpNoCallerAndGetsEveryLineInOrder) {
    GatedSink sink;
    constexpr int kLines = 5000;
    {
        TraceFile trace(sink.Sink(), TraceFile::kDefaultBound);
        ASSERT_TRUE(CallerNeverWaits(trace, sink, kLines)) << "a blocked output held up the caller";
        trace.Flush();
        ASSERT_EQ(Lines(sink.Text()).size(), static_cast<std::size_t>(kLines));
        trace.Line("after the flush");
    }
    // The end of the trace writes out what was handed over last.
    const auto lines = Lines(sink.Text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines) + 1);
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i].text, "line " + std::to_string(i));
    EXPECT_EQ(lines.back().text, "after the flush");
    for (std::size_t i = 1; i < lines.size(); ++i) ASSERT_GE(lines[i].seconds, lines[i - 1].seconds) << i;
    EXPECT_FALSE(Contains(sink.Text(), "dropped"));
}

// Past the bound nothing waits and nothing grows: lines are dropped, and
// the trace tells how many where they are missing, the next time a line
// gets in or at the end.
TEST(TraceFile, PastItsBoundLinesAreDroppedAndTheirCountTold) {
    constexpr int kLines = 500;
    constexpr std::size_t kBound = 2000;  // about 70 lines
    for (const bool lineAfter : {true, false}) {
        SCOPED_TRACE(lineAfter ? "told before the next line" : "told at the end");
        GatedSink sink;
        {
            TraceFile trace(sink.Sink(), kBound);
            ASSERT_TRUE(CallerNeverWaits(trace, sink, kLines)) << "a full buffer held up the caller";
            if (lineAfter) {
                trace.Flush();
                trace.Line("after");
            }
        }
        const auto lines = Lines(sink.Text());
        ASSERT_GE(lines.size(), 3u) << sink.Text();
        // The lines that got in, in order, then the count of the rest.
        std::size_t kept = 0;
        while (kept < lines.size() && lines[kept].text == "line " + std::to_string(kept)) ++kept;
        EXPECT_GT(kept, 10u) << sink.Text();
        EXPECT_LT(kept, 150u) << sink.Text();
        ASSERT_LT(kept, lines.size()) << sink.Text();
        EXPECT_EQ(lines[kept].text,
                  "trace: " + std::to_string(kLines - kept) + " lines dropped here: the output could not keep up");
        ASSERT_EQ(lines.size(), kept + (lineAfter ? 2 : 1)) << sink.Text();
        if (lineAfter) {
            EXPECT_EQ(lines.back().text, "after");
        }
    }
}

TEST(TraceFile, WritesToAFileAndTellsWhyOneCannotBeOpened) {
    const std::string path = ::testing::TempDir() + "nosk-trace-file-test.txt";
    {
        TraceFile trace(path);
        ASSERT_TRUE(trace.Ok()) << trace.Error();
        trace.Line("request 02 01 03");
        trace.Line("reply link 02 01 0A 03: sent in 0.1 ms");
    }
    std::string text;
    // In text mode: Windows ends a trace file's lines as its own files do.
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
        std::fclose(f);
    }
    std::remove(path.c_str());
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0].text, "request 02 01 03");
    EXPECT_EQ(lines[1].text, "reply link 02 01 0A 03: sent in 0.1 ms");

    TraceFile missing(::testing::TempDir() + "no-such-folder/trace.txt");
    EXPECT_FALSE(missing.Ok());
    EXPECT_TRUE(Contains(missing.Error(), "No such file")) << missing.Error();
    missing.Line("goes nowhere");
}

// Lines that come close together leave in one write, not one wake-up of
// the writer each; a line alone still goes out soon, and a flush or the end
// of the trace never waits out the gathering.
TEST(TraceFile, GathersLinesThatComeTogetherYetFlushAndTheEndWaitForNoBatch) {
    std::mutex lock;
    std::vector<std::string> writes;
    const TraceFile::Sink sink = [&](std::string_view lines) {
        std::lock_guard guard(lock);
        writes.emplace_back(lines);
    };
    const auto written = [&] {
        std::lock_guard guard(lock);
        return writes;
    };
    {
        SCOPED_TRACE("gathered, then flushed");
        auto trace = std::make_unique<TraceFile>(sink, TraceFile::kDefaultBound, std::chrono::hours(1));
        for (int i = 0; i < 50; ++i) {
            trace->Line("request " + std::to_string(i));
            std::this_thread::sleep_for(1ms);
        }
        auto flush = std::async(std::launch::async, [&] { trace->Flush(); });
        ASSERT_EQ(flush.wait_for(30s), std::future_status::ready) << "the flush waited for the batch";
        ASSERT_EQ(written().size(), 1u);
        EXPECT_EQ(Lines(written()[0]).size(), 50u);
        trace->Line("last");
        auto end = std::async(std::launch::async, [&] { trace.reset(); });
        ASSERT_EQ(end.wait_for(30s), std::future_status::ready) << "the end waited for the batch";
        ASSERT_EQ(written().size(), 2u);
        EXPECT_EQ(Lines(written()[1]).at(0).text, "last");
    }
    {
        SCOPED_TRACE("a line alone");
        writes.clear();
        TraceFile trace(sink, TraceFile::kDefaultBound);
        trace.Line("request 02 01 03");
        EXPECT_TRUE(nosk::test::WaitFor([&] { return !written().empty(); }, 30s)) << "held until a flush";
    }
}

}  // namespace
