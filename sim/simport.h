#pragma once

#include "iapport.h"
#include "simline.h"

#include <QByteArray>
#include <QStringList>

// The simulated line (SimLine) behind an IapPort, as a blocking port behaves: only a wait brings reply
// bytes in (bytesAvailable() counts what has arrived, like a real port), and waiting moves the clock to
// the next reply byte that is due, or to the end of the wait, never further. Once the device has hung
// up, writes fail (-1), waits end with LinkLost and sendQueued() is false; the bytes that had arrived
// before can still be read.
class SimPort final : public IapPort, public SimLine
{
public:
    explicit SimPort(VirtualClock *clock, const SimOptions &options = SimOptions());

    // Bytes waiting in the input before the host says anything.
    void preload(const QByteArray &bytes) { m_input += bytes; }
    // The nth write call (counted from 0) takes only `taken` bytes.
    void shortWrite(int call, qint64 taken);
    // From the nth write call (counted from 0) on, bytes stay queued as before a device that takes no
    // more: sendQueued() fails, dropQueued() drops them, answering partly, and release() hands what is
    // still queued to the device, as closing a real port drains it.
    void stallFrom(int call, bool partly);
    void release();

    qint64 write(const char *data, qint64 size) override;
    bool flush() override;
    qint64 bytesAvailable() override { return m_input.size(); }
    qint64 read(char *data, qint64 maxSize) override;
    Wait waitForReadyRead(int msecs) override;
    bool sendQueued(int msecs) override;
    bool dropQueued() override;
    QString linkErrorText() const override { return QStringLiteral("device unplugged"); }

    // Every write call and flush, in order: "w<size>" or "f", also those that failed.
    QStringList calls() const { return m_calls; }

private:
    QStringList m_calls;
    int m_writeCalls = 0;
    int m_shortCall = -1;
    qint64 m_shortTaken = 0;
    int m_stallCall = -1;
    bool m_stallPartly = false;
    QByteArray m_stalled;
    QByteArray m_input;
    int m_waitsOnDeadLine = 0; // since the last write
};
