// vpod-bench-rawdevice: a device with nothing but the protocol, the counterpart of vpod-bench-rawhost. It
// opens a pseudo-terminal, prints its path as the first line, answers every command and every frame at
// once with the acknowledgement, and ends after the jump: exit status 0 when the session was whole (each
// frame's checksum right and as many frames as announced), 1 otherwise. Plain C++ and POSIX, no Qt: the
// device's own cost per block is as small as it gets, so that what a host costs shows in full.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char Ack[] = {0x12, 0x10};

bool answer(int master)
{
    return ::write(master, Ack, sizeof Ack) == ssize_t(sizeof Ack);
}

} // namespace

int main()
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("vpod-bench-rawdevice: pseudo-terminal");
        return 1;
    }
    const char *name = ::ptsname(master);
    // Its own end held open and raw, so that the line lives while the host comes and goes.
    const int slave = name ? ::open(name, O_RDWR | O_NOCTTY) : -1;
    termios tio{};
    if (slave < 0 || ::tcgetattr(slave, &tio) != 0) {
        std::perror("vpod-bench-rawdevice: slave");
        return 1;
    }
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    std::printf("%s\n", name);
    std::fflush(stdout);

    enum class Mode
    {
        Command,
        Length,
        Frame
    } mode = Mode::Command;
    std::string line;
    long blocks = 0;
    long framesLeft = 0;
    bool whole = true;
    int frameLength = 0;
    int frameHave = 0; // data bytes and checksum taken of the frame under way
    unsigned char sum = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            return 1;
        for (ssize_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(buffer[i]);
            switch (mode) {
            case Mode::Command:
                if (c != '\n') {
                    line += char(c);
                    break;
                }
                if (line == "iap_jump_app\r")
                    return whole && framesLeft == 0 && blocks > 0 ? 0 : 1;
                if (line.compare(0, 9, "iap_down_") == 0) {
                    blocks = std::strtol(line.c_str() + 9, nullptr, 10);
                    framesLeft = blocks;
                    mode = blocks > 0 ? Mode::Length : Mode::Command;
                }
                line.clear();
                if (!answer(master))
                    return 1;
                break;
            case Mode::Length:
                frameLength = c;
                frameHave = 0;
                sum = 0;
                mode = Mode::Frame;
                break;
            case Mode::Frame:
                if (frameHave++ < frameLength) {
                    sum ^= c;
                    break;
                }
                whole = whole && sum == c && frameLength > 0;
                mode = --framesLeft > 0 ? Mode::Length : Mode::Command;
                if (!answer(master))
                    return 1;
                break;
            }
        }
    }
}
