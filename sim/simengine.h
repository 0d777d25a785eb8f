#pragma once

#include "simdevice.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <deque>

// The bootloader's side of the IAP protocol, free of any I/O: bytes in (with the time they were read),
// scheduled replies and actions out. Times are nanoseconds of one monotonic clock chosen by the caller.
//
// Inner behaviour (documented for users in `vpod-sim --help`, keep both in step):
// - Every request the device recognises (iap_clear_flag, erase, a well-formed iap_down_, iap_jump_app,
//   a complete frame) goes to the policy (simpolicy.h): SimOptions::policy, else faultPolicy() of the
//   options' faults and hang-up. A request that is not taken changes nothing; one that is taken is
//   carried out as below, with the protocol's own answer (ack or refusal) sent as the policy says.
// - A reply is due latencyMs after the byte that completes its command or frame (erase: eraseMs more),
//   plus what the policy adds; with a baud rate, received bytes take 10/baud s each on the wire (a chunk
//   read at t cannot have arrived before t + n*10/baud) and a reply is handed over once all its bytes
//   would have been sent. Replies leave in order: one that is late holds back those behind it.
// - A hang-up ends the input at once; the line closes when the request has arrived, or once the reply
//   has left. Replies not out by then never leave.
// - Command lines end with CR LF. Empty lines are ignored. An unknown or malformed line (no CR before
//   the LF, an iap_down_ with fewer than five digits or anything but digits, more than MaxLineLength
//   bytes) gets the wrong acknowledgement 0x12 0x11 and changes nothing; it is no request.
// - iap_clear_flag always starts a new session: also after noise on the same line (a line that ends
//   with iap_clear_flag CR LF), and in the middle of a block transfer when the text arrives where a
//   frame would start. An over-long line is answered once when it passes the limit. erase must come before
//   iap_down_ (else 0x12 0x11). A block count of 0 or whose image could exceed the flash gets 0x12 0x11 and
//   ends the session.
// - A frame with a wrong checksum, or a block other than the last with fewer than 128 bytes, gets
//   0x12 0x11; the same block is expected again. A length byte of 0 or above 128 gets 0x12 0x11 once,
//   then all input is dropped until the line has been quiet for ResyncQuietNs; then the same block is
//   expected again.
// - iap_jump_app, taken, completes the session when all announced blocks were taken; otherwise the
//   upload is dropped uncounted. Either way the device waits for a new session. A jump not taken leaves
//   the session as it was.
class SimEngine
{
public:
    struct Event
    {
        enum class Kind
        {
            Reply,     // hand bytes to the host
            Completed, // an upload completed; bytes = the written image
            HangUp     // close the line
        };
        Kind kind = Kind::Reply;
        qint64 due = 0;
        QByteArray bytes;
    };

    static constexpr int BlockSize = 128;
    static constexpr int MaxLineLength = 64;
    static constexpr qint64 ResyncQuietNs = 50 * 1000 * 1000;

    explicit SimEngine(const SimOptions &options);

    // Takes bytes the host sent, read from the line at nowNs.
    void receive(const char *data, int size, qint64 nowNs);
    // What is to happen, in order of due time (non-decreasing; events due together in the order made).
    std::deque<Event> &events() { return m_events; }
    // No more input is taken: a hang-up is due or the last session has completed.
    bool closed() const { return m_closed; }
    int completedSessions() const { return m_completed; }
    // The blocks taken in the session under way.
    const QByteArray &flash() const { return m_image; }

private:
    enum class Mode
    {
        Command,
        Frames,
        Discard
    };

    qint64 byteTime(int index) const { return m_chunkStart + qint64(index + 1) * m_byteNs; }
    int takeCommandBytes(const uchar *p, int i, int size);
    int takeFrameBytes(const uchar *p, int i, int size);
    int skipNoise(const uchar *p, int i, int size);
    void handleLine(const QByteArray &line, qint64 t);
    void command(const QByteArray &text, qint64 t);
    void announce(const QByteArray &text, qint64 t);
    void handleFrame(qint64 t);
    // Puts a request to the policy and sends what it says; true when the request is taken.
    bool request(SimStep step, qint64 block, qint64 t, qint64 workNs, const QByteArray &answer);
    // The protocol's refusal of what is no request.
    void refuse(qint64 t);
    // Queues bytes to leave the device no earlier than dueNs; returns when they will have left.
    qint64 send(qint64 dueNs, const QByteArray &bytes);
    void push(Event::Kind kind, qint64 due, const QByteArray &bytes);
    void resetSession();
    bool logging() const { return bool(m_options.log); }
    void note(const QString &text) const;

    SimOptions m_options;
    SimPolicy m_policy;
    qint64 m_byteNs = 0;
    qint64 m_latencyNs = 0;
    qint64 m_eraseNs = 0;
    std::deque<Event> m_events;
    QHash<qint64, int> m_attempts; // by step and block

    // Timing
    qint64 m_chunkStart = 0;
    qint64 m_rxFreeAt = 0;
    qint64 m_txFreeAt = 0;

    // Parsing
    Mode m_mode = Mode::Command;
    QByteArray m_line;
    bool m_lineTooLong = false;
    int m_frameLen = 0; // 0: the next byte is a length byte
    QByteArray m_frame; // data bytes, then the checksum
    int m_sniff = 0;    // commands the frame being read may still turn out to be
    qint64 m_discardUntil = 0;

    // Session
    bool m_erased = false;
    qint64 m_blocks = 0;
    qint64 m_nextBlock = 0; // 0-based index of the block expected next
    bool m_transferDone = false;
    QByteArray m_image;
    int m_completed = 0;
    bool m_closed = false;
};
