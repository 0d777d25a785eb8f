// The shared port rule as the web page builds it: plain C++17, no Qt anywhere in the build of this test,
// so a Qt include slipping into portrule.h breaks it here first. The rule's rows over real listings are
// in tests/cli/tst_portlisting.cpp.

#include "portrule.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace {

// Counts failed expectations. expect() carries on after a failure, so one run can report several,
// and main() turns the count into the exit status.
int failures = 0;

void expect(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

struct Port
{
    std::string_view name;
    std::string_view friendlyName;
    unsigned vendorId;
    unsigned productId;
};

// Adapts a Port to portrule::qualify(), which is told only whether a name exists, not the name
// itself. choose() takes this same function to judge the ports of a listing.
portrule::Qualification qualificationOf(const Port &port)
{
    return portrule::qualify(!port.name.empty(), port.friendlyName, port.vendorId, port.productId);
}

} // namespace

int main()
{
    using portrule::Qualification;

    // These ids share vendor 0x0483 with the flight controller's 0x5740, so the vendor alone
    // cannot decide.
    for (unsigned product : {0x374Bu, 0x374Eu, 0x374Fu, 0x3752u, 0x3753u, 0x3754u}) {
        expect(portrule::isDebuggerId(0x0483, product), "every ST-Link id is a debugger's");
        expect(qualificationOf({"COM3", "STMicroelectronics STLink Virtual COM Port (COM3)", 0x0483,
                                product}) == Qualification::Debugger,
               "an ST-Link port is never taken, though its name holds STM");
    }
    expect(portrule::isFlightControllerId(0x0483, 0x5740),
           "ST's virtual COM port is the flight controller's");
    expect(!portrule::isFlightControllerId(0x0483, 0x5741) && !portrule::isFlightControllerId(0x0484, 0x5740),
           "a neighbouring id is not");
    expect(!portrule::isDebuggerId(0x0483, 0x5740), "the flight controller is no debugger");

    // Names arrive as UTF-8; the mark is found beside any other text.
    expect(qualificationOf({"COM5", "\xe8\x99\x9a\xe6\x8b\x9f STM32 (COM5)", 0, 0}) == Qualification::Name,
           "STM in a UTF-8 name");
    expect(qualificationOf({"COM5", "USB Serial Device (COM5)", 0x0483, 0x5740}) == Qualification::UsbId,
           "the in-box driver's name, the flight controller's id");
    // The friendly name and the id would each qualify this port; the empty name must outweigh
    // both.
    expect(qualificationOf({"", "STM32 Virtual ComPort", 0x0483, 0x5740}) == Qualification::No,
           "a port without a name cannot be opened");
    expect(portrule::qualificationWord(Qualification::UsbId) == "USB id" &&
               portrule::qualificationWord(Qualification::No) == "no",
           "the listing's words");

    // The best port stands last and a debugger first, so taking the first port, or the first
    // usable one, would fail.
    const std::vector<Port> listing{
        {"COM3", "STMicroelectronics STLink Virtual COM Port (COM3)", 0x0483, 0x374B},
        {"COM5", "USB Serial Device (COM5)", 0x0483, 0x5740},
        {"COM9", "STM32 Virtual ComPort (COM9)", 0x0483, 0x5740}};
    auto chosen = portrule::choose(listing.begin(), listing.end(), qualificationOf);
    expect(chosen != listing.end() && chosen->name == "COM9", "a name comes before an id");
    // The range ends before COM9. A miss would return begin() + 2, which is COM9 itself, so here
    // the name comparison is what catches it.
    chosen = portrule::choose(listing.begin(), listing.begin() + 2, qualificationOf);
    expect(chosen != listing.end() && chosen->name == "COM5", "else the id, past the debugger");
    // "None" is the end of the range passed in, not listing.end().
    expect(portrule::choose(listing.begin(), listing.begin() + 1, qualificationOf) == listing.begin() + 1,
           "a debugger alone: none");

    if (failures == 0)
        std::puts("PASS: portrule");
    return failures == 0 ? 0 : 1;
}
