/*
 * Keeps key-value settings in a property-list file, with registered fallback values and typed
 * getters that coerce whatever type is stored. A lookup checks the stored values first and then
 * the registered ones; each change writes the whole map back at once, and synchronize retries a
 * write that failed. The public members that touch state take m_mutex, and the *Locked helpers
 * expect it to be held. A file that cannot be read is moved aside, and if that fails, writing is
 * blocked so the unreadable file is not overwritten.
 */
#include "platform/defaults/UserDefaults.h"

#include "platform/files/KeepAside.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "platform/plist/VariantTypes.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace koru::platform {

namespace {

bool isRealType(int typeId) {
    return typeId == QMetaType::Double || typeId == QMetaType::Float;
}

// Stored strings such as "42" or "0.5" read as numbers whatever the locale.
std::optional<double> parseNumber(const QString& text) {
    // from_chars ignores the locale, so "0.5" parses even where a comma separates decimals; " 42 "
    // is accepted once trimmed, while "42abc" and an empty string are rejected.
    const QByteArray bytes = text.trimmed().toUtf8();
    const char* first = bytes.constData();
    const char* last = first + bytes.size();
    double value = 0.0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || bytes.isEmpty())
        return std::nullopt;
    return value;
}

// integerFrom tries this before parseNumber, so "9007199254740993" keeps its last digit, which
// going through a double would lose.
std::optional<qint64> parseInteger(const QString& text) {
    const QByteArray bytes = text.trimmed().toUtf8();
    const char* first = bytes.constData();
    const char* last = first + bytes.size();
    qint64 value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || bytes.isEmpty())
        return std::nullopt;
    return value;
}

qint64 clampToInteger(double value) {
    if (std::isnan(value))
        return 0;
    // 2^63 as a double; anything at or above it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit)
        return std::numeric_limits<qint64>::max();
    // Exactly -2^63 still fits and falls through to the cast.
    if (value < -limit)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(value);
}

qint64 integerFrom(const QVariant& value) {
    const int type = value.typeId();
    // Unsigned values above the largest qint64 saturate there instead of wrapping to negatives.
    if (type == QMetaType::ULongLong || type == QMetaType::ULong) {
        const quint64 unsignedValue = value.toULongLong();
        constexpr auto max = static_cast<quint64>(std::numeric_limits<qint64>::max());
        return unsignedValue > max ? std::numeric_limits<qint64>::max()
                                   : static_cast<qint64>(unsignedValue);
    }
    if (isIntegerType(type))
        return value.toLongLong();
    if (isRealType(type))
        return clampToInteger(value.toDouble());
    if (type == QMetaType::Bool)
        return value.toBool() ? 1 : 0;
    // "2.5" fails as an integer and gives 2 through the double path; text that is neither gives 0.
    if (type == QMetaType::QString) {
        if (const auto integer = parseInteger(value.toString()))
            return *integer;
        if (const auto real = parseNumber(value.toString()))
            return clampToInteger(*real);
    }
    return 0;
}

double doubleFrom(const QVariant& value) {
    const int type = value.typeId();
    if (isIntegerType(type) || isRealType(type))
        return value.toDouble();
    if (type == QMetaType::Bool)
        return value.toBool() ? 1.0 : 0.0;
    if (type == QMetaType::QString)
        return parseNumber(value.toString()).value_or(0.0);
    return 0.0;
}

bool boolFrom(const QVariant& value) {
    const int type = value.typeId();
    if (type == QMetaType::Bool)
        return value.toBool();
    if (isIntegerType(type))
        return value.toLongLong() != 0 || value.toULongLong() != 0;
    if (isRealType(type))
        return value.toDouble() != 0.0;
    if (type == QMetaType::QString) {
        // "YES" and " true " give true; "no" fails to parse and gives false; "2" gives true and
        // "0.0" false.
        const QString text = value.toString().trimmed().toLower();
        if (text == QLatin1String("yes") || text == QLatin1String("true"))
            return true;
        return parseNumber(text).value_or(0.0) != 0.0;
    }
    return false;
}

QString stringFrom(const QVariant& value) {
    const int type = value.typeId();
    if (type == QMetaType::QString)
        return value.toString();
    // Unsigned types are tested before the wider integer check, so a value above the largest
    // qint64 prints unchanged.
    if (isUnsignedIntegerType(type))
        return QString::number(value.toULongLong());
    if (isIntegerType(type))
        return QString::number(value.toLongLong());
    if (type == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    // The shortest text that reads back as the same double, without locale.
    if (isRealType(type))
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    return {};
}

} // namespace

UserDefaults& UserDefaults::standardUserDefaults() {
    // Made on the first call and never deleted, so each caller gets the same store.
    static auto* const shared =
        new UserDefaults(configDirectory() + QStringLiteral("/defaults.plist"));
    return *shared;
}

UserDefaults::UserDefaults(QString path) : m_path(std::move(path)) {
    const std::lock_guard lock(m_mutex);
    loadLocked();
}

// Registered values live only in memory and are never written to the file; registering a key again
// replaces its value.
void UserDefaults::registerDefaults(const QVariantMap& defaults) {
    const std::lock_guard lock(m_mutex);
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it)
        m_registered.insert(it.key(), it.value());
}

// A stored value shadows the registered one; with neither, the invalid QVariant becomes 0, false
// or empty in the typed getters.
QVariant UserDefaults::lookupLocked(const QString& key) const {
    const auto stored = m_values.constFind(key);
    if (stored != m_values.constEnd())
        return *stored;
    return m_registered.value(key);
}

QVariant UserDefaults::objectForKey(const QString& key) const {
    const std::lock_guard lock(m_mutex);
    return lookupLocked(key);
}

bool UserDefaults::boolForKey(const QString& key) const {
    return boolFrom(objectForKey(key));
}

qint64 UserDefaults::integerForKey(const QString& key) const {
    return integerFrom(objectForKey(key));
}

double UserDefaults::doubleForKey(const QString& key) const {
    return doubleFrom(objectForKey(key));
}

float UserDefaults::floatForKey(const QString& key) const {
    return static_cast<float>(doubleForKey(key));
}

QString UserDefaults::stringForKey(const QString& key) const {
    return stringFrom(objectForKey(key));
}

QByteArray UserDefaults::dataForKey(const QString& key) const {
    const QVariant value = objectForKey(key);
    return value.typeId() == QMetaType::QByteArray ? value.toByteArray() : QByteArray();
}

QVariantMap UserDefaults::dictionaryForKey(const QString& key) const {
    const QVariant value = objectForKey(key);
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

QVariantList UserDefaults::arrayForKey(const QString& key) const {
    const QVariant value = objectForKey(key);
    const int type = value.typeId();
    // A QStringList is accepted and handed out as a QVariantList; any other type gives an empty
    // list.
    return type == QMetaType::QVariantList || type == QMetaType::QStringList ? value.toList()
                                                                             : QVariantList();
}

void UserDefaults::setObject(const QString& key, const QVariant& value) {
    // An invalid QVariant is taken as a request to remove the key.
    if (!value.isValid()) {
        removeObjectForKey(key);
        return;
    }
    QString why;
    // Validation runs before the lock is taken; a rejected value leaves the stored one as it was
    // and only records the error.
    if (!PropertyList::validate(value, &why)) {
        const std::lock_guard lock(m_mutex);
        m_lastError = QStringLiteral("\"%1\" not stored: %2").arg(key, why);
        log::warn("User defaults: {}", m_lastError.toStdString());
        return;
    }
    const std::lock_guard lock(m_mutex);
    // The value stays in memory even if the write fails; m_unsaved is then set, and synchronize
    // retries.
    m_values.insert(key, value);
    persistLocked();
}

void UserDefaults::removeObjectForKey(const QString& key) {
    const std::lock_guard lock(m_mutex);
    // The file is written only when a key was actually there to remove.
    if (m_values.remove(key) > 0)
        persistLocked();
}

void UserDefaults::reload() {
    const std::lock_guard lock(m_mutex);
    loadLocked();
}

QString UserDefaults::lastError() const {
    const std::lock_guard lock(m_mutex);
    return m_lastError;
}

void UserDefaults::loadLocked() {
    // Everything is reset first, so a reload can lift a block left by an earlier unreadable file;
    // a missing file is no error and gives empty settings.
    m_values.clear();
    m_lastError.clear();
    m_persistBlocked = false;
    m_unsaved = false;
    if (!QFileInfo::exists(m_path))
        return;
    const PlistReadResult read = PropertyList::read(m_path);
    if (!read.ok()) {
        keepAsideLocked(read.error);
        return;
    }
    if (read.value.typeId() != QMetaType::QVariantMap) {
        keepAsideLocked(QStringLiteral("%1: the root is not a dictionary").arg(m_path));
        return;
    }
    m_values = read.value.toMap();
}

// The unreadable file may hold settings the user wants back, so it is moved aside (never
// replaced) before the next write creates a fresh file.
void UserDefaults::keepAsideLocked(const QString& why) {
    // An empty path from keepUnreadableAside is taken to mean the file could not be moved.
    const QString aside = keepUnreadableAside(m_path);
    if (aside.isEmpty()) {
        // While blocked, persistLocked writes nothing, so the unreadable file stays as it is until
        // a reload reads a good one.
        m_persistBlocked = true;
        m_lastError =
            QStringLiteral("%1; it could not be moved aside, so changes are not saved").arg(why);
        log::error("User defaults unreadable: {}", m_lastError.toStdString());
        return;
    }
    m_lastError =
        QStringLiteral("%1; kept as %2, and KORU starts from fresh settings").arg(why, aside);
    log::warn("User defaults unreadable: {}", m_lastError.toStdString());
}

bool UserDefaults::synchronize() {
    const std::lock_guard lock(m_mutex);
    // Writes only if a write is known to have failed; true when no failed write is pending.
    if (m_unsaved)
        persistLocked();
    return !m_unsaved;
}

void UserDefaults::persistLocked() {
    if (m_persistBlocked)
        return;
    QString why;
    // The whole map is written as XML each time; a failure leaves m_unsaved set and its reason in
    // m_lastError.
    m_unsaved = !PropertyList::write(m_path, m_values, PlistFormat::Xml, &why);
    if (!m_unsaved)
        return;
    m_lastError = why;
    log::warn("User defaults not saved: {}", why.toStdString());
}

} // namespace koru::platform
