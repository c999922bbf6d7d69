/*
 * Tests UserGuide::copyToPrivateFolder. It writes the PDF guide from the program's resources into
 * a given folder under a fixed name and returns that path. It returns no value when the resource
 * or the folder is missing. The cases put nothing, a stale file, or a symbolic link at the
 * destination. Each must end with a plain file holding the guide, the link's target unchanged, and
 * no extra file in the folder. Another test checks the built-in PDF itself by its header, page
 * count and document title.
 */
#include "app/UserGuide.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

namespace {

using koru::UserGuide;

// A missing or unreadable file reads as empty bytes.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An ASSERT here returns from the helper only, so a failed open records a failure and writes
// nothing.
void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Whatever was left under the guide's name, the copy replaces it and nothing else is touched.
TEST(UserGuide, TheCopyAlwaysReplacesWhatIsAtItsNameAndNeverWritesThroughALink) {
    const QByteArray guide = contents(QString::fromLatin1(UserGuide::kResource));
    ASSERT_TRUE(guide.startsWith("%PDF-"));
    const QString root = koru::test::testRoot() + "/user-guide";
    // The root is wiped so files from an earlier run cannot affect the listing checks.
    QDir(root).removeRecursively();
    QDir().mkpath(root);
    const QString victim = root + "/victim.txt";

    struct Case {
        const char* name;
        std::function<void(const QString& destination)> plant;
    };
    const Case cases[] = {
        {"nothing there", [](const QString&) {}},
        {"a stale file", [](const QString& destination) { write(destination, "not a guide"); }},
        {"a link to another file",
         [&](const QString& destination) { QFile::link(victim, destination); }},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // victim is rewritten in each case, so a write through the link in any case shows as
        // changed contents.
        write(victim, "keep me");
        const QString folder = root + QStringLiteral("/case%1").arg(++serial);
        QDir().mkpath(folder);
        const QString destination = folder + "/koru_user_guide.pdf";
        c.plant(destination);

        const std::optional<QString> copy = UserGuide::copyToPrivateFolder(folder);
        ASSERT_TRUE(copy);
        EXPECT_EQ(*copy, destination);
        EXPECT_FALSE(QFileInfo(destination).isSymLink());
        EXPECT_EQ(contents(destination), guide);
        EXPECT_EQ(contents(victim), "keep me");
        // No temporary file is left beside it.
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden),
                  QStringList({"koru_user_guide.pdf"}));
    }
}

// The guide inside the program is the manual made from its source: titled, in several pages.
TEST(UserGuide, TheGuideInsideIsTheWholeManual) {
    const QByteArray guide = contents(QString::fromLatin1(UserGuide::kResource));
    ASSERT_TRUE(guide.startsWith("%PDF-"));
    // At least four page objects in the PDF.
    EXPECT_GE(guide.count("/Type /Page\n"), 4);
    const QString title = QStringLiteral("KORU User Guide");
    // The title's UTF-16 bytes are appended with each code unit's two bytes reversed. On a
    // little-endian host this gives the big-endian form that the FE FF mark announces.
    const auto* utf16 = reinterpret_cast<const char*>(title.utf16());
    QByteArray bigEndian;
    for (qsizetype i = 0; i < title.size() * 2; i += 2)
        bigEndian.append(utf16[i + 1]).append(utf16[i]);
    EXPECT_TRUE(guide.contains("/Title (\xfe\xff" + bigEndian + ")"));
}

TEST(UserGuide, AMissingGuideOrFolderOpensNothing) {
    const QString folder = koru::test::testRoot() + "/user-guide-missing";
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    // The planted file puts something at the guide's name while the resource is missing.
    write(folder + "/koru_user_guide.pdf", "planted");
    EXPECT_EQ(UserGuide::copyToPrivateFolder(folder, QStringLiteral(":/no_such_guide.pdf")),
              std::nullopt);
    // This subfolder is never created, so no copy can be made.
    EXPECT_EQ(UserGuide::copyToPrivateFolder(folder + "/not-there"), std::nullopt);
}

} // namespace
