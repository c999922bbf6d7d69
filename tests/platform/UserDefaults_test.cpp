/*
 * Checks UserDefaults, a key-value store kept as an XML property list at a given path. Values
 * written through one instance are read back by a fresh instance, or by another instance after
 * reload(). Typed getters convert what the file holds or fall back to zero, and registered
 * defaults answer without being stored. Each fixture test gets its own temporary directory, so
 * stores never share a file. Further cases cover refused values, bad or oversized files moved
 * aside with an .unreadable suffix, setters racing on one instance, and the shared instance under
 * XDG_CONFIG_HOME.
 */
#include "platform/defaults/UserDefaults.h"

#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPoint>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <thread>

using koru::platform::PlistFormat;
using koru::platform::PropertyList;
using koru::platform::UserDefaults;

namespace {

// Returns an empty array when the file can't be opened, so a comparison with expected contents
// fails instead of aborting the test.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Parent folders are created first because path() points into a KORU subfolder the temporary
// directory lacks. ASSERT_TRUE in a void helper only returns from the helper, so the calling test
// keeps running after a failed open.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class UserDefaultsTest : public ::testing::Test {
protected:
    // The store sits one folder below the temporary directory. The first write must therefore
    // create that folder, as the restart test relies on.
    QString path() const { return m_dir.filePath("KORU/defaults.plist"); }

    // The XXXXXX template gives every test a fresh, uniquely named directory that goes away with
    // the fixture.
    QTemporaryDir m_dir{koru::test::testRoot() + "/defaults-XXXXXX"};
};

TEST_F(UserDefaultsTest, ValuesSurviveARestart) {
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000000, QTimeZone::utc());
    {
        // The inner scope ends this instance before the restart, so whatever it writes on
        // destruction has happened before the file is inspected.
        UserDefaults defaults(path());
        defaults.setBool("flag", true);
        defaults.setInteger("count", -42);
        defaults.setDouble("gain", 0.1);
        defaults.setString("name", "Mikrofon ü");
        // The explicit length is needed because a literal starting with a zero byte would
        // otherwise produce an empty array.
        defaults.setObject("blob", QByteArray("\0\1", 2));
        defaults.setObject("map", QVariantMap{{"a", 1}});
        defaults.setObject("list", QVariantList{1, "two"});
        defaults.setObject("when", when);
        defaults.setString("gone", "x");
        // A removed key must not linger as an empty entry; the restarted reader checks that it
        // comes back invalid.
        defaults.removeObjectForKey("gone");
        EXPECT_TRUE(defaults.lastError().isEmpty()) << defaults.lastError().toStdString();
    }
    EXPECT_TRUE(fileBytes(path()).startsWith("<?xml")) << "the store is an XML property list";

    const UserDefaults restarted(path());
    EXPECT_TRUE(restarted.boolForKey("flag"));
    EXPECT_EQ(restarted.integerForKey("count"), -42);
    // Exact equality on 0.1 holds only if the real is written with enough digits to round-trip bit
    // for bit.
    EXPECT_EQ(restarted.doubleForKey("gain"), 0.1);
    EXPECT_EQ(restarted.stringForKey("name"), "Mikrofon ü");
    EXPECT_EQ(restarted.dataForKey("blob"), QByteArray("\0\1", 2));
    EXPECT_EQ(restarted.dictionaryForKey("map").value("a").toInt(), 1);
    EXPECT_EQ(restarted.arrayForKey("list").value(1).toString(), "two");
    EXPECT_EQ(restarted.objectForKey("when").toDateTime(), when);
    EXPECT_FALSE(restarted.objectForKey("gone").isValid());
}

TEST_F(UserDefaultsTest, ReloadSeesAnotherWriter) {
    UserDefaults first(path());
    UserDefaults second(path());
    first.setDouble("level", -3.5);
    // second loaded the file before first wrote, so it doesn't see the new key until reload()
    // reads the file again. first's write is therefore in the file without any explicit save.
    EXPECT_FALSE(second.objectForKey("level").isValid());
    second.reload();
    EXPECT_EQ(second.doubleForKey("level"), -3.5);
}

TEST_F(UserDefaultsTest, RealsSurviveUnderDecimalCommaLocale) {
    // With a comma as the decimal separator, any locale-aware writing or parsing of reals would
    // change the values; every kind below must round-trip exactly.
    const koru::test::ScopedLocale locale("de_DE.UTF-8");
    if (!locale.active())
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    UserDefaults defaults(path());
    defaults.setDouble("a", 0.1);
    defaults.setDouble("b", 1e-30);
    defaults.setObject("c", QVariant::fromValue(-3.5f));
    // A string holding a number is converted by doubleForKey, also independent of the locale's
    // separator.
    defaults.setString("text", "2.75");
    defaults.reload();
    EXPECT_EQ(defaults.doubleForKey("a"), 0.1);
    EXPECT_EQ(defaults.doubleForKey("b"), 1e-30);
    EXPECT_EQ(defaults.floatForKey("c"), -3.5f);
    EXPECT_EQ(defaults.doubleForKey("text"), 2.75);
}

TEST_F(UserDefaultsTest, RegisteredDefaultsAnswerUntilSetAndAreNotStored) {
    UserDefaults defaults(path());
    defaults.registerDefaults({{"rate", 48000}, {"mode", "fast"}});
    defaults.registerDefaults({{"mode", "slow"}}); // a later registration wins, others stay
    EXPECT_EQ(defaults.integerForKey("rate"), 48000);
    EXPECT_EQ(defaults.stringForKey("mode"), "slow");

    defaults.setInteger("rate", 44100);
    EXPECT_EQ(defaults.integerForKey("rate"), 44100);
    defaults.removeObjectForKey("rate");
    // Removing the stored value lets the registered default answer again.
    EXPECT_EQ(defaults.integerForKey("rate"), 48000);

    defaults.setBool("other", true);
    // The file is read directly, so only keys actually written show up; registered defaults stay
    // in memory.
    const QVariantMap stored = PropertyList::read(path()).value.toMap();
    EXPECT_EQ(stored.keys(), QStringList{"other"});
}

TEST_F(UserDefaultsTest, TypedReadsConvertOrFallBackToZero) {
    struct Case {
        const char* name;
        QVariant stored;
        bool asBool;
        qint64 asInteger;
        double asDouble;
        QString asString;
    };
    // Each row gives what every typed getter returns after the value went through the file. Reals
    // truncate toward zero: 2.9 gives 2 and -2.9 gives -2. quint64 max and 1e300 both clamp to
    // qint64 max. " 3.75 " gives 3.75 as a double and 3 as an integer, and stringForKey keeps the
    // spaces. "YES" is true but zero as a number, while "loud" is false. Data, dictionaries and
    // arrays give zero and an empty string.
    const Case cases[] = {
        {"absent", QVariant(), false, 0, 0.0, QString()},
        {"bool true", true, true, 1, 1.0, "1"},
        {"int zero", 0, false, 0, 0.0, "0"},
        {"negative int", -7, true, -7, -7.0, "-7"},
        {"huge unsigned", QVariant::fromValue(std::numeric_limits<quint64>::max()), true,
         std::numeric_limits<qint64>::max(), 18446744073709551615.0, "18446744073709551615"},
        {"real", 2.9, true, 2, 2.9, "2.9"},
        {"negative real", -2.9, true, -2, -2.9, "-2.9"},
        {"huge real", 1e300, true, std::numeric_limits<qint64>::max(), 1e300, "1e+300"},
        {"integer text", "12", true, 12, 12.0, "12"},
        {"real text", " 3.75 ", true, 3, 3.75, " 3.75 "},
        {"yes text", "YES", true, 0, 0.0, "YES"},
        {"word text", "loud", false, 0, 0.0, "loud"},
        {"data", QByteArray("5"), false, 0, 0.0, QString()},
        {"dictionary", QVariantMap{{"a", 1}}, false, 0, 0.0, QString()},
        {"array", QVariantList{1}, false, 0, 0.0, QString()},
    };
    UserDefaults defaults(path());
    for (const Case& c : cases) {
        // The absent case stores nothing, so its row checks the answers for a missing key.
        if (c.stored.isValid())
            defaults.setObject(c.name, c.stored);
    }
    defaults.reload(); // read what the file gives back, not what was handed in
    for (const Case& c : cases) {
        EXPECT_EQ(defaults.boolForKey(c.name), c.asBool) << c.name;
        EXPECT_EQ(defaults.integerForKey(c.name), c.asInteger) << c.name;
        EXPECT_DOUBLE_EQ(defaults.doubleForKey(c.name), c.asDouble) << c.name;
        // floatForKey must match the expected double narrowed to float, for example 2.9 compared
        // as 2.9f.
        EXPECT_EQ(defaults.floatForKey(c.name), static_cast<float>(c.asDouble)) << c.name;
        EXPECT_EQ(defaults.stringForKey(c.name), c.asString) << c.name;
    }
    // Container getters return empty for a value of another kind rather than converting it; only
    // the data entry reads back as its bytes.
    EXPECT_TRUE(defaults.dataForKey("real text").isEmpty());
    EXPECT_TRUE(defaults.dictionaryForKey("array").isEmpty());
    EXPECT_TRUE(defaults.arrayForKey("dictionary").isEmpty());
    EXPECT_EQ(defaults.dataForKey("data"), "5");
}

TEST_F(UserDefaultsTest, UnsupportedValueIsRefusedAndFileKept) {
    UserDefaults defaults(path());
    defaults.setInteger("kept", 1);
    // The snapshot is taken after a successful write, so the refused write can be shown to leave
    // the file unchanged byte for byte.
    const QByteArray before = fileBytes(path());
    defaults.setObject("point", QPoint(3, 4));
    // QPoint has no property-list form, so the value is refused and the error names the offending
    // key.
    EXPECT_TRUE(defaults.lastError().contains("point")) << defaults.lastError().toStdString();
    EXPECT_FALSE(defaults.objectForKey("point").isValid());
    EXPECT_EQ(fileBytes(path()), before);
    defaults.setObject("kept", QVariant()); // setting nothing removes the key
    EXPECT_FALSE(defaults.objectForKey("kept").isValid());
}

TEST_F(UserDefaultsTest, UnreadableFileIsKeptAsideNotOverwritten) {
    struct Case {
        const char* name;
        QByteArray contents;
    };
    // Each case makes loading fail differently: bytes that aren't a plist, an XML plist cut off at
    // 60 bytes, and a valid plist whose root is an array rather than a dictionary.
    const Case cases[] = {
        {"garbage", QByteArray("\x01\x02not a plist")},
        {"truncated", PropertyList::serialize(QVariantMap{{"a", 1}}, PlistFormat::Xml).left(60)},
        // About a megabyte that would expand to a terabyte once read.
        {"shared objects", koru::test::expandingBinaryPlist()},
        {"not a dictionary", PropertyList::serialize(QVariantList{1}, PlistFormat::Xml)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's files, including its .unreadable copy, so each case starts
        // with only its bad file.
        QDir(m_dir.path()).removeRecursively();
        writeBytes(path(), c.contents);

        UserDefaults defaults(path());
        EXPECT_FALSE(defaults.lastError().isEmpty());
        // The bad bytes must reach the .unreadable name unchanged, with nothing left at the
        // original path.
        EXPECT_EQ(fileBytes(path() + ".unreadable"), c.contents);
        EXPECT_FALSE(QFile::exists(path()));

        // A write after a failed load creates a new file that a fresh instance reads, while the
        // kept-aside copy stays as it was.
        defaults.setString("fresh", "start");
        EXPECT_EQ(UserDefaults(path()).stringForKey("fresh"), "start");
        EXPECT_EQ(fileBytes(path() + ".unreadable"), c.contents);
    }
    // A second bad file does not replace the first one kept aside.
    writeBytes(path(), "second bad file");
    const UserDefaults again(path());
    // The loop left the last case's copy at .unreadable, so this second failure takes the next
    // name, .unreadable.2.
    EXPECT_EQ(fileBytes(path() + ".unreadable.2"), "second bad file");
    EXPECT_EQ(fileBytes(path() + ".unreadable"), cases[std::size(cases) - 1].contents);
}

// A defaults file of gigabytes (sparse, so it costs no disk) is refused by its size, unread,
// and kept aside like any other unreadable file.
TEST_F(UserDefaultsTest, OversizedFileIsKeptAsideUnread) {
    // One byte under 4 GiB: (4 << 30) - 1 = 4294967295.
    constexpr qint64 kSize = (qint64(4) << 30) - 1;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).path()));
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(kSize));
    }
    const UserDefaults defaults(path());
    EXPECT_TRUE(defaults.lastError().contains("too large")) << defaults.lastError().toStdString();
    // The kept-aside file still has the full size, so the bytes were kept in full rather than read
    // and rewritten shorter.
    EXPECT_EQ(QFileInfo(path() + ".unreadable").size(), kSize);
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
    constexpr int threadCount = 4;
    constexpr int keysPerThread = 20;
    UserDefaults defaults(path());
    std::vector<std::thread> threads;
    // Four threads each set 20 keys of their own, all set "shared", and each reads a neighbour's
    // keys, so setters and getters race on one instance.
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([t, &defaults] {
            for (int i = 0; i < keysPerThread; ++i) {
                const QString key = QStringLiteral("t%1.k%2").arg(t).arg(i);
                defaults.setInteger(key, t * 1000 + i);
                defaults.setInteger("shared", i);
                (void)defaults.integerForKey(
                    QStringLiteral("t%1.k%2").arg((t + 1) % threadCount).arg(i));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(defaults.lastError().isEmpty()) << defaults.lastError().toStdString();

    const UserDefaults restarted(path());
    for (int t = 0; t < threadCount; ++t) {
        for (int i = 0; i < keysPerThread; ++i) {
            const QString key = QStringLiteral("t%1.k%2").arg(t).arg(i);
            EXPECT_EQ(restarted.integerForKey(key), t * 1000 + i) << key.toStdString();
        }
    }
    // Every thread's last write to "shared" is keysPerThread - 1 = 19, so whichever thread
    // finishes last leaves 19.
    EXPECT_EQ(restarted.integerForKey("shared"), keysPerThread - 1);
    // Hidden entries are listed too: only the store file may remain, with no temporary files left
    // behind by the writes.
    EXPECT_EQ(QDir(QFileInfo(path()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"defaults.plist"});
}

// Not a fixture test: it uses the process-wide instance, placed under XDG_CONFIG_HOME in the test
// environment.
TEST(StandardUserDefaults, LivesInTheXdgConfigFolder) {
    UserDefaults& shared = UserDefaults::standardUserDefaults();
    EXPECT_EQ(&shared, &UserDefaults::standardUserDefaults());
    EXPECT_EQ(shared.path(), qEnvironmentVariable("XDG_CONFIG_HOME") + "/KORU/defaults.plist");
    shared.setBool("standardTest", true);
    // configDirectory() must resolve to the same KORU folder, so the write lands where path()
    // says.
    EXPECT_TRUE(QFile::exists(koru::platform::configDirectory() + "/defaults.plist"));
    // The test key is removed so it doesn't linger in the shared store.
    shared.removeObjectForKey("standardTest");
}

} // namespace
