// Fakes for driving the serving of many ports in-process: a clock that
// moves only when told, a system whose ports open, stay busy or go away as
// the test says, a report that keeps what it is told, and a fixture that
// holds them with a fleet.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fleet/fleet.h"

namespace nosk::cli::test {

using Kind = FleetEvent::Kind;

class FakeClock final : public FleetClock {
public:
    FleetTime Now() const override { return FleetTime(FleetTime::duration(m_ticks.load())); }
    void Advance(std::chrono::milliseconds by) {
        m_ticks += std::chrono::duration_cast<FleetTime::duration>(by).count();
    }

private:
    // Ports' watcher threads read it too.
    std::atomic<FleetTime::rep> m_ticks{std::chrono::steady_clock::now().time_since_epoch().count()};
};

class FakeSystem final : public PortSystem {
public:
    std::map<std::string, std::string> devices;  // a name's device; none: the name itself
    std::map<std::string, std::vector<std::string>> matches;  // a pattern's matches
    std::set<std::string> nodes;     // plain names whose node is there
    std::set<std::string> consoles;
    std::map<std::string, serial::DeviceStatus> failing;  // what opening a name meets; none: it opens
    std::vector<std::string> opened;  // every open asked for, in order

    std::filesystem::path DeviceOf(const std::string& name) override {
        const auto it = devices.find(name);
        return it == devices.end() ? name : it->second;
    }
    std::vector<std::string> Expand(const std::string& pattern) override {
        if (const auto it = matches.find(pattern); it != matches.end()) return it->second;
        if (nodes.count(pattern) != 0) return {pattern};
        return {};
    }
    bool IsConsole(const std::string& name) override { return consoles.count(name) != 0; }
    std::string SerialOf(const std::string&) override { return "S1"; }
    std::map<std::string, std::string> real;  // names opened for real, on this path
    serial::DeviceStatus Open(ServedPort& port, const std::string& name, std::stop_token) override {
        opened.push_back(name);
        if (const auto it = real.find(name); it != real.end())
            return port.Open(it->second) != 0 ? serial::DeviceStatus{} : port.LastError();
        const auto it = failing.find(name);
        return it == failing.end() ? serial::DeviceStatus{} : it->second;
    }
    serial::DeviceStatus WatchSetupError() override { return {}; }
    serial::DeviceStatus Watch(const std::vector<std::string>&) override { return {}; }
    void StartWatching(std::function<void()>, std::function<void(const serial::DeviceStatus&)>) override {}
    void StopWatching() override {}

    std::size_t Opens(const std::string& name) const {
        return static_cast<std::size_t>(std::count(opened.begin(), opened.end(), name));
    }
};

class FakeReport final : public FleetReport {
public:
    std::vector<FleetEvent> events;
    std::vector<ServingRecord> records;
    std::vector<PortTotals> totals;
    std::vector<PortRowView> rows;  // as last shown

    void Happened(const FleetEvent& e) override { events.push_back(e); }
    void Rows(const std::vector<PortRowView>& shown) override { rows = shown; }
    std::string LineProblem(const std::string& port, const serial::DeviceStatus& st) override {
        return port + ": " + st.Message();
    }
    void RecordEnded(const ServingRecord& r) override { records.push_back(r); }
    void Closed() override {}
    void Summary(const std::vector<PortTotals>& t) override { totals = t; }

    std::size_t Count(Kind kind, const std::string& port = {}) const {
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const FleetEvent& e) {
            return e.kind == kind && (port.empty() || e.port == port);
        }));
    }
    const FleetEvent* Last(Kind kind) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->kind == kind) return &*it;
        return nullptr;
    }
};

// A fleet with its fakes and a production line that keeps nothing.
class FleetTest : public ::testing::Test {
protected:
    void Build() {
        m_line = std::make_unique<ProductionLine>(options, ProductionLine::Image{"image.bin", 4, "00"}, [] {});
        ASSERT_EQ(m_line->Start(), "");
        fleet = std::make_unique<Fleet>(options, std::make_shared<const Image>(std::vector<std::uint8_t>{1, 2, 3, 4}),
                                        nullptr, *m_line, report, system, clock, [this] { ++notified; });
    }
    // Start and BeginServing: nullopt while it serves on.
    std::optional<int> Begin() {
        Build();
        if (auto code = fleet->Start()) return code;
        return fleet->BeginServing();
    }
    std::optional<int> After(std::chrono::milliseconds time) {
        clock.Advance(time);
        return fleet->Step({});
    }

    ServeOptions options;
    FakeClock clock;
    FakeSystem system;
    FakeReport report;
    std::atomic<int> notified{0};
    std::unique_ptr<ProductionLine> m_line;
    std::unique_ptr<Fleet> fleet;
};

}  // namespace nosk::cli::test
