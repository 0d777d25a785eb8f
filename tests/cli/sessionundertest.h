#pragma once

#include "consoleview.h"
#include "portsource.h"
#include "uploadsession.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <memory>

// An UploadSession in the test's own process, over a port listing of the test's own, with a firmware file
// in a folder of its own and what the session shows kept as text.
class SessionUnderTest
{
public:
    explicit SessionUnderTest(const QByteArray &firmware)
        : m_firmware(firmware), m_file(m_dir.filePath(QStringLiteral("drone.firmware")))
    {
        QFile file(m_file);
        if (file.open(QIODevice::WriteOnly))
            file.write(firmware);
    }

    bool ready() const { return m_dir.isValid() && QFileInfo(m_file).size() == m_firmware.size(); }
    QString folder() const { return m_dir.path(); }
    // The firmware file the session is given.
    QString file() const { return m_file; }
    const QByteArray &firmware() const { return m_firmware; }

    void start(SessionPlan plan, const ConsoleView::Options &options, std::shared_ptr<PortSource> ports)
    {
        m_view = std::make_unique<ConsoleView>(m_outStream, m_errStream, options);
        m_session = std::make_unique<UploadSession>(m_view.get(), std::move(ports));
        QObject::connect(m_session.get(), &UploadSession::finished,
                         [this](int exitCode) { m_exitCode = exitCode; });
        plan.file = m_file;
        m_session->start(plan);
    }

    UploadSession &session() { return *m_session; }
    // What it wrote to stdout and stderr.
    QString out() const { return m_out; }
    QString err() const { return m_err; }
    bool waitForExit()
    {
        return QTest::qWaitFor([this] { return m_exitCode >= 0; }, 20000);
    }
    int exitCode() const { return m_exitCode; }

private:
    QTemporaryDir m_dir;
    QByteArray m_firmware;
    QString m_file;
    QString m_out;
    QString m_err;
    QTextStream m_outStream{&m_out};
    QTextStream m_errStream{&m_err};
    std::unique_ptr<ConsoleView> m_view;
    std::unique_ptr<UploadSession> m_session;
    int m_exitCode = -1;
};
