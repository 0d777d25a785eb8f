// The protocol core built and run with nothing but the standard library: a driver loop around a device
// that acknowledges every request at once. Compiled by plaincore.cmake with only iap/core on the include
// path, so that any Qt that crept into the core fails the build.

#include "iapsession.h"

#include <cstdio>
#include <string>

int main()
{
    const std::string image = "abc";
    IapSession session(reinterpret_cast<const std::uint8_t *>(image.data()), image.size());
    std::string wire;
    std::string progress;
    const std::uint8_t ack[] = {0x12, 0x10};
    int writes = 0;
    bool answered = true; // the requests sent so far have their acknowledgement
    std::int64_t now = 0;
    for (;;) {
        const IapAction &a = session.next(now);
        switch (a.kind) {
        case IapAction::Kind::Write:
            wire.append(reinterpret_cast<const char *>(a.data), a.size);
            // Three commands, then frames of three pieces each: a request is complete with a command or
            // with the third piece of a frame.
            ++writes;
            answered = !(writes <= 3 || (writes - 3) % 3 == 0);
            break;
        case IapAction::Kind::Wait:
            if (!answered) {
                session.received(ack, sizeof ack);
                answered = true;
            } else {
                now = a.deadlineMs;
            }
            break;
        case IapAction::Kind::HandOver:
            wire.append(reinterpret_cast<const char *>(a.data), a.size);
            session.handedOver(true);
            break;
        case IapAction::Kind::Progress:
            progress += std::to_string(a.value) + " ";
            break;
        case IapAction::Kind::Note:
            break;
        case IapAction::Kind::Done: {
            const std::string expected = std::string("iap_clear_flag\r\nerase\r\niap_down_00001\r\n\x03"
                                                     "abc\x60iap_jump_app\r\n");
            if (a.value != 0 || wire != expected || progress != "15 100 " || now != 0) {
                std::fprintf(stderr, "status %d, progress %s, %lld ms, wire:\n%s\n", a.value,
                             progress.c_str(), static_cast<long long>(now), wire.c_str());
                return 1;
            }
            std::puts("the core alone flashed 3 bytes");
            return 0;
        }
        }
    }
}
