/*
 * Opens and reads only ordinary files, checking the opened descriptor with fstat so pipes,
 * devices, sockets and folders are refused with a worded reason. readRegularFile builds on
 * openRegularFile, checks the size against its bound, can stop at the hole firstHoleOf finds, and
 * reads into one buffer that grows only if the file does.
 */
#include "platform/files/RegularFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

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
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO; O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Saved before stat, which may change errno.
        const int openError = errno;
        // A socket cannot be opened at all; say what it is rather than "no such device".
        struct stat status {};
        // When stat fails too, or finds an ordinary file, the open's own error is the one
        // reported.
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
    // O_NONBLOCK is cleared only when F_GETFL succeeds; otherwise the descriptor is handed back
    // unchanged.
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

qint64 firstHoleOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return 0;
    // SEEK_HOLE moves the offset, so it goes back to 0 for the reader.
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    ::lseek(fd, 0, SEEK_SET);
    // A file system that cannot tell says the file's end.
    return hole < 0 ? qint64(status.st_size) : std::min<qint64>(hole, status.st_size);
}

bool readRegularFile(const QString& path, QByteArray* bytes, QString* error, qint64 maxBytes,
                     bool upToFirstHole) {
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
    // Example: a 10000-byte file with a hole from 4096 gives wanted 4096, and the loop stops after
    // 4096 bytes.
    const qint64 wanted = upToFirstHole ? firstHoleOf(fd) : qint64(status.st_size);
    // Read in place: the file's size is known, and a copy of a large file doubles its cost.
    QByteArray data;
    data.resize(qsizetype(wanted));
    qint64 have = 0;
    while (true) {
        if (have == data.size()) {
            // Without upToFirstHole a full buffer still tries one more read, so growth past the
            // known size is seen; a read of 0 then ends the loop.
            if (upToFirstHole && have == wanted)
                break;
            // A file that grew while it was read: the rest in pieces, within the bound.
            const qint64 limit =
                maxBytes < std::numeric_limits<qint64>::max() ? maxBytes + 1 : maxBytes;
            // limit lets one byte past the bound in, so a grown file shows as too large below; at
            // qint64's maximum the +1 is skipped to avoid overflow. Example: maxBytes 100000 and
            // have 100000 give room for one byte, and reading it makes have 100001.
            data.resize(qsizetype(std::min<qint64>(have + 65536, limit)));
            // No room was added: have already reached the limit.
            if (have == data.size()) {
                ::close(fd);
                setError(error, QStringLiteral("%1 is too large").arg(path));
                return false;
            }
        }
        const ssize_t got = ::read(fd, data.data() + have, size_t(data.size() - have));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int readError = errno;
            ::close(fd);
            setError(error, QStringLiteral("%1 cannot be read: %2")
                                .arg(path, QString::fromLocal8Bit(std::strerror(readError))));
            return false;
        }
        // End of file, even short of wanted when the file shrank; the truncate below drops the
        // unused room.
        if (got == 0)
            break;
        have += got;
    }
    ::close(fd);
    data.truncate(qsizetype(have));
    if (have > maxBytes) {
        setError(error, QStringLiteral("%1 is too large").arg(path));
        return false;
    }
    *bytes = std::move(data);
    return true;
}

} // namespace koru::platform
