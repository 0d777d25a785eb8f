/*
 * One thread blocks in wait() until another calls open(); m_open stays set, so a later wait()
 * returns at once.
 */
#include "startgate.h"

#include <QMutexLocker>

void StartGate::open()
{
    QMutexLocker lock(&m_lock);
    m_open = true;
    m_opened.wakeAll();
}

void StartGate::wait()
{
    QMutexLocker lock(&m_lock);
    while (!m_open)
        m_opened.wait(&m_lock);
}
