#pragma once

// Which serial port is the flight controller's: the USB ids that decide it and the rule that takes one
// port from a listing. Plain C++17 without Qt, so that every front end shares it: the desktop programs
// through PortInfo (upgrade/portsource.h), the web page compiled to WebAssembly or as the filters it
// hands to the browser's port chooser.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace portrule {

struct UsbId
{
    std::uint16_t vendorId;
    std::uint16_t productId;
};

// The flight controller's bootloader enumerates as ST's virtual COM port. Windows' in-box driver names
// it "USB Serial Device (COMn)", so on a desk without ST's driver only this id finds it.
inline constexpr UsbId FlightControllerIds[] = {{0x0483, 0x5740}};

// ST-Link debuggers' virtual COM ports: ST's names ("STMicroelectronics STLink Virtual COM Port") hold
// "STM", but the bootloader's commands sent there go into the debugger's serial bridge.
inline constexpr UsbId DebuggerIds[] = {{0x0483, 0x374B}, {0x0483, 0x374E}, {0x0483, 0x374F},
                                        {0x0483, 0x3752}, {0x0483, 0x3753}, {0x0483, 0x3754}};

// The text the name rule looks for in a port's friendly name, case and all.
inline constexpr std::string_view NameMark = "STM";

template <std::size_t N> constexpr bool listed(const UsbId (&table)[N], unsigned vendorId, unsigned productId)
{
    for (const UsbId &id : table) {
        if (id.vendorId == vendorId && id.productId == productId)
            return true;
    }
    return false;
}

constexpr bool isFlightControllerId(unsigned vendorId, unsigned productId)
{
    return listed(FlightControllerIds, vendorId, productId);
}

constexpr bool isDebuggerId(unsigned vendorId, unsigned productId)
{
    return listed(DebuggerIds, vendorId, productId);
}

// Why a port is taken for the flight controller, or why not.
enum class Qualification
{
    Name,     // its friendly name holds "STM"
    UsbId,    // its USB id is the flight controller's, whatever its name
    Debugger, // its USB id is a debugger's: never taken, whatever its name
    No        // neither, or it has no port name to open
};

// friendlyName in UTF-8 (the mark is ASCII, so it is found in any UTF-8 text as it is); ids 0 when the
// system reports none.
constexpr Qualification qualify(bool hasPortName, std::string_view friendlyName, unsigned vendorId,
                                unsigned productId)
{
    if (isDebuggerId(vendorId, productId))
        return Qualification::Debugger;
    if (!hasPortName)
        return Qualification::No;
    if (friendlyName.find(NameMark) != std::string_view::npos)
        return Qualification::Name;
    if (isFlightControllerId(vendorId, productId))
        return Qualification::UsbId;
    return Qualification::No;
}

constexpr bool qualifies(Qualification q)
{
    return q == Qualification::Name || q == Qualification::UsbId;
}

// The word for it in listings ("name", "USB id", "debugger", "no").
constexpr std::string_view qualificationWord(Qualification q)
{
    switch (q) {
    case Qualification::Name:
        return "name";
    case Qualification::UsbId:
        return "USB id";
    case Qualification::Debugger:
        return "debugger";
    case Qualification::No:
        break;
    }
    return "no";
}

// The port the rule takes from a listing, in the listing's order: the first that qualifies by its name,
// else the first that qualifies by its id; last when none does. qualificationOf maps an element to its
// Qualification.
template <typename Iterator, typename QualificationOf>
Iterator choose(Iterator first, Iterator last, QualificationOf qualificationOf)
{
    Iterator byId = last;
    for (Iterator it = first; it != last; ++it) {
        const Qualification q = qualificationOf(*it);
        if (q == Qualification::Name)
            return it;
        if (q == Qualification::UsbId && byId == last)
            byId = it;
    }
    return byId;
}

} // namespace portrule
