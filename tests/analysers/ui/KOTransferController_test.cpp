#include "AnalyserTestSupport.h"

#include "analysers/KOTransferMeasurementWrapper.h"
#include "analysers/KOTransferSnapshot.h"
#include "analysers/ui/KOTransferController.h"
#include "analysers/ui/KOTransferView.h"
#include "engine/KOTransferAnalyzer.h"
#include "engine/KOTransferResults.h"
#include "framework/InstrumentsTableModel.h"
#include "framework/KOColorAdditions.h"
#include "framework/KOFFTDrawingData.h"
#include "framework/KOMenuAdditions.h"
#include "framework/KeyboardModifierSource.h"
#include "utility/ui/KOInfoPanel.h"

#include <QAction>
#include <QBitArray>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QIcon>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

#include <cmath>

using koru::framework::KeyboardModifierSource;
using koru::test::csvExport;
using koru::test::SineInput;

namespace {

class TransferWindow : public ::testing::Test {
protected:
    void SetUp() override {
        SineInput::shared();
        KeyboardModifierSource::setProvider({});
        // A finder started by its timer would show a delay of 0 while it waits.
        KORTTransferMeasWrapper::setDelayFinderStartsItself(false);
    }
    void TearDown() override {
        KeyboardModifierSource::setProvider({});
        KORTTransferMeasWrapper::setDelayFinderStartsItself(true);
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
    static QString csvOf(const std::shared_ptr<KOInstrumentWrapper>& model) {
        auto source = std::dynamic_pointer_cast<KODataExporting>(model);
        return source ? csvExport(source) : QString();
    }
    static void show(KOTransferController& window) {
        QMainWindow* shown = window.instrumentWindow();
        shown->show();
        shown->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(shown));
    }
    // A click on a row's title, with modifiers (Ctrl adds to the selection).
    static void clickRow(KOTransferController& window, int row,
                         Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTableView* table = window.instrumentsTableView();
        const QRect rect = table->visualRect(
            table->model()->index(row, koru::framework::InstrumentsTableModel::TitleColumn));
        ASSERT_TRUE(rect.isValid()) << row;
        QTest::mouseClick(table->viewport(), Qt::LeftButton, modifiers, rect.center());
    }
    // Without the keyboard: a selection made while a modifier seems held would toggle.
    static void selectOnly(KOTransferController& window, int row) {
        QTableView* table = window.instrumentsTableView();
        table->selectionModel()->select(table->model()->index(row, 0),
                                        QItemSelectionModel::ClearAndSelect |
                                            QItemSelectionModel::Rows);
    }
    static void press(KOTransferController& window, Qt::Key key) {
        QTest::keyClick(window.instrumentWindow(), key, Qt::ControlModifier | Qt::AltModifier);
    }

    koru::test::QuietDelegate delegate;
};

TEST_F(TransferWindow, ANewWindowHoldsOneBlueLiveMeasurementAndItsPlotRange) {
    auto window = make();
    show(*window);
    ASSERT_EQ(window->instrumentCount(), 1);
    const auto measurement = live(*window, 0);
    ASSERT_NE(measurement, nullptr);
    EXPECT_TRUE(measurement->title().startsWith("Transfer "));
    EXPECT_EQ(measurement->color1(), KOColorAdditions::noBlueColor());
    EXPECT_EQ(measurement->FFTSize(), 32768u);
    EXPECT_EQ(measurement->sourceDelay(), 0);
    EXPECT_EQ(window->instrumentWindow()->windowTitle(), "Transfer Measurement");
    EXPECT_EQ(window->transferView()->getLowerMagBound(), -23.0f);
    EXPECT_EQ(window->transferView()->getUpperMagBound(), 20.0f);
    EXPECT_EQ(window->linkableViewParameters(), QStringList({"Frequency", "Gain"}));
    EXPECT_EQ(window->splitView()->sizes().front(), KOTransferController::kDividerPosition);
    // The measurement's title is seen in the narrow panel, beside its check box and mark.
    QTableView* table = window->instrumentsTableView();
    const QRect title = table->visualRect(
        table->model()->index(0, koru::framework::InstrumentsTableModel::TitleColumn));
    EXPECT_GE(table->viewport()->rect().intersected(title).width(), 60);
    window->setControlPanelVisible(false);
    EXPECT_FALSE(window->controlPanelVisible());
    window->setControlPanelVisible(true);
    EXPECT_TRUE(window->controlPanelVisible());
}

// The live measurement of the pumped input: one channel against itself is 0 dB with coherence 1
// at the sine; the window's collection fills the model and rebuilds the plot.
TEST_F(TransferWindow, TheSameChannelOnBothSidesReadsZeroDecibelsWithFullCoherence) {
    auto window = make();
    show(*window);
    const auto measurement = live(*window, 0);
    measurement->setSourceChannel(0);
    measurement->setResponseChannel(0);
    measurement->setDrawCoh(true);
    measurement->setDrawPhi(true);
    SineInput::shared().pump(48);
    ASSERT_GE(measurement->analyzer()->Steps(), 2u);
    const std::uint32_t bin = 2 * SineInput::kBin; // 999 Hz at 32768 points
    const QStringList lines = csvOf(measurement).split('\n');
    ASSERT_GT(lines.size(), qsizetype(bin + 1));
    EXPECT_EQ(lines[0], "f [Hz],Mag [dB],Phi [rad],Coh");
    const QStringList row = lines[bin + 1].split(',');
    ASSERT_EQ(row.size(), 4);
    EXPECT_NEAR(row[0].toDouble(), 999.02, 0.01);
    EXPECT_EQ(row[1], "0.00");
    EXPECT_EQ(row[3], "1.00");
    EXPECT_GE(window->redrawRequests(), 2u) << "the plot was never asked to show the results";
}

// Another device is a new stream: the transfer sums start afresh with its first frames, so the
// measurement shows the new device's path alone (the response at half the source, -6 dB), never
// a mix with the path measured before the switch (0 dB).
TEST_F(TransferWindow, ATransferAverageStartsAfreshAfterADeviceSwitch) {
    KOAudioDevice& device = koru::test::programAudioDevice();
    const auto addPath = [&device](const char* name, float responseAmplitude) {
        koru::platform::VirtualInputConfig config;
        config.name = QString::fromLatin1(name);
        config.channels = 2;
        config.sampleRate = SineInput::kRate;
        config.channelSignals = {koru::platform::VirtualSignal::noise(0.5f, 7),
                                 koru::platform::VirtualSignal::noise(responseAmplitude, 7)};
        config.manual = true;
        return device.deviceRegistry().addVirtualInput(config);
    };
    static const std::uint32_t unity = addPath("Unity Path", 0.5f);
    static const std::uint32_t halving = addPath("Halving Path", 0.25f);
    const std::uint32_t previous = device.audioObjectID();

    auto window = make();
    const auto measurement = live(*window, 0);
    measurement->setSourceChannel(0);
    measurement->setResponseChannel(1);
    KOTransferAnalyzer& analyzer = *measurement->analyzer();
    const std::uint32_t size = analyzer.FFTSize();
    const auto play = [&](std::uint32_t path, std::uint32_t buffers) {
        device.setAudioObjectID(path);
        device.start();
        ASSERT_TRUE(device.isRunning()) << device.lastDeviceFailure().toStdString();
        for (std::uint32_t i = 0; i < buffers; ++i)
            ASSERT_TRUE(device.deviceRegistry().virtualInput(path)->pump(1024));
    };
    // The first pair after N frames, then one every N/4.
    const std::uint32_t buffers = size / 1024 + 3 * size / 4 / 1024;
    play(unity, buffers);
    ASSERT_EQ(analyzer.Steps(), 4u);
    play(halving, buffers);
    EXPECT_EQ(analyzer.Steps(), 4u) << "pairs from before the switch are still in the sums";

    KOTransferResults results(size);
    analyzer.CopyResults(results, false);
    const float* magnitude = results.magnitude()->Data();
    int mixed = 0;
    for (std::uint32_t bin = 16; bin < size / 2 - 16; ++bin)
        mixed += std::abs(magnitude[bin] - 0.25f) > 1e-4f ? 1 : 0;
    EXPECT_EQ(mixed, 0) << "bins whose |H|^2 is not that of the new device's path";

    window.reset();
    device.setAudioObjectID(previous);
    device.start();
}

// The add menu's keys and the table driven like a user: a difference needs two rows, snapshots
// are made of live measurements only, pushes land in one accumulator, the pause button pauses.
TEST_F(TransferWindow, AddMenuKeysAndTableSelectionCreateMeasurements) {
    auto window = make();
    show(*window);
    clickRow(*window, 0);

    press(*window, Qt::Key_D);
    EXPECT_EQ(window->instrumentCount(), 1);
    EXPECT_EQ(KOInfoPanel::sharedInfoPanel().firstLine()->text(), "Select 2 Measurements");
    EXPECT_EQ(KOInfoPanel::sharedInfoPanel().secondLine()->text(), "to create difference!");

    press(*window, Qt::Key_S);
    ASSERT_EQ(window->instrumentCount(), 2);
    const auto snapshot = std::dynamic_pointer_cast<KOTransferSnapshot>(window->instrumentAt(1));
    ASSERT_NE(snapshot, nullptr);
    EXPECT_TRUE(snapshot->title().startsWith(
        QStringLiteral("Snapshot %1 -").arg(window->instrumentAt(0)->title())));

    // A snapshot selected: no snapshot of a snapshot.
    clickRow(*window, 1);
    press(*window, Qt::Key_S);
    EXPECT_EQ(window->instrumentCount(), 2);

    // Rows 0 and 1: their difference, announced in the information panel.
    clickRow(*window, 0, Qt::ControlModifier);
    ASSERT_EQ(window->selectedTransferModels().size(), 2u);
    press(*window, Qt::Key_D);
    ASSERT_EQ(window->instrumentCount(), 3);
    EXPECT_NE(std::dynamic_pointer_cast<KOTransferDifference>(window->instrumentAt(2)), nullptr);
    EXPECT_EQ(KOInfoPanel::sharedInfoPanel().firstLine()->text(),
              QStringLiteral("Difference: %1").arg(window->instrumentAt(0)->title()));

    // Pushing two rows fills one accumulator; an average of them is a separate model.
    clickRow(*window, 0);
    clickRow(*window, 1, Qt::ControlModifier);
    press(*window, Qt::Key_A);
    ASSERT_EQ(window->instrumentCount(), 4);
    const auto accu = window->accu();
    ASSERT_NE(accu, nullptr);
    EXPECT_EQ(accu->count(), 2u);
    clickRow(*window, 0);
    clickRow(*window, 1, Qt::ControlModifier);
    press(*window, Qt::Key_V);
    ASSERT_EQ(window->instrumentCount(), 5);
    const auto average = std::dynamic_pointer_cast<KOTransferAverage>(window->instrumentAt(4));
    ASSERT_NE(average, nullptr);
    EXPECT_EQ(average->count(), 2u);
    clickRow(*window, 0);
    press(*window, Qt::Key_A);
    EXPECT_EQ(window->instrumentCount(), 5);
    EXPECT_EQ(window->accu(), accu) << "the average took a push";
    EXPECT_EQ(accu->count(), 3u);
    EXPECT_EQ(average->count(), 2u);

    // The pause button pauses the selected live measurement.
    const auto measurement = live(*window, 0);
    QTest::mouseClick(window->pauseButton(), Qt::LeftButton);
    EXPECT_TRUE(measurement->isPaused());
    EXPECT_EQ(window->pauseButton()->toolTip(), "Resume");
    QTest::mouseClick(window->pauseButton(), Qt::LeftButton);
    EXPECT_FALSE(measurement->isPaused());

    press(*window, Qt::Key_R);
    ASSERT_EQ(window->instrumentCount(), 6);
    EXPECT_NE(live(*window, 5), nullptr);
}

// A typed delay (a unit symbol picks the unit) is applied to the selected live measurement;
// "Set Ref" makes the current delay the reference, so the shown delay reads 0.
TEST_F(TransferWindow, TheDelayFieldAndTheReferenceButtonSetTheSelectedMeasurement) {
    auto window = make();
    show(*window);
    const auto measurement = live(*window, 0);
    QLineEdit* field = window->delayField();
    field->clear();
    QTest::keyClicks(field, "480 smp");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(measurement->sourceDelay(), 480);
    EXPECT_EQ(measurement->analyzer()->Delay(), 480);
    EXPECT_EQ(field->text(), measurement->sourceDelayString());

    QTest::mouseClick(window->referenceButton(), Qt::LeftButton);
    EXPECT_EQ(measurement->sourceDelay(), 0);
    EXPECT_EQ(measurement->delayOffset(), 480);
    field->clear();
    QTest::keyClicks(field, "20 smp");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(measurement->analyzer()->Delay(), 500) << "the offset and the shown delay add up";

    // A snapshot selected: nothing to set.
    window->createSnapshot();
    selectOnly(*window, 1);
    EXPECT_FALSE(field->isEnabled());
}

// The offset field and the invert and value-label boxes set how the selected measurement's
// magnitude is drawn, and show the settings of whichever measurement is selected.
TEST_F(TransferWindow, OffsetInvertAndValueLabelsSetTheSelectedMeasurement) {
    auto window = make();
    show(*window);
    QMainWindow* shown = window->instrumentWindow();
    auto* offset = shown->findChild<QDoubleSpinBox*>();
    QCheckBox* invert = nullptr;
    QCheckBox* labels = nullptr;
    for (QCheckBox* box : shown->findChildren<QCheckBox*>()) {
        if (box->text() == "Invert")
            invert = box;
        if (box->text() == "Value Labels")
            labels = box;
    }
    ASSERT_NE(offset, nullptr);
    ASSERT_NE(invert, nullptr);
    ASSERT_NE(labels, nullptr);
    const auto first = live(*window, 0);
    EXPECT_EQ(offset->value(), 0.0);
    EXPECT_FALSE(invert->isChecked());

    offset->setFocus();
    QTest::keyClick(offset, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(offset, "-6.5");
    EXPECT_EQ(first->offset(), 0.0) << "taken only once entered";
    QTest::keyClick(offset, Qt::Key_Return);
    EXPECT_EQ(first->offset(), -6.5);
    QTest::mouseClick(invert, Qt::LeftButton, {}, QPoint(5, invert->height() / 2));
    EXPECT_TRUE(first->inverts());

    // Value labels belong to the octave bars: offered only in that draw mode.
    QComboBox* drawMode = window->drawModeTrace1PopUpButton();
    drawMode->setFocus();
    QTest::keyClick(drawMode, Qt::Key_Home); // "Cont"
    ASSERT_FALSE(first->canDrawMagDetails());
    EXPECT_FALSE(labels->isEnabled());
    QTest::keyClick(drawMode, Qt::Key_Down);
    QTest::keyClick(drawMode, Qt::Key_Down); // "Oct."
    ASSERT_TRUE(first->canDrawMagDetails());
    EXPECT_TRUE(labels->isEnabled());
    QTest::mouseClick(labels, Qt::LeftButton, {}, QPoint(5, labels->height() / 2));
    EXPECT_TRUE(first->drawMagDetails());

    // Another measurement selected: the controls show its settings and act on it alone.
    window->addRealtime();
    selectOnly(*window, 1);
    const auto second = live(*window, 1);
    EXPECT_EQ(offset->value(), 0.0);
    EXPECT_FALSE(invert->isChecked());
    QTest::mouseClick(invert, Qt::LeftButton, {}, QPoint(5, invert->height() / 2));
    EXPECT_TRUE(second->inverts());
    selectOnly(*window, 0);
    EXPECT_EQ(offset->value(), -6.5);
    EXPECT_TRUE(invert->isChecked());
    EXPECT_TRUE(labels->isChecked());
    EXPECT_EQ(first->offset(), -6.5);
}

// The add pop-up of the toolbar and the window menu: the items' enable rules and titles follow
// the selection; each measurement's submenu acts on that measurement.
TEST_F(TransferWindow, TheMenusFollowTheSelectionAndActOnTheirMeasurement) {
    auto window = make();
    QToolBar* toolbar = window->instrumentWindow()->findChild<QToolBar*>();
    ASSERT_NE(toolbar, nullptr);
    QAction* add = nullptr;
    for (QAction* item : toolbar->actions())
        if (item->objectName() == KOTransferController::kAddItemIdentifier)
            add = item;
    ASSERT_NE(add, nullptr);
    ASSERT_EQ(add->menu(), window->addMenu());
    QMenu& menu = *window->addMenu();
    const auto item = [&menu](qint64 tag) { return KOMenuAdditions::itemWithTag(menu, tag); };
    emit menu.aboutToShow();
    const QString title = window->instrumentAt(0)->title();
    EXPECT_EQ(item(KOTransferController::kSnapshotTag)->text(),
              QStringLiteral("Snapshot of %1").arg(title));
    EXPECT_TRUE(item(KOTransferController::kSnapshotTag)->isEnabled());
    EXPECT_FALSE(item(KOTransferController::kDifferenceTag)->isEnabled());
    EXPECT_FALSE(item(KOTransferController::kAverageTag)->isEnabled());
    EXPECT_EQ(item(KOTransferController::kAddRealtimeTag)->shortcut(),
              QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R));

    window->createSnapshot();
    selectOnly(*window, 1);
    emit menu.aboutToShow();
    EXPECT_FALSE(item(KOTransferController::kSnapshotTag)->isEnabled());

    // The window menu: Analyzers > <measurement> > Source Channel > channel 1.
    QMenu* windowMenu = window->instrumentMenu();
    ASSERT_NE(windowMenu, nullptr);
    emit windowMenu->aboutToShow();
    QAction* analyzers =
        KOMenuAdditions::itemWithTag(*windowMenu, KOTransferController::kAnalyzersTag);
    ASSERT_NE(analyzers, nullptr);
    ASSERT_EQ(analyzers->menu()->actions().size(), 2);
    QMenu* first = analyzers->menu()->actions().front()->menu();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->title(), title);
    QAction* source = KOMenuAdditions::itemWithTag(*first, KOTransferController::kSourceChannelTag);
    ASSERT_NE(source, nullptr);
    QAction* channel1 = KOMenuAdditions::itemWithTag(*source->menu(), 1);
    ASSERT_NE(channel1, nullptr);
    channel1->trigger();
    EXPECT_EQ(live(*window, 0)->sourceChannel(), 1);
    // The snapshot's submenu has no channels; its phase item shows the phase.
    QMenu* second = analyzers->menu()->actions().back()->menu();
    EXPECT_EQ(KOMenuAdditions::itemWithTag(*second, KOTransferController::kSourceChannelTag),
              nullptr);
    QAction* phase = KOMenuAdditions::itemWithTag(*second, KOTransferController::kPhaseTag);
    ASSERT_NE(phase, nullptr);
    EXPECT_FALSE(phase->isChecked());
    phase->trigger();
    EXPECT_TRUE(std::dynamic_pointer_cast<KOTransferMeasurementWrapper>(window->instrumentAt(1))
                    ->drawPhi());
}

TEST_F(TransferWindow, AChannelChosenWithAModifierMovesTheOtherToTheNextChannel) {
    auto window = make();
    const auto measurement = live(*window, 0);
    measurement->setResponseChannel(0);
    struct Case {
        Qt::KeyboardModifiers held;
        qint64 response;
    };
    for (const Case& c : {Case{Qt::NoModifier, 0}, Case{Qt::ShiftModifier, 1},
                          Case{Qt::AltModifier, 1}, Case{Qt::ControlModifier, 1}}) {
        measurement->setResponseChannel(0);
        KeyboardModifierSource::setProvider([held = c.held] { return held; });
        window->setInChannelA(0);
        KeyboardModifierSource::setProvider({});
        EXPECT_EQ(measurement->sourceChannel(), 0);
        EXPECT_EQ(measurement->responseChannel(), c.response) << int(c.held);
    }
}

// The source and response pop-ups list the device's inputs and show and set the selected live
// measurement's channels; they follow the selection and changes made by the menus or the model.
TEST_F(TransferWindow, TheChannelPopUpsShowAndSetTheSelectedMeasurementsChannels) {
    auto window = make();
    show(*window);
    QComboBox* source = window->mChAMenu();
    QComboBox* response = window->mChBMenu();
    ASSERT_NE(source, nullptr);
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(source->count(), 2) << "the device's two inputs";
    ASSERT_EQ(response->count(), 2);
    const auto channelOf = [](const QComboBox* popUp) { return popUp->currentData().toLongLong(); };
    const auto first = live(*window, 0);
    first->setSourceChannel(0);
    first->setResponseChannel(0);
    EXPECT_EQ(channelOf(source), 0);
    EXPECT_EQ(channelOf(response), 0);

    // Chosen like a user on the closed pop-up: each sets its own side only.
    response->setFocus();
    QTest::keyClick(response, Qt::Key_Down);
    EXPECT_EQ(first->responseChannel(), 1);
    EXPECT_EQ(first->sourceChannel(), 0);
    QTest::keyClick(response, Qt::Key_Up);
    EXPECT_EQ(first->responseChannel(), 0);
    source->setFocus();
    QTest::keyClick(source, Qt::Key_Down);
    EXPECT_EQ(first->sourceChannel(), 1);
    EXPECT_EQ(first->responseChannel(), 0);

    // With Shift held the response moves once to the channel after the source, and its
    // pop-up shows where it went.
    QTest::keyClick(source, Qt::Key_Up);
    QTest::keyClick(response, Qt::Key_Down);
    ASSERT_EQ(first->sourceChannel(), 0);
    ASSERT_EQ(first->responseChannel(), 1);
    KeyboardModifierSource::setProvider([] { return Qt::ShiftModifier; });
    QTest::keyClick(source, Qt::Key_Down);
    KeyboardModifierSource::setProvider({});
    EXPECT_EQ(first->sourceChannel(), 1);
    EXPECT_EQ(first->responseChannel(), 0);
    EXPECT_EQ(channelOf(response), 0);

    // Another live measurement selected: the pop-ups show its channels and set it alone.
    window->addRealtime();
    const auto second = live(*window, 1);
    second->setSourceChannel(0);
    second->setResponseChannel(1);
    selectOnly(*window, 1);
    EXPECT_EQ(channelOf(source), 0);
    EXPECT_EQ(channelOf(response), 1);
    QTest::keyClick(response, Qt::Key_Up);
    EXPECT_EQ(second->responseChannel(), 0);
    EXPECT_EQ(first->responseChannel(), 0);
    EXPECT_EQ(first->sourceChannel(), 1);

    // The window menu's "Source Channel" (one level deep) acts on the selected measurement,
    // marks its channel, and the pop-up follows.
    selectOnly(*window, 0);
    EXPECT_EQ(channelOf(source), 1);
    QMenu* windowMenu = window->instrumentMenu();
    ASSERT_NE(windowMenu, nullptr);
    emit windowMenu->aboutToShow();
    QMenu* sourceMenu = nullptr;
    for (QAction* item : windowMenu->actions())
        if (item->menu() && item->menu()->title() == "Source Channel")
            sourceMenu = item->menu();
    ASSERT_NE(sourceMenu, nullptr);
    EXPECT_TRUE(KOMenuAdditions::itemWithTag(*sourceMenu, 1)->isChecked());
    KOMenuAdditions::itemWithTag(*sourceMenu, 0)->trigger();
    EXPECT_EQ(first->sourceChannel(), 0);
    EXPECT_EQ(second->sourceChannel(), 0);
    EXPECT_EQ(first->responseChannel(), 0) << "no modifier: the other side stays";
    EXPECT_EQ(channelOf(source), 0);

    // A snapshot has no channels: the pop-ups show none and take no choice.
    window->createSnapshot();
    selectOnly(*window, 2);
    EXPECT_FALSE(source->isEnabled());
    EXPECT_FALSE(response->isEnabled());
    EXPECT_EQ(source->currentIndex(), -1);
}

// The octave pop-up sets the plot's resolution (the bands of the octave bars and smoothing);
// the measurements' own octave menus move it too, and a restored window shows what was saved.
TEST_F(TransferWindow, TheOctavePopUpSetsThePlotsResolution) {
    auto window = make();
    show(*window);
    QComboBox* octave = window->resolutionMenu();
    ASSERT_NE(octave, nullptr);
    ASSERT_EQ(octave->count(), 5);
    EXPECT_EQ(octave->currentText(), "1/3 Octave");
    octave->setFocus();
    QTest::keyClick(octave, Qt::Key_Down);
    EXPECT_EQ(window->fftView()->octaveMode(), 6);
    QTest::keyClick(octave, Qt::Key_Home);
    EXPECT_EQ(window->fftView()->octaveMode(), 1);
    EXPECT_EQ(window->octaveResolution(), 1);

    std::unique_ptr<QMenu> menu = window->menuForTransferWrapper(window->fftModels().front());
    QMenu* smoothing = nullptr;
    for (QAction* item : menu->actions())
        if (item->menu() && item->menu()->title() == "Octave Smoothing")
            smoothing = item->menu();
    ASSERT_NE(smoothing, nullptr);
    KOMenuAdditions::itemWithTag(*smoothing, 12)->trigger();
    EXPECT_EQ(window->fftView()->octaveMode(), 12);
    EXPECT_EQ(octave->currentText(), "1/12 Octave");

    const auto restored = restore(window->dictionaryRepresentation());
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->resolutionMenu()->currentText(), "1/12 Octave");
    EXPECT_EQ(restored->fftView()->octaveMode(), 12);
}

// The pause button shows the program's pause images, as drawn on the screen: the blue bars
// while the selected measurement runs, the grey play triangle while it is paused.
TEST_F(TransferWindow, ThePauseButtonShowsTheRunningAndPausedImages) {
    auto window = make();
    show(*window);
    QPushButton* pause = window->pauseButton();
    EXPECT_TRUE(pause->text().isEmpty()) << "an image, not a word";
    // Pixels of the grab within a few steps of `colour`.
    const auto pixelsOf = [pause](const QColor& colour) {
        const QImage image = pause->grab().toImage();
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (std::abs(pixel.red() - colour.red()) <= 6 &&
                    std::abs(pixel.green() - colour.green()) <= 6 &&
                    std::abs(pixel.blue() - colour.blue()) <= 6)
                    ++count;
            }
        return count;
    };
    const QColor running(51, 179, 230); // the interface blue of the bars
    const QColor paused(204, 204, 204); // the triangle's white 0.8
    const int runningBlue = pixelsOf(running);
    const int runningGrey = pixelsOf(paused);
    EXPECT_GT(runningBlue, 40) << "the bars are drawn";

    QTest::mouseClick(pause, Qt::LeftButton);
    ASSERT_TRUE(live(*window, 0)->isPaused());
    EXPECT_EQ(pixelsOf(running), 0) << "no bars while paused";
    EXPECT_GT(pixelsOf(paused), runningGrey + 15) << "the triangle is drawn";

    // Another measurement selected: its own state; back again, paused.
    window->addRealtime();
    selectOnly(*window, 1);
    EXPECT_EQ(pixelsOf(running), runningBlue);
    selectOnly(*window, 0);
    EXPECT_EQ(pixelsOf(running), 0);
    QTest::mouseClick(pause, Qt::LeftButton);
    EXPECT_FALSE(live(*window, 0)->isPaused());
    EXPECT_EQ(pixelsOf(running), runningBlue);
}

// The list marks each kind of measurement by its own shape in the colour of its trace: a dot
// for a live one, a frame for a snapshot, stacked layers for the accumulator, a barred disc for
// an average and a triangle for a difference. The shape stays when the colour changes.
TEST_F(TransferWindow, TheListMarksEachKindOfMeasurementWithItsOwnIcon) {
    auto window = make();
    show(*window);
    QTableView* table = window->instrumentsTableView();
    const auto selectRows = [table](std::initializer_list<int> rows) {
        table->selectionModel()->clearSelection();
        for (int row : rows)
            table->selectionModel()->select(table->model()->index(row, 0),
                                            QItemSelectionModel::Select |
                                                QItemSelectionModel::Rows);
    };
    selectRows({0});
    window->createSnapshot();
    selectRows({0});
    window->pushToAccu();
    selectRows({0, 1});
    window->createAverage();
    selectRows({0, 1});
    window->createDifference();
    ASSERT_EQ(window->instrumentCount(), 5);
    ASSERT_NE(std::dynamic_pointer_cast<KOTransferAccu>(window->instrumentAt(2)), nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<KOTransferAverage>(window->instrumentAt(3)), nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<KOTransferDifference>(window->instrumentAt(4)), nullptr);

    const auto iconOf = [table](int row) {
        const QModelIndex cell =
            table->model()->index(row, koru::framework::InstrumentsTableModel::IconColumn);
        return table->model()->data(cell, Qt::DecorationRole).value<QIcon>();
    };
    // The shape: which pixels are drawn at all.
    const auto shapeOf = [](const QIcon& icon) {
        const QImage image = icon.pixmap(32, 32).toImage();
        QBitArray drawn(image.width() * image.height());
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                drawn.setBit(y * image.width() + x, qAlpha(image.pixel(x, y)) > 128);
        return drawn;
    };
    std::vector<QBitArray> shapes;
    for (int row = 0; row < 5; ++row) {
        const QIcon icon = iconOf(row);
        ASSERT_FALSE(icon.isNull()) << row;
        const QColor centre = icon.pixmap(32, 32).toImage().pixelColor(16, 16);
        EXPECT_EQ(centre.rgb(), window->fftModels()[std::size_t(row)]->color1().rgb())
            << "row " << row << " is marked in its trace's colour";
        shapes.push_back(shapeOf(icon));
    }
    for (std::size_t a = 0; a < shapes.size(); ++a)
        for (std::size_t b = a + 1; b < shapes.size(); ++b)
            EXPECT_NE(shapes[a], shapes[b]) << "rows " << a << " and " << b << " look alike";

    // Drawn in the list: the snapshot's cell holds its colour.
    const auto snapshot = std::dynamic_pointer_cast<KOTransferSnapshot>(window->instrumentAt(1));
    snapshot->setColor1(QColor(255, 0, 255));
    EXPECT_EQ(shapeOf(iconOf(1)), shapes[1]) << "a new colour keeps the shape";
    const QRect cell = table->visualRect(
        table->model()->index(1, koru::framework::InstrumentsTableModel::IconColumn));
    const QImage seen = table->viewport()->grab(cell).toImage();
    int magenta = 0;
    for (int y = 0; y < seen.height(); ++y)
        for (int x = 0; x < seen.width(); ++x) {
            const QColor pixel = seen.pixelColor(x, y);
            if (pixel.red() > 200 && pixel.blue() > 200 && pixel.green() < 60)
                ++magenta;
        }
    EXPECT_GT(magenta, 20) << "the list shows the new mark";
}

TEST_F(TransferWindow, WithEveryLiveMeasurementPausedThePlotStillRefreshes) {
    auto window = make();
    const auto measurement = live(*window, 0);
    measurement->setSourceChannel(0);
    measurement->setResponseChannel(0);
    // Running: every pass with a new result asks for a redraw, and no pass is idle.
    SineInput::shared().pump(48);
    EXPECT_EQ(window->idlePasses(), 0u);
    EXPECT_GE(window->redrawRequests(), 2u);

    // Paused: nothing new, yet every 10th pass refreshes the plot.
    measurement->setPaused(true);
    SineInput::shared().pump(1);
    const std::uint64_t idle = window->idlePasses();
    const std::uint64_t requests = window->redrawRequests();
    SineInput::shared().pump(30);
    const std::uint64_t passes = window->idlePasses() - idle;
    EXPECT_GE(passes, 20u) << "the collector ran too few passes to tell";
    const std::uint64_t expected = window->idlePasses() / 10 - idle / 10;
    EXPECT_EQ(window->redrawRequests() - requests, expected);
    EXPECT_GE(expected, 2u);
}

// Sessions: the registry restores the window from what it saved; fixed measurements export the
// same data, live ones measure alike from the same moment on, also under a German locale.
TEST_F(TransferWindow, ASessionRoundTripExportsTheSameData) {
    auto original = make();
    const auto measurement = live(*original, 0);
    measurement->setSourceChannel(0);
    measurement->setResponseChannel(1);
    measurement->setAveragingRate(95.0f);
    measurement->setDrawPhi(true);
    SineInput::shared().pump(40);
    selectOnly(*original, 0);
    original->createSnapshot();
    selectOnly(*original, 0);
    original->pushToAccu();
    ASSERT_EQ(original->instrumentCount(), 3);

    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            GTEST_SKIP() << locale << " is not installed";
        auto restored = restore(original->dictionaryRepresentation());
        ASSERT_NE(restored, nullptr);
        ASSERT_EQ(restored->instrumentCount(), 3);
        const auto again = live(*restored, 0);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->sourceChannel(), 0);
        EXPECT_EQ(again->responseChannel(), 1);
        EXPECT_FLOAT_EQ(again->averagingRate(), 95.0f);
        for (int row = 1; row < 3; ++row) {
            EXPECT_EQ(restored->instrumentAt(row)->title(), original->instrumentAt(row)->title());
            const QString exported = csvOf(original->instrumentAt(row));
            EXPECT_GT(exported.count('\n'), 16000) << row;
            EXPECT_EQ(csvOf(restored->instrumentAt(row)), exported) << row;
        }
        // Both live measurements restart together and hear the same buffers.
        measurement->setSourceDelay(0);
        again->setSourceDelay(0);
        SineInput::shared().pump(40);
        ASSERT_GE(again->analyzer()->Steps(), 2u);
        EXPECT_EQ(csvOf(restored->instrumentAt(0)), csvOf(original->instrumentAt(0)));
    }
}

} // namespace
