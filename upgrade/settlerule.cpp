/*
 * Keeps the last successful write per serial number, which written() stores and holdsBack() checks
 * a returning port against.
 */
#include "settlerule.h"

bool SettleRule::written(const QString &key, const QString &identity, const QString &serialNumber,
                         qint64 nowMs)
{
    // Stored under one empty key, two drones without serials would pass for a duplicate and end
    // all holding back.
    if (serialNumber.isEmpty())
        return true;
    const bool first = !m_written.contains(serialNumber);
    if (!first)
        m_serialsUnique = false;
    m_written.insert(serialNumber, Written{key, identity, nowMs});
    return first;
}

bool SettleRule::holdsBack(const QString &key, const QString &identity, const QString &serialNumber,
                           qint64 nowMs, qint64 *sinceMs) const
{
    if (m_settleMs <= 0 || !m_serialsUnique || serialNumber.isEmpty())
        return false;
    const auto written = m_written.constFind(serialNumber);
    if (written == m_written.constEnd() || (written->key != key && written->identity != identity))
        return false;
    const qint64 since = nowMs - written->atMs;
    // With 5000 ms to settle, 4999 holds back and 5000 does not.
    if (since >= m_settleMs)
        return false;
    if (sinceMs)
        *sinceMs = since;
    return true;
}
