#pragma once

#include <QString>

struct UsbIds
{
    int vendorId = 0;
    int productId = 0;
};

// The USB vendor and product ids in a Windows hardware or instance id: "USB\VID_0483&PID_5740&REV_0200",
// "FTDIBUS\VID_0403+PID_6001+A1B2C3\0000". Zero for an id that names none (a built-in port, ACPI\PNP0501).
UsbIds usbIdsFromHardwareId(const QString &hardwareId);

// The USB serial number in a Windows instance id: "USB\\VID_0483&PID_5740\\206B38A5484E" gives
// "206B38A5484E". Empty when the device reports none: Windows then makes up an instance with "&" in it
// ("5&2A3B4C5&0&1"), and that names the socket, not the device.
QString usbSerialFromInstanceId(const QString &instanceId);
