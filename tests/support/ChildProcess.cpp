/*
 * Starts a program with fork and execve, with standard input from /dev/null and its output (and by
 * default its errors) in a temporary file, then tracks it by pid. running() polls with a
 * non-blocking waitpid and, once the child is reaped, keeps its status and clears the pid, so the
 * other methods go through it. waitForFinished polls running() every few milliseconds, and stop
 * escalates to kill, which reaps with a blocking waitpid.
 */
#include "support/ChildProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <vector>

namespace koru::test {

namespace {

constexpr int kPollMs = 5;

} // namespace

ChildProcess::~ChildProcess() {
    if (running())
        kill();
}

bool ChildProcess::start(const QString& program, const QStringList& arguments,
                         const QProcessEnvironment& environment, Options options) {
    if (running())
        return false;
    m_pid = 0;
    m_ended = false;
    m_status = 0;
    m_output = std::make_unique<QTemporaryFile>();
    if (!m_output->open())
        return false;
    // O_CLOEXEC keeps this descriptor out of the new program; only the dup2 copy on standard input
    // survives the exec.
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0)
        return false;

    // Everything the child needs is made here: after a fork in a threaded program the child may
    // not allocate.
    std::vector<QByteArray> words{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        words.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> variables;
    for (const QString& variable : environment.toStringList())
        variables.push_back(variable.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int output = m_output->handle();
    // Taken before the fork so the child can compare it afterwards: a parent that died before
    // prctl ran would never send the death signal, so the child exits with 127 instead.
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    // Between fork and exec the child uses only the vectors built above and plain system calls.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, options.deathSignal);
        if (::getppid() != parent)
            ::_exit(127); // the test program is gone already
        ::dup2(input, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        if (options.keepErrors)
            ::dup2(output, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(input);
    if (pid < 0)
        return false;
    m_pid = pid;
    return true;
}

bool ChildProcess::running() {
    if (m_pid <= 0)
        return false;
    int status = 0;
    // A result of 0 means the child still runs; any other result, an error included, counts as
    // ended.
    if (::waitpid(m_pid, &status, WNOHANG) == 0)
        return true;
    m_status = status;
    m_ended = true;
    m_pid = 0;
    return false;
}

bool ChildProcess::waitForFinished(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (running()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(kPollMs);
    }
    return true;
}

void ChildProcess::stop(int graceMs) {
    if (!running())
        return;
    ::kill(m_pid, SIGCONT);
    ::kill(m_pid, SIGTERM);
    if (!waitForFinished(graceMs))
        kill();
}

void ChildProcess::kill() {
    if (!running())
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_status = status;
    m_ended = true;
    m_pid = 0;
}

QByteArray ChildProcess::output() const {
    if (!m_output)
        return {};
    // Opening the file again by name reads from its start, whatever offset the child's writes left
    // on the shared descriptor.
    QFile file(m_output->fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace koru::test
