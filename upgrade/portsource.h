#pragma once

#include "portinfo.h"
#include "portrule.h"

#include <QList>

#include <functional>
#include <memory>

// Why a port is taken for the flight controller's or not, by the rule in portrule.h.
portrule::Qualification qualification(const PortInfo &port);
// The flight controller's port: qualifies by its name or by its USB id.
bool isFlightControllerPort(const PortInfo &port);
// The flight controller's ports of a listing, in the order the rule takes them: those that qualify by
// name, then those that qualify by USB id, each in the listing's order.
QList<PortInfo> flightControllerPorts(const QList<PortInfo> &ports);
// The port a scan takes from a listing: the flight controller's port by the rule, or the first with a
// name at all when the user named the port. Null when there is none.
const PortInfo *chosenPort(const QList<PortInfo> &ports, bool chosenByUser);
// Why a port qualifies or not in the words of listings: "name", "USB id", "debugger" or "no".
QString qualificationText(const PortInfo &port);
// A port's USB id as listings show it ("0483:5740"), "-" when it has none.
QString usbIdText(const PortInfo &port);
// The flight controller's USB ids as listings show them ("0483:5740"), and the mark its name holds
// ("STM").
QString flightControllerIdsText();
QString nameMarkText();
// What the rule looks for, for messages: a serial port whose name contains "STM" or whose USB id is
// 0483:5740.
QString qualifyingPortText();

// Where the worker's port scan gets the list of present ports from.
class PortSource
{
public:
    virtual ~PortSource() = default;
    virtual QList<PortInfo> ports() = 0;
    // A port the user named is taken whatever its name and id.
    virtual bool chosenByUser() const { return false; }
};

// The system's own listing.
class SystemPortSource final : public PortSource
{
public:
    QList<PortInfo> ports() override { return listSerialPorts(); }
};

// One port given by the user (the command line's --port), looked up in the system's listing as
// listedPort() says: COM5, com5 and \\.\COM5 are one port on Windows.
class FixedPortSource final : public PortSource
{
public:
    explicit FixedPortSource(const QString &path);
    QList<PortInfo> ports() override;
    // The port path names, as listed, or standing alone when the listing does not know it; for many
    // named ports, one listing serves all.
    static PortInfo portFor(const QString &path, const QList<PortInfo> &listed);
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
