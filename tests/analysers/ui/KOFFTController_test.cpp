#include "AnalyserTestSupport.h"

#include "analysers/KOSpectrumAnalyzerSnapshot.h"
#include "analysers/KOSpectrumAnalyzerWrapper.h"
#include "analysers/ui/DoubleSlider.h"
#include "analysers/ui/KOFFTController.h"
#include "analysers/ui/KOFFTView.h"
#include "engine/KODataCollectorThread.h"
#include "engine/KOFloatBuffer.h"
#include "engine/KOSpectrumAnalyzer.h"
#include "framework/InstrumentsTableModel.h"
#include "framework/KOColorAdditions.h"
#include "framework/KOFFTDrawingData.h"
#include "framework/KOMenuAdditions.h"
#include "framework/WindowCoverage.h"
#include "platform/fourcc/FourCC.h"
#include "platform/plist/PropertyList.h"
#include "support/ConstantAuxInputs.h"
#include "support/LogCapture.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMenu>
#include <QSignalSpy>
#include <QTableView>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

using koru::analysers::DoubleSlider;
using koru::platform::fourCC;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;
using koru::test::csvExport;
using koru::test::LogCapture;
using koru::test::SineInput;

namespace {

constexpr std::uint32_t kWhite = fourCC("whit");
constexpr std::uint32_t kPink = fourCC("pink");
constexpr std::uint32_t kPeak = fourCC("peak");

class SpectrumWindow : public ::testing::Test {
protected:
    void SetUp() override { SineInput::shared(); }

    std::unique_ptr<KOFFTController> make(const QVariantMap* dictionary = nullptr) {
        return KOInstrumentController::create<KOFFTController>(KOFFTController::kNibName,
                                                               dictionary, &delegate);
    }
    // Through the registry, as a session restores it.
    std::unique_ptr<KOFFTController> restore(const QVariantMap& dictionary) {
        auto restored = koru::test::analyserRegistry().createFromDictionary(dictionary, &delegate);
        auto* window = dynamic_cast<KOFFTController*>(restored.get());
        EXPECT_NE(window, nullptr);
        if (!window)
            return nullptr;
        restored.release();
        return std::unique_ptr<KOFFTController>(window);
    }
    static std::shared_ptr<KOSpectrumAnalyzerWrapper> live(const KOFFTController& window, int row) {
        return std::dynamic_pointer_cast<KOSpectrumAnalyzerWrapper>(window.instrumentAt(row));
    }
    static std::shared_ptr<KOSpectrumAnaWrapperBase> spectrum(const KOFFTController& window,
                                                              int row) {
        return std::dynamic_pointer_cast<KOSpectrumAnaWrapperBase>(window.instrumentAt(row));
    }
    static QString csvOf(const std::shared_ptr<KOInstrumentWrapper>& model) {
        auto source = std::dynamic_pointer_cast<KODataExporting>(model);
        return source ? csvExport(source) : QString();
    }
    static QAction* itemTitled(const QMenu& menu, const QString& title) {
        for (QAction* item : menu.actions()) {
            if (item->text() == title)
                return item;
        }
        return nullptr;
    }

    koru::test::QuietDelegate delegate;
};

TEST_F(SpectrumWindow, ANewWindowHasOneBlueAnalyserOf16384PointsWithPinkNoiseFlat) {
    auto window = make();
    EXPECT_EQ(window->name(), "Spectrum Analyzer");
    ASSERT_EQ(window->instrumentCount(), 1);
    const auto model = live(*window, 0);
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->title().startsWith("Analyzer ")) << model->title().toStdString();
    EXPECT_EQ(model->FFTSize(), 16384u);
    EXPECT_EQ(model->windowType(), fourCC("hann"));
    EXPECT_EQ(model->colorForTrace(0).rgb(), KOColorAdditions::noBlueColor().rgb());
    EXPECT_EQ(model->delegate(), window.get());
    EXPECT_FLOAT_EQ(model->avgRate(), 25.0f);
    EXPECT_FLOAT_EQ(model->peakFallRate(), -0.3f);
    EXPECT_EQ(window->accumulationMode(), kPink);
    EXPECT_EQ(model->accumulationMode(), kPink);

    const KOFFTView* view = window->spectrumView();
    EXPECT_EQ(view->getLowerMagBound(), -96.0f);
    EXPECT_EQ(view->getUpperMagBound(), -10.0f);
    EXPECT_EQ(view->magMin(), -144.0f);
    EXPECT_EQ(view->magMax(), 0.0f);
    EXPECT_EQ(view->getLowerFBound(), 50.0f);
    EXPECT_EQ(view->getUpperFBound(), 24000.0f);
    EXPECT_EQ(view->fftSize(), 16384u);
    EXPECT_EQ(window->octaveResolution(), 3);
    EXPECT_TRUE(window->isInDataCollectorThread());
    EXPECT_EQ(window->selectedInstrument(), window->instrumentAt(0));
    EXPECT_EQ(window->instrumentWindow()->minimumSize(), QSize(222, 123));
    EXPECT_DOUBLE_EQ(window->avgRateSlider()->doubleValue(), 1.39794);
    EXPECT_DOUBLE_EQ(window->peakFallRateSlider()->doubleValue(), -0.3);
    EXPECT_EQ(window->linkableViewParameters(), (QStringList{"Frequency", "Magnitude"}));
}

// While the device is away the analyser takes nothing in (its averages stay as they were) and
// the window lays its notice over the plot; the first real block takes the notice away.
TEST_F(SpectrumWindow, AnAwayDeviceIsShownOverThePlotAndLeftOutOfTheAnalysis) {
    auto window = make();
    const auto model = live(*window, 0);
    ASSERT_NE(model, nullptr);
    SineInput::shared().pump(4);
    const std::uint64_t analysed = model->analyzer()->FramesAnalysed();
    window->updateInputAwayOverlay();
    EXPECT_FALSE(window->inputAwayShown());

    SineInput::shared().pumpAway(5);
    EXPECT_EQ(model->analyzer()->FramesAnalysed(), analysed);
    EXPECT_EQ(model->analyzer()->AwayBlocks(), 5u);
    EXPECT_TRUE(model->inputAway());
    window->updateInputAwayOverlay();
    EXPECT_TRUE(window->inputAwayShown());

    SineInput::shared().pump(1);
    EXPECT_GT(model->analyzer()->FramesAnalysed(), analysed);
    window->updateInputAwayOverlay();
    EXPECT_FALSE(window->inputAwayShown());
}

// A window no one sees measures as a seen one does: hidden (its Visible box), minimised or
// wholly covered, its analyser folds every spectrum into the average and the peak hold, so both
// equal, bit for bit, those of a seen window's analyser on the same channel: over a burst of the
// loud channel and over more spectra than the analyser keeps for one collection.
TEST_F(SpectrumWindow, AWindowNoOneSeesHoldsThePeakAndAverageASeenOneHolds) {
    struct State {
        const char* what;
        std::function<void(KOFFTController&)> leave;
    };
    const State states[] = {
        {"hidden", [](KOFFTController& window) { window.hideInstrument(); }},
        {"minimised",
         [](KOFFTController& window) {
             window.instrumentWindow()->setWindowState(Qt::WindowMinimized);
         }},
        {"wholly covered",
         [](KOFFTController& window) {
             WindowCoverage::Changed covered(true);
             QCoreApplication::sendEvent(window.instrumentWindow(), &covered);
         }},
    };
    const auto same = [](const KOFloatBuffer& a, const KOFloatBuffer& b) {
        return a.Length() == b.Length() &&
               std::memcmp(a.Data(), b.Data(), a.Length() * sizeof(float)) == 0;
    };
    for (const State& state : states) {
        auto seen = make();
        auto unseen = make();
        std::shared_ptr<KOSpectrumAnalyzerWrapper> models[2];
        KOFFTController* windows[2] = {seen.get(), unseen.get()};
        for (int i = 0; i < 2; ++i) {
            models[i] = live(*windows[i], 0);
            windows[i]->setFFTSizeOfModel(*models[i], 8192);
            models[i]->setInputChannel(1);
            windows[i]->resetPeak();
            windows[i]->instrumentWindow()->show();
        }
        state.leave(*unseen);
        ASSERT_TRUE(seen->windowIsShowing()) << state.what;
        ASSERT_FALSE(unseen->windowIsShowing()) << state.what;
        const auto play = [&](qint64 channel, std::uint32_t buffers) {
            for (const auto& model : models)
                model->setInputChannel(channel);
            SineInput::shared().pump(buffers);
        };
        play(1, 20);
        play(0, 6); // the burst
        play(1, 40);
        const std::uint32_t spectra = models[1]->analyzer()->Analyses();
        ASSERT_GT(spectra, models[1]->analyzer()->QueueCapacity()) << state.what;
        ASSERT_EQ(models[0]->analyzer()->Analyses(), spectra) << state.what;
        const auto expected = models[0]->copyOfSpectra();
        const auto got = models[1]->copyOfSpectra();
        EXPECT_TRUE(same(*got.average, *expected.average)) << state.what;
        EXPECT_TRUE(same(*got.peak, *expected.peak)) << state.what;
        // The burst's sine lies between bins 170 and 171 at 8192 points.
        const float burst = std::max(got.peak->Data()[170], got.peak->Data()[171]);
        EXPECT_GT(burst, 0.01f) << state.what << ": the burst left no peak";
        EXPECT_EQ(models[1]->analyzer()->MissedSpectra(), 0u) << state.what;
        for (KOFFTController* window : windows)
            window->instrumentWindow()->hide();
    }
}

// What a window measured while no one saw it is drawn as soon as it is seen again: the pass that
// its showing asks for builds the plot, though the spectra were already folded while it was
// hidden and nothing new has come since.
TEST_F(SpectrumWindow, AWindowSeenAgainDrawsAtOnceWhatItMeasuredMeanwhile) {
    auto window = make();
    window->instrumentWindow()->resize(600, 300);
    window->unhideInstrument();
    SineInput::shared().pump(20);
    window->hideInstrument();
    SineInput::shared().pump(40);
    ASSERT_FALSE(live(*window, 0)->analyzer()->HasNewData());

    auto& collector = KODataCollectorThread::sharedCollectorThread();
    const std::uint64_t before = collector.passCount();
    window->unhideInstrument();
    KOFFTView* view = window->spectrumView();
    // Without the event loop, so the view's own timer cannot take the frame away meanwhile.
    QElapsedTimer waited;
    waited.start();
    while (!(collector.passCount() > before && collector.isIdle()) && waited.elapsed() < 20000)
        QThread::msleep(1);
    ASSERT_GT(collector.passCount(), before) << "showing the window asked for no pass";
    EXPECT_TRUE(view->viewIsDirty()) << "the plot was not rebuilt when the window was seen again";
    window->hideInstrument();
}

// After a break in the input (the device away for a while, or a new stream) the analyser starts
// again from the frames that follow it: the first spectrum waits for N of them and shows nothing
// of the loud channel played before the break, and the average and the peak hold start from the
// floor with it.
TEST_F(SpectrumWindow, AfterABreakTheSpectrumAndItsAveragesStartAfresh) {
    struct Break {
        const char* what;
        std::function<void()> happen;
    };
    const Break breaks[] = {
        {"an outage", [] { SineInput::shared().pumpAway(5); }},
        {"a new stream",
         [] {
             KOAudioDevice& device = koru::test::programAudioDevice();
             device.stop();
             device.start();
             ASSERT_TRUE(device.isRunning());
         }},
    };
    for (const Break& each : breaks) {
        auto window = make();
        const auto model = live(*window, 0);
        KOSpectrumAnalyzer& analyzer = *model->analyzer();
        window->setFFTSizeOfModel(*model, 8192);
        model->setInputChannel(0);
        window->resetPeak();
        SineInput::shared().pump(30);
        ASSERT_GT(model->copyOfSpectra().peak->Data()[170], 0.1f) << each.what;

        each.happen();
        model->setInputChannel(1);
        const std::uint32_t before = analyzer.Analyses();
        std::uint32_t buffers = 0;
        while (analyzer.Analyses() == before && buffers < 20) {
            SineInput::shared().pump(1);
            ++buffers;
        }
        EXPECT_EQ(buffers, 8u) << each.what << ": the first spectrum waits for N new frames";
        ASSERT_EQ(analyzer.Analyses(), before + 1) << each.what;

        const auto spectra = model->copyOfSpectra();
        const float* inst = spectra.instantaneous->Data();
        for (std::uint32_t bin = 160; bin < 182; ++bin)
            EXPECT_LT(inst[bin], 1e-4f) << each.what << ": bin " << bin << " holds the old input";
        // The first fold after the break starts from the floor.
        const float rate = model->avgRate();
        const float fall = model->linearPeakFallRate();
        const float floor = KOSpectrumAnalyzerWrapper::kResetLevel;
        const float* average = spectra.average->Data();
        const float* peak = spectra.peak->Data();
        const auto near = [](float a, float b) {
            return std::abs(a - b) <= 1e-6f * std::max(std::abs(a), std::abs(b));
        };
        int averagesCarried = 0;
        int peaksCarried = 0;
        for (std::uint32_t bin = 1; bin < 4096; ++bin) {
            const float averaged =
                std::clamp((floor * rate + inst[bin]) / (rate + 1.0f), floor, 1.0f);
            const float held = std::clamp(std::max(floor, inst[bin]), floor, 1.0f) * fall;
            averagesCarried += near(average[bin], averaged) ? 0 : 1;
            peaksCarried += near(peak[bin], held) ? 0 : 1;
        }
        EXPECT_EQ(averagesCarried, 0) << each.what << ": bins averaged with the old input";
        EXPECT_EQ(peaksCarried, 0) << each.what << ": bins holding a peak of the old input";
    }
}

// The saved keys of the window itself: absent or damaged values give the defaults, the damaged
// ones with a log line, and none of them stops the restore.
TEST_F(SpectrumWindow, SavedSettingsRestoreAndDamagedOnesTakeTheDefaults) {
    struct Case {
        const char* what;
        QVariant accumulation; // invalid: key removed
        QVariant resolution;
        std::uint32_t expectedAccumulation;
        int expectedResolution;
        const char* logged; // "" when nothing must be logged
    };
    const Case cases[] = {
        {"saved values", qint64(kPeak), 12, kPeak, 12, ""},
        {"no accumulation mode", {}, 6, kWhite, 6, ""},
        {"unknown accumulation mode", qint64(fourCC("abcd")), 6, kWhite, 6,
         "unknown accumulation mode"},
        {"accumulation mode as text", "loud", 6, kWhite, 6, "unknown accumulation mode"},
        {"no resolution", qint64(kPink), {}, kPink, 3, ""},
        {"resolution 0", qint64(kPink), 0, kPink, 3, ""},
        {"resolution 30", qint64(kPink), 30, kPink, 24, "octave resolution 30 out of range"},
        {"resolution -5", qint64(kPink), -5, kPink, 1, "octave resolution -5 out of range"},
    };
    auto original = make();
    for (const Case& c : cases) {
        QVariantMap saved = original->dictionaryRepresentation();
        // The plot's own copy of the resolution would override the window's.
        QVariantMap view = saved.value("FFTBase.View.Settings").toMap();
        view.remove("FFTView.octaveMode");
        saved.insert("FFTBase.View.Settings", view);
        for (auto [key, value] : {std::pair{"FFT.accumulationMode", c.accumulation},
                                  std::pair{"fftbase.octaveresolution", c.resolution}}) {
            if (value.isValid())
                saved.insert(key, value);
            else
                saved.remove(key);
        }
        LogCapture log;
        auto window = restore(saved);
        ASSERT_NE(window, nullptr) << c.what;
        EXPECT_EQ(window->accumulationMode(), c.expectedAccumulation) << c.what;
        EXPECT_EQ(spectrum(*window, 0)->accumulationMode(), c.expectedAccumulation) << c.what;
        EXPECT_EQ(window->octaveResolution(), c.expectedResolution) << c.what;
        if (*c.logged) {
            EXPECT_EQ(log.count(c.logged), 1) << c.what;
        }
        EXPECT_EQ(log.count("unknown accumulation mode") + log.count("out of range"),
                  *c.logged ? 1 : 0)
            << c.what;
        EXPECT_TRUE(window->isInDataCollectorThread()) << c.what;
    }
}

// A model archived with an FFT size, window or colour the program cannot use comes back as a
// working analyser with the defaults.
TEST_F(SpectrumWindow, DamagedModelsRestoreAsWorkingAnalysersWithTheDefaults) {
    auto original = make();
    QVariantMap saved = original->dictionaryRepresentation();
    auto archive = PropertyList::parse(saved.value("instrumentData").toByteArray());
    ASSERT_TRUE(archive.ok());
    QVariantMap root = archive.value.toMap();
    QVariantList objects = root.value("objects").toList();
    ASSERT_EQ(objects.size(), 1);
    QVariantMap model = objects[0].toMap();
    model.insert("FFTInstrumentBase.FFTSize", 4096);
    model.insert("FFTInstrumentBase.WindowType", qint64(fourCC("xxxx")));
    QVariantMap trace = model.value("FFTInstrumentBase.FFTDrawData.1").toMap();
    trace.insert("DrawingData.Color", QVariantMap{{"r", "red"}, {"g", -4.0}});
    model.insert("FFTInstrumentBase.FFTDrawData.1", trace);
    objects[0] = model;
    root.insert("objects", objects);
    saved.insert("instrumentData", PropertyList::serialize(root, PlistFormat::Binary));

    LogCapture log;
    auto window = restore(saved);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(window->instrumentCount(), 1);
    const auto restored = live(*window, 0);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->FFTSize(), 16384u);
    EXPECT_EQ(restored->analyzer()->FFTSize(), 16384u);
    EXPECT_EQ(restored->windowType(), fourCC("hann"));
    EXPECT_TRUE(restored->colorForTrace(0).isValid());
    EXPECT_GE(log.count("4096"), 1) << "the refused size is not logged";

    // Shown, it measures: the sine shows at its bin (the first spectrum comes after twice the
    // size). A window restored hidden is not collected until it is shown.
    window->unhideInstrument();
    SineInput::shared().pump(34);
    EXPECT_NEAR(restored->copyOfSpectra().instantaneous->Data()[SineInput::kBin], 0.8165f, 1e-3f);

    // A window none of whose models can be read measures as a new one does.
    for (const QVariant& lost : {QVariant(), QVariant(QByteArray("garbage"))}) {
        QVariantMap empty = original->dictionaryRepresentation();
        if (lost.isValid())
            empty.insert("instrumentData", lost);
        else
            empty.remove("instrumentData");
        LogCapture emptyLog;
        auto window = restore(empty);
        ASSERT_NE(window, nullptr);
        ASSERT_EQ(window->instrumentCount(), 1);
        const auto analyser = live(*window, 0);
        ASSERT_NE(analyser, nullptr);
        EXPECT_EQ(analyser->FFTSize(), 16384u);
        EXPECT_EQ(analyser->delegate(), window.get());
        EXPECT_EQ(emptyLog.count("no analyser restored, a new one is made"), 1);
    }
}

TEST_F(SpectrumWindow, PausingTheWindowPausesEveryModel) {
    auto window = make();
    window->addAnalyzer();
    window->setPause(true);
    EXPECT_TRUE(window->pause());
    EXPECT_TRUE(live(*window, 0)->pause());
    EXPECT_TRUE(live(*window, 1)->analyzer()->IsPaused());
    window->setPause(false);
    EXPECT_FALSE(live(*window, 1)->pause());
    EXPECT_TRUE(window->drawPauseIcon());
}

TEST_F(SpectrumWindow, TheSlidersSetEveryModelAndNewAnalysersTakeTheWindowsSettings) {
    auto window = make();
    window->addAnalyzer();
    window->createSnapshotOfSelectedWrappers();
    ASSERT_EQ(window->instrumentCount(), 4);

    window->avgRateSlider()->setDoubleValue(2.0);
    window->setAvgRate();
    window->peakFallRateSlider()->setDoubleValue(-1.25);
    window->setPeakFallRate();
    window->setAccumulationMode(kPeak);
    for (int row = 0; row < window->instrumentCount(); ++row) {
        EXPECT_FLOAT_EQ(spectrum(*window, row)->avgRate(), 100.0f) << row;
        EXPECT_FLOAT_EQ(spectrum(*window, row)->peakFallRate(), -1.25f) << row;
        EXPECT_EQ(spectrum(*window, row)->accumulationMode(), kPeak) << row;
    }

    // The slider moved by the user reports through the same action.
    window->peakFallRateSlider()->setValue(0);
    EXPECT_FLOAT_EQ(spectrum(*window, 0)->peakFallRate(), -2.0f);

    window->addAnalyzer();
    const auto added = live(*window, window->instrumentCount() - 1);
    ASSERT_NE(added, nullptr);
    EXPECT_FLOAT_EQ(added->avgRate(), 100.0f) << "a new analyser ignored the averaging slider";
    EXPECT_FLOAT_EQ(added->peakFallRate(), -2.0f);
    EXPECT_EQ(added->accumulationMode(), kPeak);
    EXPECT_EQ(added->delegate(), window.get());
}

TEST_F(SpectrumWindow, AnalysersTakeTheFirstFreeNameAndSnapshotsAreMadeOfLiveOnesOnly) {
    auto window = make();
    window->instrumentAt(0)->setTitle("Analyzer 1");
    window->addAnalyzer();
    EXPECT_EQ(window->instrumentAt(1)->title(), "Analyzer 2");
    window->createSnapshotOfSelectedWrappers();
    ASSERT_EQ(window->instrumentCount(), 4);
    EXPECT_EQ(window->instrumentAt(2)->title(), "Snapshot Analyzer 1");
    EXPECT_EQ(window->instrumentAt(3)->title(), "Snapshot Analyzer 2");

    // Two live analysers and two snapshots: two more snapshots.
    window->createSnapshotOfSelectedWrappers();
    EXPECT_EQ(window->instrumentCount(), 6);
    for (int row = 2; row < 6; ++row) {
        EXPECT_NE(std::dynamic_pointer_cast<KOSpectrumAnalyzerSnapshot>(window->instrumentAt(row)),
                  nullptr);
        EXPECT_EQ(spectrum(*window, row)->delegate(), window.get());
    }
    // The shortcut of the window menu makes them.
    QAction* make = itemTitled(*window->instrumentMenu(), "Make Snapshots");
    ASSERT_NE(make, nullptr);
    EXPECT_EQ(make->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_T));
    make->trigger();
    EXPECT_EQ(window->instrumentCount(), 8);
}

// The list marks every model with a dot in its own trace colour, snapshots too, and follows a
// change of colour.
TEST_F(SpectrumWindow, TheListMarksEveryModelWithADotOfItsOwnColour) {
    auto window = make();
    window->addAnalyzer();
    live(*window, 1)->setColor1(QColor(250, 120, 0));
    window->createSnapshotOfSelectedWrappers();
    ASSERT_EQ(window->instrumentCount(), 4);
    QAbstractItemModel* table = window->instrumentsTableView()->model();
    const auto dotOf = [table](int row) {
        const QVariant icon =
            table->data(table->index(row, koru::framework::InstrumentsTableModel::IconColumn),
                        Qt::DecorationRole);
        return icon.value<QIcon>().pixmap(32, 32).toImage().pixelColor(16, 16);
    };
    const auto expectDot = [&](int row, const QColor& colour) {
        SCOPED_TRACE(row);
        const QColor dot = dotOf(row);
        EXPECT_NEAR(dot.red(), colour.red(), 2);
        EXPECT_NEAR(dot.green(), colour.green(), 2);
        EXPECT_NEAR(dot.blue(), colour.blue(), 2);
        EXPECT_EQ(dot.alpha(), 255);
    };
    for (int row = 0; row < 4; ++row)
        expectDot(row, spectrum(*window, row)->color1());
    EXPECT_NE(dotOf(0), dotOf(1));
    EXPECT_NE(dotOf(2), dotOf(0)) << "a snapshot takes a colour of its own";

    QSignalSpy changed(table, &QAbstractItemModel::dataChanged);
    spectrum(*window, 3)->setColor1(QColor(30, 200, 90));
    EXPECT_GE(changed.count(), 1);
    expectDot(3, QColor(30, 200, 90));
}

TEST_F(SpectrumWindow, TheWindowMenuActsOnTheModelItNames) {
    auto window = make();
    window->addAnalyzer();
    QMenu* menu = window->instrumentMenu();
    emit menu->aboutToShow();
    QAction* analyzers = KOMenuAdditions::itemWithTag(*menu, fourCC("wrap"));
    ASSERT_NE(analyzers, nullptr);
    ASSERT_NE(analyzers->menu(), nullptr);
    EXPECT_NE(KOMenuAdditions::itemWithTag(*menu, fourCC("accu")), nullptr);
    EXPECT_NE(KOMenuAdditions::itemWithTag(*menu, fourCC("oct ")), nullptr);
    const QList<QAction*> entries = analyzers->menu()->actions();
    ASSERT_EQ(entries.size(), 4); // two models, a separator, "Add Analyzer"
    EXPECT_EQ(entries[3]->text(), "Add Analyzer");
    EXPECT_EQ(KOMenuItemAdditions::tag(*entries[0]), qint64(window->instrumentAt(0)->hash()));

    // The second model's submenu.
    QMenu* second = entries[1]->menu();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->title(), window->instrumentAt(1)->title());
    const auto model = live(*window, 1);
    const auto other = live(*window, 0);

    // "Average" toggles that model's average trace and nothing else.
    QAction* average = itemTitled(*second, "Average");
    ASSERT_NE(average, nullptr);
    EXPECT_TRUE(average->isChecked());
    average->trigger();
    EXPECT_FALSE(model->drawAverage());
    EXPECT_TRUE(model->drawInstantaneous());
    EXPECT_TRUE(model->drawPeak());
    EXPECT_TRUE(other->drawAverage());
    itemTitled(*second, "Peak")->trigger();
    EXPECT_FALSE(model->drawPeak());
    EXPECT_TRUE(model->drawInstantaneous());

    // FFT size and window of that model only; the settings' pop-ups show the selected one's.
    window->instrumentsTableView()->selectRow(1);
    QAction* sizes = itemTitled(*second, "FFT Size");
    ASSERT_NE(sizes, nullptr);
    KOMenuAdditions::itemWithTag(*sizes->menu(), 65536)->trigger();
    EXPECT_EQ(model->FFTSize(), 65536u);
    EXPECT_EQ(model->analyzer()->FFTSize(), 65536u);
    EXPECT_EQ(other->FFTSize(), 16384u);
    EXPECT_EQ(window->fftSizePopUpButton()->currentData().toLongLong(), 65536);
    QAction* windows = itemTitled(*second, "Window Type");
    KOMenuAdditions::itemWithTag(*windows->menu(), fourCC("blkm"))->trigger();
    EXPECT_EQ(model->windowType(), fourCC("blkm"));
    EXPECT_EQ(other->windowType(), fourCC("hann"));
    EXPECT_EQ(window->windowTypePopUpButton()->currentData().toLongLong(), fourCC("blkm"));
    window->instrumentsTableView()->selectRow(0);
    EXPECT_EQ(window->fftSizePopUpButton()->currentData().toLongLong(), 16384);

    // Its channel.
    QAction* channels = itemTitled(*second, "Input Channel");
    ASSERT_NE(channels, nullptr);
    KOMenuAdditions::itemWithTag(*channels->menu(), 1)->trigger();
    EXPECT_EQ(model->inputChannel(), 1);
    EXPECT_EQ(other->inputChannel(), 0);

    // A menu built for a model that has left the list acts on nothing.
    window->removeFFTModel(model.get());
    KOMenuAdditions::itemWithTag(*sizes->menu(), 8192)->trigger();
    EXPECT_EQ(model->FFTSize(), 65536u);
    EXPECT_EQ(other->FFTSize(), 16384u);

    // The accumulation submenu.
    QAction* accumulation = KOMenuAdditions::itemWithTag(*menu, fourCC("accu"));
    KOMenuAdditions::itemWithTag(*accumulation->menu(), kWhite)->trigger();
    EXPECT_EQ(window->accumulationMode(), kWhite);
    emit menu->aboutToShow();
    EXPECT_TRUE(KOMenuAdditions::itemWithTag(*accumulation->menu(), kWhite)->isChecked());
}

namespace {

// The titles of the first model's channel submenu, the checked ones marked "*".
QStringList channelMenuOf(KOFFTController& window) {
    QMenu* menu = window.instrumentMenu();
    emit menu->aboutToShow();
    QAction* analyzers = KOMenuAdditions::itemWithTag(*menu, fourCC("wrap"));
    QStringList titles;
    if (!analyzers || !analyzers->menu() || analyzers->menu()->actions().isEmpty())
        return titles;
    QMenu* model = analyzers->menu()->actions().first()->menu();
    for (QAction* item : model ? model->actions() : QList<QAction*>{})
        if (item->menu() && item->text() == "Input Channel")
            for (QAction* channel : item->menu()->actions())
                titles << channel->text() + (channel->isChecked() ? "*" : "");
    return titles;
}

} // namespace

// An analyser's channel follows its source as inputs come and go in front of it. One whose
// source left measures nothing, says so over the plot and in its channel menu, stays so when the
// source comes back, and measures again once a channel is chosen. Saved, its choice reopens by
// what its source is, wherever that is then (also in a decimal-comma locale).
TEST_F(SpectrumWindow, AnAnalyserFollowsItsSourceAndOneWhoseSourceLeftSaysSo) {
    koru::test::ConstantAuxInputs inputs;
    KOAudioDevice& device = koru::test::programAudioDevice();
    device.addFilePlayer();      // 2, 3
    device.addSignalGenerator(); // 4, 5
    auto window = make();
    const auto model = live(*window, 0);
    ASSERT_NE(model, nullptr);
    window->setInputChannel(4);

    device.removeFilePlayer();
    EXPECT_EQ(window->inputChannel(), 2);
    EXPECT_FALSE(window->inputChannelGone());
    const QVariantMap onTheGenerator = window->dictionaryRepresentation();

    LogCapture log;
    device.removeSignalGenerator();
    SineInput::shared().pump(2);
    const std::uint64_t analysed = model->analyzer()->FramesAnalysed();
    const std::uint64_t away = model->analyzer()->AwayBlocks();
    SineInput::shared().pump(3);
    EXPECT_TRUE(window->inputChannelGone());
    EXPECT_EQ(model->analyzer()->FramesAnalysed(), analysed) << "the sine took its number";
    EXPECT_EQ(model->analyzer()->AwayBlocks(), away + 3);
    EXPECT_EQ(window->inputOutage(), (ChannelOutage{false, true}));
    window->updateInputAwayOverlay();
    EXPECT_TRUE(window->inputAwayShown());
    const QStringList menu = channelMenuOf(*window);
    ASSERT_FALSE(menu.isEmpty());
    EXPECT_EQ(menu.first(), "(removed source)*");
    EXPECT_EQ(menu.filter("*").size(), 1);
    EXPECT_EQ(log.count("(\"Generator 1\") left the engine"), 1);

    device.addSignalGenerator(); // back at 2, 3
    SineInput::shared().pump(1);
    EXPECT_TRUE(window->inputChannelGone()) << "a source that came back revives nothing";
    EXPECT_EQ(model->analyzer()->FramesAnalysed(), analysed);
    const QVariantMap gone = window->dictionaryRepresentation();

    // The generator moves behind the file player.
    device.addFilePlayer();         // 4, 5
    device.removeSignalGenerator(); // the player at 2, 3
    device.addSignalGenerator();    // 4, 5
    ASSERT_EQ(device.nameForChannelAtIndex(4), "Generator 1");
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            continue;
        const QString file = QDir(koru::test::testRoot()).filePath("analyser-sources.plist");
        const struct {
            const char* what;
            QVariantMap saved;
            qint64 channel;
            bool gone;
        } cases[] = {{"on the generator", onTheGenerator, 4, false},
                     {"its source gone", gone, 0, true}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(PropertyList::write(file, c.saved, PlistFormat::Xml));
            const auto read = PropertyList::read(file);
            ASSERT_TRUE(read.ok()) << read.error.toStdString();
            auto reopened = restore(read.value.toMap());
            ASSERT_NE(reopened, nullptr);
            EXPECT_EQ(reopened->inputChannelGone(), c.gone);
            if (!c.gone) {
                EXPECT_EQ(reopened->inputChannel(), c.channel);
            }
        }
    }

    window->setInputChannel(4);
    SineInput::shared().pump(1);
    EXPECT_FALSE(window->inputChannelGone());
    EXPECT_GT(model->analyzer()->FramesAnalysed(), analysed);
    EXPECT_FALSE(channelMenuOf(*window).contains("(removed source)*"));
}

TEST_F(SpectrumWindow, TheLastModelAndAWholeSelectionAreNeverRemoved) {
    auto window = make();
    window->removeSelectedAnalyzer();
    EXPECT_EQ(window->instrumentCount(), 1);

    window->addAnalyzer();
    window->instrumentsTableView()->selectAll();
    window->removeSelectedAnalyzer();
    EXPECT_EQ(window->instrumentCount(), 2);

    window->instrumentsTableView()->selectRow(1);
    const auto leaving = live(*window, 1);
    window->removeSelectedAnalyzer();
    ASSERT_EQ(window->instrumentCount(), 1);
    EXPECT_EQ(leaving->delegate(), nullptr) << "a removed model still reports to the window";
}

// A sine through the virtual input, end to end: the analyser measures, the window's collection
// copies the spectra out, and the export shows them.
TEST_F(SpectrumWindow, ASineShowsAtItsBinInTheInstantaneousAverageAndPeakSpectra) {
    auto window = make();
    window->addAnalyzer();
    const auto first = live(*window, 0);
    const auto second = live(*window, 1);
    second->setInputChannel(1);
    window->resetPeak();

    // The first spectrum after 2N frames, then one every N/8.
    SineInput::shared().pump(56);
    const std::uint32_t spectra = first->analyzer()->Analyses();
    ASSERT_EQ(spectra, 13u);
    ASSERT_EQ(second->analyzer()->Analyses(), spectra);

    // The analyser's convention: a bin-centred sine of amplitude a reads 1.633·a with the Hann
    // window (twice the amplitude, over the window's unit RMS gain).
    const double fall = std::pow(10.0, -0.3 / 20.0);
    const double kept = std::pow(25.0 / 26.0, double(spectra - 3));
    struct Case {
        std::shared_ptr<KOSpectrumAnalyzerWrapper> model;
        std::uint32_t bin;
        double amplitude;
    };
    for (const Case& c : {Case{first, SineInput::kBin, SineInput::kAmplitude},
                          Case{second, SineInput::kSecondBin, SineInput::kSecondAmplitude}}) {
        const double level = 1.633 * c.amplitude;
        const auto copies = c.model->copyOfSpectra();
        const auto& inst = copies.instantaneous;
        const auto& average = copies.average;
        const auto& peak = copies.peak;
        EXPECT_NEAR(inst->Data()[c.bin], level, level * 1e-3) << c.bin;
        EXPECT_NEAR(average->Data()[c.bin], level * (1.0 - kept), level * 1e-3) << c.bin;
        EXPECT_NEAR(peak->Data()[c.bin], level * fall, level * 1e-3) << c.bin;
        // Far from the sine the Hann leakage is gone.
        EXPECT_LT(inst->Data()[c.bin + 40], level * 1e-4) << c.bin;

        // The exported row of the bin: f, Inst, Avg, Peak in dB.
        const QStringList lines = csvOf(c.model).split('\n');
        ASSERT_GT(lines.size(), qsizetype(c.bin + 1));
        EXPECT_EQ(lines[0], "f [Hz],Inst [dB],Avg [dB],Peak [dB]");
        const QStringList row = lines[c.bin + 1].split(',');
        ASSERT_EQ(row.size(), 4) << lines[c.bin + 1].toStdString();
        EXPECT_NEAR(row[1].toDouble(), 20.0 * std::log10(level), 0.06);
        EXPECT_NEAR(row[2].toDouble(), 20.0 * std::log10(level * (1.0 - kept)), 0.06);
        EXPECT_NEAR(row[3].toDouble(), 20.0 * std::log10(level * fall), 0.06);
    }
}

struct PassRateCase {
    const char* name;
    std::uint32_t fftSize;
    bool paused;
    bool hidden;
    double fewestPerSecond;
    double mostPerSecond;
};

class SpectrumWindowPasses : public SpectrumWindow,
                             public ::testing::WithParamInterface<PassRateCase> {};

// The analysers queue every spectrum for the average and the peak hold, so the collector runs for
// the redraws (10 a second) instead of after every buffer, and once per spectrum where spectra
// come more slowly than that; a paused window still redraws every buffer. A window no one sees
// draws nothing: its passes come only as often as the queue needs, and none is missed. Counted in
// passes per buffer through the collector, at the input's 48 kHz.
TEST_P(SpectrumWindowPasses, TheCollectorRunsAtTheRedrawRate) {
    const PassRateCase& c = GetParam();
    auto window = make();
    window->setFFTSizeOfModel(*spectrum(*window, 0), c.fftSize);
    window->setPause(c.paused);
    if (c.hidden)
        window->hideInstrument();
    SineInput::shared().pump(2);
    auto& collector = KODataCollectorThread::sharedCollectorThread();
    const std::uint64_t passes = collector.passCount();
    const std::uint64_t buffers = collector.buffersProcessed();
    SineInput::shared().pump(188);
    // pump ends with a pass of its own, as a redraw would ask.
    const double passesRun = double(collector.passCount() - passes - 1);
    const double buffersRun = double(collector.buffersProcessed() - buffers);
    ASSERT_EQ(buffersRun, 188.0);
    const double perSecond = passesRun / buffersRun * SineInput::kRate / SineInput::kBufferFrames;
    EXPECT_GE(perSecond, c.fewestPerSecond);
    EXPECT_LE(perSecond, c.mostPerSecond);
    const auto model = live(*window, 0);
    EXPECT_EQ(model->analyzer()->MissedSpectra(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SpectrumWindowPasses,
    ::testing::Values(PassRateCase{"N8192", 8192, false, false, 9.0, 12.0},
                      PassRateCase{"N16384", 16384, false, false, 9.0, 12.0},
                      // A spectrum every 8 buffers: a pass every 7.
                      PassRateCase{"N65536", 65536, false, false, 6.4, 6.8},
                      PassRateCase{"N8192Paused", 8192, true, false, 46.0, 47.0},
                      // Unseen, only as often as the queue needs: every
                      // 31 buffers.
                      PassRateCase{"N8192Hidden", 8192, false, true, 1.2, 1.8},
                      PassRateCase{"N65536Hidden", 65536, false, true, 1.2, 1.8},
                      // Paused, the last spectrum is folded every pass.
                      PassRateCase{"N8192PausedHidden", 8192, true, true, 46.0, 47.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Sessions: what a window saves, the registry restores, and both windows then measure and export
// alike; snapshots keep the spectra they froze.
TEST_F(SpectrumWindow, ASessionRoundTripExportsTheSameData) {
    auto original = make();
    original->addAnalyzer();
    const auto tuned = live(*original, 1);
    original->setFFTSizeOfModel(*tuned, 32768);
    tuned->setWindowType(fourCC("blkm"));
    tuned->setInputChannel(1);
    original->avgRateSlider()->setDoubleValue(2.0);
    original->setAvgRate();
    original->peakFallRateSlider()->setDoubleValue(-1.0);
    original->setPeakFallRate();
    original->setAccumulationMode(kPeak);
    original->setOctaveResolution(12);
    original->spectrumView()->setLoMagLimit(-90.0f);
    original->spectrumView()->setHiFrequencyBound(12500.0f);

    auto restored = restore(original->dictionaryRepresentation());
    ASSERT_NE(restored, nullptr);
    ASSERT_EQ(restored->instrumentCount(), 2);
    EXPECT_EQ(restored->name(), original->name());
    EXPECT_EQ(restored->accumulationMode(), kPeak);
    EXPECT_EQ(restored->octaveResolution(), 12);
    EXPECT_EQ(restored->spectrumView()->settingsAsDictionary(),
              original->spectrumView()->settingsAsDictionary());
    EXPECT_DOUBLE_EQ(restored->avgRateSlider()->doubleValue(), 2.0);
    EXPECT_DOUBLE_EQ(restored->peakFallRateSlider()->doubleValue(), -1.0);

    // Both hear the same input from here on: their exports agree value for value.
    original->resetAll();
    restored->resetAll();
    restored->unhideInstrument(); // restored hidden, as the original was saved
    SineInput::shared().pump(80);
    ASSERT_GE(live(*restored, 1)->analyzer()->Analyses(), 4u);
    for (int row = 0; row < 2; ++row) {
        const QString exported = csvOf(original->instrumentAt(row));
        EXPECT_GT(exported.count('\n'), 8000) << row;
        EXPECT_EQ(csvOf(restored->instrumentAt(row)), exported) << row;
        EXPECT_EQ(restored->instrumentAt(row)->title(), original->instrumentAt(row)->title());
    }
    EXPECT_EQ(csvOf(restored->instrumentAt(1)).count('\n'), 16384 + 1);

    // Snapshots restore with their spectra, also under a decimal-comma locale.
    original->createSnapshotOfSelectedWrappers();
    koru::test::ScopedLocale german("de_DE.UTF-8");
    auto again = restore(original->dictionaryRepresentation());
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->instrumentCount(), 4);
    for (int row = 2; row < 4; ++row) {
        const QString exported = csvOf(original->instrumentAt(row));
        EXPECT_EQ(csvOf(again->instrumentAt(row)), exported) << row;
        EXPECT_NE(std::dynamic_pointer_cast<KOSpectrumAnalyzerSnapshot>(again->instrumentAt(row)),
                  nullptr);
    }
}

// The collector draws the models' buffers while the main thread changes their sizes, which
// frees them: the plot never draws a freed buffer (run under the address sanitizer to see it).
TEST_F(SpectrumWindow, SizeChangesWhileTheCollectorDrawsNeverReachFreedBuffers) {
    auto window = make();
    window->instrumentWindow()->resize(600, 300);
    window->instrumentWindow()->show();
    window->addAnalyzer();
    const std::uint32_t sizes[] = {8192, 65536, 16384, 32768};
    for (int round = 0; round < 24; ++round) {
        for (int row = 0; row < 2; ++row)
            window->setFFTSizeOfModel(*spectrum(*window, row), sizes[(round + row) % 4]);
        SineInput::shared().pump(2);
        // The pending frame is shown, so the next pass rebuilds.
        window->spectrumView()->redrawTimer();
    }
    for (int row = 0; row < 2; ++row)
        EXPECT_EQ(spectrum(*window, row)->FFTSize(), sizes[(23 + row) % 4]);
}

} // namespace
