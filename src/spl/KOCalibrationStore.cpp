/*
 * Holds every calibration in memory as shared, immutable objects and mirrors the list to one
 * binary property-list file. The constructor registers the archive class, then, under mLock, loads
 * the current file and folds in the older plist. Every mutator changes the vector under the lock,
 * calls saveCalibrationRepo to rewrite the whole file, and emits calibrationsChanged after the
 * lock is released. mKeepCopyBeforeSave links loading to saving: skipping an entry during load
 * makes the next save preserve the original file first. The mutex is recursive because the
 * constructor and mutators call methods that lock it again.
 */
#include "spl/KOCalibrationStore.h"

#include "platform/archive/KeyedArchive.h"
#include "platform/files/AtomicFileWriter.h"
#include "platform/files/KeepAside.h"
#include "platform/log/Log.h"
#include "platform/log/RepeatLimiter.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "utility/TextLiteral.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;

using koru::utility::utf8;

KOCalibrationStore& KOCalibrationStore::sharedStore() {
    // The function-local static is initialised once even if several threads race to first use.
    // Holding it through a raw pointer keeps the store alive through static teardown.
    static auto* store = new KOCalibrationStore(koru::platform::applicationSupportDirectory());
    return *store;
}

KOCalibrationStore::KOCalibrationStore(const QString& folder) : mFolder(folder) {
    // The archive class is registered before load() decodes anything from the file.
    KOCalibrationDictionary::registerArchiveClass();
    const std::lock_guard lock(mLock);
    // Migration runs after the load, so older calibrations are appended behind the ones already in
    // the new store.
    load();
    doLegacyDictionaryMigration();
}

KOCalibrationStore::~KOCalibrationStore() = default;

QString KOCalibrationStore::path() const {
    return QDir(mFolder).filePath(QString::fromLatin1(kFileName));
}

QString KOCalibrationStore::legacyPath() const {
    return QDir(mFolder).filePath(QString::fromLatin1(kLegacyFileName));
}

void KOCalibrationStore::load() {
    const QString file = path();
    // A missing file leaves the list empty. It also leaves mKeepCopyBeforeSave false, so the first
    // save simply creates the file.
    if (!QFileInfo::exists(file))
        return;
    const auto read = PropertyList::read(file);
    QString why = read.error;
    if (read.ok() && read.value.typeId() != QMetaType::QVariantList)
        why = QStringLiteral("its root is not an array");
    // A read error or a non-array root renames the file aside and returns with an empty list. The
    // flag is not set because the original is already safe under its new name.
    if (!why.isEmpty()) {
        const QString aside = koru::platform::keepUnreadableAsideText(file);
        koru::log::warn("the calibration store {} is unreadable ({}); {}", utf8(file), utf8(why),
                        utf8(aside));
        return;
    }
    koru::log::FirstFew skipped;
    for (const QVariant& element : read.value.toList()) {
        QString reason;
        std::unique_ptr<koru::platform::Archivable> object;
        if (element.typeId() == QMetaType::QVariantMap)
            object = KeyedUnarchiver::decodeFromDictionary(element.toMap(), &reason);
        else
            reason = QStringLiteral("not an archived object");
        auto* calibration = dynamic_cast<KOCalibrationDictionary*>(object.get());
        // An element is skipped when it is not a map, fails to decode, or decodes to another
        // class. FirstFew limits how many are logged one by one; the rest are counted for the
        // summary after the loop.
        if (!calibration) {
            if (skipped.tell())
                koru::log::warn(
                    "a stored calibration was skipped: {}",
                    utf8(reason.isEmpty() ? QStringLiteral("unexpected class") : reason));
            // Setting this flag makes the next save copy the file as read before it rewrites the
            // store without the skipped entries.
            mKeepCopyBeforeSave = true;
            continue;
        }
        // Ownership moves from the unique_ptr to the shared_ptr in mCalibrations. Without
        // release(), the object would be deleted when `object` leaves scope.
        object.release();
        mCalibrations.emplace_back(calibration);
    }
    if (skipped.untold() > 0)
        koru::log::warn("{} more stored calibrations were skipped ({} in all)", skipped.untold(),
                        skipped.count());
}

void KOCalibrationStore::doLegacyDictionaryMigration() {
    const std::lock_guard lock(mLock);
    const QString legacy = legacyPath();
    if (!QFileInfo::exists(legacy))
        return;
    const auto read = PropertyList::read(legacy);
    QString why = read.error;
    // toMap() on a non-map yields an empty map, so the type check below still catches a wrong
    // root.
    const QVariantMap root = read.value.toMap();
    if (read.ok() &&
        (read.value.typeId() != QMetaType::QVariantMap ||
         root.value(QString::fromLatin1(kLegacyArrayKey)).typeId() != QMetaType::QVariantList))
        why = QStringLiteral("it holds no \"calibration\" array");
    if (!why.isEmpty()) {
        const QString aside = koru::platform::keepUnreadableAsideText(legacy);
        koru::log::warn("the older calibration store {} is unreadable ({}); {}", utf8(legacy),
                        utf8(why), utf8(aside));
        return;
    }
    // The list size before migration marks where the appended calibrations begin, so they can be
    // dropped again if saving fails.
    const std::size_t before = mCalibrations.size();
    const QVariantList elements = root.value(QString::fromLatin1(kLegacyArrayKey)).toList();
    QStringList stayed;
    koru::log::FirstFew skipped;
    for (qsizetype i = 0; i < elements.size(); ++i) {
        QString reason;
        if (auto calibration = KOCalibrationDictionary::fromDictionary(elements.at(i), &reason)) {
            mCalibrations.push_back(std::move(calibration));
            continue;
        }
        if (skipped.tell()) {
            koru::log::warn("an older calibration was skipped: {}", utf8(reason));
            // Only entries logged individually are named here; entries past the FirstFew limit are
            // counted by the "more" line below.
            stayed.append(QStringLiteral("entry %1 (%2)").arg(i).arg(reason));
        }
    }
    if (skipped.untold() > 0)
        stayed.append(QStringLiteral("%1 more").arg(skipped.untold()));
    // The old file goes only once its content is safely in the new store.
    if (!saveCalibrationRepo()) {
        // The appended calibrations are dropped so memory matches the file. The older file stays
        // in place and is tried again at the next start.
        mCalibrations.resize(before);
        koru::log::warn("the older calibration store {} was kept: the new store could not be "
                        "written",
                        utf8(legacy));
        return;
    }
    const std::size_t migrated = mCalibrations.size() - before;
    // Any skipped entry makes stayed non-empty. Example: 5 entries, 1 unreadable, save succeeds →
    // 4 migrated, and the old file is renamed rather than removed.
    if (!stayed.isEmpty()) {
        // What could not come across is still the user's: the file stays, under a name that is
        // not migrated again at the next start.
        const QString aside = koru::platform::keepAside(legacy, QStringLiteral(".migrated"));
        koru::log::warn("migrated {} of {} calibrations from {}; {} stayed there: {}; {}", migrated,
                        elements.size(), utf8(legacy), skipped.count(),
                        utf8(stayed.join(QStringLiteral(", "))),
                        aside.isEmpty() ? std::string("the file could not be renamed")
                                        : "the file is kept as " + utf8(aside));
        return;
    }
    // Reaching here means every entry came across and the new store is on disk, so the old file
    // can go.
    if (!QFile::remove(legacy))
        koru::log::warn("the older calibration store {} could not be removed", utf8(legacy));
    else
        koru::log::info("migrated {} calibrations from {}", migrated, utf8(legacy));
}

std::vector<KOCalibrationStore::Calibration> KOCalibrationStore::calibrations() const {
    const std::lock_guard lock(mLock);
    return mCalibrations;
}

qsizetype KOCalibrationStore::countOfCalibrations() const {
    const std::lock_guard lock(mLock);
    return qsizetype(mCalibrations.size());
}

KOCalibrationStore::Calibration
KOCalibrationStore::objectInCalibrationsAtIndex(qsizetype index) const {
    const std::lock_guard lock(mLock);
    if (index < 0 || index >= qsizetype(mCalibrations.size()))
        return nullptr;
    return mCalibrations[std::size_t(index)];
}

void KOCalibrationStore::insertObjectInCalibrationsAtIndex(Calibration calibration,
                                                           qsizetype index) {
    // A null calibration is ignored entirely: no save, no signal.
    if (!calibration)
        return;
    {
        const std::lock_guard lock(mLock);
        // Out-of-range positions are clamped rather than refused. With 5 calibrations, index -3
        // inserts at 0 and index 99 appends at 5.
        index = std::clamp<qsizetype>(index, 0, qsizetype(mCalibrations.size()));
        mCalibrations.insert(mCalibrations.begin() + index, std::move(calibration));
        saveCalibrationRepo();
    }
    // The signal is emitted after the lock is released, so slots run without the store held.
    emit calibrationsChanged();
}

void KOCalibrationStore::removeCalibrationsAtIndexes(std::vector<qsizetype> indexes) {
    // Indexes are sorted highest first and duplicates removed, so each erase leaves the lower
    // indexes still pointing at their original items. Example: [1, 3, 3] on 5 items becomes [3,
    // 1]; items 0, 2 and 4 remain.
    std::sort(indexes.begin(), indexes.end(), std::greater<>());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    {
        const std::lock_guard lock(mLock);
        for (qsizetype index : indexes) {
            if (index >= 0 && index < qsizetype(mCalibrations.size()))
                mCalibrations.erase(mCalibrations.begin() + index);
        }
        // The store is saved, and the signal emitted, even when every index was out of range.
        saveCalibrationRepo();
    }
    emit calibrationsChanged();
}

KOCalibrationStore::Calibration KOCalibrationStore::addCalibration(float value,
                                                                   const QString& deviceName,
                                                                   const QString& deviceUID,
                                                                   const QString& notes) {
    Calibration made = KOCalibrationDictionary::dictionaryWithCalibrationValue(value, deviceName,
                                                                               deviceUID, notes);
    // Passing the current count appends at the end. An index that has gone stale is clamped by the
    // insert.
    insertObjectInCalibrationsAtIndex(made, countOfCalibrations());
    return made;
}

bool KOCalibrationStore::saveCalibrationRepo() {
    const std::lock_guard lock(mLock);
    // If the copy fails, the method returns with the flag still set. Later saves then keep
    // refusing to overwrite the file, rather than losing the unreadable entries.
    if (mKeepCopyBeforeSave && QFileInfo::exists(path())) {
        // The first rewrite leaves out what could not be read: the file as it was stays beside.
        const QString copy = koru::platform::keepCopyOfSkippedEntries(path());
        if (copy.isEmpty()) {
            koru::log::error("the calibration store {} was not saved: a copy of the calibrations "
                             "it could not read could not be kept",
                             utf8(path()));
            return false;
        }
        koru::log::warn("the calibration store {} as it was, with the calibrations that could not "
                        "be read, is kept as {}",
                        utf8(path()), utf8(copy));
    }
    // The flag is cleared before writing: the copy already exists, and later saves must not make
    // another one.
    mKeepCopyBeforeSave = false;
    QVariantList root;
    for (const Calibration& calibration : mCalibrations)
        root.append(KeyedArchiver::encodeToDictionary(*calibration));
    QString error;
    const QByteArray bytes = PropertyList::serialize(root, PlistFormat::Binary, &error);
    // Empty output is treated as a serialisation failure, and then nothing is written.
    // writeFileAtomically fills `error` when the write itself fails.
    if (bytes.isEmpty() || !koru::platform::writeFileAtomically(path(), bytes, &error)) {
        koru::log::error("the calibration store {} could not be saved: {}", utf8(path()),
                         utf8(error));
        return false;
    }
    return true;
}
