/*
 * Fills a byte array from a fixed-seed xorshift generator, one byte per step.
 */
#include "benchimage.h"

QByteArray benchImage(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (char &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = char(x);
    }
    return bytes;
}
