#include "platform/files/SpaceReserve.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using koru::platform::SpaceReserve;

// Bytes the file holds on the disk, holes left out.
qint64 blocksHeld(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return qint64(status.st_blocks) * 512;
}

// The reserve is real blocks (a hole would give nothing back on a full disk), is topped up by a
// later start, and is given back once; a reserve that is not there gives nothing.
TEST(SpaceReserve, HoldsRealBlocksAndGivesThemBackOnce) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    SpaceReserve reserve(folder.path());
    EXPECT_FALSE(reserve.release());

    constexpr qint64 kBytes = 1024 * 1024;
    ASSERT_TRUE(reserve.make(kBytes));
    EXPECT_GE(blocksHeld(reserve.path()), kBytes);
    EXPECT_EQ(QFile(reserve.path()).size(), kBytes);
    // A file cut short (a start that found the disk nearly full) is made whole again.
    ASSERT_TRUE(QFile::resize(reserve.path(), kBytes / 4));
    ASSERT_TRUE(reserve.make(kBytes));
    EXPECT_GE(blocksHeld(reserve.path()), kBytes);

    EXPECT_TRUE(reserve.release());
    EXPECT_FALSE(QFile::exists(reserve.path()));
    EXPECT_FALSE(reserve.release());
}

// A link in the reserve's place is not followed: the room is never taken from, or the file
// removed at, some other place.
TEST(SpaceReserve, ALinkInItsPlaceIsRefused) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString elsewhere = folder.filePath("elsewhere");
    {
        QFile file(elsewhere);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    SpaceReserve reserve(folder.path());
    ASSERT_TRUE(QFile::link(elsewhere, reserve.path()));
    EXPECT_FALSE(reserve.make(1024 * 1024));
    EXPECT_EQ(QFile(elsewhere).size(), 0);
}

} // namespace
