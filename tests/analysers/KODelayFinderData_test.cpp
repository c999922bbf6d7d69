#include "analysers/KODelayFinderData.h"
#include "analysers/KODelayFinderResults.h"

#include "engine/LoopTiming.h"
#include "engine/SDFloatVector.h"
#include "platform/plist/PropertyList.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <vector>

using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;

namespace {

constexpr std::int64_t kNotFound = KODelayFinderData::kNotFound;

std::shared_ptr<KODelayFinderData> dataOf(const std::vector<float>& samples) {
    return KODelayFinderData::delayFinderDataWithFloatBuffer(samples.data(), samples.size());
}

std::vector<float> samplesOf(const KODelayFinderData& data) {
    const auto vector = data.impulseResponse();
    return {vector->data(), vector->data() + vector->length()};
}

QByteArray rawFloats(const std::vector<float>& values) {
    QByteArray bytes(qsizetype(values.size() * sizeof(float)), '\0');
    std::memcpy(bytes.data(), values.data(), std::size_t(bytes.size()));
    return bytes;
}

TEST(KODelayFinderData, FindsThePeakOfARange) {
    // Main peak -9 at 6, a secondary 4 at 2, a tie of 3 at 10 and 12.
    const auto data = dataOf({0, 1, 4, -2, 0, 1, -9, 2, 0, 0, 3, 1, -3, 0});
    const struct {
        std::uint64_t location;
        std::uint64_t length;
        std::int64_t peak;
    } cases[] = {
        {0, 14, 6},         // the whole response
        {0, 5, 2},          // around the secondary peak, as an index of the whole
        {9, 5, 10},         // ties: the first
        {7, 0, kNotFound},  // empty range
        {11, 100, 12},      // cut at the end
        {14, 1, kNotFound}, // starts at the end
        {std::numeric_limits<std::uint64_t>::max(), 2, kNotFound},
        {3, std::numeric_limits<std::uint64_t>::max(), 6},
        {8, 2, kNotFound}, // silence has no peak
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.location << " + " << c.length);
        EXPECT_EQ(data->findPeakInRange(c.location, c.length), c.peak);
    }
    EXPECT_EQ(data->findPeakPosition(), 6);
    EXPECT_EQ(dataOf({})->findPeakPosition(), kNotFound);
    EXPECT_EQ(dataOf(std::vector<float>(64, 0.0f))->findPeakPosition(), kNotFound);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(dataOf({nan, 0.5f, nan, -0.25f})->findPeakPosition(), 1) << "no-numbers never win";
}

TEST(KODelayFinderData, UpperHalfPeaksAreNegativeDelays) {
    const struct {
        std::int64_t peak;
        std::int64_t delay;
    } cases[] = {{0, 0},          {100, 100},  {32768, 32768},
                 {32769, -32767}, {65535, -1}, {kNotFound, kNotFound}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peak);
        EXPECT_EQ(KODelayFinderData::signedDelayForPeak(c.peak, 65536), c.delay);
    }
}

// Only one peak that stands clearly above the response's floor and its other peaks is a delay,
// found at the middle of its top; a clear peak in the upper half is a negative delay, found but
// not to be applied. Every refusal says why: noise (unrelated channels), silence, a response
// that repeats, two rival peaks, and what the finder kept of the frames (a narrow source band, a
// quiet channel) for a response without a standing peak. A result dropped from a session keeps
// only a found delay.
TEST(KODelayFinderData, OnlyOneClearPeakIsADelayAndRefusalsSayWhy) {
    std::mt19937 generator(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> noise(65536);
    for (float& value : noise)
        value = normal(generator);
    std::vector<float> lagging = noise;
    lagging[480] = -200.0f;
    std::vector<float> leading = noise;
    leading[65000] = 200.0f;
    std::vector<float> reflected = lagging;
    reflected[780] = 100.0f;
    // A band-limited source's peak: broad, its largest sample off the middle of its top.
    std::vector<float> broad = noise;
    for (int i = -60; i <= 60; ++i)
        broad[std::size_t(480 + i)] = 200.0f * float(std::cos(M_PI * i / 122.0));
    broad[477] += 2.0f;
    // A burst of a periodic signal's response: near-equal peaks 48 samples apart.
    std::vector<float> repeating = lagging;
    for (const std::size_t at : {384u, 432u, 528u, 576u})
        repeating[at] = -195.0f;
    std::vector<float> rivals = lagging;
    rivals[1000] = 190.0f;
    const auto refused = [](const char* hint) {
        return QStringLiteral("no usable delay found: ") + QString::fromLatin1(hint);
    };
    using Verdict = KODelayFinder::Verdict;
    const struct {
        const char* what;
        std::vector<float> samples;
        bool narrowBand;
        bool quiet;
        Verdict verdict;
        std::optional<std::int64_t> found;
        std::optional<std::int64_t> applied;
        QString tip;
    } cases[] = {
        {"noise", noise, false, false, Verdict::Unrelated, std::nullopt, std::nullopt,
         refused(KODelayFinderData::kUnrelatedHint)},
        {"noise from a narrow-band source", noise, true, false, Verdict::NarrowBand, std::nullopt,
         std::nullopt, refused(KODelayFinderData::kNarrowBandHint)},
        {"noise with a quiet channel", noise, false, true, Verdict::LittleEnergy, std::nullopt,
         std::nullopt, refused(KODelayFinderData::kLittleEnergyHint)},
        {"silence", std::vector<float>(65536, 0.0f), false, false, Verdict::LittleEnergy,
         std::nullopt, std::nullopt, refused(KODelayFinderData::kLittleEnergyHint)},
        {"a peak at 480", lagging, false, false, Verdict::Found, 480, 480, "Delay: 480 samples"},
        {"a peak at 480 and a reflection at half", reflected, false, false, Verdict::Found, 480,
         480, "Delay: 480 samples"},
        {"a broad peak round 480", broad, false, false, Verdict::Found, 480, 480,
         "Delay: 480 samples"},
        {"a peak at 65000", leading, false, false, Verdict::Found, -536, std::nullopt,
         "Delay: -536 samples (response ahead of the source)"},
        {"a peak repeated every 48 samples", repeating, false, false, Verdict::Repeats,
         std::nullopt, std::nullopt, refused(KODelayFinderData::kBroadbandHint)},
        {"two peaks of nearly equal height", rivals, false, false, Verdict::Rivals, std::nullopt,
         std::nullopt, refused(KODelayFinderData::kRivalsHint)},
        // A silent source passes the response's own signal through: a sine there repeats.
        {"a repeating peak with a quiet channel", repeating, false, true, Verdict::LittleEnergy,
         std::nullopt, std::nullopt, refused(KODelayFinderData::kLittleEnergyHint)},
        {"two peaks with a quiet channel", rivals, false, true, Verdict::LittleEnergy, std::nullopt,
         std::nullopt, refused(KODelayFinderData::kLittleEnergyHint)},
        // A click heard through the loop, silence round it: its one clear peak is the delay.
        {"a peak at 480 with a quiet channel", lagging, false, true, Verdict::Found, 480, 480,
         "Delay: 480 samples"},
        // An older program flagged every narrow-band source; a clear peak stands regardless.
        {"a peak at 480 flagged narrow-band", lagging, true, false, Verdict::Found, 480, 480,
         "Delay: 480 samples"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto data = dataOf(c.samples);
        data->setNarrowBandSource(c.narrowBand);
        data->setQuietChannel(c.quiet);
        EXPECT_EQ(data->verdict(), c.verdict)
            << "peak-to-floor " << data->peakToFloor() << ", next " << data->nextPeakRatio();
        EXPECT_EQ(data->foundDelay(), c.found);
        EXPECT_EQ(data->delayToApply(), c.applied);
        KODelayFinderResults results;
        results.add(data);
        const QString tip = results.data(results.index(0), Qt::ToolTipRole).toString();
        EXPECT_TRUE(tip.endsWith(QLatin1Char('\n') + c.tip)) << tip.toStdString();
        EXPECT_EQ(data->withoutImpulseResponse()->foundDelay(), c.found);
    }
}

TEST(KODelayFinderData, NewResultsAreNamedAndStampedNow) {
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const std::vector<float> samples{1.0f, -2.0f, 3.0f};
    const auto data = dataOf(samples);
    EXPECT_EQ(data->name(), QStringLiteral("Delay Finder"));
    EXPECT_GE(data->timeStamp(), before);
    EXPECT_LE(data->timeStamp(), QDateTime::currentDateTimeUtc());
    EXPECT_EQ(samplesOf(*data), samples);
    EXPECT_EQ(data->impulseResponse()->archiveClassName(), QStringLiteral("SDFloatVector"));
}

// The older archives kept the samples as raw floats under "ir"; they win when they hold any.
TEST(KODelayFinderData, DecodesTheLegacyFormFirst) {
    const std::vector<float> legacy{0.5f, -7.0f, 1.0f};
    const std::vector<float> current{2.0f, 0.0f, 0.0f, 9.0f};
    const QVariantMap currentVector =
        KeyedArchiver::encodeToDictionary(*SDFloatVector::vectorWithData(current.data(), 4));
    const auto archive = [&](const QVariant& ir, bool withCurrent) {
        QVariantMap map{{QStringLiteral("$class"), QStringLiteral("KODelayFinderData")},
                        {QStringLiteral("name"), QStringLiteral("Transfer 3 - 2")}};
        if (ir.isValid())
            map.insert(QStringLiteral("ir"), ir);
        if (withCurrent)
            map.insert(QStringLiteral("impulseResponse"), currentVector);
        return map;
    };
    const struct {
        const char* what;
        QVariantMap archive;
        std::vector<float> samples;
    } cases[] = {
        {"both forms", archive(rawFloats(legacy), true), legacy},
        {"an empty legacy form", archive(QByteArray(), true), current},
        {"a ragged legacy form", archive(rawFloats(legacy).left(5), true), current},
        {"only the current form", archive({}, true), current},
        {"only the legacy form", archive(rawFloats(legacy), false), legacy},
        {"neither", archive({}, false), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QString error;
        auto object = KeyedUnarchiver::decodeFromDictionary(c.archive, &error);
        auto* data = dynamic_cast<KODelayFinderData*>(object.get());
        ASSERT_NE(data, nullptr) << error.toStdString();
        EXPECT_EQ(data->name(), QStringLiteral("Transfer 3 - 2"));
        EXPECT_EQ(samplesOf(*data), c.samples);
    }
}

// What a measurement stores: its results under "delayFinder".
class ResultsHolder : public koru::platform::Archivable {
public:
    static constexpr const char* kClassName = "KODelayFinderResultsTestHolder";
    QString archiveClassName() const override { return QString::fromLatin1(kClassName); }
    void encodeWithCoder(KeyedArchiver& coder) const override {
        results.encode(coder, QString::fromLatin1(KODelayFinderResults::kArchiveKey));
    }
    KODelayFinderResults results;
};

std::unique_ptr<ResultsHolder> decodeHolder(const QVariantMap& dictionary, QString* error) {
    static const bool registered = [] {
        KeyedUnarchiver::registerClass(
            QString::fromLatin1(ResultsHolder::kClassName), [](KeyedUnarchiver& coder) {
                auto holder = std::make_unique<ResultsHolder>();
                holder->results.decode(coder,
                                       QString::fromLatin1(KODelayFinderResults::kArchiveKey));
                return std::unique_ptr<koru::platform::Archivable>(std::move(holder));
            });
        return true;
    }();
    (void)registered;
    auto object = KeyedUnarchiver::decodeFromDictionary(dictionary, error);
    return std::unique_ptr<ResultsHolder>(dynamic_cast<ResultsHolder*>(object.release()));
}

// A holder's dictionary written to a session file in `format` and read back as a holder; null,
// with the failure added, when a step fails.
std::unique_ptr<ResultsHolder> throughASessionFile(const QVariantMap& dictionary,
                                                   koru::platform::PlistFormat format,
                                                   const char* name) {
    const QString path = QDir(koru::test::testRoot()).filePath(QString::fromLatin1(name));
    QString error;
    if (!koru::platform::PropertyList::write(
            path, QVariantMap{{QStringLiteral("instrumentData"), dictionary}}, format, &error)) {
        ADD_FAILURE() << error.toStdString();
        return nullptr;
    }
    const koru::platform::PlistReadResult read = koru::platform::PropertyList::read(path);
    if (!read.ok()) {
        ADD_FAILURE() << read.error.toStdString();
        return nullptr;
    }
    auto restored =
        decodeHolder(read.value.toMap().value(QStringLiteral("instrumentData")).toMap(), &error);
    if (!restored)
        ADD_FAILURE() << error.toStdString();
    return restored;
}

struct SessionCase {
    const char* locale;
    koru::platform::PlistFormat format;
};

class DelayFinderSession : public testing::TestWithParam<SessionCase> {};

// Results go into a session file and come back whole, under a decimal-comma locale too.
TEST_P(DelayFinderSession, ResultsSurviveTheSessionFile) {
    const SessionCase c = GetParam();
    koru::test::ScopedLocale locale(c.locale);
    if (!locale.active())
        GTEST_SKIP() << c.locale << " is not installed";

    ResultsHolder saved;
    std::vector<float> first(65536, 0.0f);
    first[480] = 61000.5f;
    first[65000] = -1.25e-3f;
    first[7] = 0.1f;
    saved.results.add(dataOf(first));
    saved.results.add(dataOf({3.5f, -0.75f}));
    saved.results.at(0)->setName(QStringLiteral("Transfer 1 - 1"));
    saved.results.at(1)->setName(QStringLiteral("Übertragung 2 – 2"));
    const QDateTime stamp(QDate(2026, 3, 14), QTime(15, 9, 26), Qt::UTC);
    saved.results.at(0)->setTimeStamp(stamp);
    // The kept reasons are written only when set: older readers see ordinary results.
    for (const QString& key : {QString::fromLatin1(KODelayFinderData::kNarrowBandKey),
                               QString::fromLatin1(KODelayFinderData::kQuietChannelKey)})
        EXPECT_FALSE(KeyedArchiver::encodeToDictionary(*saved.results.at(0)).contains(key));
    // An older program's narrow-band flag on a clear peak, and a quiet channel behind a
    // response without a standing peak.
    saved.results.at(0)->setNarrowBandSource(true);
    saved.results.at(1)->setQuietChannel(true);

    const auto restored =
        throughASessionFile(KeyedArchiver::encodeToDictionary(saved), c.format, "delay.kosession");
    ASSERT_NE(restored, nullptr);

    ASSERT_EQ(restored->results.count(), 2);
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        const auto& before = *saved.results.at(row);
        const auto& after = *restored->results.at(row);
        EXPECT_EQ(after.name(), before.name());
        EXPECT_EQ(after.timeStamp().toSecsSinceEpoch(), before.timeStamp().toSecsSinceEpoch());
        EXPECT_EQ(samplesOf(after), samplesOf(before));
        EXPECT_EQ(after.findPeakPosition(), before.findPeakPosition());
        EXPECT_EQ(after.narrowBandSource(), before.narrowBandSource());
        EXPECT_EQ(after.quietChannel(), before.quietChannel());
        EXPECT_EQ(after.verdict(), before.verdict());
    }
    EXPECT_EQ(restored->results.at(0)->findPeakPosition(), 480);
    EXPECT_EQ(restored->results.at(0)->foundDelay(), 480);
    EXPECT_EQ(restored->results.at(1)->verdict(), KODelayFinder::Verdict::LittleEnergy);
    EXPECT_EQ(restored->results.data(restored->results.index(1), Qt::DisplayRole).toString(),
              QStringLiteral("Übertragung 2 – 2"));
}

// Only the newest results go into the session with their samples; the older ones come back with
// their name, time and delay (a leading response's too), and keep them through a second save.
TEST_P(DelayFinderSession, OlderResultsKeepTheirDelayWithoutTheirSamples) {
    const SessionCase c = GetParam();
    koru::test::ScopedLocale locale(c.locale);
    if (!locale.active())
        GTEST_SKIP() << c.locale << " is not installed";

    constexpr int kKept = KODelayFinderResults::kResultsSavedWithImpulseResponse;
    constexpr int kCount = kKept + 3;
    const std::vector<std::int64_t> peaks = {12, 65000, 7, 30000, 480, 3, 9};
    ASSERT_GE(peaks.size(), std::size_t(kCount));
    ResultsHolder saved;
    for (int row = 0; row < kCount; ++row) {
        std::vector<float> samples(65536, 0.0f);
        samples[std::size_t(peaks[std::size_t(row)])] = row % 2 == 0 ? 2.5f : -2.5f;
        saved.results.add(dataOf(samples));
        saved.results.at(row)->setName(QStringLiteral("Übertragung 1 – %1").arg(row + 1));
        saved.results.at(row)->setTimeStamp(
            QDateTime(QDate(2026, 3, 14), QTime(15, 9, row), Qt::UTC));
    }

    QVariantMap dictionary = KeyedArchiver::encodeToDictionary(saved);
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE(pass);
        const auto restored = throughASessionFile(dictionary, c.format, "older-delays.kosession");
        ASSERT_NE(restored, nullptr);

        ASSERT_EQ(restored->results.count(), kCount);
        for (int row = 0; row < kCount; ++row) {
            SCOPED_TRACE(row);
            const auto& before = *saved.results.at(row);
            const auto& after = *restored->results.at(row);
            EXPECT_EQ(after.name(), before.name());
            EXPECT_EQ(after.timeStamp(), before.timeStamp());
            EXPECT_EQ(after.findPeakPosition(), peaks[std::size_t(row)]);
            EXPECT_EQ(after.delayToApply(), before.delayToApply());
            EXPECT_EQ(after.impulseResponseLength(), 65536u);
            if (row < kCount - kKept) {
                EXPECT_FALSE(after.hasImpulseResponse());
                EXPECT_EQ(after.findPeakInRange(0, 65536), kNotFound);
            } else {
                EXPECT_EQ(samplesOf(after), samplesOf(before));
            }
        }
        // The leading response reads as a negative delay, as it did with its samples.
        EXPECT_EQ(restored->results.at(1)->delayToApply(), std::nullopt);
        EXPECT_TRUE(restored->results.data(restored->results.index(1), Qt::ToolTipRole)
                        .toString()
                        .contains(QStringLiteral("-536")));
        dictionary = KeyedArchiver::encodeToDictionary(*restored);
    }
}

// A result whose loop was re-timed while it was measured keeps what moved through the session
// file, with its samples and without them (an older result), and stays refused: its clear peak
// is no delay to apply. A steady result writes no such key, so older programs read it as before.
TEST_P(DelayFinderSession, AnUnsteadyResultStaysRefused) {
    const SessionCase c = GetParam();
    koru::test::ScopedLocale locale(c.locale);
    if (!locale.active())
        GTEST_SKIP() << c.locale << " is not installed";

    constexpr int kCount = KODelayFinderResults::kResultsSavedWithImpulseResponse + 1;
    const std::uint32_t moves = koru::LoopTiming::Realigned | koru::LoopTiming::CaptureTiming;
    const QString said =
        QStringLiteral("no usable delay found: ") +
        QString::fromLatin1(KODelayFinderData::kUnsteadyHint)
            .arg(QStringLiteral("the generator's channel was set again to its output's timing, "
                                "the input's timing moved"));
    std::vector<float> clear(65536, 0.0f);
    clear[480] = 2.5f;
    ResultsHolder saved;
    for (int row = 0; row < kCount; ++row)
        saved.results.add(dataOf(clear));
    // The oldest goes without its samples; the newest keeps them.
    saved.results.at(0)->setUnsteadyLoop(moves);
    saved.results.at(kCount - 1)->setUnsteadyLoop(moves);
    EXPECT_FALSE(KeyedArchiver::encodeToDictionary(*saved.results.at(1))
                     .contains(QString::fromLatin1(KODelayFinderData::kUnsteadyLoopKey)));

    const auto restored = throughASessionFile(KeyedArchiver::encodeToDictionary(saved), c.format,
                                              "unsteady-delays.kosession");
    ASSERT_NE(restored, nullptr);
    ASSERT_EQ(restored->results.count(), kCount);

    for (const int row : {0, kCount - 1}) {
        SCOPED_TRACE(row);
        const auto& after = *restored->results.at(row);
        EXPECT_EQ(after.hasImpulseResponse(), row != 0);
        EXPECT_EQ(after.unsteadyLoop(), moves);
        EXPECT_EQ(after.verdict(), KODelayFinder::Verdict::Unsteady);
        EXPECT_EQ(after.foundDelay(), std::nullopt);
        EXPECT_EQ(after.delayToApply(), std::nullopt);
        EXPECT_EQ(after.noUsableDelayText(), said);
        EXPECT_TRUE(restored->results.data(restored->results.index(row), Qt::ToolTipRole)
                        .toString()
                        .endsWith(QLatin1Char('\n') + said));
    }
    EXPECT_EQ(restored->results.at(1)->unsteadyLoop(), 0u);
    EXPECT_EQ(restored->results.at(1)->delayToApply(), 480);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DelayFinderSession,
    testing::Values(SessionCase{"C", koru::platform::PlistFormat::Xml},
                    SessionCase{"C", koru::platform::PlistFormat::Binary},
                    SessionCase{"de_DE.UTF-8", koru::platform::PlistFormat::Xml},
                    SessionCase{"de_DE.UTF-8", koru::platform::PlistFormat::Binary}));

TEST(KODelayFinderResults, DamagedEntriesAreSkippedWithALogLine) {
    ResultsHolder saved;
    saved.results.add(dataOf({1.0f}));
    saved.results.add(dataOf({0.0f, 2.0f}));
    QVariantMap dictionary = KeyedArchiver::encodeToDictionary(saved);
    QVariantList entries = dictionary.value(QStringLiteral("delayFinder")).toList();
    entries.insert(1, QStringLiteral("not an object"));
    entries.append(QVariantMap{{QStringLiteral("$class"), QStringLiteral("NoSuchClass")}});
    entries.append(KeyedArchiver::encodeToDictionary(*SDFloatVector::vectorWithLength(3)));
    dictionary.insert(QStringLiteral("delayFinder"), entries);

    koru::test::LogCapture log;
    QString error;
    const auto restored = decodeHolder(dictionary, &error);
    ASSERT_NE(restored, nullptr) << error.toStdString();
    ASSERT_EQ(restored->results.count(), 2);
    EXPECT_EQ(samplesOf(*restored->results.at(1)), (std::vector<float>{0.0f, 2.0f}));
    EXPECT_EQ(log.count("3 entries under \"delayFinder\""), 1);
}

TEST(KODelayFinderResults, RemovesRowsWhateverTheirOrder) {
    KODelayFinderResults results;
    for (int i = 0; i < 5; ++i) {
        results.add(dataOf({float(i)}));
        results.at(i)->setName(QString::number(i));
    }
    results.add(nullptr);
    ASSERT_EQ(results.rowCount(), 5);
    results.removeRows({3, 0, 3, 9, -1});
    ASSERT_EQ(results.count(), 3);
    EXPECT_EQ(results.at(0)->name(), QStringLiteral("1"));
    EXPECT_EQ(results.at(1)->name(), QStringLiteral("2"));
    EXPECT_EQ(results.at(2)->name(), QStringLiteral("4"));
    EXPECT_EQ(results.rowOf(results.at(2).get()), 2);
    EXPECT_EQ(results.rowOf(nullptr), -1);
    EXPECT_EQ(results.at(3), nullptr);
}

} // namespace
