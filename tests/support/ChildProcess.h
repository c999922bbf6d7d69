#pragma once

// A program a test starts and stops: a sound server, a tool it asks something of. Started with
// fork and exec rather than QProcess: Qt starts children with a clone that shares the parent's
// memory until the exec, after which the thread checker no longer sees the main thread's locks
// and reports races in code that locks correctly.
//
// What the program prints goes to a file of its own (never a pipe it could fill and block on);
// the program is killed by the kernel should the test program die first.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

#include <sys/types.h>
#include <sys/wait.h>

#include <csignal>
#include <memory>

namespace koru::test {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess(); // kills and reaps a program still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    struct Options {
        bool keepErrors = true; // standard error into the same file as the output
        int deathSignal = SIGKILL;
    };
    // Starts `program` (a path); false when it could not be. A program that ended may be started
    // again: its output then starts afresh.
    bool start(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment, Options options);
    bool start(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment) {
        return start(program, arguments, environment, Options{});
    }

    bool running();                           // false once it ended (it is reaped then)
    pid_t processId() const { return m_pid; } // 0 when none was started or it was reaped
    // True once it ended, at once when it had; kills nothing.
    bool waitForFinished(int timeoutMs);
    // Ended by exit with status 0.
    bool succeeded() const { return m_ended && WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0; }

    // SIGCONT (a stopped program would never see the rest), SIGTERM, and after `graceMs`
    // SIGKILL; returns once it ended.
    void stop(int graceMs);
    void kill(); // SIGKILL; returns once it ended

    QByteArray output() const; // everything printed since the start

private:
    pid_t m_pid = 0;
    bool m_ended = false;
    int m_status = 0;
    std::unique_ptr<QTemporaryFile> m_output;
};

} // namespace koru::test
