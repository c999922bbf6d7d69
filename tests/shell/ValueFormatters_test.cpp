/*
 * Tests the two cell formatters used by the export: the number formatter wraps a platform number
 * formatter and the date formatter renders a locale's date and time styles in a chosen time zone.
 * Each answers stringForValue with nullopt for values of the other kind or for an empty value, and
 * passes text through unchanged. The date formatter's style and time zone setters take effect on
 * the next call. A style change may also meet a format running on another thread.
 */
#include "support/TestSupport.h"

#include "platform/formatter/KOStandardNumberFormatters.h"
#include "shell/DateValueFormatter.h"
#include "shell/NumberValueFormatter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using koru::DateValueFormatter;
using koru::ExportTime;
using koru::ExportValue;
using koru::NumberValueFormatter;
using Style = DateValueFormatter::Style;

namespace {

// 2024-12-10 10:20:30 UTC, a Tuesday.
const ExportTime kTuesday = ExportTime{} + std::chrono::seconds(1733826030);
// The en_US medium time case expects this character between the seconds and "AM", so the expected
// text is built from it rather than typed with a plain space.
const QString kNarrowSpace = QStringLiteral("\u202F");

// A spreadsheet reads "−3.3" (U+2212) or a direction mark before the minus as text: whatever the
// locale writes, the number leaves with an ASCII minus.
TEST(NumberValueFormatter, WritesAnAsciiMinusInEveryLocale) {
    // The list mixes Latin-script and non-Latin-script locales, and each must give the same plain
    // result.
    for (const char* name : {"C", "de_DE", "sv_SE", "fi_FI", "he_IL", "ar_EG", "fa_IR"}) {
        const QLocale locale(QString::fromLatin1(name));
        koru::platform::NumberFormatter plain(locale);
        plain.setMinimumFractionDigits(1);
        plain.setMaximumFractionDigits(1);
        // With the decimal separator and one fraction digit fixed, -3.26 rounds to "3.3" in every
        // locale, so only the sign and the digits are left to the locale.
        plain.setDecimalSeparator(".");
        const NumberValueFormatter formatter(plain);

        const std::optional<QString> text = formatter.stringForValue(-3.26);
        ASSERT_TRUE(text.has_value()) << name;
        EXPECT_TRUE(text->startsWith(u'-')) << name << " " << text->toStdString();
        EXPECT_TRUE(text->endsWith(QStringLiteral("3.3"))) << name << " " << text->toStdString();
        // Every character below 0x80 rules out a Unicode minus, a direction mark and any non-ASCII
        // digit.
        for (const QChar c : *text)
            EXPECT_LT(c.unicode(), 0x80) << name << " " << text->toStdString();
        // A positive value carries no sign at all.
        EXPECT_EQ(formatter.stringForValue(3.26).value_or(""), QStringLiteral("3.3")) << name;
    }
}

TEST(NumberValueFormatter, RendersNumbersAndTextsButNoTimes) {
    const NumberValueFormatter formatter(KOStandardNumberFormatters::standardFormatter());
    EXPECT_EQ(formatter.stringForValue(12.34), "12.3");
    // An integer goes through the same formatter, so -5 also gets the standard formatter's single
    // fraction digit.
    EXPECT_EQ(formatter.stringForValue(std::int64_t{-5}), "-5.0");
    EXPECT_EQ(formatter.stringForValue(QStringLiteral("text")), "text");
    // Times and empty values give nullopt rather than an empty string.
    EXPECT_EQ(formatter.stringForValue(kTuesday), std::nullopt);
    EXPECT_EQ(formatter.stringForValue(std::monostate{}), std::nullopt);
}

struct DateCase {
    const char* locale;
    Style date;
    Style time;
    QString text;
};

TEST(DateValueFormatter, WritesTheLocalesStyles) {
    // The last case expects an empty string, not nullopt: value_or("(none)") would show a missing
    // result.
    const DateCase cases[] = {
        {"en_US", DateValueFormatter::ShortStyle, DateValueFormatter::NoStyle, "12/10/24"},
        {"en_US", DateValueFormatter::MediumStyle, DateValueFormatter::NoStyle, "Dec 10, 2024"},
        {"en_US", DateValueFormatter::FullStyle, DateValueFormatter::NoStyle,
         "Tuesday, December 10, 2024"},
        {"en_US", DateValueFormatter::NoStyle, DateValueFormatter::MediumStyle,
         "10:20:30" + kNarrowSpace + "AM"},
        {"de_DE", DateValueFormatter::ShortStyle, DateValueFormatter::NoStyle, "10.12.24"},
        {"de_DE", DateValueFormatter::LongStyle, DateValueFormatter::NoStyle, "10. Dezember 2024"},
        {"de_DE", DateValueFormatter::NoStyle, DateValueFormatter::MediumStyle, "10:20:30"},
        {"de_DE", DateValueFormatter::NoStyle, DateValueFormatter::LongStyle, "10:20:30 UTC"},
        {"C", DateValueFormatter::ShortStyle, DateValueFormatter::NoStyle, "12/10/24"},
        {"de_DE", DateValueFormatter::NoStyle, DateValueFormatter::NoStyle, ""},
    };
    for (const DateCase& c : cases) {
        DateValueFormatter formatter(QLocale(QString::fromLatin1(c.locale)), c.date, c.time);
        // UTC is fixed so that 10:20:30 does not depend on the machine's zone.
        formatter.setTimeZone("UTC");
        EXPECT_EQ(formatter.stringForValue(kTuesday).value_or("(none)"), c.text)
            << c.locale << " " << c.date << " " << c.time;
    }
}

TEST(DateValueFormatter, BothStylesTogetherAndChangedAfterUse) {
    DateValueFormatter formatter(QLocale("de_DE"), DateValueFormatter::MediumStyle,
                                 DateValueFormatter::MediumStyle);
    formatter.setTimeZone("UTC");
    EXPECT_EQ(formatter.stringFromDate(kTuesday), "10.12.2024, 10:20:30");
    formatter.setDateStyle(DateValueFormatter::NoStyle);
    EXPECT_EQ(formatter.stringFromDate(kTuesday), "10:20:30");
    formatter.setTimeZone("Europe/Berlin");
    // Berlin is one hour ahead of UTC in December, so 10:20:30 becomes 11:20:30 without recreating
    // the formatter.
    EXPECT_EQ(formatter.stringFromDate(kTuesday), "11:20:30");
    formatter.setTimeStyle(DateValueFormatter::ShortStyle);
    EXPECT_EQ(formatter.stringFromDate(kTuesday), "11:20");
    EXPECT_EQ(formatter.dateStyle(), DateValueFormatter::NoStyle);
    EXPECT_EQ(formatter.timeStyle(), DateValueFormatter::ShortStyle);
}

TEST(DateValueFormatter, RendersTimesAndTextsButNoNumbers) {
    // Only a date style is given; the expectations below cover just the kinds of value it accepts.
    DateValueFormatter formatter(QLocale("de_DE"), DateValueFormatter::ShortStyle);
    EXPECT_EQ(formatter.stringForValue(1.5), std::nullopt);
    EXPECT_EQ(formatter.stringForValue(std::int64_t{7}), std::nullopt);
    EXPECT_EQ(formatter.stringForValue(QStringLiteral("n/a")), "n/a");
}

// The panel changes a style on the main thread while nothing else should format, but a change
// that does meet a running export must not tear the formatter.
TEST(DateValueFormatter, StyleChangesMeetingFormattingOnAnotherThread) {
    DateValueFormatter formatter(QLocale("de_DE"), DateValueFormatter::ShortStyle);
    formatter.setTimeZone("UTC");
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::thread reader([&] {
        while (!stop) {
            const QString text = formatter.stringFromDate(kTuesday);
            // Only the two complete outputs of the short and medium styles count as good; a mixed,
            // empty or other text is counted as odd.
            if (text != "10.12.24" && text != "10.12.2024")
                ++odd;
        }
    });
    // 2000 alternating changes give the reader many chances to meet a change mid-format.
    for (int i = 0; i < 2000; ++i)
        formatter.setDateStyle(i % 2 ? DateValueFormatter::ShortStyle
                                     : DateValueFormatter::MediumStyle);
    stop = true;
    reader.join();
    EXPECT_EQ(odd.load(), 0);
}

} // namespace
