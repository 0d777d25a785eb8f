#pragma once

#include "serialport.h"

#include <QString>

// What to tell the user when the flight controller's port cannot be used: one paragraph, shared by the
// window's diagnostic lines and the command line so that both give the same reasons and fixes. Empty
// when there is nothing useful to add to the error itself.
QString portOpenAdvice(SerialPort::OpenError error, const QString &path);

// The link broke during the first exchanges: the port was taken away from us as the upload began.
QString linkLostAdvice(const QString &path);

// The processes that hold the device open, as "name (pid N)" joined by ", ", lowest pid first. Empty
// where the system does not tell (outside Linux, or /proc hides other users' descriptors).
QString portHolders(const QString &path);
