#pragma once

#include <QByteArray>
#include <QString>

// A host with nothing but the protocol: plain write() and read() on the device file, the reference that
// the real host is measured against.
class RawHost
{
public:
    enum class Waiting {
        Blocking, // read() blocks until the reply is there: the floor
        Sleeping  // looks at the port every 500 us, sleeping in between
    };

    explicit RawHost(Waiting waiting) : m_waiting(waiting) {}
    ~RawHost();

    bool open(const QString &path);
    // The whole exchange; true when every reply was an acknowledgement.
    bool upload(const QByteArray &image);

private:
    bool writeAll(const char *data, int size);
    bool readAck();

    Waiting m_waiting;
    int m_fd = -1;
};
