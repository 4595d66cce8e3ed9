// The machine's own line on Windows: a COM port, opened for overlapped I/O
// (line/overlapped_win32.h has the waits, reads and writes). What is the
// port's own: its settings in a DCB, its queue counts from the driver, its
// modem lines, and the two kinds of read its time-outs give.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "line/local_line.h"
#include "line/low_latency.h"
#include "line/overlapped_win32.h"

namespace nosk::serial {

namespace {

using win32::Code;
using win32::Fail;
using win32::FromError;

// "COM12" must be opened as "\\.\COM12"; a name in the device namespace
// already is one.
std::wstring DevicePath(const std::string& name) {
    std::string path = name;
    if (path.rfind("\\\\.\\", 0) != 0 && path.rfind("COM", 0) == 0) path = "\\\\.\\" + path;
    return Widen(path);
}

class LocalLine final : public win32::OverlappedPort {
public:
    LocalLine() : OverlappedPort(Writes{}) {}

    DeviceStatus Configure(const LineSettings& settings) override;
    DeviceStatus Purge() override;
    DeviceStatus SetDtr(bool on) override { return Escape(on ? SETDTR : CLRDTR, "set DTR on " + Name()); }
    DeviceStatus SetRts(bool on) override { return Escape(on ? SETRTS : CLRRTS, "set RTS on " + Name()); }

private:
    void Begin() override {
        ::SetupComm(Handle(), 4096, 4096);
        SetReadKind(ReadKind::Queued);
        ::PurgeComm(Handle(), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    }

    // Queued input and output, from the driver.
    bool Count(Queues& queues, DWORD& error) const override {
        COMSTAT st{};
        DWORD flags = 0;
        if (!::ClearCommError(Handle(), &flags, &st)) {
            error = ::GetLastError();
            return false;
        }
        queues.in = st.cbInQue;
        queues.out = st.cbOutQue;
        return true;
    }

    // A port's reads come in two kinds, set by its time-outs: one returns
    // with what is queued (Queued), the other with the first byte to arrive
    // when none is queued (FirstByte). The wait for input is a Queued read
    // ahead: wine holds it until bytes come, and that is the whole wait
    // there. Windows ends it at once with nothing; from then on
    // (m_emptyReadsReturn) the wait reads the first byte to come, and reads
    // of queued bytes switch back. Wine sends every FirstByte read through
    // its server and a signal, even of queued bytes, and a change of kind
    // costs two calls into its server: there a port never changes kind.
    enum class ReadKind { Unset, Queued, FirstByte };
    bool SetReadKind(ReadKind kind) {
        if (kind == m_readKind) return true;
        COMMTIMEOUTS timeouts{};  // writes have no limit of the driver's: Write watches the line
        timeouts.ReadIntervalTimeout = MAXDWORD;
        if (kind == ReadKind::FirstByte) {
            timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
            timeouts.ReadTotalTimeoutConstant = MAXDWORD - 1;
        }
        if (!::SetCommTimeouts(Handle(), &timeouts)) {
            m_readKind = ReadKind::Unset;
            return false;
        }
        m_readKind = kind;
        return true;
    }

    bool WaitReads(DWORD& count, DWORD& error) override {
        const ReadKind kind = m_emptyReadsReturn ? ReadKind::FirstByte : ReadKind::Queued;
        if (!SetReadKind(kind)) {
            error = ::GetLastError();
            return false;
        }
        count = kind == ReadKind::FirstByte ? 1 : MAXDWORD;
        return true;
    }

    // Nothing came, and this driver says so at once: from now on the wait
    // reads the first byte to come. A driver that says so to that read too
    // cannot wait, and would spin.
    bool EndedAtOnce(DWORD n, DWORD& error) override {
        if (n > 0) return true;
        if (m_emptyReadsReturn) {
            error = ERROR_INVALID_FUNCTION;
            return false;
        }
        m_emptyReadsReturn = true;
        return true;
    }

    bool ReadsQueued(DWORD& error) override {
        if (SetReadKind(ReadKind::Queued)) return true;
        error = ::GetLastError();
        return false;
    }

    DeviceStatus Escape(DWORD function, const std::string& what) {
        if (::EscapeCommFunction(Handle(), function)) return DeviceStatus::Success();
        const DWORD e = ::GetLastError();
        // A line without modem control (a virtual port) has nothing to set.
        if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION) return DeviceStatus::Success();
        return FromError(e, what);
    }

    ReadKind m_readKind = ReadKind::Unset;
    bool m_emptyReadsReturn = false;
};

}  // namespace

DeviceStatus OpenLocalLine(const std::string& path, std::unique_ptr<Port>& out, Trace* trace) {
    const std::string what = "open " + path;
    UniqueHandle port;
    if (auto st = win32::OpenOverlapped(DevicePath(path), what, port); !st) return st;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port.Get(), &dcb)) return Fail(Code::NotASerialDevice, 0, what);
    if (auto st = win32::OverlappedPort::Make<LocalLine>(std::move(port), path, what, out); !st) return st;
    const LowLatency nothingToHold(-1, path, trace);  // only tells where the timer is
    return DeviceStatus::Success();
}

DeviceStatus AdoptLocalLine(int handle, const std::string& name, std::unique_ptr<Port>& out) {
    return win32::OverlappedPort::Adopt<LocalLine>(handle, name, out);
}

DeviceStatus LocalLine::Configure(const LineSettings& settings) {
    const std::string what = "configure " + Name();
    if (auto st = win32::CheckSettings(settings, what); !st) return st;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(Handle(), &dcb)) return FromError(::GetLastError(), what);
    dcb.BaudRate = settings.baudRate;
    dcb.ByteSize = settings.dataBits;
    dcb.Parity = static_cast<BYTE>(settings.parity);      // the codes are the DCB's
    dcb.StopBits = static_cast<BYTE>(settings.stopBits);  // likewise
    dcb.fBinary = TRUE;
    dcb.fParity = settings.parity != Parity::None;
    const bool dsr = Has(settings.flow, FlowControl::DtrDsr);
    const bool cts = Has(settings.flow, FlowControl::RtsCts);
    const bool xon = Has(settings.flow, FlowControl::XonXoff);
    dcb.fOutxDsrFlow = dsr;
    dcb.fDtrControl = dsr ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = cts;
    dcb.fRtsControl = cts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fOutX = xon;
    dcb.fInX = xon;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.fDsrSensitivity = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(Handle(), &dcb)) {
        const DWORD e = ::GetLastError();
        return Fail(win32::IsGone(e) ? Code::HungUp : Code::Unsupported, e,
                    what + ": the driver refused " + Describe(settings));
    }
    SetRate(settings.baudRate);
    return DeviceStatus::Success();
}

DeviceStatus LocalLine::Purge() {
    DropHeld();
    if (!::PurgeComm(Handle(), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
        return FromError(::GetLastError(), "purge " + Name());
    return DeviceStatus::Success();
}

}  // namespace nosk::serial
