#pragma once

#include <QObject>

class QSocketNotifier;

// Tells as soon as the system's serial ports may have changed (a device plugged in, pulled out or
// re-enumerated), so that whoever watches the ports looks again at once instead of at its next timed
// listing: a drone swapped in and out between two listings is then seen going and coming. On Linux these
// are the kernel's device events (the netlink messages udev itself reads), for ttys and USB devices.
// Elsewhere, or where the events cannot be had, isWatching() is false and only the timed listing is left.
class PortWatcher final : public QObject
{
    Q_OBJECT
public:
    explicit PortWatcher(QObject *parent = nullptr);
    ~PortWatcher() override;

    bool isWatching() const { return m_fd >= 0; }

signals:
    void portsChanged();

private:
    void readEvents();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};
