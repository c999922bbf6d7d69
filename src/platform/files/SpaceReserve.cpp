/*
 * Holds a file of allocated blocks in a folder so removing it frees room on a full disk; make
 * creates or tops it up, release deletes it.
 */
#include "platform/files/SpaceReserve.h"

#include "platform/log/Log.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace koru::platform {

SpaceReserve::SpaceReserve(QString folder)
    : m_path(QDir(folder).filePath(QString::fromLatin1(kFileName))) {}

bool SpaceReserve::make(qint64 bytes) {
    const QByteArray path = QFile::encodeName(m_path);
    // O_NOFOLLOW fails on a symbolic link at the name; without O_TRUNC an existing reserve is kept
    // and topped up.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log::warn("no space reserve for quitting at {}: {}", m_path.toStdString(),
                  std::strerror(errno));
        return false;
    }
    // Real blocks, not a hole: only those can be given back when the disk is full.
    const int failed = ::posix_fallocate(fd, 0, bytes);
    ::close(fd);
    // posix_fallocate answers its error number instead of setting errno, hence strerror(failed)
    // below.
    if (failed == 0)
        return true;
    log::warn("no space reserve for quitting at {}: {}", m_path.toStdString(),
              std::strerror(failed));
    ::unlink(path.constData());
    return false;
}

bool SpaceReserve::release() {
    if (::unlink(QFile::encodeName(m_path).constData()) == 0)
        return true;
    // ENOENT means there was no reserve: false without a warning.
    if (errno != ENOENT)
        log::warn("the space reserve {} could not be removed: {}", m_path.toStdString(),
                  std::strerror(errno));
    return false;
}

} // namespace koru::platform
