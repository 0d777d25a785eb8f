// The present serial ports on Windows, as Device Manager shows them, through SetupAPI.

#include "portinfo.h"
#include "usbids.h"

#include <QSet>

#include <windows.h>

// Defines the GUIDs that devguid.h declares, and the one below.
#include <initguid.h>

#include <devguid.h>
#include <setupapi.h>

// The COM port interface (ntddser.h, which needs the driver kit's types).
DEFINE_GUID(GUID_DEVINTERFACE_COMPORT, 0x86e0d1e0, 0x8089, 0x11d0, 0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f,
            0x73);

namespace {

QString registryText(HDEVINFO set, SP_DEVINFO_DATA &device, DWORD property)
{
    DWORD type = 0;
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
    if (size == 0)
        return QString();
    QByteArray buffer(int(size) + 2 * int(sizeof(wchar_t)), '\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                           reinterpret_cast<BYTE *>(buffer.data()), size, nullptr))
        return QString();
    // A list of strings (REG_MULTI_SZ) yields its first, which for hardware ids is the most precise.
    return QString::fromWCharArray(reinterpret_cast<const wchar_t *>(buffer.constData()));
}

QString portNameOf(HDEVINFO set, SP_DEVINFO_DATA &device)
{
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return QString();
    wchar_t name[256] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status =
        RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(name), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ ? QString::fromWCharArray(name) : QString();
}

QString instanceIdOf(HDEVINFO set, SP_DEVINFO_DATA &device)
{
    wchar_t id[512] = {};
    if (!SetupDiGetDeviceInstanceIdW(set, &device, id, DWORD(sizeof id / sizeof id[0] - 1), nullptr))
        return QString();
    return QString::fromWCharArray(id);
}

void collect(const GUID &guid, DWORD flags, QList<PortInfo> &ports, QSet<QString> &seen)
{
    HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, flags | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        const QString name = portNameOf(set, device);
        // The Ports class holds printer ports (LPTn) too.
        if (!name.startsWith(QLatin1String("COM"), Qt::CaseInsensitive) || seen.contains(name.toUpper()))
            continue;
        seen.insert(name.toUpper());

        PortInfo port;
        port.portName = name;
        // Device Manager's name already ends in " (COMn)"; a device without one is named the same way.
        port.friendlyName = registryText(set, device, SPDRP_FRIENDLYNAME);
        if (port.friendlyName.isEmpty())
            port.friendlyName = friendlyNameFor(registryText(set, device, SPDRP_DEVICEDESC),
                                                registryText(set, device, SPDRP_MFG), name);
        port.physName = registryText(set, device, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME);
        port.enumName = registryText(set, device, SPDRP_ENUMERATOR_NAME);
        const QString instanceId = instanceIdOf(set, device);
        UsbIds ids = usbIdsFromHardwareId(registryText(set, device, SPDRP_HARDWAREID));
        if (ids.vendorId == 0)
            ids = usbIdsFromHardwareId(instanceId);
        port.vendorId = ids.vendorId;
        port.productId = ids.productId;
        port.serialNumber = usbSerialFromInstanceId(instanceId);
        ports << port;
    }
    SetupDiDestroyDeviceInfoList(set);
}

} // namespace

QList<PortInfo> listSerialPorts()
{
    QList<PortInfo> ports;
    QSet<QString> seen;
    // Serial ports that register the COM port interface, and devices of the Ports class that may not
    // (some drivers do only one of the two).
    collect(GUID_DEVINTERFACE_COMPORT, DIGCF_DEVICEINTERFACE, ports, seen);
    collect(GUID_DEVCLASS_PORTS, 0, ports, seen);
    sortPorts(ports);
    return ports;
}
