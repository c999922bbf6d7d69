/*
 * Exercises KOCalibrationStore through its folder on disk. Each test builds a store on a temporary
 * folder, writes calibrations or hand-made files there, then opens a second store on the same
 * folder to see what reached the disk. The fixture takes the current and older file paths from the
 * store's own name constants. LogCapture counts the log lines a store writes, so messages about
 * skipped or set-aside data can be checked. The tests cover round trips in two locales, removal,
 * migration from the older property-list store, a refused write, unreadable files and damaged
 * entries; each relies on the store saving as soon as it changes.
 */
#include "platform/archive/KeyedArchive.h"
#include "platform/plist/PropertyList.h"
#include "spl/KOCalibrationStore.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using koru::platform::PlistFormat;
using koru::platform::PropertyList;
using koru::test::LogCapture;
using koru::test::ScopedLocale;
using Calibration = KOCalibrationStore::Calibration;

namespace {

// Returns the whole file, or an empty array when it cannot be opened, so a missing file compares
// equal to an empty one.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Fatal gtest assertions return only from the current void function, so a failure here ends this
// helper but not the calling test, which goes on with its checks.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Everything a calibration carries, the menu name as shown.
void expectSame(const KOCalibrationDictionary& read, const KOCalibrationDictionary& written) {
    EXPECT_EQ(read.calibrationValue(), written.calibrationValue());
    EXPECT_EQ(read.identifier(), written.identifier());
    EXPECT_EQ(read.audioDeviceName(), written.audioDeviceName());
    EXPECT_EQ(read.deviceUUID(), written.deviceUUID());
    EXPECT_EQ(read.notes(), written.notes());
    EXPECT_EQ(read.timestamp().toMSecsSinceEpoch(), written.timestamp().toMSecsSinceEpoch());
    EXPECT_EQ(read.menuName(), written.menuName());
}

// Builds one entry of the older store as a plain map under the dictionary's own keys. The value is
// a QVariant so a test can store it as a double, a string or an int. The device name seeds the
// identifier and the UUID: "Old" gives "ID-Old" and "uid-Old", which the migration test checks
// after reading back.
QVariantMap legacyElement(const QVariant& value, const QString& device) {
    return {{KOCalibrationDictionary::kValueKey, value},
            {KOCalibrationDictionary::kDeviceNameKey, device},
            {KOCalibrationDictionary::kDeviceUUIDKey, QStringLiteral("uid-") + device},
            {KOCalibrationDictionary::kNotesKey, QStringLiteral("from the old store")},
            {KOCalibrationDictionary::kIdentifierKey, QStringLiteral("ID-") + device},
            {KOCalibrationDictionary::kTimestampKey,
             QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC)}};
}

// Each test gets a fresh temporary folder that is removed with the fixture; the paths follow the
// store's constants, so the tests never spell out the file names.
class CalibrationStore : public ::testing::Test {
protected:
    QString folder() const { return mFolder.path(); }
    QString storePath() const {
        return QDir(folder()).filePath(QString::fromLatin1(KOCalibrationStore::kFileName));
    }
    QString legacyPath() const {
        return QDir(folder()).filePath(QString::fromLatin1(KOCalibrationStore::kLegacyFileName));
    }

    QTemporaryDir mFolder;
};

// What is saved reads back the same, whatever decimal mark the locale uses; a computed menu
// name is stored and stays as it was written.
TEST_F(CalibrationStore, CalibrationsReadBackAsTheyWereSavedInEveryLocale) {
    // The German locale writes a comma as its decimal mark, so both passes must read 94.375 and
    // "3,5" back unchanged. C runs first, so if the German locale is missing and the test is
    // skipped, one pass has still been checked.
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        ScopedLocale scoped(locale);
        if (!scoped.active())
            GTEST_SKIP() << locale << " is not available";
        // Each pass starts without a store file, so the second locale does not read the
        // calibrations the first pass saved.
        QFile::remove(storePath());
        std::vector<Calibration> written;
        {
            // The inner scope ends this store before a second one reads the folder, so the reread
            // sees only what was written to disk.
            KOCalibrationStore store(folder());
            written.push_back(store.addCalibration(94.375f, QStringLiteral("Scarlett 2i2"),
                                                   QStringLiteral("alsa:usb-Focusrite-00"),
                                                   QStringLiteral("Mikrofon MM1, Gain 3,5 dB")));
            written.push_back(store.addCalibration(121.5f, QStringLiteral("Virtual"), QString(),
                                                   QStringLiteral("No information given.")));
            // This entry is built outside the store with an explicit menu name and inserted at the
            // front, so index 0 checks a stored name that differs from the computed one.
            auto named = KOCalibrationDictionary::dictionaryWithCalibrationValue(
                100.25f, QStringLiteral("Studio"), QStringLiteral("uid-3"), QString());
            named->setMenuName(QStringLiteral("Studio, Rack 2"));
            store.insertObjectInCalibrationsAtIndex(named, 0);
            written.insert(written.begin(), named);
        }
        ASSERT_TRUE(QFile::exists(storePath()));
        KOCalibrationStore reread(folder());
        const auto read = reread.calibrations();
        ASSERT_EQ(read.size(), written.size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            SCOPED_TRACE(i);
            expectSame(*read[i], *written[i]);
            EXPECT_TRUE(read[i]->hasStoredMenuName());
        }
        // The Scarlett entry moved to index 1 when the named one took index 0. Its computed name
        // starts with the device name and a dash, and it still reads that way after reloading.
        EXPECT_TRUE(read[1]->menuName().startsWith(QStringLiteral("Scarlett 2i2 - ")));
    }
}

TEST_F(CalibrationStore, RemovingSavesAtOnceAndIgnoresIndicesOutOfRange) {
    KOCalibrationStore store(folder());
    for (float value : {90.0f, 91.0f, 92.0f, 93.0f})
        store.addCalibration(value, QStringLiteral("Device"), QString(), QString());
    // The out-of-range indices 7 and -1 are ignored and the repeated 1 counts once. From 90, 91,
    // 92 and 93 only indices 1 and 3 go, which leaves 90 and 92, already saved for the reread.
    store.removeCalibrationsAtIndexes({3, 1, 7, -1, 1});
    KOCalibrationStore reread(folder());
    ASSERT_EQ(reread.countOfCalibrations(), 2);
    EXPECT_EQ(reread.objectInCalibrationsAtIndex(0)->calibrationValue(), 90.0f);
    EXPECT_EQ(reread.objectInCalibrationsAtIndex(1)->calibrationValue(), 92.0f);
    // An index past the end gives null rather than failing.
    EXPECT_EQ(reread.objectInCalibrationsAtIndex(2), nullptr);
}

// The older store's usable calibrations join the list behind the current ones; the old file
// goes only after the new store holding them has been written.
TEST_F(CalibrationStore, TheOlderStoreIsMigratedAndKeptWhileAnyEntryStaysBehind) {
    {
        KOCalibrationStore store(folder());
        store.addCalibration(88.0f, QStringLiteral("Current"), QString(), QString());
    }
    // Five elements: a double, a numeric string, a value of 500, a non-map and an int. Only the
    // double 97.5 and the int 104 come across, so the three left behind are the zero-based entries
    // 1, 2 and 3.
    const QVariantList elements{legacyElement(97.5, QStringLiteral("Old")),
                                legacyElement(QStringLiteral("97.5"), QStringLiteral("Text")),
                                legacyElement(500.0, QStringLiteral("Absurd")),
                                QStringLiteral("not a dictionary"),
                                legacyElement(104, QStringLiteral("Whole"))};
    ASSERT_TRUE(PropertyList::write(legacyPath(),
                                    QVariantMap{{KOCalibrationStore::kLegacyArrayKey, elements}},
                                    PlistFormat::Xml));
    const QByteArray legacy = contents(legacyPath());
    LogCapture log;
    {
        KOCalibrationStore store(folder());
        // One current calibration plus the two migrated entries.
        EXPECT_EQ(store.countOfCalibrations(), 3);
    }
    // Three entries did not come across: the older file stays whole, under a name that is not
    // migrated a second time, and the log says which entries are left in it.
    EXPECT_FALSE(QFile::exists(legacyPath()));
    // The older file is renamed byte for byte rather than deleted, because three of its entries
    // exist only there.
    EXPECT_EQ(contents(legacyPath() + ".migrated"), legacy);
    EXPECT_EQ(log.count("an older calibration was skipped"), 3);
    // The summary counts 2 of 5 and names each entry left behind by its zero-based position.
    EXPECT_EQ(log.count("migrated 2 of 5 calibrations from " + legacyPath().toStdString() +
                        "; 3 stayed there: entry 1 ("),
              1);
    EXPECT_EQ(log.count("entry 2 ("), 1);
    EXPECT_EQ(log.count("entry 3 ("), 1);
    EXPECT_EQ(log.count("the file is kept as " + legacyPath().toStdString() + ".migrated"), 1);

    KOCalibrationStore reread(folder());
    const auto read = reread.calibrations();
    ASSERT_EQ(read.size(), 3u);
    // Current entries come first, and migrated ones follow in their old order.
    EXPECT_EQ(read[0]->audioDeviceName(), "Current");
    EXPECT_EQ(read[1]->audioDeviceName(), "Old");
    EXPECT_EQ(read[1]->calibrationValue(), 97.5f);
    EXPECT_EQ(read[1]->identifier(), "ID-Old");
    EXPECT_EQ(read[1]->deviceUUID(), "uid-Old");
    EXPECT_EQ(read[1]->timestamp(), QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC));
    EXPECT_EQ(read[2]->audioDeviceName(), "Whole");
    EXPECT_EQ(read[2]->calibrationValue(), 104.0f);
}

// A disk that refuses the new store must not cost the old one.
TEST_F(CalibrationStore, AFailedMigrationKeepsTheOlderStore) {
    ASSERT_TRUE(
        PropertyList::write(legacyPath(),
                            QVariantMap{{KOCalibrationStore::kLegacyArrayKey,
                                         QVariantList{legacyElement(97.5, QStringLiteral("Old"))}}},
                            PlistFormat::Xml));
    const QByteArray legacy = contents(legacyPath());
    LogCapture log;
    {
        // The limit lasts only until the end of this block, so the store cannot be written while
        // it holds and the retry below can save normally.
        koru::test::ScopedFileSizeLimit limit(16);
        if (!limit.active())
            GTEST_SKIP() << "no file size limit here";
        KOCalibrationStore store(folder());
        // Because the save failed, the store shows none of the old entries, and the older file
        // stays byte for byte.
        EXPECT_EQ(store.countOfCalibrations(), 0);
    }
    EXPECT_EQ(contents(legacyPath()), legacy);
    EXPECT_FALSE(QFile::exists(storePath()));
    EXPECT_EQ(log.count("could not be saved"), 1);
    EXPECT_EQ(log.count("was kept"), 1);

    // With the limit gone, a new store migrates the one entry, and because nothing is left behind
    // it removes the older file.
    KOCalibrationStore retried(folder());
    EXPECT_EQ(retried.countOfCalibrations(), 1);
    EXPECT_FALSE(QFile::exists(legacyPath()));
}

// An unreadable store is set aside untouched, so the next save cannot destroy it; the meters
// start from an empty list.
TEST_F(CalibrationStore, AnUnreadableStoreIsKeptAsideAndTheListStartsEmpty) {
    QByteArray valid;
    {
        KOCalibrationStore store(folder());
        store.addCalibration(94.0f, QStringLiteral("Device"), QString(), QString());
        valid = contents(storePath());
    }
    // Each case is a store file that cannot be loaded as a list: random text, half of a valid
    // file, a valid file whose root is a map, an empty file, and a small binary plist whose shared
    // objects expand.
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"garbage", QByteArray("this is no property list")},
        {"cut off", valid.left(valid.size() / 2)},
        {"dictionary root",
         PropertyList::serialize(QVariantMap{{"calibration", 1}}, PlistFormat::Binary)},
        {"empty", QByteArray()},
        // About a megabyte that would expand to a terabyte once read.
        {"shared objects", koru::test::expandingBinaryPlist()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is wiped between cases, so each case starts with only the bad store file.
        QDir(folder()).removeRecursively();
        QDir().mkpath(folder());
        writeBytes(storePath(), c.bytes);
        LogCapture log;
        KOCalibrationStore store(folder());
        EXPECT_EQ(store.countOfCalibrations(), 0);
        EXPECT_EQ(log.count("is unreadable"), 1);
        EXPECT_FALSE(QFile::exists(storePath()));
        // The bad file is moved aside under the .unreadable suffix with its bytes unchanged, and
        // the store path is left free.
        EXPECT_EQ(contents(storePath() + ".unreadable"), c.bytes);
        // Saving afterwards writes a fresh store file and leaves the set-aside copy as it was; a
        // new store then finds only this one calibration.
        store.addCalibration(90.0f, QStringLiteral("New"), QString(), QString());
        EXPECT_EQ(contents(storePath() + ".unreadable"), c.bytes);
        EXPECT_EQ(KOCalibrationStore(folder()).countOfCalibrations(), 1);
    }
}

// Damaged entries of a readable store are skipped one by one; the others stay.
TEST_F(CalibrationStore, DamagedEntriesAreSkippedAndTheRestLoads) {
    {
        KOCalibrationStore store(folder());
        store.addCalibration(94.0f, QStringLiteral("Good"), QString(), QString());
    }
    // Entries are edited as the plain maps read straight from the saved file, so the damage is
    // made in the form the store reads.
    QVariantList root = PropertyList::read(storePath()).value.toList();
    ASSERT_EQ(root.size(), 1);
    QVariantMap badValue = root[0].toMap();
    // A NaN value makes an entry unusable, and so do a foreign $class and a bare string, giving
    // three skips. Wrong types for the name and the timestamp only fall back to defaults, so
    // badTypes still loads.
    badValue.insert(KOCalibrationDictionary::kValueKey, std::nan(""));
    QVariantMap badTypes = root[0].toMap();
    badTypes.insert(KOCalibrationDictionary::kDeviceNameKey, 17);
    badTypes.insert(KOCalibrationDictionary::kTimestampKey, QStringLiteral("yesterday"));
    QVariantMap otherClass = root[0].toMap();
    otherClass.insert(QStringLiteral("$class"), QStringLiteral("NSSomethingElse"));
    root << badValue << badTypes << otherClass << QStringLiteral("text");
    ASSERT_TRUE(PropertyList::write(storePath(), root, PlistFormat::Binary));

    LogCapture log;
    KOCalibrationStore store(folder());
    ASSERT_EQ(store.countOfCalibrations(), 2);
    EXPECT_EQ(store.objectInCalibrationsAtIndex(0)->audioDeviceName(), "Good");
    // Wrongly typed texts and dates fall back; the value is what counts.
    EXPECT_EQ(store.objectInCalibrationsAtIndex(1)->audioDeviceName(), "");
    EXPECT_TRUE(store.objectInCalibrationsAtIndex(1)->timestamp().isValid());
    EXPECT_EQ(log.count("a stored calibration was skipped"), 3);

    // The first save would leave them out: the file as read is copied aside first, once.
    const QByteArray asRead = contents(storePath());
    // The first save after a load that skipped entries copies the file as it was read to
    // .skipped-entries. The later removal saves again but makes no second copy.
    EXPECT_FALSE(QFile::exists(storePath() + ".skipped-entries"));
    store.addCalibration(90.0f, QStringLiteral("New"), QString(), QString());
    EXPECT_EQ(contents(storePath() + ".skipped-entries"), asRead);
    EXPECT_EQ(log.count("is kept as " + storePath().toStdString() + ".skipped-entries"), 1);
    store.removeCalibrationsAtIndexes({2});
    EXPECT_FALSE(QFile::exists(storePath() + ".skipped-entries.2"));
    // Good, badTypes and New, minus index 2, leaves two entries.
    EXPECT_EQ(KOCalibrationStore(folder()).countOfCalibrations(), 2);

    // Many of them: the first few are told, the rest counted in one line.
    for (int i = 0; i < 2000; ++i)
        root << QStringLiteral("text");
    // The root now holds 2005 elements: 2 load and 2003 are skipped. Five skips are logged one by
    // one, and the other 1998 are counted in a single line.
    ASSERT_TRUE(PropertyList::write(storePath(), root, PlistFormat::Binary));
    LogCapture many;
    EXPECT_EQ(KOCalibrationStore(folder()).countOfCalibrations(), 2);
    EXPECT_EQ(many.count("a stored calibration was skipped"), 5);
    EXPECT_EQ(many.count("1998 more stored calibrations were skipped (2003 in all)"), 1);
}

TEST_F(CalibrationStore, AnUnreadableOlderStoreIsKeptAside) {
    // An XML plist cut off after its first key, written as the older store's file.
    writeBytes(legacyPath(), "<plist><dict><key>calibration</key>");
    LogCapture log;
    KOCalibrationStore store(folder());
    EXPECT_EQ(store.countOfCalibrations(), 0);
    // One log line names the older store, that file is moved to .unreadable, and the current list
    // starts empty.
    EXPECT_EQ(log.count("older calibration store"), 1);
    EXPECT_TRUE(QFile::exists(legacyPath() + ".unreadable"));
    EXPECT_FALSE(QFile::exists(legacyPath()));
}

} // namespace
