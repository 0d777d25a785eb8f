#include "portcheck.h"

#include "serialport.h"
#include "simdevice.h"

#include <QDir>
#include <QFile>

QString portLeftBehind(const SimDevice &sim)
{
    const QString path = sim.devicePath();
#if defined(Q_OS_LINUX)
    int open = 0;
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        // A pseudo-terminal whose other side has gone reads as "(deleted)".
        const QString target = QFile::symLinkTarget(descriptors.filePath(fd));
        if (target == path || target == path + QStringLiteral(" (deleted)"))
            ++open;
    }
    // The simulator keeps the terminal side open itself until it hangs up.
    const int simulatorsOwn = sim.hungUp() ? 0 : 1;
    if (open != simulatorsOwn)
        return QStringLiteral("%1 descriptors open on %2, the simulator's own: %3")
            .arg(open)
            .arg(path)
            .arg(simulatorsOwn);
#endif
    if (sim.hungUp())
        return QString();
    SerialPort again;
    again.setPortName(path);
    if (!again.open())
        return QStringLiteral("%1 cannot be opened again: %2").arg(path, again.openErrorText());
    return QString();
}
