// The USB ids that decide the flight controller's port, from the table every front end shares
// (serial/portrule.h), for the page: its port chooser's filters, and which port it may take.
#include "portrule.h"

#include <emscripten/emscripten.h>

#include <iterator>

extern "C" {

EMSCRIPTEN_KEEPALIVE int vpod_usb_flight_controller_count()
{
    return int(std::size(portrule::FlightControllerIds));
}

EMSCRIPTEN_KEEPALIVE int vpod_usb_flight_controller_vendor(int index)
{
    return portrule::FlightControllerIds[index].vendorId;
}

EMSCRIPTEN_KEEPALIVE int vpod_usb_flight_controller_product(int index)
{
    return portrule::FlightControllerIds[index].productId;
}

// A browser tells the page no port's name, so the rule's name mark cannot apply here; the ids decide.
EMSCRIPTEN_KEEPALIVE int vpod_usb_is_flight_controller(int vendorId, int productId)
{
    return portrule::isFlightControllerId(unsigned(vendorId), unsigned(productId)) ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE int vpod_usb_is_debugger(int vendorId, int productId)
{
    return portrule::isDebuggerId(unsigned(vendorId), unsigned(productId)) ? 1 : 0;
}

} // extern "C"
