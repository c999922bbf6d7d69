/*
 * Helpers for the test programs: the root folder that main made, guards that change process-wide
 * state for one scope, polling waits, a crafted binary plist and a way to stop the whole process
 * for a while. Each guard records what it replaces in its constructor and puts it back in its
 * destructor. The C locale, the file-size limit, the SIGXFSZ handler and a folder's mode are
 * process-wide, so they change for every thread while a guard lives. Both waits keep the Qt event
 * loop turning, so queued signals and timers still run while they poll.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QThread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <thread>

namespace koru::test {

QString testRoot() {
    return qEnvironmentVariable("KORU_TEST_ROOT");
}

ScopedLocale::ScopedLocale(const char* name) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // The name is copied, since the next setlocale call may overwrite the string it returned.
    m_previous = previous ? previous : "C";
    m_active = std::setlocale(LC_ALL, name) != nullptr;
    // Qt takes the name up to its first dot: "de_DE.UTF-8" gives QLocale("de_DE").
    if (m_active)
        QLocale::setDefault(QLocale(QString::fromLatin1(name).section('.', 0, 0)));
}

ScopedLocale::~ScopedLocale() {
    std::setlocale(LC_ALL, m_previous.c_str());
    // Qt goes back to the "C" baseline that main sets, not to an earlier default.
    QLocale::setDefault(QLocale::c());
}

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long bytes) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return;
    m_previousCurrent = limit.rlim_cur;
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes; the hard limit stays as it was.
    limit.rlim_cur = bytes;
    m_active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur = m_previousCurrent;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::signal(SIGXFSZ, m_previousHandler);
}

ScopedReadOnlyFolder::ScopedReadOnlyFolder(const QString& path) : m_path(QFile::encodeName(path)) {
    // Root ignores permission bits, so for root the folder is made immutable instead of mode 0500.
    m_active = ::geteuid() == 0 ? setImmutable(true) : ::chmod(m_path.constData(), 0500) == 0;
}

ScopedReadOnlyFolder::~ScopedReadOnlyFolder() {
    if (!m_active)
        return;
    if (::geteuid() == 0)
        setImmutable(false);
    else
        ::chmod(m_path.constData(), 0700);
}

bool ScopedReadOnlyFolder::setImmutable(bool on) {
    const int fd = ::open(m_path.constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    // The flags are read first so that only the immutable bit changes. The result is false if the
    // open or either ioctl fails.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

char processState(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')'); // the command name may hold anything
    // The line reads "pid (name) S …", and the name may itself hold ')'. The state is two bytes
    // after the last ')': in "7 (a) b) R 1" it is 'R'. The result is 0 when the file is unreadable
    // or too short.
    return close >= 0 && close + 2 < line.size() ? line.at(close + 2) : 0;
}

bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // Checked once more so that a success right at the deadline still counts.
        if (timer.elapsed() > timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

bool eventually(const std::function<bool()>& condition) {
    // The bound is fixed at twenty seconds; the result is false only once it has passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

QByteArray expandingBinaryPlist(int fanOut, int textBytes) {
    const auto bigEndian = [](QByteArray& to, quint64 value, int size) {
        for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
            to.append(char((value >> shift) & 0xFF));
    };
    // Objects: 0 the outer array, 1 the inner array, 2 the string; references are one byte.
    QByteArray bytes = "bplist00";
    quint64 offsets[3] = {};
    for (int array = 0; array < 2; ++array) {
        offsets[array] = quint64(bytes.size());
        bytes.append(char(0xAF));
        bytes.append(char(0x12)); // a count of four bytes follows
        bigEndian(bytes, quint64(fanOut), 4);
        // Each array holds fanOut one-byte references to the next object, so walking the outer
        // array reaches the string fanOut² times. With fanOut 1000 and textBytes 1000, that is a
        // gigabyte of text from about 3 KB.
        bytes.append(QByteArray(fanOut, char(array + 1)));
    }
    offsets[2] = quint64(bytes.size());
    bytes.append(char(0x5F));
    bytes.append(char(0x12));
    bigEndian(bytes, quint64(textBytes), 4);
    bytes.append(QByteArray(textBytes, 'x'));
    const auto tableAt = quint64(bytes.size());
    for (const quint64 offset : offsets)
        bigEndian(bytes, offset, 4);
    bytes.append(QByteArray(6, '\0'));
    bytes.append(char(4));  // offset size
    bytes.append(char(1));  // reference size
    bigEndian(bytes, 3, 8); // objects
    bigEndian(bytes, 0, 8); // the top object
    bigEndian(bytes, tableAt, 8);
    return bytes;
}

// The child of a threaded process makes only async-signal-safe calls, and goes on waking this
// one for a second in case the stop came late.
double standStill(double seconds) {
    const pid_t self = getpid();
    const pid_t child = fork();
    if (child == 0) {
        const auto nap = [](double s) {
            // nanosleep leaves the time not yet slept in its second argument, so a nap cut short
            // by a signal goes on for the rest.
            timespec pause{time_t(s), long((s - double(time_t(s))) * 1e9)};
            while (nanosleep(&pause, &pause) != 0) {
            }
        };
        nap(seconds);
        for (int i = 0; i < 10; ++i) {
            kill(self, SIGCONT);
            nap(0.1);
        }
        _exit(0);
    }
    if (child < 0)
        return 0.0;
    QElapsedTimer held;
    held.start();
    // The whole process stops here until the child's SIGCONT arrives, and the timer measures the
    // stop. If fork fails, the result is 0.
    raise(SIGSTOP);
    const double stood = double(held.elapsed()) / 1000.0;
    int status = 0;
    waitpid(child, &status, 0);
    return stood;
}

} // namespace koru::test
