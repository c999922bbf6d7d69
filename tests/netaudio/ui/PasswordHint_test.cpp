#include "netaudio/ui/PasswordHint.h"

#include <gtest/gtest.h>

using koru::netaudio::kShortPassword;
using koru::netaudio::passwordHint;

namespace {

// Characters as typed: not bytes, not UTF-16 units.
TEST(PasswordHint, ShortIsCountedInCharactersAsTyped) {
    struct Case {
        QString password;
        bool short_;
    };
    const Case cases[] = {
        {QString(), false}, // none: nothing to warn of
        {QStringLiteral("pw"), true},
        {QString(kShortPassword - 1, QLatin1Char('x')), true},
        {QString(kShortPassword, QLatin1Char('x')), false},
        // Eleven accented letters: 22 bytes of UTF-8, still short.
        {QString(kShortPassword - 1, QChar(0x00e9)), true},
        // Six characters outside the BMP: twelve UTF-16 units, still short.
        {QString::fromUcs4(U"\U0001F3B5\U0001F3B5\U0001F3B5\U0001F3B5\U0001F3B5\U0001F3B5"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password.toStdString());
        const QString hint = passwordHint(c.password);
        EXPECT_EQ(!hint.isEmpty(), c.short_);
        if (c.short_) {
            EXPECT_EQ(hint,
                      QStringLiteral("Short password: under 12 characters is easy to guess."));
        }
    }
}

} // namespace
