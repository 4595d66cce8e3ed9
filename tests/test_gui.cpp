// The desktop program in-process under a virtual display, with the device
// played by the test on a pty.
#include <gtest/gtest.h>
#include <wx/arrstr.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "dialog/AboutDlg.h"
#include "dialog/Ambrel_NoskDlg.h"
#include "gui_support.h"
#include "protocol/protocol.h"
#include "ports/device.h"
#include "support/child_posix.h"
#include "support/net_posix.h"
#include "support/pty.h"

namespace {

using namespace nosk;
using namespace std::chrono_literals;
using nosk::test::Click;
using nosk::test::DialogRecorder;
using nosk::test::PumpUntil;
using nosk::test::RunModal;
using nosk::test::BlockFrame;
using nosk::test::Bytes;
using nosk::test::Pattern;
namespace fs = std::filesystem;



struct States {
    bool port, path, file, send, stop, close;
    bool operator==(const States&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const States& s) {
        return os << "port " << s.port << " path " << s.path << " file " << s.file << " send " << s.send
                  << " stop " << s.stop << " close " << s.close;
    }
};

class MainDialog : public ::testing::Test {
public:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("nosk-gui-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        // The numbered port names point at this test's own pty.
        fs::create_symlink(pty.SlavePath(), m_dir / "COM3");
        setenv("NOSK_COM_DIR", m_dir.c_str(), 1);
        image = Pattern(100000);
        filePath = (m_dir / "image.bin").string();
        std::ofstream(filePath, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        dlg = std::make_unique<CAmbrel_NoskDlg>(nullptr);
        dlg->Show();
        nosk::test::Pump(20ms);
    }
    void TearDown() override {
        EXPECT_TRUE(DialogRecorder::Get().AllPlansUsed()) << "a planned dialog was never shown";
        DialogRecorder::Get().Reset();
        dlg.reset();
        unsetenv("NOSK_COM_DIR");
        fs::remove_all(m_dir);
    }

    States Now() const {
        return {dlg->m_cbPort->IsEnabled(), dlg->m_edFilePath->IsEnabled(), dlg->m_btnFile->IsEnabled(),
                dlg->m_btnSend->IsEnabled(),  dlg->m_btnStop->IsEnabled(),    dlg->m_btnClose->IsEnabled()};
    }
    void ChooseFile(const std::string& path) {
        DialogRecorder::Get().Plan([path](wxDialog* d) -> int {
            auto* fd = dynamic_cast<wxFileDialog*>(d);
            if (fd == nullptr) return wxID_CANCEL;
            fd->SetPath(path);
            // The file chooser takes the path in through its own events.
            PumpUntil([fd] { return !fd->GetPath().empty(); }, 2s);
            return wxID_OK;
        });
        Click(dlg->m_btnFile);
        const auto shown = DialogRecorder::Get().TakeShown();
        EXPECT_EQ(shown.size(), 1u);
    }
    // Presses Send, expecting a message box; returns its text.
    std::string SendExpectingMessage() {
        DialogRecorder::Get().PlanOk();
        Click(dlg->m_btnSend);
        const auto shown = TakeTheMessage();
        EXPECT_TRUE(shown.style & wxOK);
        return shown.message;
    }
    // The one message box shown since the last look: the program's own.
    nosk::test::ShownDialog TakeTheMessage() {
        auto shown = DialogRecorder::Get().TakeShown();
        if (shown.size() != 1) {
            ADD_FAILURE() << shown.size() << " dialogs shown";
            return {};
        }
        EXPECT_EQ(shown[0].title, CAmbrel_NoskDlg::AppName().utf8_string());
        EXPECT_TRUE(shown[0].style & wxICON_EXCLAMATION);
        return shown[0];
    }
    // True when nobody holds the pty slave any more.
    bool PortIsFree() const {
        serial::Device probe;
        const bool free = probe.Open(pty.SlavePath()).ok();
        probe.Close();
        return free;
    }
    bool Serving() {
        return PumpUntil([&] { return dlg->m_btnStop->IsEnabled(); }, 0ms);
    }
    // The path a numbered port name stands for in this test.
    std::string ComPath(int n) const { return (m_dir / ("COM" + std::to_string(n))).string(); }
    const fs::path& Dir() const { return m_dir; }
    // Waits for a message box brought by news from the watcher, answers
    // it and returns what it showed.
    nosk::test::ShownDialog WaitForMessage(std::chrono::milliseconds timeout) {
        DialogRecorder::Get().PlanOk();
        EXPECT_TRUE(PumpUntil([] { return DialogRecorder::Get().AllPlansUsed(); }, timeout)) << "no message box";
        return TakeTheMessage();
    }
    std::string WriteFile(const std::string& name, const Bytes& content) const {
        const std::string path = (m_dir / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return path;
    }
    // Gives `target` the keyboard focus with the pointer over it, as a user's
    // click would, so that simulated keys reach it.
    void FocusForTyping(wxWindow* target) {
        wxUIActionSimulator().MouseMove(target->GetScreenRect().GetPosition() + wxPoint(4, 4));
        target->SetFocus();
        EXPECT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == target; }, 2s)) << "no focus";
    }

    nosk::test::PtyPair pty;
    Bytes image;
    std::string filePath;
    std::unique_ptr<CAmbrel_NoskDlg> dlg;

private:
    fs::path m_dir;
};

TEST_F(MainDialog, StartsWithOnlyFileAndCloseToPress) {
    EXPECT_EQ(dlg->GetTitle(), "Ambrel Nosk For Halbrin V1.0");
    EXPECT_EQ(Now(), (States{true, true, true, false, false, true}));
    ASSERT_GE(dlg->m_cbPort->GetCount(), 9u);
    for (unsigned i = 0; i < 9; ++i) EXPECT_EQ(dlg->m_cbPort->GetString(i), wxString::Format("COM%u", i + 1));
    EXPECT_EQ(dlg->m_cbPort->GetSelection(), 2);
    EXPECT_EQ(dlg->m_cbPort->GetValue(), "COM3");
    EXPECT_TRUE(dlg->m_edFilePath->GetValue().empty());
    EXPECT_EQ(dlg->m_Progress->GetRange(), 100);
    EXPECT_EQ(dlg->m_Progress->GetValue(), 0);
    EXPECT_EQ(dlg->m_btnFile->GetLabel(), "File");
    EXPECT_EQ(dlg->m_btnSend->GetLabel(), "Send");
    EXPECT_EQ(dlg->m_btnStop->GetLabel(), "Stop");
    EXPECT_EQ(dlg->m_btnClose->GetLabel(), "Close");
    // Tab order: port list, label, path, File, progress, Send, Close, Stop;
    // then what this system adds: the About button where the window manager
    // has no menu of ours, and the status line.
    std::vector<int> ids;
    for (wxWindow* w : dlg->GetChildren()) ids.push_back(w->GetId());
    ASSERT_EQ(ids.size(), 10u);
    EXPECT_EQ(ids[0], IDC_PORT);
    EXPECT_EQ(ids[2], IDC_FILE_PATH);
    EXPECT_EQ((std::vector<int>(ids.begin() + 3, ids.end())),
              (std::vector<int>{IDC_FILE, IDC_PROGRESS, IDC_SEND, IDC_CLOSE, IDC_STOP, IDM_ABOUT, IDC_STATUS}));
    EXPECT_TRUE(dlg->m_status->GetLabel().empty());
    // Controls sit where the dialog units put them: Send left of Stop left of Close.
    EXPECT_LT(dlg->m_btnSend->GetPosition().x, dlg->m_btnStop->GetPosition().x);
    EXPECT_LT(dlg->m_btnStop->GetPosition().x, dlg->m_btnClose->GetPosition().x);
    EXPECT_EQ(dlg->m_btnSend->GetPosition(), wxDLG_UNIT(dlg.get(), wxPoint(7, 38)));
    EXPECT_TRUE(dlg->GetIcon().IsOk());
}

TEST_F(MainDialog, ChoosingAFileEnablesSendAndShowsThePath) {
    ChooseFile(filePath);
    EXPECT_TRUE(dlg->m_btnSend->IsEnabled());
    EXPECT_EQ(dlg->m_edFilePath->GetValue().utf8_string(), filePath);
    EXPECT_EQ(dlg->m_strFilePath.utf8_string(), filePath);

    // Cancelling the file dialog changes nothing.
    DialogRecorder::Get().Plan([](wxDialog*) { return wxID_CANCEL; });
    Click(dlg->m_btnFile);
    EXPECT_EQ(dlg->m_edFilePath->GetValue().utf8_string(), filePath);
}

TEST_F(MainDialog, SendServesTheDeviceAndTheBarFollowsTheLastBlock) {
    ChooseFile(filePath);
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    EXPECT_EQ(dlg->m_Progress->GetValue(), 0);

    ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
    EXPECT_EQ(pty.Receive(4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
    // A block that ends at half the file.
    ASSERT_TRUE(pty.Send(BlockFrame(30000, 20000)));
    EXPECT_EQ(pty.Receive(20000), Bytes(image.begin() + 30000, image.begin() + 50000));
    EXPECT_TRUE(PumpUntil([&] { return dlg->m_Progress->GetValue() == 50; }));
    // Past the end of the file: zeros, and the bar shows full.
    ASSERT_TRUE(pty.Send(BlockFrame(99990, 20)));
    Bytes tail(image.end() - 10, image.end());
    tail.resize(20, 0);
    EXPECT_EQ(pty.Receive(20), tail);
    EXPECT_TRUE(PumpUntil([&] { return dlg->m_Progress->GetValue() == 100; }));
}

// The port message: its fixed first line, then one line saying why.
void ExpectPortMessage(const std::string& text, const std::string& names, const std::string& reason) {
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, newline), "Check Your Com port!!!");
    const std::string why = text.substr(newline + 1);
    EXPECT_EQ(why.find('\n'), std::string::npos) << "more than two lines: " << text;
    EXPECT_EQ(why.rfind(names, 0), 0u) << "does not start by naming " << names << ": " << why;
    EXPECT_NE(why.find(reason), std::string::npos) << why;
}

TEST_F(MainDialog, PortThatCannotBeOpenedSaysWhyAndChangesNothing) {
    ChooseFile(filePath);
    const States before = Now();
    serial::Device holder;  // another program on the same port
    struct Case {
        const char* name;
        std::function<void()> choose;
        std::string names, reason;
    };
    const Case cases[] = {
        {"COM5 is the network port", [&] { dlg->m_cbPort->SetSelection(4); }, "COM5",
         "stands for the network port \\\\.\\TELNET, which does not exist on this system"},
        {"COM4 names no device here", [&] { dlg->m_cbPort->SetSelection(3); }, "COM4 (" + ComPath(4) + ")",
         "no such device"},
        {"a typed name that is no device", [&] { dlg->m_cbPort->SetValue("/dev/nosk-no-such-port"); },
         "/dev/nosk-no-such-port", "no such device"},
        {"nothing typed", [&] { dlg->m_cbPort->SetValue(""); }, "No port chosen", "pick one from the list"},
        {"COM5 typed rather than picked", [&] { dlg->m_cbPort->SetValue("COM5"); }, "COM5", "network port"},
        {"the network port's own name typed", [&] { dlg->m_cbPort->SetValue("telnet"); }, "telnet",
         "telnet is the network port, which does not exist on this system"},
        {"a regular file typed as the port", [&] { dlg->m_cbPort->SetValue(wxString::FromUTF8(filePath)); },
         filePath, "is not a serial device"},
        {"COM3 held by another program",
         [&] {
             ASSERT_TRUE(holder.Open(pty.SlavePath()).ok());
             dlg->m_cbPort->SetSelection(2);
         },
         "COM3 (" + ComPath(3) + ")", "is busy: another program holds the port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.choose();
        ExpectPortMessage(SendExpectingMessage(), c.names, c.reason);
        EXPECT_EQ(Now(), before);
    }
    holder.Close();
    // A list entry typed by hand is that entry.
    dlg->m_cbPort->SetValue("COM3");
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    Click(dlg->m_btnStop);
    dlg->m_cbPort->Enable();
    // A path typed into the field is opened as it stands.
    dlg->m_cbPort->SetValue(wxString::FromUTF8(pty.SlavePath()));
    Click(dlg->m_btnSend);
    EXPECT_TRUE(Serving());
}

// The fake system's console is a pty of the test's own, reached as the fake
// /dev/ttyS0, as COM1 and by its own path: no real device is ever opened.
TEST_F(MainDialog, TheSystemConsolesPortIsRefusedBeforeItIsOpened) {
    nosk::test::PtyPair console;
    const fs::path sys = Dir() / "sys", dev = Dir() / "dev";
    fs::create_directories(sys / "class/tty/console");
    std::ofstream(sys / "class/tty/console/active") << "tty0 ttyS0\n";
    fs::create_directories(dev);
    fs::create_symlink(console.SlavePath(), dev / "ttyS0");
    fs::create_symlink(dev / "ttyS0", ComPath(1));
    dlg->SetSystemRoots(sys.string(), dev.string());
    ChooseFile(filePath);
    const States before = Now();
    const std::string ttyS0 = (dev / "ttyS0").string();
    struct Case {
        const char* name;
        std::function<void()> choose;
        std::string names;
    };
    const Case cases[] = {
        {"COM1 picked", [&] { dlg->m_cbPort->SetSelection(0); }, "COM1 (" + ComPath(1) + ")"},
        {"COM1 typed", [&] { dlg->m_cbPort->SetValue("COM1"); }, "COM1 (" + ComPath(1) + ")"},
        {"its device typed", [&] { dlg->m_cbPort->SetValue(wxString::FromUTF8(ttyS0)); }, ttyS0},
        {"the device it leads to typed", [&] { dlg->m_cbPort->SetValue(wxString::FromUTF8(console.SlavePath())); },
         console.SlavePath()},
    };
    {
        // Held, so that a dialog that opened the port before looking would
        // say that it is busy instead.
        serial::Device holder;
        ASSERT_TRUE(holder.Open(console.SlavePath()).ok());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.choose();
            EXPECT_EQ(SendExpectingMessage(),
                      "Check Your Com port!!!\n" + c.names + " is the system console's port; pick another port.");
            EXPECT_EQ(Now(), before);
        }
    }
    // Not held: refused all the same, and left closed.
    dlg->m_cbPort->SetSelection(0);
    EXPECT_NE(SendExpectingMessage().find("system console"), std::string::npos);
    serial::Device probe;
    EXPECT_TRUE(probe.Open(console.SlavePath()).ok()) << "the console's port was left open";
    probe.Close();
    // Another port of the same system is served as usual.
    dlg->m_cbPort->SetSelection(2);
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
    EXPECT_EQ(pty.Receive(4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(m_name); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
};

// A UART as sysfs shows it under `sys`: class/tty/NAME leading to a device
// with a driver, and a type that says a UART answers there.
void AddUart(const fs::path& sys, const std::string& name) {
    const fs::path devDir = sys / "devices/fake" / name / "port";
    const fs::path ttyDir = devDir / "tty" / name;
    fs::create_directories(ttyDir);
    fs::create_directories(sys / "class/tty");
    fs::create_symlink(fs::relative(ttyDir, sys / "class/tty"), sys / "class/tty" / name);
    fs::create_directory_symlink(devDir, ttyDir / "device");
    fs::create_symlink("../../../../bus/platform/drivers/serial8250", devDir / "driver");
    std::ofstream(ttyDir / "type") << "4\n";
}

// The dialog and the command read the same system tree (NOSK_SYS_ROOT and
// NOSK_DEV_ROOT): the fake console, the test's own pty as ttyS0, is marked
// in both lists and refused by both however it is named. A holder keeps it
// busy, so that opening before looking would say "busy" instead.
TEST_F(MainDialog, TheConsolesPortIsMarkedAndRefusedAsTheCommandDoesHoweverItIsNamed) {
    nosk::test::PtyPair console;
    const fs::path sys = Dir() / "sys", dev = Dir() / "dev";
    AddUart(sys, "ttyS0");
    AddUart(sys, "ttyS1");
    fs::create_directories(sys / "class/tty/console");
    std::ofstream(sys / "class/tty/console/active") << "tty0 ttyS0\n";
    fs::create_directories(dev);
    fs::create_symlink(console.SlavePath(), dev / "ttyS0");
    fs::create_symlink(pty.SlavePath(), dev / "ttyS1");
    const fs::path link = Dir() / "console-link";
    fs::create_symlink(dev / "ttyS0", link);
    const ScopedEnv sysRoot("NOSK_SYS_ROOT", sys.string());
    const ScopedEnv devRoot("NOSK_DEV_ROOT", dev.string());
    const std::string ttyS0 = (dev / "ttyS0").string(), ttyS1 = (dev / "ttyS1").string();

    // The mark, in the command's table and in the dialog's list.
    nosk::test::Child ports({NOSK_BINARY, "ports"});
    ASSERT_TRUE(ports.Wait(20s).has_value());
    const std::string table = ports.Stdout();
    const auto row = table.find(ttyS0 + " ");
    ASSERT_NE(row, std::string::npos) << table;
    EXPECT_NE(table.substr(row, table.find('\n', row) - row).find("console"), std::string::npos) << table;
    dlg = std::make_unique<CAmbrel_NoskDlg>(nullptr);
    dlg->Show();
    ASSERT_EQ(dlg->m_cbPort->GetCount(), 11u);
    EXPECT_EQ(dlg->m_cbPort->GetString(9).utf8_string(), ttyS0 + " (console)");
    EXPECT_EQ(dlg->m_cbPort->GetString(10).utf8_string(), ttyS1);

    ChooseFile(filePath);
    const States before = Now();
    struct Case {
        const char* name;
        std::function<void()> choose;
        std::string named;    // as the dialog names it
        std::string command;  // the same port, as given to the command
    };
    const Case cases[] = {
        {"the list's entry", [&] { dlg->m_cbPort->SetSelection(9); }, ttyS0, ttyS0},
        {"its path typed", [&] { dlg->m_cbPort->SetValue(wxString::FromUTF8(ttyS0)); }, ttyS0, ttyS0},
        {"a link to it typed", [&] { dlg->m_cbPort->SetValue(wxString::FromUTF8(link.string())); }, link.string(),
         link.string()},
        {"the device it leads to typed", [&] { dlg->m_cbPort->SetValue(wxString::FromUTF8(console.SlavePath())); },
         console.SlavePath(), console.SlavePath()},
    };
    serial::Device holder;
    ASSERT_TRUE(holder.Open(console.SlavePath()).ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.choose();
        EXPECT_EQ(SendExpectingMessage(),
                  "Check Your Com port!!!\n" + c.named + " is the system console's port; pick another port.");
        EXPECT_EQ(Now(), before);
        nosk::test::Child serve({NOSK_BINARY, "serve", "--port", c.command, filePath});
        const auto st = serve.Wait(20s);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(st->exited && st->code == 1) << *st << "; stderr: " << serve.Stderr();
        EXPECT_NE(serve.Stderr().find("disturbs the system console"), std::string::npos) << serve.Stderr();
        EXPECT_EQ(serve.Stderr().find("busy"), std::string::npos) << serve.Stderr();
    }
    holder.Close();
    // The other UART of the same system is served from its entry.
    dlg->m_cbPort->SetSelection(10);
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
    EXPECT_EQ(pty.Receive(4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
}

// A network port opens on a worker: a far end that never answers (or never
// takes the connection) holds up neither the window nor Stop and Close.
TEST_F(MainDialog, ANetworkPortOpensOnAWorkerThatStopCancelsWhileTheWindowGoesOn) {
    nosk::test::SilentListener silent;        // takes the connection, never answers
    nosk::test::SwallowingListener swallowing;  // never takes it
    const std::string silentAddress = "rfc2217://127.0.0.1:" + std::to_string(silent.Port());
    const std::string swallowed = "127.0.0.1:" + std::to_string(swallowing.Port());
    const ScopedEnv telnet("NOSK_TELNET", silentAddress);
    ChooseFile(filePath);
    const States before = Now();
    struct Case {
        const char* name;
        std::function<void()> choose;
        std::string shown;  // in the status line while it opens
    };
    const Case cases[] = {
        {"COM5 picked, NOSK_TELNET set", [&] { dlg->m_cbPort->SetSelection(4); }, "COM5 (" + silentAddress + ")"},
        {"an RFC 2217 address typed", [&] { dlg->m_cbPort->SetValue("rfc2217://" + swallowed); },
         "rfc2217://" + swallowed},
        {"a raw TCP address typed", [&] { dlg->m_cbPort->SetValue("tcp://" + swallowed); }, "tcp://" + swallowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.choose();
        // Back at once: the far end has not answered, nor will it.
        Click(dlg->m_btnSend);
        const std::string status = dlg->m_status->GetLabel().utf8_string();
        EXPECT_EQ(status, "Connecting to\n" + c.shown + "...");
        EXPECT_EQ(Now(), (States{false, false, false, false, true, true}));
        for (int i = 0; i < 3; ++i) {
            bool ran = false;
            dlg->CallAfter([&] { ran = true; });
            EXPECT_TRUE(PumpUntil([&] { return ran; }, 1s)) << "the window stands still";
        }
        Click(dlg->m_btnStop);
        ASSERT_TRUE(PumpUntil([&] { return dlg->m_btnSend->IsEnabled(); })) << dlg->m_status->GetLabel();
        EXPECT_NE(dlg->m_status->GetLabel().utf8_string().find("Stopped before"), std::string::npos)
            << dlg->m_status->GetLabel();
        // As before Send: the port was never open, so it can be chosen again.
        EXPECT_EQ(Now(), before);
        EXPECT_TRUE(DialogRecorder::Get().TakeShown().empty()) << "a stop is no error";
    }

    // Left alone, the silent far end fails the opening, told as any port's.
    dlg->m_cbPort->SetSelection(4);
    Click(dlg->m_btnSend);
    EXPECT_TRUE(dlg->IsOpening());
    const auto message = WaitForMessage(20s);
    ExpectPortMessage(message.message, "COM5 (" + silentAddress + ")", "no Telnet answer");
    EXPECT_EQ(Now(), before);
    EXPECT_TRUE(dlg->m_status->GetLabel().empty()) << dlg->m_status->GetLabel();

    // A far end that answers is served once the worker has it open.
    std::uint16_t port = 0;
    const auto listener = nosk::test::ListenOnLoopback(port);
    dlg->m_cbPort->SetValue(wxString::Format("tcp://127.0.0.1:%u", unsigned{port}));
    Click(dlg->m_btnSend);
    // Stop is live while it opens too: wait for the open itself, which
    // discards what came before it.
    ASSERT_TRUE(PumpUntil([&] { return !dlg->IsOpening() && Serving(); }, 10s)) << dlg->m_status->GetLabel();
    EXPECT_EQ(Now(), (States{false, false, false, false, true, true}));
    UniqueFd device(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(device.Valid());
    const std::uint8_t link[] = {0x02, 0x01, 0x03};
    ASSERT_EQ(::write(device.Get(), link, sizeof link), 3);
    Bytes reply;
    ASSERT_TRUE(PumpUntil([&] {
        std::uint8_t b[8];
        pollfd p{device.Get(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
            const ssize_t n = ::read(device.Get(), b, sizeof b);
            if (n > 0) reply.insert(reply.end(), b, b + n);
        }
        return reply.size() >= 4;
    }));
    EXPECT_EQ(reply, (Bytes{0x02, 0x01, 0x0A, 0x03}));
    Click(dlg->m_btnStop);
    EXPECT_FALSE(dlg->m_btnStop->IsEnabled());

    // Close while it opens: the run ends and the dialog goes at once, the
    // worker with it.
    dlg->m_cbPort->Enable();
    dlg->m_cbPort->SetValue(wxString::FromUTF8("tcp://" + swallowed));
    Click(dlg->m_btnSend);
    ASSERT_TRUE(dlg->IsOpening());
    const auto threads = nosk::test::ThreadCount();
    EXPECT_EQ(RunModal(*dlg, [&] { Click(dlg->m_btnClose); }), wxID_OK);
    const auto start = std::chrono::steady_clock::now();
    dlg.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_LT(nosk::test::ThreadCount(), threads);
}

TEST(PortErrorText, SaysWhyInTheUsersTermsAndNamesThePort) {
    using Code = serial::DeviceStatus::Code;
    unsetenv("NOSK_COM_DIR");
    struct Case {
        const char* port;
        const char* device;
        serial::DeviceStatus status;
        std::string names, reason;
    };
    const std::string usb = "/dev/ttyUSB0";
    const Case cases[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0", {Code::Busy, 0, "open /dev/ttyUSB0"}, usb, "another program holds the port"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", {Code::Busy, EBUSY, "open /dev/ttyUSB0"}, usb, "another program holds"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", {Code::NoSuchPort, ENOENT, "open /dev/ttyUSB0"}, usb, "no such device"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", {Code::OsError, ENODEV, "open /dev/ttyUSB0"}, usb, "no such device"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", {Code::OsError, ENXIO, "open /dev/ttyUSB0"}, usb, "no such device"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", {Code::OsError, EACCES, "open /dev/ttyUSB0"}, usb, "no permission"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", {Code::OsError, EPERM, "open /dev/ttyUSB0"}, usb, "no permission"},
        {"/tmp/image.bin", "/tmp/image.bin", {Code::NotASerialDevice, 0, "open /tmp/image.bin"}, "/tmp/image.bin",
         "is not a serial device"},
        {"COM3", "COM3", {Code::Busy, 0, "open /dev/ttyS2"}, "COM3 (/dev/ttyS2)", "another program holds"},
        {"COM7", "\\\\.\\TELNET", {Code::NoSuchPort, 0, "open \\\\.\\TELNET"}, "COM7",
         "stands for the network port \\\\.\\TELNET, which does not exist on this system"},
        {"COM7", "\\\\.\\TELNET", {Code::NoSuchPort, 0, "open \\\\.\\TELNET"}, "COM7",
         "Set NOSK_TELNET to rfc2217://HOST:PORT"},
        // A network port: which server, and the step that failed.
        {"rfc2217://127.0.0.1:1", "rfc2217://127.0.0.1:1",
         {Code::OsError, ECONNREFUSED, "open rfc2217://127.0.0.1:1: connect to 127.0.0.1 port 1"},
         "rfc2217://127.0.0.1:1", "connect to 127.0.0.1 port 1: " + serial::OsErrorText(ECONNREFUSED)},
        {"", "COM0", {Code::NoSuchPort, 0, "open COM0"}, "No port chosen", "type the name of its device"},
        // Anything else: the system's own words.
        {"/dev/ttyUSB0", "/dev/ttyUSB0", {Code::OsError, EINVAL, "open /dev/ttyUSB0"}, usb,
         serial::OsErrorText(EINVAL)},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", {Code::Unsupported, 0, "configure /dev/ttyUSB0: parity setting 9"}, usb,
         "parity setting 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.Message());
        const std::string text = CAmbrel_NoskDlg::PortErrorText(c.port, c.device, c.status).utf8_string();
        ExpectPortMessage(text, c.names, c.reason);
        // The way out of a refused open on this system, and only there.
        const bool denied = c.status.os_error == EACCES || c.status.os_error == EPERM;
        EXPECT_EQ(text.find("dialout group") != std::string::npos, denied) << text;
        EXPECT_EQ(text.find("no such device") != std::string::npos, c.reason == "no such device") << text;
    }
}

// USB adapters often come as COM5 to COM9, which the fixed list keeps for
// the network port: when one of that number is found and no network port is
// set up, the message points to the adapter's own entry.
TEST_F(MainDialog, AFixedCom5To9PickedWhereAnAdapterOfThatNumberIsFoundPointsToIt) {
    dlg->m_listPorts = [] {
        nosk::serial::PortInfo named, bare;
        named.device = "COM7";
        named.description = "USB Serial Port (COM7)";
        bare.device = "COM8";
        return std::vector{named, bare};
    };
    dlg->SetSystemRoots(serial::SysRoot(), serial::DevRoot());  // lists anew
    ASSERT_EQ(dlg->m_cbPort->GetCount(), 11u);
    ChooseFile(filePath);
    const std::string netPort = "\\\\.\\TELNET";
    struct Case {
        const char* name;
        std::function<void()> choose;
        std::string expected;  // the second line
    };
    const Case cases[] = {
        {"COM7 picked", [&] { dlg->m_cbPort->SetSelection(6); },
         "COM7 in this list is the network port " + netPort +
             ", not the adapter: pick \"USB Serial Port (COM7)\" for the adapter."},
        {"COM7 typed", [&] { dlg->m_cbPort->SetValue("COM7"); },
         "COM7 in this list is the network port " + netPort +
             ", not the adapter: pick \"USB Serial Port (COM7)\" for the adapter."},
        {"COM8 picked, an adapter the system has no name for",
         [&] { dlg->m_cbPort->SetSelection(7); },
         "COM8 in this list is the network port " + netPort +
             ", not the adapter: pick \"Serial port (COM8)\" for the adapter."},
        {"COM5 picked, no adapter of that number", [&] { dlg->m_cbPort->SetSelection(4); },
         "COM5 stands for the network port " + netPort +
             ", which does not exist on this system. Set NOSK_TELNET to rfc2217://HOST:PORT to reach a serial "
             "device server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.choose();
        EXPECT_EQ(SendExpectingMessage(), "Check Your Com port!!!\n" + c.expected);
    }
    // A network port set up: COM7 is that port, whatever it says.
    const ScopedEnv telnet("NOSK_TELNET", "tcp://127.0.0.1:" + std::to_string(nosk::test::FreeLoopbackPort()));
    dlg->m_cbPort->SetSelection(6);
    Click(dlg->m_btnSend);
    const std::string text = WaitForMessage(10s).message;
    EXPECT_EQ(text.find("adapter"), std::string::npos) << text;
    EXPECT_NE(text.find(serial::OsErrorText(ECONNREFUSED)), std::string::npos) << text;
}

TEST_F(MainDialog, FileThatCannotBeLoadedLeavesThePortClosedAndSaysWhy) {
    // Chosen, then gone before Send.
    const std::string missing = filePath + ".missing";
    std::ofstream(missing).close();
    ChooseFile(missing);
    fs::remove(missing);
    const States before = Now();
    const std::string text = SendExpectingMessage();
    EXPECT_NE(text.find(missing), std::string::npos) << text;
    EXPECT_NE(text.find("No such file"), std::string::npos) << text;
    EXPECT_EQ(Now(), before);
    EXPECT_TRUE(PortIsFree());

    // Too large: refused with the size and the limit.
    const std::string big = filePath + ".big";
    std::ofstream(big).close();
    fs::resize_file(big, protocol::IMAGE_CAPACITY + 1);
    ChooseFile(big);
    const std::string text2 = SendExpectingMessage();
    EXPECT_NE(text2.find("8388609 bytes"), std::string::npos) << text2;
    EXPECT_TRUE(PortIsFree());
    // And Send still works once a good file is chosen.
    ChooseFile(filePath);
    Click(dlg->m_btnSend);
    EXPECT_TRUE(Serving());
}

TEST_F(MainDialog, StopReleasesThePortAndOffersSendAgain) {
    ChooseFile(filePath);
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    EXPECT_FALSE(PortIsFree());
    Click(dlg->m_btnStop);
    EXPECT_EQ(Now(), (States{false, true, true, true, false, true}));
    EXPECT_TRUE(PortIsFree());
    // Send again uses the same port, which the list keeps.
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
    EXPECT_EQ(pty.Receive(4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
}

TEST_F(MainDialog, StopInTheMiddleOfALongBlockReturnsWithinASecond) {
    ChooseFile(filePath);
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    // The device asks for a long block and stops reading: the reply stalls.
    ASSERT_TRUE(pty.Send(BlockFrame(0, 65535)));
    EXPECT_EQ(pty.Receive(100).size(), 100u);
    // Meanwhile the window keeps handling events.
    for (int i = 0; i < 5; ++i) {
        bool ran = false;
        dlg->CallAfter([&] { ran = true; });
        EXPECT_TRUE(PumpUntil([&] { return ran; }, 1s));
    }
    const auto start = std::chrono::steady_clock::now();
    Click(dlg->m_btnStop);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(PortIsFree());
    nosk::test::Pump(50ms);
    EXPECT_TRUE(DialogRecorder::Get().TakeShown().empty());  // a stop is no error
}

TEST_F(MainDialog, FiveHundredSendStopCyclesLeakNoDescriptorOrThread) {
    ChooseFile(filePath);
    Click(dlg->m_btnSend);
    Click(dlg->m_btnStop);
    nosk::test::Pump(20ms);
    const auto fds = nosk::test::OpenDescriptorCount();
    const auto threads = nosk::test::ThreadCount();
    for (int i = 0; i < 500; ++i) {
        Click(dlg->m_btnSend);
        ASSERT_TRUE(dlg->m_btnStop->IsEnabled()) << "cycle " << i;
        if (i % 100 == 0) {
            ASSERT_TRUE(pty.Send({0x02, 0x01, 0x03}));
            ASSERT_EQ(pty.Receive(4), (Bytes{0x02, 0x01, 0x0A, 0x03})) << "cycle " << i;
        }
        Click(dlg->m_btnStop);
    }
    nosk::test::Pump(20ms);
    EXPECT_EQ(nosk::test::OpenDescriptorCount(), fds);
    // The toolkit's own worker threads come and go; ours must not pile up.
    EXPECT_LE(nosk::test::ThreadCount(), threads);
}

TEST_F(MainDialog, CloseDuringALongReplyEndsTheRunWithinASecond) {
    ChooseFile(filePath);
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    ASSERT_TRUE(pty.Send(BlockFrame(0, 65535)));
    EXPECT_EQ(pty.Receive(100).size(), 100u);  // the reply has begun; nobody reads on
    DialogRecorder::Get().Plan([](wxDialog*) { return wxID_NONE; });
    std::chrono::steady_clock::time_point start;
    dlg->CallAfter([&] {
        start = std::chrono::steady_clock::now();
        Click(dlg->m_btnClose);
    });
    EXPECT_EQ(dlg->ShowModal(), wxID_OK);
    dlg.reset();  // closes the port with the reply still under way
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(PortIsFree());
}

TEST_F(MainDialog, DeviceHangingUpReturnsToTheStoppedStateAndSaysSo) {
    ChooseFile(filePath);
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    ASSERT_TRUE(pty.Send(BlockFrame(0, 65535)));
    EXPECT_EQ(pty.Receive(1000).size(), 1000u);
    DialogRecorder::Get().PlanOk();
    // Meanwhile the adapter is back under another name.
    dlg->m_listPorts = [] {
        nosk::serial::PortInfo back;
        back.device = "/dev/nosk-replugged";
        return std::vector{back};
    };
    const wxString chosen = dlg->m_cbPort->GetValue();
    pty.HangUp();
    ASSERT_TRUE(PumpUntil([&] { return !dlg->m_btnStop->IsEnabled(); }));
    // Unlike after Stop, the port can be chosen again, from a fresh list;
    // the box still shows what was chosen.
    EXPECT_EQ(Now(), (States{true, true, true, true, false, true}));
    ASSERT_EQ(dlg->m_cbPort->GetCount(), 10u);
    EXPECT_EQ(dlg->m_cbPort->GetString(8), "COM9");
    EXPECT_EQ(dlg->m_cbPort->GetString(9), "/dev/nosk-replugged");
    EXPECT_EQ(dlg->m_cbPort->GetValue(), chosen);
    auto shown = DialogRecorder::Get().TakeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "The device on COM3 (" + ComPath(3) +
                                    ") went away (unplugged?)\nCheck the cable or adapter, then press Send again.");

    // The adapter comes back under another name, which the user types in.
    nosk::test::PtyPair back;
    dlg->m_cbPort->SetValue(wxString::FromUTF8(back.SlavePath()));
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    EXPECT_EQ(Now(), (States{false, false, false, false, true, true}));
    ASSERT_TRUE(back.Send(BlockFrame(0, 100)));
    EXPECT_EQ(back.Receive(100), Bytes(image.begin(), image.begin() + 100));

    // Gone again: named as typed.
    back.HangUp();
    EXPECT_EQ(WaitForMessage(5s).message, "The device on " + back.SlavePath() +
                                              " went away (unplugged?)\nCheck the cable or adapter, then press Send again.");
    EXPECT_FALSE(dlg->m_btnStop->IsEnabled());
}

// Ports found on the machine follow the fixed nine under the system's names
// for them and open the port itself: a found COM7 is never the list's COM7,
// the network port.
TEST_F(MainDialog, APortFoundHereIsListedByItsOwnNameAndOpensThatPort) {
    ChooseFile(filePath);
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    nosk::test::PtyPair found;
    fs::create_symlink(found.SlavePath(), ComPath(11));
    dlg->m_listPorts = [] {
        nosk::serial::PortInfo named, bare, path;
        named.device = "COM11";
        named.description = "USB Serial Port (COM11)";
        bare.device = "COM7";
        path.device = "/dev/ttyUSB0";
        return std::vector{named, bare, path};
    };
    DialogRecorder::Get().PlanOk();
    pty.HangUp();
    ASSERT_TRUE(PumpUntil([&] { return !dlg->m_btnStop->IsEnabled(); }));
    DialogRecorder::Get().TakeShown();
    ASSERT_EQ(dlg->m_cbPort->GetCount(), 12u);
    EXPECT_EQ(dlg->m_cbPort->GetString(6), "COM7");
    EXPECT_EQ(dlg->m_cbPort->GetString(9), "USB Serial Port (COM11)");
    EXPECT_EQ(dlg->m_cbPort->GetString(10), "Serial port (COM7)");
    EXPECT_EQ(dlg->m_cbPort->GetString(11), "/dev/ttyUSB0");

    dlg->m_cbPort->SetSelection(9);
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    ASSERT_TRUE(found.Send({0x02, 0x01, 0x03}));
    EXPECT_EQ(found.Receive(4), (Bytes{0x02, 0x01, 0x0A, 0x03}));
    // Gone: named by its port, as the user knows it.
    found.HangUp();
    EXPECT_EQ(WaitForMessage(5s).message, "The device on COM11 (" + ComPath(11) +
                                              ") went away (unplugged?)\nCheck the cable or adapter, then press Send again.");
}

// However the line was lost, the box says it in the user's words, never with
// the operation that met the loss ("wait /dev/pts/3: ...").
TEST(DeviceLostText, SaysWhatHappenedInPlainWords) {
    using Code = serial::DeviceStatus::Code;
    unsetenv("NOSK_COM_DIR");
    struct Case {
        const char* port;
        const char* device;
        serial::DeviceStatus status;
        std::string first;
    };
    const Case cases[] = {
        {"/dev/pts/3", "/dev/pts/3", {Code::HungUp, 0, "wait /dev/pts/3"},
         "The device on /dev/pts/3 went away (unplugged?)"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", {Code::HungUp, EIO, "read /dev/ttyUSB0"},
         "The device on /dev/ttyUSB0 went away (unplugged?)"},
        // Windows reports a pulled adapter as "not ready" (21): a hang-up too.
        {"COM11", "COM11", {Code::HungUp, 21, "wait COM11"}, "The device on COM11 (/dev/ttyS10) went away (unplugged?)"},
        {"COM3", "COM3", {Code::HungUp, 0, "wait /dev/ttyS2"}, "The device on COM3 (/dev/ttyS2) went away (unplugged?)"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", {Code::OsError, EIO, "wait /dev/ttyUSB0"},
         "The device on /dev/ttyUSB0 failed: " + serial::OsErrorText(EIO) + "."},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", {Code::TimedOut, 0, "wait /dev/ttyUSB0"},
         "The device on /dev/ttyUSB0: timed out."},
        {"rfc2217://127.0.0.1:2217", "rfc2217://127.0.0.1:2217", {Code::HungUp, 0, "read rfc2217://127.0.0.1:2217"},
         "The connection to rfc2217://127.0.0.1:2217 was closed (the serial device server went away or dropped us)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.Message());
        const std::string text = CAmbrel_NoskDlg::DeviceLostText(c.port, c.device, c.status).utf8_string();
        EXPECT_EQ(text, c.first + "\nCheck the cable or adapter, then press Send again.");
        EXPECT_EQ(text.find(c.status.what), std::string::npos) << text;
    }
    // A connection we dropped is said to be ours, with the port's reason;
    // no cable is blamed.
    const serial::DeviceStatus dropped{
        Code::Dropped, 0, "wait rfc2217://127.0.0.1:2217: the far end sends Telnet requests without reading the answers"};
    EXPECT_EQ(CAmbrel_NoskDlg::DeviceLostText("rfc2217://127.0.0.1:2217", "rfc2217://127.0.0.1:2217", dropped)
                  .utf8_string(),
              "This program dropped the connection to rfc2217://127.0.0.1:2217: the far end sends Telnet requests "
              "without reading the answers.\nPress Send again once the far end is put right.");
}

// The device asks for a long block and stops reading: the reply stalls
// and the box says which one and why, with the program's name as title.
TEST_F(MainDialog, AReplyThatDoesNotGoOutSaysWhichAndWhy) {
    ChooseFile(filePath);
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    ASSERT_TRUE(pty.Send(BlockFrame(30000, 65535)));
    EXPECT_EQ(pty.Receive(100).size(), 100u);
    const auto shown = WaitForMessage(20s);
    EXPECT_EQ(shown.message,
              "ERROR\nthe reply of 65535 bytes at offset 30000 did not go out within 1 s: is the line held up?");
    // The box is as wide as its widest line; the title must fit in it.
    const wxString message = wxString::FromUTF8(shown.message);
    int widest = 0;
    for (const wxString& line : wxSplit(message, '\n')) widest = std::max(widest, dlg->GetTextExtent(line).x);
    EXPECT_GT(widest, dlg->GetTextExtent(wxString::FromUTF8(shown.title)).x + 100);
    // Still serving: the device asks again and is answered.
    EXPECT_TRUE(dlg->m_btnStop->IsEnabled());
    pty.Drain(300ms);
    ASSERT_TRUE(pty.Send(BlockFrame(30000, 100)));
    EXPECT_EQ(pty.Receive(100), Bytes(image.begin() + 30000, image.begin() + 30100));
}

TEST(WriteErrorText, NamesTheReplyAndTheCause) {
    using Code = serial::DeviceStatus::Code;
    using Reply = CAmbrel_NoskDlg::FailedReply;
    struct Case {
        Reply reply;
        serial::DeviceStatus status;
        std::string second;
    };
    const Case cases[] = {
        {{protocol::REQ_BLOCK, 0, 1024}, {Code::TimedOut, 0, "write /dev/ttyUSB0"},
         "the reply of 1024 bytes at offset 0 did not go out within 1 s: is the line held up?"},
        {{protocol::REQ_LINK, 0, 4}, {Code::TimedOut, 0, "write COM3"},
         "the reply of 4 bytes to a link check did not go out within 1 s: is the line held up?"},
        {{protocol::REQ_TIME, 0, 8}, {Code::OsError, EIO, "write /dev/ttyUSB0"},
         "the reply of 8 bytes to a time request did not go out: " + serial::OsErrorText(EIO) + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        EXPECT_EQ(CAmbrel_NoskDlg::WriteErrorText(c.reply, c.status).utf8_string(), "ERROR\n" + c.second);
    }
}

TEST_F(MainDialog, ProgressWithNoFileOrAnEmptyFileShowsZero) {
    EXPECT_EQ(dlg->OnTxProgress(12345, 0), 1);
    EXPECT_EQ(dlg->m_Progress->GetValue(), 0);
    const std::string empty = filePath + ".empty";
    std::ofstream(empty).close();
    ChooseFile(empty);
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    ASSERT_TRUE(pty.Send(BlockFrame(0, 10)));
    EXPECT_EQ(pty.Receive(10), Bytes(10, 0));
    nosk::test::Pump(100ms);
    EXPECT_EQ(dlg->m_Progress->GetValue(), 0);
}

TEST_F(MainDialog, ControlStatesFollowEachSituation) {
    struct Case {
        const char* situation;
        std::function<void(MainDialog&)> act;
        States expected;
    };
    const Case cases[] = {
        {"start", [](MainDialog&) {}, {true, true, true, false, false, true}},
        {"a file was chosen", [](MainDialog& t) { t.ChooseFile(t.filePath); }, {true, true, true, true, false, true}},
        {"a path was typed", [](MainDialog& t) { t.dlg->m_edFilePath->SetValue("image.bin"); },
         {true, true, true, true, false, true}},
        {"the chosen path was deleted",
         [](MainDialog& t) {
             t.ChooseFile(t.filePath);
             t.dlg->m_edFilePath->SetValue("");
         },
         {true, true, true, false, false, true}},
        {"only spaces in the path field", [](MainDialog& t) { t.dlg->m_edFilePath->SetValue("   "); },
         {true, true, true, false, false, true}},
        {"Send succeeded",
         [](MainDialog& t) {
             t.ChooseFile(t.filePath);
             Click(t.dlg->m_btnSend);
         },
         {false, false, false, false, true, true}},
        {"Stop",
         [](MainDialog& t) {
             t.ChooseFile(t.filePath);
             Click(t.dlg->m_btnSend);
             Click(t.dlg->m_btnStop);
         },
         {false, true, true, true, false, true}},
        {"Stop, then the path field emptied",
         [](MainDialog& t) {
             t.ChooseFile(t.filePath);
             Click(t.dlg->m_btnSend);
             Click(t.dlg->m_btnStop);
             t.dlg->m_edFilePath->SetValue("");
         },
         {false, true, true, false, false, true}},
        {"Send cannot open the port",
         [](MainDialog& t) {
             t.ChooseFile(t.filePath);
             t.dlg->m_cbPort->SetSelection(0);
             t.SendExpectingMessage();
         },
         {true, true, true, true, false, true}},
        {"Send opened the port but not the file",
         [](MainDialog& t) {
             const std::string gone = t.filePath + ".gone";
             std::ofstream(gone).close();
             t.ChooseFile(gone);
             fs::remove(gone);
             t.SendExpectingMessage();
         },
         {true, true, true, true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        dlg = std::make_unique<CAmbrel_NoskDlg>(nullptr);
        dlg->Show();
        c.act(*this);
        EXPECT_EQ(Now(), c.expected);
    }
}

TEST_F(MainDialog, AboutEntryShowsTheAboutBox) {
    std::vector<std::string> texts;
    bool hasIcon = false;
    DialogRecorder::Get().Plan([&](wxDialog* d) -> int {
        EXPECT_NE(dynamic_cast<CAboutDlg*>(d), nullptr);
        for (wxWindow* w : d->GetChildren()) {
            if (auto* t = dynamic_cast<wxStaticText*>(w)) texts.push_back(t->GetLabel().utf8_string());
            if (auto* b = dynamic_cast<wxStaticBitmap*>(w)) hasIcon = b->GetBitmap().IsOk();
        }
        return wxID_OK;
    });
    wxCommandEvent menu(wxEVT_MENU, IDM_ABOUT);
    dlg->GetEventHandler()->ProcessEvent(menu);
    auto shown = DialogRecorder::Get().TakeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "About Ambrel_Nosk");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Ambrel_Nosk Version 1.0");
    EXPECT_NE(texts[1].find("2010"), std::string::npos);
    EXPECT_TRUE(hasIcon);
    // Other system commands do not open it.
    dlg->OnSysCommand(0xF020);
    EXPECT_TRUE(DialogRecorder::Get().TakeShown().empty());
}

TEST_F(MainDialog, CloseEndsTheModalRunAndReleasesThePort) {
    ChooseFile(filePath);
    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    DialogRecorder::Get().Plan([](wxDialog*) { return wxID_NONE; });  // let the dialog run
    dlg->CallAfter([this] { Click(dlg->m_btnClose); });
    EXPECT_EQ(dlg->ShowModal(), wxID_OK);
    dlg.reset();
    EXPECT_TRUE(PortIsFree());
}

TEST_F(MainDialog, ThePathInTheFieldIsTheFileServed) {
    ChooseFile(filePath);
    const Bytes typedImage = Pattern(5000, 77);
    const std::string typedPath = WriteFile("typed.bin", typedImage);

    // The user replaces the chosen path by typing another one.
    FocusForTyping(dlg->m_edFilePath);
    dlg->m_edFilePath->SelectAll();
    wxUIActionSimulator sim;
    sim.Char(WXK_BACK);
    ASSERT_TRUE(PumpUntil([&] { return dlg->m_edFilePath->IsEmpty(); }));
    EXPECT_FALSE(dlg->m_btnSend->IsEnabled()) << "Send offered with no path";
    sim.Text(typedPath.c_str());
    ASSERT_TRUE(PumpUntil([&] { return dlg->m_edFilePath->GetValue().utf8_string() == typedPath; }))
        << dlg->m_edFilePath->GetValue();
    EXPECT_TRUE(dlg->m_btnSend->IsEnabled());

    Click(dlg->m_btnSend);
    ASSERT_TRUE(Serving());
    EXPECT_EQ(dlg->m_strFilePath.utf8_string(), typedPath);
    // The device gets the typed file's bytes, up to its own length.
    ASSERT_TRUE(pty.Send(BlockFrame(4900, 200)));
    Bytes expected(typedImage.end() - 100, typedImage.end());
    expected.resize(200, 0);
    EXPECT_EQ(pty.Receive(200), expected);
    EXPECT_TRUE(PumpUntil([&] { return dlg->m_Progress->GetValue() == 100; }));
}

TEST_F(MainDialog, EnterAndEscapeEndTheDialog) {
    struct Case {
        const char* name;
        std::function<wxWindow*(MainDialog&)> prepare;  // returns where the key is pressed
        int key;
        int expected;
    };
    const Case cases[] = {
        {"Enter in the path field", [](MainDialog& t) { return t.dlg->m_edFilePath; }, WXK_RETURN, wxID_OK},
        {"Enter in the port box", [](MainDialog& t) { return t.dlg->m_cbPort; }, WXK_RETURN, wxID_OK},
        {"Escape in the path field", [](MainDialog& t) { return t.dlg->m_edFilePath; }, WXK_ESCAPE, wxID_CANCEL},
        {"Escape in the port box", [](MainDialog& t) { return t.dlg->m_cbPort; }, WXK_ESCAPE, wxID_CANCEL},
        {"Escape while serving",
         [](MainDialog& t) -> wxWindow* {
             t.ChooseFile(t.filePath);
             Click(t.dlg->m_btnSend);
             EXPECT_TRUE(t.Serving());
             return t.dlg->m_btnStop;
         },
         WXK_ESCAPE, wxID_CANCEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dlg = std::make_unique<CAmbrel_NoskDlg>(nullptr);
        dlg->Show();
        wxWindow* target = c.prepare(*this);
        const int result = RunModal(*dlg, [&] {
            FocusForTyping(target);
            wxUIActionSimulator().Char(c.key);
        });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(DialogRecorder::Get().TakeShown().size(), 1u);  // the dialog itself, nothing else
        dlg.reset();
        EXPECT_TRUE(PortIsFree());
    }
}

// Escape ends the program whatever came before it: right after start, with
// the focus where the dialog put it, and after Send or Stop pressed with the
// mouse, which takes the focus to a button that then goes grey. Enter in the
// path field ends it too, and its tooltip says so.
TEST_F(MainDialog, EscapeEndsTheProgramRightAfterStartAndAfterAButtonWentGreyUnderTheFocus) {
    EXPECT_NE(dlg->m_edFilePath->GetToolTipText().find("Enter here ends the program"), wxString::npos)
        << dlg->m_edFilePath->GetToolTipText();
    auto clickWithTheMouse = [](wxButton* button) {
        wxUIActionSimulator sim;
        sim.MouseMove(button->GetScreenRect().GetPosition() + button->GetSize() / 2);
        nosk::test::Pump(20ms);
        sim.MouseClick();
    };
    struct Case {
        const char* name;
        std::function<void(MainDialog&)> prepare;
    };
    const Case cases[] = {
        {"right after start", [](MainDialog&) {}},
        {"after Send clicked",
         [&](MainDialog& t) {
             t.ChooseFile(t.filePath);
             clickWithTheMouse(t.dlg->m_btnSend);
             EXPECT_TRUE(PumpUntil([&] { return t.dlg->m_btnStop->IsEnabled(); })) << "the click did not land";
         }},
        {"after Stop clicked",
         [&](MainDialog& t) {
             t.ChooseFile(t.filePath);
             Click(t.dlg->m_btnSend);
             EXPECT_TRUE(t.Serving());
             clickWithTheMouse(t.dlg->m_btnStop);
             EXPECT_TRUE(PumpUntil([&] { return !t.dlg->m_btnStop->IsEnabled(); })) << "the click did not land";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dlg = std::make_unique<CAmbrel_NoskDlg>(nullptr);
        dlg->Show();
        // The pointer over the window, not over a control: keys go to the
        // window under it here, as to the active one on a desktop.
        wxUIActionSimulator().MouseMove(dlg->ClientToScreen(wxDLG_UNIT(dlg.get(), wxPoint(3, 30))));
        ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() != nullptr; }, 2s)) << "nothing has the focus";
        c.prepare(*this);
        wxWindow* focus = wxWindow::FindFocus();
        ASSERT_NE(focus, nullptr);
        EXPECT_TRUE(focus->IsEnabled()) << "the focus is on a grey " << focus->GetLabel();
        const int result = RunModal(*dlg, [] { wxUIActionSimulator().Char(WXK_ESCAPE); });
        EXPECT_EQ(result, wxID_CANCEL);
        EXPECT_EQ(DialogRecorder::Get().TakeShown().size(), 1u);  // the dialog itself, nothing else
        dlg.reset();
        EXPECT_TRUE(PortIsFree());
    }
}

// Records the context menus the dialog pops up instead of showing them.
class MenuRecordingDlg : public CAmbrel_NoskDlg {
public:
    struct Item {
        int id;
        std::string label;
        bool operator==(const Item&) const = default;
    };
    std::vector<std::vector<Item>> menus;

protected:
    bool DoPopupMenu(wxMenu* menu, int, int) override {
        auto& items = menus.emplace_back();
        for (const wxMenuItem* item : menu->GetMenuItems())
            items.push_back({item->GetId(), item->GetItemLabel().utf8_string()});
        return true;
    }
};

TEST_F(MainDialog, AboutIsOnTheBackgroundsMenuOnlyAndTheFieldsKeepTheirOwn) {
    dlg.reset();
    auto recording = std::make_unique<MenuRecordingDlg>();
    recording->Show();
    nosk::test::Pump(20ms);
    wxUIActionSimulator sim;
    auto rightClick = [&](wxPoint at) {
        sim.MouseMove(at);
        nosk::test::Pump(20ms);
        sim.MouseClick(wxMOUSE_BTN_RIGHT);
    };

    // The dialog's background.
    rightClick(recording->ClientToScreen(wxDLG_UNIT(recording.get(), wxPoint(250, 45))));
    ASSERT_TRUE(PumpUntil([&] { return !recording->menus.empty(); })) << "no menu on the background";
    using Item = MenuRecordingDlg::Item;
    EXPECT_EQ(recording->menus[0], (std::vector<Item>{{IDM_ABOUT, "&About Ambrel_Nosk..."}}));
    recording->menus.clear();

    // The path field and the port box: the click arrives at the dialog too,
    // which leaves it to the control's own menu.
    for (wxWindow* control : {static_cast<wxWindow*>(recording->m_edFilePath),
                              static_cast<wxWindow*>(recording->m_cbPort)}) {
        SCOPED_TRACE(control->GetName().utf8_string());
        EXPECT_FALSE(control->WXSendContextMenuEvent(control->GetScreenPosition()));
        // Inside the text, not on the frame around it.
        rightClick(control->GetScreenRect().GetLeftTop() + wxPoint(20, control->GetSize().y / 2));
        nosk::test::Pump(300ms);
        // The control's menu takes the first Escape; the next one reaches
        // the dialog and ends it.
        sim.Char(WXK_ESCAPE);
        nosk::test::Pump(200ms);
        EXPECT_TRUE(recording->IsShown()) << "Escape reached the dialog: the control showed no menu";
        sim.Char(WXK_ESCAPE);
        EXPECT_TRUE(PumpUntil([&] { return !recording->IsShown(); }, 2s));
        recording->Show();
        nosk::test::Pump(50ms);
    }
    EXPECT_TRUE(recording->menus.empty());
}

TEST_F(MainDialog, OpenDialogFitsA1024x768Screen) {
    wxSize shown;
    DialogRecorder::Get().Plan([&](wxDialog* d) {
        EXPECT_NE(dynamic_cast<wxFileDialog*>(d), nullptr);
        // Shown for real, to see the size the file chooser gives itself.
        d->Show();
        // Until two looks in a row agree on its size.
        wxSize last;
        PumpUntil(
            [&] {
                shown = nosk::test::ShownSize(d);
                return std::exchange(last, shown) == shown;
            },
            2s);
        d->Hide();
        return wxID_CANCEL;
    });
    Click(dlg->m_btnFile);
    EXPECT_GT(shown.x, 100);
    EXPECT_GT(shown.y, 100);
    EXPECT_LE(shown.x, 1024);
    EXPECT_LE(shown.y, 768);
}

// The port box takes room from the progress bar beside it; names longer
// than it shows are shown whole as its tooltip.
TEST_F(MainDialog, ThePortBoxHasRoomForAPathAndShowsLongerNamesWhole) {
    const wxRect box = dlg->m_cbPort->GetRect();
    const wxRect bar = dlg->m_Progress->GetRect();
    EXPECT_EQ(box.GetPosition(), wxDLG_UNIT(dlg.get(), wxPoint(44, 7)));
    EXPECT_GE(box.width, wxDLG_UNIT(dlg.get(), wxSize(170, 0)).x) << "hardly wider than its old 89 units";
    EXPECT_LT(box.GetRight(), bar.GetLeft());
    EXPECT_EQ(bar.GetRight(), dlg->m_btnFile->GetRect().GetRight());
    EXPECT_EQ(dlg->GetClientSize(), wxDLG_UNIT(dlg.get(), wxSize(315, 59)));
    // A common device path fits, with room to spare.
    EXPECT_LT(dlg->m_cbPort->GetTextExtent("/dev/serial/by-path/pci-0000").x, box.width - box.height);

    const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0";
    EXPECT_TRUE(dlg->m_cbPort->GetToolTipText().empty()) << "COM3 fits";
    // Typed by the user.
    FocusForTyping(dlg->m_cbPort);
    dlg->m_cbPort->SelectAll();
    wxUIActionSimulator().Text(byId.c_str());
    ASSERT_TRUE(PumpUntil([&] { return dlg->m_cbPort->GetValue().utf8_string() == byId; }))
        << dlg->m_cbPort->GetValue();
    EXPECT_EQ(dlg->m_cbPort->GetToolTipText().utf8_string(), byId);
    // Picked from the list: a short entry, then a long one.
    dlg->m_cbPort->Append(wxString::FromUTF8(byId));
    auto pick = [&](int n) {
        dlg->m_cbPort->SetSelection(n);
        wxCommandEvent picked(wxEVT_COMBOBOX, IDC_PORT);
        picked.SetEventObject(dlg->m_cbPort);
        picked.SetInt(n);
        dlg->m_cbPort->GetEventHandler()->ProcessEvent(picked);
    };
    pick(2);
    EXPECT_TRUE(dlg->m_cbPort->GetToolTipText().empty()) << dlg->m_cbPort->GetToolTipText();
    pick(static_cast<int>(dlg->m_cbPort->GetCount()) - 1);
    EXPECT_EQ(dlg->m_cbPort->GetToolTipText().utf8_string(), byId);
    // A short path typed over it.
    dlg->m_cbPort->SetValue("/dev/ttyUSB0");
    EXPECT_TRUE(dlg->m_cbPort->GetToolTipText().empty()) << dlg->m_cbPort->GetToolTipText();
}

// GTK gives programs no window menu: the About box is a visible button
// away, beside the others, clear of the status line.
TEST_F(MainDialog, AboutIsAVisibleButtonWhereTheWindowManagerHasNoMenuOfOurs) {
    ASSERT_NE(dlg->m_btnAbout, nullptr);
    EXPECT_TRUE(dlg->m_btnAbout->IsShownOnScreen());
    EXPECT_EQ(dlg->m_btnAbout->GetLabel(), "About");
    const wxRect about = dlg->m_btnAbout->GetRect();
    EXPECT_EQ(about.GetRight(), dlg->m_btnFile->GetRect().GetRight());
    EXPECT_EQ(about.GetTop(), dlg->m_btnClose->GetRect().GetTop());
    EXPECT_GE(about.width, dlg->m_btnAbout->GetTextExtent("About").x);
    const wxRect status = dlg->m_status->GetRect();
    EXPECT_GT(status.GetLeft(), dlg->m_btnClose->GetRect().GetRight());
    EXPECT_LT(status.GetRight(), about.GetLeft());
    EXPECT_LE(status.GetBottom(), dlg->GetClientSize().y);
    DialogRecorder::Get().Plan([](wxDialog* d) {
        EXPECT_NE(dynamic_cast<CAboutDlg*>(d), nullptr);
        return wxID_OK;
    });
    Click(dlg->m_btnAbout);
    const auto shown = DialogRecorder::Get().TakeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "About Ambrel_Nosk");
}

// The label takes the room its text needs (the template's 32 units cut it
// on Windows) and stays clear of the port box.
TEST_F(MainDialog, TheComPortLabelIsAsWideAsItsText) {
    wxStaticText* label = nullptr;
    for (wxWindow* w : dlg->GetChildren())
        if (auto* t = dynamic_cast<wxStaticText*>(w); t != nullptr && t->GetLabel() == "COM Port") label = t;
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->GetPosition(), wxDLG_UNIT(dlg.get(), wxPoint(7, 9)));
    EXPECT_GE(label->GetSize().x, label->GetTextExtent("COM Port").x);
    EXPECT_LT(label->GetRect().GetRight(), dlg->m_cbPort->GetRect().GetLeft());
}

TEST_F(MainDialog, TheAboutBoxHasACloseBoxThatEndsItAsOkDoes) {
    {
        CAboutDlg about(dlg.get());
        EXPECT_TRUE(about.HasFlag(wxCLOSE_BOX));
        EXPECT_EQ(RunModal(about, [&] { about.Close(); }), wxID_OK);
        DialogRecorder::Get().TakeShown();
    }
    // Shown without a modal loop: the window really has the box, and
    // closing it hides it.
    CAboutDlg about(dlg.get());
    about.Show();
    ASSERT_TRUE(PumpUntil([&] { return about.IsShownOnScreen(); }));
    EXPECT_TRUE(nosk::test::HasCloseBox(&about));
    about.Close();
    EXPECT_TRUE(PumpUntil([&] { return !about.IsShown(); }, 2s));
    // The main window has one too.
    EXPECT_TRUE(nosk::test::HasCloseBox(dlg.get()));
}

}  // namespace
