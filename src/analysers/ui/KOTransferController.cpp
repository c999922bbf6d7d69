/*
 * Runs a transfer-function window: it builds a control panel and a KOTransferView side by side in
 * a splitter, wires the panel to whichever measurement is selected in the table, and manages the
 * measurements themselves (realtime, snapshot, difference, average, accumulator) along with one
 * delay-finder window per realtime measurement. The calls must come in order: buildWindow creates
 * the widgets and stores pointers to them, awakeFromNib connects them and starts plotting, and
 * initWithWindowNibName adds the first measurement, joins the collector thread and selects the
 * first row. From then on, dataCollection runs on the collector thread and hands every model to
 * the view for a redraw, while the update* methods refresh the panel on the main thread whenever
 * the selection, the model list or a measurement changes. The process-wide counters number new
 * windows and averages; mDelayFinders and the idle-pass counter belong to this controller.
 */
#include "analysers/ui/KOTransferController.h"

#include "analysers/KOTransferMeasurementWrapper.h"
#include "analysers/KOTransferSnapshot.h"
#include "analysers/ui/AnalyserPlotWindow.h"
#include "analysers/ui/KODelayFinderController.h"
#include "analysers/ui/KOTransferView.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/InstrumentsTableModel.h"
#include "framework/KOColorAdditions.h"
#include "framework/KOInstrumentControlView.h"
#include "framework/KOInstrumentControllerDelegate.h"
#include "framework/KOInstrumentWindow.h"
#include "framework/KOMenuAdditions.h"
#include "framework/KOPopUpButtonAdditions.h"
#include "framework/KeyboardModifierSource.h"
#include "framework/ToolbarImages.h"
#include "platform/log/Log.h"
#include "shell/KOPreferences.h"
#include "utility/TextLiteral.h"
#include "utility/ui/KOInfoPanel.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using koru::analysers::DoubleSlider;
using koru::framework::InstrumentAudioDevice;
using koru::framework::InstrumentsTableModel;
using koru::framework::KeyboardModifierSource;
using koru::framework::ToolbarImages;

namespace {

using koru::utility::text;

// Numbers untitled windows across the process. fetch_add returns the previous value, so adding one
// makes the first window 1 and the second 2, and two windows built at once still get different
// numbers.
std::atomic<int> gWindowsMade{0};
// Numbers averages across every transfer window in the same way, so two windows never both make
// "Average 1".
std::atomic<int> gAveragesMade{0};

// Positions in the view's control panel, which awakeFromNib sets to a height of 80 so both buttons
// fit.
const QRectF kResetButtonFrame(95.0, 35.0, 60.0, 22.0);
const QRectF kDelayButtonFrame(95.0, 55.0, 60.0, 22.0);

} // namespace

// Only the delegate is set here; the widgets and measurements come later, from buildWindow,
// awakeFromNib and initWithWindowNibName.
KOTransferController::KOTransferController(KOInstrumentControllerDelegate* delegate) {
    setDelegate(delegate);
}

KOTransferController::~KOTransferController() {
    // The delay-finder windows close before the measurements they show.
    mDelayFinders.clear();
}

// --- Window ------------------------------------------------------------------------------------

std::unique_ptr<QMainWindow> KOTransferController::buildWindow(const QString&) {
    // The name argument is unused. Every widget is parented into the window, so the returned
    // window owns them all, and the members only point into that tree.
    auto window = std::make_unique<KOInstrumentWindow>();
    auto* split = new QSplitter(Qt::Horizontal, window.get());
    auto* controls = new QWidget(split);
    // The divider stays at its one position while the panel shows; the splitter may still
    // collapse the panel entirely.
    controls->setMinimumWidth(kDividerPosition);
    // Equal minimum and maximum widths pin the panel to kDividerPosition.
    controls->setMaximumWidth(kDividerPosition);
    auto* layout = new QVBoxLayout(controls);
    layout->setContentsMargins(4, 4, 4, 4);

    auto* buttons = new QHBoxLayout;
    auto* add = new QToolButton(controls);
    add->setText(QStringLiteral("+"));
    // Opens its menu on the first click; the menu itself is attached in awakeFromNib.
    add->setPopupMode(QToolButton::InstantPopup);
    // Its image says whether the selected measurement runs or is paused.
    auto* pause = new QPushButton(controls);
    // Checked means paused. updatePauseButton sets the check state with signals blocked, and
    // clicks go to togglePaused.
    pause->setCheckable(true);
    // Beside the pause button, so the measurements' table keeps its rows.
    auto* findDelay = new QPushButton(QStringLiteral("Find Delay"), controls);
    buttons->addWidget(add);
    buttons->addWidget(pause);
    buttons->addWidget(findDelay);
    buttons->addStretch();
    layout->addLayout(buttons);

    // Extended selection lets several rows be chosen, and selectedTransferModels reads all of them
    // for differences, averages and accumulator pushes.
    auto* table = new QTableView(controls);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->hide();
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    layout->addWidget(table, 1);

    // The selected measurement's channels and settings, one row each so the table keeps its rows.
    auto* source = new QComboBox(controls);
    auto* response = new QComboBox(controls);
    auto* size = new QComboBox(controls);
    auto* windowType = new QComboBox(controls);
    auto* octave = new QComboBox(controls);
    auto* drawMode = new KODrawModePopupButton(controls);
    auto* averaging = new DoubleSlider(controls);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(QStringLiteral("Source"), source);
    form->addRow(QStringLiteral("Response"), response);
    form->addRow(QStringLiteral("FFT Size"), size);
    form->addRow(QStringLiteral("Window"), windowType);
    form->addRow(QStringLiteral("Octave"), octave);
    form->addRow(QStringLiteral("Magnitude"), drawMode);
    form->addRow(QStringLiteral("Averaging"), averaging);
    layout->addLayout(form);
    // How the selected measurement's magnitude is drawn: shifted, mirrored, with value labels.
    auto* offsetRow = new QHBoxLayout;
    auto* offset = new QDoubleSpinBox(controls);
    // A symmetric range, so the offset can shift the magnitude by up to kOffsetLimit dB either
    // way.
    offset->setRange(-KOTransferMeasurementWrapper::kOffsetLimit,
                     KOTransferMeasurementWrapper::kOffsetLimit);
    offset->setDecimals(1);
    offset->setSuffix(QStringLiteral(" dB"));
    // Without keyboard tracking, valueChanged fires only once the entry is committed, so typing
    // "-12" never applies -1 first.
    offset->setKeyboardTracking(false);
    offsetRow->addWidget(new QLabel(QStringLiteral("Offset"), controls));
    offsetRow->addWidget(offset, 1);
    layout->addLayout(offsetRow);
    auto* flagsRow = new QHBoxLayout;
    auto* invert = new QCheckBox(QStringLiteral("Invert"), controls);
    auto* labels = new QCheckBox(QStringLiteral("Value Labels"), controls);
    flagsRow->addWidget(invert);
    flagsRow->addWidget(labels);
    layout->addLayout(flagsRow);
    auto* delayRow = new QHBoxLayout;
    auto* delay = new QLineEdit(controls);
    auto* reference = new QPushButton(QStringLiteral("Set Ref"), controls);
    delayRow->addWidget(new QLabel(QStringLiteral("Delay"), controls));
    delayRow->addWidget(delay, 1);
    delayRow->addWidget(reference);
    layout->addLayout(delayRow);
    auto* report = new QLabel(controls);
    report->setWordWrap(true);
    report->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(report);

    // The plot's frequency axis starts from the audio device's current Nyquist frequency.
    auto* view = new KOTransferView(split, audioDevice().nyquistFrequency());
    split->addWidget(controls);
    split->addWidget(view);
    split->setCollapsible(0, true);
    split->setCollapsible(1, true);
    // Only the plot grows with the window.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    window->setCentralWidget(split);
    window->resize(760, 420);
    // The plot takes whatever width is left of the initial 760 after the panel.
    split->setSizes({kDividerPosition, 760 - kDividerPosition});

    // These are handed to the base, and its accessors (fftView, mChAMenu, mChBMenu, resolutionMenu
    // and the others) return them from now on.
    setFFTView(view);
    setInstrumentsTableView(table);
    setFFTSizePopUpButton(size);
    setWindowTypePopUpButton(windowType);
    setDrawModeTrace1PopUpButton(drawMode);
    setResolutionMenu(octave);
    setMChAMenu(source);
    setMChBMenu(response);
    mSplitView = split;
    mAveragingSlider = averaging;
    mPauseButton = pause;
    mAddButton = add;
    mDelayField = delay;
    mReferenceButton = reference;
    mDelayFinderReportLabel = report;
    mOffsetField = offset;
    mFindDelayButton = findDelay;
    mInvertBox = invert;
    mValueLabelsBox = labels;
    return window;
}

// This must run after buildWindow, because it dereferences the widget pointers stored there. Every
// handler below acts on the measurement selected when the signal arrives, and does nothing when no
// measurement of the right kind is selected.
void KOTransferController::awakeFromNib() {
    KOTransferView* view = transferView();
    startPlot(kRedrawRate);
    view->setFFTSize(kFFTSize);
    resetView();

    mAveragingSlider->setDoubleRange(kAveragingMinimum, kAveragingMaximum);
    // Starts at the default rate; the selectionChanged handler in initWithWindowNibName later
    // moves the slider to the selected measurement's own rate.
    mAveragingSlider->setDoubleValue(KORTTransferMeasWrapper::kDefaultAveragingRate);
    connect(mAveragingSlider, &DoubleSlider::doubleValueChanged, this, [this](double value) {
        if (const auto live = selectedRealtimeInstrument())
            live->setAveragingRate(float(value));
    });
    connect(mPauseButton, &QPushButton::clicked, this, [this] { togglePaused(); });
    // The text is handed to the measurement first, and then updateDelayField rewrites the field
    // from the measurement's own delay string, so the field shows what the measurement made of the
    // text.
    connect(mDelayField, &QLineEdit::editingFinished, this, [this] {
        if (const auto live = selectedRealtimeInstrument())
            live->setSourceDelayString(mDelayField->text());
        updateDelayField();
    });
    // After the reference is taken, the field is refreshed so it shows the delay as the
    // measurement now reports it.
    connect(mReferenceButton, &QPushButton::clicked, this, [this] {
        copyDelayToRef();
        updateDelayField();
    });
    connect(mFindDelayButton, &QPushButton::clicked, this, [this] { computeDelay(); });
    connect(mOffsetField, &QDoubleSpinBox::valueChanged, this, [this](double dB) {
        if (const auto measurement = selectedTransferMeasurement())
            measurement->setOffset(dB);
    });
    connect(mInvertBox, &QCheckBox::toggled, this, [this](bool on) {
        if (const auto measurement = selectedTransferMeasurement())
            measurement->setInverts(on);
    });
    connect(mValueLabelsBox, &QCheckBox::toggled, this, [this](bool on) {
        if (const auto measurement = selectedTransferMeasurement())
            measurement->setDrawMagDetails(on);
    });

    // Adding the menu's actions to the window keeps their Ctrl+Alt shortcuts working while the
    // menu is closed, since a Qt action's shortcut needs a widget to belong to.
    instrumentWindow()->addActions(addMenu()->actions());
    mAddButton->setMenu(addMenu());

    // 80 is tall enough for the reset and delay buttons, whose frames reach down to 57 and 77.
    KOInstrumentControlView* panel = view->controlView();
    panel->setHeight(80.0);
    addResetButton(*panel, kResetButtonFrame);
    // Opens, and creates on first use, the delay-finder window of the selected realtime
    // measurement.
    mDelayFinderButton = panel->addButtonWithFrame(kDelayButtonFrame, this,
                                                   [this](QWidget*) { showDelayFinderWindow(); });
    mDelayFinderButton->setText(QStringLiteral("Delay"));

    connectSharedPopUps();
    KOPopUpButtonAdditions::becomeMenu(*resolutionMenu(), *octaveMenu());
    useOctavePopUp(resolutionMenu());
    // Value labels exist only for the bars of the octave draw mode.
    if (auto* drawMode = drawModeTrace1PopUpButton())
        connect(drawMode, &QComboBox::activated, this, [this] { updateMagnitudeControls(); });
}

// Built once and shared by the add button, the window's actions and the toolbar item. With keys,
// so it carries the Ctrl+Alt shortcuts. Each time it opens, updateAddItems re-enables and renames
// its items for the current selection.
QMenu* KOTransferController::addMenu() {
    if (!mAddMenu) {
        mAddMenu = std::make_unique<QMenu>();
        addAddItems(*mAddMenu, true);
        connect(mAddMenu.get(), &QMenu::aboutToShow, this, [this] { updateAddItems(*mAddMenu); });
    }
    return mAddMenu.get();
}

// The base's toolbar items, plus the add item.
QStringList KOTransferController::toolbarItemIdentifiers() const {
    return KOFFTBase::toolbarItemIdentifiers() << text(kAddItemIdentifier);
}

// Any other identifier goes to the base. The add item gets a theme icon and the shared add menu,
// and belongs to the given parent.
QAction* KOTransferController::toolbarItemForItemIdentifier(const QString& identifier,
                                                            QObject* parent) {
    if (identifier != QLatin1String(kAddItemIdentifier))
        return KOFFTBase::toolbarItemForItemIdentifier(identifier, parent);
    auto* item =
        new QAction(QIcon::fromTheme(QStringLiteral("list-add")), QStringLiteral("Add"), parent);
    item->setObjectName(text(kAddItemIdentifier));
    item->setMenu(addMenu());
    return item;
}

// A null dictionary means a brand-new window: it gets a numbered name and one realtime
// measurement. A restored window that comes back with no measurements also gets one, so there is
// always a row to select below.
void KOTransferController::initWithWindowNibName(const QString& nibName,
                                                 const QVariantMap* dictionary) {
    KOFFTBase::initWithWindowNibName(nibName, dictionary);
    if (!dictionary) {
        // fetch_add returns the old count, so the first window gets 1.
        setName(text(kWindowTitleFormat).arg(gWindowsMade.fetch_add(1) + 1));
        addRealtime();
    } else if (instrumentCount() == 0) {
        // A window that lost every measurement measures again rather than failing to open.
        koru::log::warn("{}: No Instruments have been restored in KOTransferController; a new "
                        "measurement is made",
                        description().toStdString());
        addRealtime();
    }
    instrumentWindow()->setWindowTitle(text(kWindowName));
    // The measurements are in place before the window joins the collector thread that calls
    // dataCollection.
    addToDataCollectorThread();
    // Through the selection model: selectRow would toggle the row while Ctrl is held.
    QTableView* table = instrumentsTableView();
    // The check box and the mark take what they need, so the titles stay in the narrow panel.
    for (const int column :
         {int(InstrumentsTableModel::ShowColumn), int(InstrumentsTableModel::IconColumn)})
        table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    // The panel follows the selection. The slider is set with its signals blocked, so showing the
    // selected measurement's rate never writes that rate back through doubleValueChanged.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        updateChannelPopUps();
        updatePauseButton();
        updateDelayField();
        updateMagnitudeControls();
        if (const auto live = selectedRealtimeInstrument()) {
            const QSignalBlocker blocker(mAveragingSlider);
            mAveragingSlider->setDoubleValue(live->averagingRate());
        }
    });
    // After a reset the list may have lost or gained measurements. Delay finders of removed ones
    // are dropped, and new realtime ones are connected; the unique connections keep existing
    // measurements from being connected twice.
    connect(instrumentsArrayController(), &QAbstractItemModel::modelReset, this, [this] {
        forgetGoneDelayFinders();
        observeChannels();
    });
    observeChannels();
    // The explicit updates that follow cover the case where this selects nothing new, for example
    // when row 0 was already selected and selectionChanged never fires.
    table->selectionModel()->select(table->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect |
                                        QItemSelectionModel::Rows);
    updateChannelPopUps();
    updatePauseButton();
    updateDelayField();
    updateMagnitudeControls();
}

// Relies on fftView being the KOTransferView that buildWindow handed to setFFTView.
KOTransferView* KOTransferController::transferView() const {
    return static_cast<KOTransferView*>(fftView());
}

// Resets the plot bounds to the device's Nyquist frequency and the view's default magnitude
// limits.
void KOTransferController::resetView() {
    koru::analysers::resetPlotBounds(*transferView(), audioDevice().nyquistFrequency(),
                                     KOTransferView::kLowerMag, KOTransferView::kUpperMag);
}

// The total is at least kDividerPosition + 1, so the plot keeps at least one pixel even before the
// splitter is laid out. With a width of 0, showing the panel gives {kDividerPosition, 1} and
// hiding it gives {0, kDividerPosition + 1}.
void KOTransferController::setControlPanelVisible(bool visible) {
    const int total = std::max(mSplitView->width(), kDividerPosition + 1);
    mSplitView->setSizes(
        {visible ? kDividerPosition : 0, total - (visible ? kDividerPosition : 0)});
}

// The panel counts as visible while the first pane has any width; a splitter reporting no sizes
// counts as hidden.
bool KOTransferController::controlPanelVisible() const {
    const QList<int> sizes = mSplitView->sizes();
    return !sizes.isEmpty() && sizes.front() > 0;
}

// --- Collector thread ----------------------------------------------------------------------------

// The framework calls this with the data-collection lock held (a pass that finds it taken
// skips the window), so the list and the models' sizes stay put until the rebuild is over.
void KOTransferController::dataCollection() {
    // Stays true if a realtime measurement met before the first running one reports new data. Once
    // it is true, later measurements are no longer asked, because || stops early.
    bool redraw = false;
    // True once a realtime measurement is found that is neither paused itself nor held by the
    // controller's pause; the loop stops there.
    bool running = false;
    const std::vector<ModelPointer> models = instruments();
    for (const ModelPointer& each : models) {
        auto* live = dynamic_cast<KORTTransferMeasWrapper*>(each.get());
        if (live == nullptr)
            continue;
        // The running one met last asks for a redraw too, when it has something new.
        redraw = redraw || live->shouldCollect();
        if (!live->isPaused() && !live->pause()) {
            running = true;
            break;
        }
    }
    // Only idle passes count, because && stops early while something runs. The pass whose count is
    // a multiple of kIdleRedrawPasses redraws anyway, so snapshots and other static measurements
    // still reach the view while nothing runs.
    if (!running && (mIdlePasses.fetch_add(1) + 1) % kIdleRedrawPasses == 0)
        redraw = true;
    // Every model collects on every pass, whether or not a redraw follows.
    for (const ModelPointer& each : models)
        each->collect();
    if (redraw) {
        // Counts the redraws asked of the view; the view is given the same snapshot of the list
        // that was just collected.
        mRedrawRequests.fetch_add(1);
        transferView()->buildLayerWithTransferWrappers(models);
    }
}

// --- Measurements --------------------------------------------------------------------------------

std::vector<std::shared_ptr<KOTransferMeasurementWrapper>>
KOTransferController::transferModels() const {
    // Keeps the order of the instrument list and leaves out any model that is not a transfer
    // measurement.
    std::vector<std::shared_ptr<KOTransferMeasurementWrapper>> models;
    for (const ModelPointer& each : instruments())
        if (auto model = std::dynamic_pointer_cast<KOTransferMeasurementWrapper>(each))
            models.push_back(std::move(model));
    return models;
}

std::shared_ptr<KORTTransferMeasWrapper> KOTransferController::selectedRealtimeInstrument() const {
    return std::dynamic_pointer_cast<KORTTransferMeasWrapper>(selectedInstrument());
}

std::vector<std::shared_ptr<KOTransferMeasurementWrapper>>
KOTransferController::selectedTransferModels() const {
    // Sorting the rows makes the result follow table order rather than the order they were clicked
    // in, so for a difference selected[0] is always the upper row. Rows that are not transfer
    // measurements are skipped.
    std::vector<int> rows;
    if (QTableView* table = instrumentsTableView(); table && table->selectionModel())
        for (const QModelIndex& index : table->selectionModel()->selectedRows())
            rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    std::vector<std::shared_ptr<KOTransferMeasurementWrapper>> models;
    for (int row : rows)
        if (auto model = std::dynamic_pointer_cast<KOTransferMeasurementWrapper>(instrumentAt(row)))
            models.push_back(std::move(model));
    return models;
}

// The title gets a prefix and is made unique against the existing measurement names.
std::shared_ptr<KORTTransferMeasWrapper> KOTransferController::newRealtime() const {
    std::shared_ptr<KORTTransferMeasWrapper> live =
        KORTTransferMeasWrapper::createWithFFTSize(kFFTSize, &audioDevice());
    live->setTitle(findUniqueNameWithPrefix(text(kRealtimePrefix)));
    return live;
}

// A new measurement takes the controller's octave resolution before it is added.
void KOTransferController::addMeasurement(const FFTModel& model) {
    model->setOctaveMode(octaveResolution());
    addFFTModel(model);
}

void KOTransferController::addRealtime() {
    std::shared_ptr<KORTTransferMeasWrapper> live = newRealtime();
    // Only the first measurement in the window gets this colour, at index 0; later ones keep their
    // defaults.
    if (instrumentCount() == 0)
        live->setColor(KOColorAdditions::noBlueColor(), 0);
    live->setSourceDelay(0);
    addMeasurement(live);
}

void KOTransferController::createSnapshot() {
    const auto live = selectedRealtimeInstrument();
    // A snapshot can only be taken of the selected realtime measurement; with anything else
    // selected nothing happens.
    if (!live)
        return;
    std::shared_ptr<KOTransferSnapshot> snapshot = KOTransferSnapshot::createWithRealtime(*live);
    snapshot->setTitle(
        findUniqueNameWithPrefix(QStringLiteral("Snapshot %1 -").arg(live->title())));
    addMeasurement(snapshot);
}

void KOTransferController::createAverage() {
    // The average is built from raw pointers to the selected models; with nothing selected, the
    // list is empty.
    QList<KOTransferMeasurementWrapper*> chosen;
    const auto selected = selectedTransferModels();
    for (const auto& model : selected)
        chosen.append(model.get());
    std::shared_ptr<KOTransferAverage> average = KOTransferAverage::createWithMeasurements(
        text(kAverageFormat).arg(gAveragesMade.fetch_add(1) + 1), kFFTSize, chosen, &audioDevice());
    addMeasurement(average);
}

void KOTransferController::createDifference() {
    const auto selected = selectedTransferModels();
    // Anything other than exactly two selected measurements only shows an explanation in the info
    // panel.
    if (selected.size() != 2) {
        KOInfoPanel::sharedInfoPanel().setInfoText(text(kSelectTwo), text(kSelectTwoDetail));
        return;
    }
    std::shared_ptr<KOTransferDifference> difference =
        KOTransferDifference::createWithMeasurements(*selected[0], *selected[1]);
    addMeasurement(difference);
    KOInfoPanel::sharedInfoPanel().setInfoText(
        text(kDifferenceFormat).arg(selected[0]->title()),
        text(kDifferenceDetailFormat).arg(selected[1]->title()));
}

// Returns the first plain accumulator in list order, or null if there is none.
std::shared_ptr<KOTransferAccu> KOTransferController::accu() const {
    for (const ModelPointer& each : instruments()) {
        auto accu = std::dynamic_pointer_cast<KOTransferAccu>(each);
        // An average is fixed once made: only a plain accumulator takes pushes.
        if (accu && !std::dynamic_pointer_cast<KOTransferAverage>(each))
            return accu;
    }
    return nullptr;
}

// If the window has no accumulator yet, one is made here. The pushes happen under the
// data-collection lock so dataCollection cannot collect the models halfway through. A new
// accumulator is listed only after it has been filled.
void KOTransferController::pushToAccu() {
    std::shared_ptr<KOTransferAccu> target = accu();
    const bool made = !target;
    if (made)
        target = KOTransferAccu::createWithFFTSize(kFFTSize, &audioDevice());
    const auto selected = selectedTransferModels();
    {
        const std::lock_guard lock(dataCollectionLock());
        for (const auto& model : selected)
            target->pushToAccu(*model);
    }
    if (made)
        addMeasurement(target);
    redisplayView();
}

// The reset takes the data-collection lock so it never runs in the middle of a collection pass.
void KOTransferController::resetCurrent() {
    const auto selected =
        std::dynamic_pointer_cast<KOTransferMeasurementWrapper>(selectedInstrument());
    if (!selected)
        return;
    const std::lock_guard lock(dataCollectionLock());
    selected->resetAspec();
}

// Resets every transfer measurement under a single hold of the lock, so no collection pass sees
// some of them reset and others not.
void KOTransferController::resetAll() {
    const std::lock_guard lock(dataCollectionLock());
    for (const auto& model : transferModels())
        model->resetAspec();
}

void KOTransferController::copyDelayToRef() {
    if (const auto live = selectedRealtimeInstrument())
        live->setRefToDelayTime();
}

// Ctrl held flips the preference for this run: with the preference on and Ctrl held, open is false
// and no window appears. The completion holds a QPointer, so a controller that has since been
// destroyed is skipped.
void KOTransferController::computeDelay() {
    const bool commandKey = KeyboardModifierSource::current().testFlag(Qt::ControlModifier);
    const bool always = KOPreferences::sharedPreferences().alwaysOpenDelayFinder();
    const auto live = selectedRealtimeInstrument();
    if (!live || !live->canStartDelayFinder())
        return;
    // Ctrl turns the preference round for this one run.
    const bool open = commandKey != always;
    live->computeDelayWithCompletionBlock(
        [self = QPointer<KOTransferController>(this),
         open](KODelayFinderMeasurement& measurement, const std::shared_ptr<KODelayFinderData>&) {
            auto* transfer = dynamic_cast<KOTransferMeasurementWrapper*>(&measurement);
            koru::log::info("{} delay finder completion: {}",
                            measurement.delayFinderTitle().toStdString(),
                            transfer ? transfer->sourceDelayString().toStdString() : "");
            if (!open || !self)
                return;
            // The measurement is looked up in the current list by address, so a window only opens
            // for a measurement that is still listed.
            for (const ModelPointer& each : self->instruments())
                if (dynamic_cast<KODelayFinderMeasurement*>(each.get()) == &measurement)
                    if (KODelayFinderController* window = self->delayFinderForWrapper(each.get()))
                        window->showWindow();
        });
}

void KOTransferController::showDelayFinderWindow() {
    const auto live = selectedRealtimeInstrument();
    if (KODelayFinderController* window = delayFinderForWrapper(live.get()))
        window->showWindow();
}

// Only a listed realtime measurement gets a window; null, an unlisted model or another kind
// answers nullptr. There is one controller per identifier, created on first request and kept until
// forgetGoneDelayFinders or destruction drops it.
KODelayFinderController*
KOTransferController::delayFinderForWrapper(const KOInstrumentWrapper* model) {
    std::shared_ptr<KORTTransferMeasWrapper> live;
    for (const ModelPointer& each : instruments())
        if (each.get() == model)
            live = std::dynamic_pointer_cast<KORTTransferMeasWrapper>(each);
    if (!live)
        return nullptr;
    std::unique_ptr<KODelayFinderController>& window = mDelayFinders[live->identifier()];
    if (!window)
        window = std::make_unique<KODelayFinderController>(*live);
    return window.get();
}

// Drops every delay finder whose identifier is no longer in the instrument list.
void KOTransferController::forgetGoneDelayFinders() {
    std::vector<QString> listed;
    for (const ModelPointer& each : instruments())
        listed.push_back(each->identifier());
    std::erase_if(mDelayFinders, [&listed](const auto& entry) {
        return std::find(listed.begin(), listed.end(), entry.first) == listed.end();
    });
}

// Flips the selected realtime measurement's pause. The button is refreshed even when nothing is
// selected, so it becomes disabled and unchecked.
void KOTransferController::togglePaused() {
    if (const auto live = selectedRealtimeInstrument()) {
        const bool paused = !live->isPaused();
        live->setPaused(paused);
        // With Ctrl held the signal generator is muted while the measurement is paused.
        if ((KeyboardModifierSource::current() & Qt::ControlModifier) && delegate() != nullptr)
            delegate()->shouldSetSigGenMuteStatus(paused);
    }
    updatePauseButton();
}

// Signals are blocked while the state is set, so refreshing the button never reaches togglePaused.
void KOTransferController::updatePauseButton() {
    if (!mPauseButton)
        return;
    const auto live = selectedRealtimeInstrument();
    const QSignalBlocker blocker(mPauseButton);
    const bool paused = live && live->isPaused();
    mPauseButton->setEnabled(live != nullptr);
    mPauseButton->setChecked(paused);
    mPauseButton->setIcon(ToolbarImages::pauseImage(paused));
    mPauseButton->setToolTip(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    mPauseButton->setAccessibleName(mPauseButton->toolTip());
}

// The report label prefers the delay finder's current status and falls back to its last report;
// with no realtime measurement selected, it is cleared.
void KOTransferController::updateDelayField() {
    if (!mDelayField)
        return;
    const auto live = selectedRealtimeInstrument();
    mDelayField->setEnabled(live != nullptr);
    mReferenceButton->setEnabled(live != nullptr);
    const QSignalBlocker blocker(mDelayField);
    mDelayField->setText(live ? live->sourceDelayString() : QString());
    if (!mDelayFinderReportLabel)
        return;
    const QString status = live ? live->delayFinderStatus() : QString();
    mDelayFinderReportLabel->setText(!status.isEmpty() ? status
                                     : live            ? live->delayFinderReport()
                                                       : QString());
}

std::shared_ptr<KOTransferMeasurementWrapper>
KOTransferController::selectedTransferMeasurement() const {
    return std::dynamic_pointer_cast<KOTransferMeasurementWrapper>(selectedInstrument());
}

// Value labels can only be turned on where the measurement says it can draw them. Values are set
// with signals blocked, so refreshing the controls never writes back into the measurement through
// their handlers.
void KOTransferController::updateMagnitudeControls() {
    if (!mOffsetField)
        return;
    const auto measurement = selectedTransferMeasurement();
    for (QWidget* control :
         {static_cast<QWidget*>(mOffsetField.data()), static_cast<QWidget*>(mInvertBox.data())})
        control->setEnabled(measurement != nullptr);
    mValueLabelsBox->setEnabled(measurement && measurement->canDrawMagDetails());
    const QSignalBlocker offsetBlocker(mOffsetField);
    const QSignalBlocker invertBlocker(mInvertBox);
    const QSignalBlocker labelsBlocker(mValueLabelsBox);
    mOffsetField->setValue(measurement ? measurement->offset() : 0.0);
    mInvertBox->setChecked(measurement && measurement->inverts());
    mValueLabelsBox->setChecked(measurement && measurement->drawMagDetails());
}

// Each model is given the pause() value the base settles on, not the argument, so the models
// always match the controller.
void KOTransferController::setPause(bool paused) {
    KOFFTBase::setPause(paused);
    for (const ModelPointer& model : instruments())
        model->setPause(pause());
}

// The channel queries below answer false, or -1 for a channel, when no realtime measurement is
// selected.
bool KOTransferController::inChannelAGone() const {
    const auto live = selectedRealtimeInstrument();
    return live && live->sourceChannelGone();
}

bool KOTransferController::inChannelBGone() const {
    const auto live = selectedRealtimeInstrument();
    return live && live->responseChannelGone();
}

bool KOTransferController::inChannelAWaiting() const {
    const auto live = selectedRealtimeInstrument();
    return live && live->sourceChannelWaiting();
}

bool KOTransferController::inChannelBWaiting() const {
    const auto live = selectedRealtimeInstrument();
    return live && live->responseChannelWaiting();
}

qint64 KOTransferController::inChannelA() const {
    const auto live = selectedRealtimeInstrument();
    return live ? live->sourceChannel() : -1;
}

void KOTransferController::setInChannelA(qint64 channel) {
    if (const auto live = selectedRealtimeInstrument())
        live->setSourceChannel(channel);
}

qint64 KOTransferController::inChannelB() const {
    const auto live = selectedRealtimeInstrument();
    return live ? live->responseChannel() : -1;
}

void KOTransferController::setInChannelB(qint64 channel) {
    if (const auto live = selectedRealtimeInstrument())
        live->setResponseChannel(channel);
}

void KOTransferController::audioPropertiesChanged() {
    KOFFTBase::audioPropertiesChanged();
    updateChannelPopUps();
}

// Called again after every model reset. Qt::UniqueConnection keeps measurements that were already
// connected from being connected twice.
void KOTransferController::observeChannels() {
    for (const ModelPointer& each : instruments()) {
        auto* live = dynamic_cast<KORTTransferMeasWrapper*>(each.get());
        if (!live)
            continue;
        connect(live, &KORTTransferMeasWrapper::channelsChanged, this,
                &KOTransferController::updateChannelPopUps, Qt::UniqueConnection);
        // A delay finder's start and result change the delay and the report under the field;
        // in between the report follows its status.
        connect(live, &KOTransferMeasurementWrapper::delayChanged, this,
                &KOTransferController::updateDelayField, Qt::UniqueConnection);
        connect(live, &KORTTransferMeasWrapper::delayFinderStatusChanged, this,
                &KOTransferController::updateDelayField, Qt::UniqueConnection);
    }
}

// A combo box whose channel cannot be selected, or that has no realtime measurement behind it,
// shows index -1, which is blank.
void KOTransferController::updateChannelPopUps() {
    const auto live = selectedRealtimeInstrument();
    const struct {
        QComboBox* popUp;
        qint64 channel;
        bool gone;
    } sides[] = {{mChAMenu(), inChannelA(), inChannelAGone()},
                 {mChBMenu(), inChannelB(), inChannelBGone()}};
    for (const auto& side : sides) {
        if (!side.popUp)
            continue;
        const QSignalBlocker blocker(side.popUp);
        // Only a live measurement has channels; the others show none.
        side.popUp->setEnabled(live != nullptr);
        if (!live || !KOPopUpButtonAdditions::selectChannel(*side.popUp, side.channel, side.gone))
            side.popUp->setCurrentIndex(-1);
    }
}

// The source and response menus, and the A and B aliases below, all come from channelMenu.
std::unique_ptr<QMenu> KOTransferController::sourceChannelMenu() {
    return channelMenu(true);
}

std::unique_ptr<QMenu> KOTransferController::responseChannelMenu() {
    return channelMenu(false);
}

std::unique_ptr<QMenu> KOTransferController::inChannelAMenu() {
    return sourceChannelMenu();
}

std::unique_ptr<QMenu> KOTransferController::inChannelBMenu() {
    return responseChannelMenu();
}

// The model moves the other channel along when a modifier is held, so the choice goes straight to
// it rather than through the base, which would move the other channel a second time.
std::unique_ptr<QMenu> KOTransferController::channelMenu(bool source) {
    // Each item's tag is a device channel index. The measurement it applies to comes from the
    // item's represented object, and an invalid index or a model that is not realtime is only
    // logged.
    std::unique_ptr<QMenu> items = audioDevice().inputChannelMenu();
    items->setTitle(source ? QStringLiteral("Source Channel") : QStringLiteral("Response Channel"));
    KOMenuAdditions::setItemsAction(*items, this, [this, source](QAction* item) {
        const auto target = std::dynamic_pointer_cast<KORTTransferMeasWrapper>(targetModel(item));
        const qint64 channel = KOMenuItemAdditions::tag(*item);
        if (!target || !audioDevice().isValidChannelIndex(channel)) {
            koru::log::error("{} is not a valid channel index", channel);
            return;
        }
        if (source)
            target->setSourceChannel(channel);
        else
            target->setResponseChannel(channel);
    });
    return items;
}

// Patching moves on to the next channel only for realtime measurements, and only while Shift, Alt
// or Ctrl is held.
bool KOTransferController::shouldPatchToNextConsecutiveChannel(
    KOFFTInstrumentWrapperBase* wrapper) {
    const Qt::KeyboardModifiers held = KeyboardModifierSource::current();
    const bool modifier = held & (Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier);
    return modifier && dynamic_cast<KORTTransferMeasWrapper*>(wrapper) != nullptr;
}

// --- Menus ---------------------------------------------------------------------------------------

void KOTransferController::addAddItems(QMenu& menu, bool withKeys) {
    // Each row gives a title, the tag that updateAddItems finds the item by, the key used with
    // Ctrl+Alt, and the member to call.
    const struct {
        const char* title;
        qint64 tag;
        Qt::Key key;
        void (KOTransferController::*action)();
    } items[] = {
        {"New Realtime", kAddRealtimeTag, Qt::Key_R, &KOTransferController::addRealtime},
        {"New Snapshot", kSnapshotTag, Qt::Key_S, &KOTransferController::createSnapshot},
        {"New Difference", kDifferenceTag, Qt::Key_D, &KOTransferController::createDifference},
        {"New Average", kAverageTag, Qt::Key_V, &KOTransferController::createAverage},
        {"Push to Accu", kPushToAccuTag, Qt::Key_A, &KOTransferController::pushToAccu}};
    for (const auto& item : items) {
        // Captures the member pointer, so the one lambda shape serves every item.
        const auto act = [this, call = item.action](QAction*) { (this->*call)(); };
        if (!withKeys) {
            KOMenuAdditions::addItemWithTitle(menu, text(item.title), this, act, item.tag);
            continue;
        }
        QAction* action = KOMenuAdditions::addItemWithTitle(
            menu, text(item.title), this, act, QKeySequence(Qt::CTRL | Qt::ALT | item.key),
            item.tag);
        // The keys work while this window is active, so two transfer windows never compete.
        action->setShortcutContext(Qt::WindowShortcut);
    }
}

// The snapshot item needs a selected measurement that is not itself a snapshot, and its title
// names that measurement. Difference needs exactly two selected; average takes any count except
// one. Pushing is disabled only while the accumulator itself is selected.
void KOTransferController::updateAddItems(QMenu& menu) {
    const auto selected = selectedTransferModels();
    const auto current =
        std::dynamic_pointer_cast<KOTransferMeasurementWrapper>(selectedInstrument());
    if (QAction* item = KOMenuAdditions::itemWithTag(menu, kSnapshotTag)) {
        item->setEnabled(current && !std::dynamic_pointer_cast<KOTransferSnapshot>(current));
        item->setText(current ? text(kSnapshotMenuFormat).arg(current->title())
                              : QStringLiteral("New Snapshot"));
    }
    if (QAction* item = KOMenuAdditions::itemWithTag(menu, kDifferenceTag))
        item->setEnabled(selected.size() == 2);
    if (QAction* item = KOMenuAdditions::itemWithTag(menu, kAverageTag))
        item->setEnabled(selected.size() != 1);
    if (QAction* item = KOMenuAdditions::itemWithTag(menu, kPushToAccuTag)) {
        const auto target = accu();
        item->setEnabled(!(current && target && current.get() == target.get()));
    }
    if (QAction* item = KOMenuAdditions::itemWithTag(menu, kAnalyzersTag))
        KOMenuAdditions::replaceSubmenu(*item, instrumentsMenu());
}

// The window's own menu is built once, without shortcuts, and refreshed each time it opens; the
// base supplies the menu that is returned.
QMenu* KOTransferController::instrumentMenu() {
    if (!mInstrumentMenu) {
        mInstrumentMenu = std::make_unique<QMenu>(name());
        QMenu& menu = *mInstrumentMenu;
        addAddItems(menu, false);
        menu.addSeparator();
        KOMenuAdditions::addSubmenu(menu, std::make_unique<QMenu>(QStringLiteral("Analyzers")),
                                    kAnalyzersTag);
        connect(&menu, &QMenu::aboutToShow, this, [this, menu = &menu] {
            updateAddItems(*menu);
            menuNeedsUpdate(menu);
        });
    }
    return KOFFTBase::instrumentMenu();
}

// One submenu per model, tagged with the model's hash.
std::unique_ptr<QMenu> KOTransferController::instrumentsMenu() {
    auto menu = std::make_unique<QMenu>(QStringLiteral("Analyzers"));
    for (const FFTModel& model : fftModels())
        KOMenuAdditions::addSubmenu(*menu, menuForTransferWrapper(model), qint64(model->hash()));
    return menu;
}

// Every item carries its model as the represented object, so a shared handler knows which
// measurement to change. Trace items use their tag as the trace number and are checked by what the
// model draws now; the size, octave and window submenus are checked at the model's current values.
std::unique_ptr<QMenu> KOTransferController::menuForTransferWrapper(const FFTModel& model) {
    auto menu = std::make_unique<QMenu>(model->title());
    const auto represent = [&model](QMenu& items) {
        for (QAction* item : items.actions())
            setRepresentedObject(*item, *model);
    };
    const struct {
        const char* title;
        qint64 tag;
    } traces[] = {{"Magnitude", kMagnitudeTag}, {"Phase", kPhaseTag}, {"Coherence", kCoherenceTag}};
    for (const auto& trace : traces) {
        QAction* item = KOMenuAdditions::addItemWithTitle(
            *menu, text(trace.title), this, [this](QAction* chosen) { setDraws(chosen); },
            trace.tag);
        item->setCheckable(true);
        item->setChecked(model->drawsTraceNumber(int(trace.tag)));
        setRepresentedObject(*item, *model);
    }
    menu->addSeparator();
    auto sizes = fftSizeMenu();
    represent(*sizes);
    KOMenuAdditions::checkItemWithTag(*sizes, model->FFTSize());
    KOMenuAdditions::addSubmenu(*menu, std::move(sizes), 0);
    auto octaves = octaveMenu();
    octaves->setTitle(QStringLiteral("Octave Smoothing"));
    represent(*octaves);
    KOMenuAdditions::checkItemWithTag(*octaves, model->octaveMode());
    KOMenuAdditions::addSubmenu(*menu, std::move(octaves), 0);
    auto windows = windowTypeMenu();
    represent(*windows);
    KOMenuAdditions::checkItemWithTag(*windows, model->windowType());
    KOMenuAdditions::addSubmenu(*menu, std::move(windows), 0);

    // Only realtime measurements get channel submenus, each checked at the current channel or
    // marked if that channel is gone.
    if (auto live = std::dynamic_pointer_cast<KORTTransferMeasWrapper>(model)) {
        menu->addSeparator();
        const struct {
            qint64 tag;
            bool source;
        } channels[] = {{kSourceChannelTag, true}, {kResponseChannelTag, false}};
        for (const auto& side : channels) {
            std::unique_ptr<QMenu> items = channelMenu(side.source);
            represent(*items);
            KOMenuAdditions::checkChannelItem(
                *items, side.source ? live->sourceChannel() : live->responseChannel(),
                side.source ? live->sourceChannelGone() : live->responseChannelGone());
            KOMenuAdditions::addSubmenu(*menu, std::move(items), side.tag);
        }
    }
    menu->addSeparator();
    QAction* exporting = KOMenuAdditions::addItemWithTitle(
        *menu, QStringLiteral("Export Data..."), this,
        [this](QAction* item) { openDataExporterSheet(item); }, -1);
    setRepresentedObject(*exporting, *model);
    exporting->setEnabled(model->canExportData());
    return menu;
}

// --- Linking -------------------------------------------------------------------------------------

QStringList KOTransferController::linkableViewParameters() const {
    // Only frequency and gain can be linked with other views.
    return {QStringLiteral("Frequency"), QStringLiteral("Gain")};
}

// Magnitude changes from linked views are ignored; everything else goes to the base.
void KOTransferController::changeParameterWithName(const QString& name, const QVariant& value) {
    if (name == QLatin1String("Magnitude"))
        return;
    KOFFTBase::changeParameterWithName(name, value);
}

// Magnitude-bound changes reported by the view are not acted on here.
void KOTransferController::viewDidChangeMagnitudeBounds(float, float) {}
