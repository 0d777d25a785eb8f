#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Lines waiting for the database, one JSON record a line, in the order they came: a file beside the
// settings that outlives the process, so that nothing is lost while the database cannot be reached,
// nor when the station is stopped or killed meanwhile. Several processes may share one spool: every
// change is made under a lock file beside it, and lines are taken out only once they were sent.
class RecordSpool
{
public:
    explicit RecordSpool(const QString &path);
    QString path() const { return m_path; }

    // Adds a line at the end and syncs it to disk. false with why in *error.
    bool append(const QByteArray &line, QString *error);
    // The lines waiting, in order; empty when there is no spool.
    QList<QByteArray> lines(QString *error) const;
    // Takes these lines out (lines added meanwhile stay); the spool file goes when it is empty.
    bool remove(const QList<QByteArray> &sent, QString *error);

private:
    QString m_path;
};
