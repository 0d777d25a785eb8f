#pragma once

#include <QList>
#include <QPair>
#include <QString>

// A PostgreSQL database that records go to, as the user names it:
// postgresql://[user@][host][:port]/database[?key=value&...], libpq's form. A Unix socket's folder is
// given as ?host=/run/postgresql. Other keys (sslmode, connect_timeout, application_name, ...) go to
// the client library as they are. A password is never part of it: the library takes it from
// PGPASSWORD, from the file PGPASSFILE names, or from ~/.pgpass.
struct DatabaseTarget
{
    QString host; // a name, an address or a socket's folder; empty: the library's default
    int port = -1;
    QString database;
    QString user;                           // empty: the library's default (the login name)
    QList<QPair<QString, QString>> options; // for the client library, in the order given

    // Whether the text names a database rather than a file.
    static bool isDatabaseUrl(const QString &text);
    // false with a message for the user in *error (a password in the address is refused).
    static bool parse(const QString &url, DatabaseTarget *target, QString *error);

    // How messages name it: the address without anything secret.
    QString shown() const;
    // A name for the spool of lines waiting for this database, from what tells databases apart.
    QString spoolFileName() const;
};
