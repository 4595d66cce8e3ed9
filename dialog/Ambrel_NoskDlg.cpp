#include "dialog/Ambrel_NoskDlg.h"

#include <wx/app.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/iconbndl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>

#include <algorithm>
#include <span>
#include <system_error>

#include "dialog/AboutDlg.h"
#include "dialog/system_menu.h"
#include "protocol/protocol.h"
#include "res/icons.h"
#include "res/strings.h"
#include "ports/port_list.h"
#include "ports/port_names.h"
#include "service/port_problem.h"
#include "service/time_stamp.h"

namespace nosk {

namespace {

constexpr int kComEntries = 9;  // "COM1" to "COM9"

wxArrayString PortChoices(const std::vector<nosk::serial::PortInfo>& present) {
    wxArrayString ports;
    for (int i = 1; i <= kComEntries; ++i) ports.Add(wxString::Format("COM%d", i));
    for (const auto& p : present) ports.Add(CAmbrel_NoskDlg::FoundPortEntry(p));
    return ports;
}

// The Open dialog must fit a 1024x768 screen: left alone, the file chooser
// picks its size from the font and may come out larger.
const wxSize kOpenDialogMax(1024, 768);

// The port as the user knows it, with the device it stands for here when
// that is another name ("COM3 (/dev/ttyS2)").
std::string PortLabel(const std::string& name, const std::string& device) {
    if (name == device) return serial::PortLabel(name);
    std::string shown = name;
    if (const auto path = serial::ResolveDevicePath(device); path && *path != name) shown += " (" + *path + ")";
    return shown;
}

// Room around the text inside the port box, each side.
constexpr int kPortFieldMargin = 10;

// The path field's Enter is the dialog's OK, as it always was; now that the
// field invites typing, it says so.
const char kPathToolTip[] =
    "The file to serve: type its path, or choose it with File.\n"
    "Enter here ends the program, as Close does.";

// The adapter found here under the number of a COM5 to COM9 that stands for
// the network port, when there is one.
const serial::PortInfo* AdapterOfNumber(const std::string& name, const std::vector<serial::PortInfo>& found) {
    const auto n = serial::ComNumber(name);
    if (!n || !serial::IsNetworkPortNumber(*n)) return nullptr;
    for (const auto& p : found)
        if (serial::ComNumber(p.device) == n) return &p;
    return nullptr;
}

}  // namespace

CAmbrel_NoskDlg::CAmbrel_NoskDlg(wxWindow* parent)
    : wxDialog(parent, IDD_MAIN, "Ambrel Nosk For Halbrin V1.0", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_port(PortEvents()),
      m_hMainIcon(MainIcon(32)),
      m_Comm(m_port.Comm()),
      m_dwFileLength(m_port.Service().m_dwFileLength),
      m_dwSentPos(m_port.Service().m_dwSentPos) {
    CreateControls();
    OnInitDialog();
}

CAmbrel_NoskDlg::~CAmbrel_NoskDlg() {
    // The opener and the watcher work on their own threads through this
    // object: stop them before anything of the dialog goes.
    if (m_opener.joinable()) {
        m_opener.request_stop();
        m_opener.join();
    }
    m_Comm.Close();
}

void CAmbrel_NoskDlg::CreateControls() {
    // Positions and sizes in dialog units; created in tab order.
    auto du = [this](int x, int y) { return wxDLG_UNIT(this, wxPoint(x, y)); };
    auto ds = [this](int w, int h) { return wxDLG_UNIT(this, wxSize(w, h)); };

    // The drop-down's height in the template is its open list; the closed box
    // takes the platform's height. The box takes room from the progress bar
    // beside it, so that a typed device path can be read.
    m_cbPort = new wxComboBox(this, IDC_PORT, wxEmptyString, du(44, 7), wxSize(ds(176, 12).x, -1),
                              PortChoices(m_foundPorts = m_listPorts()), wxCB_DROPDOWN);
    // As wide as its text: the template's 32 units cut it to "COM" on
    // Windows.
    new wxStaticText(this, wxID_ANY, "COM Port", du(7, 9));
    m_edFilePath = new wxTextCtrl(this, IDC_FILE_PATH, wxEmptyString, du(7, 23), ds(248, 12));
    m_edFilePath->SetToolTip(kPathToolTip);
    m_btnFile = new wxButton(this, IDC_FILE, "File", du(258, 22), ds(50, 14));
    m_Progress = new wxGauge(this, IDC_PROGRESS, 100, du(224, 7), ds(84, 13));
    m_btnSend = new wxButton(this, IDC_SEND, "Send", du(7, 38), ds(50, 14));
    m_btnClose = new wxButton(this, IDC_CLOSE, "Close", du(119, 38), ds(50, 14));
    m_btnStop = new wxButton(this, IDC_STOP, "Stop", du(62, 38), ds(50, 14));
    // Beside the buttons, up to the right edge; on GTK the About button
    // takes the right end (OnInitDialog's system menu is Windows' only).
    const wxPoint statusAt = du(175, 38);
    int statusRight = du(308, 0).x;
    if (SystemMenu(*this) == nullptr) {
        m_btnAbout = new wxButton(this, IDM_ABOUT, "About", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
        const wxSize best = m_btnAbout->GetBestSize();
        const wxSize size(std::max(best.x, ds(30, 0).x), std::max(best.y, ds(0, 14).y));
        m_btnAbout->SetSize(wxRect(wxPoint(du(308, 0).x - size.x, du(0, 38).y), size));
        m_btnAbout->SetToolTip("About Ambrel_Nosk");
        statusRight = m_btnAbout->GetPosition().x - ds(4, 0).x;
    }
    m_status = new wxStaticText(this, IDC_STATUS, wxEmptyString, statusAt,
                                wxSize(statusRight - statusAt.x, ds(0, 19).y),
                                wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_MIDDLE);
    m_btnSend->Disable();
    m_btnStop->Disable();
    // Enter ends the dialog as Close does, from any control that does not
    // take Enter itself (the path field and the port box pass it on).
    m_btnClose->SetDefault();
    SetClientSize(ds(315, 59));

    m_btnFile->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBnClickedFile(); });
    m_btnSend->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBnClickedSend(); });
    m_btnStop->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBnClickedStop(); });
    m_btnClose->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBnClickedClose(); });
    m_edFilePath->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { UpdateSendButton(); });
    m_cbPort->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { UpdatePortToolTip(); });
    m_cbPort->Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { UpdatePortToolTip(); });
    Bind(wxEVT_CONTEXT_MENU, &CAmbrel_NoskDlg::OnContextMenu, this);
    Bind(wxEVT_CHAR_HOOK, &CAmbrel_NoskDlg::OnCharHook, this);
    Bind(wxEVT_MENU, [this](wxCommandEvent& e) { OnSysCommand(static_cast<unsigned>(e.GetId())); }, IDM_ABOUT);
    if (m_btnAbout != nullptr)
        m_btnAbout->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnSysCommand(IDM_ABOUT); });
}

void CAmbrel_NoskDlg::OnInitDialog() {
    TransferDataToWindow();
    // The About entry: in the system menu where the platform has one, else
    // on the context menu of the dialog's background (OnContextMenu).
    if (wxMenu* sys = SystemMenu(*this)) {
        if (const wxString strAboutMenu = LoadResString(IDS_ABOUT_MENU); !strAboutMenu.empty()) {
            sys->AppendSeparator();
            sys->Append(IDM_ABOUT, strAboutMenu);
        }
    }
    wxIconBundle icons;
    icons.AddIcon(MainIcon(16));
    icons.AddIcon(m_hMainIcon);
    icons.AddIcon(MainIcon(48));
    SetIcons(icons);
    m_cbPort->SetSelection(2);
    UpdatePortToolTip();
    Centre();
}

void CAmbrel_NoskDlg::OnContextMenu(wxContextMenuEvent& event) {
    // Right clicks in the path field and the port box come up to here too:
    // passed on, they get their own Cut/Copy/Paste menus.
    if (event.GetEventObject() == m_edFilePath || event.GetEventObject() == m_cbPort) {
        event.Skip();
        return;
    }
    wxMenu menu;
    menu.Append(IDM_ABOUT, LoadResString(IDS_ABOUT_MENU));
    PopupMenu(&menu);
}

void CAmbrel_NoskDlg::OnCharHook(wxKeyEvent& event) {
    // No button here stands for Cancel, so the framework would let Escape
    // pass; it ends the dialog as cancelled, like the title bar's close box,
    // whatever has the focus: a port box's list that is not open has no use
    // for it.
    if (IsEscapeKey(event)) {
        EndWith(wxID_CANCEL);
        return;
    }
    event.Skip();
}

void CAmbrel_NoskDlg::OnSysCommand(unsigned nID) {
    if ((nID & 0xFFF0) == IDM_ABOUT) {
        CAboutDlg dlgAbout(this);
        dlgAbout.ShowModal();
    }
}

void CAmbrel_NoskDlg::SetSystemRoots(std::string sysRoot, std::string devRoot) {
    m_sysRoot = std::move(sysRoot);
    m_devRoot = std::move(devRoot);
    RefreshPorts();
}

wxString CAmbrel_NoskDlg::FoundPortEntry(const serial::PortInfo& port) {
    // Marked as `nosk ports` marks it; Send refuses it all the same.
    return wxString::FromUTF8(serial::ShownName(port) + (port.console ? " (console)" : ""));
}

void CAmbrel_NoskDlg::UpdatePortToolTip() {
    const wxString value = m_cbPort->GetValue();
    // The drop-down button takes about as much room as the box is high.
    const wxSize box = m_cbPort->GetSize();
    const int room = box.x - box.y - 2 * m_cbPort->FromDIP(kPortFieldMargin);
    if (!value.empty() && m_cbPort->GetTextExtent(value).x > room)
        m_cbPort->SetToolTip(value);
    else
        m_cbPort->UnsetToolTip();
}

bool CAmbrel_NoskDlg::TransferDataToWindow() {
    m_edFilePath->ChangeValue(m_strFilePath);
    return true;
}

bool CAmbrel_NoskDlg::TransferDataFromWindow() {
    m_strFilePath = m_edFilePath->GetValue();
    return true;
}

bool CAmbrel_NoskDlg::UpdateData(bool saveAndValidate) {
    return saveAndValidate ? TransferDataFromWindow() : TransferDataToWindow();
}

wxString CAmbrel_NoskDlg::AppName() {
    if (wxTheApp != nullptr && wxTheApp->argc > 0) return wxFileName(wxTheApp->argv[0]).GetName();
    return "Ambrel_Nosk";
}

wxString CAmbrel_NoskDlg::PortErrorText(const wxString& port, const std::string& device,
                                        const serial::DeviceStatus& status,
                                        const std::vector<serial::PortInfo>& found) {
    using Code = serial::DeviceStatus::Code;
    const std::string name = port.utf8_string();
    const std::string shown = PortLabel(name, device);

    const PortProblem problem = ClassifyOpen(device, status);
    std::string why;
    if (name.empty()) {
        why = "No port chosen: pick one from the list or type the name of its device.";
    } else if (const auto* adapter = AdapterOfNumber(name, found);
               adapter != nullptr && problem == PortProblem::NetworkPortMissing) {
        // USB adapters often come as COM5 to COM9, which this list keeps for
        // the network port.
        why = name + " in this list is the network port " + device + ", not the adapter: pick \"" +
              serial::ShownName(*adapter) + "\" for the adapter.";
    } else if (problem == PortProblem::NetworkPortMissing) {
        // COM5 to COM9 stand for a network port of the system this program
        // came from; here NOSK_TELNET says where it is.
        why = (name == device ? name + " is the network port" : name + " stands for the network port " + device) +
              ", which does not exist on this system. Set NOSK_TELNET to rfc2217://HOST:PORT to reach a serial "
              "device server.";
    } else if (problem == PortProblem::Network || problem == PortProblem::Dropped) {
        // Which step failed (connect, agreeing options) and the OS's reason.
        std::string detail = status.Message();
        const std::string address = serial::ResolveDevicePath(device).value_or(device);
        if (const std::string opening = "open " + address + ": "; detail.rfind(opening, 0) == 0)
            detail.erase(0, opening.size());
        why = shown + ": " + detail + ".";
    } else if (problem == PortProblem::Busy) {
        why = shown + " is busy: another program holds the port.";
    } else if (problem == PortProblem::NotSerial) {
        why = shown + " is not a serial device.";
    } else if (problem == PortProblem::NoSuchPort) {
        why = shown + ": no such device. Is the adapter plugged in? It may come back under another name.";
    } else if (problem == PortProblem::Permission) {
        why = shown + ": no permission to open it. Add your user to the dialout group, then log out and in again.";
    } else if (status.code == Code::OsError) {
        why = shown + ": " + serial::OsErrorText(status.os_error) + ".";
    } else {
        why = shown + ": " + status.Message();
    }
    return "Check Your Com port!!!\n" + wxString::FromUTF8(why);
}

wxString CAmbrel_NoskDlg::ConsolePortText(const wxString& port, const std::string& device) {
    return "Check Your Com port!!!\n" + wxString::FromUTF8(PortLabel(port.utf8_string(), device)) +
           " is the system console's port; pick another port.";
}

wxString CAmbrel_NoskDlg::DeviceLostText(const wxString& port, const std::string& device,
                                         const serial::DeviceStatus& status) {
    using Code = serial::DeviceStatus::Code;
    const std::string label = PortLabel(port.utf8_string(), device);
    std::string what;
    if (status.code == Code::Dropped) {
        // Ours to say, with the reason the port gave.
        const std::string why = status.Reason();
        what = "This program dropped the connection to " + label + (why.empty() ? std::string() : ": " + why) + ".";
        return wxString::FromUTF8(what) + "\nPress Send again once the far end is put right.";
    }
    if (status.code == Code::HungUp && serial::OpensNetworkPort(device)) {
        what = "The connection to " + label + " was closed (the serial device server went away or dropped us).";
    } else if (status.code == Code::HungUp) {
        what = "The device on " + label + " went away (unplugged?)";
    } else if (status.os_error != 0) {
        what = "The device on " + label + " failed: " + serial::OsErrorText(status.os_error) + ".";
    } else {
        // The cause in plain words, without the operation that met it.
        serial::DeviceStatus plain = status;
        plain.what = "The device on " + label;
        what = plain.Message() + ".";
    }
    return wxString::FromUTF8(what) + "\nCheck the cable or adapter, then press Send again.";
}

wxString CAmbrel_NoskDlg::WriteErrorText(const FailedReply& reply, const serial::DeviceStatus& status) {
    using Code = serial::DeviceStatus::Code;
    std::string which = "the reply of " + std::to_string(reply.length) + " bytes";
    switch (reply.command) {
        case protocol::REQ_BLOCK: which += " at offset " + std::to_string(reply.offset); break;
        case protocol::REQ_TIME: which += " to a time request"; break;
        default: which += " to a link check"; break;
    }
    std::string why;
    if (status.code == Code::TimedOut) {
        why = which + " did not go out within " + std::to_string(kWriteLimitSeconds) +
              " s: is the line held up?";
    } else if (status.os_error != 0) {
        why = which + " did not go out: " + serial::OsErrorText(status.os_error) + ".";
    } else {
        serial::DeviceStatus plain = status;
        plain.what = which + " did not go out";
        why = plain.Message() + ".";
    }
    return "ERROR\n" + wxString::FromUTF8(why);
}

void CAmbrel_NoskDlg::ShowMessage(const wxString& text) {
    wxMessageDialog box(this, text, AppName(), wxOK | wxICON_EXCLAMATION);
    box.ShowModal();
}

wxSize CAmbrel_NoskDlg::OpenDialogLimit() const {
    wxSize limit = kOpenDialogMax;
    const int display = wxDisplay::GetFromWindow(this);
    limit.DecTo(wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea().GetSize());
    return limit;
}

void CAmbrel_NoskDlg::OnBnClickedFile() {
    // "*" rather than "*.*": on this system a file name need not have a dot.
    // The file chooser sizes itself and ignores SetSize; only a resizable
    // window takes a maximum size from its size hints.
    wxFileDialog dlg(nullptr, wxFileSelectorPromptStr, wxEmptyString, wxEmptyString, "All File (*.*) |*",
                     wxFD_OPEN | wxRESIZE_BORDER);
    dlg.SetSizeHints(wxDefaultSize, OpenDialogLimit());
    if (dlg.ShowModal() != wxID_OK) return;
    m_strFilePath = dlg.GetPath();
    UpdateData(false);
    UpdateSendButton();
}

void CAmbrel_NoskDlg::UpdateSendButton() {
    wxString path = m_edFilePath->GetValue();
    m_btnSend->Enable(!m_serving && !path.Trim().Trim(false).empty());
}

void CAmbrel_NoskDlg::OnBnClickedSend() {
    comParam param = FixedComParam();

    // The file served is the one the field shows, typed or chosen with File.
    UpdateData(true);
    // The file is read before the port opens, so that the device is never
    // answered from a stale or empty image, and a bad file does not toggle
    // DTR on the device.
    if (!LoadFileImage(m_strFilePath)) {
        ShowMessage(wxString::FromUTF8(m_port.Service().LastLoadError().message) + "\nChoose another file with File.");
        return;
    }

    int sel = m_cbPort->GetSelection();
    const wxString typed = m_cbPort->GetValue().Trim().Trim(false);
    if (sel == wxNOT_FOUND && !typed.empty()) sel = m_cbPort->FindString(typed, true);
    wxString port = typed;
    std::string device;
    const bool listed = sel >= 0 && sel < kComEntries;
    const bool found = sel >= kComEntries && static_cast<std::size_t>(sel - kComEntries) < m_foundPorts.size();
    if (listed) {
        param.portNo = static_cast<std::uint8_t>(sel + 1);
        port = m_cbPort->GetString(static_cast<unsigned>(sel));
        device = serial::BuildPortName(param.portNo);
    } else if (found) {
        // The port itself ("COM7"), never the list's entry of that number.
        param.portNo = 0;
        device = m_foundPorts[static_cast<std::size_t>(sel - kComEntries)].device;
        port = wxString::FromUTF8(device);
    } else {
        // A device found on this machine, or a path typed into the field.
        param.portNo = 0;
        device = typed.empty() ? serial::BuildPortName(0) : typed.utf8_string();
    }
    // Serving there would send the kernel's messages to the device and the
    // device's requests to a login prompt. Told before anything is opened:
    // opening alone can disturb the console.
    if (serial::IsConsolePort(device, m_sysRoot, m_devRoot)) {
        ShowMessage(ConsolePortText(port, device));
        return;
    }
    ++m_session;
    SetStatus(wxEmptyString);
    m_servedPort = port;
    m_servedDevice = device;
    if (serial::OpensNetworkPort(device)) {
        StartOpening(port, device);
        return;
    }
    const int opened = listed || typed.empty() ? m_port.Open(param) : m_port.Open(param, device);
    if (opened != 1) {
        ShowMessage(PortErrorText(port, device, m_Comm.LastError(), m_foundPorts));
        return;
    }
    ApplyServingState();
}

void CAmbrel_NoskDlg::LockWhileSending() {
    m_btnSend->Disable();
    m_btnStop->Enable();
    m_btnFile->Disable();
    m_edFilePath->Disable();
    m_cbPort->Disable();
    KeepFocusLive();
}

void CAmbrel_NoskDlg::ApplyServingState() {
    m_serving = true;
    LockWhileSending();
    OnTxProgress(m_dwSentPos, 0);
}

void CAmbrel_NoskDlg::StartOpening(const wxString& port, const std::string& device) {
    m_opening = true;
    m_openingStopped = false;
    m_lostWhileOpening.reset();
    LockWhileSending();
    const std::string label = PortLabel(port.utf8_string(), device);
    SetStatus(wxString::FromUTF8("Connecting to\n" + label + "..."));
    m_opener = std::jthread([this, device, session = m_session.load()](std::stop_token stop) {
        const int opened = m_port.Open(device, stop);
        const serial::DeviceStatus status = opened == 1 ? serial::DeviceStatus{} : m_Comm.LastError();
        // The window takes the result in; the destructor waits for this
        // thread, and a call queued for a window that went is dropped.
        CallAfter([this, session, opened, status] { OnOpened(session, opened, status); });
    });
}

void CAmbrel_NoskDlg::CancelOpening() {
    m_openingStopped = true;
    m_opener.request_stop();
    m_btnStop->Disable();
    KeepFocusLive();
    SetStatus("Stopping...");
}

void CAmbrel_NoskDlg::OnOpened(unsigned session, int opened, const serial::DeviceStatus& status) {
    if (!m_opening || session != m_session) return;
    m_opening = false;
    // It has queued this call as its last act.
    m_opener.join();
    const std::string label = PortLabel(m_servedPort.utf8_string(), m_servedDevice);
    if (opened == 1 && m_openingStopped) {
        // Opened just as Stop was pressed: Stop wins.
        m_Comm.Close();
        opened = 0;
    }
    if (opened != 1) {
        // The port never opened: the controls are as before Send.
        m_cbPort->Enable();
        ApplyStoppedState();
        if (m_openingStopped) {
            SetStatus(wxString::FromUTF8("Stopped before\n" + label + " was open."));
        } else {
            SetStatus(wxEmptyString);
            ShowMessage(PortErrorText(m_servedPort, m_servedDevice, status, m_foundPorts));
        }
        return;
    }
    SetStatus(wxString::FromUTF8("Connected to\n" + label + "."));
    ApplyServingState();
    if (m_lostWhileOpening) OnDeviceLost(*std::exchange(m_lostWhileOpening, std::nullopt));
}

void CAmbrel_NoskDlg::SetStatus(const wxString& text) {
    if (m_status->GetLabel() == text) return;
    m_status->SetLabel(text);
    // Two lines at most are shown; a longer name is shown whole here.
    if (text.empty())
        m_status->UnsetToolTip();
    else
        m_status->SetToolTip(text);
}

void CAmbrel_NoskDlg::KeepFocusLive() {
    // Only a focus on one of ours that takes no keys any more is moved: GTK
    // leaves it on the grey button, Windows drops it. Another window's focus
    // is left alone, and so is a window that is not active (setting the
    // focus would activate it on Windows).
    wxWindow* focus = wxWindow::FindFocus();
    if (focus != nullptr && (focus->IsEnabled() || wxGetTopLevelParent(focus) != this)) return;
    if (focus == nullptr && !IsActive()) return;
    for (wxWindow* w : {static_cast<wxWindow*>(m_btnStop), static_cast<wxWindow*>(m_btnSend),
                        static_cast<wxWindow*>(m_btnFile), static_cast<wxWindow*>(m_btnClose)}) {
        if (w->IsEnabled()) {
            w->SetFocus();
            return;
        }
    }
}

int CAmbrel_NoskDlg::OnTxProgress(std::uintptr_t wParam, std::intptr_t) {
    const std::uint32_t length = m_dwFileLength;
    // No file, or an empty one: nothing to show progress against.
    const std::uint32_t pos = length == 0 ? 0 : static_cast<std::uint32_t>(wParam) * 100u / length;
    m_Progress->SetValue(static_cast<int>(std::min<std::uint32_t>(pos, 100)));
    UpdateData(false);
    return 1;
}

void CAmbrel_NoskDlg::ApplyStoppedState() {
    m_serving = false;
    m_edFilePath->Enable();
    m_btnFile->Enable();
    UpdateSendButton();
    m_btnStop->Disable();
    KeepFocusLive();
}

void CAmbrel_NoskDlg::OnBnClickedStop() {
    if (m_opening) {
        CancelOpening();
        return;
    }
    m_Comm.Close();
    SetStatus(wxEmptyString);
    ApplyStoppedState();
}

void CAmbrel_NoskDlg::OnBnClickedClose() {
    TransferDataFromWindow();
    EndWith(wxID_OK);
}

void CAmbrel_NoskDlg::EndWith(int code) {
    // An opening under way is of no use any more; it ends with the dialog,
    // as a stop of our own, told to nobody.
    if (m_opening) {
        m_openingStopped = true;
        m_opener.request_stop();
    }
    // The port stays open until the dialog itself goes (see the destructor).
    if (IsModal()) {
        EndModal(code);
        return;
    }
    SetReturnCode(code);
    Hide();
}

void CAmbrel_NoskDlg::OnDeviceLost(const serial::DeviceStatus& status) {
    if (m_opening) {
        // Lost before the opening was taken in: told once it is.
        m_lostWhileOpening = status;
        return;
    }
    if (!m_serving) return;
    m_Comm.Close();
    SetStatus(wxEmptyString);
    ApplyStoppedState();
    // A USB adapter plugged in again often comes back under another name:
    // list the ports anew and let the user pick or type it. (After Stop the
    // port stays as chosen.)
    RefreshPorts();
    m_cbPort->Enable();
    ShowMessage(DeviceLostText(m_servedPort, m_servedDevice, status));
}

void CAmbrel_NoskDlg::RefreshPorts() {
    const int sel = m_cbPort->GetSelection();
    const wxString value = m_cbPort->GetValue();
    m_cbPort->Set(PortChoices(m_foundPorts = m_listPorts()));
    // COM1 to COM9 keep their places; anything else is kept as text.
    if (sel >= 0 && sel < kComEntries)
        m_cbPort->SetSelection(sel);
    else
        m_cbPort->SetValue(value);
    UpdatePortToolTip();
}

int CAmbrel_NoskDlg::LoadFileImage(const wxString& path) { return m_port.Service().LoadFileImage(path.utf8_string()); }

int CAmbrel_NoskDlg::EncodeTimeStamp(std::uint8_t* out) { return nosk::EncodeTimeStamp(out); }

int CAmbrel_NoskDlg::OnRxFrame(std::uintptr_t wParam, std::intptr_t) {
    return m_port.Service().OnRxFrame(m_Comm.m_RxData.data(), wParam);
}

// On the watcher's thread from here on: nothing here may wait for the window.

CAmbrel_NoskDlg::FailedReply CAmbrel_NoskDlg::ReplyTo(std::span<const std::uint8_t> frame) {
    FailedReply reply;
    if (frame.size() < protocol::BLOCK_FRAME_LEN) return reply;
    reply.command = frame[1];
    switch (reply.command) {
        case protocol::REQ_BLOCK: {
            const auto block = protocol::DecodeBlockRequest(frame.first<protocol::BLOCK_FRAME_LEN>());
            reply.offset = block.offset;
            reply.length = block.length;
            break;
        }
        case protocol::REQ_TIME: reply.length = protocol::TIME_REPLY_LEN; break;
        default: reply.length = protocol::LINK_REPLY_LEN; break;
    }
    return reply;
}

ServedPort::Events CAmbrel_NoskDlg::PortEvents() {
    ServedPort::Events events;
    events.progress = [this](std::uint32_t position) { Progress(position); };
    events.lost = [this](const serial::DeviceStatus& status) {
        CallAfter([this, status, session = m_session.load()] {
            if (session == m_session) OnDeviceLost(status);
        });
    };
    events.writeError = [this](const serial::DeviceStatus& status) {
        // Writes happen only while a frame is answered, and the frame stays
        // in the channel until its answer is done.
        const FailedReply reply = ReplyTo(m_Comm.m_RxData);
        CallAfter([this, status, reply, session = m_session.load()] {
            // One box at a time: a device that keeps retrying must not
            // stack them up.
            if (!m_serving || session != m_session || m_errorShowing) return;
            m_errorShowing = true;
            ShowMessage(WriteErrorText(reply, status));
            m_errorShowing = false;
        });
    };
    return events;
}

void CAmbrel_NoskDlg::Progress(std::uint32_t position) {
    // On a fast link blocks come faster than the window can draw: keep one
    // update queued at a time, carrying the latest position.
    m_latestProgress = position;
    if (m_progressPending.exchange(true)) return;
    CallAfter([this] {
        m_progressPending = false;
        OnTxProgress(m_latestProgress, 0);
    });
}

}  // namespace nosk
