/*
 * Rewrites one marked section of a Markdown file by loading it whole, editing the text in memory
 * and saving it again. publishReport() does this before printing, so a failed write returns 1 with
 * no report on the console; an empty path skips the file. cpuModel() stands apart and reads the
 * system's processor list.
 */
#include "reportfile.h"

#include <QFile>
#include <QSaveFile>
#include <QSysInfo>
#include <QTextStream>

bool writeReportSection(const QString &path, const QString &name, const QString &markdown, QString *error)
{
    QString text = QStringLiteral("# Performance\n");
    QFile existing(path);
    if (existing.exists()) {
        if (!existing.open(QIODevice::ReadOnly)) {
            *error = existing.errorString();
            return false;
        }
        text = QString::fromUtf8(existing.readAll());
    }

    const QString begin = QStringLiteral("<!-- begin %1 -->").arg(name);
    const QString end = QStringLiteral("<!-- end %1 -->").arg(name);
    const QString section = begin + QLatin1Char('\n') + markdown.trimmed() + QLatin1Char('\n') + end;
    const int from = text.indexOf(begin);
    // Searched from the begin marker on, so an earlier end marker cannot match.
    const int to = from < 0 ? -1 : text.indexOf(end, from);
    // The old markers go too: begin at 100 and a 20-character end at 400 make 320 characters
    // replaced.
    if (from >= 0 && to >= 0)
        text.replace(from, to + end.size() - from, section);
    else
        text = text.trimmed() + QStringLiteral("\n\n") + section + QLatin1Char('\n');

    // The old file stays in place until commit() succeeds, so a failed write loses no sections.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

QString cpuModel()
{
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuinfo.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : cpuinfo.readAll().split('\n')) {
            if (line.startsWith("model name"))
                return QString::fromLatin1(line.mid(line.indexOf(':') + 1).trimmed());
        }
    }
    // Also reached when no line starts with "model name".
    return QSysInfo::currentCpuArchitecture();
}

int publishReport(const QString &program, const QString &outputPath, const QString &section, const QString &report)
{
    QString error;
    if (!outputPath.isEmpty() && !writeReportSection(outputPath, section, report, &error)) {
        QTextStream(stderr) << program << ": cannot write " << outputPath << ": " << error << Qt::endl;
        return 1;
    }
    QTextStream console(stdout);
    // Reports can hold characters such as µ and ×, which the locale's codec may lack.
    console.setCodec("UTF-8");
    console << report;
    return 0;
}
