#pragma once

#include <QString>

// The processes that hold the device open, as "name (pid N)" joined by ", ", lowest pid first: the
// words for a busy port name them. Empty where the system does not tell (outside Linux, or /proc hides
// other users' descriptors).
QString portHolders(const QString &path);
