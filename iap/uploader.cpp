#include "uploader.h"

#include <QDebug>
#include <QElapsedTimer>

#include <climits>

Q_LOGGING_CATEGORY(lcIap, "vpod.iap")
Q_LOGGING_CATEGORY(lcIapExchange, "vpod.iap.exchange")

namespace {

const char *chars(const std::uint8_t *data)
{
    return reinterpret_cast<const char *>(data);
}

// Milliseconds from now until a deadline of the session's, as a port's wait takes them.
int msecsUntil(qint64 deadlineMs, qint64 nowMs)
{
    return int(qBound<qint64>(0, deadlineMs - nowMs, INT_MAX));
}

} // namespace

qint64 SteadyClock::nowMs() const
{
    static const QElapsedTimer origin = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return origin.elapsed();
}

SteadyClock *SteadyClock::instance()
{
    static SteadyClock clock;
    return &clock;
}

Uploader::Uploader(IapPort *port, const QByteArray &firmware, IapClock *clock)
    : m_serialPort(port), m_firmware(firmware), m_clock(clock)
{
}

Uploader::~Uploader() = default;

QByteArray Uploader::blockCountCommand(int blocks)
{
    return QByteArray::fromStdString(IapSession::blockCountCommand(blocks));
}

int Uploader::upload()
{
    IapSession session(reinterpret_cast<const std::uint8_t *>(m_firmware.constData()),
                       std::size_t(m_firmware.size()));
    m_linkError.clear();
    m_phase = UploadPhase();
    const bool notesShown = lcIap().isDebugEnabled();
    const bool exchangesShown = lcIapExchange().isDebugEnabled();
    bool jumpMayHaveLeft = false;
    // The clock is read again only after what takes time (waiting, the hand-over, a diagnostic line);
    // writing and reporting progress take microseconds. So a wait for a reply is the time-out itself, and
    // the port can keep the same wait from one reply to the next.
    qint64 now = m_clock->nowMs();
    for (;;) {
        const IapAction &action = session.next(now);
        switch (action.kind) {
        case IapAction::Kind::Write: {
            const qint64 size = qint64(action.size);
            const qint64 written = m_serialPort->write(chars(action.data), size);
            if (action.flush == IapAction::Flush::Always ||
                (action.flush == IapAction::Flush::IfComplete && written == size))
                m_serialPort->flush();
            break;
        }
        case IapAction::Kind::Wait: {
            // What the port already holds comes first: the session may need no wait at all.
            if (takeInput(session))
                break;
            const IapPort::Wait result = m_serialPort->waitForReadyRead(msecsUntil(action.deadlineMs, now));
            now = m_clock->nowMs();
            takeInput(session);
            if (result == IapPort::Wait::LinkLost) {
                lineFailed();
                session.lineLost();
            }
            break;
        }
        case IapAction::Kind::HandOver: {
            const qint64 size = qint64(action.size);
            const bool handedOver = m_serialPort->write(chars(action.data), size) == size &&
                                    m_serialPort->sendQueued(msecsUntil(action.deadlineMs, now));
            now = m_clock->nowMs();
            if (!handedOver) {
                lineFailed();
                // Left queued, the jump would go out as the port closes, and the drone would run the new
                // firmware under an outcome that says it failed.
                jumpMayHaveLeft = m_serialPort->dropQueued();
            }
            session.handedOver(handedOver);
            break;
        }
        case IapAction::Kind::Progress:
            emit signal_upgradeProgressChanged(action.value);
            break;
        case IapAction::Kind::Note:
            if (action.note == IapAction::Note::Phase) {
                passPhase(session, action);
                break;
            }
            if (action.note == IapAction::Note::Exchange) {
                if (exchangesShown) {
                    showExchange(session.lastExchange());
                    now = m_clock->nowMs();
                }
                break;
            }
            if (notesShown) {
                showNote(action);
                now = m_clock->nowMs();
            }
            break;
        case IapAction::Kind::Done:
            m_failure = session.failure();
            m_failure.jumpMayHaveLeft =
                m_failure.cause == UploadFailure::Cause::NotHandedOver && jumpMayHaveLeft;
            return action.value;
        }
    }
}

bool Uploader::takeInput(IapSession &session)
{
    bool taken = false;
    for (qint64 available = m_serialPort->bytesAvailable(); available > 0;
         available = m_serialPort->bytesAvailable()) {
        if (m_input.size() < available)
            m_input.resize(int(available));
        const qint64 got = m_serialPort->read(m_input.data(), available);
        // A read that yields nothing although bytes were reported leaves the reply missing.
        if (got <= 0)
            break;
        session.received(reinterpret_cast<const std::uint8_t *>(m_input.constData()), std::size_t(got));
        taken = true;
    }
    return taken;
}

void Uploader::lineFailed()
{
    m_linkError = m_serialPort->linkErrorText();
}

void Uploader::passPhase(const IapSession &session, const IapAction &note)
{
    // The core decides the phase; the window has no step of its own for the clear flag, where it still
    // tells the port found.
    switch (IapAction::Phase(note.value)) {
    case IapAction::Phase::ClearingFlag:
        return;
    case IapAction::Phase::Erasing:
        m_phase.step = UploadPhase::Step::Erasing;
        break;
    case IapAction::Phase::Writing:
        m_phase.step = UploadPhase::Step::Writing;
        break;
    case IapAction::Phase::StartingApp:
        m_phase.step = UploadPhase::Step::StartingApp;
        break;
    }
    m_phase.blocks = int(qMin<std::int64_t>(session.blocks(), INT_MAX));
    m_phase.blocksWritten = int(qMin<std::int64_t>(session.blocksDone(), INT_MAX));
    emit signal_phaseChanged(m_phase);
}

void Uploader::showNumberLine(const char *label, uint value)
{
    // The text QDebug gives for `<< label << value`: the label, its separating space, the number.
    char digits[16];
    char *const end = digits + sizeof digits;
    char *at = end;
    do {
        *--at = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    m_line.resize(0);
    m_line.append(QLatin1String(label));
    m_line.append(QLatin1Char(' '));
    m_line.append(QLatin1String(at, int(end - at)));
    const QMessageLogContext context(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC,
                                     lcIap().categoryName());
    qt_message_output(QtDebugMsg, context, m_line);
}

void Uploader::appendNumber(std::int64_t value)
{
    char digits[24];
    char *const end = digits + sizeof digits;
    char *at = end;
    auto rest = std::uint64_t(value < 0 ? -value : value);
    do {
        *--at = char('0' + rest % 10);
        rest /= 10;
    } while (rest > 0);
    if (value < 0)
        *--at = '-';
    m_line.append(QLatin1String(at, int(end - at)));
}

void Uploader::showExchange(const IapExchange &exchange)
{
    // One a block: built as showNumberLine() builds its lines, without a text stream.
    static const char hex[] = "0123456789abcdef";
    m_line.resize(0);
    switch (exchange.step) {
    case UploadFailure::Step::ClearFlag:
        m_line.append(QLatin1String("clear flag"));
        break;
    case UploadFailure::Step::Erase:
        m_line.append(QLatin1String("erase"));
        break;
    case UploadFailure::Step::Announce:
        m_line.append(QLatin1String("block count"));
        break;
    case UploadFailure::Step::Block:
        m_line.append(QLatin1String("block "));
        appendNumber(exchange.block);
        break;
    case UploadFailure::Step::None:
    case UploadFailure::Step::Jump:
        return;
    }
    m_line.append(QLatin1String(" attempt "));
    appendNumber(exchange.attempt);
    m_line.append(QLatin1String(": reply"));
    if (exchange.replySize == 0)
        m_line.append(QLatin1String(" none"));
    for (int i = 0; i < exchange.replySize; ++i) {
        const std::uint8_t byte = exchange.reply[std::size_t(i)];
        m_line.append(QLatin1Char(' '));
        m_line.append(QLatin1Char(hex[byte >> 4]));
        m_line.append(QLatin1Char(hex[byte & 0xf]));
    }
    switch (exchange.status) {
    case IapSession::Ok:
        m_line.append(QLatin1String(" (ok), "));
        break;
    case IapSession::WrongAck:
        m_line.append(QLatin1String(" (wrong), "));
        break;
    default:
        m_line.append(QLatin1String(" (no reply), "));
        break;
    }
    appendNumber(exchange.msecs);
    m_line.append(QLatin1String(" ms"));
    const QMessageLogContext context(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC,
                                     lcIapExchange().categoryName());
    qt_message_output(QtDebugMsg, context, m_line);
}

void Uploader::showNote(const IapAction &note)
{
    // Two lines for every reply byte, four a block: these go straight to the message handler, as
    // QDebug would hand them over, without building a text stream for each. The rarer lines use QDebug.
    switch (note.note) {
    case IapAction::Note::ClearFlagSent:
        qCDebug(lcIap) << QByteArray(chars(note.data), int(note.size));
        break;
    case IapAction::Note::ReplyLooked:
        showNumberLine("m_serialPort->bytesAvailable()----> ", uint(note.value));
        break;
    case IapAction::Note::ReplyByte:
        showNumberLine("c----> ", uint(note.value));
        break;
    case IapAction::Note::ClearFlagDone:
        qCDebug(lcIap) << "clear()-----> " << note.value;
        break;
    case IapAction::Note::EraseDone:
        qCDebug(lcIap).noquote() << QStringLiteral("开始擦除-----> ") << note.value;
        break;
    case IapAction::Note::TransferStarts:
        qCDebug(lcIap).noquote() << QStringLiteral("开始升级..");
        break;
    case IapAction::Note::ImageSize:
        qCDebug(lcIap) << "program fw_size " << note.value;
        break;
    case IapAction::Note::BlockCount:
        qCDebug(lcIap) << "program str " << QByteArray(chars(note.data), int(note.size));
        break;
    case IapAction::Note::Retry:
        qCDebug(lcIap) << "ssssssssssssssssssssssssss   " << note.value;
        break;
    case IapAction::Note::OutOfStep:
        qCDebug(lcIap) << "out of step: unexpected reply bytes waiting " << note.value;
        break;
    case IapAction::Note::Discarded:
        qCDebug(lcIap) << "discarded before the first command: bytes " << note.value;
        break;
    case IapAction::Note::Phase:
        // Not a diagnostic line: passPhase() hands it to the front end.
    case IapAction::Note::Exchange:
        // A line of lcIapExchange: showExchange().
        break;
    }
}
