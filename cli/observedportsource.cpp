#include "observedportsource.h"

#include "startgate.h"

ObservedPortSource::ObservedPortSource(std::shared_ptr<PortSource> inner, std::shared_ptr<StartGate> gate,
                                       Listener listener)
    : m_inner(std::move(inner)), m_gate(std::move(gate)), m_listener(std::move(listener))
{
}

QList<PortInfo> ObservedPortSource::ports()
{
    m_gate->wait();
    const QList<PortInfo> list = m_inner->ports();
    m_listener(list);
    return list;
}
