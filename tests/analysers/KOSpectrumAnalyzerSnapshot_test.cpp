/*
 * Tests KOSpectrumAnalyzerSnapshot, the frozen copy that createWithWrapper takes of a live
 * KOSpectrumAnalyzerWrapper. The snapshot copies the three spectra and some of the settings, then
 * ignores later collections by the live model. measuredWrapper gives the snapshots a live model
 * whose average and peak hold real data, decodeSnapshot rebuilds a snapshot from an edited archive
 * dictionary, and expectSameSpectra compares all three spectra together with their decibel flags.
 * The tests cover copying while another thread collects, archive round trips under two locales,
 * the stored bin sample rate and its fallbacks, damaged spectra restored as silence, and a size
 * change that empties the buffers.
 */
#include "analysers/KOSpectrumAnalyzerSnapshot.h"

#include "SpectrumTestSupport.h"
#include "analysers/KOSpectrumAnalyzerWrapper.h"
#include "engine/KOFloatBuffer.h"
#include "engine/KOSpectrumAnalyzer.h"
#include "framework/KOFFTDrawingData.h"
#include "platform/fourcc/FourCC.h"
#include "shell/KODataExporter.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using koru::platform::fourCC;
using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;
using koru::test::OneChannelBlocks;

namespace {

// Copies Length() floats from Data() into a vector so whole spectra can be compared at once.
std::vector<float> valuesOf(const KOFloatBuffer& buffer) {
    return {buffer.Data(), buffer.Data() + buffer.Length()};
}

// A live model that has measured noise long enough for average and peak to differ from the
// instantaneous spectrum.
std::unique_ptr<KOSpectrumAnalyzerWrapper> measuredWrapper(std::uint32_t size = 8192) {
    auto wrapper = KOSpectrumAnalyzerWrapper::createWithFFTSize(size);
    // The frame count is 2·size plus eight hops of size/8, rounded down to a multiple of 1024,
    // plus one more 1024. For 8192 that is 24576 + 1024 = 25600 frames.
    const auto samples = koru::test::noise((2 * size + 8 * size / 8) / 1024 * 1024 + 1024, 0.5, 11);
    OneChannelBlocks blocks(samples);
    for (std::size_t i = 0; i < blocks.blockCount(); ++i) {
        wrapper->analyzer()->Process(blocks.block(i), OneChannelBlocks::kFrames);
        // Collecting after every block folds each new analysis into the average and peak before
        // the next block comes in.
        wrapper->collect();
    }
    return wrapper;
}

// Registers the archive classes first; otherwise the dictionary's class name has no factory and
// decoding yields nothing.
std::unique_ptr<KOSpectrumAnalyzerSnapshot> decodeSnapshot(const QVariantMap& dictionary) {
    KOSpectrumAnalyzerWrapper::registerArchiveClasses();
    QString error;
    auto object = KeyedUnarchiver::decodeFromDictionary(dictionary, &error);
    auto* snapshot = dynamic_cast<KOSpectrumAnalyzerSnapshot*>(object.get());
    EXPECT_NE(snapshot, nullptr) << error.toStdString();
    if (snapshot == nullptr)
        return nullptr;
    // The object is released from its base-typed owner before being rewrapped, so only the
    // returned pointer deletes it.
    object.release();
    return std::unique_ptr<KOSpectrumAnalyzerSnapshot>(snapshot);
}

// Takes copies under each model's own accessor, then compares values and decibel flags for
// instantaneous, peak and average.
void expectSameSpectra(KOSpectrumAnaWrapperBase& a, KOSpectrumAnaWrapperBase& b) {
    const auto x = a.copyOfSpectra();
    const auto y = b.copyOfSpectra();
    EXPECT_EQ(valuesOf(*x.instantaneous), valuesOf(*y.instantaneous));
    EXPECT_EQ(valuesOf(*x.peak), valuesOf(*y.peak));
    EXPECT_EQ(valuesOf(*x.average), valuesOf(*y.average));
    EXPECT_EQ(x.instantaneous->IsDecibel(), y.instantaneous->IsDecibel());
    EXPECT_EQ(x.peak->IsDecibel(), y.peak->IsDecibel());
    EXPECT_EQ(x.average->IsDecibel(), y.average->IsDecibel());
}

TEST(KOSpectrumAnalyzerSnapshot, FreezesTheLiveSpectraAndSettings) {
    auto wrapper = measuredWrapper();
    wrapper->setDrawPeak(false);
    wrapper->setOctaveMode(6);
    wrapper->setAccumulationMode(fourCC("pink"));
    // The live model is set to a rectangular window, yet the snapshot is expected below to report
    // hann, an input channel of -1 and not to be editable.
    wrapper->setWindowType(fourCC("rect"));
    const auto snapshot = KOSpectrumAnalyzerSnapshot::createWithWrapper(*wrapper);

    EXPECT_EQ(snapshot->title(), QStringLiteral("Snapshot ") + wrapper->title());
    EXPECT_TRUE(snapshot->notes().startsWith(
        QStringLiteral("Snapshot of %1, created ").arg(wrapper->title())))
        << snapshot->notes().toStdString();
    // Checks that the notes run on past the fixed text and the title, so something follows
    // "created ".
    EXPECT_GT(snapshot->notes().size(),
              QStringLiteral("Snapshot of , created ").size() + wrapper->title().size());
    EXPECT_EQ(snapshot->FFTSize(), 8192u);
    expectSameSpectra(*snapshot, *wrapper);
    EXPECT_FALSE(snapshot->drawPeak());
    EXPECT_TRUE(snapshot->drawAverage());
    EXPECT_EQ(snapshot->octaveMode(), 6);
    EXPECT_EQ(snapshot->accumulationMode(), fourCC("pink"));
    EXPECT_EQ(snapshot->windowType(), fourCC("hann"));
    EXPECT_EQ(snapshot->inputChannel(), -1);
    EXPECT_FALSE(snapshot->isEditable());
    EXPECT_TRUE(snapshot->shouldCollect());

    // The live model goes on; the snapshot does not follow.
    const auto frozen = snapshot->copyOfSpectra();
    // A paused live model still collects by folding its last spectrum again, so its peak moves
    // away from the frozen copy while the snapshot's collect leaves its own unchanged.
    wrapper->setPause(true);
    wrapper->collect();
    snapshot->collect();
    EXPECT_EQ(valuesOf(*snapshot->copyOfSpectra().peak), valuesOf(*frozen.peak));
    EXPECT_NE(valuesOf(*wrapper->copyOfSpectra().peak), valuesOf(*frozen.peak));
}

// A snapshot taken while the collector runs holds one collection's spectra, never a buffer half
// written. The peak is made the same in every bin: a loud impulse holds it at full scale (no
// fall), then silence leaves the analyser's spectrum at exactly zero, and the paused collector
// lets the peak fall by one step per collection, bit for bit alike in every bin. A copy taken in
// the middle of a collection would hold two different values.
TEST(KOSpectrumAnalyzerSnapshot, CopiesUnderTheLiveModelsLock) {
    // The largest size gives the longest buffers, so a copy taken without the lock would have the
    // most room to overlap a collection.
    constexpr std::uint32_t kSize = 65536;
    auto wrapper = KOSpectrumAnalyzerWrapper::createWithFFTSize(kSize);
    // With no fall the peak keeps the impulse's level until the pause below.
    wrapper->setPeakFallRate(0.0f);
    std::vector<float> samples(3 * kSize, 0.0f);
    // The only non-zero sample sits in the middle of 3·kSize silent samples.
    samples[3 * kSize / 2] = 1e5f;
    OneChannelBlocks blocks(samples);
    for (std::size_t i = 0; i < blocks.blockCount(); ++i) {
        wrapper->analyzer()->Process(blocks.block(i), OneChannelBlocks::kFrames);
        wrapper->collect();
    }
    // Bin 123 is a sample bin; its value of exactly 1.0 shows the peak was held at full scale.
    ASSERT_EQ(wrapper->copyOfSpectra().peak->Data()[123], 1.0f);
    wrapper->setPause(true);
    // Every paused collection from here on multiplies every bin by the same linear step, so an
    // untorn peak stays equal across bins.
    wrapper->setPeakFallRate(-0.01f);

    // These bounds limit the run time: the collector stops after 8000 collections and the main
    // loop after 200 snapshots.
    constexpr int kMostCollections = 8000;
    constexpr int kMostSnapshots = 200;
    std::atomic<bool> stop{false};
    std::atomic<int> collected{0};
    std::thread collector([&] {
        for (int i = 0; i < kMostCollections && !stop.load(); ++i) {
            wrapper->collect();
            collected.fetch_add(1);
        }
    });
    // Snapshots start only once the collector has started, so the two overlap.
    while (collected.load() == 0)
        std::this_thread::yield();
    int snapshots = 0;
    int torn = 0;
    float lastPeak = 1.0f;
    while (snapshots < kMostSnapshots && collected.load() < kMostCollections) {
        const auto snapshot = KOSpectrumAnalyzerSnapshot::createWithWrapper(*wrapper);
        ++snapshots;
        const auto spectra = snapshot->copyOfSpectra();
        const float* peak = spectra.peak->Data();
        // Only the first half of the buffer takes part in the count.
        const std::uint32_t bins = spectra.peak->Length() / 2;
        // Any bin that differs from bin 0 means the copy mixed two collections.
        if (std::count(peak, peak + bins, peak[0]) != std::ptrdiff_t(bins))
            ++torn;
        lastPeak = peak[0];
    }
    stop.store(true);
    collector.join();
    // A peak that fell shows the collector really ran while the snapshots were being taken.
    EXPECT_LT(lastPeak, 1.0f) << "the peak fell while the snapshots were taken";
    EXPECT_EQ(torn, 0) << "of " << snapshots << " snapshots, over " << collected.load()
                       << " collections";
}

TEST(KOSpectrumAnalyzerSnapshot, ArchiveRoundTripKeepsSpectraAndTheirFlags) {
    KOSpectrumAnalyzerWrapper::registerArchiveClasses();
    auto wrapper = measuredWrapper(16384);
    const auto measured = KOSpectrumAnalyzerSnapshot::createWithWrapper(*wrapper);
    // Just after a size change average and peak are already decibels: they must come back
    // flagged, so nothing converts them a second time.
    wrapper->setFFTSize(16384);
    const auto empty = KOSpectrumAnalyzerSnapshot::createWithWrapper(*wrapper);
    ASSERT_TRUE(empty->copyOfSpectra().average->IsDecibel());
    ASSERT_FALSE(measured->copyOfSpectra().average->IsDecibel());
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            GTEST_SKIP() << locale << " is not installed";
        // Each locale archives both snapshots: the one with linear measured spectra and the one
        // with empty decibel spectra.
        for (KOSpectrumAnalyzerSnapshot* original : {measured.get(), empty.get()}) {
            QString error;
            auto object =
                KeyedUnarchiver::unarchive(KeyedArchiver::archivedData(*original), &error);
            auto* copy = dynamic_cast<KOSpectrumAnalyzerSnapshot*>(object.get());
            ASSERT_NE(copy, nullptr) << error.toStdString();
            EXPECT_EQ(copy->title(), original->title());
            EXPECT_EQ(copy->notes(), original->notes());
            EXPECT_EQ(copy->FFTSize(), 16384u);
            expectSameSpectra(*copy, *original);
            // The traces draw the decoded buffers.
            const auto spectra = copy->copyOfSpectra();
            // Each trace's drawing buffer has to hold the decoded values, not stale or empty data.
            EXPECT_EQ(valuesOf(*copy->drawingData()->Buffer()), valuesOf(*spectra.instantaneous));
            EXPECT_EQ(valuesOf(*copy->avgDrawingData()->Buffer()), valuesOf(*spectra.average));
            EXPECT_EQ(valuesOf(*copy->peakDrawingData()->Buffer()), valuesOf(*spectra.peak));
        }
    }
}

// A snapshot keeps the rate its bins were taken at through a session, under a decimal-comma
// locale too; an older session without it (or with an unusable one) reads as taken at the
// engine's current rate.
TEST(KOSpectrumAnalyzerSnapshot, KeepsTheSampleRateItWasTakenAt) {
    KOSpectrumAnalyzerWrapper::registerArchiveClasses();
    auto wrapper = measuredWrapper(8192);
    const auto taken = KOSpectrumAnalyzerSnapshot::createWithWrapper(*wrapper);
    const double engineRate = taken->binSampleRate();
    ASSERT_GT(engineRate, 0.0);
    ASSERT_TRUE(taken->isFrozenCopy());
    ASSERT_FALSE(wrapper->isFrozenCopy());
    // A live model reports 0, while the frozen copy keeps a positive rate.
    EXPECT_EQ(wrapper->binSampleRate(), 0.0) << "a live spectrum follows the engine";

    const QString rateKey = QString::fromLatin1(KOSpectrumAnalyzerSnapshot::kSampleRateKey);
    // The taken rate is stored under kSampleRateKey. Replacing it with 96000 gives a snapshot
    // taken at some other rate.
    QVariantMap at96k = KeyedArchiver::encodeToDictionary(*taken);
    ASSERT_EQ(at96k.value(rateKey).toDouble(), engineRate);
    at96k.insert(rateKey, 96000.0);
    const auto foreign = decodeSnapshot(at96k);
    ASSERT_NE(foreign, nullptr);
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            GTEST_SKIP() << locale << " is not installed";
        QString error;
        auto object = KeyedUnarchiver::unarchive(KeyedArchiver::archivedData(*foreign), &error);
        auto* copy = dynamic_cast<KOSpectrumAnalyzerSnapshot*>(object.get());
        ASSERT_NE(copy, nullptr) << error.toStdString();
        EXPECT_EQ(copy->binSampleRate(), 96000.0);
        expectSameSpectra(*copy, *foreign);
    }

    // Its export lists its own frequencies, whatever the rate of the window showing it.
    koru::test::RecordingFFTDelegate delegate; // 48 kHz
    foreign->setDelegate(&delegate);
    // The aliasing constructor with an empty owner makes a non-owning pointer; foreign stays owned
    // by its unique_ptr.
    KODataExporter exporter(
        std::shared_ptr<KODataExporting>(std::shared_ptr<void>(), foreign.get()));
    ASSERT_TRUE(foreign->prepareDataForExporting(exporter));
    std::vector<double> frequencies;
    foreign->enumerateRows([&frequencies](const koru::ExportRow& row) {
        frequencies.push_back(std::get<double>(row[QStringLiteral("f")]));
        return true;
    });
    foreign->exportFinished(exporter);
    foreign->setDelegate(nullptr);
    // An 8192-point snapshot exports 8192 / 2 = 4096 rows.
    ASSERT_EQ(frequencies.size(), 4096u);
    // Row 1 is one bin width at the stored rate, 96000 / 8192 = 11.71875 Hz, not the delegate's
    // 48000 / 8192 = 5.859375 Hz.
    EXPECT_EQ(frequencies[1], 96000.0 / 8192.0);

    // Cases: a removed key, a negative rate, NaN and a string. Each one must fall back to the
    // engine's rate.
    for (const QVariant& old : {QVariant(), QVariant(-48000.0), QVariant(std::nan("")),
                                QVariant(QStringLiteral("fast"))}) {
        SCOPED_TRACE(old.toString().toStdString());
        QVariantMap dictionary = at96k;
        if (old.isValid())
            dictionary.insert(rateKey, old);
        else
            dictionary.remove(rateKey);
        const auto restored = decodeSnapshot(dictionary);
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(restored->binSampleRate(), engineRate);
    }
}

struct SnapshotDamage {
    const char* name;
    const char* key;
    // This field is documented at its declaration.
    QVariant value; // invalid: the key is removed
};

class DamagedSnapshot : public ::testing::TestWithParam<SnapshotDamage> {};

// A missing or wrongly sized spectrum restores as silence of the snapshot's size (with a log
// line); the other two keep their values.
TEST_P(DamagedSnapshot, RestoresTheRestAndSilencesTheDamagedSpectrum) {
    auto wrapper = measuredWrapper();
    const auto original = KOSpectrumAnalyzerSnapshot::createWithWrapper(*wrapper);
    QVariantMap dictionary = KeyedArchiver::encodeToDictionary(*original);
    // The key here is the archive key of the damaged entry, and it also names which spectrum
    // should come back silent.
    const QString key = QString::fromLatin1(GetParam().key);
    if (GetParam().value.isValid())
        dictionary.insert(key, GetParam().value);
    else
        dictionary.remove(key);

    koru::test::LogCapture log;
    const auto copy = decodeSnapshot(dictionary);
    ASSERT_NE(copy, nullptr);
    // Decoding logs exactly one line, and it names the damaged key.
    EXPECT_EQ(log.count(key.toStdString()), 1);
    const auto ours = copy->copyOfSpectra();
    const auto theirs = original->copyOfSpectra();
    // Each archive key is paired with the decoded and original buffers of that spectrum, so the
    // loop knows which one to expect silent.
    const std::pair<const char*, std::pair<KOFloatBuffer*, KOFloatBuffer*>> buffers[] = {
        {KOSpectrumAnalyzerSnapshot::kInstantaneousKey,
         {ours.instantaneous.get(), theirs.instantaneous.get()}},
        {KOSpectrumAnalyzerSnapshot::kAverageKey, {ours.average.get(), theirs.average.get()}},
        {KOSpectrumAnalyzerSnapshot::kPeakKey, {ours.peak.get(), theirs.peak.get()}}};
    for (const auto& [name, pair] : buffers) {
        // Even the damaged spectrum comes back at the snapshot's 8192 points.
        ASSERT_EQ(pair.first->Length(), 8192u) << name;
        if (key == QLatin1String(name))
            EXPECT_EQ(valuesOf(*pair.first), std::vector<float>(8192, 0.0f)) << name;
        else
            EXPECT_EQ(valuesOf(*pair.first), valuesOf(*pair.second)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedSnapshot,
    ::testing::Values(SnapshotDamage{"MissingAverage", "avg.fftsnapshot", QVariant()},
                      SnapshotDamage{"ShortPeak", "peak.fftsnapshot",
                                     QVariant(QByteArray(4 * 4096, '\0'))},
                      SnapshotDamage{"InstantaneousNotData", "inst.fftsnapshot",
                                     QVariant(QStringLiteral("garbage"))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KOSpectrumAnalyzerSnapshot, ANewSizeEmptiesItsSpectra) {
    auto wrapper = measuredWrapper();
    const auto snapshot = KOSpectrumAnalyzerSnapshot::createWithWrapper(*wrapper);
    // The new size drops the frozen data. The instantaneous spectrum becomes linear zeros, and the
    // peak becomes the -144 floor with its decibel flag set.
    snapshot->setFFTSize(32768);
    const auto spectra = snapshot->copyOfSpectra();
    EXPECT_EQ(spectra.instantaneous->Length(), 32768u);
    EXPECT_EQ(valuesOf(*spectra.instantaneous), std::vector<float>(32768, 0.0f));
    EXPECT_EQ(valuesOf(*spectra.peak), std::vector<float>(32768, -144.0f));
    EXPECT_TRUE(spectra.peak->IsDecibel());
    // The drawing data is resized along with the spectra.
    EXPECT_EQ(snapshot->peakDrawingData()->Buffer()->Length(), 32768u);
}

} // namespace
