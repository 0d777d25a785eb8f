#include "portwatcher.h"

#include <QByteArray>
#include <QSocketNotifier>

#ifdef Q_OS_LINUX
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

#ifdef Q_OS_LINUX
// The kernel's multicast group of device events, and udev's, which comes once udev has set the device
// up (its name and ids in the listing, its links); where no udev runs only the kernel's come.
constexpr unsigned KernelEvents = 1;
constexpr unsigned UdevEvents = 2;

// An event holds KEY=VALUE fields, each ended by a zero byte: the kernel's after "ACTION@DEVPATH", udev's
// after a binary header. A field found by mistake costs one look, no more.
bool aboutPorts(const char *data, ssize_t size)
{
    const QByteArray event = QByteArray::fromRawData(data, int(size));
    static const QByteArray tty("SUBSYSTEM=tty", sizeof "SUBSYSTEM=tty");
    static const QByteArray usb("SUBSYSTEM=usb", sizeof "SUBSYSTEM=usb");
    return event.contains(tty) || event.contains(usb);
}
#endif

} // namespace

PortWatcher::PortWatcher(QObject *parent) : QObject(parent)
{
#ifdef Q_OS_LINUX
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = KernelEvents | UdevEvents;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &PortWatcher::readEvents);
#endif
}

PortWatcher::~PortWatcher()
{
#ifdef Q_OS_LINUX
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

void PortWatcher::readEvents()
{
#ifdef Q_OS_LINUX
    // Everything waiting is read, and one signal stands for all of it: a hub plugged in is many events.
    bool changed = false;
    char buffer[8192];
    for (;;) {
        const ssize_t size = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (size < 0 && errno == EINTR)
            continue;
        // Events came faster than they were read and some were dropped: any of them may have been a port.
        if (size < 0 && errno == ENOBUFS) {
            changed = true;
            continue;
        }
        if (size <= 0)
            break;
        changed = changed || aboutPorts(buffer, size);
    }
    if (changed)
        emit portsChanged();
#endif
}
