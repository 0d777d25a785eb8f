#pragma once

// vpod-upload run as a process, as the user runs it, for the suites that drive the built program.

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

struct Outcome
{
    int exitCode = -1;
    QString out;
    QString err;
};

// A process whose files may grow to a limit (ulimit -f), or without one when it is negative.
class LimitedProcess : public QProcess
{
public:
    qint64 fileSizeLimit = -1;
    qint64 openFileLimit = -1;      // the soft limit (ulimit -Sn)
    bool hardOpenFileLimit = false; // the hard one too (ulimit -Hn)

protected:
    void setupChildProcess() override
    {
        struct rlimit limit;
        if (fileSizeLimit >= 0 && ::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
            limit.rlim_cur = rlim_t(fileSizeLimit);
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (openFileLimit >= 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = rlim_t(openFileLimit);
            if (hardOpenFileLimit)
                limit.rlim_max = limit.rlim_cur;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
};

// vpod-upload as the user runs it, with its output on pipes: progress comes as lines then.
class Run
{
public:
    explicit Run(const QStringList &args, const QString &folder = QString(), qint64 fileSizeLimit = -1,
                 qint64 openFileLimit = -1, bool hardOpenFileLimit = false)
    {
        m_process.fileSizeLimit = fileSizeLimit;
        m_process.openFileLimit = openFileLimit;
        m_process.hardOpenFileLimit = hardOpenFileLimit;
        m_process.setProgram(VPOD_UPLOAD_EXECUTABLE);
        m_process.setArguments(args);
        m_process.setWorkingDirectory(folder);
        m_process.start();
    }

    ~Run()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    bool waitFor(const QString &text, QProcess::ProcessChannel channel)
    {
        QDeadlineTimer deadline(20000);
        for (;;) {
            collect();
            if ((channel == QProcess::StandardOutput ? m_out : m_err).contains(text))
                return true;
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(50);
        }
    }

    // A process that has ended has no id: kill(0) would hit the test's own process group.
    void signal(int number)
    {
        if (const pid_t pid = pid_t(m_process.processId()); pid > 0)
            ::kill(pid, number);
    }
    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() == QProcess::Running; }

    Outcome finish()
    {
        m_process.waitForFinished(60000);
        collect();
        Outcome outcome;
        outcome.exitCode = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        outcome.out = m_out;
        outcome.err = m_err;
        return outcome;
    }

private:
    void collect()
    {
        m_out += QString::fromUtf8(m_process.readAllStandardOutput());
        m_err += QString::fromUtf8(m_process.readAllStandardError());
    }

    LimitedProcess m_process;
    QString m_out;
    QString m_err;
};

inline Outcome run(const QStringList &args, const QString &folder = QString())
{
    return Run(args, folder).finish();
}

inline QString describe(const Outcome &outcome)
{
    return QStringLiteral("exit %1\nstdout:\n%2\nstderr:\n%3")
        .arg(outcome.exitCode)
        .arg(outcome.out, outcome.err);
}
