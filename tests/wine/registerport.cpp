// Registers a serial port device the way a USB serial driver does, for detection tests under Wine, where
// no driver installs one: a device of the Ports class with a hardware id, its friendly name, the COM port
// interface and the port name.
//
//   vpod-register-port add COMn [KIND [SERIAL]]   replaces any earlier registration of COMn
//   vpod-register-port remove COMn
//
// KIND: "st" (the default), the flight controller under ST's driver, "STM32 Virtual ComPort" 0483:5740;
// "inbox", the flight controller under Windows' own driver, "USB Serial Device" 0483:5740; "stlink", an
// ST-Link debugger's port, "STMicroelectronics STLink Virtual COM Port" 0483:374B. With SERIAL the
// device's instance id carries that USB serial number, as Windows makes it for a device that has one.

#include <windows.h>

// Defines the GUIDs that devguid.h declares, and the one below.
#include <initguid.h>

#include <devguid.h>
#include <setupapi.h>

// The COM port interface (ntddser.h, which needs the driver kit's types).
DEFINE_GUID(GUID_DEVINTERFACE_COMPORT, 0x86e0d1e0, 0x8089, 0x11d0, 0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f,
            0x73);

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

bool setText(HDEVINFO set, SP_DEVINFO_DATA &device, DWORD property, const std::wstring &text,
             bool list = false)
{
    // A list (REG_MULTI_SZ) ends in a second terminator.
    std::wstring value = text;
    value.push_back(L'\0');
    if (list)
        value.push_back(L'\0');
    return SetupDiSetDeviceRegistryPropertyW(set, &device, property,
                                             reinterpret_cast<const BYTE *>(value.data()),
                                             DWORD(value.size() * sizeof(wchar_t)));
}

std::wstring portNameOf(HDEVINFO set, SP_DEVINFO_DATA &device)
{
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return {};
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    const LONG status =
        RegQueryValueExW(key, L"PortName", nullptr, nullptr, reinterpret_cast<BYTE *>(name), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::wstring(name) : std::wstring();
}

int removePort(const std::wstring &port)
{
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE)
        return 1;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    int failures = 0;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        if (_wcsicmp(portNameOf(set, device).c_str(), port.c_str()) != 0)
            continue;
        if (SetupDiRemoveDevice(set, &device))
            --index; // the list closes up behind a removed device
        else
            ++failures;
    }
    SetupDiDestroyDeviceInfoList(set);
    return failures;
}

struct Kind
{
    const wchar_t *name;
    const wchar_t *description;
    const wchar_t *manufacturer;
    const wchar_t *hardwareId; // the most precise of the list, as the bus driver reports it
    const wchar_t *usbId;      // the part of the instance id before the serial number
};

const Kind Kinds[] = {
    {L"st", L"STM32 Virtual ComPort", L"STMicroelectronics", L"USB\\VID_0483&PID_5740&REV_0200",
     L"USB\\VID_0483&PID_5740"},
    {L"inbox", L"USB Serial Device", L"Microsoft", L"USB\\VID_0483&PID_5740&REV_0200",
     L"USB\\VID_0483&PID_5740"},
    {L"stlink", L"STMicroelectronics STLink Virtual COM Port", L"STMicroelectronics",
     L"USB\\VID_0483&PID_374B&REV_0100&MI_02", L"USB\\VID_0483&PID_374B&MI_02"},
};

int addPort(const std::wstring &port, const Kind &kind, const std::wstring &serial)
{
    removePort(port);
    HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
    if (set == INVALID_HANDLE_VALUE)
        return 1;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    const std::wstring description = kind.description;
    const std::wstring instanceId = serial.empty() ? L"PORTS" : std::wstring(kind.usbId) + L"\\" + serial;
    bool ok = SetupDiCreateDeviceInfoW(set, instanceId.c_str(), &GUID_DEVCLASS_PORTS, description.c_str(),
                                       nullptr, serial.empty() ? DICD_GENERATE_ID : 0, &device) &&
              SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr);
    ok = ok && setText(set, device, SPDRP_HARDWAREID, kind.hardwareId, true) &&
         setText(set, device, SPDRP_DEVICEDESC, description) &&
         setText(set, device, SPDRP_MFG, kind.manufacturer) &&
         setText(set, device, SPDRP_FRIENDLYNAME, description + L" (" + port + L")");
    if (ok) {
        HKEY key = SetupDiCreateDevRegKeyW(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
        ok = key != INVALID_HANDLE_VALUE &&
             RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE *>(port.c_str()),
                            DWORD((port.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        if (key != INVALID_HANDLE_VALUE)
            RegCloseKey(key);
    }
    ok = ok && SetupDiCreateDeviceInterfaceW(set, &device, &GUID_DEVINTERFACE_COMPORT, nullptr, 0, nullptr);
    if (!ok)
        std::fprintf(stderr, "vpod-register-port: cannot register %ls: error %lu\n", port.c_str(),
                     GetLastError());
    SetupDiDestroyDeviceInfoList(set);
    return ok ? 0 : 1;
}

const Kind *kindNamed(const wchar_t *name)
{
    for (const Kind &kind : Kinds) {
        if (std::wcscmp(kind.name, name) == 0)
            return &kind;
    }
    return nullptr;
}

} // namespace

int wmain(int argc, wchar_t *argv[])
{
    if (argc >= 3 && argc <= 5 && std::wcscmp(argv[1], L"add") == 0) {
        const Kind *kind = kindNamed(argc >= 4 ? argv[3] : L"st");
        if (kind)
            return addPort(argv[2], *kind, argc == 5 ? argv[4] : L"");
    }
    if (argc == 3 && std::wcscmp(argv[1], L"remove") == 0)
        return removePort(argv[2]) == 0 ? 0 : 1;
    std::fprintf(stderr, "usage: vpod-register-port add COMn [st|inbox|stlink [SERIAL]] | remove COMn\n");
    return 2;
}
