/*
 * Finds an unused name beside a file and renames or copies the file there; keepAside and
 * keepCopyOfSkippedEntries share freeAsideName's numbering.
 */
#include "platform/files/KeepAside.h"

#include <QFile>
#include <QFileInfo>

namespace koru::platform {

QString freeAsideName(const QString& path, const QString& ending) {
    QString aside = path + ending;
    // A dangling symbolic link fails exists() yet still holds the name, hence isSymLink; with
    // "x.unreadable" and "x.unreadable.2" taken, the loop answers "x.unreadable.3".
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = path + ending + QStringLiteral(".%1").arg(n);
    return aside;
}

QString keepAside(const QString& path, const QString& ending) {
    const QString aside = freeAsideName(path, ending);
    // QFile::rename refuses an existing target, so a name taken after the check fails the rename
    // rather than being replaced.
    return QFile::rename(path, aside) ? aside : QString();
}

QString keepUnreadableAside(const QString& path) {
    return keepAside(path, QStringLiteral(".unreadable"));
}

QString keepUnreadableAsideText(const QString& path) {
    const QString aside = keepUnreadableAside(path);
    return aside.isEmpty() ? QStringLiteral("it could not be moved aside")
                           : QStringLiteral("kept as %1").arg(aside);
}

QString keepCopyOfSkippedEntries(const QString& path) {
    const QString copy = freeAsideName(path, QStringLiteral(".skipped-entries"));
    return QFile::copy(path, copy) ? copy : QString();
}

} // namespace koru::platform
