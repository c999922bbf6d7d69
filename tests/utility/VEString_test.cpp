/*
 * Checks the static text helpers of VEString by calling each one with fixed inputs and comparing
 * the result with literal expectations. The duration and frequency label tests are
 * value-parameterized and run once per entry of koru::test::kLocales, so the same literal output
 * is expected under every locale. The other tests are plain and cover UUIDs, build bundle strings
 * and their fallbacks, hex digits, file-system-friendly names, trimming, SHA-1 text, interval
 * clamping, and walking text by lines and by UTF-16 code units. The tests share no state, and each
 * tests one function, so they can run in any order.
 */
#include "UtilityTestSupport.h"

#include "utility/VEString.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>
#include <set>

namespace {

using koru::test::LocaleTest;
using koru::utility::BundleInfo;

// An empty fixture that only gives LocaleTest a suite name, so the instantiation below can attach
// the locale list to it.
class VEStringFormats : public LocaleTest {};

TEST_P(VEStringFormats, DurationsLeaveOutLeadingAndTrailingZeroUnits) {
    // Trailing zero units are dropped, but once an hour is shown every lower unit up to the last
    // non-zero one is printed with two digits: 3601 gives "1h 00min 01sec" and 3660 gives "1h
    // 01min". The largest 32-bit value traces as 1193046 × 3600 = 4294965600, leaving 1695 = 28 ×
    // 60 + 15.
    const std::vector<std::pair<std::uint32_t, const char*>> cases = {
        {0, "0sec"},
        {45, "45sec"},
        {59, "59sec"},
        {60, "1min"},
        {120, "2min"},
        {125, "2min 05sec"},
        {3599, "59min 59sec"},
        {3600, "1h"},
        {3601, "1h 00min 01sec"},
        {3605, "1h 00min 05sec"},
        {3660, "1h 01min"},
        {7200, "2h"},
        {90061, "25h 01min 01sec"},
        {4294967295u, "1193046h 28min 15sec"},
    };
    for (const auto& [seconds, expected] : cases)
        EXPECT_EQ(VEString::stringFromSecondsWithoutLead(seconds), QString(expected)) << seconds;
}

TEST_P(VEStringFormats, FrequencyLabelsUseWholeHertzAndTensAfterTheK) {
    // Below 1000 the value is rounded to whole hertz with halves going to even (0.5 → 0, 2.5 → 2),
    // so 999.6 prints as "1000", not "1k". From 1000 up, the remainder above the thousands is
    // truncated to tens and printed as two digits: 1010 → "1k01", 1999.9 → 999.9 → "1k99". A zero
    // tens part is left off, so 1009 → "1k".
    const std::vector<std::pair<float, const char*>> cases = {
        {0.0f, "0"},       {0.5f, "0"},       {2.5f, "2"},         {440.0f, "440"},
        {999.4f, "999"},   {999.6f, "1000"},  {1000.0f, "1k"},     {1005.0f, "1k"},
        {1009.0f, "1k"},   {1010.0f, "1k01"}, {1050.0f, "1k05"},   {1250.0f, "1k25"},
        {1999.9f, "1k99"}, {3150.0f, "3k15"}, {12500.0f, "12k50"}, {16000.0f, "16k"},
        {20000.0f, "20k"}, {-5.0f, "-5"},
    };
    for (const auto& [hertz, expected] : cases)
        EXPECT_EQ(VEString::stringFromFrequency(hertz), QString(expected)) << hertz;
}

TEST_P(VEStringFormats, FrequencyLabelsOfValuesNoIntegerHolds) {
    // NaN and infinity fall outside the integer path and come back as their own short names.
    EXPECT_EQ(VEString::stringFromFrequency(std::numeric_limits<float>::quiet_NaN()), "nan");
    EXPECT_EQ(VEString::stringFromFrequency(std::numeric_limits<float>::infinity()), "inf");
    // A value beyond the int range is held at 2147483647, which splits as 2147483 thousands and
    // 647, truncated to 64 tens.
    EXPECT_EQ(VEString::stringFromFrequency(1e12f), "2147483k64");
}

// Each test of the suite runs once per locale in kLocales, and localeName supplies the instance
// names.
INSTANTIATE_TEST_SUITE_P(Locales, VEStringFormats, koru::test::kLocales, koru::test::localeName);

TEST(VEString, UuidsAreUpperCaseCanonicalAndFresh) {
    // Upper-case hex in the 8-4-4-4-12 layout, with the version nibble fixed at 4 and the variant
    // nibble one of 8, 9, A or B.
    const QRegularExpression canonical(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
    std::set<QString> seen;
    for (int i = 0; i < 100; ++i) {
        const QString uuid = VEString::uuidString();
        EXPECT_TRUE(canonical.match(uuid).hasMatch()) << uuid.toStdString();
        seen.insert(uuid);
    }
    // All 100 calls must give distinct strings, so no UUID repeats within the run.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(VEString, BundleStringsComeFromTheBuildAndFallBackWhenMissing) {
    // With no argument the bundle strings come from the build; the short version must equal the
    // KORU_TEST_VERSION macro the test build defines.
    EXPECT_EQ(VEString::stringWithBundleName(), "KORU");
    EXPECT_EQ(VEString::stringWithBundleShortVersion(), QStringLiteral(KORU_TEST_VERSION));
    EXPECT_FALSE(VEString::stringWithBundleVersion().isEmpty());
    EXPECT_NE(VEString::stringWithBundleIdentifier(), "unknown_bundle");

    // A default-constructed BundleInfo has nothing filled in: the identifier falls back to
    // "unknown_bundle" and every other field to empty text.
    const BundleInfo empty;
    EXPECT_EQ(VEString::stringWithBundleIdentifier(empty), "unknown_bundle");
    EXPECT_EQ(VEString::stringWithBundleName(empty), "");
    EXPECT_EQ(VEString::stringWithBundleVersion(empty), "");
    EXPECT_EQ(VEString::stringWithBundleShortVersion(empty), "");
    EXPECT_EQ(VEString::stringWithBundleCopyright(empty), "");
    EXPECT_FALSE(VEString::stringWithSystemSerialNumber().has_value());
}

TEST(VEString, HexTextHasTwoLowerCaseDigitsPerByte) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x10};
    EXPECT_EQ(VEString::hexStringFromBytes(bytes, 0), "");
    EXPECT_EQ(VEString::hexStringFromBytes(bytes, 3), "00ab10");
}

TEST(VEString, FileSystemFriendlyNamesReplaceEverySeparator) {
    // Outer blanks are trimmed first, and each remaining separator or punctuation character
    // becomes one underscore, so runs are not merged ("a  b" → "a__b"). Text that is empty after
    // trimming gives "untitled". The 22 listed characters give 22 underscores, and non-ASCII
    // letters are kept.
    const std::vector<std::pair<QString, QString>> cases = {
        {"  x/y z  ", "x_y_z"},
        {"   ", "untitled"},
        {"", "untitled"},
        {"a.txt", "a_txt"},
        {"a  b", "a__b"},
        {"Mix: 1/2 (L&R)!", "Mix__1_2__L_R__"},
        {"\\?%*|<>(),!#$^&:;'~\"@.", "______________________"},
        {"tab\there", "tab_here"},
        {"Überblick", "Überblick"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(VEString::fileSystemFriendlyString(text), expected) << text.toStdString();
}

TEST(VEString, TrimRemovesBlanksAndLineEndsAtBothEnds) {
    // Tabs and CR/LF count as blanks, and inner spaces are left alone.
    EXPECT_EQ(VEString::trim(" \t a b \r\n"), "a b");
}

TEST(VEString, Sha1OfTextDigestsItsUtf8Bytes) {
    // The second case is the digest of empty input, which shows that an empty string is still
    // hashed rather than turned away.
    EXPECT_EQ(VEString::sha1String("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(VEString::sha1String(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(VEString, CentredTextIsKeptInsideItsInterval) {
    struct Case {
        double x, width, minX, maxX, left;
    };
    // The left edge is x − width/2 clamped to [minX, maxX − width], with minX winning when the
    // text is wider than the interval. For example, 95 − 10 = 85 is cut to 100 − 20 = 80. In the
    // last row maxX − width is −100, so minX = 0 is the result.
    const std::vector<Case> cases = {
        {50, 20, 0, 100, 40}, // room on both sides
        {5, 20, 0, 100, 0},   // pushed right at the left end
        {95, 20, 0, 100, 80}, // pushed left at the right end
        {50, 200, 0, 100, 0}, // wider than the interval: starts at minX
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(VEString::centeredLeft(c.x, c.width, c.minX, c.maxX), c.left) << c.x;
}

} // namespace

namespace {

// Splitting is on '\n' alone. Empty pieces are kept, a trailing line feed yields a final empty
// piece, empty text yields one empty piece, and '\r' stays on its piece. eachLine must hand over
// exactly the pieces lines() returns, in the same order.
TEST(VEStringLines, PiecesLieBetweenLineFeedsKeepingEmptyOnes) {
    const struct {
        const char* text;
        QStringList pieces;
    } cases[] = {
        {"one", {"one"}},         {"a\nb", {"a", "b"}}, {"a\nb\n", {"a", "b", ""}},
        {"\n\nx", {"", "", "x"}}, {"", {""}},           {"dos\r\nline", {"dos\r", "line"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VEString::lines(QString::fromUtf8(c.text)), c.pieces);
        QStringList seen;
        VEString::eachLine(QString::fromUtf8(c.text), [&](const QString& line) { seen << line; });
        EXPECT_EQ(seen, c.pieces);
    }
}

TEST(VEStringLines, CharactersComeAsUtf16CodeUnits) {
    std::u16string seen;
    // "dB", a ±, and a character outside the BMP (two code units).
    VEString::eachCharacter(QString::fromUtf8("dB\xc2\xb1\xf0\x9d\x84\x9e"),
                            [&](char16_t unit) { seen.push_back(unit); });
    // The character outside the BMP arrives as its surrogate pair, high unit first, not as one
    // code point.
    EXPECT_EQ(seen, (std::u16string{u'd', u'B', u'\u00b1', char16_t(0xD834), char16_t(0xDD1E)}));
    int calls = 0;
    // A null QString never calls the callback.
    VEString::eachCharacter(QString(), [&](char16_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

} // namespace
