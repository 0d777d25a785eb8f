#pragma once

#include "iapport.h"

// A clock that only moves when a simulated device lets time pass, so that a 20-second erase takes no
// time at all.
class VirtualClock final : public IapClock
{
public:
    qint64 nowMs() const override { return m_now; }
    void advance(qint64 ms) { m_now += ms; }

private:
    qint64 m_now = 0;
};
