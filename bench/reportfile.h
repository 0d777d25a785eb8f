#pragma once

#include <QString>

// Puts one benchmark's section into the performance record, between the markers
// "<!-- begin NAME -->" and "<!-- end NAME -->", and leaves the other sections as they are. A new
// section goes at the end; a missing file is started with a title.
bool writeReportSection(const QString &path, const QString &name, const QString &markdown, QString *error);

// Writes the report into its section of outputPath when one is given, then shows it on standard output;
// the exit status of the benchmark program named program.
int publishReport(const QString &program, const QString &outputPath, const QString &section, const QString &report);

// The processor's name as the system gives it, for the record of where a figure was measured.
QString cpuModel();
