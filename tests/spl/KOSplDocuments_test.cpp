/*
 * Tests for KOSplDocuments, which turns open instruments into XML: a meter document with a meter's
 * current readings, a list of the open meters, and a log document that walks a meter's records in
 * groups, plus the number reader and time formatter those builders use. The fixture pins the local
 * zone so the time texts are fixed, and the helpers below build the snapshots and logs each test
 * hands to the builders. Tests compare whole documents byte for byte where the output is short,
 * and otherwise count fragments with countOf. The last test holds every log document to the size
 * KOLevelwatcherConnection::documentBytesBound reckons for the matching HTTP request.
 */
#include "levelwatch/KOLevelwatcherConnection.h"
#include "spl/KOSPLLog.h"
#include "spl/KOSplDocuments.h"
#include "support/TestSupport.h"
#include "utility/VEDate.h"

#include <QRegularExpression>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using koru::test::ScopedLocale;

namespace {

// Weighting and speed codes that snapshots and logs carry; the documents show kA as the unit dB(A)
// and "A-Weighted", kC as dB(C) and "C-Weighted", kSlow as "Slow" and kFast as "Fast".
constexpr std::uint32_t kA = 1633646452;    // 'a_wt'
constexpr std::uint32_t kC = 1667200884;    // 'c_wt'
constexpr std::uint32_t kSlow = 1936486263; // 'slow'
constexpr std::uint32_t kFast = 1717662580; // 'fast'
// 2026-12-11 10:00:00 UTC, 11:00:00 in the fixed zone the tests use.
constexpr double kNow = 818676000.0;
// Every document starts with this declaration, so each expected string is built on it and exact
// comparisons need it byte for byte.
const std::string kDeclaration = R"x(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)x";

// Local times in a zone one hour east of UTC, whatever the machine's.
class SplDocuments : public ::testing::Test {
protected:
    // The old TZ is kept only when it was set, so TearDown can tell a set zone from an unset one.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ"))
            mPreviousTZ = tz;
        // The POSIX zone "CET-1" is one hour east of UTC with no daylight-saving rule, so December
        // and January times both read one hour later than UTC.
        setenv("TZ", "CET-1", 1);
        // tzset makes the C library reread TZ; without it local-time conversions could still use
        // the zone read earlier.
        tzset();
    }
    // Restoring, or removing, TZ keeps the pinned zone from leaking into tests that run later in
    // the same process.
    void TearDown() override {
        if (mPreviousTZ)
            setenv("TZ", mPreviousTZ->c_str(), 1);
        else
            unsetenv("TZ");
        // Rereading TZ after restoring it puts the machine's own zone back into effect.
        tzset();
    }
    // Empty means TZ was unset before the test, so TearDown removes it instead of setting it.
    std::optional<std::string> mPreviousTZ;
};

KOSplMeterSnapshot meter(std::shared_ptr<KOSPLLog> log = nullptr) {
    KOSplMeterSnapshot m;
    m.weighting = kA;
    m.speed = kSlow;
    m.spl = 73.46f;
    m.avg = 70.04f;
    m.leq = 71.96f;
    m.avgTime = 5.0;
    m.leqDuration = 1800.0;
    m.leqRunningSeconds = 65.7;
    m.log = std::move(log);
    return m;
}

// An instrument with no meter snapshot: the builders treat it as a non-meter, skipped in lists and
// answering no meter or log request.
KOSplOpenInstrument analyser(const QString& name) {
    return {name, QStringLiteral("FFT-ID"), std::nullopt};
}

// `count` records a second apart from kNow, levels rising by 0.3 dB a record.
std::shared_ptr<KOSPLLog> logOf(int count, std::uint32_t weighting = kA) {
    // Record i lies i seconds after kNow with an SPL of 60 + 0.3·i and an AVG of 50 + 0.3·i, so
    // record 3 holds 60.9 and 50.9; LEQ stays at 55.
    auto log = std::make_shared<KOSPLLog>();
    log->setWeight(weighting);
    log->setSpeed(kSlow);
    const QDateTime start = VEDate::dateWithTimeIntervalSinceReferenceDate(kNow);
    for (int i = 0; i < count; ++i)
        log->addSPL(60.0f + 0.3f * float(i), 50.0f + 0.3f * float(i), 55.0f, start.addSecs(i));
    return log;
}

// A missing document turns into "(none)", so a failed comparison prints something readable instead
// of failing on an empty optional.
std::string text(const std::optional<QByteArray>& bytes) {
    return bytes ? bytes->toStdString() : std::string("(none)");
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
int countOf(const std::string& haystack, const std::string& needle) {
    int count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        ++count;
    return count;
}

// The meter document, whole, in every locale: levels with a point, the averaging and LEQ
// periods in whole seconds, the LEQ's running time as a duration text.
TEST_F(SplDocuments, TheMeterDocumentHoldsTheMetersValuesInOrder) {
    // The analyser ahead of the meter shows that the lookup walks past instruments without a
    // snapshot.
    const std::vector<KOSplOpenInstrument> open{analyser(QStringLiteral("FFT 1")),
                                                {QStringLiteral("SPL Meter 1"), "ID-1", meter()}};
    const std::string expected =
        kDeclaration +
        R"x(<root id="ID-1" name="SPL Meter 1" time="2026-12-11T11:00:00">)x"
        R"x(<spl unit="dB(A)">73.5</spl><avg unit="dB(A)">70.0</avg><leq unit="dB(A)">72.0</leq>)x"
        R"x(<weighting>A-Weighted</weighting><speed>Slow</speed><avgtime>5</avgtime>)x"
        R"x(<leqDuration>1800</leqDuration><leqRunningSince>1min 05sec</leqRunningSince></root>)x";
    // The C locale and a German one, whose decimal separator is a comma; the document must use a
    // point in both.
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        ScopedLocale scoped(locale);
        // A locale the machine lacks is skipped rather than failed.
        if (!scoped.active())
            continue;
        EXPECT_EQ(text(KOSplDocuments::meterDocument(open, QStringLiteral("SPL Meter 1"), kNow)),
                  expected);
    }
}

// leqDuration -1 prints as "-1", 3725 running seconds (3600 + 120 + 5) read "1h 02min 05sec", an
// avgTime of 0.5 keeps its decimal and -0.04 rounds to "-0.0" with its sign.
TEST_F(SplDocuments, TheMeterDocumentFollowsTheMetersSettings) {
    KOSplMeterSnapshot fast = meter();
    fast.weighting = kC;
    fast.speed = kFast;
    fast.leqDuration = -1.0; // no reset
    fast.leqRunningSeconds = 3725.0;
    fast.avgTime = 0.5;
    fast.spl = -0.04f;
    const std::vector<KOSplOpenInstrument> open{{QStringLiteral("m"), "ID", fast}};
    const std::string document = text(KOSplDocuments::meterDocument(open, "m", kNow));
    for (const char* part :
         {R"x(<spl unit="dB(C)">-0.0</spl>)x", "<weighting>C-Weighted</weighting>",
          "<speed>Fast</speed>", "<avgtime>0.5</avgtime>", "<leqDuration>-1</leqDuration>",
          "<leqRunningSince>1h 02min 05sec</leqRunningSince>"}) {
        EXPECT_NE(document.find(part), std::string::npos) << part << "\n" << document;
    }
}

// Whatever the meter's state, the document holds the same elements in the same order (a reader
// may take them by position); the state of the current level is an attribute of "spl", and the
// averaging time keeps its half second.
TEST_F(SplDocuments, TheMeterDocumentKeepsItsOrderInEveryState) {
    // Each case changes the default meter through `set` and names the "spl" element it must
    // produce.
    const struct {
        const char* state;
        std::function<void(KOSplMeterSnapshot&)> set;
        const char* spl;
    } cases[] = {
        {"normal", [](KOSplMeterSnapshot&) {}, R"x(<spl unit="dB(A)">73.5</spl>)x"},
        {"away",
         [](KOSplMeterSnapshot& m) {
             // A NaN level with the input away gives an empty "spl" carrying state="inputAway".
             m.inputAway = true;
             m.spl = std::numeric_limits<float>::quiet_NaN();
         },
         R"x(<spl unit="dB(A)" state="inputAway"></spl>)x"},
        {"below range",
         [](KOSplMeterSnapshot& m) {
             m.belowRange = true;
             m.spl = 0.0f;
         },
         R"x(<spl unit="dB(A)" state="belowRange">0.0</spl>)x"},
        // Its readings lie below the range, but they make no statement about the room: no
        // level anywhere.
        {"no calibration, half a second of AVG",
         [](KOSplMeterSnapshot& m) {
             // Uncalibrated outranks belowRange in the state attribute, and its AVG and LEQ are
             // left empty as well.
             m.uncalibrated = true;
             m.belowRange = true;
             m.spl = 0.0f;
             m.avg = 0.0f;
             m.leq = 0.0f;
             m.avgTime = 0.5;
         },
         R"x(<spl unit="dB(A)" state="uncalibrated"></spl><avg unit="dB(A)"></avg>)x"
         R"x(<leq unit="dB(A)"></leq>)x"},
        {"away and uncalibrated",
         [](KOSplMeterSnapshot& m) {
             // With the input away and no calibration, the state reads inputAway and AVG is still
             // empty.
             m.inputAway = true;
             m.uncalibrated = true;
         },
         R"x(<spl unit="dB(A)" state="inputAway"></spl><avg unit="dB(A)"></avg>)x"},
        {"no reset, no log", [](KOSplMeterSnapshot& m) { m.leqDuration = -1.0; },
         R"x(<spl unit="dB(A)">73.5</spl>)x"},
    };
    // Only opening tags match: closing tags start with "</" and the declaration with "<?", neither
    // followed by a letter.
    const QRegularExpression element(QStringLiteral("<([A-Za-z]+)[ >]"));
    const QStringList order{"root",    "spl",         "avg",
                            "leq",     "weighting",   "speed",
                            "avgtime", "leqDuration", "leqRunningSince"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        KOSplMeterSnapshot m = meter();
        c.set(m);
        const std::vector<KOSplOpenInstrument> open{{QStringLiteral("M"), "ID", m}};
        const std::string document = text(KOSplDocuments::meterDocument(open, "M", kNow));
        QStringList names;
        for (const auto& match : element.globalMatch(QString::fromStdString(document)))
            names.append(match.captured(1));
        EXPECT_EQ(names, order) << document;
        EXPECT_NE(document.find(c.spl), std::string::npos) << document;
        // A half-second averaging time must appear as "0.5"; otherwise the default 5 must appear
        // as a whole number.
        EXPECT_NE(document.find(m.avgTime == 0.5 ? "<avgtime>0.5</avgtime>" : "<avgtime>5<"),
                  std::string::npos)
            << document;
        // A NaN or infinite reading must never reach the text, whatever the state.
        EXPECT_EQ(countOf(document, "nan"), 0) << document;
        EXPECT_EQ(countOf(document, "inf"), 0) << document;
    }
}

// Names are found exactly, the first open instrument of a name wins, and only an SPL meter
// gives a document.
TEST_F(SplDocuments, OnlyTheFirstInstrumentOfANameCountsAndOnlyAMeterAnswers) {
    // "Twin" first names an analyser, so the meter of the same name behind it is never reached and
    // both builders give nothing.
    const std::vector<KOSplOpenInstrument> open{analyser(QStringLiteral("Twin")),
                                                {QStringLiteral("Twin"), "ID-2", meter()},
                                                {QStringLiteral("SPL Meter 1"), "ID-1", meter()}};
    const struct {
        const char* name;
        bool found;
    } cases[] = {{"SPL Meter 1", true}, {"Twin", false},         {"spl meter 1", false},
                 {"SPL Meter", false},  {"SPL Meter 1 ", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KOSplDocuments::meterDocument(open, QString::fromUtf8(c.name), kNow).has_value(),
                  c.found);
        // logDocument takes its name from the "instrumentName" parameter and looks it up the same
        // way, exact and case-sensitive.
        EXPECT_EQ(KOSplDocuments::logDocument(open, {{"instrumentName", c.name}}, kNow).has_value(),
                  c.found);
    }
}

// User-edited names reach attributes and text: markup is escaped, and characters XML 1.0
// cannot hold at all are left out.
TEST_F(SplDocuments, NamesAreEscapedAndControlCharactersLeftOut) {
    // Carries &, <, >, quotes, and two control characters that XML 1.0 cannot hold; the expected
    // output escapes the first four and drops the control characters while keeping the space after
    // them.
    const QString name = QStringLiteral("A&B <\"1\">\x01\x1b end");
    const std::vector<KOSplOpenInstrument> open{{name, "ID", meter()}};
    // The list builder always answers, so it returns bytes rather than an optional.
    const std::string list = KOSplDocuments::meterListDocument(open, kNow).toStdString();
    EXPECT_EQ(list, kDeclaration +
                        R"x(<splinstruments time="2026-12-11T11:00:00">)x"
                        R"x(<instrument id="ID">A&amp;B &lt;&quot;1&quot;&gt; end</instrument>)x"
                        R"x(</splinstruments>)x");
    const std::string document = text(KOSplDocuments::meterDocument(open, name, kNow));
    EXPECT_NE(document.find(R"x(name="A&amp;B &lt;&quot;1&quot;&gt; end")x"), std::string::npos)
        << document;
}

// Meters appear in the order of the vector, and the analyser between them is skipped.
TEST_F(SplDocuments, TheMeterListHoldsTheMetersInWindowOrder) {
    const std::vector<KOSplOpenInstrument> open{{QStringLiteral("Stage"), "ID-S", meter()},
                                                analyser(QStringLiteral("FFT 1")),
                                                {QStringLiteral("Desk"), "ID-D", meter()}};
    EXPECT_EQ(KOSplDocuments::meterListDocument(open, kNow).toStdString(),
              kDeclaration + R"x(<splinstruments time="2026-12-11T11:00:00">)x"
                             R"x(<instrument id="ID-S">Stage</instrument>)x"
                             R"x(<instrument id="ID-D">Desk</instrument></splinstruments>)x");
    // With no meter open, the root becomes a self-closing element that still carries its time.
    EXPECT_EQ(KOSplDocuments::meterListDocument({analyser("FFT 1")}, kNow).toStdString(),
              kDeclaration + R"x(<splinstruments time="2026-12-11T11:00:00"/>)x");
}

// A whole log document: groups of the resolution, the last one short, each with its index,
// its distance in records from the range's start, its latest record's time and its maxima; the
// unit with a lower-case d.
TEST_F(SplDocuments, TheLogDocumentHoldsOneElementPerGroup) {
    // Five records from start 1 in threes form the groups {1, 2, 3} and {4}; the first shows
    // record 3's 60.9, 50.9 and time 11:00:03, and the second starts 3 records after the start,
    // showing record 4's 61.2 and 51.2.
    const std::vector<KOSplOpenInstrument> open{{QStringLiteral("M"), "ID", meter(logOf(5))}};
    const auto document = KOSplDocuments::logDocument(
        open, {{"instrumentName", "M"}, {"start", "1"}, {"resolution", "3"}}, kNow);
    const auto group = [](int index, int relative, const char* time, const char* spl,
                          const char* avg) {
        // The log document writes its unit "db(A)" with a lower-case d, unlike the meter
        // document's "dB(A)".
        return std::string(R"x(<log index=")x") + std::to_string(index) + R"x(" relativeTime=")x" +
               std::to_string(relative) + R"x(" timestamp=")x" + time + R"x(">)x" +
               R"x(<spl unit="db(A)">)x" + spl + R"x(</spl><avg unit="db(A)">)x" + avg +
               R"x(</avg><leq unit="db(A)">55.0</leq></log>)x";
    };
    EXPECT_EQ(text(document), kDeclaration +
                                  R"x(<root id="ID" name="M" time="2026-12-11T11:00:00">)x" +
                                  group(0, 0, "2026-12-11T11:00:03", "60.9", "50.9") +
                                  group(1, 3, "2026-12-11T11:00:04", "61.2", "51.2") + "</root>");
}

// While the input device is away the meter document has no current level and says why; a log
// element made only of gap seconds is marked as a gap with empty levels, one that also holds a
// measured second shows that second's levels.
TEST_F(SplDocuments, GapsAndAnAwayMeterShowNoLevel) {
    // Two measured seconds followed by two gap seconds, at kNow + 2 and kNow + 3.
    auto log = logOf(2);
    const QDateTime start = VEDate::dateWithTimeIntervalSinceReferenceDate(kNow);
    log->addGap(start.addSecs(2));
    log->addGap(start.addSecs(3));
    KOSplMeterSnapshot away = meter(log);
    // Only the current level is lost while the input is away: the expected AVG still shows 70.0.
    away.spl = std::numeric_limits<float>::quiet_NaN();
    away.inputAway = true;
    const std::vector<KOSplOpenInstrument> open{{QStringLiteral("M"), "ID", away}};
    const std::string document = text(KOSplDocuments::meterDocument(open, "M", kNow));
    EXPECT_NE(document.find(R"x(<spl unit="dB(A)" state="inputAway"></spl><avg unit="dB(A)">)x"
                            R"x(70.0</avg>)x"),
              std::string::npos)
        << document;

    const std::string gaps = text(
        KOSplDocuments::logDocument(open, {{"instrumentName", "M"}, {"resolution", "1"}}, kNow));
    // One element per second: four in all, and both gap seconds are marked noLevel with empty
    // levels.
    EXPECT_EQ(countOf(gaps, "<log "), 4) << gaps;
    EXPECT_EQ(countOf(gaps, R"x(gap="noLevel")x"), 2) << gaps;
    EXPECT_EQ(countOf(gaps, R"x(<spl unit="db(A)"></spl>)x"), 2) << gaps;
    EXPECT_EQ(countOf(gaps, "nan"), 0) << gaps;
    // In threes the groups are {0, 1, 2} and {3}: the first holds measured seconds and shows
    // record 1's 60.3, and only the second is a gap.
    const std::string grouped = text(
        KOSplDocuments::logDocument(open, {{"instrumentName", "M"}, {"resolution", "3"}}, kNow));
    EXPECT_EQ(countOf(grouped, R"x(gap="noLevel")x"), 1) << grouped;
    EXPECT_EQ(countOf(grouped, R"x(<spl unit="db(A)">60.3</spl>)x"), 1) << grouped;
}

// Seconds a meter measured without a calibration for its device are gaps in the log document,
// marked uncalibrated: no level, not even the one below the range they read. A group is
// uncalibrated only when all its seconds are; with a measured second in it, it shows that one.
TEST_F(SplDocuments, UncalibratedSecondsAreMarkedGapsWithoutLevels) {
    // Second 0 is measured, seconds 1, 2, 4 and 5 are uncalibrated and second 3 is a gap.
    auto log = logOf(1);
    const QDateTime start = VEDate::dateWithTimeIntervalSinceReferenceDate(kNow);
    log->addUncalibrated(start.addSecs(1));
    log->addUncalibrated(start.addSecs(2));
    log->addGap(start.addSecs(3));
    log->addUncalibrated(start.addSecs(4));
    log->addUncalibrated(start.addSecs(5));
    const std::vector<KOSplOpenInstrument> open{{QStringLiteral("M"), "ID", meter(log)}};
    const std::string each = text(
        KOSplDocuments::logDocument(open, {{"instrumentName", "M"}, {"resolution", "1"}}, kNow));
    // Per second, the five unmeasured seconds are noLevel and the four uncalibrated ones also
    // carry the state; none shows belowRange.
    EXPECT_EQ(countOf(each, "<log "), 6) << each;
    EXPECT_EQ(countOf(each, R"x(gap="noLevel")x"), 5) << each;
    EXPECT_EQ(countOf(each, R"x(<spl unit="db(A)" state="uncalibrated"></spl>)x"), 4) << each;
    EXPECT_EQ(countOf(each, "belowRange"), 0) << each;
    EXPECT_EQ(countOf(each, "nan"), 0) << each;
    const std::string pairs = text(
        KOSplDocuments::logDocument(open, {{"instrumentName", "M"}, {"resolution", "2"}}, kNow));
    // In pairs, {0, 1} shows record 0's 60.0, {2, 3} mixes an uncalibrated second with a gap and
    // is a plain gap, and only {4, 5}, all uncalibrated, carries the uncalibrated state.
    EXPECT_EQ(countOf(pairs, "<log "), 3) << pairs;
    EXPECT_EQ(countOf(pairs, R"x(<spl unit="db(A)">60.0</spl>)x"), 1) << pairs;
    EXPECT_EQ(countOf(pairs, R"x(gap="noLevel")x"), 2) << pairs;
    EXPECT_EQ(countOf(pairs, R"x(state="uncalibrated")x"), 1) << pairs;
}

// Over 125 records the default groups are 60 records wide, starting at 0, 60 and 120, which is why
// the whole log gives 3 elements with a last relativeTime of 120.
TEST_F(SplDocuments, LogRequestsSelectTheirRangeOrFindNothing) {
    const auto log = logOf(125);
    const std::vector<KOSplOpenInstrument> open{{QStringLiteral("M"), "ID", meter(log)},
                                                {QStringLiteral("Idle"), "ID2", meter()}};
    struct Case {
        const char* what;
        QMap<QString, QString> parameters;
        // -1 expects no document at all, 0 a document with no "<log " element.
        int elements; // -1: no document
        const char* lastRelativeTime;
    };
    const Case cases[] = {
        {"the whole log in minutes", {{"instrumentName", "M"}}, 3, "120"},
        {"one element per record", {{"instrumentName", "M"}, {"resolution", "1"}}, 125, "124"},
        {"a range",
         {{"instrumentName", "M"}, {"start", "100"}, {"end", "110"}, {"resolution", "4"}},
         3,
         "8"},
        {"lenient numbers",
         {{"instrumentName", "M"}, {"start", " +120abc"}, {"resolution", " +7x"}},
         1,
         "0"},
        {"a resolution of -1",
         {{"instrumentName", "M"}, {"start", "30"}, {"resolution", "-1"}},
         -1,
         ""},
        {"a resolution of 0: minutes", {{"instrumentName", "M"}, {"resolution", "0"}}, 3, "120"},
        {"a resolution of -0: minutes", {{"instrumentName", "M"}, {"resolution", "-0"}}, 3, "120"},
        {"an empty resolution: minutes", {{"instrumentName", "M"}, {"resolution", ""}}, 3, "120"},
        {"a resolution that is no number: minutes",
         {{"instrumentName", "M"}, {"resolution", "abc"}},
         3,
         "120"},
        {"a resolution of -5 with white space",
         {{"instrumentName", "M"}, {"resolution", " -5"}},
         -1,
         ""},
        {"the lowest resolution",
         {{"instrumentName", "M"}, {"resolution", "-9223372036854775808"}},
         -1,
         ""},
        {"a huge resolution: one element",
         {{"instrumentName", "M"}, {"start", "30"}, {"resolution", "9223372036854775807"}},
         1,
         "0"},
        {"end below start", {{"instrumentName", "M"}, {"start", "10"}, {"end", "5"}}, -1, ""},
        {"start past the end", {{"instrumentName", "M"}, {"start", "126"}}, -1, ""},
        {"a negative start is a huge one", {{"instrumentName", "M"}, {"start", "-1"}}, -1, ""},
        {"a range past the records", {{"instrumentName", "M"}, {"end", "126"}}, 0, ""},
        {"an empty range", {{"instrumentName", "M"}, {"start", "125"}}, 0, ""},
        {"a meter that never logged", {{"instrumentName", "Idle"}}, 0, ""},
        {"a meter that never logged, from 1", {{"instrumentName", "Idle"}, {"start", "1"}}, -1, ""},
        {"no name", {{"start", "0"}}, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto document = KOSplDocuments::logDocument(open, c.parameters, kNow);
        // A refused request must come back as an empty optional, not as an empty document.
        if (c.elements < 0) {
            EXPECT_FALSE(document) << text(document);
            continue;
        }
        ASSERT_TRUE(document);
        const std::string xml = document->toStdString();
        EXPECT_EQ(countOf(xml, "<log "), c.elements);
        if (c.elements > 0) {
            // The last element's index and relativeTime together pin both the group count and the
            // width of each group.
            EXPECT_NE(xml.find("index=\"" + std::to_string(c.elements - 1) + "\" relativeTime=\"" +
                               c.lastRelativeTime + "\""),
                      std::string::npos)
                << xml.substr(xml.size() - 300);
        }
    }
}

// A request for more elements than a reply should carry is refused, not built.
TEST_F(SplDocuments, OversizedLogDocumentsAreRefused) {
    // One record more than the cap at resolution 1 is refused; starting at record 1 leaves exactly
    // the cap, which is built.
    const auto log = logOf(int(KOSplDocuments::kMaxLogElements) + 1);
    const std::vector<KOSplOpenInstrument> open{{QStringLiteral("M"), "ID", meter(log)}};
    EXPECT_FALSE(
        KOSplDocuments::logDocument(open, {{"instrumentName", "M"}, {"resolution", "1"}}, kNow));
    const auto two = KOSplDocuments::logDocument(
        open, {{"instrumentName", "M"}, {"resolution", "1"}, {"start", "1"}}, kNow);
    ASSERT_TRUE(two);
    EXPECT_EQ(countOf(two->toStdString(), "<log "), int(KOSplDocuments::kMaxLogElements));

    // Whatever the start and resolution, a document holds one element per group of the range
    // and never more than the cap.
    const std::uint64_t count = log->length();
    // Starts and resolutions around the cap, beyond the record count and beyond 64-bit signed
    // range; a refused request is skipped, but any document built must match the count worked out
    // below.
    const std::pair<const char*, const char*> startsAndResolutions[] = {
        {"0", "2"},
        {"86400", "1"},
        {"86401", "1"},
        {"30", "18446744073709551615"},
        {"86400", "9223372036854775807"},
        {"86400", "4611686018427387904"},
        {"-1", "1"},
        {"18446744073709551615", "2"},
    };
    for (const auto& [start, resolution] : startsAndResolutions) {
        SCOPED_TRACE(std::string(start) + " by " + resolution);
        const auto document = KOSplDocuments::logDocument(
            open, {{"instrumentName", "M"}, {"start", start}, {"resolution", resolution}}, kNow);
        if (!document)
            continue;
        // std::stoull reads "-1" as the largest unsigned value, so that start lies past the
        // records and its length works out as 0.
        const std::uint64_t first = std::stoull(start);
        const std::uint64_t step = std::stoull(resolution);
        const std::uint64_t length = first <= count ? count - first : 0;
        // Rounds up without forming length + step - 1, which could overflow for the largest steps;
        // for example, 7 records in steps of 2 give 3 + 1 = 4 groups.
        const std::uint64_t groups = length / step + (length % step != 0);
        EXPECT_LE(groups, KOSplDocuments::kMaxLogElements);
        EXPECT_EQ(countOf(document->toStdString(), "<log "), int(groups));
    }
}

// Leading white space is skipped, one optional sign is taken, and digits are read up to the first
// non-digit, so "4 2" is 4 and "12.9" is 12; no digits give 0, hexadecimal is not read, and values
// outside the 64-bit range clamp to its limits.
TEST(SplDocumentNumbers, ReadLikeTheLenientIntegerConversion) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const std::pair<const char*, std::int64_t> cases[] = {
        {"", 0},
        {"abc", 0},
        {"42", 42},
        {"  \t\n42", 42},
        {"+3", 3},
        {"-7x", -7},
        {"4 2", 4},
        {"- 4", 0},
        {"0x10", 0},
        {"12.9", 12},
        {"9223372036854775807", max},
        {"9223372036854775808", max},
        {"99999999999999999999999", max},
        {"-9223372036854775808", min},
        {"-99999999999999999999999", min},
        {"007", 7},
    };
    for (const auto& [input, value] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(KOSplDocuments::integerValue(QString::fromLatin1(input)), value);
    }
}

// Whole local seconds from the reference date: 0.9 s is dropped, and 1.0 reads 01:00:01 in this
// zone, so the reference instant is midnight UTC at the start of 2001.
TEST_F(SplDocuments, TimesAreLocalAndZeroMeansNow) {
    EXPECT_EQ(KOSplDocuments::stringFromTimeinterval(kNow + 0.9), "2026-12-11T11:00:00");
    EXPECT_EQ(KOSplDocuments::stringFromTimeinterval(1.0), "2001-01-01T01:00:01");
    // Zero stands for the current time, so only its shape is checked and that it is not the
    // reference instant.
    const QString now = KOSplDocuments::stringFromTimeinterval(0.0);
    EXPECT_TRUE(QRegularExpression(R"x(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$)x").match(now).hasMatch());
    EXPECT_NE(now, "2001-01-01T01:00:00");
}

// The remote SPL server counts a log document against its memory budget before it asks for
// it, at the most its request can give: no document built here may be larger, whatever its
// records, range and resolution, and whatever the meter's name. The parameters reach the builder
// as the server passes them on: the first of repeated ones counts.
TEST_F(SplDocuments, NoLogDocumentIsLargerThanTheServerCountsBeforeAskingForIt) {
    // Every kind of record at its longest: levels of many digits, below the range, gaps and
    // uncalibrated seconds with their marks.
    auto log = std::make_shared<KOSPLLog>();
    // C weighting and fast speed are written into the log here, separately from the snapshot that
    // meter() builds below.
    log->setWeight(kC);
    log->setSpeed(kFast);
    const QDateTime start = VEDate::dateWithTimeIntervalSinceReferenceDate(kNow);
    // 3000 records cycle through four kinds: measured levels of many digits, readings below the
    // range, gaps and uncalibrated seconds.
    constexpr int kRecords = 3000;
    for (int i = 0; i < kRecords; ++i) {
        const QDateTime time = start.addSecs(i);
        switch (i % 4) {
        case 0:
            log->addSPL(-12345.6f, -12345.6f, -12345.6f, time);
            break;
        case 1:
            log->addBelowRange(-999.9f, -999.9f, -999.9f, time);
            break;
        case 2:
            log->addGap(time);
            break;
        default:
            log->addUncalibrated(time);
            break;
        }
    }
    // Quotes, ampersand and angle brackets grow when escaped, and é takes two bytes in UTF-8, so
    // the name is as long in the document as a short name can get.
    const QString name = QStringLiteral("Stage \"A\" & <B> \u00e9");
    const std::vector<KOSplOpenInstrument> open{{name, "ID-0123456789", meter(log)}};

    using Parameters = std::vector<std::pair<std::string, std::string>>;
    // Each case gives the raw query parameters in the order a client would send them.
    const std::pair<const char*, Parameters> cases[] = {
        {"the whole log, every record", {{"resolution", "1"}}},
        {"a stretch", {{"start", "100"}, {"end", "2100"}, {"resolution", "1"}}},
        {"groups of seven", {{"start", "5"}, {"end", "2999"}, {"resolution", "7"}}},
        {"the default resolution", {{"start", "0"}}},
        {"numbers read leniently", {{"start", " +10xyz"}, {"end", "2000.5"}, {"resolution", " 2"}}},
        {"repeated parameters", {{"resolution", "1"}, {"resolution", "1000"}, {"end", "2500"}}},
    };
    for (const auto& [what, parameters] : cases) {
        SCOPED_TRACE(what);
        httplib::Request request;
        request.path = "/spl/" + name.toStdString() + "/log";
        QMap<QString, QString> attributes;
        for (const auto& [key, value] : parameters) {
            // The request's params keep every repeat, as the server receives them, while the
            // attribute map keeps only the first of each key, as the server passes them on.
            request.params.emplace(key, value);
            if (!attributes.contains(QString::fromStdString(key)))
                attributes.insert(QString::fromStdString(key), QString::fromStdString(value));
        }
        // The name reaches the builder as an attribute; in the request it is only part of the
        // path.
        attributes.insert(QStringLiteral("instrumentName"), name);
        const std::optional<QByteArray> document =
            KOSplDocuments::logDocument(open, attributes, kNow);
        ASSERT_TRUE(document);
        EXPECT_GT(countOf(document->toStdString(), "<log "), 0);
        // The bound is computed from the request alone, so it must hold for any document these
        // records can yield.
        EXPECT_LE(std::size_t(document->size()),
                  KOLevelwatcherConnection::documentBytesBound(request));
    }
}

} // namespace
