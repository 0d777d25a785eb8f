#pragma once

#include "portinfo.h"

#include <QList>

#include <functional>
#include <memory>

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

// One device path given by the user (the command line's --port).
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
