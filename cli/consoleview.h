#pragma once

#include "console.h"
#include "progressblock.h"
#include "sessionview.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class QTextStream;
class RecordKeeper;

// vpod-upload's view of its session: everything it shows and keeps, as one unit: its messages, the
// progress (one bar for a single upload, a line per port for several), the running tally of a station, the
// table that closes a run of --all, and for each finished upload its line in the record and its JSON object.
class ConsoleView : public SessionView
{
public:
    enum class Layout
    {
        One,    // one upload: a bar, "Done" or the failure and what to do
        All,    // uploads at once: a line per port, a table at the end
        Station // uploads as drones come and go: a line per running upload, a tally, a line per outcome
    };
    struct Options
    {
        Layout layout = Layout::One;
        Console::ProgressStyle style = Console::ProgressStyle::Lines;
        bool quiet = false;
        QTextStream *json = nullptr;  // one JSON object per finished upload; null: none
        RecordKeeper *record = nullptr; // open; null: none
        QString station;                // the station's name in records; empty: the host name
        QString firmwareVersion;        // as given for the records
    };

    // Messages and progress go to out, errors to err.
    ConsoleView(QTextStream &out, QTextStream &err, const Options &options);

    // The firmware every upload writes: its name as given, and the bytes read once for all.
    void setFirmware(const QString &file, const QByteArray &image) override;

    void info(const QString &text) override;
    void error(const QString &text) override;
    void uploadStarted(const QString &port) override;
    void progress(const QString &port, int percent) override;
    // Shows the outcome and writes its record and JSON object. False when the record could not be
    // written (the reason has been shown).
    bool uploadEnded(const PortResult &result) override;
    // Uploads given up on as the session ends: their record and JSON object, and their number in a
    // station's tally.
    void uploadsAbandoned(const QList<PortResult> &results) override;
    // Record lines that wait for the database (RecordKeeper): a station's tally counts them.
    void setWaiting(int lines);
    // The last word: with --all the table of results, in a station the final tally.
    void close(const QList<PortResult> &results) override;

private:
    // The failure as the terminal tells it: the port, the step and what happened, then the next step.
    static QStringList failureLines(const PortResult &result);
    bool keep(const PortResult &result);
    void updateTally();

    Options m_options;
    Console m_console;
    ProgressBlock m_block;
    QString m_file;
    qint64 m_size = 0;
    QByteArray m_sha256;
    int m_running = 0;
    int m_done = 0;
    int m_failed = 0;
    int m_abandoned = 0;
    int m_heldBack = 0;
    int m_waiting = 0;
};
