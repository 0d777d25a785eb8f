#include "rawhost.h"

#include <QThread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

RawHost::~RawHost()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawHost::open(const QString &path)
{
    m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    if (m_fd < 0)
        return false;
    termios tio{};
    if (tcgetattr(m_fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return tcsetattr(m_fd, TCSANOW, &tio) == 0 && tcflush(m_fd, TCIFLUSH) == 0;
}

bool RawHost::writeAll(const char *data, int size)
{
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size_t(size));
        if (n <= 0)
            return false;
        data += n;
        size -= int(n);
    }
    return true;
}

bool RawHost::readAck()
{
    char reply[2];
    int got = 0;
    while (got < 2) {
        if (m_waiting == Waiting::Sleeping) {
            int available = 0;
            while (ioctl(m_fd, FIONREAD, &available) == 0 && available == 0)
                QThread::usleep(500);
        }
        const ssize_t n = ::read(m_fd, reply + got, size_t(2 - got));
        if (n <= 0)
            return false;
        got += int(n);
    }
    return reply[0] == 0x12 && reply[1] == 0x10;
}

bool RawHost::upload(const QByteArray &image)
{
    const int blocks = (image.size() + 127) / 128;
    const QByteArray announce = "iap_down_" + QByteArray::number(blocks).rightJustified(5, '0') + "\r\n";
    for (const QByteArray &command : {QByteArray("iap_clear_flag\r\n"), QByteArray("erase\r\n"), announce}) {
        if (!writeAll(command.constData(), command.size()) || !readAck())
            return false;
    }
    for (int offset = 0; offset < image.size(); offset += 128) {
        const int len = qMin(128, image.size() - offset);
        const char *data = image.constData() + offset;
        char checksum = 0;
        for (int i = 0; i < len; ++i)
            checksum ^= data[i];
        // The same three writes per frame as the protocol asks of every host.
        const char length = char(len);
        if (!writeAll(&length, 1) || !writeAll(data, len) || !writeAll(&checksum, 1) || !readAck())
            return false;
    }
    return writeAll("iap_jump_app\r\n", 14);
}
