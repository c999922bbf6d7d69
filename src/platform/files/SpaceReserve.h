#pragma once

#include <QString>
#include <QtGlobal>

namespace koru::platform {

// Room kept on the disk of KORU's settings for the writes of a quit. The quit writes the session
// and then the settings that name it as the last one; on a disk that filled up meanwhile both
// fail, and the settings left behind name the run that started instead, so a clean quit would
// read as a crash at the next start. The reserve is a file of real blocks, made at start-up and
// given back to the disk when a quit's write fails.
class SpaceReserve {
public:
    // Room for the settings and an automatic session of the usual size, each written beside the
    // old file before it replaces it; small beside any disk KORU records to.
    static constexpr qint64 kBytes = 4 * 1024 * 1024;
    static constexpr const char* kFileName = ".quit-space-reserve";

    // The reserve in `folder` (KORU's settings folder in the program).
    explicit SpaceReserve(QString folder);

    // Makes the file, or tops it up to its size; false (logged) when the disk has not the room.
    bool make(qint64 bytes = kBytes);
    // Removes the file, giving its blocks back; true when there was one to give.
    bool release();

    QString path() const { return m_path; }

private:
    QString m_path;
};

} // namespace koru::platform
