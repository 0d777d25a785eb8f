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
    // How whoever watches the ports learns that they may have changed. A look costs a full listing, so
    // a watcher that is told looks when told, and only now and then besides, for what it was not told.
    enum class Changes
    {
        Unannounced,   // nothing tells: only looking often finds a port that came
        SystemDevices, // the system's device events tell (see PortWatcher)
        Announced      // the source itself calls announceChange()
    };

    virtual ~PortSource() = default;
    virtual QList<PortInfo> ports() = 0;
    // A port the user named is taken whatever its name and id.
    virtual bool chosenByUser() const { return false; }
    virtual Changes changes() const { return Changes::Unannounced; }

    // The watcher to tell (one at a time; empty: none). Called on the thread that announces.
    void setChangeListener(std::function<void()> listener) { m_listener = std::move(listener); }
    // Whatever the source lists may have changed: the watcher looks again now.
    void announceChange() const
    {
        if (m_listener)
            m_listener();
    }

private:
    std::function<void()> m_listener;
};

// The system's own listing.
class SystemPortSource final : public PortSource
{
public:
    QList<PortInfo> ports() override { return listSerialPorts(); }
    Changes changes() const override { return Changes::SystemDevices; }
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

// A list provided by a function (tests, or a front end with its own view of the ports). No device event
// tells of its changes: unless it announces them itself, it is looked at often.
class FunctionPortSource final : public PortSource
{
public:
    explicit FunctionPortSource(std::function<QList<PortInfo>()> list, Changes changes = Changes::Unannounced)
        : m_list(std::move(list)), m_changes(changes)
    {
    }
    QList<PortInfo> ports() override { return m_list(); }
    Changes changes() const override { return m_changes; }

private:
    std::function<QList<PortInfo>()> m_list;
    Changes m_changes;
};
