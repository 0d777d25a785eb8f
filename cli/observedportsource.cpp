/*
 * Shows each listing of the inner source to the listener, then returns it unchanged to the caller.
 */
#include "observedportsource.h"

ObservedPortSource::ObservedPortSource(std::shared_ptr<PortSource> inner, Listener listener)
    : m_inner(std::move(inner)), m_listener(std::move(listener))
{
}

QList<PortInfo> ObservedPortSource::ports()
{
    const QList<PortInfo> list = m_inner->ports();
    m_listener(list);
    return list;
}
