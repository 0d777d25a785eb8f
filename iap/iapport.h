#pragma once

#include <QtGlobal>

// What the uploader needs of an open serial link to the bootloader. The platform layer implements it
// over a real port; tests implement it with a scripted device.
class IapPort
{
public:
    enum class Wait
    {
        Ready,
        TimedOut,
        LinkLost
    };

    virtual ~IapPort() = default;

    // Queues bytes for the device; returns how many were taken, -1 on failure.
    virtual qint64 write(const char *data, qint64 size) = 0;
    // Pushes queued bytes towards the device without blocking.
    virtual bool flush() = 0;
    virtual qint64 bytesAvailable() = 0;
    virtual qint64 read(char *data, qint64 maxSize) = 0;
    // Sends whatever is still queued, then blocks until a byte can be read, msecs run out or the link
    // fails. Never busy-waits. With msecs 0 it looks once at what the system holds, without waiting.
    virtual Wait waitForReadyRead(int msecs) = 0;
    // Hands everything still queued to the system, waiting at most msecs; false when the bytes cannot go
    // (a write error, the link lost, or msecs ran out).
    virtual bool sendQueued(int msecs) = 0;
    // Drops whatever is still queued for the device, here and in the system, so that closing the port
    // sends none of it. True when part of what was written since the device last answered had already
    // been handed to the system, and so may have reached the device before it was dropped.
    virtual bool dropQueued() = 0;
    // Why the link failed, for the user.
    virtual QString linkErrorText() const = 0;
};

// A monotonic millisecond clock: a change of the wall clock never moves it.
class IapClock
{
public:
    virtual ~IapClock() = default;
    virtual qint64 nowMs() const = 0;
};

// The clock of the machine, from the system's monotonic timer.
class SteadyClock final : public IapClock
{
public:
    qint64 nowMs() const override;
    static SteadyClock *instance();
};
