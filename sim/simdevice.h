#pragma once

#include "simpolicy.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// A simulated flight controller: the IAP bootloader on the master side of a pseudo-terminal (or on a tty
// it is given, SimOptions::device). The host opens devicePath() as it would open the real USB virtual COM
// port. How it answers what the protocol
// leaves open (bad checksums, unknown lines, oversize counts, ...) is told in simengine.h and in
// `vpod-sim --help`. A hang-up waits (a second at most) for the host to read the replies that left
// before it, since closing the pseudo-terminal would discard them. Unix only: elsewhere start() fails.
struct SimOptions
{
    using Step = SimStep;
    enum class FaultKind
    {
        WrongAck,         // not taken; replies 0x12 0x11
        HalfAck,          // not taken; replies 0x12 only
        NoReply,          // not taken; replies nothing
        Split,            // taken; 0x12 at once, 0x10 half the host's time-out later
        HalfLate,         // taken; 0x12 at once, 0x10 half a second after the host's time-out
        Late,             // taken; the whole answer half a second after the host's time-out
        Extra,            // taken; the answer, then a second acknowledgement right behind it
        HangUp,           // not taken; the line goes at once
        HangUpAfterAnswer // taken; the answer, then the line goes (on the last block: before the jump)
    };
    struct Fault
    {
        Step step = Step::Block;
        int block = 1; // 1-based; for Step::Block only
        int times = 1; // how many requests of that step or block meet it (counted over attempts)
        FaultKind kind = FaultKind::NoReply;
    };

    int eraseMs = 0;            // time the erase takes before its acknowledgement
    int latencyMs = 0;          // delay before every reply
    int baud = 0;               // emulated wire speed in both directions; 0 = instant
    qint64 flashSize = 1 << 20; // bytes of simulated flash
    QList<Fault> faults;
    int hangupAtBlock = 0; // 1-based; close the line when this block's frame arrives; 0 = never
    int sessions = 1;      // uploads to serve before stopping; 0 = unlimited
    // Bytes already on the line when the host opens it (a banner, the rest of an earlier session): put there
    // as the device starts, before any host can have opened the line. SimDevice only.
    QByteArray strayBytes;
    // SimDevice only: serve this tty (a USB gadget's /dev/ttyGS0, say) raw at 115200 8N1 instead of a
    // pseudo-terminal of its own. When the line goes away (the gadget unplugged) the device waits for it
    // to come back and serves it afresh, as a flight controller starts again when plugged in.
    QString device;
    // SimDevice with `device` only: a hang-up writes an empty line to this file, the gadget's UDC in
    // configfs, which unplugs the gadget; the replies sent before it are on their way out first.
    QString unplugFile;

    // When set, decides every request instead of faults and hangupAtBlock (see faultPolicy()).
    SimPolicy policy;

    // Whether received() keeps what the host sent; a long-running device may drop it to bound memory.
    bool keepReceived = true;

    // Optional: receives one line per command, block, fault and session as the device handles them.
    // Called in the serving thread.
    std::function<void(const QString &)> log;
};

// The policy of options.faults and options.hangupAtBlock: the hang-up first, then the first fault of the
// request's step (and block) with uses left; else the answer on time. Each use counts down, over the
// whole life of the device. Each call makes a policy with counts of its own.
SimPolicy faultPolicy(const SimOptions &options);
// "wrong", "half", "noreply", "split", "halflate", "late", "extra", "hangup", "hangup-after": the names
// vpod-sim's --fault takes.
const char *faultKindName(SimOptions::FaultKind kind);
// Every fault kind, in the order of its declaration.
const QList<SimOptions::FaultKind> &faultKinds();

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

    // The device closed the line as a hang-up fault (or SimOptions::hangupAtBlock) asked.
    bool hungUp() const;
    // Between start() and the end of serving (stop(), hang-up, the last session, a line failure).
    bool isServing() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
