// Serial ports as the system knows them: the Ports device class with each
// port's friendly name, or, where that says nothing, the registry's list of
// serial devices. Opens no port.
#include <windows.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwchar>

#include "ports/port_list.h"
#include "base/unique_handle_win32.h"

namespace nosk::serial {

namespace {

std::wstring RegistryString(HKEY key, const wchar_t* name) {
    std::array<wchar_t, 256> value{};
    DWORD size = sizeof value - sizeof(wchar_t), type = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return value.data();
}

// The FTDI driver keeps its latency timer beside PortName, in the device's
// "Device Parameters" (Enum\FTDIBUS\...); other drivers have none.
std::optional<unsigned> RegistryNumber(HKEY key, const wchar_t* name) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return std::nullopt;
    return static_cast<unsigned>(value);
}

std::wstring DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& data, DWORD property) {
    std::array<wchar_t, 256> value{};
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &data, property, nullptr, reinterpret_cast<BYTE*>(value.data()),
                                            sizeof value - sizeof(wchar_t), nullptr))
        return {};
    return value.data();
}

// "COM12" sorts after "COM9".
bool ByNumber(const PortInfo& a, const PortInfo& b) {
    auto number = [](const std::string& name) {
        return name.rfind("COM", 0) == 0 ? std::atoi(name.c_str() + 3) : 1 << 20;
    };
    const int na = number(a.device), nb = number(b.device);
    return na != nb ? na < nb : a.device < b.device;
}

}  // namespace

std::vector<PortInfo> ListSerialPorts(const std::string&, const std::string&) {
    std::vector<PortInfo> ports;
    HDEVINFO set = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &data); ++i) {
            HKEY key = ::SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
            if (key == INVALID_HANDLE_VALUE) continue;
            const std::wstring name = RegistryString(key, L"PortName");
            const auto timer = RegistryNumber(key, L"LatencyTimer");
            ::RegCloseKey(key);
            // Printer ports share the class.
            if (name.rfind(L"COM", 0) != 0) continue;
            PortInfo info;
            info.latencyTimerMs = timer;
            info.device = Narrow(name);
            info.driver = Narrow(DeviceProperty(set, data, SPDRP_SERVICE));
            info.description = Narrow(DeviceProperty(set, data, SPDRP_FRIENDLYNAME));
            ports.push_back(info);
        }
        ::SetupDiDestroyDeviceInfoList(set);
    }
    if (ports.empty()) {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) ==
            ERROR_SUCCESS) {
            for (DWORD i = 0;; ++i) {
                std::array<wchar_t, 256> valueName{};
                std::array<wchar_t, 64> port{};
                DWORD nameSize = static_cast<DWORD>(valueName.size()), portSize = sizeof port - sizeof(wchar_t);
                DWORD type = 0;
                if (::RegEnumValueW(key, i, valueName.data(), &nameSize, nullptr, &type,
                                    reinterpret_cast<BYTE*>(port.data()), &portSize) != ERROR_SUCCESS)
                    break;
                if (type != REG_SZ) continue;
                PortInfo info;
                info.device = Narrow(port.data());
                info.driver = Narrow(valueName.data());  // \Device\Serial0
                ports.push_back(info);
            }
            ::RegCloseKey(key);
        }
    }
    std::sort(ports.begin(), ports.end(), ByNumber);
    return ports;
}

namespace {

// "USB\VID_0403&PID_6001\A50285BI": the USB device's instance ID ends with
// its serial number; Windows makes up one with '&' in it for a device that
// has none.
std::string SerialOfInstance(DEVINST instance) {
    for (int depth = 0; depth < 4; ++depth) {
        std::array<wchar_t, MAX_DEVICE_ID_LEN + 1> id{};
        if (::CM_Get_Device_IDW(instance, id.data(), MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
        const std::wstring text = id.data();
        if (text.size() > 4 && ::_wcsnicmp(text.c_str(), L"USB\\", 4) == 0) {
            const std::wstring last = text.substr(text.find_last_of(L'\\') + 1);
            return last.find(L'&') == std::wstring::npos ? Narrow(last) : std::string();
        }
        DEVINST parent = 0;
        if (::CM_Get_Parent(&parent, instance, 0) != CR_SUCCESS) return {};
        instance = parent;
    }
    return {};
}

}  // namespace

std::string UsbSerialNumber(const std::string& device, const std::string&) {
    std::string name = device;
    if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
    HDEVINFO set = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return {};
    std::string serial;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        HKEY key = ::SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        const std::string port = Narrow(RegistryString(key, L"PortName"));
        ::RegCloseKey(key);
        if (::_stricmp(port.c_str(), name.c_str()) != 0) continue;
        serial = SerialOfInstance(data.DevInst);
        break;
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return serial;
}

std::string PortNote(const PortInfo& port) {
    // Nothing here can change it for a serving: the user sets it once.
    if (port.latencyTimerMs && *port.latencyTimerMs > 1)
        return "latency timer " + std::to_string(*port.latencyTimerMs) +
               " ms (Device Manager: port settings, Advanced)";
    return {};
}

// The system console of Windows is no serial port.
std::vector<std::string> ConsoleDevices(const std::string&, const std::string&) { return {}; }

bool IsConsoleDevice(const std::string&, const std::string&, const std::string&) { return false; }

}  // namespace nosk::serial
