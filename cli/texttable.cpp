/*
 * Lays out text cells in two passes: the first finds the longest cell of each column, the second
 * pads the cells to that width and joins them.
 */
#include "texttable.h"

#include <algorithm>
#include <vector>

QString formatColumns(const QList<QStringList> &rows)
{
    std::vector<int> widths;
    for (const QStringList &row : rows) {
        if (int(widths.size()) < row.size())
            widths.resize(size_t(row.size()), 0);
        for (int column = 0; column < row.size(); ++column)
            widths[size_t(column)] = std::max(widths[size_t(column)], int(row[column].size()));
    }

    QString table;
    for (const QStringList &row : rows) {
        QStringList cells;
        for (int column = 0; column + 1 < row.size(); ++column)
            cells << row[column].leftJustified(widths[size_t(column)]);
        // The last cell stays unpadded; an empty row has none and gives an empty line.
        if (!row.isEmpty())
            cells << row.last();
        table += cells.join(QStringLiteral("  ")) + QLatin1Char('\n');
    }
    return table;
}
