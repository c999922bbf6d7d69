/*
 * Formats exported numbers with the platform number formatter and rewrites a locale's own leading
 * minus sign as the ASCII hyphen-minus; integers take the same path as doubles, and any other
 * value gives no text.
 */
#include "shell/NumberValueFormatter.h"

#include <utility>

namespace koru {

NumberValueFormatter::NumberValueFormatter(platform::NumberFormatter formatter)
    : m_formatter(std::move(formatter)) {}

QString NumberValueFormatter::stringFromNumber(double value) const {
    QString text = m_formatter.stringFromNumber(value);
    if (text.isEmpty() || text.front() == u'-' || text.front().isDigit())
        return text; // the common case, without asking the locale
    // Reached only when the text starts with neither a digit nor '-'. A locale sign of several
    // characters, such as a direction mark plus U+2212, is replaced whole by one '-'.
    const QString localMinus = m_formatter.locale().negativeSign();
    if (text.startsWith(localMinus))
        text.replace(0, localMinus.size(), QLatin1Char('-'));
    return text;
}

std::optional<QString> NumberValueFormatter::render(const ExportValue& value) const {
    if (const auto* number = std::get_if<double>(&value))
        return stringFromNumber(*number);
    if (const auto* integer = std::get_if<std::int64_t>(&value))
        return stringFromNumber(static_cast<double>(*integer));
    return std::nullopt;
}

} // namespace koru
