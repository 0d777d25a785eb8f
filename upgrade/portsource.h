#pragma once

#include "portinfo.h"

#include <QList>

#include <functional>
#include <memory>

// The flight controller's port: one with a name whose friendly name holds "STM" (case matters).
bool isFlightControllerPort(const PortInfo &port);
// The port a scan takes from a listing: the first flight controller's port, or the first with a name
// at all when the user named the port. Null when there is none.
const PortInfo *chosenPort(const QList<PortInfo> &ports, bool chosenByUser);

// Where the worker's port scan gets the list of present ports from.
class PortSource
{
public:
    virtual ~PortSource() = default;
    virtual QList<PortInfo> ports() = 0;
    // A port the user named needs no "STM" in its friendly name to be taken.
    virtual bool chosenByUser() const { return false; }
};

// The system's own listing.
class SystemPortSource final : public PortSource
{
public:
    QList<PortInfo> ports() override { return listSerialPorts(); }
};

// One port given by the user (the command line's --port), looked up as resolvePortPath() says.
class FixedPortSource final : public PortSource
{
public:
    explicit FixedPortSource(const QString &path);
    QList<PortInfo> ports() override;
    bool chosenByUser() const override { return true; }

private:
    QString m_path;
};

// A list provided by a function (tests, or a front end with its own view of the ports).
class FunctionPortSource final : public PortSource
{
public:
    explicit FunctionPortSource(std::function<QList<PortInfo>()> list) : m_list(std::move(list)) {}
    QList<PortInfo> ports() override { return m_list(); }

private:
    std::function<QList<PortInfo>()> m_list;
};
