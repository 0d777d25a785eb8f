#pragma once

#include "portinfo.h"
#include "portresult.h"

#include <QList>
#include <QString>
#include <QStringList>

// The tables vpod-upload prints: cells in aligned columns under a heading.

// Rows of cells in aligned columns, two spaces apart, one line each; the last column is not padded.
QString formatColumns(const QList<QStringList> &rows);

// The listing of --list-ports: name, friendly name, VID:PID and whether the port qualifies and why
// ("name", "USB id") or not ("debugger", "no"); a plain sentence when there are none.
QString formatPortTable(const QList<PortInfo> &ports);

// PORT, RESULT ("ok", or what went wrong) and TIME in seconds: the table that closes a run of --all.
QString formatResultTable(const QList<PortResult> &results);
