#pragma once

#include <cstddef>
#include <string>

// A host with nothing but the protocol: plain write() and read() on the device file, the reference that
// the real host is measured against. Plain C++ and POSIX, so that it also makes a program without Qt
// (vpod-bench-rawhost) whose whole process can be timed beside the shipped one.
class RawHost
{
public:
    enum class Waiting
    {
        Blocking, // read() blocks until the reply is there: the floor
        Polling,  // poll() with the reply time-out, then read(): the floor of a host that gives up on a
                  // silent device
        Sleeping  // looks at the port every 500 us, sleeping in between
    };

    explicit RawHost(Waiting waiting) : m_waiting(waiting) {}
    ~RawHost();
    RawHost(const RawHost &) = delete;
    RawHost &operator=(const RawHost &) = delete;

    bool open(const std::string &path);
    // The whole exchange; true when every reply was an acknowledgement.
    bool upload(const char *image, std::size_t size);

private:
    bool writeAll(const char *data, std::size_t size);
    bool readAck();

    Waiting m_waiting;
    int m_fd = -1;
};
