/*
 * Tests for the transfer-function models: the live measurement, its snapshot, the accumulator, the
 * average and the difference, and how they are drawn in the transfer view. Helpers feed a live
 * model's analyser with noise as the source and a scaled copy as the response. Each measured
 * transfer is then a known gain, so its decibel magnitude can be checked at a chosen bin. Derived
 * models are built from these live ones and checked through the CSV export, the result buffers,
 * archive round trips and the decoding of damaged archive dictionaries.
 */
#include "AnalyserTestSupport.h"

#include "../SpectrumTestSupport.h"
#include "analysers/KOTransferMeasurementWrapper.h"
#include "analysers/KOTransferSnapshot.h"
#include "analysers/ui/KOTransferView.h"
#include "engine/KOFloatBuffer.h"
#include "engine/KOTransferAnalyzer.h"
#include "framework/KOFFTDrawingData.h"
#include "platform/fourcc/FourCC.h"
#include "support/LogCapture.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using koru::platform::fourCC;
using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;

namespace {

// Samples per channel handed to each Process call.
constexpr std::uint32_t kFrames = 1024;

// Drives a live model's analyser directly with a source and a response (no device pumping), then
// collects once, as the window's pass would.
void measure(KORTTransferMeasWrapper& model, const std::vector<float>& source,
             const std::vector<float>& response) {
    // One list of two buffers: entry 0 carries the source and entry 1 the response, matching the
    // channels chosen below.
    AudioBuffer entries[2]{};
    AudioBufferList list;
    list.mNumberBuffers = 2;
    list.mBuffers = entries;
    model.analyzer()->SetNumberOfChannels(2);
    model.setSourceChannel(0);
    model.setResponseChannel(1);
    // Only whole blocks are fed, so a tail shorter than kFrames is dropped; for example, 32768
    // samples give 32 blocks.
    for (std::size_t i = 0; i + kFrames <= source.size(); i += kFrames) {
        // mData takes a non-const pointer, so the const inputs are cast for the call.
        entries[0].mData = const_cast<float*>(source.data() + i);
        entries[1].mData = const_cast<float*>(response.data() + i);
        entries[0].mDataByteSize = entries[1].mDataByteSize = kFrames * sizeof(float);
        model.analyzer()->Process(&list, kFrames);
    }
    model.collect();
}

std::vector<float> scaled(const std::vector<float>& x, float gain) {
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        y[i] = x[i] * gain;
    return y;
}

// A live model that has measured a pure gain.
std::unique_ptr<KORTTransferMeasWrapper> measuredGain(float gain, std::uint32_t size = 8192) {
    auto model = KORTTransferMeasWrapper::createWithFFTSize(size);
    // Four FFT lengths of noise, 32768 samples at the default 8192. The response is that noise
    // times gain, so the expected magnitude is 20·log10(gain).
    const auto x = koru::test::noise(size * 4, 0.5, 21);
    measure(*model, x, scaled(x, gain));
    return model;
}

// Archives and then unarchives the object. Ownership leaves the unarchived pointer only once the
// cast to T succeeds. If the cast fails, object still deletes it and the test gets null plus the
// unarchiver's error text.
template <typename T> std::unique_ptr<T> roundTrip(const KOInstrumentWrapper& original) {
    QString error;
    auto object = KeyedUnarchiver::unarchive(KeyedArchiver::archivedData(original), &error);
    auto* copy = dynamic_cast<T*>(object.get());
    EXPECT_NE(copy, nullptr) << error.toStdString();
    if (copy == nullptr)
        return nullptr;
    object.release();
    return std::unique_ptr<T>(copy);
}

// Like roundTrip, but starts from an already encoded dictionary, so a test can damage entries
// before decoding.
template <typename T> std::unique_ptr<T> decoded(const QVariantMap& dictionary) {
    QString error;
    auto object = KeyedUnarchiver::decodeFromDictionary(dictionary, &error);
    auto* copy = dynamic_cast<T*>(object.get());
    EXPECT_NE(copy, nullptr) << error.toStdString();
    if (copy == nullptr)
        return nullptr;
    object.release();
    return std::unique_ptr<T>(copy);
}

// The CSV of a model that stays owned by the test.
QString csvOf(KOTransferMeasurementWrapper& model, double rate = 48000.0) {
    // The delegate supplies the sample rate for the frequency column. It is detached before
    // returning because it lives only in this call.
    koru::test::RecordingFFTDelegate delegate;
    delegate.sampleRate = rate;
    model.setDelegate(&delegate);
    // The empty deleter stops the exporter's shared_ptr from deleting a model that the caller
    // still owns.
    const QString csv =
        koru::test::csvExport(std::shared_ptr<KODataExporting>(&model, [](KODataExporting*) {}));
    model.setDelegate(nullptr);
    return csv;
}

std::vector<float> valuesOf(const KOFloatBuffer& buffer) {
    return {buffer.Data(), buffer.Data() + buffer.Length()};
}

// Copies the results into a set sized by the model's own FFT size and reads one magnitude bin.
float magnitudeAt(KOTransferMeasurementWrapper& model, std::uint32_t bin) {
    KOTransferResults results(model.FFTSize());
    model.copyTransferResult(results);
    return results.magnitude()->Data()[bin];
}

class TransferModels : public ::testing::Test {
protected:
    void SetUp() override {
        // Archive classes must be registered before anything is unarchived.
        KOTransferMeasurementWrapper::registerArchiveClasses();
        // A finder started by its timer would show a delay of 0 while it waits.
        KORTTransferMeasWrapper::setDelayFinderStartsItself(false);
    }
    // Restores the default so that later tests see the finder start itself.
    void TearDown() override { KORTTransferMeasWrapper::setDelayFinderStartsItself(true); }
};

TEST_F(TransferModels, ExportHasItsColumnsUnitsAndNeverNaNForSilence) {
    struct Case {
        const char* name;
        float gain;
        // A gain of 0.5 gives 20·log10(0.5) = -6.02 dB with full coherence. A silent response
        // gives the -144 dB floor and zero coherence rather than NaN or infinity.
        const char* magnitude; // the "Mag" cell of bin 100
        const char* coherence;
    };
    for (const Case& c :
         {Case{"half", 0.5f, "-6.02", "1.00"}, Case{"silent", 0.0f, "-144.00", "0.00"}}) {
        SCOPED_TRACE(c.name);
        auto model = measuredGain(c.gain);
        model->setDrawPhi(false); // a hidden phase is still exported up to date
        const QString csv = csvOf(*model);
        const QStringList lines = csv.split('\n', Qt::SkipEmptyParts);
        // An 8192-point measurement exports 4096 bins plus the header row.
        ASSERT_EQ(lines.size(), 4096 + 1);
        EXPECT_EQ(lines[0], "f [Hz],Mag [dB],Phi [rad],Coh");
        EXPECT_FALSE(csv.contains("nan", Qt::CaseInsensitive));
        EXPECT_FALSE(csv.contains("inf", Qt::CaseInsensitive));
        // lines[0] is the header, so lines[101] holds bin 100, at 100 × 48000 / 8192 = 585.9375
        // Hz.
        const QStringList row = lines[101].split(',');
        ASSERT_EQ(row.size(), 4);
        EXPECT_EQ(row[0], "585.94");
        EXPECT_EQ(row[1], c.magnitude);
        // A pure gain has no phase shift, so the phase stays near 0.
        EXPECT_LT(std::abs(row[2].toDouble()), 0.01);
        EXPECT_EQ(row[3], c.coherence);
    }
}

TEST_F(TransferModels, OffsetDelayAndAveragingAreKeptWithinTheirLimits) {
    auto model = KORTTransferMeasWrapper::createWithFFTSize(8192);
    struct OffsetCase {
        double asked;
        double stored;
    };
    // Offsets are clamped to ±96 and a NaN becomes 0; values inside the range are kept as given.
    for (const OffsetCase& c : {OffsetCase{120.0, 96.0}, OffsetCase{-200.0, -96.0},
                                OffsetCase{std::nan(""), 0.0}, OffsetCase{6.5, 6.5}}) {
        model->setOffset(c.asked);
        EXPECT_EQ(model->offset(), c.stored) << c.asked;
    }
    // Shown delay = analyser delay - offset; the reference makes the shown delay 0.
    model->setDelayOffset(100);
    // Analyser delay = sourceDelay + delayOffset = 480 + 100 = 580. Taking the reference moves all
    // 580 into delayOffset.
    model->setSourceDelay(480);
    EXPECT_EQ(model->analyzer()->Delay(), 580);
    EXPECT_EQ(model->sourceDelay(), 480);
    model->setRefToDelayTime();
    EXPECT_EQ(model->sourceDelay(), 0);
    EXPECT_EQ(model->delayOffset(), 580);
    // Beyond the ring: clamped, never a stalled measurement.
    model->setDelayOffset(0);
    // Ten million samples exceeds the ring, so the analyser holds kMaximumDelay. A negative total
    // becomes 0.
    model->setSourceDelay(10'000'000);
    EXPECT_EQ(model->analyzer()->Delay(), KOTransferAnalyzer::kMaximumDelay);
    model->setSourceDelay(-50);
    EXPECT_EQ(model->analyzer()->Delay(), 0);

    // The default is 90 and the rate is clamped to 80…100, so 150 gives 100 and 10 gives 80.
    EXPECT_FLOAT_EQ(model->averagingRate(), 90.0f);
    model->setAveragingRate(150.0f);
    EXPECT_FLOAT_EQ(model->averagingRate(), 100.0f);
    model->setAveragingRate(10.0f);
    EXPECT_FLOAT_EQ(model->averagingRate(), 80.0f);

    // Sizes the analyser cannot compute are refused, the model keeps its own.
    for (std::uint32_t size : {4096u, 131072u, 10000u}) {
        model->setFFTSize(size);
        EXPECT_EQ(model->FFTSize(), 8192u) << size;
        EXPECT_EQ(model->transferResults()->magnitude()->Length(), 8192u) << size;
    }
}

TEST_F(TransferModels, SnapshotFreezesDecibelsAndFollowsARateChange) {
    auto live = measuredGain(0.5f);
    live->setSourceDelay(240);
    // The snapshot takes over the live title, the delay and the results, with magnitudes held in
    // decibels.
    auto snapshot = KOTransferSnapshot::createWithRealtime(*live);
    EXPECT_EQ(snapshot->title(), QStringLiteral("Snapshot of %1").arg(live->title()));
    EXPECT_EQ(snapshot->sourceDelay(), 240);
    EXPECT_NEAR(magnitudeAt(*snapshot, 100), -6.0206f, 1e-3f);
    EXPECT_TRUE(snapshot->transferResults()->magnitude()->IsDecibel());

    // A plateau around bin 400 (4687.5 Hz at 48 kHz) stays at its frequency at 96 kHz: bin 200.
    snapshot->sampleRateChanged(48000.0);
    {
        const std::lock_guard lock(snapshot->modelLock());
        for (std::uint32_t bin = 396; bin <= 404; ++bin)
            snapshot->transferResults()->magnitude()->Data()[bin] = 20.0f;
    }
    snapshot->sampleRateChanged(96000.0);
    EXPECT_NEAR(magnitudeAt(*snapshot, 200), 20.0f, 1e-3f);
    // At 96 kHz, bin 400 is a frequency outside the plateau, so it still shows the flat -6.02 dB.
    EXPECT_NEAR(magnitudeAt(*snapshot, 400), -6.0206f, 1e-3f);
    EXPECT_DOUBLE_EQ(snapshot->sampleRate(), 96000.0);
}

// A snapshot lies under the measurement that runs, whatever their order in the list: where the
// two curves meet, the live one is seen. Each is marked in the list by a dot of its own colour.
TEST_F(TransferModels, SnapshotsLieUnderTheLiveCurveAndAreMarkedInTheirOwnColour) {
    std::shared_ptr<KORTTransferMeasWrapper> live = measuredGain(0.5f); // -6 dB, as its snapshot
    std::shared_ptr<KOTransferSnapshot> snapshot = KOTransferSnapshot::createWithRealtime(*live);
    // Live is pure green and the snapshot translucent red, so the pixel test below can tell which
    // curve lies on top.
    live->setColor1(QColor(0, 255, 0));
    snapshot->setColor1(QColor::fromRgbF(1.0f, 0.0f, 0.0f, 0.8f));
    ASSERT_TRUE(snapshot->isFrozenCopy());
    ASSERT_FALSE(live->isFrozenCopy());

    for (const auto& model :
         std::vector<std::shared_ptr<KOTransferMeasurementWrapper>>{live, snapshot}) {
        // The centre of a 32×32 icon is its dot. Only rgb is compared, so the snapshot's 0.8 alpha
        // does not count.
        const QColor dot = model->icon().pixmap(32, 32).toImage().pixelColor(16, 16);
        const QColor colour = model->color1();
        EXPECT_EQ(dot.rgb(), colour.rgb()) << model->title().toStdString();
    }

    KOTransferView view(nullptr, 24000.0);
    view.resize(400, 200);
    view.awakeFromNib();
    view.show();
    const auto greenColumns = [&view](double decibels) {
        const QImage image = view.grab().toImage();
        const double span = KOTransferView::kUpperMag - KOTransferView::kLowerMag;
        // Maps a level to a pixel row linearly, with kLowerMag at the bottom edge and kUpperMag at
        // the top.
        const int row = int(image.height() * (1.0 - (decibels - KOTransferView::kLowerMag) / span));
        int green = 0;
        int columns = 0;
        // Scans the middle half of the columns. A column counts once if any pixel within 3 rows of
        // the level has green exceeding red by more than 100, which a red curve drawn over it
        // would prevent.
        for (int x = image.width() / 4; x < image.width() * 3 / 4; ++x, ++columns) {
            for (int y = row - 3; y <= row + 3; ++y) {
                const QColor seen = image.pixelColor(x, y);
                if (seen.green() - seen.red() > 100) {
                    ++green;
                    break;
                }
            }
        }
        return double(green) / double(columns);
    };
    // Both list orders are drawn, so the live curve must end up on top wherever the snapshot
    // stands in the list.
    for (const auto& models : {std::vector<std::shared_ptr<KOInstrumentWrapper>>{live, snapshot},
                               std::vector<std::shared_ptr<KOInstrumentWrapper>>{snapshot, live}}) {
        view.redrawTimer();
        ASSERT_TRUE(view.buildLayerWithTransferWrappers(models));
        view.redrawTimer();
        EXPECT_GT(greenColumns(-6.02), 0.9) << "the snapshot hides the live curve";
    }
}

TEST_F(TransferModels, AccumulatorAveragesInDecibelsAndGrowsToTheLargerSize) {
    auto quiet = measuredGain(0.1f, 16384); // -20 dB
    auto loud = measuredGain(1.0f, 16384);  //   0 dB
    auto large = measuredGain(1.0f, 65536); //   0 dB
    auto accu = KOTransferAccu::createWithFFTSize(32768);
    // Pushing the accumulator into itself is ignored and leaves the count at 0.
    accu->pushToAccu(*accu);
    EXPECT_EQ(accu->count(), 0u) << "the accumulator pushed into itself";

    accu->pushToAccu(*quiet);
    ASSERT_EQ(accu->FFTSize(), 32768u);
    // The 16384-point quiet curve is brought to 32768 points, and a flat -20 dB stays -20 dB at
    // bin 400.
    EXPECT_NEAR(magnitudeAt(*accu, 400), -20.0f, 1e-2f) << "interpolated up to 32768";
    accu->pushToAccu(*quiet);
    EXPECT_NEAR(magnitudeAt(*accu, 400), -20.0f, 1e-2f) << "the same twice is the same";
    accu->pushToAccu(*loud);
    // The mean of -20, -20 and 0 is -40/3 ≈ -13.33 dB.
    EXPECT_NEAR(magnitudeAt(*accu, 400), -40.0f / 3.0f, 1e-2f) << "a mean of decibels";
    // A 65536-point measurement grows the accumulator. The former bin 400 now sits at bin 800,
    // where the mean of -20, -20, 0 and 0 is -10 dB.
    accu->pushToAccu(*large);
    EXPECT_EQ(accu->FFTSize(), 65536u);
    EXPECT_EQ(accu->transferResults()->coherence()->Length(), 65536u);
    EXPECT_NEAR(magnitudeAt(*accu, 800), -10.0f, 2e-2f);
    EXPECT_EQ(accu->count(), 4u);
    // Reset clears the count and zeroes the magnitudes.
    accu->resetAspec();
    EXPECT_EQ(accu->count(), 0u);
    EXPECT_EQ(magnitudeAt(*accu, 800), 0.0f);

    // With no measurements, the average keeps the given title and all-zero magnitudes.
    const auto empty = KOTransferAverage::createWithMeasurements("Average 9", 32768, {});
    EXPECT_EQ(empty->count(), 0u);
    EXPECT_EQ(empty->title(), "Average 9");
    const auto results = valuesOf(*empty->transferResults()->magnitude());
    EXPECT_TRUE(std::all_of(results.begin(), results.end(), [](float v) { return v == 0.0f; }));
}

TEST_F(TransferModels, DifferenceSubtractsDecibelsAtTheLargerSizeAndCountsItsNames) {
    auto half = measuredGain(0.5f, 8192);
    auto full = measuredGain(1.0f, 16384);
    // The difference takes the larger size, 16384, and subtracts decibels: -6.02 - 0 = -6.02 at
    // bin 800.
    auto first = KOTransferDifference::createWithMeasurements(*half, *full);
    auto second = KOTransferDifference::createWithMeasurements(*half, *half);
    // Titles carry a running number that grows with each difference made. n is read back rather
    // than assumed because the count depends on differences made earlier.
    const int n = first->title().section(' ', 1).toInt();
    EXPECT_EQ(first->title(), QStringLiteral("Difference %1").arg(n));
    EXPECT_EQ(second->title(), QStringLiteral("Difference %1").arg(n + 1));
    EXPECT_EQ(first->FFTSize(), 16384u);
    EXPECT_NEAR(magnitudeAt(*first, 800), -6.0206f, 1e-2f);
    EXPECT_NEAR(magnitudeAt(*second, 100), 0.0f, 1e-5f);
    // A silent measurement against a live one: finite, at the floor's distance.
    auto silent = measuredGain(0.0f, 8192);
    auto floor = KOTransferDifference::createWithMeasurements(*silent, *half);
    const auto values = valuesOf(*floor->transferResults()->magnitude());
    EXPECT_TRUE(
        std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }));
}

// Every kind of measurement comes back from its archive exporting the same CSV, also under a
// decimal-comma locale.
TEST_F(TransferModels, ArchiveRoundTripsExportTheSameData) {
    auto live = measuredGain(0.5f);
    // Each setting is moved off its default, so a round trip that drops one shows up below.
    live->setOffset(3.0);
    live->setDelayOffset(12);
    live->setAveragingRate(85.0f);
    live->setWindowType(fourCC("blkm"));
    live->setDrawPhi(true);
    auto snapshot = KOTransferSnapshot::createWithRealtime(*live);
    auto accu = KOTransferAccu::createWithFFTSize(16384);
    // One push, so the accumulator's copy must report a count of 1.
    accu->pushToAccu(*snapshot);
    auto difference = KOTransferDifference::createWithMeasurements(*snapshot, *accu);
    // The decimal-comma locale checks that numbers survive archiving and export unchanged. If it
    // is not installed, the rest of the test is skipped.
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            GTEST_SKIP() << locale << " is not installed";
        for (KOTransferMeasurementWrapper* original :
             std::initializer_list<KOTransferMeasurementWrapper*>{snapshot.get(), accu.get(),
                                                                  difference.get()}) {
            SCOPED_TRACE(original->archiveClassName().toStdString());
            const auto copy = roundTrip<KOTransferMeasurementWrapper>(*original);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copy->archiveClassName(), original->archiveClassName());
            EXPECT_EQ(copy->title(), original->title());
            EXPECT_EQ(copy->FFTSize(), original->FFTSize());
            EXPECT_EQ(copy->sourceDelay(), original->sourceDelay());
            const QString exported = csvOf(*original);
            // More than 4000 lines shows the export holds real rows; the smallest here, at 8192
            // points, has 4096 bins.
            EXPECT_GT(exported.count('\n'), 4000);
            EXPECT_EQ(csvOf(*copy), exported);
        }
        const auto copy = roundTrip<KORTTransferMeasWrapper>(*live);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->FFTSize(), 8192u);
        EXPECT_EQ(copy->windowType(), fourCC("blkm"));
        EXPECT_FLOAT_EQ(copy->averagingRate(), 85.0f);
        EXPECT_EQ(copy->delayOffset(), 12);
        EXPECT_EQ(copy->offset(), 3.0);
        EXPECT_TRUE(copy->drawPhi());
        const auto accuCopy = roundTrip<KOTransferAccu>(*accu);
        ASSERT_NE(accuCopy, nullptr);
        EXPECT_EQ(accuCopy->count(), 1u);
    }
}

// Each case names the key to damage, its replacement value, and text that must appear in a
// captured log line.
struct Damage {
    const char* name;
    const char* key;
    QVariant value; // invalid: the key is removed
    const char* logged;
};

class DamagedTransferEntry : public ::testing::TestWithParam<Damage> {};

// A damaged entry restores what it can: a missing or wrongly sized buffer is silence of the
// measurement's size, an unusable rate the default; always with a log line.
TEST_P(DamagedTransferEntry, RestoresWithTheDefaultAndALogLine) {
    // Registered here too, because this suite does not use the TransferModels fixture.
    KOTransferMeasurementWrapper::registerArchiveClasses();
    const Damage& damage = GetParam();
    auto live = measuredGain(0.5f);
    std::unique_ptr<KOInstrumentWrapper> original;
    // Results keys are damaged in a snapshot's dictionary, and the other keys in the live model's.
    if (QString::fromLatin1(damage.key).startsWith("transRes"))
        original = KOTransferSnapshot::createWithRealtime(*live);
    else
        original = std::move(live);
    QVariantMap dictionary = KeyedArchiver::encodeToDictionary(*original);
    if (damage.value.isValid())
        dictionary.insert(QString::fromLatin1(damage.key), damage.value);
    else
        dictionary.remove(QString::fromLatin1(damage.key));

    koru::test::LogCapture log;
    const auto copy = decoded<KOTransferMeasurementWrapper>(dictionary);
    ASSERT_NE(copy, nullptr);
    EXPECT_GE(log.count(damage.logged), 1);
    const std::uint32_t size = copy->FFTSize();
    // A bad stored size may come back as 8192 or as 32768. Either way, the three result buffers
    // below must match it.
    EXPECT_TRUE(size == 8192u || size == 32768u) << size;
    const KOTransferResults& results = *copy->transferResults();
    EXPECT_EQ(results.magnitude()->Length(), size);
    EXPECT_EQ(results.phase()->Length(), size);
    EXPECT_EQ(results.coherence()->Length(), size);
    const QString csv = csvOf(*copy);
    EXPECT_FALSE(csv.contains("nan", Qt::CaseInsensitive));
    // Only a live model has an averaging rate, and a bad one must come back at 80 or above.
    if (auto* restored = dynamic_cast<KORTTransferMeasWrapper*>(copy.get())) {
        EXPECT_GE(restored->averagingRate(), 80.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedTransferEntry,
    ::testing::Values(
        Damage{"MissingMagnitude", "transResmag", QVariant(), "transResmag"},
        Damage{"ShortCoherence", "transRescoh", QVariant(QByteArray(4 * 100, '\0')), "transRescoh"},
        Damage{"OddFFTSize", "FFTInstrumentBase.FFTSize", QVariant(qint64(12345)), "12345"},
        Damage{"RateOutOfRange", "avgRate", QVariant(250.0), "averaging rate"},
        Damage{"RateNotANumber", "avgRate", QVariant(std::nan("")), "averaging rate"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
