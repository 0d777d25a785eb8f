#include "databasetarget.h"

#include <QCryptographicHash>
#include <QUrl>
#include <QUrlQuery>

namespace {

const char PasswordAdvice[] =
    "a password does not belong in the address, where the process list and the shell's history show "
    "it: put it in ~/.pgpass (or the file PGPASSFILE names), or in PGPASSWORD, and leave it out here";

} // namespace

bool DatabaseTarget::isDatabaseUrl(const QString &text)
{
    return text.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive) ||
           text.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

bool DatabaseTarget::parse(const QString &text, DatabaseTarget *target, QString *error)
{
    // Quotes only what follows the last @, so for user@host/a/b the message shows host/a/b.
    auto refuse = [&](const QString &why) {
        *error = QStringLiteral("the record database %1: %2").arg(text.section(QLatin1Char('@'), -1), why);
        return false;
    };
    const QUrl url(text, QUrl::StrictMode);
    if (!isDatabaseUrl(text) || !url.isValid())
        return refuse(
            QStringLiteral("not an address of the form postgresql://[user@][host][:port]/database"));
    if (!url.password().isEmpty())
        return refuse(QLatin1String(PasswordAdvice));
    // Filled apart from *target, so that a refusal at any later step leaves the caller's target as
    // it was.
    DatabaseTarget parsed;
    parsed.host = url.host();
    parsed.port = url.port();
    parsed.user = url.userName();
    // Drops the leading slash: /drones gives drones. The check below runs before the query is
    // read, so a dbname there cannot stand in for a missing path.
    parsed.database = url.path().mid(1);
    if (parsed.database.isEmpty() || parsed.database.contains(QLatin1Char('/')))
        return refuse(QStringLiteral("name the database after the host: postgresql://host/database"));
    // Read after the address proper, so a setting here replaces the part given there: host a
    // followed by ?host=b ends as b.
    for (const auto &item : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        const QString key = item.first;
        if (key == QLatin1String("password"))
            return refuse(QLatin1String(PasswordAdvice));
        // The key is already decoded, so a space written as %20 is caught too.
        if (key.isEmpty() || key.contains(QLatin1Char(' ')) || key.contains(QLatin1Char('=')))
            return refuse(QStringLiteral("\"%1\" is not a connection setting").arg(key));
        if (key == QLatin1String("host"))
            parsed.host = item.second;
        else if (key == QLatin1String("port"))
            parsed.port = item.second.toInt();
        else if (key == QLatin1String("user"))
            parsed.user = item.second;
        else if (key == QLatin1String("dbname"))
            parsed.database = item.second;
        else
            parsed.options << item;
    }
    *target = parsed;
    return true;
}

QString DatabaseTarget::shown() const
{
    QString address = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        address += user + QLatin1Char('@');
    const bool socket = host.startsWith(QLatin1Char('/'));
    if (!socket)
        address += host;
    if (port > 0)
        address += QLatin1Char(':') + QString::number(port);
    address += QLatin1Char('/') + database;
    if (socket)
        address += QStringLiteral("?host=") + host;
    return address;
}

QString DatabaseTarget::spoolFileName() const
{
    // The options are left out, so a changed sslmode still finds the lines already waiting.
    const QByteArray identity =
        QStringLiteral("%1\n%2\n%3\n%4").arg(host).arg(port).arg(database, user).toUtf8();
    // Replacing characters can make two names equal (a.b and a b both become a_b); eight hex
    // digits of the hash tell their files apart.
    const QByteArray tag = QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(8);
    QString name = database;
    for (QChar &c : name) {
        if (!c.isLetterOrNumber() && c != QLatin1Char('_') && c != QLatin1Char('-'))
            c = QLatin1Char('_');
    }
    return QStringLiteral("record-spool-%1-%2.jsonl").arg(name, QString::fromLatin1(tag));
}
