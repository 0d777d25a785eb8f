#pragma once

#include <QMutex>
#include <QWaitCondition>

// Holds the worker thread back until the terminal has connected to the worker. startInThread starts
// the run before it returns, and a run that fails at once could otherwise report, and delete its
// worker, before anyone listens.
class StartGate
{
public:
    void open();
    // Blocks the calling thread until open() has been called.
    void wait();

private:
    QMutex m_lock;
    QWaitCondition m_opened;
    bool m_open = false;
};
