// Renders the program's .ico as the PNG files of an icon theme, so that the Linux packages need no
// committed copies of the same picture: themeicons ICO OUTDIR NAME SIZE...
// writes OUTDIR/hicolor/<SIZE>x<SIZE>/apps/NAME.png for each SIZE.

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace {

// The .ico may hold several pictures; the largest one scales down best.
QImage largestImage(const QString &path)
{
    QImageReader reader(path);
    QImage best;
    do {
        const QImage image = reader.read();
        if (!image.isNull() && image.width() > best.width())
            best = image;
    } while (reader.jumpToNextImage());
    return best;
}

int fail(const QString &message)
{
    std::fprintf(stderr, "themeicons: %s\n", qPrintable(message));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // The image format plugins, among them the one for .ico, are found through the application object.
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5)
        return fail(QStringLiteral("usage: themeicons ICO OUTDIR NAME SIZE..."));

    const QImage source = largestImage(args.at(1));
    if (source.isNull())
        return fail(QStringLiteral("cannot read %1").arg(args.at(1)));

    for (const QString &sizeText : args.mid(4)) {
        bool ok = false;
        const int size = sizeText.toInt(&ok);
        if (!ok || size <= 0)
            return fail(QStringLiteral("not a size: %1").arg(sizeText));
        const QString dir = QStringLiteral("%1/hicolor/%2x%2/apps").arg(args.at(2)).arg(size);
        const QString file = QStringLiteral("%1/%2.png").arg(dir, args.at(3));
        const QImage scaled = source.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (!QDir().mkpath(dir) || !scaled.save(file, "PNG"))
            return fail(QStringLiteral("cannot write %1").arg(file));
    }
    return 0;
}
