#include "AnalyserTestSupport.h"

#include "analysers/KODelayFinderData.h"
#include "analysers/KODelayFinderResults.h"
#include "analysers/KODelayFinderRun.h"
#include "analysers/KOTransferMeasurementWrapper.h"
#include "analysers/ui/KODelayFinderController.h"
#include "analysers/ui/KOTransferController.h"
#include "engine/KOAudioDevice.h"
#include "engine/KODataCollectorThread.h"
#include "engine/KODelayFinder.h"
#include "engine/KOTransferAnalyzer.h"
#include "engine/SDFloatVector.h"
#include "framework/KeyboardModifierSource.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/plist/PropertyList.h"
#include "shell/KOPreferences.h"
#include "support/ProgramAudioDevice.h"
#include "utility/KODistanceFormatter.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <vector>

using koru::platform::KeyedUnarchiver;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;
using koru::platform::VirtualSignal;
using koru::test::SineInput;

namespace {

constexpr std::uint32_t kBufferFrames = 1024;
constexpr std::uint64_t kFirstDelay = 479;
constexpr std::uint64_t kSecondDelay = 4801;
constexpr qint64 kUnrelatedChannel = 3;
constexpr qint64 kSineChannel = 4;
constexpr qint64 kDelayedSineChannel = 5;

// The same white noise three times: as it is on channel 0, kFirstDelay samples later on channel
// 1, kSecondDelay samples later on channel 2; channel 3 carries a noise of its own, unrelated to
// the others. Channel 4 carries a 1 kHz sine, channel 5 the same kFirstDelay samples later.
// Pumped by hand, one buffer per collector pass.
class DelayedNoise {
public:
    static DelayedNoise& shared() {
        static auto* input = new DelayedNoise;
        return *input;
    }

    void use() {
        KOAudioDevice& device = koru::test::programAudioDevice();
        device.setAudioObjectID(mDevice);
        device.start();
        ASSERT_TRUE(device.isRunning()) << device.lastDeviceFailure().toStdString();
    }

    void pump(std::uint32_t buffers) {
        auto& collector = KODataCollectorThread::sharedCollectorThread();
        for (std::uint32_t i = 0; i < buffers; ++i) {
            const std::uint64_t before = collector.passCount();
            ASSERT_TRUE(
                koru::test::programAudioDevice().deviceRegistry().virtualInput(mDevice)->pump(
                    kBufferFrames));
            ASSERT_TRUE(koru::test::spinUntil([&] {
                return collector.passCount() > before && collector.isIdle();
            })) << "the collector never finished its pass";
        }
    }

private:
    DelayedNoise() {
        koru::platform::VirtualInputConfig config;
        config.name = QStringLiteral("Delayed Noise");
        config.channels = 6;
        config.sampleRate = 48000.0;
        const VirtualSignal noise = VirtualSignal::noise(0.5f, 23);
        const VirtualSignal sine = VirtualSignal::sine(1000.0, 0.5f);
        config.channelSignals = {noise,
                                 noise.delayedBy(kFirstDelay),
                                 noise.delayedBy(kSecondDelay),
                                 VirtualSignal::noise(0.5f, 71),
                                 sine,
                                 sine.delayedBy(kFirstDelay)};
        config.manual = true;
        mDevice = koru::test::programAudioDevice().deviceRegistry().addVirtualInput(config);
    }
    std::uint32_t mDevice = 0;
};

// Enough buffers for the trigger and one frame pair of the delay finder.
constexpr std::uint32_t kRunBuffers = KODelayFinder::kDefaultFFTSize / kBufferFrames + 2;

class TransferDelayFinder : public ::testing::Test {
protected:
    void SetUp() override {
        SineInput::shared();
        mPreviousDevice = koru::test::programAudioDevice().audioObjectID();
        KORTTransferMeasWrapper::setDelayFinderStartsItself(false);
        // The reports below give distances in meter.
        mPreviousUnit = KODistanceFormatter::sharedDistanceFormatter().unit();
        KODistanceFormatter::sharedDistanceFormatter().setUnit(KODistanceFormatter::Meter);
        KORTTransferMeasWrapper::setDelayFinderNotifier(
            [this](const QString& text) { notifications.push_back(text); });
        DelayedNoise::shared().use();
    }
    void TearDown() override {
        KORTTransferMeasWrapper::setDelayFinderNotifier({});
        KORTTransferMeasWrapper::setDelayFinderStartsItself(true);
        KODistanceFormatter::sharedDistanceFormatter().setUnit(mPreviousUnit);
        // The other tests of this program hear the sine input.
        KOAudioDevice& device = koru::test::programAudioDevice();
        device.setAudioObjectID(mPreviousDevice);
        device.start();
    }

    std::unique_ptr<KOTransferController> make(const QVariantMap* dictionary = nullptr) {
        return KOInstrumentController::create<KOTransferController>(KOTransferController::kNibName,
                                                                    dictionary, &delegate);
    }
    std::unique_ptr<KOTransferController> restore(const QVariantMap& dictionary) {
        auto restored = koru::test::analyserRegistry().createFromDictionary(dictionary, &delegate);
        auto* window = dynamic_cast<KOTransferController*>(restored.get());
        EXPECT_NE(window, nullptr);
        if (!window)
            return nullptr;
        restored.release();
        return std::unique_ptr<KOTransferController>(window);
    }
    static std::shared_ptr<KORTTransferMeasWrapper> live(const KOTransferController& window,
                                                         int row) {
        return std::dynamic_pointer_cast<KORTTransferMeasWrapper>(window.instrumentAt(row));
    }
    // One delay measurement from request to result, as the window's collection delivers it.
    static void runDelayFinder(KORTTransferMeasWrapper& measurement) {
        const KODelayFinderResults& results = measurement.delayFinderResults();
        // The newest result, not the count: a full list drops its oldest.
        const auto newest = [&results] { return results.at(results.count() - 1); };
        const auto before = newest();
        measurement.computeDelayWithCompletionBlock({});
        DelayedNoise::shared().pump(kRunBuffers);
        ASSERT_TRUE(koru::test::spinUntil([&] { return newest() && newest() != before; }))
            << "no result arrived";
    }

    koru::test::QuietDelegate delegate;
    std::vector<QString> notifications;
    std::uint32_t mPreviousDevice = 0;
    std::uint32_t mPreviousUnit = KODistanceFormatter::Meter;
};

// The finder of a live measurement hears the device like its analyser: the measured delay
// becomes the analyser's total delay to the sample, the shown delay counts from the offset. A
// response that leads its source cannot be compensated: that result is listed and reported as a
// negative delay, the delay stays; so does it when the channels are unrelated.
TEST_F(TransferDelayFinder, AFinishedRunSetsTheMeasuredDelayToTheSample) {
    struct Case {
        const char* name;
        qint64 source;
        qint64 response;
        qint64 offset;
        std::int64_t peak; // of the result's impulse response
        qint64 total;      // the analyser's delay afterwards
        bool applied;
        QString report; // of the run; the readout of the found delay when empty
    };
    const std::int64_t n = KODelayFinder::kDefaultFFTSize;
    const Case cases[] = {
        {"479 samples", 0, 1, 0, 479, 479, true, {}},
        {"4801 samples from an offset of 1000", 0, 2, 1000, 4801, 4801, true, {}},
        {"between two delayed channels", 1, 2, 0, 4322, 4322, true, {}},
        {"leading response", 1, 0, 0, n - 479, 250, false,
         QStringLiteral("-479 smp / -10.0 msec / -3.42 m (response ahead of the source, not "
                        "applied)")},
        {"unrelated channels", 0, kUnrelatedChannel, 0, -1, 250, false,
         QStringLiteral("no usable delay found: no peak stands out, the channels seem unrelated; "
                        "check that the response channel picks up the source")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notifications.clear();
        auto window = make();
        const auto measurement = live(*window, 0);
        measurement->setSourceChannel(c.source);
        measurement->setResponseChannel(c.response);
        measurement->setDelayOffset(c.offset);
        measurement->setSourceDelay(250 - c.offset);
        ASSERT_EQ(measurement->analyzer()->Delay(), 250);
        EXPECT_EQ(measurement->delayFinderStatus(), QString());
        EXPECT_TRUE(measurement->canStartDelayFinder());

        std::vector<std::shared_ptr<KODelayFinderData>> completed;
        int ignoredCalls = 0;
        measurement->computeDelayWithCompletionBlock(
            [&](KODelayFinderMeasurement& which, const std::shared_ptr<KODelayFinderData>& data) {
                EXPECT_EQ(&which, static_cast<KODelayFinderMeasurement*>(measurement.get()));
                completed.push_back(data);
            });
        EXPECT_EQ(measurement->delayFinderStatus(), QStringLiteral("Waiting for Signal"));
        EXPECT_FALSE(measurement->canStartDelayFinder());
        EXPECT_EQ(measurement->sourceDelay(), 0) << "nothing to show while measuring";
        measurement->computeDelayWithCompletionBlock(
            [&](KODelayFinderMeasurement&, const std::shared_ptr<KODelayFinderData>&) {
                ++ignoredCalls;
            });

        DelayedNoise::shared().pump(c.response == 2 ? 6 : 1);
        EXPECT_EQ(measurement->delayFinderStatus(), QStringLiteral("Recording"));
        DelayedNoise::shared().pump(kRunBuffers);
        ASSERT_TRUE(koru::test::spinUntil([&] { return !completed.empty(); }));

        KODelayFinderResults& results = measurement->delayFinderResults();
        ASSERT_EQ(results.count(), 1);
        EXPECT_EQ(results.at(0), completed[0]);
        EXPECT_EQ(results.at(0)->name(), measurement->title() + " - 1");
        if (c.peak >= 0) {
            EXPECT_EQ(results.at(0)->findPeakPosition(), c.peak);
        }
        EXPECT_EQ(measurement->analyzer()->Delay(), c.total);
        EXPECT_EQ(measurement->sourceDelay(), c.total - c.offset);
        EXPECT_EQ(measurement->delayFinderStatus(), QString());
        EXPECT_TRUE(measurement->canStartDelayFinder());
        EXPECT_EQ(measurement->refusedDelayResults(), c.applied ? 0 : 1);
        const QString report = c.applied ? KODelayFinderRun::delayReadout(c.total) : c.report;
        EXPECT_EQ(measurement->delayFinderReport(), report);
        const QString told = c.applied ? measurement->sourceDelayString() : report;
        EXPECT_EQ(notifications, std::vector<QString>{measurement->title() + ": " + told});
        EXPECT_EQ(ignoredCalls, 0) << "a request while one runs is dropped with its completion";

        // The next run has its own completion: the first one is not called again.
        ASSERT_NO_FATAL_FAILURE(runDelayFinder(*measurement));
        EXPECT_EQ(completed.size(), 1u);
        EXPECT_EQ(results.at(1)->name(), measurement->title() + " - 2");
        EXPECT_EQ(measurement->analyzer()->Delay(), c.total);
    }
}

// A frame pair never joins two streams: when the device starts again part-way through a
// recording, the finder records its pair again from the new stream's first frames, and finds the
// delay from them alone.
TEST_F(TransferDelayFinder, ARecordingCutByANewStreamStartsOver) {
    auto window = make();
    const auto measurement = live(*window, 0);
    measurement->setSourceChannel(0);
    measurement->setResponseChannel(1);
    std::vector<std::shared_ptr<KODelayFinderData>> completed;
    measurement->computeDelayWithCompletionBlock(
        [&](KODelayFinderMeasurement&, const std::shared_ptr<KODelayFinderData>& data) {
            completed.push_back(data);
        });
    DelayedNoise::shared().pump(4);
    ASSERT_EQ(measurement->delayFinderStatus(), QStringLiteral("Recording"));

    koru::test::programAudioDevice().stop();
    DelayedNoise::shared().use();
    const std::uint32_t pairBuffers = KODelayFinder::kDefaultFFTSize / kBufferFrames;
    DelayedNoise::shared().pump(pairBuffers - 4);
    QCoreApplication::processEvents();
    EXPECT_TRUE(completed.empty()) << "a pair made of both streams was measured";
    EXPECT_EQ(measurement->delayFinderStatus(), QStringLiteral("Recording"));

    DelayedNoise::shared().pump(4);
    ASSERT_TRUE(koru::test::spinUntil([&] { return !completed.empty(); }));
    EXPECT_EQ(completed[0]->findPeakPosition(), std::int64_t(kFirstDelay));
}

// The results travel with the measurement in a session, also under a decimal-comma locale (the
// applied delay travels too, tested below).
TEST_F(TransferDelayFinder, TheResultsListIsSavedAndRestoredWithTheMeasurement) {
    auto original = make();
    const auto measurement = live(*original, 0);
    measurement->setSourceChannel(0);
    measurement->setResponseChannel(1);
    ASSERT_NO_FATAL_FAILURE(runDelayFinder(*measurement));
    measurement->setResponseChannel(2);
    ASSERT_NO_FATAL_FAILURE(runDelayFinder(*measurement));
    measurement->setDelayOffset(100);
    const KODelayFinderResults& saved = measurement->delayFinderResults();
    ASSERT_EQ(saved.count(), 2);

    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            GTEST_SKIP() << locale << " is not installed";
        auto restored = restore(original->dictionaryRepresentation());
        ASSERT_NE(restored, nullptr);
        const auto again = live(*restored, 0);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->delayOffset(), 100);
        KODelayFinderResults& results = again->delayFinderResults();
        ASSERT_EQ(results.count(), 2);
        for (int row = 0; row < 2; ++row) {
            SCOPED_TRACE(row);
            EXPECT_EQ(results.at(row)->name(), saved.at(row)->name());
            EXPECT_EQ(results.at(row)->timeStamp(), saved.at(row)->timeStamp());
            const auto& expected = *saved.at(row)->impulseResponse();
            const auto& samples = *results.at(row)->impulseResponse();
            ASSERT_EQ(samples.length(), expected.length());
            EXPECT_TRUE(
                std::equal(samples.data(), samples.data() + samples.length(), expected.data()));
        }
        EXPECT_EQ(results.at(0)->findPeakPosition(), kFirstDelay);
        EXPECT_EQ(results.at(1)->findPeakPosition(), kSecondDelay);
    }
}

// A copy of a session without one key anywhere in it, also in the archives it holds: the form
// of an older version.
QVariant withoutKey(const QVariant& value, const QString& key) {
    if (value.typeId() == QMetaType::QByteArray) {
        const auto archive = PropertyList::parse(value.toByteArray());
        if (!archive.ok())
            return value;
        return PropertyList::serialize(withoutKey(archive.value, key), PlistFormat::Binary);
    }
    if (value.typeId() == QMetaType::QVariantMap) {
        QVariantMap map = value.toMap();
        map.remove(key);
        for (auto it = map.begin(); it != map.end(); ++it)
            *it = withoutKey(*it, key);
        return map;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        QVariantList list = value.toList();
        for (QVariant& entry : list)
            entry = withoutKey(entry, key);
        return list;
    }
    return value;
}

// The delay applied to a live measurement is saved with it and stands when the session file is
// read back, also under a decimal-comma locale: the window shows it and no finder starts by
// itself to hide it. A session of an older version, without it, restores as before: no delay,
// and the finder measures it.
TEST_F(TransferDelayFinder, TheAppliedDelayIsKeptWithTheSession) {
    KORTTransferMeasWrapper::setDelayFinderStartsItself(true);
    auto original = make();
    const auto measurement = live(*original, 0);
    measurement->setSourceChannel(0);
    measurement->setResponseChannel(1);
    measurement->setDelayOffset(100);
    measurement->setSourceDelay(qint64(kSecondDelay) - 100);
    ASSERT_EQ(measurement->sourceDelay(), qint64(kSecondDelay) - 100);
    const QString path = QDir(koru::test::testRoot()).filePath("transfer-delay.plist");

    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            GTEST_SKIP() << locale << " is not installed";
        ASSERT_TRUE(
            PropertyList::write(path, original->dictionaryRepresentation(), PlistFormat::Xml));
        const auto read = PropertyList::read(path);
        ASSERT_TRUE(read.ok()) << read.error.toStdString();
        const struct {
            const char* name;
            QVariantMap session;
            qint64 shown;
            bool finderWaits;
        } cases[] = {
            {"saved now", read.value.toMap(), qint64(kSecondDelay) - 100, false},
            {"older version",
             withoutKey(read.value, QString::fromLatin1(KORTTransferMeasWrapper::kAppliedDelayKey))
                 .toMap(),
             -100, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(locale) + ", " + c.name);
            auto restored = restore(c.session);
            ASSERT_NE(restored, nullptr);
            const auto again = live(*restored, 0);
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(again->delayOffset(), 100);
            EXPECT_EQ(again->sourceDelay(), c.shown);
            EXPECT_EQ(restored->delayField()->text(), again->sourceDelayString());
            EXPECT_EQ(again->delayFinderStartTimer()->isActive(), c.finderWaits);
        }
    }
}

// Each result holds a whole impulse response: a session restored 30 times and asked for a delay
// at every start keeps the newest 16 results, numbered on, the older ones with their delay but
// without their samples, so the session stays under a fixed size (16 whole results would be
// more than four times as much).
TEST_F(TransferDelayFinder, ASessionRestoredThirtyTimesStaysBounded) {
    const auto sessionSize = [](const KOTransferController& window) {
        return PropertyList::serialize(window.dictionaryRepresentation(), PlistFormat::Xml).size();
    };
    auto window = make();
    live(*window, 0)->setSourceChannel(0);
    live(*window, 0)->setResponseChannel(1);
    const qsizetype empty = sessionSize(*window);
    qsizetype perResult = 0;
    for (int start = 1; start <= 30; ++start) {
        SCOPED_TRACE(start);
        auto restored = restore(window->dictionaryRepresentation());
        ASSERT_NE(restored, nullptr);
        window = std::move(restored);
        ASSERT_NO_FATAL_FAILURE(runDelayFinder(*live(*window, 0)));
        if (start == 1)
            perResult = sessionSize(*window) - empty;
    }
    const KODelayFinderResults& results = live(*window, 0)->delayFinderResults();
    ASSERT_EQ(results.count(), KODelayFinderResults::kMaximumResults);
    const QString title = live(*window, 0)->title();
    EXPECT_EQ(results.at(0)->name(), title + " - 15");
    EXPECT_EQ(results.at(15)->name(), title + " - 30");
    EXPECT_EQ(results.at(15)->findPeakPosition(), kFirstDelay);
    EXPECT_EQ(results.at(0)->findPeakPosition(), kFirstDelay);
    EXPECT_FALSE(results.at(0)->hasImpulseResponse());
    EXPECT_TRUE(results.at(15)->hasImpulseResponse());
    // A whole result is about 350 kB in this form (262 kB of samples as text).
    EXPECT_GT(perResult, 300'000);
    constexpr qsizetype kSessionLimit = 1'500'000;
    EXPECT_LT(sessionSize(*window), kSessionLimit);
}

// What a start does with the program's timer: a finder started by itself, if any, runs to its
// result on the running engine (each result is told in `told`). False when none started.
bool letTheStartTimerFire(KORTTransferMeasWrapper& measurement, const std::vector<QString>& told) {
    if (!measurement.delayFinderStartTimer()->isActive())
        return false;
    const std::size_t before = told.size();
    measurement.invokeDelayFinderFromTimer();
    DelayedNoise::shared().pump(kRunBuffers);
    EXPECT_TRUE(koru::test::spinUntil([&] { return told.size() > before; })) << "no result arrived";
    return true;
}

std::vector<std::shared_ptr<KODelayFinderData>> listed(KORTTransferMeasWrapper& measurement) {
    return measurement.delayFinderResults().results();
}

// A binary list may store equal values once or twice (the library's choice depends on where they
// lie in memory), so its length does not tell growth; the tree spelled out as XML, with the
// archives nested in it read as well, does.
QVariant spelledOut(const QVariant& value) {
    if (value.typeId() == QMetaType::QByteArray && value.toByteArray().startsWith("bplist")) {
        const auto nested = PropertyList::parse(value.toByteArray());
        return nested.ok() ? spelledOut(nested.value) : value;
    }
    if (value.typeId() == QMetaType::QVariantMap) {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = spelledOut(it.value());
        return map;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        QVariantList list = value.toList();
        for (QVariant& each : list)
            each = spelledOut(each);
        return list;
    }
    return value;
}

qsizetype spelledOutSize(const QByteArray& binarySession) {
    const auto read = PropertyList::parse(binarySession);
    EXPECT_TRUE(read.ok()) << read.error.toStdString();
    return PropertyList::serialize(spelledOut(read.value), PlistFormat::Xml).size();
}

// Started 30 times as the program starts (the session it saved read back, the engine running,
// the finder left to start by itself), a measurement that kept its delay searches no more: the
// session keeps its size and the results list its results, the user's own among them. So also
// when the kept delay is none, as after a search refused for a sine through the loop.
TEST_F(TransferDelayFinder, ThirtyStartsKeepTheSessionAndItsResults) {
    KORTTransferMeasWrapper::setDelayFinderStartsItself(true);
    const struct {
        const char* what;
        qint64 source;
        qint64 response;
        qint64 delay;
    } cases[] = {
        {"a loop's delay found", 0, 1, qint64(kFirstDelay)},
        {"a sine refused, no delay", kSineChannel, kDelayedSineChannel, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto window = make();
        const auto measurement = live(*window, 0);
        measurement->setSourceChannel(c.source);
        measurement->setResponseChannel(c.response);
        // The search a new measurement starts by itself, then one the user asks for.
        ASSERT_TRUE(letTheStartTimerFire(*measurement, notifications));
        ASSERT_NO_FATAL_FAILURE(runDelayFinder(*measurement));
        ASSERT_EQ(measurement->analyzer()->Delay(), c.delay);
        const auto results = listed(*measurement);
        ASSERT_EQ(results.size(), 2u);

        QByteArray session =
            PropertyList::serialize(window->dictionaryRepresentation(), PlistFormat::Binary);
        for (int start = 1; start <= 30; ++start) {
            SCOPED_TRACE(start);
            const auto read = PropertyList::parse(session);
            ASSERT_TRUE(read.ok()) << read.error.toStdString();
            auto restored = restore(read.value.toMap());
            ASSERT_NE(restored, nullptr);
            window = std::move(restored);
            const auto again = live(*window, 0);
            ASSERT_NE(again, nullptr);
            EXPECT_FALSE(letTheStartTimerFire(*again, notifications)) << "a start searched again";
            DelayedNoise::shared().pump(2);
            EXPECT_EQ(again->analyzer()->Delay(), c.delay);
            const auto now = listed(*again);
            ASSERT_EQ(now.size(), results.size());
            for (std::size_t row = 0; row < now.size(); ++row) {
                EXPECT_EQ(now[row]->name(), results[row]->name());
                EXPECT_EQ(now[row]->timeStamp(), results[row]->timeStamp());
            }
            const QByteArray saved =
                PropertyList::serialize(window->dictionaryRepresentation(), PlistFormat::Binary);
            ASSERT_EQ(spelledOutSize(saved), spelledOutSize(session));
            session = saved;
        }
    }
}

// A search nobody asked for (after a channel change) is listed while there is room; once the list
// is full it is applied and reported but pushes no listed result out. A search the user asks for
// still takes the oldest one's place.
TEST_F(TransferDelayFinder, AnUnaskedSearchNeverPushesOutAListedResult) {
    auto window = make();
    const auto measurement = live(*window, 0);
    measurement->setSourceChannel(0);
    measurement->setResponseChannel(1);
    for (int run = 1; run < KODelayFinderResults::kMaximumResults; ++run)
        ASSERT_NO_FATAL_FAILURE(runDelayFinder(*measurement));
    const auto search = [&] {
        KORTTransferMeasWrapper::setDelayFinderStartsItself(true);
        measurement->setResponseChannel(measurement->responseChannel() == 1 ? 2 : 1);
        KORTTransferMeasWrapper::setDelayFinderStartsItself(false);
        ASSERT_TRUE(letTheStartTimerFire(*measurement, notifications));
    };
    ASSERT_NO_FATAL_FAILURE(search());
    const auto full = listed(*measurement);
    ASSERT_EQ(full.size(), std::size_t(KODelayFinderResults::kMaximumResults));
    EXPECT_EQ(full.back()->findPeakPosition(), std::int64_t(kSecondDelay));

    ASSERT_NO_FATAL_FAILURE(search());
    EXPECT_EQ(listed(*measurement), full);
    EXPECT_EQ(measurement->analyzer()->Delay(), qint64(kFirstDelay)) << "applied all the same";
    EXPECT_EQ(notifications.back(), measurement->title() + ": " + measurement->sourceDelayString());

    ASSERT_NO_FATAL_FAILURE(runDelayFinder(*measurement));
    const auto asked = listed(*measurement);
    ASSERT_EQ(asked.size(), full.size());
    EXPECT_EQ(asked.front(), full[1]);
    EXPECT_NE(asked.back(), full.back());
}

// "Delay" opens the selected live measurement's delay-finder window, one per measurement and
// kept; the window works on that measurement; it closes when the measurement leaves the list.
TEST_F(TransferDelayFinder, TheDelayButtonOpensTheWindowOfTheSelectedMeasurement) {
    auto window = make();
    QMainWindow* shown = window->instrumentWindow();
    shown->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
    const auto measurement = live(*window, 0);
    measurement->setSourceChannel(0);
    measurement->setResponseChannel(1);
    ASSERT_NO_FATAL_FAILURE(runDelayFinder(*measurement));

    QPushButton* button = window->delayFinderButton();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Delay");
    QTest::mouseClick(button, Qt::LeftButton);
    KODelayFinderController* finder = window->delayFinderForWrapper(measurement.get());
    ASSERT_NE(finder, nullptr);
    ASSERT_TRUE(finder->window()->isVisible());
    EXPECT_EQ(finder->window()->windowTitle(), "Delay Finder for " + measurement->title());
    EXPECT_EQ(finder->resultsView()->model(), &measurement->delayFinderResults());
    EXPECT_EQ(finder->resultsView()->model()->rowCount(), 1);
    EXPECT_EQ(finder->delayTime(), qint64(kFirstDelay));

    // The window's delay marker sets the measurement's delay; a new result shows up in its list.
    finder->setDelayTime(600);
    EXPECT_EQ(measurement->analyzer()->Delay(), 600);
    measurement->setResponseChannel(2);
    ASSERT_NO_FATAL_FAILURE(runDelayFinder(*measurement));
    EXPECT_EQ(finder->resultsView()->model()->rowCount(), 2);
    EXPECT_EQ(finder->delayTime(), qint64(kSecondDelay));

    finder->window()->close();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(window->delayFinderForWrapper(measurement.get()), finder) << "kept for reuse";
    EXPECT_TRUE(finder->window()->isVisible());

    // A snapshot has no delay finder: the button opens nothing.
    window->createSnapshot();
    QTableView* table = window->instrumentsTableView();
    table->selectionModel()->select(table->model()->index(1, 0),
                                    QItemSelectionModel::ClearAndSelect |
                                        QItemSelectionModel::Rows);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(window->delayFinderForWrapper(window->instrumentAt(1).get()), nullptr);

    const QPointer<QWidget> open = finder->window();
    window->removeInstrument(measurement.get());
    EXPECT_TRUE(open.isNull()) << "the window of a removed measurement closes";
}

// "Find Delay" measures the selected live measurement's delay; its window opens afterwards when
// the preference or a held Ctrl asks for it, and Ctrl turns the preference round.
TEST_F(TransferDelayFinder, FindDelayOpensTheWindowAsThePreferenceAndCtrlSay) {
    struct Case {
        bool preference;
        bool ctrl;
        bool opens;
    };
    const Case cases[] = {
        {false, false, false}, {true, false, true}, {false, true, true}, {true, true, false}};
    koru::platform::UserDefaults& defaults = koru::platform::UserDefaults::standardUserDefaults();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "preference " << c.preference << " ctrl " << c.ctrl);
        defaults.setBool(KOPreferences::kAlwaysOpenDelayFinderKey, c.preference);
        koru::framework::KeyboardModifierSource::setProvider({});
        auto window = make();
        const auto measurement = live(*window, 0);
        measurement->setSourceChannel(0);
        measurement->setResponseChannel(1);
        // Held only for the click: with Ctrl a channel choice moves the other channel too.
        koru::framework::KeyboardModifierSource::setProvider(
            [ctrl = c.ctrl] { return ctrl ? Qt::ControlModifier : Qt::NoModifier; });
        const KODelayFinderResults& results = measurement->delayFinderResults();
        const auto newest = [&results] { return results.at(results.count() - 1); };
        const auto before = newest();

        QTest::mouseClick(window->findDelayButton(), Qt::LeftButton);
        DelayedNoise::shared().pump(kRunBuffers);
        ASSERT_TRUE(koru::test::spinUntil([&] { return newest() && newest() != before; }))
            << "no result arrived";
        EXPECT_TRUE(koru::test::spinUntil(
            [&] { return measurement->sourceDelay() == qint64(kFirstDelay); }));
        KODelayFinderController* finder = window->delayFinderForWrapper(measurement.get());
        ASSERT_NE(finder, nullptr);
        EXPECT_EQ(finder->window()->isVisible(), c.opens);
    }
    koru::framework::KeyboardModifierSource::setProvider({});
    defaults.removeObjectForKey(KOPreferences::kAlwaysOpenDelayFinderKey);
}

// Under the delay field the window shows the finder's status as it waits and records, then what
// "Find Delay" found: a loop's delay, applied at once; for two unrelated channels "no usable
// delay found", and the delay stays as it was; for a sine through the loop the same, with the
// advice to use a broadband signal.
TEST_F(TransferDelayFinder, FindDelayShowsWhatItFoundUnderTheDelayField) {
    const struct {
        const char* what;
        qint64 source;
        qint64 response;
        qint64 delay; // afterwards
        QString report;
    } cases[] = {
        {"a loop", 0, 1, qint64(kFirstDelay), QStringLiteral("479 smp / 10.0 msec / 3.42 m")},
        {"unrelated channels", 0, kUnrelatedChannel, 250,
         QStringLiteral("no usable delay found: no peak stands out, the channels seem unrelated; "
                        "check that the response channel picks up the source")},
        {"a sine through a loop", kSineChannel, kDelayedSineChannel, 250,
         QStringLiteral("no usable delay found: the signal repeats; use a broadband signal such "
                        "as the generator's pink noise")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto window = make();
        QMainWindow* shown = window->instrumentWindow();
        shown->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
        const auto measurement = live(*window, 0);
        measurement->setSourceChannel(c.source);
        measurement->setResponseChannel(c.response);
        measurement->setSourceDelay(250);
        const QLabel* report = window->delayFinderReportLabel();
        ASSERT_NE(report, nullptr);
        EXPECT_TRUE(report->isVisible());
        EXPECT_EQ(report->text(), QString());

        QTest::mouseClick(window->findDelayButton(), Qt::LeftButton);
        EXPECT_EQ(report->text(), QStringLiteral("Waiting for Signal"));
        // The delay does not change as the finder starts recording: the report follows anyway.
        DelayedNoise::shared().pump(1);
        ASSERT_EQ(measurement->delayFinderStatus(), QStringLiteral("Recording"));
        EXPECT_TRUE(koru::test::spinUntil([&] {
            return report->text() == QStringLiteral("Recording");
        })) << report->text().toStdString();
        DelayedNoise::shared().pump(kRunBuffers);
        EXPECT_TRUE(koru::test::spinUntil([&] { return report->text() == c.report; }))
            << report->text().toStdString();
        EXPECT_EQ(measurement->analyzer()->Delay(), c.delay);
        EXPECT_EQ(window->delayField()->text(), measurement->sourceDelayString());
    }
}

// Without a request, a new live measurement starts its finder 2 s after it is made, and again 2 s
// after a channel change; a running finder follows a channel change instead.
TEST_F(TransferDelayFinder, ALiveMeasurementStartsItsFinderByItself) {
    KORTTransferMeasWrapper::setDelayFinderStartsItself(true);
    auto measurement = KORTTransferMeasWrapper::createWithFFTSize(8192);
    QTimer* timer = measurement->delayFinderStartTimer();
    EXPECT_TRUE(timer->isActive());
    EXPECT_TRUE(timer->isSingleShot());
    EXPECT_EQ(timer->interval(), 2000);
    timer->stop();
    measurement->setSourceChannel(0);
    EXPECT_TRUE(timer->isActive()) << "a channel change waits 2 s again";
    timer->stop();
    measurement->setResponseChannel(1);
    EXPECT_TRUE(timer->isActive());

    // As the timer fires:
    measurement->invokeDelayFinderFromTimer();
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(measurement->delayFinderStatus(), QStringLiteral("Waiting for Signal"));
    measurement->setResponseChannel(2);
    EXPECT_FALSE(timer->isActive()) << "a running finder is not restarted";
    QString error;
    const auto restored = KeyedUnarchiver::unarchive(
        koru::platform::KeyedArchiver::archivedData(*measurement), &error);
    const auto* again = dynamic_cast<const KORTTransferMeasWrapper*>(restored.get());
    ASSERT_NE(again, nullptr) << error.toStdString();
    EXPECT_FALSE(again->delayFinderStartTimer()->isActive())
        << "a measurement restored with its delay searches no more";

    KORTTransferMeasWrapper::setDelayFinderStartsItself(false);
    auto quiet = KORTTransferMeasWrapper::createWithFFTSize(8192);
    EXPECT_FALSE(quiet->delayFinderStartTimer()->isActive());
}

} // namespace

namespace {

// The process's device with a loop whose timing a test moves: what a generator whose channels
// include generatorChannel, its output and the capture have counted, as the program reads it.
class RetimedLoop final : public koru::test::ForwardingAudioDevice {
public:
    koru::LoopTiming loopTimingOf(std::span<const std::uint32_t> channels) const override {
        const bool throughGenerator =
            std::find(channels.begin(), channels.end(), generatorChannel) != channels.end();
        return throughGenerator ? timing : koru::LoopTiming{};
    }

    std::uint32_t generatorChannel = 1;
    koru::LoopTiming timing;

protected:
    koru::framework::InstrumentAudioDevice& target() const override {
        return koru::test::processAudioDevice();
    }
};

class UnsteadyLoop : public TransferDelayFinder {
protected:
    void SetUp() override {
        TransferDelayFinder::SetUp();
        koru::framework::InstrumentAudioDevice::setShared(&loop);
    }
    void TearDown() override {
        koru::framework::InstrumentAudioDevice::setShared(&koru::test::processAudioDevice());
        TransferDelayFinder::TearDown();
    }

    static QString unsteady(const QString& moved) {
        return QStringLiteral("no usable delay found: ") +
               QString::fromLatin1(KODelayFinderData::kUnsteadyHint).arg(moved);
    }

    RetimedLoop loop;
};

} // namespace

// A delay found while the loop was re-timed (the generator's channel set again to its output's
// timing, its output's or the capture's timing moved, the channels changed under the recording)
// is a delay of neither timing: it is listed and said as unsteady with what moved, and the delay
// stays as it was. What moved before the search began, or a generator outside the loop, leaves
// the search alone.
TEST_F(UnsteadyLoop, AFindDuringWhichTheLoopWasReTimedIsNotApplied) {
    enum When { Before, WhileRecording };
    const struct {
        const char* what;
        std::uint32_t generatorChannel;
        When when;
        std::function<void(RetimedLoop&, KORTTransferMeasWrapper&)> move;
        bool applied;
        QString moved; // what the report says moved, when not applied
    } cases[] = {
        {"a steady loop",
         1,
         WhileRecording,
         [](RetimedLoop&, KORTTransferMeasWrapper&) {},
         true,
         {}},
        {"the generator's channel set again", 1, WhileRecording,
         [](RetimedLoop& l, KORTTransferMeasWrapper&) { ++l.timing.realignments; }, false,
         QString::fromLatin1(KODelayFinderData::kRealignedText)},
        {"the generator's output timing moved", 0, WhileRecording,
         [](RetimedLoop& l, KORTTransferMeasWrapper&) { ++l.timing.outputRestarts; }, false,
         QString::fromLatin1(KODelayFinderData::kOutputTimingText)},
        {"the capture's and the output's timing moved", 1, WhileRecording,
         [](RetimedLoop& l, KORTTransferMeasWrapper&) {
             ++l.timing.captureRestarts;
             ++l.timing.outputRestarts;
         },
         false,
         QString::fromLatin1(KODelayFinderData::kOutputTimingText) + QStringLiteral(", ") +
             QString::fromLatin1(KODelayFinderData::kCaptureTimingText)},
        {"a generator outside the loop set again",
         std::uint32_t(kUnrelatedChannel),
         WhileRecording,
         [](RetimedLoop& l, KORTTransferMeasWrapper&) { ++l.timing.realignments; },
         true,
         {}},
        {"the generator's channel set again before the search",
         1,
         Before,
         [](RetimedLoop& l, KORTTransferMeasWrapper&) { ++l.timing.realignments; },
         true,
         {}},
        {"the response channel changed while recording", 1, WhileRecording,
         [](RetimedLoop&, KORTTransferMeasWrapper& m) { m.setResponseChannel(2); }, false,
         QString::fromLatin1(KODelayFinderData::kChannelsText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        notifications.clear();
        loop.generatorChannel = c.generatorChannel;
        loop.timing = {7, 3, 5};
        auto window = make();
        const auto measurement = live(*window, 0);
        measurement->setSourceChannel(0);
        measurement->setResponseChannel(1);
        measurement->setSourceDelay(250);

        std::shared_ptr<KODelayFinderData> completed;
        if (c.when == Before)
            c.move(loop, *measurement);
        measurement->computeDelayWithCompletionBlock(
            [&](KODelayFinderMeasurement&, const std::shared_ptr<KODelayFinderData>& data) {
                completed = data;
            });
        DelayedNoise::shared().pump(1);
        ASSERT_EQ(measurement->delayFinderStatus(), QStringLiteral("Recording"));
        if (c.when == WhileRecording)
            c.move(loop, *measurement);
        const qint64 delay = measurement->analyzer()->Delay();
        DelayedNoise::shared().pump(kRunBuffers);
        ASSERT_TRUE(koru::test::spinUntil([&] { return completed != nullptr; }));

        const KODelayFinderResults& results = measurement->delayFinderResults();
        ASSERT_EQ(results.count(), 1) << "listed as refusals are";
        EXPECT_EQ(results.at(0), completed);
        EXPECT_EQ(measurement->refusedDelayResults(), c.applied ? 0 : 1);
        if (c.applied) {
            EXPECT_EQ(completed->verdict(), KODelayFinder::Verdict::Found);
            EXPECT_EQ(measurement->analyzer()->Delay(), qint64(kFirstDelay));
            EXPECT_EQ(measurement->delayFinderReport(),
                      KODelayFinderRun::delayReadout(qint64(kFirstDelay)));
            continue;
        }
        EXPECT_EQ(completed->verdict(), KODelayFinder::Verdict::Unsteady);
        EXPECT_EQ(completed->foundDelay(), std::nullopt);
        EXPECT_EQ(measurement->analyzer()->Delay(), delay) << "the delay stays as it was";
        EXPECT_EQ(measurement->delayFinderReport(), unsteady(c.moved));
        EXPECT_EQ(notifications,
                  std::vector<QString>{measurement->title() + ": " + unsteady(c.moved)});
        const QString tip = results.data(results.index(0), Qt::ToolTipRole).toString();
        EXPECT_TRUE(tip.endsWith(QLatin1Char('\n') + unsteady(c.moved))) << tip.toStdString();
    }
}

// Searches one after another, the loop re-timed under some of them (seven Find Delay presses on
// a busy sound server): the delay is the last steady search's, or the user's, throughout; the
// unsteady ones are listed while there is room, and never push a listed result out of a full
// list.
TEST_F(UnsteadyLoop, UnsteadySearchesKeepTheDelayAndTheListedResults) {
    auto window = make();
    const auto measurement = live(*window, 0);
    measurement->setSourceChannel(0);
    measurement->setResponseChannel(1);
    measurement->setSourceDelay(250);
    const QString moved = unsteady(QString::fromLatin1(KODelayFinderData::kRealignedText));
    const auto search = [&](bool retimed) {
        const std::size_t told = notifications.size();
        measurement->computeDelayWithCompletionBlock({});
        DelayedNoise::shared().pump(1);
        if (retimed)
            ++loop.timing.realignments;
        DelayedNoise::shared().pump(kRunBuffers);
        ASSERT_TRUE(koru::test::spinUntil([&] { return notifications.size() > told; }))
            << "no result arrived";
    };
    for (int run = 0; run < 3; ++run) {
        ASSERT_NO_FATAL_FAILURE(search(true));
        EXPECT_EQ(measurement->analyzer()->Delay(), 250) << run;
        EXPECT_EQ(measurement->delayFinderReport(), moved);
    }
    ASSERT_NO_FATAL_FAILURE(search(false));
    EXPECT_EQ(measurement->analyzer()->Delay(), qint64(kFirstDelay));
    ASSERT_NO_FATAL_FAILURE(search(true));
    EXPECT_EQ(measurement->analyzer()->Delay(), qint64(kFirstDelay));
    EXPECT_EQ(measurement->refusedDelayResults(), 4);
    std::vector<bool> steady;
    for (const auto& result : listed(*measurement))
        steady.push_back(result->verdict() == KODelayFinder::Verdict::Found);
    EXPECT_EQ(steady, (std::vector<bool>{false, false, false, true, false}));

    while (listed(*measurement).size() < std::size_t(KODelayFinderResults::kMaximumResults))
        ASSERT_NO_FATAL_FAILURE(search(false));
    const auto full = listed(*measurement);
    measurement->setSourceDelay(250);
    ASSERT_NO_FATAL_FAILURE(search(true));
    EXPECT_EQ(listed(*measurement), full) << "an unsteady search pushed a listed result out";
    EXPECT_EQ(measurement->analyzer()->Delay(), 250);
    EXPECT_EQ(measurement->delayFinderReport(), moved);
    EXPECT_EQ(notifications.back(), measurement->title() + ": " + moved);
}
