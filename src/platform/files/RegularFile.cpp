#include "platform/files/RegularFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace koru::platform {

namespace {

QString kindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe (FIFO)");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a file");
}

QString notRegular(mode_t mode) {
    return QStringLiteral("is %1, not an ordinary file").arg(kindOf(mode));
}

void setError(QString* error, const QString& text) {
    if (error)
        *error = text;
}

} // namespace

int openRegularFile(const QString& path, QString* error) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int openError = errno;
        // A socket cannot be opened at all; say what it is rather than "no such device".
        struct stat status {};
        if (::stat(name.constData(), &status) == 0 && !S_ISREG(status.st_mode))
            setError(error, notRegular(status.st_mode));
        else
            setError(error, QStringLiteral("cannot be opened: %1")
                                .arg(QString::fromLocal8Bit(std::strerror(openError))));
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int statError = errno;
        ::close(fd);
        setError(error, QStringLiteral("cannot be examined: %1")
                            .arg(QString::fromLocal8Bit(std::strerror(statError))));
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        setError(error, notRegular(status.st_mode));
        return -1;
    }
    // An ordinary file never blocks, but the libraries handed the descriptor expect it plain.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool readRegularFile(const QString& path, QByteArray* bytes, QString* error, qint64 maxBytes) {
    QString why;
    const int fd = openRegularFile(path, &why);
    if (fd < 0) {
        setError(error, QStringLiteral("%1 %2").arg(path, why));
        return false;
    }
    struct stat status {};
    ::fstat(fd, &status);
    if (status.st_size > maxBytes) {
        ::close(fd);
        setError(error, QStringLiteral("%1 is too large (%2 bytes)").arg(path).arg(status.st_size));
        return false;
    }
    QByteArray data;
    data.reserve(qsizetype(status.st_size));
    char chunk[65536];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int readError = errno;
            ::close(fd);
            setError(error, QStringLiteral("%1 cannot be read: %2")
                                .arg(path, QString::fromLocal8Bit(std::strerror(readError))));
            return false;
        }
        if (got == 0)
            break;
        if (data.size() + got > maxBytes) {
            ::close(fd);
            setError(error, QStringLiteral("%1 is too large").arg(path));
            return false;
        }
        data.append(chunk, qsizetype(got));
    }
    ::close(fd);
    *bytes = std::move(data);
    return true;
}

} // namespace koru::platform
