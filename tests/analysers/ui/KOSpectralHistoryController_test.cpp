/*
 * Exercises the spectral history window controller end to end. Each test builds a controller
 * through the instrument factory, or restores one from a saved dictionary through the analyser
 * registry, then drives it through its setters, its menus and pop-ups, or a test audio input.
 * Assertions read each setting back from three holders that must agree: the controller, its
 * measurement model with the analyser inside it, and the history view. Audio arrives only when a
 * test pumps the shared sine input or a virtual device. Image work is done on the view's image
 * queue, so tests wait for that queue to go idle before reading pixels.
 */
#include "AnalyserTestSupport.h"

#include "analysers/KOSpectrumAnalyzerWrapper.h"
#include "analysers/ui/KOSpectralHistoryController.h"
#include "analysers/ui/KOSpectralHistoryView.h"
#include "engine/KOSpectrumAnalyzer.h"
#include "framework/KOMenuAdditions.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/fourcc/FourCC.h"
#include "platform/plist/PropertyList.h"
#include "support/LogCapture.h"
#include "support/ProgramAudioDevice.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>

#include <gtest/gtest.h>

#include <cmath>

using koru::analysers::SpectralHistoryImage;
using koru::platform::fourCC;
using koru::platform::KeyedArchiver;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;
using koru::test::csvExport;
using koru::test::LogCapture;
using koru::test::SineInput;

namespace {

// Accumulation mode codes. Pink is what a new window starts with; white is what a restored window
// falls back to when its saved mode is missing or unknown.
constexpr std::uint32_t kWhite = fourCC("whit");
constexpr std::uint32_t kPink = fourCC("pink");
constexpr std::uint32_t kPeak = fourCC("peak");

// The quiet delegate is a fixture member, so it outlives every window a test body creates; both
// make() and restore() pass its address.
class SpectralHistoryWindow : public ::testing::Test {
protected:
    // Calls SineInput::shared() before each test, so the shared input is set up before any window
    // is created.
    void SetUp() override { SineInput::shared(); }

    std::unique_ptr<KOSpectralHistoryController> make() {
        // Creates the window from the controller's own nib name, with no parent.
        return KOInstrumentController::create<KOSpectralHistoryController>(
            KOSpectralHistoryController::kNibName, nullptr, &delegate);
    }
    std::unique_ptr<KOSpectralHistoryController> restore(const QVariantMap& dictionary) {
        // Builds whatever type the dictionary names. A dictionary for another kind of instrument
        // fails the expectation below and yields null.
        auto restored = koru::test::analyserRegistry().createFromDictionary(dictionary, &delegate);
        auto* window = dynamic_cast<KOSpectralHistoryController*>(restored.get());
        EXPECT_NE(window, nullptr);
        if (!window)
            return nullptr;
        // Ownership moves only after the cast succeeds. On failure, restored still owns the object
        // and frees it. On success it is released first, so the returned pointer is the only owner
        // and nothing is deleted twice.
        restored.release();
        return std::unique_ptr<KOSpectralHistoryController>(window);
    }
    static QString csvOf(const KOSpectralHistoryController& window) {
        // Exports through the model's data-exporting side, so the text compares what two windows
        // measured rather than how they draw it.
        return csvExport(std::static_pointer_cast<KODataExporting>(window.spectrumAnalyzer()));
    }
    static QList<qint64> tagsOf(const QMenu& menu) {
        QList<qint64> tags;
        // Tags are collected in menu order, so a comparison also checks the order of the items.
        for (const QAction* item : menu.actions())
            tags << KOMenuItemAdditions::tag(*item);
        return tags;
    }
    // Rows of the spectrogram that hold anything but black.
    static int rowsWritten(const SpectralHistoryImage& image) {
        int rows = 0;
        for (std::uint32_t row = 0; row < image.numSlices(); ++row) {
            for (std::uint32_t column = 0; column < image.numBins(); ++column) {
                // Only the low three bytes, the colour channels that are also summed further down,
                // are tested. The top byte is ignored, so a pixel that differs from black only
                // there still counts as empty.
                if ((image.pixel(row, column) & 0xFFFFFF) != 0) {
                    ++rows;
                    // One coloured pixel is enough, so each row is counted at most once.
                    break;
                }
            }
        }
        return rows;
    }

    koru::test::QuietDelegate delegate;
};

TEST_F(SpectralHistoryWindow, ANewWindowMeasures16384PointsPinkNoiseFlatInTwelfthOctaves) {
    auto window = make();
    const auto model = window->spectrumAnalyzer();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->FFTSize(), 16384u);
    EXPECT_EQ(window->FFTSize(), 16384u);
    EXPECT_EQ(window->windowType(), fourCC("hann"));
    EXPECT_EQ(window->inputChannel(), 0);
    EXPECT_EQ(window->accumulationMode(), kPink);
    EXPECT_EQ(window->octaveSmoothing(), 12u);
    const KOSpectralHistoryView* view = window->historyView();
    EXPECT_EQ(view->getLowerMagBound(), -80.0f);
    EXPECT_EQ(view->getUpperMagBound(), -10.0f);
    EXPECT_EQ(view->getLowerFBound(), 50.0f);
    EXPECT_EQ(view->getUpperFBound(), 24000.0f);
    EXPECT_EQ(view->fftSize(), 16384u);
    EXPECT_TRUE(window->isInDataCollectorThread());
    EXPECT_TRUE(window->instrumentWindow()->isVisible()) << "a new window shows itself";
    EXPECT_EQ(window->instrumentWindow()->minimumSize(), QSize(242, 128));
    EXPECT_EQ(window->linkableViewParameters(), (QStringList{"Frequency", "Magnitude"}));

    // The pop-ups show the settings; the FFT sizes are the three largest.
    EXPECT_EQ(window->fftSizeButton()->currentData().toLongLong(), 16384);
    EXPECT_EQ(window->fftSizeButton()->count(), 3);
    EXPECT_EQ(window->accumulationModeButton()->currentData().toLongLong(), kPink);
    EXPECT_EQ(window->octaveSmoothingButton()->currentData().toLongLong(), 12);
    EXPECT_EQ(window->windowTypeButton()->currentData().toLongLong(), fourCC("hann"));
    EXPECT_EQ(window->mInputMenu()->count(), 2);

    QMenu* menu = window->instrumentMenu();
    // Emitted by hand, as opening the menu would, before the items are looked up by tag.
    emit menu->aboutToShow();
    for (qint64 tag : {4660, 4661, 4662, 4663})
        ASSERT_NE(KOMenuAdditions::itemWithTag(*menu, tag), nullptr) << tag;
    // Tag 4660 holds the FFT size submenu, whose items are tagged with the sizes themselves. Tags
    // 4662 and 4663 below hold the smoothing and accumulation submenus, tagged with their values.
    QMenu* sizes = KOMenuAdditions::itemWithTag(*menu, 4660)->menu();
    EXPECT_EQ(tagsOf(*sizes), (QList<qint64>{16384, 32768, 65536}));
    EXPECT_TRUE(KOMenuAdditions::itemWithTag(*sizes, 16384)->isChecked());
    EXPECT_TRUE(KOMenuAdditions::itemWithTag(*KOMenuAdditions::itemWithTag(*menu, 4662)->menu(), 12)
                    ->isChecked());
    EXPECT_TRUE(
        KOMenuAdditions::itemWithTag(*KOMenuAdditions::itemWithTag(*menu, 4663)->menu(), kPink)
            ->isChecked());

    // Choosing from the menu.
    KOMenuAdditions::itemWithTag(*sizes, 65536)->trigger();
    EXPECT_EQ(model->FFTSize(), 65536u);
    EXPECT_EQ(model->analyzer()->FFTSize(), 65536u);
    EXPECT_EQ(window->historyView()->fftSize(), 65536u);
    EXPECT_EQ(window->fftSizeButton()->currentData().toLongLong(), 65536);
}

// The analyser computes 8192 to 65536 points only; a size it would refuse never reaches the
// measurement, whose buffers keep matching the analyser's.
TEST_F(SpectralHistoryWindow, SizesTheAnalyserCannotComputeChangeNothing) {
    auto window = make();
    // 12345 lies inside the accepted range and is still refused. Every size is tried against the
    // same window, so each refusal must also leave the earlier 16384 in place.
    for (std::uint32_t refused : {0u, 512u, 1024u, 4096u, 12345u, 131072u, 262144u}) {
        // A fresh capture per size, so exactly one "refused" message is expected for each attempt
        // rather than one in total.
        LogCapture log;
        window->setFFTSize(refused);
        EXPECT_EQ(window->FFTSize(), 16384u) << refused;
        EXPECT_EQ(window->spectrumAnalyzer()->analyzer()->FFTSize(), 16384u) << refused;
        EXPECT_EQ(window->historyView()->fftSize(), 16384u) << refused;
        EXPECT_EQ(log.count("refused"), 1) << refused;
    }
    for (std::uint32_t accepted : {8192u, 32768u, 65536u}) {
        window->setFFTSize(accepted);
        EXPECT_EQ(window->FFTSize(), accepted);
        // An accepted size is checked through the measurement's spectrum buffer, whose length must
        // follow the analyser's at once.
        EXPECT_EQ(window->spectrumAnalyzer()->copyOfSpectra().instantaneous->Length(), accepted);
    }
    // Smoothing of 0 and 25, an unknown accumulation code and an unknown window code are each
    // ignored, leaving the defaults checked below.
    window->setOctaveSmoothing(0);
    window->setOctaveSmoothing(25);
    window->setAccumulationMode(fourCC("loud"));
    window->setWindowType(fourCC("xxxx"));
    EXPECT_EQ(window->octaveSmoothing(), 12u);
    EXPECT_EQ(window->accumulationMode(), kPink);
    EXPECT_EQ(window->windowType(), fourCC("hann"));
}

TEST_F(SpectralHistoryWindow, SavedWindowsRestoreAndDamagedEntriesTakeTheDefaults) {
    auto original = make();
    // The dictionary of a new window is the base that every case edits.
    const QVariantMap saved = original->dictionaryRepresentation();
    // The measurement is saved as a property list inside the "analyzer" entry. A single field in
    // it is changed by parsing the list, setting the key and writing it back in binary form.
    const auto patchedAnalyzer = [&saved](const QString& key, const QVariant& value) {
        auto archive = PropertyList::parse(saved.value("analyzer").toByteArray());
        QVariantMap root = archive.value.toMap();
        root.insert(key, value);
        return PropertyList::serialize(root, PlistFormat::Binary);
    };
    struct Case {
        const char* what;
        QVariantMap changes; // an invalid value removes the key
        std::uint32_t size;
        std::uint32_t window;
        qint64 channel;
        std::uint32_t accumulation;
        unsigned smoothing;
        // Text that must appear in the log at least once; empty when the log is not checked.
        const char* logged;
    };
    // The expected values show the fallbacks. A missing or unreadable measurement, or a refused
    // size inside it, still gives a 16384-point measurement. An accumulation mode that is missing
    // or unknown falls back to white rather than the pink of a new window. Smoothing as text is
    // logged as 1/0. Smoothing 6 is the one non-default value that survives.
    const Case cases[] = {
        {"as saved", {}, 16384, fourCC("hann"), 0, kPink, 12, ""},
        {"no measurement",
         {{"analyzer", QVariant()}, {"SpectralHistory.InputChannel", 1}},
         16384,
         fourCC("hann"),
         1,
         kPink,
         12,
         ""},
        {"an unreadable measurement",
         {{"analyzer", QByteArray("garbage")}},
         16384,
         fourCC("hann"),
         0,
         kPink,
         12,
         "the saved measurement is unreadable"},
        {"a measurement of another kind",
         {{"analyzer", QVariantMap{{"a", 1}}}},
         16384,
         fourCC("hann"),
         0,
         kPink,
         12,
         "the saved measurement is unreadable"},
        {"a size of 4096",
         {{"analyzer", patchedAnalyzer("FFTInstrumentBase.FFTSize", 4096)}},
         16384,
         fourCC("hann"),
         0,
         kPink,
         12,
         "4096"},
        {"an unknown window",
         {{"analyzer", patchedAnalyzer("FFTInstrumentBase.WindowType", qint64(fourCC("xxxx")))}},
         16384,
         fourCC("hann"),
         0,
         kPink,
         12,
         ""},
        {"no accumulation mode or smoothing",
         {{"FFT.accumulationMode", QVariant()}, {"FFTInstrumentBase.OcatveMode", QVariant()}},
         16384,
         fourCC("hann"),
         0,
         kWhite,
         12,
         ""},
        {"an unknown accumulation mode",
         {{"FFT.accumulationMode", qint64(fourCC("abcd"))}},
         16384,
         fourCC("hann"),
         0,
         kWhite,
         12,
         "unknown accumulation mode"},
        {"smoothing 0",
         {{"FFTInstrumentBase.OcatveMode", 0}},
         16384,
         fourCC("hann"),
         0,
         kPink,
         12,
         "octave smoothing 1/0 unknown"},
        {"smoothing 30",
         {{"FFTInstrumentBase.OcatveMode", 30}},
         16384,
         fourCC("hann"),
         0,
         kPink,
         12,
         "octave smoothing 1/30 unknown"},
        {"smoothing as text",
         {{"FFTInstrumentBase.OcatveMode", "fine"}},
         16384,
         fourCC("hann"),
         0,
         kPink,
         12,
         "octave smoothing 1/0 unknown"},
        {"a channel the device lacks",
         {{"SpectralHistory.InputChannel", 999}},
         16384,
         fourCC("hann"),
         1,
         kPink,
         12,
         "saved input channel 999 is not a channel of this device"},
        {"smoothing 6",
         {{"FFTInstrumentBase.OcatveMode", 6}},
         16384,
         fourCC("hann"),
         0,
         kPink,
         6,
         ""},
    };
    for (const Case& c : cases) {
        // Every case edits its own copy, so no case depends on another's changes.
        QVariantMap dictionary = saved;
        for (auto it = c.changes.cbegin(); it != c.changes.cend(); ++it) {
            if (it.value().isValid())
                dictionary.insert(it.key(), it.value());
            else
                dictionary.remove(it.key());
        }
        // Opened before restoring, so messages from the restore itself are counted.
        LogCapture log;
        auto window = restore(dictionary);
        ASSERT_NE(window, nullptr) << c.what;
        const auto model = window->spectrumAnalyzer();
        ASSERT_NE(model, nullptr) << c.what;
        EXPECT_EQ(model->FFTSize(), c.size) << c.what;
        EXPECT_EQ(model->analyzer()->FFTSize(), c.size) << c.what;
        EXPECT_EQ(window->historyView()->fftSize(), c.size) << c.what;
        EXPECT_EQ(window->windowType(), c.window) << c.what;
        EXPECT_EQ(window->inputChannel(), c.channel) << c.what;
        EXPECT_EQ(window->accumulationMode(), c.accumulation) << c.what;
        EXPECT_EQ(window->octaveSmoothing(), c.smoothing) << c.what;
        // The view's settings are not among the edits, so the lower magnitude bound stays at its
        // default in every case.
        EXPECT_EQ(window->historyView()->getLowerMagBound(), -80.0f) << c.what;
        EXPECT_TRUE(window->isInDataCollectorThread()) << c.what;
        if (*c.logged) {
            EXPECT_GE(log.count(c.logged), 1) << c.what;
        }
    }
}

TEST_F(SpectralHistoryWindow, ASessionRoundTripMeasuresAndExportsTheSame) {
    auto original = make();
    // Every setting is moved off its default, so a restore that fell back to any default would
    // show in the checks below.
    original->setFFTSize(32768);
    original->setWindowType(fourCC("blkm"));
    original->setInputChannel(1);
    original->setAccumulationMode(kPeak);
    original->setOctaveSmoothing(6);
    original->historyView()->setLoMagLimit(-70.0f);
    original->historyView()->setHiFrequencyBound(16000.0f);
    original->setName("History of the hall");

    const QVariantMap saved = original->dictionaryRepresentation();
    EXPECT_EQ(saved.value("SpectralHistory.InputChannel").toLongLong(), 1);
    EXPECT_EQ(saved.value("FFT.accumulationMode").toLongLong(), kPeak);
    EXPECT_EQ(saved.value("FFTInstrumentBase.OcatveMode").toLongLong(), 6);
    EXPECT_EQ(saved.value("KOType").toString(), "KOSpectralHistoryController");
    auto restored = restore(saved);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->name(), "History of the hall");
    EXPECT_EQ(restored->FFTSize(), 32768u);
    EXPECT_EQ(restored->windowType(), fourCC("blkm"));
    EXPECT_EQ(restored->inputChannel(), 1);
    EXPECT_EQ(restored->accumulationMode(), kPeak);
    EXPECT_EQ(restored->octaveSmoothing(), 6u);
    EXPECT_EQ(restored->historyView()->settingsAsDictionary(),
              original->historyView()->settingsAsDictionary());
    EXPECT_EQ(restored->historyView()->getLowerMagBound(), -70.0f);

    // Both measurements are cleared and then fed the same 80 buffers of the shared sine, so their
    // exports must agree line for line.
    original->spectrumAnalyzer()->reset();
    restored->spectrumAnalyzer()->reset();
    SineInput::shared().pump(80);
    // At least four analyses must have run, so the comparison is between real spectra rather than
    // two empty measurements.
    ASSERT_GE(restored->spectrumAnalyzer()->analyzer()->Analyses(), 4u);
    const QString exported = csvOf(*original);
    // A 32768-point transform exports 16384 lines of values plus one more line.
    EXPECT_EQ(exported.count('\n'), 16384 + 1);
    EXPECT_EQ(csvOf(*restored), exported);
}

// The spectrogram is fed from the window's collection: rows of the sine, its brightest pixel at
// the sine's frequency; a paused window's image stands still.
TEST_F(SpectralHistoryWindow, TheSpectrogramShowsTheSineAndStandsStillWhilePaused) {
    auto window = make();
    // A shown window of fixed size gives the view an image to draw into. The queue is drained
    // before any audio is pumped.
    window->instrumentWindow()->resize(520, 320);
    window->instrumentWindow()->show();
    KOSpectralHistoryView* view = window->historyView();
    view->imageQueue().waitUntilIdle();

    SineInput::shared().pump(80);
    view->imageQueue().waitUntilIdle();
    const auto image = view->historyImage();
    ASSERT_NE(image, nullptr);
    ASSERT_GT(image->numBins(), 0u);
    const int rows = rowsWritten(*image);
    // 25 spectra: about every other one a row (a row the queue has not written yet when the next
    // spectrum is handed over makes that one a row too).
    EXPECT_GE(rows, 10);
    EXPECT_LE(rows, 25);

    // The newest spectrum is written to the last row.
    const std::uint32_t last = image->numSlices() - 1;
    std::uint32_t brightest = 0;
    std::uint32_t level = 0;
    for (std::uint32_t column = 0; column < image->numBins(); ++column) {
        const std::uint32_t pixel = image->pixel(last, column);
        // Brightness is the plain sum of the three colour bytes, from 0 to 765.
        const std::uint32_t sum = ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF);
        if (sum > level) {
            level = sum;
            brightest = column;
        }
    }
    // The centre of the column, not its left edge, is mapped back to hertz. The axis is
    // logarithmic, so the check below measures the error in octaves and allows a twelfth of one.
    const double hertz =
        view->logViewMath().positionToFrequency((brightest + 0.5) / image->numBins());
    EXPECT_NEAR(std::log2(hertz / SineInput::frequencyOfBin(SineInput::kBin)), 0.0, 1.0 / 12.0)
        << hertz;

    // Pausing reaches the measurement model. Audio pumped while paused then adds no rows to the
    // same image object.
    window->setPause(true);
    EXPECT_TRUE(window->spectrumAnalyzer()->pause());
    SineInput::shared().pump(32);
    view->imageQueue().waitUntilIdle();
    EXPECT_EQ(rowsWritten(*image), rows);
    window->setPause(false);
    SineInput::shared().pump(32);
    view->imageQueue().waitUntilIdle();
    EXPECT_GT(rowsWritten(*image), rows);
}

// A one-channel input whose every buffer brings a new spectrum (an 8192-point transform moves
// by one buffer, as a source that delivers in bursts does at every collector pass): the
// spectrogram draws every other spectrum as a row, also when a pass comes late and finds several
// (held off here by the window's own lock while the buffers arrive), and a new window is named
// in its title.
TEST_F(SpectralHistoryWindow, AOneChannelInputWithASpectrumEveryPassIsDrawnAndTheWindowNamed) {
    koru::platform::VirtualInputConfig config;
    config.name = QStringLiteral("Mono Sine");
    config.channels = 1;
    config.sampleRate = 48000.0;
    // The sine sits exactly on bin 85 of an 8192-point transform.
    config.channelSignals = {
        koru::platform::VirtualSignal::sine(SineInput::frequencyOfBin(85, 8192), 0.5f)};
    config.manual = true;
    KOAudioDevice& device = koru::test::programAudioDevice();
    // Static, so the virtual input is added only once per process, even when the test is run
    // repeatedly.
    static const std::uint32_t mono = device.deviceRegistry().addVirtualInput(config);
    // The earlier input is kept so it can be put back at the end for later tests.
    const std::uint32_t previous = device.audioObjectID();
    device.setAudioObjectID(mono);
    device.start();
    ASSERT_TRUE(device.isRunning()) << device.lastDeviceFailure().toStdString();
    ASSERT_EQ(device.totalNumberChannels(), 1u);

    // Forty buffers of 1024 samples go in, either one per pass or four per pass over ten passes.
    // With four per pass, each late pass finds several spectra at once.
    for (const int buffersPerPass : {1, 4}) {
        SCOPED_TRACE(std::to_string(buffersPerPass) + " buffers a pass");
        auto window = make();
        EXPECT_EQ(window->name(), "Spectral History");
        EXPECT_EQ(window->instrumentWindow()->windowTitle(), "Spectral History");
        window->setFFTSize(8192);
        window->instrumentWindow()->resize(520, 320);
        window->instrumentWindow()->show();
        KOSpectralHistoryView* view = window->historyView();
        view->imageQueue().waitUntilIdle();
        auto& collector = KODataCollectorThread::sharedCollectorThread();
        for (int pass = 0; pass < 40 / buffersPerPass; ++pass) {
            // The pass count taken before pumping tells a pass that ran after these buffers apart
            // from an earlier one.
            const std::uint64_t before = collector.passCount();
            {
                const std::lock_guard held(window->dataCollectionLock());
                for (int buffer = 0; buffer < buffersPerPass; ++buffer)
                    ASSERT_TRUE(device.deviceRegistry().virtualInput(mono)->pump(1024));
            }
            // Waits for a later pass that has also finished, so the next pump cannot overlap it.
            ASSERT_TRUE(koru::test::spinUntil(
                [&] { return collector.passCount() > before && collector.isIdle(); }));
        }
        // A pass that found the window's lock held collects nothing and is asked again at the
        // next buffer; after the last one no buffer comes, so one more pass is asked for, as the
        // next redraw would.
        const std::uint64_t lastPass = collector.passCount();
        collector.requestPass();
        ASSERT_TRUE(koru::test::spinUntil(
            [&] { return collector.passCount() > lastPass && collector.isIdle(); }));
        view->imageQueue().waitUntilIdle();
        const auto image = view->historyImage();
        ASSERT_NE(image, nullptr);
        // Every other spectrum collected is a row, however far the image queue lagged behind.
        const std::uint32_t computed = window->spectrumAnalyzer()->analyzer()->Analyses();
        // The first kSpectraBeforeAveraging spectra are not counted as collected. For example, 33
        // collected spectra give (33 + 1) / 2 = 17 rows, because the first spectrum is a row and
        // rows alternate with images.
        const std::uint32_t collected =
            computed - KOSpectrumAnalyzerWrapper::kSpectraBeforeAveraging;
        ASSERT_GE(computed, 20u);
        // No spectrum may be lost, even when several wait for a single pass.
        EXPECT_EQ(window->spectrumAnalyzer()->analyzer()->MissedSpectra(), 0u);
        EXPECT_EQ(rowsWritten(*image), int(collected + 1) / 2) << computed << " spectra computed";
    }

    // Switches back to the earlier device and restarts it, so the mono input does not carry over
    // into other tests.
    device.setAudioObjectID(previous);
    device.start();
}

} // namespace
