#include "meters/KORecordingsStore.h"

#include "platform/fourcc/FourCC.h"
#include "platform/plist/PropertyList.h"
#include "support/CutTakeFiles.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/ThreadCpuTime.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <optional>
#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

using koru::platform::PlistFormat;
using koru::platform::PropertyList;

// Readable failures: the times and the dates of a gap.
void PrintTo(const KORecordingGap& gap, std::ostream* out) {
    *out << gap.from << "-" << gap.to << " ("
         << gap.fromDate.toString(Qt::ISODateWithMs).toStdString() << " - "
         << gap.toDate.toString(Qt::ISODateWithMs).toStdString() << ")";
}

namespace {

class KORecordingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = koru::test::testRoot() + "/recordings-store/" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder));
        storePath = folder + "/recordings.plist";
    }
    QString makeFile(const QString& name) {
        const QString path = folder + "/" + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("RIFF");
        return path;
    }
    void writeStore(const QVariantList& entries, PlistFormat format = PlistFormat::Xml) {
        ASSERT_TRUE(PropertyList::write(storePath, QVariantMap{{"recordings", entries}}, format));
    }
    QVariantList storedEntries() {
        const auto read = PropertyList::read(storePath);
        EXPECT_TRUE(read.ok()) << read.error.toStdString();
        return read.value.toMap().value("recordings").toList();
    }
    QString folder;
    QString storePath;
};

// Written, read back by a new store and by the property-list reader, in both number formats:
// order, extra keys and their values survive.
TEST_F(KORecordingsStoreTest, RoundTripKeepsOrderAndExtraKeys) {
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            continue;
        SCOPED_TRACE(locale);
        QFile::remove(storePath);
        const QString a = makeFile("a.wav"), b = makeFile("b.caf"), c = makeFile("c d.m4a");
        writeStore({QVariantMap{{"path", b}, {"gain", 1.5}, {"note", QStringLiteral("take 2")}}});
        {
            KORecordingsStore store(storePath);
            EXPECT_TRUE(store.lastError().isEmpty());
            EXPECT_TRUE(store.addRecording(a));
            EXPECT_TRUE(store.addRecording(c));
        }
        KORecordingsStore again(storePath);
        ASSERT_EQ(again.count(), 3);
        EXPECT_EQ(again.pathAt(0), b);
        EXPECT_EQ(again.pathAt(1), a);
        EXPECT_EQ(again.pathAt(2), c);
        EXPECT_EQ(again.entry(0).value("gain").toDouble(), 1.5);
        EXPECT_EQ(again.entry(0).value("note").toString(), "take 2");
        const QVariantList stored = storedEntries();
        ASSERT_EQ(stored.size(), 3);
        EXPECT_EQ(stored[2].toMap(), QVariantMap({{"path", c}}));
        EXPECT_EQ(stored[0].toMap().value("gain").toDouble(), 1.5);
    }
}

// A file that is gone stays listed and marked, and stays in the store: a disk that is not
// mounted must not empty the list. A path listed twice is kept once.
TEST_F(KORecordingsStoreTest, MissingFilesStayListedAndDuplicatesGo) {
    const QString kept = makeFile("kept.wav");
    const QString gone = folder + "/gone.wav";
    writeStore({QVariantMap{{"path", kept}}, QVariantMap{{"path", gone}},
                QVariantMap{{"path", kept}, {"extra", 1}}});
    KORecordingsStore store(storePath);
    ASSERT_EQ(store.count(), 2);
    EXPECT_TRUE(store.fileExistsAt(0));
    EXPECT_FALSE(store.fileExistsAt(1));
    EXPECT_EQ(store.numberOfRecordings(), 1);
    EXPECT_FALSE(store.entry(0).contains("extra")) << "the first of two equal paths stays";
    ASSERT_TRUE(store.save());
    const QVariantList stored = storedEntries();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[1].toMap().value("path").toString(), gone);
    // The file comes back (a disk mounted again): it counts again.
    QFile::copy(kept, gone);
    EXPECT_TRUE(store.fileExistsAt(1));
    EXPECT_EQ(store.numberOfRecordings(), 2);
}

// Adding a listed path lists nothing new but still writes the store; deleting takes exactly
// the entry asked for; an index outside the list changes nothing.
TEST_F(KORecordingsStoreTest, AddAndRemoveSaveEveryChange) {
    const QString a = makeFile("a.wav"), b = makeFile("b.wav");
    KORecordingsStore store(storePath);
    EXPECT_EQ(store.count(), 0) << "no store yet: an empty list, no error";
    EXPECT_TRUE(store.lastError().isEmpty());
    ASSERT_TRUE(store.addRecording(a));
    ASSERT_TRUE(store.addRecording(b));
    ASSERT_TRUE(QFile::remove(storePath));
    EXPECT_TRUE(store.addRecording(a));
    EXPECT_EQ(store.count(), 2);
    EXPECT_EQ(storedEntries().size(), 2) << "written again although nothing was new";
    // Relative paths are listed as absolute ones, so they match later.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(folder);
    EXPECT_TRUE(store.addRecording("b.wav"));
    QDir::setCurrent(previous);
    EXPECT_EQ(store.count(), 2);
    EXPECT_FALSE(store.removeAt(2));
    EXPECT_FALSE(store.removeAt(-1));
    EXPECT_FALSE(store.addRecording(QString()));
    ASSERT_TRUE(store.removeAt(0));
    const QVariantList stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].toMap().value("path").toString(), b);
}

// A store that cannot be read starts an empty list with the reason, and is moved aside whole:
// the next save must not destroy what the user may want back.
TEST_F(KORecordingsStoreTest, UnreadableStoreIsKeptAsideAndReported) {
    const QString a = makeFile("a.wav");
    writeStore({QVariantMap{{"path", a}}});
    QFile valid(storePath);
    ASSERT_TRUE(valid.open(QIODevice::ReadOnly));
    const QByteArray xml = valid.readAll();
    valid.close();
    writeStore({QVariantMap{{"path", a}}}, PlistFormat::Binary);
    QFile binaryFile(storePath);
    ASSERT_TRUE(binaryFile.open(QIODevice::ReadOnly));
    const QByteArray binary = binaryFile.readAll();
    binaryFile.close();
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"truncated XML", xml.left(xml.size() / 2)},
        {"truncated binary", binary.left(binary.size() - 10)},
        {"not a property list", QByteArray("recordings: a.wav\n")},
        {"empty file", QByteArray()},
        {"root is a list",
         PropertyList::serialize(QVariantList{QVariantMap{{"path", a}}}, PlistFormat::Xml)},
        {"recordings is no list",
         PropertyList::serialize(QVariantMap{{"recordings", "a.wav"}}, PlistFormat::Xml)},
        {"nested far too deep", "<plist>" + QByteArray("<array>").repeated(20000) +
                                    QByteArray("</array>").repeated(20000) + "</plist>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& old : QDir(folder).entryList({"recordings.plist*"}))
            QFile::remove(folder + "/" + old);
        QFile file(storePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.bytes);
        file.close();

        KORecordingsStore store(storePath);
        EXPECT_EQ(store.count(), 0);
        EXPECT_TRUE(store.lastError().contains(storePath)) << store.lastError().toStdString();
        QFile aside(storePath + ".unreadable");
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        EXPECT_EQ(aside.readAll(), c.bytes);
        EXPECT_FALSE(QFileInfo::exists(storePath));
        // The list goes on in a new store beside the kept one.
        ASSERT_TRUE(store.addRecording(a));
        EXPECT_TRUE(store.lastError().isEmpty());
        EXPECT_EQ(storedEntries().size(), 1);
        EXPECT_TRUE(QFileInfo::exists(storePath + ".unreadable"));
    }
}

// A named pipe in the store's place is set aside at once: the list is never held waiting for it.
TEST_F(KORecordingsStoreTest, ANamedPipeInItsPlaceIsKeptAside) {
    ASSERT_EQ(::mkfifo(QFile::encodeName(storePath).constData(), 0600), 0);
    KORecordingsStore store(storePath);
    EXPECT_EQ(store.count(), 0);
    EXPECT_TRUE(store.lastError().contains("named pipe")) << store.lastError().toStdString();
    struct stat status {};
    ASSERT_EQ(::lstat(QFile::encodeName(storePath + ".unreadable").constData(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    ASSERT_TRUE(store.addRecording(makeFile("a.wav")));
    EXPECT_EQ(storedEntries().size(), 1);
}

// Elements that name no file are skipped; the rest of the list is read.
TEST_F(KORecordingsStoreTest, EntriesWithoutAPathAreSkipped) {
    const QString a = makeFile("a.wav");
    writeStore({QVariantMap{{"name", "x"}}, QStringLiteral("b.wav"), QVariantMap{{"path", 5}},
                QVariantMap{{"path", QString()}}, QVariantMap{{"path", a}}});
    KORecordingsStore store(storePath);
    ASSERT_EQ(store.count(), 1);
    EXPECT_EQ(store.pathAt(0), a);
    EXPECT_TRUE(store.lastError().isEmpty());
    EXPECT_EQ(store.pathAt(1), QString()) << "outside the list";
    EXPECT_FALSE(store.fileExistsAt(1));

    // The first save leaves them out: the file as read is copied aside first, and only once.
    QFile read(storePath);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    const QByteArray asRead = read.readAll();
    ASSERT_TRUE(store.addRecording(makeFile("c.wav")));
    QFile copy(storePath + ".skipped-entries");
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), asRead);
    ASSERT_TRUE(store.removeAt(1));
    EXPECT_FALSE(QFileInfo::exists(storePath + ".skipped-entries.2"));
    EXPECT_EQ(storedEntries().size(), 1);
}

// A store that cannot be written says so; the list in memory keeps the new entry.
TEST_F(KORecordingsStoreTest, FailedWriteIsReportedAndKeepsTheList) {
    const QString blocker = makeFile("not-a-folder");
    KORecordingsStore store(blocker + "/recordings.plist");
    EXPECT_FALSE(store.addRecording(makeFile("a.wav")));
    EXPECT_FALSE(store.lastError().isEmpty());
    EXPECT_EQ(store.count(), 1);
    EXPECT_TRUE(store.fileExistsAt(0));
}

} // namespace

// A take's gaps (the input device was away) are written with the entry and read back, the
// times in the take exactly and the dates to the second, in both number formats and by a fresh
// store; a new take under the same name without gaps drops them, and an entry written before
// gaps existed reads as a take without any.
TEST_F(KORecordingsStoreTest, GapsRoundTripAndOlderEntriesHaveNone) {
    const QDateTime start = QDateTime(QDate(2026, 3, 1), QTime(14, 3, 7, 250), QTimeZone::utc());
    const std::vector<KORecordingGap> gaps{
        {12.5, 20.0625, start.addMSecs(12500), start.addMSecs(20063)},
        {3601.75, 3700.0, start.addMSecs(3601750), start.addSecs(3700)},
    };
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            continue;
        SCOPED_TRACE(locale);
        QFile::remove(storePath);
        const QString old = makeFile("old.wav"), take = makeFile("take.wav");
        writeStore({QVariantMap{{"path", old}}});
        {
            KORecordingsStore store(storePath);
            EXPECT_TRUE(store.gapsAt(0).empty());
            ASSERT_TRUE(store.addRecording(take, false, gaps));
        }
        KORecordingsStore store(storePath);
        ASSERT_EQ(store.count(), 2);
        EXPECT_TRUE(store.gapsAt(0).empty());
        // Dates to the second, as the file keeps them.
        std::vector<KORecordingGap> stored = gaps;
        for (KORecordingGap& gap : stored) {
            gap.fromDate = gap.fromDate.addMSecs(-gap.fromDate.time().msec());
            gap.toDate = gap.toDate.addMSecs(-gap.toDate.time().msec());
        }
        EXPECT_EQ(store.gapsAt(1), stored);
        EXPECT_FALSE(store.damagedAt(1));
        EXPECT_EQ(store.entry(1).value("gaps").toList().size(), 2);
        ASSERT_TRUE(store.addRecording(take, false));
        EXPECT_TRUE(KORecordingsStore(storePath).gapsAt(1).empty());
    }
}

// Gaps in a store edited by hand: what is no gap is left out, the rest still reads.
TEST_F(KORecordingsStoreTest, GapsThatAreNoGapsAreLeftOut) {
    const QString take = makeFile("take.wav");
    const QDateTime when = QDateTime(QDate(2026, 3, 1), QTime(9, 0), QTimeZone::utc());
    writeStore(
        {QVariantMap{{"path", take},
                     {"gaps", QVariantList{QVariantMap{{"from", 1.0}, {"to", 2.0}},
                                           QVariantMap{{"from", 5.0}, {"to", 4.0}},
                                           QVariantMap{{"from", -1.0}, {"to", 4.0}},
                                           QVariantMap{{"from", QStringLiteral("1")}, {"to", 4.0}},
                                           QStringLiteral("gap"),
                                           QVariantMap{{"from", 7},
                                                       {"to", 9.5},
                                                       {"fromDate", when},
                                                       {"toDate", QStringLiteral("later")}}}}}});
    KORecordingsStore store(storePath);
    const std::vector<KORecordingGap> expected{{1.0, 2.0, {}, {}}, {7.0, 9.5, when, {}}};
    EXPECT_EQ(store.gapsAt(0), expected);
    EXPECT_EQ(KORecordingsStore::gapsText({{12.5, 20.0625, {}, {}}, {3601.75, 3700.0, {}, {}}}),
              QStringLiteral("0:12.5–0:20.1\n1:00:01.8–1:01:40.0"));
}

namespace {

// A take whose file went during the recording is missing though some file is at its path (the
// one that replaced it); the mark survives a restart, and a new take under the name clears it.
TEST_F(KORecordingsStoreTest, ALostTakeIsMissingUntilRecordedAgain) {
    const QString replaced = makeFile("replaced.wav");
    const QString good = makeFile("good.wav");
    {
        KORecordingsStore store(storePath);
        ASSERT_TRUE(store.addRecording(replaced, false, {}, true));
        ASSERT_TRUE(store.addRecording(good));
    }
    KORecordingsStore store(storePath);
    ASSERT_EQ(store.count(), 2);
    EXPECT_TRUE(store.fileExistsAt(0));
    EXPECT_TRUE(store.lostAt(0));
    EXPECT_TRUE(store.missingAt(0));
    EXPECT_FALSE(store.damagedAt(0));
    EXPECT_FALSE(store.missingAt(1));
    EXPECT_EQ(storedEntries().value(0).toMap().value("lost"), QVariant(true));
    ASSERT_TRUE(store.addRecording(replaced));
    EXPECT_FALSE(store.lostAt(0));
    EXPECT_FALSE(store.missingAt(0));
    EXPECT_FALSE(storedEntries().value(0).toMap().contains("lost"));
}

// A take whose file was renamed in its folder during the recording is listed under its new
// name in place of the one it began under (replacing an entry of the file the rename put aside);
// one that left its folder stays under its first name, marked moved while nothing is there. Read
// back by a new store, in both number formats.
TEST_F(KORecordingsStoreTest, AMovedTakeIsListedWhereItWentOrMarkedMoved) {
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale scoped(locale);
        SCOPED_TRACE(locale);
        QFile::remove(storePath);
        const QString renamed = makeFile("renamed.wav");
        const QString begun = folder + "/take.wav";
        const QString away = folder + "/away.wav";
        const std::vector<KORecordingGap> gaps{{1.5, 2.25, {}, {}}};
        {
            KORecordingsStore store(storePath);
            ASSERT_TRUE(store.addRecording(renamed)); // an older file the rename replaced
            ASSERT_TRUE(store.beginTake(begun));
            ASSERT_TRUE(store.beginTake(away));
            ASSERT_TRUE(store.addMovedRecording(begun, renamed, false, gaps));
            ASSERT_TRUE(store.addMovedRecording(away, {}, true));
        }
        KORecordingsStore store(storePath);
        ASSERT_EQ(store.count(), 2);
        EXPECT_EQ(store.pathAt(0), renamed);
        EXPECT_FALSE(store.inProgressAt(0));
        EXPECT_FALSE(store.movedAt(0));
        EXPECT_FALSE(store.missingAt(0));
        EXPECT_EQ(store.gapsAt(0), gaps);
        EXPECT_EQ(store.pathAt(1), away);
        EXPECT_FALSE(store.inProgressAt(1));
        EXPECT_TRUE(store.movedAt(1));
        EXPECT_TRUE(store.damagedAt(1));
        EXPECT_TRUE(store.missingAt(1));
        EXPECT_FALSE(store.lostAt(1));
        EXPECT_TRUE(store.recoverCutTakes().empty()) << "no take is left in progress";
        // A new take under the name starts without the mark.
        ASSERT_TRUE(store.beginTake(away));
        EXPECT_FALSE(store.movedAt(1));
    }
}

} // namespace

namespace {

QString bootIdForTest() {
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed()
                                          : QString();
}

// Takes left marked as being recorded: only those of a process that is gone are taken for cut
// short; each is found once, and a take whose file is gone stays listed as missing.
TEST_F(KORecordingsStoreTest, TakesLeftInProgressAreFoundOnceAndOnlyWhenTheirProcessIsGone) {
    struct Case {
        const char* name;
        bool beganHere;  // marked by this process, which still runs
        bool finished;   // listed at its end after the mark
        QString process; // otherwise: the process stored with the mark
        bool fileThere;
        bool found;
    };
    const QString boot = bootIdForTest();
    const Case cases[] = {
        {"running here", true, false, {}, true, false},
        {"finished normally", true, true, {}, true, false},
        {"process gone", false, false, boot + ":999999999:1", true, true},
        {"pid taken by another program", false, false,
         boot + ":" + QString::number(::getpid()) + ":1", true, true},
        {"before a reboot", false, false, "another-boot:1:1", true, true},
        {"no process noted", false, false, {}, true, true},
        {"file gone", false, false, "another-boot:1:1", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(storePath);
        const QString take = folder + "/take.wav";
        QFile::remove(take);
        if (c.fileThere)
            makeFile("take.wav");
        if (c.beganHere) {
            KORecordingsStore store(storePath);
            ASSERT_TRUE(store.beginTake(take));
            if (c.finished) {
                ASSERT_TRUE(store.addRecording(take));
            }
        } else {
            QVariantMap entry{{"path", take}, {"recording", true}};
            if (!c.process.isEmpty())
                entry.insert("recordingProcess", c.process);
            writeStore({entry});
        }
        KORecordingsStore store(storePath);
        const auto found = store.recoverCutTakes();
        ASSERT_EQ(found.size(), c.found ? 1u : 0u);
        EXPECT_TRUE(store.recoverCutTakes().empty());
        EXPECT_TRUE(KORecordingsStore(storePath).recoverCutTakes().empty());
        const KORecordingsStore again(storePath);
        ASSERT_EQ(again.count(), 1);
        EXPECT_EQ(again.inProgressAt(0), c.beganHere && !c.finished);
        EXPECT_EQ(again.endedByCrashAt(0), c.found);
        EXPECT_EQ(again.missingAt(0), !c.fileThere);
        if (!c.found)
            continue;
        EXPECT_EQ(found[0].fileThere, c.fileThere);
        const QString said = KORecordingsStore::cutTakesText(found);
        EXPECT_TRUE(said.contains("1 recording was ended by a crash")) << said.toStdString();
        EXPECT_TRUE(said.contains(take)) << said.toStdString();
        if (!c.fileThere) {
            EXPECT_TRUE(said.contains("its file is not there")) << said.toStdString();
        }
        // Four bytes are no header the recorder writes: listed, and marked as not mended.
        EXPECT_EQ(again.damagedAt(0), c.fileThere);
    }
}

// A new take under the name of one that ended by a crash starts clean, and its end lists it
// as a good take.
TEST_F(KORecordingsStoreTest, ANewTakeClearsTheMarksOfTheOneBefore) {
    const QString take = makeFile("take.wav");
    writeStore({QVariantMap{{"path", take},
                            {"endedByCrash", true},
                            {"damaged", true},
                            {"lost", true},
                            {"note", "kept"}}});
    KORecordingsStore store(storePath);
    ASSERT_TRUE(store.beginTake(take));
    EXPECT_TRUE(store.inProgressAt(0));
    EXPECT_FALSE(store.endedByCrashAt(0));
    EXPECT_FALSE(store.damagedAt(0));
    EXPECT_FALSE(store.lostAt(0));
    ASSERT_TRUE(store.addRecording(take));
    const QVariantMap stored = storedEntries().value(0).toMap();
    EXPECT_EQ(stored, (QVariantMap{{"path", take}, {"note", "kept"}}));
}

// After a crash only the file the recorder wrote is mended: the take's own file, cut short, is
// mended to the frames written (also when the list, from an older version, noted no identity);
// a file put in its place, a link out of the folder and a whole file written over the take are
// left as they are, and the list and the log say why. The list is read back in both number
// formats; every file is read back.
TEST_F(KORecordingsStoreTest, OnlyTheFileTheRecorderWroteIsMendedAfterACrash) {
    constexpr std::int64_t kFrames = 140001;
    const koru::platform::PcmFileSpec spec{
        koru::platform::fourCC("WAVE"), 16, false, false, 2, 48000.0};
    const QString outsideFolder = folder + "-outside";
    QDir(outsideFolder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(outsideFolder));
    const QString outside = outsideFolder + "/outside.wav";
    const koru::test::TakeImages images =
        koru::test::recordTakeImages(folder + "/scratch.wav", spec, kFrames);
    ASSERT_FALSE(images.cut.isEmpty());
    // A finished take as an editor saves it in place: its audio, then a LIST chunk.
    QByteArray edited =
        images.finished + koru::test::chunkBytes(koru::test::ChunkKind::Riff, "LIST",
                                                 QByteArray("INFOICMT\x05\0\0\0Gain\0\0", 18));
    const auto riffLength = std::uint32_t(edited.size() - 8);
    for (int i = 0; i < 4; ++i)
        edited[4 + i] = char(riffLength >> (8 * i));

    enum class Change { None, NoIdentityListed, Replaced, LinkOutOfTheFolder, WrittenOverWhole };
    struct Case {
        const char* name;
        Change change;
        bool mended;
        const char* why; // in the list and the log when left as it was
    };
    const Case cases[] = {
        {"the take's own file", Change::None, true, nullptr},
        {"listed by an older version", Change::NoIdentityListed, true, nullptr},
        {"another file put in its place", Change::Replaced, false, "another file"},
        {"a link to a file out of the folder", Change::LinkOutOfTheFolder, false, "symbolic link"},
        {"a whole file written over it", Change::WrittenOverWhole, false, "already named"},
    };
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(locale) + ", " + c.name);
            QFile::remove(storePath);
            const QString take = folder + "/Take.wav";
            QFile::remove(take);
            ASSERT_TRUE(koru::test::putFileBytes(outside, images.cut));
            if (c.change == Change::LinkOutOfTheFolder)
                ASSERT_TRUE(QFile::link(outside, take));
            else
                ASSERT_TRUE(koru::test::putFileBytes(take, images.cut));
            ASSERT_TRUE(KORecordingsStore(storePath).beginTake(take));
            // The crash: the process that recorded is gone; what happened to the file since.
            QVariantMap entry = storedEntries().value(0).toMap();
            entry.insert("recordingProcess", "another-boot:1:1");
            if (c.change == Change::NoIdentityListed) {
                entry.remove("recordingFileDevice");
                entry.remove("recordingFileInode");
            }
            writeStore({entry});
            QByteArray expected = images.cut;
            if (c.change == Change::Replaced) {
                const QString other = folder + "/other.wav";
                ASSERT_TRUE(koru::test::putFileBytes(other, images.cut));
                ASSERT_TRUE(::rename(QFile::encodeName(other).constData(),
                                     QFile::encodeName(take).constData()) == 0);
            } else if (c.change == Change::WrittenOverWhole) {
                ASSERT_TRUE(koru::test::putFileBytes(take, edited));
                expected = edited;
            }

            koru::test::LogCapture log;
            KORecordingsStore store(storePath);
            const auto found = store.recoverCutTakes();
            ASSERT_EQ(found.size(), 1u);
            using Outcome = koru::platform::CutTakeRepair::Outcome;
            EXPECT_EQ(found[0].repair.outcome == Outcome::Repaired, c.mended)
                << found[0].repair.why;
            const std::string logLine = "the recording " + take.toStdString() +
                                        " was ended by a crash, and its file was left as it was";
            EXPECT_EQ(log.count(logLine), c.mended ? 0 : 1);
            for (const std::string& line : log.lines())
                if (line.find(logLine) != std::string::npos) {
                    EXPECT_NE(line.find(c.why), std::string::npos) << line;
                }
            EXPECT_TRUE(koru::test::fileBytes(outside) == images.cut)
                << "a file out of the folder was changed";
            if (!c.mended) {
                EXPECT_TRUE(koru::test::fileBytes(take) == expected) << "the file was changed";
            } else {
                EXPECT_EQ(koru::test::fileBytes(take).size(), images.cut.size());
            }
            // The take mended, or the whole file as it was saved, plays all of its frames.
            if (c.mended || c.change == Change::WrittenOverWhole) {
                std::int64_t frames = 0;
                EXPECT_EQ(koru::test::framesNotTakeSamples(take, &frames), 0);
                EXPECT_EQ(frames, kFrames);
            }

            for (const char* reading : {"C", "de_DE.UTF-8"}) {
                koru::test::ScopedLocale again(reading);
                const KORecordingsStore reread(storePath);
                ASSERT_EQ(reread.count(), 1);
                EXPECT_TRUE(reread.endedByCrashAt(0));
                EXPECT_FALSE(reread.inProgressAt(0));
                const QString why = reread.notMendedAt(0);
                EXPECT_EQ(why.isEmpty(), c.mended) << why.toStdString();
                if (!c.mended) {
                    EXPECT_TRUE(why.contains(c.why)) << why.toStdString();
                }
                // A whole file plays as it is; a file that is not the take's may not.
                EXPECT_EQ(reread.damagedAt(0), !c.mended && c.change != Change::WrittenOverWhole);
                EXPECT_FALSE(reread.entry(0).contains("recordingFileInode"));
            }
        }
    }
}

// The identity of the take's file is noted as the take begins, read back in both number
// formats, and gone once the take is listed at its end.
TEST_F(KORecordingsStoreTest, ATakeNotesTheIdentityOfItsFileWhileItIsRecorded) {
    const QString take = makeFile("take.wav");
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(take).constData(), &info), 0);
    ASSERT_TRUE(KORecordingsStore(storePath).beginTake(take));
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale scoped(locale);
        SCOPED_TRACE(locale);
        const QVariantMap entry = KORecordingsStore(storePath).entry(0);
        EXPECT_EQ(entry.value("recordingFileDevice").toULongLong(), quint64(info.st_dev));
        EXPECT_EQ(entry.value("recordingFileInode").toULongLong(), quint64(info.st_ino));
    }
    KORecordingsStore store(storePath);
    ASSERT_TRUE(store.addRecording(take));
    EXPECT_EQ(storedEntries().value(0).toMap(), (QVariantMap{{"path", take}}));
}

// The list of a user who has recorded for years: entries of deleted takes stay, so it may hold
// tens of thousands. It is read in time proportional to its length (it took the square of it:
// 20,000 entries held the start for half a minute), a path listed twice still keeps its first
// entry, and after removals and moves every entry is still found at its place.
TEST_F(KORecordingsStoreTest, ALongListIsReadInTimeProportionalToItsLength) {
    const auto takes = [](int count) {
        QVariantList entries;
        for (int i = 0; i < count; ++i) {
            const QString path = QStringLiteral("/nowhere/takes/take %1.wav").arg(i);
            entries.append(QVariantMap{{"path", path}, {"n", i}});
            if (i % 100 == 0)
                entries.append(QVariantMap{{"path", path}, {"n", -1}}); // listed twice
        }
        return entries;
    };
    constexpr int kSmall = 2000;
    constexpr int kGrowth = 16;
    writeStore(takes(kSmall));
    const double smallTime = koru::test::leastCpuSeconds(
        3, [&] { EXPECT_EQ(KORecordingsStore(storePath).count(), kSmall); });
    writeStore(takes(kSmall * kGrowth));
    std::optional<KORecordingsStore> store;
    const double largeTime = koru::test::leastCpuSeconds(1, [&] { store.emplace(storePath); });
    ASSERT_EQ(store->count(), kSmall * kGrowth);
    EXPECT_LT(largeTime, 4.0 * kGrowth * smallTime + 0.05)
        << kSmall << " entries: " << smallTime << " s, " << kSmall * kGrowth
        << " entries: " << largeTime << " s";
    EXPECT_EQ(store->entry(100).value("n").toInt(), 100);

    const auto path = [](int i) { return QStringLiteral("/nowhere/takes/take %1.wav").arg(i); };
    ASSERT_TRUE(store->removeAt(3));
    // Take 7 was moved to where take 5 was: take 5's entry named the file the move replaced.
    ASSERT_TRUE(store->addMovedRecording(path(7), path(5)));
    const QString added = makeFile("new.wav");
    ASSERT_TRUE(store->addRecording(added));
    EXPECT_EQ(store->indexOfPath(path(3)), -1);
    EXPECT_EQ(store->indexOfPath(path(7)), -1);
    EXPECT_EQ(store->indexOfPath(path(5)), 5);
    EXPECT_EQ(store->indexOfPath(added), store->count() - 1);
    for (int i = 0; i < store->count(); ++i)
        ASSERT_EQ(store->indexOfPath(store->pathAt(i)), i) << store->pathAt(i).toStdString();
    store->reload();
    for (int i = 0; i < store->count(); ++i)
        ASSERT_EQ(store->indexOfPath(store->pathAt(i)), i) << store->pathAt(i).toStdString();
}

// A quit asked while a long list is read stops the read, whether it comes before the file is
// read, while the property list is parsed or while its entries are taken in. Nothing of the file
// is kept, and nothing is written over it or moved aside: not the crashed take it lists, not a
// new take, not a removal. A later read without a quit has it all.
TEST_F(KORecordingsStoreTest, AReadStoppedByAQuitLeavesTheFileAsItWas) {
    constexpr int kEntries = 20000;
    QVariantList entries;
    for (int i = 0; i < kEntries; ++i)
        entries.append(QVariantMap{{"path", QStringLiteral("/nowhere/take %1.wav").arg(i)}});
    // A take cut short by a process long gone: found at a full read, and saved then.
    entries.append(QVariantMap{
        {"path", makeFile("cut.wav")}, {"recording", true}, {"recordingProcess", "no-boot:1:1"}});
    writeStore(entries);
    const QString added = makeFile("new.wav");
    const QByteArray before = [&] {
        QFile file(storePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    const QStringList filesBefore = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    // How often the property-list reader asks on its way through the file.
    int parseAsks = 0;
    ASSERT_TRUE(PropertyList::read(storePath, PropertyList::kMaxFileBytes, [&] {
                    ++parseAsks;
                    return false;
                }).ok());
    // Before the file is read; while it is parsed; while its entries are taken in.
    for (const int answersBeforeStop : {0, 1, parseAsks / 2, parseAsks + 1}) {
        SCOPED_TRACE(answersBeforeStop);
        koru::test::LogCapture log;
        int asks = 0;
        KORecordingsStore store(storePath, [&] { return asks++ >= answersBeforeStop; });
        EXPECT_EQ(asks, answersBeforeStop + 1);
        EXPECT_TRUE(store.readStopped());
        EXPECT_EQ(store.count(), 0);
        EXPECT_FALSE(store.lastError().isEmpty());
        EXPECT_TRUE(store.recoverCutTakes().empty());
        EXPECT_FALSE(store.addRecording(added));
        EXPECT_FALSE(store.removeAt(0));
        EXPECT_EQ(log.count("could not be read"), 0);
        QFile file(storePath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), before);
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), filesBefore);
    }
    KORecordingsStore whole(storePath, [] { return false; });
    EXPECT_FALSE(whole.readStopped());
    EXPECT_EQ(whole.count(), kEntries + 1);
    EXPECT_EQ(whole.recoverCutTakes().size(), 1u);
}

} // namespace
