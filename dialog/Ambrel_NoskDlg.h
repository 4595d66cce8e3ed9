// The main window: port list, file choice, Send, Stop, Close and the
// progress bar. Requests from the device are answered on the channel's
// watcher thread, so the window stays responsive during long replies; only
// progress and errors come over to the window's thread, never waited for.
#pragma once

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/icon.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ports/console_guard.h"
#include "ports/port_list.h"
#include "base/status.h"
#include "service/served_port.h"

namespace nosk {

enum : int {
    IDD_MAIN = 102,
    IDC_PORT = 1000,
    IDC_FILE_PATH = 1001,
    IDC_FILE = 1002,
    IDC_PROGRESS = 1003,
    IDC_SEND = 1004,
    IDC_STOP = 1005,
    IDC_CLOSE = 1006,
    IDC_STATUS = 1007,
    IDM_ABOUT = 0x10,
};

class CAmbrel_NoskDlg : public wxDialog {
    // First, so that the channel and the counters below can refer to it.
    ServedPort m_port;

public:
    explicit CAmbrel_NoskDlg(wxWindow* parent = nullptr);
    ~CAmbrel_NoskDlg() override;

    // Where the system tells which port is its console: the command's roots
    // ("/sys" and "/dev", or NOSK_SYS_ROOT and NOSK_DEV_ROOT), unless a test
    // gives a tree of its own. Lists the ports anew.
    void SetSystemRoots(std::string sysRoot, std::string devRoot);

    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;

    // Handlers, public so that tests can drive them as a click would.
    void OnBnClickedFile();
    void OnBnClickedSend();
    void OnBnClickedStop();
    void OnBnClickedClose();
    int OnTxProgress(std::uintptr_t wParam, std::intptr_t lParam);
    void OnSysCommand(unsigned nID);

    // The request service's operations, as the dialog offers them.
    int LoadFileImage(const wxString& path);
    // Not called by the dialog: time replies are encoded by the service. Kept
    // because the encoder is known by this name as the dialog's operation.
    static int EncodeTimeStamp(std::uint8_t* out);
    // Answers the frame in m_Comm.m_RxData, as the port's binding does for
    // every frame from the watcher.
    int OnRxFrame(std::uintptr_t wParam, std::intptr_t lParam);

    // The caption of message boxes: the program file's base name.
    static wxString AppName();
    // The box shown when the port does not open: the fixed first line, then
    // why, in the user's terms. `port` is the name as the user chose it (a
    // list entry or what was typed), `device` the name handed to the channel;
    // `found` the ports the list offers after COM1 to COM9, for a COM5 to
    // COM9 picked where the adapter of that number was meant.
    static wxString PortErrorText(const wxString& port, const std::string& device,
                                  const serial::DeviceStatus& status,
                                  const std::vector<serial::PortInfo>& found = {});
    // How a port found here is listed: by its own name, the console's marked.
    static wxString FoundPortEntry(const serial::PortInfo& port);
    // The box shown when the chosen port is the system console's.
    static wxString ConsolePortText(const wxString& port, const std::string& device);
    // The box shown when the device went away or its line failed while
    // served; `port` and `device` as for PortErrorText.
    static wxString DeviceLostText(const wxString& port, const std::string& device,
                                   const serial::DeviceStatus& status);
    // A reply that did not go out: to which request, and how long it was.
    struct FailedReply {
        std::uint8_t command = 0;  // protocol::REQ_*
        std::uint32_t offset = 0;  // block replies only
        std::uint32_t length = 0;
    };
    // The "ERROR" box: the fixed first line, then which reply and why.
    static wxString WriteErrorText(const FailedReply& reply, const serial::DeviceStatus& status);

    wxIcon m_hMainIcon;
    wxComboBox* m_cbPort = nullptr;
    // Where the port box's list comes from after COM1 to COM9; tests give
    // their own.
    std::function<std::vector<serial::PortInfo>()> m_listPorts = [this] {
        return serial::ListSerialPorts(m_sysRoot, m_devRoot);
    };
    // What the list showed last after COM1 to COM9, entry for entry.
    std::vector<serial::PortInfo> m_foundPorts;
    wxString m_strFilePath;
    wxTextCtrl* m_edFilePath = nullptr;
    wxButton* m_btnFile = nullptr;
    wxButton* m_btnSend = nullptr;
    CComm& m_Comm;
    wxButton* m_btnStop = nullptr;
    wxButton* m_btnClose = nullptr;
    std::atomic<std::uint32_t>& m_dwFileLength;
    std::atomic<std::uint32_t>& m_dwSentPos;
    wxGauge* m_Progress = nullptr;
    // What the dialog is doing when that takes a while (a network port
    // connecting); empty otherwise.
    wxStaticText* m_status = nullptr;
    // Where the window manager gives programs no window menu: the way to
    // the About box. Null where the system menu has the entry.
    wxButton* m_btnAbout = nullptr;

    // A network port is being opened on the worker.
    bool IsOpening() const { return m_opening; }

private:
    void OnInitDialog();
    void CreateControls();
    void OnContextMenu(wxContextMenuEvent& event);
    void OnCharHook(wxKeyEvent& event);
    // Ends the dialog, modal or not, with `code` as its result.
    void EndWith(int code);
    // Send is offered while the path field holds a name and nothing is served.
    void UpdateSendButton();
    // The window size the Open dialog may take: a 1024x768 screen, or less
    // where the screen is smaller.
    wxSize OpenDialogLimit() const;
    void OnDeviceLost(const serial::DeviceStatus& status);
    // Shows the port box's whole text as its tooltip when the box is too
    // narrow for it.
    void UpdatePortToolTip();
    // Lists the ports anew, keeping what the port box shows.
    void RefreshPorts();
    void ShowMessage(const wxString& text);
    void ApplyStoppedState();
    // Send, File, the path and the port list greyed, Stop live.
    void LockWhileSending();
    void ApplyServingState();
    // A button disabled under the keyboard focus takes no keys, Escape
    // included: the focus goes on to a control that does.
    void KeepFocusLive();
    void SetStatus(const wxString& text);
    // A network port opens on the worker, so that a far end that is slow to
    // answer holds up neither the window nor Stop and Close.
    void StartOpening(const wxString& port, const std::string& device);
    void OnOpened(unsigned session, int opened, const serial::DeviceStatus& status);
    void CancelOpening();
    bool UpdateData(bool saveAndValidate);

    // The reply the request frame in `frame` asks for.
    static FailedReply ReplyTo(std::span<const std::uint8_t> frame);

    // On the watcher's thread: these only queue work for the window.
    ServedPort::Events PortEvents();
    void Progress(std::uint32_t position);

    bool m_serving = false;
    std::string m_sysRoot = serial::SysRoot();
    std::string m_devRoot = serial::DevRoot();
    // The worker opening a network port, while m_opening; the port chosen
    // and a loss told before the opening was taken in.
    std::jthread m_opener;
    bool m_opening = false;
    bool m_openingStopped = false;
    std::optional<serial::DeviceStatus> m_lostWhileOpening;
    // The port being served, as the user chose it and as handed to the
    // channel: for the message when it goes away.
    wxString m_servedPort;
    std::string m_servedDevice;
    // Each Send starts a session; news from the watcher of an earlier one is
    // stale and ignored.
    std::atomic<unsigned> m_session{0};
    bool m_errorShowing = false;
    std::atomic<std::uint32_t> m_latestProgress{0};
    std::atomic<bool> m_progressPending{false};
};

}  // namespace nosk
