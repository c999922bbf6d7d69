/*
 * Implements VEString's static helpers: a random identifier, bundle fields with fallbacks,
 * duration and frequency labels built with fmt, line and code-unit iteration, hex and SHA-1
 * digests, file-name cleaning and clamped centring. Text formatted as std::string goes through qs
 * to become a QString.
 */
#include "utility/VEString.h"

#include "utility/VEData.h"

#include <QUuid>

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QString valueOr(const std::optional<QString>& value, const QString& fallback) {
    return value ? *value : fallback;
}

} // namespace

QString VEString::uuidString() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Only the identifier has a fallback text; the other bundle fields come back empty when unset.
QString VEString::stringWithBundleIdentifier(const BundleInfo& info) {
    return valueOr(info.identifier, QStringLiteral("unknown_bundle"));
}

QString VEString::stringWithBundleName(const BundleInfo& info) {
    return valueOr(info.name, {});
}

QString VEString::stringWithBundleVersion(const BundleInfo& info) {
    return valueOr(info.version, {});
}

QString VEString::stringWithBundleShortVersion(const BundleInfo& info) {
    return valueOr(info.shortVersion, {});
}

QString VEString::stringWithBundleCopyright(const BundleInfo& info) {
    return valueOr(info.copyright, {});
}

// Traces: 125 gives m=2, s=5, "2min 05sec"; 120 gives "2min"; 3605 gives h=1, m=0, s=5, "1h 00min
// 05sec"; 3600 gives "1h".
QString VEString::stringFromSecondsWithoutLead(std::uint32_t t) {
    const std::uint32_t s = t % 60;
    const std::uint32_t m = (t % 3600) / 60;
    const std::uint32_t h = t / 3600;
    if (t < 60)
        return qs(fmt::format("{}sec", s));
    if (t < 3600)
        return s == 0 ? qs(fmt::format("{}min", m)) : qs(fmt::format("{}min {:02}sec", m, s));
    if (s != 0)
        return qs(fmt::format("{}h {:02}min {:02}sec", h, m, s));
    return m == 0 ? qs(fmt::format("{}h", h)) : qs(fmt::format("{}h {:02}min", h, m));
}

QString VEString::stringFromFrequency(float hertz) {
    // Non-finite values cannot be truncated to an integer; they print as numbers do.
    if (!(hertz >= 1000.0f) || !std::isfinite(hertz))
        return qs(fmt::format("{:.0f}", double(hertz)));
    const auto maxInt = double(std::numeric_limits<std::int32_t>::max());
    // Clamping to the int32 maximum before the conversion keeps very large finite values in range.
    const auto n = std::int32_t(std::min(double(hertz), maxInt));
    const std::int32_t k = n / 1000;
    const std::int32_t r = n % 1000;
    // The remainder keeps its tens of hertz and drops the rest without rounding: 12500 gives k=12,
    // r=500, "12k50"; 1050 gives "1k05"; 1999 gives "1k99"; 1005 has r=5 and gives "1k".
    if (r >= 10)
        return qs(fmt::format("{}k{:02}", k, r / 10));
    return qs(fmt::format("{}k", k));
}

QStringList VEString::lines(const QString& text) {
    // Empty parts are kept, so "a\n\nb" gives three pieces.
    return text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
}

void VEString::eachLine(const QString& text, const std::function<void(const QString&)>& block) {
    for (const QString& line : lines(text))
        block(line);
}

void VEString::eachCharacter(const QString& text, const std::function<void(char16_t)>& block) {
    for (const QChar unit : text)
        block(unit.unicode());
}

koru::utility::HttpText
VEString::stringFromHttpResponse(const QUrl& url, const koru::utility::HttpFetchOptions& options) {
    return koru::utility::fetchHttpText(url, options);
}

QString VEString::hexStringFromBytes(const void* bytes, std::size_t length) {
    const auto* data = static_cast<const unsigned char*>(bytes);
    std::string text;
    text.reserve(length * 2);
    // Two lower-case hex digits per byte; a length of zero gives an empty text.
    for (std::size_t i = 0; i < length; ++i)
        text += fmt::format("{:02x}", data[i]);
    return qs(text);
}

QString VEString::trim(const QString& text) {
    return text.trimmed();
}

QString VEString::fileSystemFriendlyString(const QString& text) {
    static const QString separators = QStringLiteral("/\\?%*|<>(),!#$^&:;'~\"@.");
    QString result = trim(text);
    if (result.isEmpty())
        return QStringLiteral("untitled");
    // Whitespace and every listed character become "_": "  my file.txt " is trimmed first and
    // gives "my_file_txt".
    for (QChar& c : result) {
        if (separators.contains(c) || c.isSpace())
            c = QLatin1Char('_');
    }
    return result;
}

QString VEString::sha1String(const QString& text) {
    // The digest is taken over the text's UTF-8 bytes.
    return VEData::sha1String(text.toUtf8());
}

double VEString::centeredLeft(double x, double width, double minX, double maxX) {
    // With x=50, width=40 and range [0, 60], min(30, 20) gives 20; with width 80, min(10, -20)
    // gives -20, which is then raised to minX, 0.
    return std::max(minX, std::min(x - width / 2.0, maxX - width));
}
