// The USB ids of the flight controller's port, for the page's port chooser (requestPort filters).
//
// PLUG-IN POINT for the shared table of USB ids: once it exists as plain C++, include it here and
// answer from it; these functions are the page's only source of ids.
#include <emscripten/emscripten.h>

#include <cstdint>

namespace {

struct UsbId
{
    std::uint16_t vendor;
    std::uint16_t product;
};

// ST's virtual COM port, as the flight controller's bootloader presents itself.
const UsbId kFlightControllers[] = {{0x0483, 0x5740}};

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE int vpod_usb_flight_controller_count()
{
    return int(sizeof kFlightControllers / sizeof kFlightControllers[0]);
}

EMSCRIPTEN_KEEPALIVE int vpod_usb_flight_controller_vendor(int index)
{
    return kFlightControllers[index].vendor;
}

EMSCRIPTEN_KEEPALIVE int vpod_usb_flight_controller_product(int index)
{
    return kFlightControllers[index].product;
}

} // extern "C"
