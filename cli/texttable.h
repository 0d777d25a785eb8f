#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Rows of cells in aligned columns, two spaces apart, one line each; the last column is not padded.
QString formatColumns(const QList<QStringList> &rows);
