#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// A simulated flight controller: the IAP bootloader on the master side of a pseudo-terminal. The host
// opens devicePath() as it would open the real USB virtual COM port. How it answers what the protocol
// leaves open (bad checksums, unknown lines, oversize counts, ...) is told in simengine.h and in
// `vpod-sim --help`. Unix only: elsewhere start() fails.
struct SimOptions
{
    enum class Step { ClearFlag, Erase, Announce, Block, Jump };
    enum class FaultKind {
        WrongAck, // replies 0x12 0x11
        HalfAck,  // replies 0x12 only
        NoReply   // replies nothing
    };
    struct Fault
    {
        Step step = Step::Block;
        int block = 1;  // 1-based; for Step::Block only
        int times = 1;  // how many replies of that step or block go wrong (counted over attempts)
        FaultKind kind = FaultKind::NoReply;
    };

    int eraseMs = 0;            // time the erase takes before its acknowledgement
    int latencyMs = 0;          // delay before every reply
    int baud = 0;               // emulated wire speed in both directions; 0 = instant
    qint64 flashSize = 1 << 20; // bytes of simulated flash
    QList<Fault> faults;
    int hangupAtBlock = 0;      // 1-based; close the line when this block's frame arrives; 0 = never
    int sessions = 1;           // uploads to serve before stopping; 0 = unlimited

    // Whether received() keeps what the host sent; a long-running device may drop it to bound memory.
    bool keepReceived = true;

    // Optional: receives one line per command, block, fault and session as the device handles them.
    // Called in the serving thread.
    std::function<void(const QString &)> log;
};

class SimDevice
{
public:
    explicit SimDevice(const SimOptions &options = SimOptions());
    ~SimDevice(); // stops serving and closes the pseudo-terminal

    SimDevice(const SimDevice &) = delete;
    SimDevice &operator=(const SimDevice &) = delete;

    // Opens the pseudo-terminal and starts serving in a thread of its own.
    bool start(QString *error = nullptr);
    // Stops serving and closes the pseudo-terminal: a host that has it open sees a hang-up.
    void stop();
    QString devicePath() const;

    // Uploads that ended with "iap_jump_app" after all announced blocks were taken.
    int completedSessions() const;
    // The image of the most recent completed upload (the announced blocks, in order).
    QByteArray writtenImage() const;
    // Everything the host sent, in order, since start (commands and frames as raw bytes); empty when
    // SimOptions::keepReceived is false.
    QByteArray received() const;
    // Blocks until completedSessions() >= n, the device hung up or stopped, or timeoutMs passed
    // (a negative timeoutMs waits without limit). True when completedSessions() >= n.
    bool waitForSessions(int n, int timeoutMs) const;

    // The device closed the line as SimOptions::hangupAtBlock asked.
    bool hungUp() const;
    // Between start() and the end of serving (stop(), hang-up, the last session, a line failure).
    bool isServing() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
