// The rules of serving many ports, driven step by step in-process: a fake
// clock that moves only when told, a fake system whose ports open, stay
// busy or go away as the test says, and a report that keeps what it is
// told. No real time passes and no port is opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fleet/fleet.h"
#include "support/fleet_fakes.h"

namespace nosk::cli {
namespace {

using namespace std::chrono_literals;
using Code = serial::DeviceStatus::Code;
using namespace nosk::cli::test;

// The operation text stays "open" even where a test passes the status to Lost; the checks here
// look at the code, not the text.
serial::DeviceStatus Failure(Code code, int osError = 0) { return {code, osError, "open"}; }

// Begin, Step and After return nullopt while the fleet serves on, and the run's result once it
// ends: 0 for a clean end, 1 after a failure.
TEST_F(FleetTest, BusyPortIsTriedAgainEveryFiveSecondsUntilItOpens) {
    options.ports = {"/dev/a"};
    options.wait = true;
    options.quiet = true;
    system.failing["/dev/a"] = Failure(Code::Busy);
    ASSERT_EQ(Begin(), std::nullopt);
    EXPECT_EQ(fleet->StateOf("/dev/a"), PortState::Busy);
    ASSERT_NE(report.Last(Kind::OpenFailed), nullptr);
    EXPECT_TRUE(report.Last(Kind::OpenFailed)->waiting);
    // NextWake is the delay from the fake clock's present time, not a point in time, so it shrinks
    // as the clock moves.
    EXPECT_EQ(fleet->NextWake(), kRetryEvery);

    // Checked 1 ms before the retry is due and again exactly when it is, which pins the interval
    // from both sides. Opens counts failed attempts too, so the first one in Begin makes it 1.
    EXPECT_EQ(After(kRetryEvery - 1ms), std::nullopt);
    EXPECT_EQ(system.Opens("/dev/a"), 1u) << "tried again before its time";
    EXPECT_EQ(After(1ms), std::nullopt);
    EXPECT_EQ(system.Opens("/dev/a"), 2u);
    // Told once while it stays busy.
    EXPECT_EQ(report.Count(Kind::OpenFailed), 1u);

    system.failing.clear();  // the other program let go
    EXPECT_EQ(After(kRetryEvery), std::nullopt);
    EXPECT_EQ(fleet->StateOf("/dev/a"), PortState::Serving);
    EXPECT_EQ(report.Count(Kind::Opened), 0u) << "quiet";
}

// What a failed open leads to, waiting and not.
TEST_F(FleetTest, OpenFailuresDecideWaitingRetryOrEnd) {
    // One row holds a failure of the first open, whether waiting is on, and what must follow from
    // the two.
    struct Case {
        const char* name;
        serial::DeviceStatus status;
        bool wait;
        std::optional<int> begin;  // nullopt: serves on
        PortState state;
        std::chrono::milliseconds wake;  // -1: only the system's events
        bool told;  // an absent port is waited for without a word
    };
    // With waiting on, a busy port and a refused one are retried on the timer, while an absent one
    // sets no timer. A malformed name ends the run even then. Without waiting, a failed open of
    // the sole port ends the run with 1, yet a busy port keeps the state Busy rather than Failed.
    const std::vector<Case> cases{
        {"busy, waiting", Failure(Code::Busy), true, std::nullopt, PortState::Busy, kRetryEvery, true},
        {"busy, not waiting", Failure(Code::Busy), false, 1, PortState::Busy, -1ms, true},
        {"absent, waiting", Failure(Code::NoSuchPort), true, std::nullopt, PortState::Waiting, -1ms, false},
        {"no permission, waiting", Failure(Code::OsError, EACCES), true, std::nullopt, PortState::Waiting, kRetryEvery,
         true},
        {"absent, not waiting", Failure(Code::NoSuchPort), false, 1, PortState::Failed, -1ms, true},
        {"malformed, waiting", Failure(Code::BadName), true, 1, PortState::Failed, -1ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Options, system and report start afresh for each row; otherwise an earlier row's events
        // would be found by Last and spoil the told check.
        options = {};
        options.ports = {"/dev/x"};
        options.wait = c.wait;
        options.quiet = true;
        system = {};
        report = {};
        system.failing["/dev/x"] = c.status;
        EXPECT_EQ(Begin(), c.begin);
        EXPECT_EQ(fleet->StateOf("/dev/x"), c.state);
        // The next wake matters just for a run that goes on, so rows that end in Begin skip it.
        if (!c.begin) {
            EXPECT_EQ(fleet->NextWake(), c.wake);
        }
        const FleetEvent* told = report.Last(Kind::OpenFailed);
        EXPECT_EQ(told != nullptr, c.told);
        if (told) {
            EXPECT_EQ(told->status.code, c.status.code);
            // The event must not promise a wait for a malformed name: waiting is true just when
            // the option is set and the code is not BadName.
            EXPECT_EQ(told->waiting, c.wait && c.status.code != Code::BadName);
        }
        fleet.reset();
    }
}

TEST_F(FleetTest, OnePortUnderTwoNamesIsServedOnce) {
    options.ports = {"/dev/serial/by-id/usb-X", "/dev/ttyUSB0"};
    options.quiet = true;
    // Makes the first name stand for the same device as the second. The two strings differ, so
    // comparing names alone would not find the duplicate.
    system.devices["/dev/serial/by-id/usb-X"] = "/dev/ttyUSB0";
    ASSERT_EQ(Begin(), std::nullopt);
    // The name listed first wins, and the second leads to no open attempt at all.
    EXPECT_EQ(system.opened, std::vector<std::string>{"/dev/serial/by-id/usb-X"});
    const FleetEvent* same = report.Last(Kind::SamePort);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->port, "/dev/serial/by-id/usb-X");
    EXPECT_EQ(same->other, "/dev/ttyUSB0");
    // No state is kept for the duplicate name, unlike a port that waits.
    EXPECT_EQ(fleet->StateOf("/dev/ttyUSB0"), std::nullopt);
}

TEST_F(FleetTest, ANameThatComesToStandForAServedPortWaits) {
    options.ports = {"/dev/a", "/dev/b"};
    options.wait = true;
    options.quiet = true;
    system.failing["/dev/b"] = Failure(Code::Busy);
    ASSERT_EQ(Begin(), std::nullopt);
    ASSERT_EQ(fleet->StateOf("/dev/a"), PortState::Serving);
    // b's link now points at the port a serves: not opened again.
    system.devices["/dev/b"] = "/dev/a";
    EXPECT_EQ(After(kRetryEvery), std::nullopt);
    // The one attempt is the busy one from Begin. When the retry falls due the fleet finds the
    // device already served and moves b from Busy to Waiting without opening it.
    EXPECT_EQ(system.Opens("/dev/b"), 1u);
    EXPECT_EQ(fleet->StateOf("/dev/b"), PortState::Waiting);
    const FleetEvent* same = report.Last(Kind::SamePort);
    ASSERT_NE(same, nullptr);
    // Here port is the name held back and other the one being served, the reverse of the duplicate
    // found at the start.
    EXPECT_EQ(same->port, "/dev/b");
    EXPECT_EQ(same->other, "/dev/a");
}

TEST_F(FleetTest, ANodeWithoutItsDeviceIsTriedAgainSoonWhileItIsThere) {
    options.ports = {"/dev/u"};
    options.wait = true;
    options.quiet = true;
    ASSERT_EQ(Begin(), std::nullopt);
    ASSERT_EQ(fleet->StateOf("/dev/u"), PortState::Serving);

    // Unplugged; its node lingers and says there is no device.
    system.failing["/dev/u"] = Failure(Code::NoSuchPort);
    // The node's presence is what selects the short retry: the same NoSuchPort without a node
    // leaves the wake at -1 ms.
    system.nodes.insert("/dev/u");
    // The loss is reported first and the Step after it acts on it, making the second open attempt
    // without any time passing.
    fleet->Lost("/dev/u", Failure(Code::HungUp));
    EXPECT_EQ(fleet->Step({}), std::nullopt);
    EXPECT_EQ(fleet->StateOf("/dev/u"), PortState::Gone);
    ASSERT_NE(report.Last(Kind::Lost), nullptr);
    EXPECT_TRUE(report.Last(Kind::Lost)->waiting);
    EXPECT_EQ(system.Opens("/dev/u"), 2u) << "looked at again at once";
    EXPECT_EQ(fleet->NextWake(), kRetryNodeEvery);

    EXPECT_EQ(After(kRetryNodeEvery - 1ms), std::nullopt);
    EXPECT_EQ(system.Opens("/dev/u"), 2u);
    EXPECT_EQ(After(1ms), std::nullopt);
    EXPECT_EQ(system.Opens("/dev/u"), 3u);

    // The node went: left to the system's events.
    system.nodes.clear();
    // The retry already planned still takes place, as the fourth attempt. It finds neither device
    // nor node, so no further one is timed.
    EXPECT_EQ(After(kRetryNodeEvery), std::nullopt);
    EXPECT_EQ(system.Opens("/dev/u"), 4u);
    EXPECT_EQ(fleet->NextWake(), -1ms);
}

TEST_F(FleetTest, AMatchThatWentAwayIsForgottenAndItsTotalsKept) {
    options.patterns = {"/dev/ttyACM*"};
    options.wait = true;
    options.quiet = true;
    system.matches["/dev/ttyACM*"] = {"/dev/ttyACM0", "/dev/ttyACM1"};
    ASSERT_EQ(Begin(), std::nullopt);
    ASSERT_EQ(fleet->StateOf("/dev/ttyACM0"), PortState::Serving);

    // ACM0 unplugged and no longer matches; ACM1 failed but still matches.
    system.matches["/dev/ttyACM*"] = {"/dev/ttyACM1"};
    system.failing["/dev/ttyACM0"] = Failure(Code::NoSuchPort);
    // Both losses, the shorter match list and the failing opens are all in place before the one
    // Step that handles them, so the two ports differ in that Step by whether the pattern still
    // matches.
    fleet->Lost("/dev/ttyACM0", Failure(Code::OsError, EIO));
    fleet->Lost("/dev/ttyACM1", Failure(Code::HungUp));
    system.failing["/dev/ttyACM1"] = Failure(Code::NoSuchPort);
    EXPECT_EQ(fleet->Step({}), std::nullopt);
    EXPECT_EQ(fleet->StateOf("/dev/ttyACM0"), std::nullopt) << "forgotten";
    EXPECT_EQ(fleet->StateOf("/dev/ttyACM1"), PortState::Gone) << "still matched: kept";

    // A stop: the forgotten port's failure still counts, and its totals
    // are in the summary.
    EXPECT_EQ(fleet->Step({.signal = true}), 1);
    const auto acm0 = std::find_if(report.totals.begin(), report.totals.end(),
                                   [](const PortTotals& t) { return t.port == "/dev/ttyACM0"; });
    ASSERT_NE(acm0, report.totals.end());
    // StateOf no longer knows this port, but its totals carry Failed as the final state.
    EXPECT_EQ(acm0->state, PortState::Failed);
    EXPECT_TRUE(acm0->failed);
    // One entry for the forgotten port and one for the port still kept; neither is lost or listed
    // twice.
    EXPECT_EQ(report.totals.size(), 2u);
    EXPECT_EQ(report.Count(Kind::Stopped), 1u);
}

TEST_F(FleetTest, TheConsolesPortIsNeverServed) {
    options.ports = {"/dev/ttyS0"};
    options.patterns = {"/dev/ttyS*"};
    options.wait = true;
    options.quiet = true;
    // Covers both ways a console can be asked for: ttyS0 is named outright and reported as
    // Console, while ttyS1 comes from the pattern and is reported as LeftOut. ttyS2 alone is
    // opened.
    system.consoles = {"/dev/ttyS0", "/dev/ttyS1"};
    system.matches["/dev/ttyS*"] = {"/dev/ttyS1", "/dev/ttyS2"};
    ASSERT_EQ(Begin(), std::nullopt);
    EXPECT_EQ(system.opened, std::vector<std::string>{"/dev/ttyS2"});
    EXPECT_EQ(report.Count(Kind::Console, "/dev/ttyS0"), 1u);
    EXPECT_EQ(report.Count(Kind::LeftOut, "/dev/ttyS1"), 1u);
    // Changes come and go: said once.
    fleet->Changed();
    EXPECT_EQ(fleet->Step({}), std::nullopt);
    EXPECT_EQ(report.Count(Kind::LeftOut, "/dev/ttyS1"), 1u);
    EXPECT_EQ(report.Count(Kind::Console, "/dev/ttyS0"), 1u);
}

TEST_F(FleetTest, IdleExitEndsOnceNoRequestCameForItsTime) {
    options.ports = {"/dev/a"};
    options.quiet = true;
    options.idleExit = 30s;
    ASSERT_EQ(Begin(), std::nullopt);
    // With no request yet, the idle time runs from the start: 30 s at first, and 1 s left once 29
    // s have passed.
    EXPECT_EQ(fleet->NextWake(), 30s);
    EXPECT_EQ(After(29s), std::nullopt);
    EXPECT_EQ(fleet->NextWake(), 1s);
    // Nothing started and nothing failed: a clean end.
    EXPECT_EQ(After(1s), 0);
    ASSERT_NE(report.Last(Kind::Idle), nullptr);
    // The event's count carries the idle time in seconds.
    EXPECT_EQ(report.Last(Kind::Idle)->count, 30u);
}

TEST_F(FleetTest, NotWaitingTheServerEndsWhenNoPortIsLeft) {
    options.ports = {"/dev/a", "/dev/b"};
    options.quiet = true;
    ASSERT_EQ(Begin(), std::nullopt);
    fleet->Lost("/dev/a", Failure(Code::HungUp));
    // One lost port does not end the run while another is served, even though the lost one is
    // given up for good.
    EXPECT_EQ(fleet->Step({}), std::nullopt) << "b is still served";
    EXPECT_EQ(system.Opens("/dev/a"), 1u) << "not waiting: not tried again";
    fleet->Lost("/dev/b", Failure(Code::HungUp));
    // Losing the last port ends the run with 1 in that same Step, and the end is reported once.
    EXPECT_EQ(fleet->Step({}), 1);
    EXPECT_EQ(report.Count(Kind::NothingLeft), 1u);
}

}  // namespace
}  // namespace nosk::cli
