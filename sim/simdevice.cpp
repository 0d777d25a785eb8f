#include "simdevice.h"

#include "simengine.h"

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <termios.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

#if defined(Q_OS_UNIX)
qint64 nowNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool setFlags(int fd, bool nonBlocking)
{
    const int fdFlags = ::fcntl(fd, F_GETFD);
    if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) < 0)
        return false;
    if (!nonBlocking)
        return true;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) >= 0;
}

QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}
#endif

} // namespace

struct SimDevice::Private
{
    SimOptions options;

    // Shared with the serving thread.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int completed = 0;
    QByteArray image;
    QByteArray received;
    bool serving = false;
    bool hungUp = false;
    QString path;

    // Owned by the serving thread while it runs.
    int master = -1;
    int slave = -1; // our own, so that the master sees no hang-up while the host has the port closed
    int wake[2] = {-1, -1};
    std::thread thread;

    // Opens the stop() pipe and starts the serving thread on the open line.
    bool beginServing(const QString &linePath);
    void run();
    // Serves the open line until it ends; true when it ended because the line went away.
    bool serve();
    bool openDevice(QString *error);
    void unplug();
    void letHostRead(bool justSent);
    void endServing(bool hangUp);
    void log(const QString &text) const
    {
        if (options.log)
            options.log(text);
    }
};

SimDevice::SimDevice(const SimOptions &options) : d(std::make_unique<Private>())
{
    d->options = options;
}

SimDevice::~SimDevice()
{
    stop();
}

#if defined(Q_OS_UNIX)

bool SimDevice::start(QString *error)
{
    auto fail = [&](const QString &text) {
        if (error)
            *error = text;
        closeFd(d->master);
        closeFd(d->slave);
        closeFd(d->wake[0]);
        closeFd(d->wake[1]);
        return false;
    };
    if (d->thread.joinable() || d->master >= 0) {
        if (error)
            *error = QStringLiteral("the simulated device is already started");
        return false;
    }

    if (!d->options.device.isEmpty()) {
        QString failure;
        if (!d->openDevice(&failure))
            return fail(failure);
        if (!d->beginServing(d->options.device))
            return fail(systemError("pipe"));
        return true;
    }

    d->master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (d->master < 0)
        return fail(systemError("posix_openpt"));
    if (!setFlags(d->master, true))
        return fail(systemError("fcntl"));
    if (::grantpt(d->master) != 0)
        return fail(systemError("grantpt"));
    if (::unlockpt(d->master) != 0)
        return fail(systemError("unlockpt"));
    char name[256] = {};
#if defined(__linux__)
    if (::ptsname_r(d->master, name, sizeof name) != 0)
        return fail(systemError("ptsname_r"));
#else
    const char *shared = ::ptsname(d->master);
    if (!shared)
        return fail(systemError("ptsname"));
    std::strncpy(name, shared, sizeof name - 1);
#endif

    d->slave = ::open(name, O_RDWR | O_NOCTTY);
    if (d->slave < 0)
        return fail(systemError("open slave"));
    if (!setFlags(d->slave, false))
        return fail(systemError("fcntl"));
    termios tio;
    if (::tcgetattr(d->slave, &tio) != 0)
        return fail(systemError("tcgetattr"));
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(d->slave, TCSANOW, &tio) != 0)
        return fail(systemError("tcsetattr"));
    // The device's own end of the line is open and raw from here on, so these wait in its input for
    // whoever opens the line next.
    if (!d->options.strayBytes.isEmpty() &&
        ::write(d->master, d->options.strayBytes.constData(), size_t(d->options.strayBytes.size())) !=
            ssize_t(d->options.strayBytes.size()))
        return fail(systemError("write stray bytes"));

    if (!d->beginServing(QString::fromLocal8Bit(name)))
        return fail(systemError("pipe"));
    return true;
}

bool SimDevice::Private::beginServing(const QString &linePath)
{
    if (::pipe(wake) != 0 || !setFlags(wake[0], true) || !setFlags(wake[1], true))
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        completed = 0;
        image.clear();
        received.clear();
        hungUp = false;
        serving = true;
        path = linePath;
    }
    thread = std::thread([this] { run(); });
    return true;
}

void SimDevice::stop()
{
    if (d->thread.joinable() && d->thread.get_id() == std::this_thread::get_id()) {
        // From the serving thread (a log callback): it ends at its next wait; the owner joins it later.
        const char byte = 1;
        (void)::write(d->wake[1], &byte, 1);
        return;
    }
    if (d->thread.joinable()) {
        const char byte = 1;
        while (::write(d->wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
        d->thread.join();
    }
    closeFd(d->master);
    closeFd(d->slave);
    closeFd(d->wake[0]);
    closeFd(d->wake[1]);
    std::lock_guard<std::mutex> lock(d->mutex);
    d->serving = false;
    d->changed.notify_all();
}

void SimDevice::Private::endServing(bool hangUp)
{
    if (hangUp) {
        closeFd(master);
        closeFd(slave);
    }
    std::lock_guard<std::mutex> lock(mutex);
    serving = false;
    hungUp = hangUp;
    changed.notify_all();
}

// Closing the master flushes what the host has not read yet; replies that left before a hang-up must
// still reach it. Bytes just sent pass through the pseudo-terminal with a delay of their own: waits for
// them to show on the host's side (a tenth of a second at most), then for the host to read what is there
// (a second at most), or a stop().
void SimDevice::Private::letHostRead(bool justSent)
{
    bool arrived = !justSent;
    for (int ms = 0; ms < (arrived ? 1000 : 100); ++ms) {
        int unread = 0;
        if (::ioctl(slave, FIONREAD, &unread) != 0 || (arrived && unread == 0))
            return;
        arrived = arrived || unread > 0;
        pollfd stopped{wake[0], POLLIN, 0};
        if (::poll(&stopped, 1, 1) != 0)
            return;
    }
}

bool SimDevice::Private::openDevice(QString *error)
{
    const QByteArray name = options.device.toLocal8Bit();
    master = ::open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0) {
        *error = systemError(name.constData());
        return false;
    }
    termios tio;
    if (!setFlags(master, true) || ::tcgetattr(master, &tio) != 0) {
        *error = systemError(name.constData());
        closeFd(master);
        return false;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(master, TCSANOW, &tio) != 0) {
        *error = systemError("tcsetattr");
        closeFd(master);
        return false;
    }
    // What an earlier connection left in either direction is not this one's.
    ::tcflush(master, TCIOFLUSH);
    if (!options.strayBytes.isEmpty())
        (void)::write(master, options.strayBytes.constData(), size_t(options.strayBytes.size()));
    return true;
}

void SimDevice::Private::unplug()
{
    // The replies must have left before the device goes, as a flight controller's last answer does before
    // it starts its application.
    ::tcdrain(master);
    const QByteArray file = options.unplugFile.toLocal8Bit();
    const int fd = ::open(file.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "\n", 1) != 1)
        log(systemError("unplug"));
    else
        log(QStringLiteral("unplugged"));
    if (fd >= 0)
        ::close(fd);
}

void SimDevice::Private::run()
{
#if defined(__linux__)
    // Replies are due to the microsecond with --baud; the default slack of 50 us would blur them.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    if (options.device.isEmpty()) {
        if (serve())
            endServing(false);
        return;
    }
    while (serve()) {
        closeFd(master);
        log(QStringLiteral("the line went away; waiting for it to come back"));
        // A gadget's tty stays and opens while it is unplugged; its next plug-in brings the host's bytes.
        // The pause keeps a line that fails at once from spinning.
        for (;;) {
            pollfd stopped{wake[0], POLLIN, 0};
            if (::poll(&stopped, 1, 50) != 0)
                return; // stop(): it reports the end
            QString error;
            if (openDevice(&error))
                break;
            log(error);
        }
    }
}

bool SimDevice::Private::serve()
{
    SimEngine engine(options);
    std::deque<SimEngine::Event> &events = engine.events();
    std::vector<char> buffer(64 * 1024);
    QByteArray out;    // replies due but not yet taken by the line
    bool done = false; // the last session has completed

    for (;;) {
        // Carry out what is due, in order.
        const qint64 now = nowNs();
        while (!events.empty() && events.front().due <= now) {
            SimEngine::Event event = std::move(events.front());
            events.pop_front();
            switch (event.kind) {
            case SimEngine::Event::Kind::Reply:
                out += event.bytes;
                break;
            case SimEngine::Event::Kind::Completed: {
                std::lock_guard<std::mutex> lock(mutex);
                ++completed;
                image = event.bytes;
                done = options.sessions > 0 && completed >= options.sessions;
                changed.notify_all();
                break;
            }
            case SimEngine::Event::Kind::HangUp:
                if (!out.isEmpty())
                    (void)::write(master, out.constData(), size_t(out.size()));
                if (options.device.isEmpty())
                    letHostRead(!out.isEmpty());
                else
                    unplug();
                endServing(true);
                return false;
            }
        }
        if (!out.isEmpty()) {
            const ssize_t written = ::write(master, out.constData(), size_t(out.size()));
            if (written > 0) {
                out.remove(0, int(written));
            } else if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                log(systemError("write to the line"));
                return true;
            }
        }
        if (done) {
            log(QStringLiteral("all %1 sessions served").arg(options.sessions));
            endServing(false);
            return false;
        }

        // Sleep until input, a stop() or the next due event; to the nanosecond where the system allows.
        qint64 waitNs = -1;
        if (!events.empty())
            waitNs = std::max<qint64>(0, events.front().due - nowNs());
        pollfd fds[2];
        fds[0].fd = wake[0];
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        fds[1].fd = master;
        fds[1].events = short((engine.closed() ? 0 : POLLIN) | (out.isEmpty() ? 0 : POLLOUT));
        fds[1].revents = 0;
#if defined(__linux__)
        timespec timeout;
        timeout.tv_sec = time_t(waitNs / 1000000000);
        timeout.tv_nsec = long(waitNs % 1000000000);
        const int ready = ::ppoll(fds, 2, waitNs < 0 ? nullptr : &timeout, nullptr);
#else
        const int timeoutMs = waitNs < 0 ? -1 : int(std::min<qint64>((waitNs + 999999) / 1000000, INT_MAX));
        const int ready = ::poll(fds, 2, timeoutMs);
#endif
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            log(systemError("poll"));
            endServing(false);
            return false;
        }
        if (fds[0].revents)
            return false; // stop(): it closes the line and reports the end
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(master, buffer.data(), buffer.size());
            if (n > 0) {
                if (options.keepReceived) {
                    std::lock_guard<std::mutex> lock(mutex);
                    received.append(buffer.data(), int(n));
                }
                engine.receive(buffer.data(), int(n), nowNs());
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                log(n == 0 ? QStringLiteral("the line was closed") : systemError("read from the line"));
                return true;
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            log(QStringLiteral("the line failed"));
            return true;
        }
    }
}

#else // !Q_OS_UNIX

bool SimDevice::start(QString *error)
{
    if (error)
        *error = QStringLiteral("the simulated device needs pseudo-terminals (Linux or another Unix)");
    return false;
}

void SimDevice::stop()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->serving = false;
    d->changed.notify_all();
}

#endif

QString SimDevice::devicePath() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->path;
}

int SimDevice::completedSessions() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->completed;
}

QByteArray SimDevice::writtenImage() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->image;
}

QByteArray SimDevice::received() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->received;
}

bool SimDevice::waitForSessions(int n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    auto reached = [this, n] { return d->completed >= n || !d->serving; };
    if (timeoutMs < 0)
        d->changed.wait(lock, reached);
    else
        d->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), reached);
    return d->completed >= n;
}

bool SimDevice::hungUp() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->hungUp;
}

bool SimDevice::isServing() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->serving;
}
