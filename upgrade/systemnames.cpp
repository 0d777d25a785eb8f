#include "systemnames.h"

#include <QFile>
#include <QTextCodec>

namespace {

// A byte that is not part of valid UTF-8 stands for itself as a lone low surrogate, which valid UTF-8
// never decodes to: the mapping goes back without loss.
constexpr ushort EscapeBase = 0xDC00;

bool isEscapedByte(ushort unit)
{
    return unit >= EscapeBase + 0x80 && unit <= EscapeBase + 0xFF;
}

// How the user sees a byte that is not part of valid UTF-8.
QByteArray shownByte(ushort unit)
{
    return "\\x" + QByteArray::number(unit - EscapeBase, 16).toUpper();
}

// How many bytes a sequence with this lead byte has, and the range its second byte must be in (the
// tighter ranges exclude overlong forms, surrogates and code points above U+10FFFF). 0: not a lead byte.
int sequenceLength(uchar lead, uchar *secondMin, uchar *secondMax)
{
    *secondMin = 0x80;
    *secondMax = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0)
            *secondMin = 0xA0;
        else if (lead == 0xED)
            *secondMax = 0x9F;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0)
            *secondMin = 0x90;
        else if (lead == 0xF4)
            *secondMax = 0x8F;
        return 4;
    }
    return 0;
}

class ExactUtf8Codec final : public QTextCodec
{
public:
    enum class Escapes
    {
        AsBytes, // for the system: the bytes as they were
        AsText   // for the user: \xHH
    };

    explicit ExactUtf8Codec(Escapes escapes) : m_escapes(escapes) {}

    QByteArray name() const override
    {
        return m_escapes == Escapes::AsBytes ? QByteArrayLiteral("x-vpod-utf-8-exact")
                                             : QByteArrayLiteral("x-vpod-utf-8-shown");
    }
    // Outside IANA's numbers: a look-up of UTF-8 by its number must keep finding Qt's own codec.
    int mibEnum() const override { return m_escapes == Escapes::AsBytes ? -4106 : -4107; }

protected:
    QString convertToUnicode(const char *in, int length, ConverterState *state) const override;
    QByteArray convertFromUnicode(const QChar *in, int length, ConverterState *state) const override;

private:
    Escapes m_escapes;
};

QString ExactUtf8Codec::convertToUnicode(const char *in, int length, ConverterState *state) const
{
    // A sequence cut by the end of the previous chunk is completed with the bytes of this one.
    QByteArray bytes;
    if (state && state->remainingChars > 0) {
        for (int i = 0; i < state->remainingChars; ++i)
            bytes.append(char(state->state_data[i]));
        state->remainingChars = 0;
    }
    bytes.append(in, length);

    QString text;
    text.reserve(bytes.size());
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    const int size = bytes.size();
    int i = 0;
    while (i < size) {
        const uchar lead = p[i];
        if (lead < 0x80) {
            text.append(QChar(lead));
            ++i;
            continue;
        }
        uchar secondMin;
        uchar secondMax;
        const int needed = sequenceLength(lead, &secondMin, &secondMax);
        int valid = needed > 0 ? 1 : 0;
        while (valid > 0 && valid < needed && i + valid < size) {
            const uchar next = p[i + valid];
            const bool fits = valid == 1 ? (next >= secondMin && next <= secondMax) : (next & 0xC0) == 0x80;
            if (!fits)
                break;
            ++valid;
        }
        if (valid > 0 && valid < needed && i + valid == size && state) {
            for (int k = 0; k < valid; ++k)
                state->state_data[k] = p[i + k];
            state->remainingChars = valid;
            break;
        }
        if (valid == 0 || valid < needed) {
            text.append(QChar(ushort(EscapeBase + lead)));
            ++i;
            continue;
        }
        uint code = lead & (0xFF >> (needed + 1));
        for (int k = 1; k < needed; ++k)
            code = (code << 6) | (p[i + k] & 0x3F);
        text.append(QString::fromUcs4(&code, 1));
        i += needed;
    }
    return text;
}

QByteArray ExactUtf8Codec::convertFromUnicode(const QChar *in, int length, ConverterState *state) const
{
    QByteArray bytes;
    bytes.reserve(length * 3);
    auto appendCode = [&bytes](uint code) {
        if (code < 0x80) {
            bytes.append(char(code));
        } else if (code < 0x800) {
            bytes.append(char(0xC0 | (code >> 6)));
            bytes.append(char(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            bytes.append(char(0xE0 | (code >> 12)));
            bytes.append(char(0x80 | ((code >> 6) & 0x3F)));
            bytes.append(char(0x80 | (code & 0x3F)));
        } else {
            bytes.append(char(0xF0 | (code >> 18)));
            bytes.append(char(0x80 | ((code >> 12) & 0x3F)));
            bytes.append(char(0x80 | ((code >> 6) & 0x3F)));
            bytes.append(char(0x80 | (code & 0x3F)));
        }
    };

    auto invalid = [&bytes, state] {
        bytes.append('?');
        if (state)
            ++state->invalidChars;
    };

    int i = 0;
    // A high surrogate that ended the previous chunk waits for its partner at the start of this one.
    if (state && state->remainingChars > 0) {
        const ushort high = ushort(state->state_data[0]);
        state->remainingChars = 0;
        if (length > 0 && in[0].isLowSurrogate()) {
            appendCode(QChar::surrogateToUcs4(high, in[0].unicode()));
            i = 1;
        } else {
            invalid();
        }
    }
    for (; i < length; ++i) {
        const ushort unit = in[i].unicode();
        if (QChar::isHighSurrogate(unit)) {
            if (i + 1 < length && in[i + 1].isLowSurrogate()) {
                appendCode(QChar::surrogateToUcs4(unit, in[i + 1].unicode()));
                ++i;
            } else if (i + 1 == length && state) {
                state->state_data[0] = unit;
                state->remainingChars = 1;
            } else {
                invalid();
            }
        } else if (isEscapedByte(unit)) {
            if (m_escapes == Escapes::AsBytes)
                bytes.append(char(unit - EscapeBase));
            else
                bytes.append(shownByte(unit));
        } else if (QChar::isLowSurrogate(unit)) {
            invalid();
        } else {
            appendCode(unit);
        }
    }
    return bytes;
}

} // namespace

QTextCodec *keepNamesExact()
{
#ifdef Q_OS_WIN
    // Windows hands names over as UTF-16: QCoreApplication takes the arguments from the wide command line
    // and files open through the wide calls, so no byte of a name goes through the locale's codec.
    return nullptr;
#else
    QTextCodec *locale = QTextCodec::codecForLocale();
    if (!locale || locale->mibEnum() != 106)
        return nullptr;
    // Qt owns every codec made and removes them as the process ends.
    QTextCodec::setCodecForLocale(new ExactUtf8Codec(ExactUtf8Codec::Escapes::AsBytes));
    return new ExactUtf8Codec(ExactUtf8Codec::Escapes::AsText);
#endif
}

QString withBytesShown(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        if (isEscapedByte(c.unicode()))
            shown += QLatin1String(shownByte(c.unicode()));
        else
            shown += c;
    }
    return shown;
}

QString argumentLostInDecoding(int argc, const char *const *argv)
{
#ifdef Q_OS_WIN
    // The arguments are read again from the wide command line; argv's ANSI copies are never used.
    Q_UNUSED(argc)
    Q_UNUSED(argv)
    return QString();
#else
    for (int i = 1; i < argc; ++i) {
        const QByteArray raw(argv[i]);
        const QString decoded = QFile::decodeName(raw);
        if (QFile::encodeName(decoded) != raw)
            return decoded;
    }
    return QString();
#endif
}
