#include "exitcode.h"
#include "tables.h"

#include <QtTest>

namespace {

using Outcome = PortResult::Outcome;
using Kind = UploadOutcome::Kind;

PortResult result(const QString &port, Outcome outcome, Kind kind = Kind::DeviceFailed, double seconds = 0,
                  const std::function<void(UploadOutcome &)> &details = {})
{
    PortResult r;
    r.port = port;
    r.outcome = outcome;
    r.ended.kind = outcome == Outcome::Succeeded ? Kind::Succeeded : kind;
    r.ended.port.path = port.toStdString();
    if (details)
        details(r.ended);
    r.seconds = seconds;
    return r;
}

} // namespace

Q_DECLARE_METATYPE(QList<PortResult>)

class TestPortResults : public QObject
{
    Q_OBJECT
private slots:
    void exitCode_data();
    void exitCode();
    void table();
};

void TestPortResults::exitCode_data()
{
    QTest::addColumn<QList<PortResult>>("results");
    QTest::addColumn<int>("exitCode");

    const PortResult ok = result("a", Outcome::Succeeded);
    const PortResult device = result("b", Outcome::Failed, Kind::DeviceFailed);
    const PortResult port = result("c", Outcome::Failed, Kind::PortUnusable);
    const PortResult file = result("d", Outcome::Failed, Kind::FileUnusable);
    const PortResult abandoned = result("e", Outcome::Abandoned);

    QTest::newRow("no port at all") << QList<PortResult>{} << ExitCode::NoDevice;
    QTest::newRow("every upload succeeded") << QList<PortResult>{ok, ok} << ExitCode::Success;
    QTest::newRow("a device failed") << QList<PortResult>{ok, device} << ExitCode::DeviceFailed;
    QTest::newRow("a port could not be opened") << QList<PortResult>{ok, port} << ExitCode::NoDevice;
    QTest::newRow("device failure outweighs a port")
        << QList<PortResult>{port, device} << ExitCode::DeviceFailed;
    QTest::newRow("unusable file outweighs devices") << QList<PortResult>{device, file} << ExitCode::Usage;
    QTest::newRow("abandoned outweighs all")
        << QList<PortResult>{file, device, abandoned, ok} << ExitCode::Interrupted;
}

void TestPortResults::exitCode()
{
    QFETCH(QList<PortResult>, results);
    QTEST(exitCodeOfResults(results), "exitCode");
}

void TestPortResults::table()
{
    const QString table =
        formatResultTable({result("/dev/ttyACM0", Outcome::Succeeded, Kind::Succeeded, 3.14),
                           result("/dev/ttyACM10", Outcome::Failed, Kind::DeviceFailed, 0.75,
                                  [](UploadOutcome &o) {
                                      o.failure.step = UploadFailure::Step::Block;
                                      o.failure.cause = UploadFailure::Cause::LinkLost;
                                      o.failure.block = 2;
                                      o.failure.blocks = 9;
                                  }),
                           result("/dev/pts/3", Outcome::Failed, Kind::PortUnusable, 0.2,
                                  [](UploadOutcome &o) {
                                      o.portProblem.kind = PortOpenProblem::Kind::Busy;
                                      o.portProblem.systemError = "the port is busy";
                                  }),
                           result("/dev/pts/4", Outcome::Abandoned, Kind::DeviceFailed, 12)});
    QCOMPARE(
        table,
        QString(
            "PORT           RESULT                                                                    TIME\n"
            "/dev/ttyACM0   ok                                                                        3.1 s\n"
            "/dev/ttyACM10  writing block 2 of 9: The connection to the flight controller was lost.   0.8 s\n"
            "/dev/pts/3     opening the port: The port /dev/pts/3 cannot be opened: the port is busy  0.2 s\n"
            "/dev/pts/4     abandoned; the device stays in its bootloader                             12.0 "
            "s\n"));
}

QTEST_GUILESS_MAIN(TestPortResults)
#include "tst_portresults.moc"
