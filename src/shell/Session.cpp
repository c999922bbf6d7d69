/*
 * Builds the session dictionary from what SessionHost reports, reads and writes it as a property
 * list, and loads one back into the program through the host. A load runs in a fixed order: audio
 * settings, the optional close of open instruments and history, instruments, history, workspaces,
 * main window, table refresh, then the current instrument. sessionLoadWillBegin and
 * sessionLoadDidEnd bracket every load, also one that throws partway. Damaged entries are logged
 * and counted rather than stopping the load, and the counts stay readable until the next load.
 * Reads refuse oversized files and can be cut short by a ReadStop callback.
 */
#include "shell/Session.h"

#include "framework/KOInstrumentController.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/KeepAside.h"
#include "platform/log/Log.h"
#include "platform/plist/PropertyList.h"
#include "shell/KORUDictionaryAdditions.h"
#include "shell/SessionHost.h"
#include "utility/VEFileManager.h"
#include "utility/VEString.h"
#include "utility/ZODictionary.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace koru {

using platform::PlistFormat;
using platform::PropertyList;

namespace {

// A session holds window places and instrument settings (a few hundred KB) and the measured
// responses and snapshots the user kept, up to about a MB each at the largest FFT size; a few
// hundred of those fit. A larger file was not written by KORU and is refused unread.
constexpr qint64 kMaxSessionFileBytes = qint64(256) << 20;

// The key constants here are plain ASCII, so a Latin-1 conversion reproduces them unchanged.
QString key(const char* name) {
    return QString::fromLatin1(name);
}

// QString values reach the log calls in this file as UTF-8 std::string through this helper.
std::string text(const QString& value) {
    return value.toStdString();
}

// The value under `name` when it has the expected type. A value of another type is logged and
// counts as absent, so one damaged entry never stops the rest of a session from loading.
std::optional<QVariant> typedValue(const QVariantMap& session, const char* name,
                                   QMetaType::Type type) {
    const auto found = session.constFind(key(name));
    if (found == session.constEnd())
        return std::nullopt;
    // The type id must match exactly; no conversion is tried. For example, a number stored where a
    // QString belongs counts as absent.
    if (found->typeId() != type) {
        // typeName() is null for an invalid variant, hence the fallback text.
        koru::log::warn("session: \"{}\" holds a {} where a {} belongs; ignored", name,
                        found->typeName() ? found->typeName() : "nothing", QMetaType(type).name());
        return std::nullopt;
    }
    return *found;
}

// None both for a missing key and for a value that is not a dictionary. loadAudioSettings receives
// exactly this.
std::optional<QVariantMap> mapValue(const QVariantMap& session, const char* name) {
    const auto value = typedValue(session, name, QMetaType::QVariantMap);
    return value ? std::optional(value->toMap()) : std::nullopt;
}

// An absent or mistyped list reads as empty, so callers simply loop over nothing.
QVariantList listValue(const QVariantMap& session, const char* name) {
    const auto value = typedValue(session, name, QMetaType::QVariantList);
    return value ? value->toList() : QVariantList();
}

// The dictionaries of an array; anything else in it is left out, and counted in one log line
// however many there are.
QList<QVariantMap> dictionaries(const QVariantMap& session, const char* name, int& skipped) {
    QList<QVariantMap> entries;
    const QVariantList list = listValue(session, name);
    entries.reserve(list.size());
    // Items [map, 3, map, "x"] keep two maps, with others 2 and first 1.
    qsizetype others = 0;
    qsizetype first = -1;
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list.at(i).typeId() == QMetaType::QVariantMap) {
            entries.append(list.at(i).toMap());
            continue;
        }
        // The post-increment sets first only at the first non-dictionary item.
        if (others++ == 0)
            first = i;
    }
    if (others == 1)
        koru::log::warn("session: entry {} of \"{}\" is not a dictionary; skipped", first, name);
    else if (others > 1)
        koru::log::warn("session: {} entries of \"{}\" are not dictionaries, the first entry {}; "
                        "skipped",
                        others, name, first);
    // Added to the caller's running total rather than assigned, so one counter gathers skips from
    // several lists.
    skipped += int(others);
    return entries;
}

// Type and identifier for log lines, as "T (id)"; a missing key gives empty text in its place.
QString describeEntry(const QVariantMap& entry) {
    return QStringLiteral("%1 (%2)").arg(
        entry.value(key(KOInstrumentController::kTypeKey)).toString(),
        entry.value(key(KOInstrumentController::kIdentifierKey)).toString());
}

// Totals of one instrument restore: skipped entries, entries refused by the open-instrument cap,
// and whether the host stopped the pass.
struct RestoreCount {
    int skipped = 0;
    int refused = 0;
    bool interrupted = false;
};

// Entries naming an instrument kind this program lacks, told in one line with the first few
// kinds.
class UnknownKinds {
public:
    // Counts every entry, but names at most kNamed distinct kinds. A new kind met once the names
    // are full only sets m_more, which adds an ellipsis to the log line; a repeated kind is
    // counted but not named twice.
    void add(const QString& kind) {
        ++m_count;
        if (m_kinds.size() < kNamed && !m_kinds.contains(kind))
            m_kinds << kind;
        else if (!m_kinds.contains(kind))
            m_more = true;
    }
    int count() const { return m_count; }
    void log() const {
        if (m_count == 0)
            return;
        QStringList named;
        for (const QString& kind : m_kinds)
            named << QStringLiteral("\"%1\"").arg(kind);
        if (m_more)
            named << QStringLiteral("…");
        koru::log::warn("session: {} instrument {} of a kind this program does not know skipped "
                        "({})",
                        m_count, m_count == 1 ? "entry" : "entries",
                        named.join(QStringLiteral(", ")).toStdString());
    }

private:
    static constexpr qsizetype kNamed = 5;
    int m_count = 0;
    QStringList m_kinds;
    bool m_more = false;
};

void restoreInstruments(SessionHost& host, const QVariantMap& session, RestoreCount& count) {
    const QList<QVariantMap> entries =
        dictionaries(session, Session::kActiveInstrumentsKey, count.skipped);
    UnknownKinds unknown;
    // Scope guard: its destructor logs the unknown kinds and adds them to skipped on both exits,
    // the normal end and the early return when the host stops the restore.
    const struct TellUnknown {
        const UnknownKinds& unknown;
        RestoreCount& count;
        ~TellUnknown() {
            unknown.log();
            count.skipped += unknown.count();
        }
    } tellUnknown{unknown, count};
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QVariantMap& entry = entries.at(i);
        // Passed over before anything else: a session may list any number of these, and each
        // costs nothing but this look-up.
        const QVariant kind = entry.value(key(KOInstrumentController::kTypeKey));
        // A missing or non-string type gives an empty name, which the host then judges like any
        // other kind.
        const QString kindName = kind.typeId() == QMetaType::QString ? kind.toString() : QString();
        if (!host.knowsInstrumentKind(kindName)) {
            unknown.add(kindName);
            continue;
        }
        const QVariant saved = entry.value(key(KOInstrumentController::kIdentifierKey));
        const QString identifier =
            saved.typeId() == QMetaType::QString ? saved.toString() : QString();
        // An instrument already open is passed over without being counted, so loading on top of
        // the current state does not open it twice.
        if (host.isInstrumentOpen(identifier))
            continue;
        // The cap is checked against what is open now, instruments that stayed open before this
        // load included. With 98 open, two more entries are restored and each later new one is
        // refused.
        if (host.openInstrumentCount() >= Session::kMaxOpenInstruments) {
            ++count.refused;
            continue;
        }
        // Asked only for entries that would really be restored, just before each attempt; a false
        // answer returns at once and leaves the later entries untried.
        if (!host.keepRestoring()) {
            koru::log::info("session: restore stopped before instrument {} of {}", i + 1,
                            entries.size());
            count.interrupted = true;
            return;
        }
        // One instrument that rejects its dictionary must not cost the user the others.
        try {
            host.restoreInstrumentFromDictionary(entry);
            // A restore that returns normally may still leave no instrument. With a non-empty
            // identifier that is checked here; with an empty one there is nothing to check, and
            // the entry is not counted.
            if (!identifier.isEmpty() && !host.isInstrumentOpen(identifier))
                ++count.skipped; // a kind this program does not know, or a dictionary it refused
        } catch (const std::exception& error) {
            koru::log::warn("session: instrument {} not restored: {}", text(describeEntry(entry)),
                            error.what());
            ++count.skipped;
        } catch (...) {
            koru::log::warn("session: instrument {} not restored", text(describeEntry(entry)));
            ++count.skipped;
        }
    }
    if (count.refused > 0)
        koru::log::warn("session: {} instruments not restored: at most {} are open at once",
                        count.refused, Session::kMaxOpenInstruments);
    // Refused entries are folded into skipped, which is what skippedEntries() later reports.
    count.skipped += count.refused;
}

// Logs the reason and returns it as the error, with no dictionary and stopped left false.
SessionRead unreadable(const QString& why) {
    koru::log::warn("{}", text(why));
    return {std::nullopt, why};
}

} // namespace

// Only a reference is kept: the host must outlive this object.
Session::Session(SessionHost& host) : mHost(host) {}

// --- The three forms ---------------------------------------------------------------------------

QVariantMap Session::dictionaryRepresentationOfCurrentSession() const {
    // Six keys, matching kCurrentFormKeyCount; the index goes in as an explicit qint64 variant.
    QVariantMap session;
    session.insert(key(kActiveInstrumentsKey), mHost.openInstrumentDictionaries());
    session.insert(key(kRecentInstrumentsKey), mHost.recentInstrumentDictionaries());
    session.insert(key(kMainWindowFrameKey), mHost.mainWindowFrame());
    session.insert(key(kMainWindowVisibleKey), mHost.mainWindowVisible());
    session.insert(key(kAudioDeviceSettingsKey), mHost.audioSettingsDictionary());
    session.insert(key(kActiveInstrumentIndexKey),
                   QVariant::fromValue<qint64>(mHost.currentInstrumentIndex()));
    return session;
}

QVariantMap Session::dictionaryRepresentationOfSessionWithWorkspace() const {
    QVariantMap session = dictionaryRepresentationOfCurrentSession();
    // Two more keys, eight in all as kFileFormKeyCount says; the current workspace is stored as a
    // qint32 variant.
    session.insert(key(kWorkspacesKey), mWorkspaces);
    session.insert(key(kCurrentWorkspaceKey), QVariant::fromValue<qint32>(mCurrentWorkspace));
    return session;
}

AutomaticSession Session::automaticSessionSnapshot() const {
    AutomaticSession snapshot;
    snapshot.dictionary = dictionaryRepresentationOfSessionWithWorkspace();
    // A fresh identifier on each call, so two snapshots of an unchanged state still differ in this
    // key.
    snapshot.sessionID = VEString::uuidString();
    snapshot.dictionary.insert(key(kSessionIDKey), snapshot.sessionID);
    // The device identifier is taken here with the rest, so writeAutomaticSession can run on
    // another thread without asking the host.
    snapshot.deviceUID = mHost.audioDeviceUID();
    return snapshot;
}

// --- Loading -----------------------------------------------------------------------------------

void Session::loadSessionFromDictionary(const std::optional<QVariantMap>& loaded, bool overwrite) {
    // None leaves everything untouched, the last load's counters included.
    if (!loaded)
        return;
    const QVariantMap& session = *loaded;
    koru::log::info("app controller: begin session loading");
    // From here on, LoadEnd's destructor calls sessionLoadDidEnd on every exit, also when a later
    // host call throws, so each begin is paired with one end.
    mHost.sessionLoadWillBegin();
    const struct LoadEnd {
        SessionHost& host;
        ~LoadEnd() { host.sessionLoadDidEnd(); }
    } loadEnd{mHost};

    // Only std::exception failures of the audio settings are caught and logged; any other throw
    // leaves the load, with sessionLoadDidEnd still called.
    try {
        mHost.loadAudioSettings(mapValue(session, kAudioDeviceSettingsKey));
    } catch (const std::exception& error) {
        koru::log::warn("session: audio settings not loaded: {}", error.what());
    }

    // Done before the instruments are restored, so the cap and the already-open check below see
    // only what stayed open, and the history is empty before it is refilled.
    if (overwrite) {
        mHost.closeInstrumentsForWorkspaceRecall();
        mHost.clearRecentInstruments();
    }

    RestoreCount count;
    restoreInstruments(mHost, session, count);
    // Assigned, not added: each load starts its counts afresh, and history and workspace skips are
    // added on top below.
    mSkippedEntries = count.skipped;
    mRefusedInstruments = count.refused;
    mRestoreInterrupted = count.interrupted;

    // The history is bounded as the open instruments are: the newest entries stay.
    const QList<QVariantMap> recent = dictionaries(session, kRecentInstrumentsKey, mSkippedEntries);
    // Keeps the newest kMaxRecentInstruments entries. With 1005 listed, trimmed is 5 and entries 5
    // to 1004 are appended in order.
    const qsizetype trimmed = std::max<qsizetype>(0, recent.size() - kMaxRecentInstruments);
    mTrimmedRecentInstruments = int(trimmed);
    if (trimmed > 0) {
        koru::log::warn("session: the instrument history lists {} entries, {} more than KORU "
                        "keeps; the oldest {} were left out",
                        recent.size(), trimmed, trimmed);
        mSkippedEntries += int(trimmed);
    }
    for (qsizetype i = trimmed; i < recent.size(); ++i)
        mHost.appendRecentInstrument(recent.at(i));

    // The workspace list is replaced, not merged, also without overwrite; a missing or mistyped
    // list leaves it empty.
    mWorkspaces.clear();
    // Any workspace list nested inside a workspace is removed, so stored workspaces never carry
    // further workspaces.
    for (QVariantMap workspace : dictionaries(session, kWorkspacesKey, mSkippedEntries)) {
        workspace.remove(key(kWorkspacesKey));
        mWorkspaces.append(workspace);
    }

    // An absent key leaves mCurrentWorkspace as it was; a value that is not a number is logged and
    // leaves it as well.
    const auto found = session.constFind(key(kCurrentWorkspaceKey));
    if (found != session.constEnd()) {
        if (ZODictionary::isNumber(*found))
            mCurrentWorkspace = ZODictionary::intForKey(session, key(kCurrentWorkspaceKey), -1);
        else
            koru::log::warn("session: \"{}\" is not a number; ignored", kCurrentWorkspaceKey);
    }

    if (const auto frame = typedValue(session, kMainWindowFrameKey, QMetaType::QString))
        mHost.setMainWindowFrame(frame->toString());
    // The main window stays only for a number that reads true. A missing key, a string or false
    // all close it, so a session without this key hides the window.
    const QVariant visible = session.value(key(kMainWindowVisibleKey));
    if (!(ZODictionary::isNumber(visible) &&
          ZODictionary::boolForKey(session, key(kMainWindowVisibleKey), false)))
        mHost.closeMainWindow();

    // The refreshes come once instruments, history and window are in place, and before the current
    // instrument is chosen.
    mHost.audioPropertiesChanged();
    mHost.reloadTables();

    // A missing index gives -1, which bringInstrumentToFront treats as outside the list and
    // ignores.
    const qint64 index = ZODictionary::intForKey(session, key(kActiveInstrumentIndexKey), -1);
    mHost.setCurrentInstrumentIndex(index);
    mHost.bringInstrumentToFront(index);
}

// --- Files -------------------------------------------------------------------------------------

QString Session::sessionNameForUID(const std::optional<QString>& uid) {
    // Hash 0 when there is no identifier. Otherwise it starts from the FNV-1a offset basis, then
    // XORs each byte and multiplies by the prime, wrapping modulo 2^32 as uint32 arithmetic does.
    std::uint32_t hash = 0;
    if (uid && !uid->isEmpty()) {
        hash = 2166136261u;
        for (const char byte : uid->toUtf8()) {
            // char may be signed; the cast keeps bytes above 127 from sign-extending into the
            // hash.
            hash ^= static_cast<std::uint8_t>(byte);
            hash *= 16777619u;
        }
    }
    // The hash in decimal, so no identifier names "0.kosession".
    return QString::fromStdString(fmt::format("{}.{}", hash, kFileExtension));
}

QString Session::sessionAutosaveName() const {
    // An empty device identifier, as when there is no device, also gives "0.kosession".
    return sessionNameForUID(mHost.audioDeviceUID());
}

SessionRead Session::readSessionFile(const QString& path, const ReadStop& stop) {
    // Checked first so that a missing file gets its own message rather than a reader error.
    if (!QFileInfo::exists(path))
        return unreadable(QStringLiteral("The session file %1 does not exist.").arg(path));
    // Files above kMaxSessionFileBytes are refused; stop is consulted while the file is parsed.
    const auto read = PropertyList::read(path, kMaxSessionFileBytes, stop);
    // Checked before ok(): a stopped read is logged at info level and returned with stopped set,
    // not as an unreadable file.
    if (read.stopped) {
        koru::log::info("session {} not read to the end: the program is quitting", text(path));
        return {std::nullopt,
                QStringLiteral("The session file %1 was not read to the end.").arg(path), true};
    }
    if (!read.ok())
        return unreadable(QStringLiteral("The session file could not be read: %1").arg(read.error));
    // A valid property list whose root is not a dictionary, an array for instance, holds no
    // session.
    if (read.value.typeId() != QMetaType::QVariantMap)
        return unreadable(QStringLiteral("The file %1 holds no session.").arg(path));
    return {read.value.toMap(), {}};
}

SessionRead Session::readAutomaticSession(const QString& name, const ReadStop& stop) {
    const QString path = VEFileManager::pathToFileInSupportDirectory(name);
    // A missing file gives a default SessionRead: no dictionary and an empty error, so there is
    // simply nothing to restore.
    if (!QFileInfo::exists(path))
        return {};
    SessionRead read = readSessionFile(path, stop);
    // Only a failed read, not a stopped one, gets the text of keepUnreadableAsideText appended; a
    // stopped file stays where it is.
    if (!read.dictionary && !read.stopped) {
        read.error =
            QStringLiteral("%1; %2").arg(read.error, koru::platform::keepUnreadableAsideText(path));
        koru::log::warn("{}", text(read.error));
    }
    return read;
}

bool Session::saveCurrentSessionToFile(const QString& path) {
    const QVariantMap session = dictionaryRepresentationOfSessionWithWorkspace();
    QString error;
    // On failure the writer fills error, which is logged below; the revert dictionary stays as it
    // was.
    if (PropertyList::write(path, session, PlistFormat::Xml, &error)) {
        // Revert goes back to what is on disk: only a written state may become it.
        mRevertDictionary = session;
        return true;
    }
    koru::log::warn("session not saved to {}: {}", text(path), text(error));
    return false;
}

bool Session::writeAutomaticSession(const AutomaticSession& session, const QString& name,
                                    platform::UserDefaults& defaults) {
    // The device default is set before the write and the session identifier after it, whatever the
    // write returned.
    defaults.setString(key(kLastAudioDeviceUIDDefault), session.deviceUID);
    const bool written =
        KORUDictionaryAdditions::writeToFileInAppSupportDirectory(session.dictionary, name);
    defaults.setString(key(kLastSessionIDDefault), session.sessionID);
    return written;
}

bool Session::saveCurrentSessionToFileInApplicationSupportDirectory(
    const QString& name, platform::UserDefaults& defaults) {
    return writeAutomaticSession(automaticSessionSnapshot(), name, defaults);
}

// --- User files --------------------------------------------------------------------------------

// A file that cannot be read leaves the file name and the revert dictionary as they were: taking
// its path would let the next Save overwrite what may still be recovered from it.
QString Session::openSessionFile(const QString& path, bool overwrite, bool loadAudioSettings) {
    koru::log::info("loading {}", text(path));
    SessionRead read = readSessionFile(path);
    if (!read.dictionary)
        return read.error;
    // With the key gone, mapValue finds nothing and loadAudioSettings receives none.
    if (!loadAudioSettings)
        read.dictionary->remove(key(kAudioDeviceSettingsKey));
    loadSessionFromDictionary(read.dictionary, overwrite);
    // The file name and revert dictionary are set only after loading, from the dictionary as
    // loaded, without the audio settings when they were dropped.
    mFileName = path;
    mRevertDictionary = read.dictionary;
    return {};
}

QString Session::openFileFromSystem(const QString& path) {
    const SessionRead read = readSessionFile(path);
    if (!read.dictionary)
        return read.error;
    // Loads with overwrite and with the file's audio settings; the revert dictionary is left
    // alone, so Revert still goes back to the last file saved or opened.
    loadSessionFromDictionary(read.dictionary, true);
    mFileName = path;
    return {};
}

bool Session::revertDocumentToSaved() {
    if (!mRevertDictionary)
        return false;
    // A copy: loading must not depend on the stored dictionary staying put.
    const std::optional<QVariantMap> saved = mRevertDictionary;
    loadSessionFromDictionary(saved, true);
    return true;
}

} // namespace koru
