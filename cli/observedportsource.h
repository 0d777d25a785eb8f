#pragma once

#include "portsource.h"

#include <functional>
#include <memory>

// Passes the worker's scan through to another source and shows each listing to a listener, so that
// the terminal learns when the scan begins and which port it takes. Called in the worker thread.
class ObservedPortSource final : public PortSource
{
public:
    using Listener = std::function<void(const QList<PortInfo> &ports)>;

    ObservedPortSource(std::shared_ptr<PortSource> inner, Listener listener);

    QList<PortInfo> ports() override;
    bool chosenByUser() const override { return m_inner->chosenByUser(); }

private:
    std::shared_ptr<PortSource> m_inner;
    Listener m_listener;
};
