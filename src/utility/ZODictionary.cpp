/*
 * Reads typed values out of a QVariantMap. Each entry is first sorted by kindOf into missing,
 * number, text or other, and each reader converts according to that kind. Numbers go through
 * integerOf, realOf and wholeNumberOf, while texts go through NumberScanner's leading-number
 * scans. Missing and other entries give the caller's default. Dates come either from a stored
 * QDateTime or from a fixed 25-character text that dateFromString checks and parses field by
 * field.
 */
#include "utility/ZODictionary.h"

#include "utility/NumberScanner.h"

#include "platform/plist/VariantTypes.h"

#include <QTimeZone>

#include <cmath>
#include <limits>

using koru::platform::isInteger;
using koru::platform::isUnsignedIntegerType;
using koru::utility::NumberScanner;

namespace {

// The four classes of entry; the kind alone picks which conversion a reader applies.
enum class Kind { Missing, Number, Text, Other };

bool isReal(const QVariant& value) {
    return value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float;
}

// bool counts as a number here: flags are stored as integers as often as integers as flags.
Kind kindOf(const QVariant& value) {
    // QMap::value returns a default-constructed, invalid QVariant for an absent key, so an absent
    // key lands here and takes the caller's default.
    if (!value.isValid())
        return Kind::Missing;
    if (value.typeId() == QMetaType::Bool || isInteger(value) || isReal(value))
        return Kind::Number;
    if (value.typeId() == QMetaType::QString)
        return Kind::Text;
    return Kind::Other;
}

// The property-list layer hands integers over as 64-bit values, signed or not; a negative number
// may arrive as its unsigned 64-bit pattern.
std::int64_t integerOf(const QVariant& value) {
    // Casting the unsigned pattern back to signed restores a negative number stored that way; for
    // example, 18446744073709551615 reads as -1.
    if (isUnsignedIntegerType(value.typeId()))
        return static_cast<std::int64_t>(value.toULongLong());
    return value.toLongLong();
}

// Truncates toward zero. NaN gives 0, and values beyond the int64 range clamp to its ends instead
// of reaching an out-of-range cast.
std::int64_t saturatingInt64(double value) {
    if (std::isnan(value))
        return 0;
    // 2^63 is exact as a double, while INT64_MAX is not. Testing >= against it means every value
    // that reaches the cast is below the limit, and -2^63 itself still passes as INT64_MIN.
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (value >= limit)
        return std::numeric_limits<std::int64_t>::max();
    if (value < -limit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// Clamps to the int32 range; for example, 5000000000 gives 2147483647 and -5000000000 gives
// -2147483648.
std::int32_t saturatingInt32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Reals are truncated and saturated; integers and booleans go through integerOf.
std::int64_t wholeNumberOf(const QVariant& value) {
    return isReal(value) ? saturatingInt64(value.toDouble()) : integerOf(value);
}

double realOf(const QVariant& value) {
    return isReal(value) ? value.toDouble() : double(integerOf(value));
}

// Skips blanks, one sign and any zeros, then looks at the first remaining character. For example,
// "  -007" stops at '7' and is true, "000" reaches the end and is false, and "no" is false.
bool textIsTrue(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    const std::string_view view(utf8.constData(), std::size_t(utf8.size()));
    std::size_t at = NumberScanner::skipBlanks(view);
    if (at < view.size() && (view[at] == '+' || view[at] == '-'))
        ++at;
    while (at < view.size() && view[at] == '0')
        ++at;
    if (at == view.size())
        return false;
    const char c = view[at];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

} // namespace

bool ZODictionary::isNumber(const QVariant& value) {
    return kindOf(value) == Kind::Number;
}

float ZODictionary::floatValueForKey(const QVariantMap& dict, const QString& key,
                                     float defaultValue) {
    const QVariant value = dict.value(key);
    switch (kindOf(value)) {
    case Kind::Number:
        // The value passes through double, so narrowing to float may round large integers.
        return float(realOf(value));
    case Kind::Text:
        // A text with no leading number gives 0, not the caller's default.
        return float(NumberScanner::leadingDouble(value.toString()).value_or(0.0));
    default:
        return defaultValue;
    }
}

std::int32_t ZODictionary::intForKey(const QVariantMap& dict, const QString& key,
                                     std::int32_t defaultValue) {
    const QVariant value = dict.value(key);
    switch (kindOf(value)) {
    case Kind::Number:
        // A real such as 3.9 or -3.9 becomes 3 or -3 before the clamp.
        return saturatingInt32(wholeNumberOf(value));
    case Kind::Text:
        return saturatingInt32(NumberScanner::leadingInteger(value.toString()).value_or(0));
    default:
        return defaultValue;
    }
}

std::uint32_t ZODictionary::unsignedIntForKey(const QVariantMap& dict, const QString& key,
                                              std::uint32_t defaultValue) {
    const QVariant value = dict.value(key);
    if (kindOf(value) != Kind::Number)
        return defaultValue;
    // Going through uint64 keeps the low 32 bits; for example, 4294967297 reads as 1, and a real
    // 3.9 is truncated to 3 first.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(wholeNumberOf(value)));
}

bool ZODictionary::boolForKey(const QVariantMap& dict, const QString& key, bool defaultValue) {
    const QVariant value = dict.value(key);
    switch (kindOf(value)) {
    case Kind::Number:
        // Reals are compared as doubles rather than truncated, so 0.5 counts as true.
        return isReal(value) ? value.toDouble() != 0.0 : integerOf(value) != 0;
    case Kind::Text:
        return textIsTrue(value.toString());
    default:
        return defaultValue;
    }
}

std::optional<QDateTime> ZODictionary::dateForKey(const QVariantMap& dict, const QString& key) {
    const QVariant value = dict.value(key);
    // An invalid stored QDateTime is not a QString either, so it yields nullopt.
    if (value.typeId() == QMetaType::QDateTime && value.toDateTime().isValid())
        return value.toDateTime();
    if (value.typeId() == QMetaType::QString)
        return dateFromString(value.toString());
    return std::nullopt;
}

std::optional<QDateTime> ZODictionary::dateFromString(const QString& text) {
    // "YYYY-MM-DD HH:MM:SS +HHMM", exactly.
    const QByteArray utf8 = text.toLatin1();
    const std::string_view s(utf8.constData(), std::size_t(utf8.size()));
    if (s.size() != 25 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
        s[16] != ':' || s[19] != ' ' || (s[20] != '+' && s[20] != '-'))
        return std::nullopt;
    // Each field is a fixed slice, and NumberScanner::wholeUnsigned decides whether the slice is a
    // number; any failed field rejects the whole text.
    const auto field = [&](std::size_t at, std::size_t length) {
        return NumberScanner::wholeUnsigned(s.substr(at, length));
    };
    const auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
    const auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    const auto offsetHours = field(21, 2), offsetMinutes = field(23, 2);
    if (!year || !month || !day || !hour || !minute || !second || !offsetHours || !offsetMinutes)
        return std::nullopt;
    const QDate date{int(*year), int(*month), int(*day)};
    const QTime time{int(*hour), int(*minute), int(*second)};
    // QDate and QTime reject values such as month 13, 31 April or hour 24. The offset is bounded
    // here because nothing else checks it.
    if (!date.isValid() || !time.isValid() || *offsetHours > 23 || *offsetMinutes > 59)
        return std::nullopt;
    // For example, "-0530" gives -(5*3600 + 30*60) = -19800 seconds.
    const int offset = (s[20] == '-' ? -1 : 1) * int(*offsetHours * 3600 + *offsetMinutes * 60);
    // A QTimeZone built from seconds is a fixed offset from UTC, not a named zone.
    return QDateTime(date, time, QTimeZone(offset));
}
