/*
 * Runs the spectrum analyser window. buildWindow lays out the settings popover and hands its
 * table, pop-ups and sliders to the base class. awakeFromNib then wires the sliders, the control
 * panel and the plot, and initWithWindowNibName fills the model list, either new or from a saved
 * dictionary. The collector thread calls dataCollection to fold each model's spectra and rebuild
 * the plot layer, and buffersBetweenPasses to set how often that runs. The menu and slider actions
 * change the models under the data-collection lock wherever sizes, rates, peaks or resets touch
 * what the collector reads; the accumulation mode and the peak fall are applied without it.
 */
#include "analysers/ui/KOFFTController.h"

#include "analysers/ui/AnalyserPlotWindow.h"

#include "analysers/KOSpectrumAnalyzerSnapshot.h"
#include "analysers/KOSpectrumAnalyzerWrapper.h"
#include "analysers/ui/DoubleSlider.h"
#include "analysers/ui/KOFFTView.h"
#include "engine/KOAudioDevice.h"
#include "engine/KOFloatBuffer.h"
#include "engine/KOSpectrumAnalyzer.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/KOColorAdditions.h"
#include "framework/KODrawModePopupButton.h"
#include "framework/KOInstrumentControlView.h"
#include "framework/KOInstrumentWindow.h"
#include "framework/KOMenuAdditions.h"
#include "framework/KOPopUpButtonAdditions.h"
#include "platform/exceptions/InternalInconsistencyException.h"
#include "platform/fourcc/FourCC.h"
#include "platform/log/Log.h"
#include "utility/TextLiteral.h"
#include "utility/ZODictionary.h"

#include <QAction>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using koru::analysers::DoubleSlider;
using koru::framework::InstrumentAudioDevice;
using koru::platform::fourCC;
using koru::platform::InternalInconsistencyException;

namespace {

using koru::utility::text;

// Four-character codes for the three accumulation modes, matched by isAccumulationMode and stored
// as item tags in the accumulation pop-up.
constexpr std::uint32_t kWhite = fourCC("whit");
constexpr std::uint32_t kPink = fourCC("pink");
constexpr std::uint32_t kPeak = fourCC("peak");

// The trace tags of the per-model submenu: "Inst" trace 1, "Peak" trace 2, "Average" trace 3.
constexpr qint64 kInstantaneousTag = 0;
// The tags follow trace numbers, not menu order: menuForFFTWrapper lists Inst, Average, Peak, but
// Peak keeps tag 1 so setDraws toggles trace 2 for it.
constexpr qint64 kPeakTag = 1;
constexpr qint64 kAverageTag = 2;

// Frames in the control panel's coordinates, stacked from top to bottom: octave pop-up at y 5,
// accumulation pop-up at y 40, Reset button at y 75, all starting at x 95 and fitting the
// 105-point panel height.
const QRectF kResetButtonFrame(95.0, 75.0, 60.0, 22.0);
const QRectF kAccumulationPopUpFrame(95.0, 40.0, 100.0, 25.0);
const QRectF kOctavePopUpFrame(95.0, 5.0, 100.0, 25.0);

// A saved code: `absent` when the key is missing, 0 (no code at all) when it holds no number.
std::uint32_t savedCode(const QVariantMap& dictionary, const char* key, std::uint32_t absent) {
    // An invalid QVariant means the key is missing entirely, which is kept apart from a present
    // but non-numeric value.
    const QVariant value = dictionary.value(text(key));
    if (!value.isValid())
        return absent;
    // A non-number gives 0, which isAccumulationMode rejects, so a damaged entry ends up as white
    // noise flat in initWithWindowNibName, just as a missing one does.
    return ZODictionary::isNumber(value) ? ZODictionary::unsignedIntForKey(dictionary, text(key), 0)
                                         : 0;
}

} // namespace

KOFFTController::KOFFTController(KOInstrumentControllerDelegate* delegate)
    : mAccumulationMode(kWhite) {
    setDelegate(delegate);
}

KOFFTController::~KOFFTController() = default;

// --- Window ------------------------------------------------------------------------------------

std::unique_ptr<QMainWindow> KOFFTController::buildWindow(const QString& /*nibName*/) {
    KOFFTView* view = nullptr;
    // makePlotWindow fills `view` through its reference argument; the plot's frequency range is
    // taken from the device's Nyquist frequency.
    auto window = koru::analysers::makePlotWindow(audioDevice().nyquistFrequency(), view);
    setFFTView(view);

    // The settings popover: the models' table and the selected model's settings.
    auto* settings = new QWidget(window.get());
    // The popover's widgets are all parented to `settings`, and so to the window, which owns and
    // deletes them. The panel stays hidden until the control view controller shows it.
    settings->hide();
    auto* layout = new QVBoxLayout(settings);
    auto* table = new QTableView(settings);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->hide();
    table->setMinimumSize(240, 110);
    layout->addWidget(table);
    auto* rows = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("+"), settings);
    auto* remove = new QPushButton(QStringLiteral("−"), settings);
    connect(add, &QPushButton::clicked, this, [this] { addAnalyzer(); });
    connect(remove, &QPushButton::clicked, this, [this] { removeSelectedAnalyzer(); });
    rows->addWidget(add);
    rows->addWidget(remove);
    rows->addStretch();
    layout->addLayout(rows);
    auto* form = new QFormLayout;
    auto* size = new QComboBox(settings);
    auto* windowType = new QComboBox(settings);
    auto* drawMode = new KODrawModePopupButton(settings);
    auto* average = new DoubleSlider(settings);
    auto* fall = new DoubleSlider(settings);
    form->addRow(QStringLiteral("FFT Size"), size);
    form->addRow(QStringLiteral("Window"), windowType);
    form->addRow(QStringLiteral("Trace"), drawMode);
    form->addRow(QStringLiteral("Averaging"), average);
    form->addRow(QStringLiteral("Peak Fall"), fall);
    layout->addLayout(form);

    // These outlets must be set before awakeFromNib and connectSharedPopUps run, because both
    // reach the widgets only through them.
    setInstrumentsTableView(table);
    setFFTSizePopUpButton(size);
    setWindowTypePopUpButton(windowType);
    setDrawModeTrace1PopUpButton(drawMode);
    mAvgRateSlider = average;
    mPeakFallRateSlider = fall;
    setControlViewController(settings);
    return window;
}

void KOFFTController::awakeFromNib() {
    // Both sliders come from buildWindow; without them the slider set-up below and newAnalyzer
    // would dereference null.
    InternalInconsistencyException::check(mAvgRateSlider != nullptr, "average rate slider is nil");
    InternalInconsistencyException::check(mPeakFallRateSlider != nullptr,
                                          "peak rate slider is nil");
    const auto models = spectrumModels();
    // With no spectrum model yet, as in a new window, the default weight of 25 is used; otherwise
    // the first model's weight is taken.
    mAvgRate = models.empty() ? kDefaultAvgRate : models.front()->avgRate();
    mAvgRateSlider->setDoubleRange(kAvgRateMinimum, kAvgRateMaximum);
    mAvgRateSlider->setDoubleValue(kAvgRateInitial);
    // Connected after setting the initial value, so that first setDoubleValue cannot reach
    // setAvgRate.
    connect(mAvgRateSlider, &DoubleSlider::doubleValueChanged, this, [this] { setAvgRate(); });

    KOFFTView* view = spectrumView();
    // startPlot sets the magnitude limits and redraw rate first, so that resetView below can fix
    // the bounds on a running plot.
    startPlot(kRedrawRate);
    audioPropertiesChanged();
    resetView();

    mPeakFallRateSlider->setDoubleRange(kPeakFallMinimum, kPeakFallMaximum);
    mPeakFallRateSlider->setDoubleValue(kPeakFallInitial);
    connect(mPeakFallRateSlider, &DoubleSlider::doubleValueChanged, this,
            [this] { setPeakFallRate(); });
    instrumentWindow()->setMinimumSize(kMinimumSize);

    // The Reset button, the accumulation pop-up and the octave pop-up all need the view's control
    // panel, which exists only after makePlotWindow.
    KOInstrumentControlView* panel = view->controlView();
    panel->setHeight(kControlPanelHeight);
    addResetButton(*panel, kResetButtonFrame);
    mAccuModePopUpButton = panel->addPopUpButtonWithFrame(kAccumulationPopUpFrame,
                                                          *KOMenuAdditions::accumulationModeMenu());
    KOPopUpButtonAdditions::selectItemWithTag(*mAccuModePopUpButton, mAccumulationMode);
    // `activated` fires only on a user choice; the item's data holds the mode code, which
    // setAccumulationMode checks again.
    connect(mAccuModePopUpButton, &QComboBox::activated, this, [this](int index) {
        setAccumulationMode(std::uint32_t(mAccuModePopUpButton->itemData(index).toLongLong()));
    });
    useOctavePopUp(panel->addPopUpButtonWithFrame(kOctavePopUpFrame, *octaveMenu()));

    // Comes last because the shared pop-ups connect to widgets and models that must already be in
    // place.
    connectSharedPopUps();
}

void KOFFTController::initWithWindowNibName(const QString& nibName, const QVariantMap* dictionary) {
    // The base call builds the window, runs awakeFromNib and restores the saved models, so the
    // sliders and spectrumView used below already exist.
    KOFFTBase::initWithWindowNibName(nibName, dictionary);
    // Set before newAnalyzer, which creates analysers with mFFTSize.
    mFFTSize = kFFTSize;
    spectrumView()->setFFTSize(kFFTSize);
    if (!dictionary) {
        setName(text(kWindowName));
        resetPeak();
        std::shared_ptr<KOSpectrumAnalyzerWrapper> analyzer = newAnalyzer();
        analyzer->setColor(KOColorAdditions::noBlueColor(), 0);
        addInstrument(std::move(analyzer));
        // Applied after the analyser is added, so the new model switches to pink noise flat as
        // well; the pop-up is updated with its signals blocked.
        setAccumulationMode(kPink);
    } else {
        const auto models = spectrumModels();
        if (!models.empty()) {
            // The slider works on the exponent, so a saved weight of 100 puts it at log10(100) =
            // 2.
            mAvgRateSlider->setDoubleValue(std::log10(double(models.front()->avgRate())));
            mPeakFallRateSlider->setDoubleValue(models.front()->peakFallRate());
        }
        resetPeak();
        const std::uint32_t saved = savedCode(*dictionary, kAccumulationModeKey, kWhite);
        if (!isAccumulationMode(saved))
            koru::log::warn("{}: unknown accumulation mode {}, white noise is flat",
                            description().toStdString(), saved);
        // Any code outside white, pink and peak becomes white, which both the default and the log
        // line promise.
        setAccumulationMode(isAccumulationMode(saved) ? saved : kWhite);
        // A window whose models were all lost measures again, as a new one does.
        if (instrumentCount() == 0) {
            koru::log::warn("{}: no analyser restored, a new one is made",
                            description().toStdString());
            std::shared_ptr<KOSpectrumAnalyzerWrapper> analyzer = newAnalyzer();
            analyzer->setColor(KOColorAdditions::noBlueColor(), 0);
            addInstrument(std::move(analyzer));
        }
    }
    // Joins the collector only once at least one model is in the list.
    addToDataCollectorThread();
    // Selecting row 0 makes the settings pop-ups follow the first model straight away.
    instrumentsTableView()->selectRow(0);
}

QVariantMap KOFFTController::dictionaryRepresentation() const {
    QVariantMap dictionary = KOFFTBase::dictionaryRepresentation();
    // Saved as a number; savedCode reads it back with unsignedIntForKey.
    dictionary.insert(text(kAccumulationModeKey), qint64(mAccumulationMode));
    return dictionary;
}

KOFFTView* KOFFTController::spectrumView() const {
    return static_cast<KOFFTView*>(fftView());
}

void KOFFTController::resetView() {
    // The plot starts at the full band up to Nyquist, with magnitudes from -96 to -10 dB.
    koru::analysers::resetPlotBounds(*spectrumView(), audioDevice().nyquistFrequency(), -96.0f,
                                     -10.0f);
}

// --- Collector thread ----------------------------------------------------------------------------

// Runs under the data-collection lock, so the list, the models' sizes and the plot's layer stay
// as they are until the rebuild is over. Every model folds what it is owed whether the window
// is seen or not; only the plot waits, and is rebuilt in the first pass after it is seen again.
void KOFFTController::dataCollection() {
    // Only the first model decides whether the plot needs rebuilding; if it throws, the error is
    // logged and this pass rebuilds nothing.
    bool rebuild = false;
    try {
        const ModelPointer first = instrumentAt(0);
        rebuild = first && first->shouldCollect();
    } catch (const std::exception& error) {
        koru::log::error("{}: {}", description().toStdString(), error.what());
    }
    const int count = instrumentCount();
    // Every model collects on every pass, even when the window is hidden, so no queue is left to
    // fill.
    for (int row = 0; row < count; ++row)
        instrumentAt(row)->collect();
    if (!windowIsShowing()) {
        // A rebuild missed while hidden is remembered, so the first pass after the window is shown
        // again draws it.
        mRebuildOwed = mRebuildOwed || rebuild;
        return;
    }
    // A plot that could not take the layer now (its last frame not shown yet) takes it later.
    if (rebuild || mRebuildOwed)
        mRebuildOwed = !spectrumView()->buildLayerWithWrappers(instruments());
}

// The analysers queue their spectra for averaging and the peak hold, so a pass is needed only
// for each redraw: every redraw interval, or once per spectrum where spectra come more slowly
// (with a buffer to spare, as the collector may be late by one), and always before a queue could
// fill. A window no one sees draws nothing, so its passes come only as often as the queues need.
// A paused analyser folds its last spectrum again every pass, as it always did.
std::uint64_t KOFFTController::buffersBetweenPasses() {
    const double rate = currentSampleRate();
    const std::uint64_t redrawBuffers =
        rate > 0.0 ? std::uint64_t(rate / kRedrawRate) / KOAudioDevice::kBufferSize : 1;
    // kNoPassNeeded serves as the starting minimum, so only live analysers can lower it.
    std::uint64_t fewest = koru::DataCollectionClient::kNoPassNeeded;
    const bool showing = windowIsShowing();
    for (const ModelPointer& each : instruments()) {
        const auto live = std::dynamic_pointer_cast<KOSpectrumAnalyzerWrapper>(each);
        const KOSpectrumAnalyzer* analyzer = live ? live->analyzer() : nullptr;
        if (!analyzer)
            continue;
        // One paused analyser forces a pass on every buffer, whatever the others need.
        if (live->pause())
            return 1;
        const std::uint64_t hopBuffers = analyzer->HopFrames() / KOAudioDevice::kBufferSize;
        // Taking one buffer less than a hop covers a late collector: a hop of 8 buffers asks for a
        // pass every 7.
        const std::uint64_t perSpectrum = hopBuffers > 1 ? hopBuffers - 1 : 1;
        const std::uint64_t beforeFull = buffersBeforeQueueFills(*analyzer);
        fewest =
            std::min(fewest, showing ? std::min(std::max(redrawBuffers, perSpectrum), beforeFull)
                                     : beforeFull);
    }
    // Snapshots alone still redraw every pass.
    return fewest == koru::DataCollectionClient::kNoPassNeeded ? 1 : fewest;
}

// A queue of c slots, emptied by a pass, holds the spectra of (c - 1) hops however the hops fall
// on the buffers; one buffer less leaves room for a late pass. Without a queue every spectrum
// needs its own pass.
std::uint64_t KOFFTController::buffersBeforeQueueFills(const KOSpectrumAnalyzer& analyzer) {
    const std::uint64_t capacity = analyzer.QueueCapacity();
    const std::uint64_t hopBuffers = analyzer.HopFrames() / KOAudioDevice::kBufferSize;
    // For example, 4 slots and a hop of 4096 frames in 512-frame buffers hold 3 × 4096 / 512 = 24
    // buffers, so a pass is needed every 23. With a single slot only one hop fits: 8 buffers, so
    // 7.
    const std::uint64_t filled =
        capacity > 1 ? (capacity - 1) * analyzer.HopFrames() / KOAudioDevice::kBufferSize
                     : hopBuffers;
    // A hop shorter than one buffer gives 0 here, and the result is clamped to one pass per
    // buffer.
    return filled > 1 ? filled - 1 : 1;
}

// --- Models --------------------------------------------------------------------------------------

std::vector<std::shared_ptr<KOSpectrumAnaWrapperBase>> KOFFTController::spectrumModels() const {
    std::vector<std::shared_ptr<KOSpectrumAnaWrapperBase>> models;
    for (const ModelPointer& each : instruments()) {
        // Models that are not spectrum models are skipped, so snapshots and live analysers can be
        // mixed in the list.
        if (auto model = std::dynamic_pointer_cast<KOSpectrumAnaWrapperBase>(each))
            models.push_back(std::move(model));
    }
    return models;
}

std::shared_ptr<KOSpectrumAnalyzerWrapper> KOFFTController::liveModel(const FFTModel& model) const {
    // Null for snapshots and any other model kind, which callers use to restrict channel actions
    // to live analysers.
    return std::dynamic_pointer_cast<KOSpectrumAnalyzerWrapper>(model);
}

std::shared_ptr<KOSpectrumAnalyzerWrapper> KOFFTController::newAnalyzer() const {
    std::shared_ptr<KOSpectrumAnalyzerWrapper> analyzer =
        KOSpectrumAnalyzerWrapper::createWithFFTSize(mFFTSize, &audioDevice());
    // The peak fall is read from the slider, while the weight comes from mAvgRate, which
    // setAvgRate keeps as the slider's power of ten.
    analyzer->setPeakFallRate(float(mPeakFallRateSlider->doubleValue()));
    analyzer->setAvgRate(mAvgRate);
    analyzer->setAccumulationMode(mAccumulationMode);
    return analyzer;
}

void KOFFTController::addAnalyzer() {
    std::shared_ptr<KOSpectrumAnalyzerWrapper> analyzer = newAnalyzer();
    // The title is set before the model joins the list, so findUniqueNameWithPrefix does not count
    // the new model itself.
    analyzer->setTitle(findUniqueNameWithPrefix(text(kAnalyzerPrefix)));
    addInstrument(std::move(analyzer));
}

qint64 KOFFTController::inputChannel() const {
    const auto live = liveModel(selectedFFTModel());
    return live ? live->inputChannel() : -1;
}

bool KOFFTController::inputChannelGone() const {
    const auto live = liveModel(selectedFFTModel());
    return live && live->inputChannelGone();
}

void KOFFTController::setInputChannel(qint64 channel) {
    if (const auto live = liveModel(selectedFFTModel())) {
        live->setInputChannel(channel);
        // Passes the channel change on to the base class; changeInputChannel does not do this.
        audioPropertiesChanged();
    }
}

void KOFFTController::changeInputChannel(QAction* item) {
    const auto live = liveModel(targetModel(item));
    if (!live || !item)
        return;
    const qint64 channel = KOMenuItemAdditions::tag(*item);
    // The menu tag is the channel index; indices the device rejects are logged and leave the model
    // unchanged.
    if (!audioDevice().isValidChannelIndex(channel)) {
        koru::log::error("{} is not a valid channel index", channel);
        return;
    }
    live->setInputChannel(channel);
}

void KOFFTController::setAvgRate() {
    // The slider holds an exponent, for example 2.0 → a weight of 100, and 1.0..2.5 maps to about
    // 10..316.
    mAvgRate = float(std::pow(10.0, mAvgRateSlider->doubleValue()));
    // The lock keeps the collector from folding a spectrum while the weights change.
    const std::lock_guard lock(dataCollectionLock());
    for (const auto& model : spectrumModels())
        model->setAvgRate(mAvgRate);
}

void KOFFTController::setPeakFallRate() {
    const auto fall = float(mPeakFallRateSlider->doubleValue());
    for (const auto& model : spectrumModels()) {
        // An exception from one model is logged under its title, and the remaining models still
        // take the new rate.
        try {
            model->setPeakFallRate(fall);
        } catch (const std::exception& error) {
            koru::log::warn("{}: {}", model->title().toStdString(), error.what());
        }
    }
}

bool KOFFTController::isAccumulationMode(std::uint32_t mode) {
    return mode == kWhite || mode == kPink || mode == kPeak;
}

void KOFFTController::setAccumulationMode(std::uint32_t mode) {
    if (!isAccumulationMode(mode)) {
        koru::log::warn("{}: unknown accumulation mode {}", description().toStdString(), mode);
        return;
    }
    // fftModels covers every FFT model, snapshots included, so each of them folds octave bands the
    // same way.
    for (const FFTModel& model : fftModels())
        model->setAccumulationMode(mode);
    mAccumulationMode = mode;
    if (mAccuModePopUpButton) {
        // The blocker keeps this programmatic selection from sending signals back through the
        // pop-up.
        const QSignalBlocker blocker(mAccuModePopUpButton);
        KOPopUpButtonAdditions::selectItemWithTag(*mAccuModePopUpButton, mode);
    }
    redisplayView();
}

void KOFFTController::changeAccumulationMode(QAction* item) {
    if (item)
        setAccumulationMode(std::uint32_t(KOMenuItemAdditions::tag(*item)));
}

std::unique_ptr<QMenu> KOFFTController::accumulationModeMenu() {
    auto menu = KOMenuAdditions::accumulationModeMenu();
    KOMenuAdditions::setItemsAction(*menu, this,
                                    [this](QAction* item) { changeAccumulationMode(item); });
    return menu;
}

void KOFFTController::resetPeak() {
    const std::lock_guard lock(dataCollectionLock());
    for (const auto& model : spectrumModels())
        model->resetPeak();
}

void KOFFTController::resetCurrent() {
    if (const ModelPointer model = selectedInstrument()) {
        const std::lock_guard lock(dataCollectionLock());
        // Only the selected model is reset; with nothing selected, nothing happens.
        model->reset();
    }
}

void KOFFTController::resetAll() {
    const std::lock_guard lock(dataCollectionLock());
    for (const ModelPointer& model : instruments())
        model->reset();
}

void KOFFTController::setPause(bool paused) {
    KOFFTBase::setPause(paused);
    // Each model is given the stored state from pause() after the base class has handled the
    // request.
    for (const ModelPointer& model : instruments())
        model->setPause(pause());
}

QStringList KOFFTController::linkableViewParameters() const {
    return koru::analysers::ViewBoundsLink::linkableViewParameters();
}

void KOFFTController::createSnapshotOfSelectedWrappers() {
    // fftModels returns a copy, so snapshots added in the loop are not visited again. Only live
    // analysers produce snapshots, and each new snapshot joins the end of the list.
    for (const FFTModel& model : fftModels()) {
        if (const auto live = liveModel(model))
            addInstrument(FFTModel(KOSpectrumAnalyzerSnapshot::createWithWrapper(*live)));
    }
}

// --- Menus
// -----------------------------------------------------------------------------------------

QMenu* KOFFTController::instrumentMenu() {
    // Built once and kept in mInstrumentMenu. Its submenus' checks and the Analyzers list are
    // refreshed on each aboutToShow instead of being rebuilt.
    if (!mInstrumentMenu) {
        mInstrumentMenu = std::make_unique<QMenu>(name());
        QMenu& menu = *mInstrumentMenu;
        KOMenuAdditions::addSubmenu(menu, accumulationModeMenu(), kAccumulationSubmenuTag);
        KOMenuAdditions::addSubmenu(menu, octaveMenu(), kOctaveSubmenuTag);
        menu.addSeparator();
        auto analyzers = std::make_unique<QMenu>(QStringLiteral("Analyzers"));
        KOMenuAdditions::addSubmenu(menu, std::move(analyzers), kAnalyzersSubmenuTag);
        menu.addSeparator();
        QAction* snapshots = KOMenuAdditions::addItemWithTitle(
            menu, QStringLiteral("Make Snapshots"), this,
            [this](QAction*) { createSnapshotOfSelectedWrappers(); },
            QKeySequence(Qt::CTRL | Qt::Key_T), 0);
        snapshots->setShortcutContext(Qt::ApplicationShortcut);
        connect(&menu, &QMenu::aboutToShow, this,
                [this, menu = &menu] { updateInstrumentMenu(menu); });
    }
    return KOFFTBase::instrumentMenu();
}

void KOFFTController::updateInstrumentMenu(QMenu* menu) {
    if (QAction* item = KOMenuAdditions::itemWithTag(*menu, kAccumulationSubmenuTag))
        KOMenuAdditions::checkItemWithTag(*item->menu(), mAccumulationMode);
    if (QAction* item = KOMenuAdditions::itemWithTag(*menu, kOctaveSubmenuTag))
        KOMenuAdditions::checkItemWithTag(*item->menu(), octaveResolution());
    if (QAction* item = KOMenuAdditions::itemWithTag(*menu, kAnalyzersSubmenuTag))
        KOMenuAdditions::replaceSubmenu(*item, instrumentsMenu());
    menuNeedsUpdate(menu);
}

std::unique_ptr<QMenu> KOFFTController::instrumentsMenu() {
    auto menu = std::make_unique<QMenu>(QStringLiteral("Analyzers"));
    for (const FFTModel& model : fftModels())
        KOMenuAdditions::addSubmenu(*menu, menuForFFTWrapper(model), qint64(model->hash()));
    menu->addSeparator();
    KOMenuAdditions::addItemWithTitle(
        *menu, QStringLiteral("Add Analyzer"), this, [this](QAction*) { addAnalyzer(); },
        kAddAnalyzerTag);
    return menu;
}

std::unique_ptr<QMenu> KOFFTController::menuForFFTWrapper(const FFTModel& model) {
    auto menu = std::make_unique<QMenu>(model->title());
    // Marks every item with this model, so targetModel acts on it and not on the selection.
    const auto represent = [&model](QMenu& items) {
        for (QAction* item : items.actions())
            setRepresentedObject(*item, *model);
    };

    auto sizes = fftSizeMenu();
    represent(*sizes);
    KOMenuAdditions::checkItemWithTag(*sizes, model->FFTSize());
    KOMenuAdditions::addSubmenu(*menu, std::move(sizes), 0);
    auto windows = windowTypeMenu();
    represent(*windows);
    KOMenuAdditions::checkItemWithTag(*windows, model->windowType());
    KOMenuAdditions::addSubmenu(*menu, std::move(windows), 0);

    menu->addSeparator();
    const auto draws = [this](QAction* item) { setDraws(item); };
    // Checkable trace toggles; each one is checked from drawsTraceNumber using the item's tag.
    const struct {
        const char* title;
        qint64 tag;
    } traces[] = {{"Inst", kInstantaneousTag}, {"Average", kAverageTag}, {"Peak", kPeakTag}};
    for (const auto& trace : traces) {
        QAction* item =
            KOMenuAdditions::addItemWithTitle(*menu, text(trace.title), this, draws, trace.tag);
        item->setCheckable(true);
        item->setChecked(model->drawsTraceNumber(int(trace.tag)));
        setRepresentedObject(*item, *model);
    }

    menu->addSeparator();
    std::unique_ptr<QMenu> channels = audioDevice().inputChannelMenu();
    KOMenuAdditions::setItemsAction(*channels, this,
                                    [this](QAction* item) { changeInputChannel(item); });
    represent(*channels);
    if (const auto live = liveModel(model))
        KOMenuAdditions::checkChannelItem(*channels, live->inputChannel(),
                                          live->inputChannelGone());
    KOMenuAdditions::addSubmenu(*menu, std::move(channels), 0);

    menu->addSeparator();
    QAction* exporting = KOMenuAdditions::addItemWithTitle(
        *menu, QStringLiteral("Export Data..."), this,
        [this](QAction* item) { openDataExporterSheet(item); }, kExportTag);
    setRepresentedObject(*exporting, *model);
    // Export is disabled for models that report no data to export.
    exporting->setEnabled(model->canExportData());
    return menu;
}

bool KOFFTController::inputChannelWaiting() const {
    // False for snapshots and when nothing is selected.
    const auto live = liveModel(selectedFFTModel());
    return live && live->inputChannelWaiting();
}
