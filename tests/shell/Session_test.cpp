/*
 * Tests how Session turns a host's state into dictionaries and session files and loads them back
 * into a host. The SessionTest fixture fills a FakeSessionHost with open instruments, a history, a
 * frame, audio settings and an instrument index, and gives the Session one workspace. Most tests
 * then compare what Session writes or loads against that host. A load is observed through the
 * host's events list, its open and recent lists and its restoreChecks counter, and through lines
 * caught by LogCapture. User files go under testRoot(). Automatic files go in the support
 * directory, are named by sessionNameForUID, and are tied to a UserDefaults file through the
 * session ID.
 */
#include "FakeSessionHost.h"
#include "support/LogCapture.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/plist/PropertyList.h"
#include "shell/Session.h"
#include "support/TestSupport.h"
#include "utility/VEFileManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

namespace {

using koru::Session;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;
using koru::platform::UserDefaults;
using koru::test::FakeSessionHost;
using koru::test::instrumentEntry;

// Sorted like firstKeys, so the two lists compare equal exactly when the map holds the same set of
// keys.
QStringList keysOf(const QVariantMap& map) {
    QStringList keys = map.keys();
    keys.sort();
    return keys;
}

// Takes the first count names of Session::kKeyOrder and sorts them. Each dictionary form is
// expected to hold a prefix of that order, so a count of kCurrentFormKeyCount gives the keys of
// the current-session form.
QStringList firstKeys(int count) {
    QStringList keys;
    for (int i = 0; i < count; ++i)
        keys << Session::kKeyOrder[std::size_t(i)];
    keys.sort();
    return keys;
}

// Automatic session files and the copies set aside as ".unreadable" live in this directory, so
// tests build their paths here.
QString supportPath(const QString& name) {
    return VEFileManager::pathToFileInSupportDirectory(name);
}

// True only when the file opened and every byte went out. Truncate lets shorter content replace a
// longer file written before it.
bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// Gives an empty array both for a missing file and for an empty one, so callers compare contents
// rather than check that the file exists.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A world with two open instruments, a history, a workspace whose key code is "no key" and
// numbers that a decimal-comma locale would write wrongly.
class SessionTest : public ::testing::Test {
protected:
    // Each value is one that a save and load must carry through unchanged; later tests compare the
    // reloaded state against these fields.
    SessionTest() {
        host.uid = "virtual:KORU Virtual Input";
        // Fractional and negative doubles, inside both a map and a nested list, must come back bit
        // for bit from every file format and under every locale.
        host.audioSettings = {{"SampleRate", 48000.5}, {"Channels", QVariantList{0.25, -1.5}}};
        host.open = {instrumentEntry("A"), instrumentEntry("B", "Ölmeter")};
        host.recent = {instrumentEntry("H")};
        host.instrumentIndex = 1;
        host.frame = "100 50 800 600 0 0 1920 1080";
        // The list is assigned through the reference workspaces() returns. setCurrentWorkspace(0)
        // then makes this only workspace current, which the file form records as 0.
        session.workspaces() = {QVariantMap{{"Workspace.Name", "Mix"},
                                            {"Workspace.KeyCode", quint64(~0ULL)},
                                            {"Workspace.Modifier", quint64(0x04000000)},
                                            {"Workspace.Session", QVariantMap{{"x", 2.5}}}}};
        session.setCurrentWorkspace(0);
    }

    // Declared before session, so the host is constructed first and already exists when the
    // Session is given it.
    FakeSessionHost host;
    Session session{host};
};

// The expected names are a decimal number followed by ".kosession". An absent identifier and an
// empty one both give "0.kosession", and a non-ASCII identifier is hashed from its UTF-8 bytes.
TEST(SessionName, IsTheFnv1aOfTheIdentifiersUtf8BytesAndZeroWithoutOne) {
    const struct {
        std::optional<QString> uid;
        const char* name;
    } cases[] = {
        {std::nullopt, "0.kosession"},
        {QString(""), "0.kosession"},
        {QString("a"), "3826002220.kosession"},
        {QString("foobar"), "3214735720.kosession"},
        {QString::fromUtf8("pulse:Monitor of Zoë"), "605029132.kosession"},
        {QString("virtual:KORU Virtual Input"), "1839790986.kosession"},
    };
    // The identifier, or "(none)", is streamed into the failure message so a failing row can be
    // told apart.
    for (const auto& c : cases)
        EXPECT_EQ(Session::sessionNameForUID(c.uid), c.name)
            << c.uid.value_or("(none)").toStdString();
}

// Three forms nest. The current-session form holds the first kCurrentFormKeyCount keys. The file
// form adds the workspace list and current workspace up to kFileFormKeyCount. The automatic
// snapshot holds every key in kKeyOrder, including the session ID.
TEST_F(SessionTest, EachFormAddsItsKeysToTheOneBefore) {
    const QVariantMap current = session.dictionaryRepresentationOfCurrentSession();
    EXPECT_EQ(keysOf(current), firstKeys(Session::kCurrentFormKeyCount));
    EXPECT_EQ(current.value(Session::kActiveInstrumentsKey), host.open);
    EXPECT_EQ(current.value(Session::kRecentInstrumentsKey), host.recent);
    EXPECT_EQ(current.value(Session::kMainWindowFrameKey), host.frame);
    EXPECT_EQ(current.value(Session::kMainWindowVisibleKey), QVariant(true));
    EXPECT_EQ(current.value(Session::kAudioDeviceSettingsKey), host.audioSettings);
    // Read as an integer so the test does not depend on which integer type the index is stored as.
    EXPECT_EQ(current.value(Session::kActiveInstrumentIndexKey).toLongLong(), 1);

    const QVariantMap file = session.dictionaryRepresentationOfSessionWithWorkspace();
    EXPECT_EQ(keysOf(file), firstKeys(Session::kFileFormKeyCount));
    EXPECT_EQ(file.value(Session::kWorkspacesKey), session.workspaces());
    EXPECT_EQ(file.value(Session::kCurrentWorkspaceKey).toInt(), 0);

    // Each snapshot draws a new session ID. Two taken in a row must differ, and each must be 36
    // characters long.
    const auto first = session.automaticSessionSnapshot();
    const auto second = session.automaticSessionSnapshot();
    EXPECT_EQ(keysOf(first.dictionary), firstKeys(int(Session::kKeyOrder.size())));
    EXPECT_EQ(first.dictionary.value(Session::kSessionIDKey), first.sessionID);
    EXPECT_EQ(first.sessionID.size(), 36);
    EXPECT_NE(first.sessionID, second.sessionID);
    EXPECT_EQ(first.deviceUID, host.uid);
}

// Every form written by the program and read back, in the C locale and a decimal-comma one.
class SessionFilesUnderLocale : public SessionTest,
                                public ::testing::WithParamInterface<const char*> {
protected:
    // The locale is switched for the length of the test. When the system lacks it, the test is
    // skipped rather than failed.
    void SetUp() override {
        locale.emplace(GetParam());
        if (!locale->active())
            GTEST_SKIP() << GetParam() << " is not installed";
    }
    // Held in an optional because the locale name is only known in SetUp. It is emplaced there and
    // destroyed with the fixture, which restores the locale.
    std::optional<koru::test::ScopedLocale> locale;
};

TEST_P(SessionFilesUnderLocale, UserFileReadsBackAsWrittenAndBecomesTheRevertDictionary) {
    // The locale name is part of the path, so the two instantiations never share a file.
    const QString path = koru::test::testRoot() + "/user/" + GetParam() + ".kosession";
    ASSERT_TRUE(session.saveCurrentSessionToFile(path));
    // User files are written as XML property lists.
    EXPECT_TRUE(fileBytes(path).startsWith("<?xml"));

    const auto read = Session::readSessionFile(path);
    ASSERT_TRUE(read.dictionary) << read.error.toStdString();
    EXPECT_EQ(*read.dictionary, session.dictionaryRepresentationOfSessionWithWorkspace());
    // Saving makes the written file form the revert dictionary, so it must equal the copy read
    // back from disk.
    EXPECT_EQ(session.revertDictionary(), read.dictionary);
    // The all-ones key code keeps its 64 bits through the file.
    const QVariantMap workspace =
        read.dictionary->value(Session::kWorkspacesKey).toList()[0].toMap();
    // An unsigned 64-bit all-ones value could lose its high bits through a signed or
    // floating-point reading, which is why it is checked apart from the map comparison.
    EXPECT_EQ(workspace.value("Workspace.KeyCode").toULongLong(), ~0ULL);
}

// The autosave name comes from sessionNameForUID of host.uid, which is the same row as in the name
// table above. Saving also records the session ID and the device identifier in the defaults.
TEST_P(SessionFilesUnderLocale, AutomaticFileCarriesTheIDThatTheDefaultsRemember) {
    UserDefaults defaults(koru::test::testRoot() + "/config/session-" + GetParam() + ".plist");
    const QString name = session.sessionAutosaveName();
    EXPECT_EQ(name, "1839790986.kosession");
    ASSERT_TRUE(session.saveCurrentSessionToFileInApplicationSupportDirectory(name, defaults));

    const auto read = Session::readAutomaticSession(name);
    ASSERT_TRUE(read.dictionary) << read.error.toStdString();
    EXPECT_EQ(read.dictionary->value(Session::kSessionIDKey).toString(),
              defaults.stringForKey(Session::kLastSessionIDDefault));
    EXPECT_EQ(defaults.stringForKey(Session::kLastAudioDeviceUIDDefault), host.uid);
    // The automatic file is the file form plus the session ID, so removing that one key must leave
    // exactly the file form.
    QVariantMap withoutID = *read.dictionary;
    withoutID.remove(Session::kSessionIDKey);
    EXPECT_EQ(withoutID, session.dictionaryRepresentationOfSessionWithWorkspace());

    // Loaded into a fresh program, the session gives back what was saved.
    FakeSessionHost other;
    // The second argument false loads without overwriting. A fresh host has nothing to keep, so it
    // must end up with exactly what the first host held.
    Session restored(other);
    restored.loadSessionFromDictionary(read.dictionary, false);
    EXPECT_EQ(other.open, host.open);
    EXPECT_EQ(other.recent, host.recent);
    EXPECT_EQ(other.loadedAudioSettings, host.audioSettings);
    EXPECT_EQ(other.frame, host.frame);
    EXPECT_EQ(other.instrumentIndex, 1);
    EXPECT_EQ(restored.workspaces(), session.workspaces());
    EXPECT_EQ(restored.currentWorkspace(), 0);
}

// The save fails, yet the defaults must already name the snapshot's ID. A later check of the
// defaults against the file on disk can then tell that the two do not match.
TEST_P(SessionFilesUnderLocale, AFailedAutomaticWriteStillMovesTheSessionID) {
    UserDefaults defaults(koru::test::testRoot() + "/config/failing-" + GetParam() + ".plist");
    // A folder where the file belongs: the write cannot replace it.
    const QString name = QStringLiteral("blocked-%1.kosession").arg(GetParam());
    // mkpath makes a directory at the very path the automatic file would take, so writing there
    // cannot succeed.
    ASSERT_TRUE(QDir().mkpath(supportPath(name)));
    auto snapshot = session.automaticSessionSnapshot();
    EXPECT_FALSE(Session::writeAutomaticSession(snapshot, name, defaults));
    EXPECT_EQ(defaults.stringForKey(Session::kLastSessionIDDefault), snapshot.sessionID);
}

// A session file of about a megabyte whose objects are shared so often that it would expand to
// a terabyte, and one of gigabytes (sparse), are read errors: the automatic one is kept aside
// before the next write, a file the user opens is refused and left where it is.
TEST_P(SessionFilesUnderLocale, FilesTooLargeToHoldAreRefusedAndTheAutomaticOneKeptAside) {
    // Each pass writes the same expanding property list twice: once as the automatic file and once
    // as a user file. The sparse pass then stretches both with zeros, so each kind of limit is met
    // in turn.
    UserDefaults defaults(koru::test::testRoot() + "/config/large-" + GetParam() + ".plist");
    const QByteArray expanding = koru::test::expandingBinaryPlist();
    for (const bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "sparse" : "shared objects");
        const QString name = QStringLiteral("large-%1-%2.kosession")
                                 .arg(GetParam())
                                 .arg(sparse ? "sparse" : "shared");
        const QString path = supportPath(name);
        const QString user = koru::test::testRoot() + "/user/" + name;
        for (const QString& file : {path, user}) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
            ASSERT_TRUE(writeBytes(file, expanding));
            if (sparse) {
                // (4 << 30) - 1 is 4,294,967,295 bytes, one byte below 4 GiB. The file is sparse,
                // so the disk does not fill.
                ASSERT_TRUE(QFile::resize(file, (qint64(4) << 30) - 1));
            }
        }
        // Taken before any read, so the copy set aside and the refused user file can both be shown
        // to keep their exact size.
        const qint64 size = QFileInfo(path).size();

        // The error must name the limit that was hit and the ".unreadable" name the file is kept
        // under. After the save, the old contents sit there and the new automatic file reads.
        const auto read = Session::readAutomaticSession(name);
        EXPECT_FALSE(read.dictionary);
        EXPECT_TRUE(read.error.contains(sparse ? "too large" : "shared so often"))
            << read.error.toStdString();
        EXPECT_TRUE(read.error.contains(".unreadable")) << read.error.toStdString();
        ASSERT_TRUE(session.saveCurrentSessionToFileInApplicationSupportDirectory(name, defaults));
        EXPECT_EQ(QFileInfo(path + ".unreadable").size(), size);
        // Only the small shared-object file is compared byte for byte. The sparse one is gigabytes
        // long and is checked by size alone.
        if (!sparse) {
            EXPECT_EQ(fileBytes(path + ".unreadable"), expanding);
        }
        EXPECT_TRUE(Session::readAutomaticSession(name).dictionary);

        // Cleared so that the refused open must show no host call at all, and the user's file must
        // keep its size.
        host.events.clear();
        const QString error = session.openSessionFile(user, true, true);
        EXPECT_TRUE(error.contains(sparse ? "too large" : "shared so often"))
            << error.toStdString();
        EXPECT_TRUE(host.events.isEmpty());
        EXPECT_EQ(QFileInfo(user).size(), size);
    }
}

// gtest names allow only letters, digits and underscores, so "de_DE.UTF-8" is named "de_DE" and
// "C" stays "C".
INSTANTIATE_TEST_SUITE_P(Locales, SessionFilesUnderLocale, ::testing::Values("C", "de_DE.UTF-8"),
                         [](const auto& info) {
                             return std::string(info.param[0] == 'C' ? "C" : "de_DE");
                         });

// Before the load, A and S are open; S is built with the third argument true. The file lists S
// once and N twice, and the history H twice.
TEST_F(SessionTest, LoaderRunsItsStepsInOrderAndRestoresARepeatedIdentifierOnce) {
    FakeSessionHost target;
    target.open = {instrumentEntry("A"), instrumentEntry("S", "sticky", true)};
    target.recent = {instrumentEntry("old")};
    Session loader(target);
    const QVariantMap file{
        {Session::kActiveInstrumentsKey,
         QVariantList{instrumentEntry("S"), instrumentEntry("N"), instrumentEntry("N")}},
        {Session::kRecentInstrumentsKey, QVariantList{instrumentEntry("H"), instrumentEntry("H")}},
        {Session::kMainWindowFrameKey, "1 2 300 400 0 0 1920 1080"},
        {Session::kMainWindowVisibleKey, true},
        {Session::kAudioDeviceSettingsKey, QVariantMap{{"SampleRate", 44100.0}}},
        {Session::kActiveInstrumentIndexKey, 7},
    };

    // With overwrite true, the expected order is: audio settings first, then closing and clearing,
    // then restoring and the history, the frame and the notices, and last the index. Index 7 is
    // passed on although only two instruments end up open.
    loader.loadSessionFromDictionary(file, true);
    EXPECT_EQ(target.events,
              QStringList({"loadAudioSettings", "closeInstruments", "clearRecent", "restore N",
                           "recent H", "recent H", "setFrame 1 2 300 400 0 0 1920 1080",
                           "audioPropertiesChanged", "reloadTables", "setCurrentInstrumentIndex 7",
                           "bringToFront 7"}));
    // After closeInstruments only S remains. S is therefore passed over, and N, listed twice, is
    // restored once.
    EXPECT_EQ(target.openIdentifiers(), QStringList({"S", "N"}));
    // Open instruments are restored once per identifier, while the history keeps each listed
    // entry.
    EXPECT_EQ(target.recent.size(), 2); // the history of the file, duplicates kept
    EXPECT_TRUE(target.visible);

    // Without overwrite the same session adds nothing open twice, and the history grows.
    target.events.clear();
    // A second load without overwrite closes nothing. S and N are already open, so nothing is
    // restored, and the two history entries are appended to the two already there, giving 4.
    loader.loadSessionFromDictionary(file, false);
    EXPECT_EQ(target.openIdentifiers(), QStringList({"S", "N"}));
    EXPECT_EQ(target.recent.size(), 4);
    EXPECT_FALSE(target.events.contains("closeInstruments"));
}

// A missing dictionary makes no host call and leaves the fixture's single workspace in place.
TEST_F(SessionTest, NoDictionaryChangesNothing) {
    session.loadSessionFromDictionary(std::nullopt, true);
    EXPECT_TRUE(host.events.isEmpty());
    EXPECT_EQ(session.workspaces().size(), 1);
}

// One damaged key at a time: the loader logs it, treats it as absent and loads the rest.
struct DamageCase {
    // Names the case and, through the generator below, the test.
    const char* what;
    // Edits a copy of a well-formed session, so that each case spoils a single key.
    std::function<void(QVariantMap&)> damage;
    // Checks the host and the loader after the load, against what the damaged key should have left
    // behind.
    std::function<void(const FakeSessionHost&, const Session&)> expect;
};

class DamagedSession : public ::testing::TestWithParam<DamageCase> {};

// Each case spoils one key of an otherwise full session, then the load must still run through to
// its end.
TEST_P(DamagedSession, IsRejectedPerKeyAndTheRestLoads) {
    FakeSessionHost target;
    Session loader(target);
    // Starting at 3 lets the workspace cases show whether the file's current workspace was
    // applied, since a rejected key leaves 3.
    loader.setCurrentWorkspace(3);
    QVariantMap file{
        {Session::kActiveInstrumentsKey, QVariantList{instrumentEntry("A"), instrumentEntry("B")}},
        {Session::kRecentInstrumentsKey, QVariantList{instrumentEntry("H")}},
        {Session::kMainWindowFrameKey, "1 2 300 400 0 0 1920 1080"},
        {Session::kMainWindowVisibleKey, true},
        {Session::kAudioDeviceSettingsKey, QVariantMap{{"SampleRate", 44100.0}}},
        {Session::kActiveInstrumentIndexKey, 1},
        {Session::kWorkspacesKey, QVariantList{QVariantMap{{"Workspace.Name", "W"}}}},
        {Session::kCurrentWorkspaceKey, 0},
    };
    GetParam().damage(file);
    koru::test::LogCapture log;
    loader.loadSessionFromDictionary(file, false);
    GetParam().expect(target, loader);
    // reloadTables comes late in the load, so seeing it exactly once shows that the load ran to
    // its end despite the bad key.
    EXPECT_EQ(target.events.count("reloadTables"), 1);
}

// Each row pairs one damage with what must survive it.
const DamageCase kDamageCases[] = {
    {"instrument list is text", [](QVariantMap& f) { f[Session::kActiveInstrumentsKey] = "A,B"; },
     [](const FakeSessionHost& h, const Session&) {
         // An instrument list given as text loads as no instruments, while the history still loads
         // its one entry.
         EXPECT_TRUE(h.open.isEmpty());
         EXPECT_EQ(h.recent.size(), 1);
     }},
    {"one instrument entry is a number",
     [](QVariantMap& f) {
         // A number among the entries is dropped on its own, and the dictionary after it still
         // opens.
         f[Session::kActiveInstrumentsKey] = QVariantList{3, instrumentEntry("B")};
     },
     [](const FakeSessionHost& h, const Session&) {
         EXPECT_EQ(h.openIdentifiers(), QStringList{"B"});
     }},
    {"one instrument rejects its dictionary",
     [](QVariantMap& f) {
         QVariantMap bad = instrumentEntry("A");
         // The host refuses this entry. B still opens and the workspace list still loads, so one
         // refused instrument does not stop the rest.
         bad.insert("test.rejects", true);
         f[Session::kActiveInstrumentsKey] = QVariantList{bad, instrumentEntry("B")};
     },
     [](const FakeSessionHost& h, const Session& s) {
         EXPECT_EQ(h.openIdentifiers(), QStringList{"B"});
         EXPECT_EQ(s.workspaces().size(), 1);
     }},
    {"identifier is a number",
     [](QVariantMap& f) {
         QVariantMap odd = instrumentEntry("A");
         // A numeric identifier does not cause the entry to be refused; the instrument still
         // opens.
         odd["InstrumentController.Identifier"] = 5;
         f[Session::kActiveInstrumentsKey] = QVariantList{odd};
     },
     [](const FakeSessionHost& h, const Session&) { EXPECT_EQ(h.open.size(), 1); }},
    {"history is a dictionary",
     [](QVariantMap& f) {
         f[Session::kRecentInstrumentsKey] = QVariantMap{{"a", 1}};
     },
     [](const FakeSessionHost& h, const Session&) {
         EXPECT_TRUE(h.recent.isEmpty());
         EXPECT_EQ(h.open.size(), 2);
     }},
    {"audio settings are a list",
     [](QVariantMap& f) { f[Session::kAudioDeviceSettingsKey] = QVariantList{1}; },
     [](const FakeSessionHost& h, const Session&) {
         // Audio settings of the wrong type reach the host as none, the same as when the key is
         // absent.
         EXPECT_TRUE(h.events.contains("loadAudioSettings(none)"));
         EXPECT_EQ(h.open.size(), 2);
     }},
    {"audio settings missing", [](QVariantMap& f) { f.remove(Session::kAudioDeviceSettingsKey); },
     [](const FakeSessionHost& h, const Session&) {
         // The audio step comes first in the load even when there is nothing to load.
         EXPECT_EQ(h.events.first(), "loadAudioSettings(none)");
     }},
    {"workspaces are text", [](QVariantMap& f) { f[Session::kWorkspacesKey] = "W"; },
     [](const FakeSessionHost&, const Session& s) { EXPECT_TRUE(s.workspaces().isEmpty()); }},
    {"one workspace is text and one nests a workspace list",
     [](QVariantMap& f) {
         // The text entry is dropped. From the map, the nested workspace list is removed and only
         // its name is kept.
         f[Session::kWorkspacesKey] = QVariantList{
             "W", QVariantMap{{"Workspace.Name", "V"}, {Session::kWorkspacesKey, QVariantList{}}}};
     },
     [](const FakeSessionHost&, const Session& s) {
         ASSERT_EQ(s.workspaces().size(), 1);
         // The parentheses keep the map's braces from being read as extra macro arguments.
         EXPECT_EQ(s.workspaces()[0].toMap(), (QVariantMap{{"Workspace.Name", "V"}}));
     }},
    {"current workspace is text", [](QVariantMap& f) { f[Session::kCurrentWorkspaceKey] = "zero"; },
     [](const FakeSessionHost&, const Session& s) { EXPECT_EQ(s.currentWorkspace(), 3); }},
    {"current workspace missing", [](QVariantMap& f) { f.remove(Session::kCurrentWorkspaceKey); },
     [](const FakeSessionHost&, const Session& s) { EXPECT_EQ(s.currentWorkspace(), 3); }},
    {"current workspace is the shadow",
     [](QVariantMap& f) { f[Session::kCurrentWorkspaceKey] = Session::kShadowWorkspaceTag; },
     [](const FakeSessionHost&, const Session& s) {
         // The shadow tag is accepted as the current workspace, yet no shadow workspace is made
         // from it.
         EXPECT_EQ(s.currentWorkspace(), Session::kShadowWorkspaceTag);
         EXPECT_FALSE(s.shadowWorkspace());
     }},
    {"frame is a number", [](QVariantMap& f) { f[Session::kMainWindowFrameKey] = 12; },
     [](const FakeSessionHost& h, const Session&) { EXPECT_TRUE(h.frame.isEmpty()); }},
    {"visibility missing closes the main window",
     [](QVariantMap& f) { f.remove(Session::kMainWindowVisibleKey); },
     [](const FakeSessionHost& h, const Session&) { EXPECT_FALSE(h.visible); }},
    {"visibility false closes the main window",
     [](QVariantMap& f) { f[Session::kMainWindowVisibleKey] = false; },
     [](const FakeSessionHost& h, const Session&) { EXPECT_FALSE(h.visible); }},
    {"instrument index missing reads -1",
     [](QVariantMap& f) { f.remove(Session::kActiveInstrumentIndexKey); },
     [](const FakeSessionHost& h, const Session&) { EXPECT_EQ(h.instrumentIndex, -1); }},
    {"instrument index out of range is stored",
     [](QVariantMap& f) { f[Session::kActiveInstrumentIndexKey] = 42; },
     [](const FakeSessionHost& h, const Session&) { EXPECT_EQ(h.instrumentIndex, 42); }},
};

// Replaces every character that is not a letter or digit with '_', so "instrument list is text"
// becomes "instrument_list_is_text".
INSTANTIATE_TEST_SUITE_P(Cases, DamagedSession, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// Files that cannot be read: a clear error, nothing loaded, nothing of the user's lost.
TEST_F(SessionTest, UnreadableUserFilesLoadNothingAndKeepTheCurrentFile) {
    // A good file is saved and made the current file. Its bytes are kept to show that no failed
    // open wrote over it.
    const QString good = koru::test::testRoot() + "/user/good.kosession";
    ASSERT_TRUE(session.saveCurrentSessionToFile(good));
    session.setFileName(good);
    const QByteArray whole = fileBytes(good);

    const QString dir = koru::test::testRoot() + "/user/";
    // Four failures are set up: half of a valid XML file, an empty file, a valid property list
    // whose root is an array and not a dictionary, and, below, a path never written.
    ASSERT_TRUE(writeBytes(dir + "truncated.kosession", whole.left(whole.size() / 2)));
    ASSERT_TRUE(writeBytes(dir + "empty.kosession", {}));
    ASSERT_TRUE(PropertyList::write(dir + "array.kosession", QVariantList{1, 2}, PlistFormat::Xml));

    for (const char* name : {"truncated", "empty", "array", "missing"}) {
        const QString path = dir + name + ".kosession";
        host.events.clear();
        // Each bad path is tried both by openSessionFile and by openFileFromSystem. Both must
        // return an error, call no host method, and keep the current file name and revert
        // dictionary.
        const QString error = session.openSessionFile(path, true, true);
        EXPECT_FALSE(error.isEmpty()) << name;
        EXPECT_TRUE(host.events.isEmpty()) << name;
        EXPECT_EQ(session.fileName(), good) << name;
        EXPECT_TRUE(session.revertDictionary()) << name;
        EXPECT_FALSE(session.openFileFromSystem(path).isEmpty()) << name;
        EXPECT_EQ(session.fileName(), good) << name;
    }
    // The good file is untouched and the host still has its two instruments open.
    EXPECT_EQ(fileBytes(good), whole);
    EXPECT_EQ(host.open.size(), 2);
}

// Opening with both flags false loads the session with no audio settings, and the revert
// dictionary then lacks the audio key.
TEST_F(SessionTest, OpeningWithoutAudioSettingsLeavesThemOutOfTheLoadAndTheRevert) {
    const QString path = koru::test::testRoot() + "/user/open.kosession";
    ASSERT_TRUE(session.saveCurrentSessionToFile(path));
    FakeSessionHost other;
    Session opener(other);
    EXPECT_TRUE(opener.openSessionFile(path, false, false).isEmpty());
    EXPECT_TRUE(other.events.contains("loadAudioSettings(none)"));
    EXPECT_EQ(opener.fileName(), path);
    ASSERT_TRUE(opener.revertDictionary());
    EXPECT_FALSE(opener.revertDictionary()->contains(Session::kAudioDeviceSettingsKey));

    other.events.clear();
    // Reverting closes the instruments and loads the stored dictionary again, so A and B end up
    // open.
    EXPECT_TRUE(opener.revertDocumentToSaved());
    EXPECT_TRUE(other.events.contains("closeInstruments"));
    EXPECT_EQ(other.openIdentifiers(), QStringList({"A", "B"}));

    FakeSessionHost fresh;
    // A Session that never opened or saved a file has no revert dictionary, so reverting returns
    // false.
    EXPECT_FALSE(Session(fresh).revertDocumentToSaved());
}

TEST_F(SessionTest, UnreadableAutomaticFileIsKeptAsideBeforeTheNextWriteCanReplaceIt) {
    UserDefaults defaults(koru::test::testRoot() + "/config/aside.plist");
    const QString name = Session::sessionNameForUID(QString("aside-device"));
    const QString path = supportPath(name);
    // XML cut off inside a key, so the parse fails.
    const QByteArray damaged = "<?xml version=\"1.0\"?><plist><dict><key>KORU.Active";
    ASSERT_TRUE(writeBytes(path, damaged));

    // A missing automatic file gives no dictionary and an empty error: absence is not treated as
    // damage.
    EXPECT_FALSE(Session::readAutomaticSession("not-there.kosession").dictionary);
    EXPECT_TRUE(Session::readAutomaticSession("not-there.kosession").error.isEmpty());

    const auto read = Session::readAutomaticSession(name);
    EXPECT_FALSE(read.dictionary);
    EXPECT_TRUE(read.error.contains(".unreadable")) << read.error.toStdString();
    ASSERT_TRUE(session.saveCurrentSessionToFileInApplicationSupportDirectory(name, defaults));
    EXPECT_EQ(fileBytes(path + ".unreadable"), damaged);
    EXPECT_TRUE(Session::readAutomaticSession(name).dictionary);

    // A second damaged file does not replace the first one kept aside.
    ASSERT_TRUE(writeBytes(path, "garbage"));
    EXPECT_FALSE(Session::readAutomaticSession(name).dictionary);
    EXPECT_EQ(fileBytes(path + ".unreadable"), damaged);
    EXPECT_EQ(fileBytes(path + ".unreadable.2"), "garbage");
}

// A quit asked while the automatic session is read at start stops the read: the file is not
// taken for a damaged one, and stays where it is, as it is.
TEST_F(SessionTest, AnAutomaticFileWhoseReadIsStoppedIsLeftAsItIs) {
    // The stop callback answers true, so the read stops. The file is neither moved nor logged as
    // unreadable, and a read whose callback answers false gets the dictionary.
    const QString name = Session::sessionNameForUID(QString("stopped-device"));
    const QString path = supportPath(name);
    ASSERT_TRUE(session.saveCurrentSessionToFile(path));
    const QByteArray written = fileBytes(path);
    koru::test::LogCapture log;
    const auto read = Session::readAutomaticSession(name, [] { return true; });
    EXPECT_TRUE(read.stopped);
    EXPECT_FALSE(read.dictionary);
    EXPECT_EQ(fileBytes(path), written);
    EXPECT_FALSE(QFileInfo::exists(path + ".unreadable"));
    EXPECT_EQ(log.count("could not be read"), 0);
    EXPECT_TRUE(Session::readAutomaticSession(name, [] { return false; }).dictionary);
}

} // namespace

namespace {

// Entries named prefix0 to prefix(count - 1), in that order.
QVariantList numberedInstruments(int count, const QString& prefix) {
    QVariantList entries;
    for (int i = 0; i < count; ++i)
        entries.append(instrumentEntry(prefix + QString::number(i)));
    return entries;
}

// Sessions listing up to and past the most instruments open at once: the first ones open, the
// rest are refused and counted (as skipped too, so the automatic file as it was is kept aside),
// and nothing past the bound is even built.
struct LimitCase {
    // Used for the test name.
    const char* name;
    // How many instruments, open0 onward, the host holds before the load.
    int alreadyOpen;
    int listed;
    // Instruments the host holds after the load, the ones already open included.
    int expectedOpen;
    // Entries past the bound that are turned away; each one is also counted as skipped.
    int expectedRefused;
};

class SessionInstrumentLimit : public ::testing::TestWithParam<LimitCase> {};

// With kLimit - 10 open and 20 listed, s0 to s9 open and s10 to s19 are refused. The appended
// open0 counts as neither.
TEST_P(SessionInstrumentLimit, OpensTheFirstAndRefusesTheRest) {
    const LimitCase& c = GetParam();
    FakeSessionHost target;
    target.open = numberedInstruments(c.alreadyOpen, "open");
    Session loader(target);
    QVariantList listed = numberedInstruments(c.listed, "s");
    // An entry already open is passed over, not refused, wherever it stands.
    if (c.alreadyOpen > 0)
        listed.append(instrumentEntry("open0"));
    koru::test::LogCapture log;
    loader.loadSessionFromDictionary(QVariantMap{{Session::kActiveInstrumentsKey, listed},
                                                 {Session::kMainWindowVisibleKey, true}},
                                     false);
    EXPECT_EQ(target.open.size(), c.expectedOpen);
    EXPECT_EQ(loader.refusedInstruments(), c.expectedRefused);
    EXPECT_EQ(loader.skippedEntries(), c.expectedRefused);
    // Refusal at the bound is not an interruption, so restoreInterrupted stays false.
    EXPECT_FALSE(loader.restoreInterrupted());
    EXPECT_EQ(target.events.filter(QRegularExpression("^restore ")).size(),
              c.expectedOpen - c.alreadyOpen);
    // The event loop is let in only before an instrument is built, not for each one refused.
    EXPECT_EQ(target.restoreChecks, c.expectedOpen - c.alreadyOpen);
    // The first entries of the list are the ones open.
    const int restored = c.expectedOpen - c.alreadyOpen;
    if (restored > 0) {
        EXPECT_EQ(target.openIdentifiers().at(c.alreadyOpen), "s0");
        EXPECT_EQ(target.openIdentifiers().back(), "s" + QString::number(restored - 1));
    }
    // However many are refused, the log holds at most one summary line.
    EXPECT_EQ(log.count("instruments not restored: at most"), c.expectedRefused > 0 ? 1 : 0);
}

// Cast once to int so the case table can do signed arithmetic such as kLimit - 10.
constexpr int kLimit = int(Session::kMaxOpenInstruments);

INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionInstrumentLimit,
    ::testing::Values(LimitCase{"OneBelow", 0, kLimit - 1, kLimit - 1, 0},
                      LimitCase{"AtTheBound", 0, kLimit, kLimit, 0},
                      LimitCase{"OnePast", 0, kLimit + 1, kLimit, 1},
                      LimitCase{"TwoThousand", 0, 2000, kLimit, 2000 - kLimit},
                      LimitCase{"AddedToOpenOnes", kLimit - 10, 20, kLimit, 10},
                      LimitCase{"AllOpenAlready", kLimit, 5, kLimit, 5}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// The host is asked before each instrument, so a long restore can answer a quit; once it says
// stop, no further instrument is built and the load says it was cut short. Nothing is refused.
TEST(SessionRestore, StopsWhereTheHostSaysAndSaysSo) {
    // restoresAllowed is how many checks the host answers with yes. With 3, the fourth check says
    // stop: three open, four checks, interrupted. With 10, the list ends first, so there are ten
    // checks and no interruption.
    for (const int allowed : {0, 3, 10}) {
        SCOPED_TRACE(allowed);
        FakeSessionHost target;
        target.restoresAllowed = allowed;
        Session loader(target);
        koru::test::LogCapture log;
        loader.loadSessionFromDictionary(
            QVariantMap{{Session::kActiveInstrumentsKey, numberedInstruments(10, "s")},
                        {Session::kMainWindowVisibleKey, true}},
            false);
        EXPECT_EQ(target.open.size(), allowed);
        EXPECT_EQ(loader.restoreInterrupted(), allowed < 10);
        EXPECT_EQ(target.restoreChecks, std::min(allowed + 1, 10));
        EXPECT_EQ(loader.refusedInstruments(), 0);
        EXPECT_EQ(loader.skippedEntries(), 0);
    }
}

// A session written by something else, or grown over years of another version: tens of thousands
// of instrument entries of kinds this program lacks, and some that are no dictionary at all. Each
// is passed over without a try (the event loop is not even let in for it), the two it knows open,
// and each kind of fault is told in one line with its count, not one line an entry. They count
// as skipped, so the file as it was is kept aside before the next save.
TEST(SessionRestore, EntriesOfKindsThisProgramLacksArePassedOverAndToldOnce) {
    // Entries whose index ends in 999, 50 of them, are of the second unknown kind and the rest of
    // the first. Known entries follow indices 10 and 20000, and text follows each multiple of
    // 10000, five in all. That gives 50000 + 5 skipped.
    constexpr int kUnknown = 50000;
    FakeSessionHost target;
    target.unknownKinds = {"KOFutureController", "KOOtherController"};
    QVariantList entries;
    for (int i = 0; i < kUnknown; ++i) {
        entries.append(
            QVariantMap{{"KOType", i % 1000 == 999 ? "KOOtherController" : "KOFutureController"}});
        if (i == 10 || i == 20000)
            entries.append(instrumentEntry("known" + QString::number(i)));
        if (i % 10000 == 0)
            entries.append(QString("not an instrument"));
    }
    Session loader(target);
    koru::test::LogCapture log;
    loader.loadSessionFromDictionary(QVariantMap{{Session::kActiveInstrumentsKey, entries},
                                                 {Session::kMainWindowVisibleKey, true}},
                                     false);
    EXPECT_EQ(target.openIdentifiers(), QStringList({"known10", "known20000"}));
    // Only the two known entries reach the restore check, so 50,005 entries pass without letting
    // the event loop in.
    EXPECT_EQ(target.restoreChecks, 2);
    EXPECT_EQ(loader.skippedEntries(), kUnknown + 5);
    EXPECT_EQ(log.count("50000 instrument entries of a kind this program does not know skipped "
                        "(\"KOFutureController\", \"KOOtherController\")"),
              1);
    EXPECT_EQ(log.count("5 entries of \"KORU.ActiveInstruments\" are not dictionaries"), 1);
    // The whole load logs fewer than ten lines, whatever the number of bad entries.
    EXPECT_LT(log.lines().size(), 10u);
}

// The history of closed instruments is bounded as the open ones are: a session listing more keeps
// the newest, says in one line how many of the oldest were left out, and counts them as skipped
// (so the file as it was is kept aside before the next save); one within the bound loads whole.
TEST(SessionRestore, AHistoryPastItsBoundKeepsTheNewestEntries) {
    // The newest entries are the last ones listed. With kBound + 1 listed, h0 is left out and h1
    // comes first; with 20 * kBound listed, 19 * kBound are left out.
    constexpr int kBound = int(Session::kMaxRecentInstruments);
    for (const int listed : {kBound, kBound + 1, 20 * kBound}) {
        SCOPED_TRACE(listed);
        FakeSessionHost target;
        Session loader(target);
        koru::test::LogCapture log;
        loader.loadSessionFromDictionary(
            QVariantMap{{Session::kRecentInstrumentsKey, numberedInstruments(listed, "h")},
                        {Session::kMainWindowVisibleKey, true}},
            false);
        // How many of the oldest entries fall past the bound; 0 when the list fits.
        const int left = listed - kBound;
        ASSERT_EQ(target.recent.size(), kBound);
        EXPECT_EQ(target.recent.first().toMap().value("InstrumentController.Identifier"),
                  "h" + QString::number(left));
        EXPECT_EQ(target.recent.last().toMap().value("InstrumentController.Identifier"),
                  "h" + QString::number(listed - 1));
        EXPECT_EQ(loader.trimmedRecentInstruments(), left);
        EXPECT_EQ(loader.skippedEntries(), left);
        EXPECT_EQ(log.count("the instrument history lists"), left > 0 ? 1 : 0);
    }
}

} // namespace
