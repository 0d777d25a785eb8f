/*
 * Sends a firmware image down a serial line: three text commands, frames of up to 128 bytes, then
 * the jump. upload() drives it, passing bytes to writeAll() and stopping in readAck() after each
 * command and frame, so nothing goes out before the previous step is acknowledged. open() must
 * succeed first, as the others share its descriptor, which the destructor closes.
 */
#include "rawhost.h"

#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

RawHost::~RawHost()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawHost::open(const std::string &path)
{
    m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (m_fd < 0)
        return false;
    termios tio{};
    if (tcgetattr(m_fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    // read() waits without limit for at least one byte, which Blocking mode relies on.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // Unread input is dropped, or stale bytes could pass for the first acknowledgement.
    return tcsetattr(m_fd, TCSANOW, &tio) == 0 && tcflush(m_fd, TCIFLUSH) == 0;
}

bool RawHost::writeAll(const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool RawHost::readAck()
{
    char reply[2];
    std::size_t got = 0;
    // The two bytes may arrive in separate reads.
    while (got < 2) {
        if (m_waiting == Waiting::Sleeping) {
            int available = 0;
            while (ioctl(m_fd, FIONREAD, &available) == 0 && available == 0)
                ::usleep(500);
        } else if (m_waiting == Waiting::Polling) {
            pollfd wanted{m_fd, POLLIN, 0};
            if (::poll(&wanted, 1, 1000) != 1)
                return false;
        }
        const ssize_t n = ::read(m_fd, reply + got, 2 - got);
        if (n <= 0)
            return false;
        got += std::size_t(n);
    }
    return reply[0] == 0x12 && reply[1] == 0x10;
}

bool RawHost::upload(const char *image, std::size_t size)
{
    // Rounds up: 129 bytes give (129 + 127) / 128 = 2 blocks, the second carrying one byte.
    const std::size_t blocks = (size + 127) / 128;
    char announce[32];
    std::snprintf(announce, sizeof announce, "iap_down_%05zu\r\n", blocks);
    for (const std::string &command :
         {std::string("iap_clear_flag\r\n"), std::string("erase\r\n"), std::string(announce)}) {
        if (!writeAll(command.data(), command.size()) || !readAck())
            return false;
    }
    for (std::size_t offset = 0; offset < size; offset += 128) {
        const std::size_t len = size - offset < 128 ? size - offset : 128;
        const char *data = image + offset;
        char checksum = 0;
        for (std::size_t i = 0; i < len; ++i)
            checksum ^= data[i];
        // The same three writes per frame as the protocol asks of every host.
        const char length = char(len);
        // A full frame's length, 128, goes out as byte 0x80 even where char is signed.
        if (!writeAll(&length, 1) || !writeAll(data, len) || !writeAll(&checksum, 1) || !readAck())
            return false;
    }
    // No reply is awaited, as the jump ends the session.
    return writeAll("iap_jump_app\r\n", 14);
}
