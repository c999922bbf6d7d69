/*
 * Builds the remote SPL server's XML documents from a copy of the open instruments, each in a
 * private Document that streams into a byte array. Every attribute value and text node passes
 * through xmlText, so characters XML 1.0 cannot hold are dropped instead of breaking the reply.
 * Numbers are written with fmt, which ignores the locale, and times go through
 * stringFromTimeinterval. logDocument reads its query parameters with integerValue, then checks
 * the range and the element count before writing any element, and only then walks the log in
 * groups of `resolution` records.
 */
#include "spl/KOSplDocuments.h"

#include "spl/KOSPLLog.h"
#include "utility/KOString.h"
#include "utility/VEDate.h"
#include "utility/VEString.h"

#include <QDateTime>
#include <QXmlStreamWriter>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace {

// XML 1.0 has no way to write most control characters, not even escaped.
QString xmlText(const QString& text) {
    // These ranges are XML 1.0's Char set: tab, line feed, carriage return and everything from
    // 0x20 up, except the surrogate block and 0xFFFE/0xFFFF.
    const auto allowed = [](char32_t c) {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
               (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    };
    // toUcs4 joins each surrogate pair into one code point, so a valid character above 0xFFFF is
    // tested whole.
    const QList<uint> codes = text.toUcs4();
    // The usual case has nothing to drop and returns the string unchanged without building a copy.
    if (std::all_of(codes.begin(), codes.end(), [&](uint c) { return allowed(char32_t(c)); }))
        return text;
    QString kept;
    for (uint c : codes) {
        if (allowed(char32_t(c)))
            kept.append(QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1));
    }
    return kept;
}

// printf's "%.Nf" (ties to even on the exact binary value), with a point in every locale.
QString fixed(double value, int decimals) {
    // The precision is a nested format argument; without the 'L' flag fmt never uses the locale's
    // separator.
    return QString::fromStdString(fmt::format("{:.{}f}", value, decimals));
}

// No number for a level that was not measured (the input device was away, no level came): an
// empty element.
QString level(float value) {
    // Any non-finite value gives an empty string, so node() writes an empty element: NaN, and also
    // minus infinity, which is what silence measures.
    return std::isfinite(value) ? fixed(double(value), 1) : QString();
}

// Seconds without a needless fraction: "5", "1800", "0.5".
QString seconds(double value) {
    // A non-finite duration is written as 0 rather than "nan" or "inf".
    if (!std::isfinite(value))
        return QStringLiteral("0");
    // fmt's plain "{}" writes the shortest text that reads back as the same double and adds no
    // trailing ".0".
    return QString::fromStdString(fmt::format("{}", value));
}

class Document {
public:
    // mBytes is declared before mXml, so the array already exists when the writer is pointed at
    // it.
    Document() : mXml(&mBytes) {
        mXml.setAutoFormatting(false);
        // The second argument adds standalone="yes" to the declaration.
        mXml.writeStartDocument(QStringLiteral("1.0"), true);
    }
    void start(const QString& name) { mXml.writeStartElement(name); }
    void attribute(const QString& name, const QString& value) {
        mXml.writeAttribute(name, xmlText(value));
    }
    void end() { mXml.writeEndElement(); }
    void node(const QString& name, const QString& value, const QString& unit = QString(),
              const QString& state = QString()) {
        start(name);
        // Null and empty differ here: a unit that is given but empty still writes unit="", while a
        // state is written only when it has text.
        if (!unit.isNull())
            attribute(QStringLiteral("unit"), unit);
        if (!state.isEmpty())
            attribute(QStringLiteral("state"), state);
        text(value);
        end();
    }
    void text(const QString& value) { mXml.writeCharacters(xmlText(value)); }
    // Every element is closed by then; no line break after the root.
    QByteArray finish() { return mBytes; }

private:
    QByteArray mBytes;
    QXmlStreamWriter mXml;
};

// A linear search where the first match wins, so a duplicate name resolves to the earliest
// instrument; the pointer is valid only while the vector is unchanged.
const KOSplOpenInstrument* instrumentNamed(const std::vector<KOSplOpenInstrument>& instruments,
                                           const QString& name) {
    const auto found = std::find_if(instruments.begin(), instruments.end(),
                                    [&name](const auto& each) { return each.name == name; });
    return found == instruments.end() ? nullptr : &*found;
}

} // namespace

namespace KOSplDocuments {

QString stringFromTimeinterval(double seconds) {
    if (seconds == 0.0)
        seconds = VEDate::timeIntervalSinceReferenceDate(QDateTime::currentDateTime());
    if (!std::isfinite(seconds))
        return {};
    // floor drops the fraction before the Unix offset is added; for example 60.7 seconds becomes
    // 60 plus the reference date's Unix seconds.
    const auto since1970 =
        std::time_t(std::floor(seconds)) + std::time_t(VEDate::kReferenceDateUnixSeconds);
    std::tm local{};
    // localtime_r converts with the local time zone; if it fails, the result is an empty string.
    if (!localtime_r(&since1970, &local))
        return {};
    char text[64];
    // strftime returns 0 when the text does not fit, which also gives an empty string.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return QString::fromLatin1(text, qsizetype(length));
}

std::int64_t integerValue(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    // Accumulated as a negative number: its range reaches one further.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        const int digit = text.at(i).unicode() - u'0';
        // This checks that value*10 - digit stays at or above the minimum, using truncating
        // division. With value -922337203685477580, digit 8 passes exactly to the minimum, but
        // digit 9 fails, since (min+9)/10 is -922337203685477579.
        if (value < (lowest + digit) / 10) {
            value = lowest;
            // After saturating, the remaining digits are consumed so the whole number counts as
            // one over-long value.
            while (i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9')
                ++i;
            break;
        }
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // The minimum cannot be negated, so a positive overflow such as "9223372036854775808" becomes
    // the maximum.
    return value == lowest ? std::numeric_limits<std::int64_t>::max() : -value;
}

std::optional<QByteArray> meterDocument(const std::vector<KOSplOpenInstrument>& instruments,
                                        const QString& name, double now) {
    const KOSplOpenInstrument* instrument = instrumentNamed(instruments, name);
    if (!instrument || !instrument->meter)
        return std::nullopt;
    const KOSplMeterSnapshot& m = *instrument->meter;
    const QString unit =
        QStringLiteral("dB(%1)").arg(KOString::shortStringWithWeightingType(m.weighting));
    Document document;
    document.start(QStringLiteral("root"));
    document.attribute(QStringLiteral("id"), instrument->identifier);
    document.attribute(QStringLiteral("name"), instrument->name);
    document.attribute(QStringLiteral("time"), stringFromTimeinterval(now));
    // The elements stand in the same order in every state; the state of the current level
    // is an attribute of its own element.
    const QString state = m.inputAway      ? QString::fromLatin1(kInputAwayState)
                          : m.uncalibrated ? QString::fromLatin1(kUncalibratedState)
                          : m.belowRange   ? QString::fromLatin1(kBelowRangeState)
                                           : QString();
    // Uncalibrated levels are relative to full scale: no figure of them stands for the room.
    const auto shown = [&m](float value) { return m.uncalibrated ? QString() : level(value); };
    // The state's order puts inputAway ahead of uncalibrated and belowRange; when the input is
    // away, spl is empty even on a calibrated meter.
    document.node(QStringLiteral("spl"), m.inputAway ? QString() : shown(m.spl), unit, state);
    document.node(QStringLiteral("avg"), shown(m.avg), unit);
    document.node(QStringLiteral("leq"), shown(m.leq), unit);
    document.node(QStringLiteral("weighting"), KOString::stringWithWeightingType(m.weighting));
    document.node(QStringLiteral("speed"), KOString::stringWithSplnstrumentSpeed(m.speed));
    // Whole seconds as "%.0f" would write them; the menus' half second must not read 0.
    document.node(QStringLiteral("avgtime"), seconds(m.avgTime));
    // Zero or negative (the unreset -1 included) is written as "-1"; a positive duration is
    // rounded to whole seconds.
    document.node(QStringLiteral("leqDuration"),
                  m.leqDuration > 0.0 ? fixed(m.leqDuration, 0) : QStringLiteral("-1"));
    // The value is truncated and clamped to the uint32 range so the cast below is defined; a
    // non-finite value counts as 0.
    const double running = std::isfinite(m.leqRunningSeconds)
                               ? std::clamp(std::trunc(m.leqRunningSeconds), 0.0, 4294967295.0)
                               : 0.0;
    document.node(QStringLiteral("leqRunningSince"),
                  VEString::stringFromSecondsWithoutLead(std::uint32_t(running)));
    document.end();
    return document.finish();
}

// Instruments that are not SPL meters are skipped; each meter's name is the element's text, not an
// attribute.
QByteArray meterListDocument(const std::vector<KOSplOpenInstrument>& instruments, double now) {
    Document document;
    document.start(QStringLiteral("splinstruments"));
    document.attribute(QStringLiteral("time"), stringFromTimeinterval(now));
    for (const KOSplOpenInstrument& instrument : instruments) {
        if (!instrument.meter)
            continue;
        document.start(QStringLiteral("instrument"));
        document.attribute(QStringLiteral("id"), instrument.identifier);
        document.text(instrument.name);
        document.end();
    }
    document.end();
    return document.finish();
}

std::optional<QByteArray> logDocument(const std::vector<KOSplOpenInstrument>& instruments,
                                      const QMap<QString, QString>& parameters, double now) {
    const auto name = parameters.constFind(QStringLiteral("instrumentName"));
    if (name == parameters.constEnd())
        return std::nullopt;
    const KOSplOpenInstrument* instrument = instrumentNamed(instruments, *name);
    if (!instrument || !instrument->meter)
        return std::nullopt;
    const std::shared_ptr<KOSPLLog>& log = instrument->meter->log;
    // A meter that never logged counts as zero records, so end defaults to 0.
    const std::uint64_t count = log ? log->length() : 0;
    const auto number = [&parameters](const char* key) {
        // The cast wraps negative values, so a start of "-1" becomes 18446744073709551615 and
        // fails the end < start check.
        return std::uint64_t(integerValue(parameters.value(QString::fromLatin1(key))));
    };
    const std::uint64_t start = number("start");
    std::uint64_t end = number("end");
    if (end == 0)
        end = count;
    if (end < start)
        return std::nullopt;
    // Read signed: a negative resolution cast to unsigned would walk backwards past any cap.
    // Missing, empty or not a number, it reads 0 like any other parameter, and 0 asks for the
    // default.
    const std::int64_t asked = integerValue(parameters.value(QStringLiteral("resolution")));
    if (asked < 0)
        return std::nullopt;
    const std::uint64_t resolution = asked == 0 ? kDefaultLogResolution : std::uint64_t(asked);
    const std::uint64_t length = end - start;
    // Only a non-empty range that lies within the records is walked; any other range still answers
    // with an empty root element.
    const bool walk = log && end <= count && length > 0;
    // This is ceiling division: a length of 3600 at resolution 60 makes 60 elements, while 86401
    // at resolution 1 is refused.
    if (walk && length / resolution + (length % resolution != 0) > kMaxLogElements)
        return std::nullopt;

    // The unit follows the log's own weighting when there is a log, and the meter's current
    // weighting otherwise.
    const QString unit = QStringLiteral("db(%1)").arg(
        KOString::shortStringWithWeightingType(log ? log->weight() : instrument->meter->weighting));
    Document document;
    document.start(QStringLiteral("root"));
    document.attribute(QStringLiteral("id"), instrument->identifier);
    document.attribute(QStringLiteral("name"), instrument->name);
    document.attribute(QStringLiteral("time"), stringFromTimeinterval(now));
    if (walk) {
        std::uint64_t index = 0;
        // Counts records from start, one step of `resolution` per element: 0, 60, 120 at the
        // default.
        std::uint64_t relativeTime = 0;
        log->enumerateDataInRange(start, length, resolution, [&](const KOSPLRecord& group) {
            document.start(QStringLiteral("log"));
            document.attribute(QStringLiteral("index"), QString::number(index++));
            document.attribute(QStringLiteral("relativeTime"), QString::number(relativeTime));
            document.attribute(QStringLiteral("timestamp"), stringFromTimeinterval(group.time));
            relativeTime += resolution;
            if (group.isGap())
                document.attribute(QStringLiteral("gap"), QStringLiteral("noLevel"));
            // Uncalibrated takes precedence over belowRange; a log group never carries inputAway,
            // whose absence shows as gap="noLevel" instead.
            const QString state = group.isUncalibrated() ? QString::fromLatin1(kUncalibratedState)
                                  : group.isBelowRange() ? QString::fromLatin1(kBelowRangeState)
                                                         : QString();
            document.node(QStringLiteral("spl"), level(group.spl), unit, state);
            document.node(QStringLiteral("avg"), level(group.avg), unit);
            document.node(QStringLiteral("leq"), level(group.leq), unit);
            document.end();
        });
    }
    document.end();
    return document.finish();
}

} // namespace KOSplDocuments
