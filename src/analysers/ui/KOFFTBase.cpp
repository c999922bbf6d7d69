/*
 * Runs an FFT analyser window that holds several analyser models, shown as instruments, and one
 * shared spectrum view. The controller registers as each model's delegate, and the model callbacks
 * trigger repaints and refresh the shared pop-ups. Menu actions either name a model through a
 * property or name none, in which case they act on the selected model and also resync the shared
 * pop-up. View settings and octave resolution are saved to and restored from a dictionary.
 * Frequency and magnitude bounds and parameter changes are routed through a bounds link built at
 * initialisation.
 */
#include "analysers/ui/KOFFTBase.h"

#include "analysers/KOFFTInstrumentWrapperBase.h"
#include "analysers/ui/KOFFTInstViewBase.h"
#include "engine/KOFloatBuffer.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/InstrumentsTableModel.h"
#include "framework/KODrawModePopupButton.h"
#include "framework/KOInstrumentControlView.h"
#include "framework/KOMenuAdditions.h"
#include "framework/KOPopUpButtonAdditions.h"
#include "framework/ZOIconButton.h"
#include "platform/exceptions/InternalInconsistencyException.h"
#include "platform/log/Log.h"
#include "shell/ui/KOExporterPanelViewController.h"
#include "utility/TextLiteral.h"
#include "utility/ZODictionary.h"

#include <QAction>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableView>

#include <algorithm>

using koru::analysers::ViewBoundsLink;
using koru::platform::InternalInconsistencyException;

namespace {

using koru::utility::text;

constexpr QPointF kSettingsButtonPoint(195.0, 0.0);

} // namespace

KOFFTBase::KOFFTBase() = default;

KOFFTBase::~KOFFTBase() {
    // A model may outlive the window (an export still writing it): it must not call back here.
    for (const FFTModel& model : fftModels()) {
        if (model->delegate() == this)
            model->setDelegate(nullptr);
    }
    if (mFFTView)
        mFFTView->setRedrawRate(0);
}

// The base initialisation has to create mFFTView before the check. Delegates and connections are
// set next, then awakeFromNib, the bounds link and the panel. The resolution is applied after
// that, and saved view settings are restored last.
void KOFFTBase::initWithWindowNibName(const QString& nibName, const QVariantMap* dictionary) {
    KOMultipleTracesInstrumentController::initWithWindowNibName(nibName, dictionary);
    InternalInconsistencyException::check(mFFTView != nullptr, "FFT view is nil");
    for (const FFTModel& model : fftModels())
        model->setDelegate(this);
    // The selection signal's arguments are dropped; selectionChanged reads the selection itself.
    connect(instrumentsTableView()->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { selectionChanged(); });
    // Models arrive by paste and drop too: whichever way, they report to this window.
    connect(instrumentsArrayController(), &QAbstractItemModel::modelReset, this, [this] {
        for (const FFTModel& model : fftModels())
            model->setDelegate(this);
    });

    awakeFromNib();

    mBoundsLink = ViewBoundsLink::forView(*this, *mFFTView);
    mFFTView->setDelegate(this);
    buildControlPanel();

    int resolution = kDefaultOctaveResolution;
    if (dictionary) {
        resolution = ZODictionary::intForKey(*dictionary, text(kOctaveResolutionKey),
                                             kDefaultOctaveResolution);
        // A stored 0 means the default. Any other value is clamped to the view's band range and a
        // warning is logged, so a value above kMostBandsPerOctave becomes kMostBandsPerOctave.
        if (resolution == 0)
            resolution = kDefaultOctaveResolution;
        const int clamped = std::clamp(resolution, KOFFTInstViewBase::kFewestBandsPerOctave,
                                       KOFFTInstViewBase::kMostBandsPerOctave);
        if (clamped != resolution)
            koru::log::warn("{}: octave resolution {} out of range, {} taken",
                            description().toStdString(), resolution, clamped);
        resolution = clamped;
    }
    setOctaveResolution(resolution);
    if (dictionary)
        mFFTView->restoreSettingsFromDictionary(dictionary->value(text(kViewSettingsKey)).toMap());
}

void KOFFTBase::buildControlPanel() {
    // The width is fixed and the height is raised to the minimum if needed. The settings button
    // opens the control panel anchored on itself.
    KOInstrumentControlView* panel = mFFTView->controlView();
    panel->setWidth(kControlPanelWidth);
    panel->setHeight(std::max(double(panel->height()), kControlPanelMinimumHeight));
    ZOIconButton* settings = panel->addSettingsButtonAtPoint(kSettingsButtonPoint, nullptr);
    connect(settings, &QToolButton::clicked, this,
            [this, settings] { showControlPanel(settings); });
}

QVariantMap KOFFTBase::dictionaryRepresentation() const {
    QVariantMap dictionary = KOMultipleTracesInstrumentController::dictionaryRepresentation();
    // The lock is held while the view settings and resolution are read, the same lock used when
    // FFT sizes change.
    const std::lock_guard lock(dataCollectionLock());
    dictionary.insert(text(kViewSettingsKey), mFFTView->settingsAsDictionary());
    dictionary.insert(text(kOctaveResolutionKey), octaveResolution());
    return dictionary;
}

// Only a new Nyquist frequency moves the plot's upper bound: the property changes that leave the
// rate alone (every join of the collector, a restore among them) keep the bounds the user set.
void KOFFTBase::audioPropertiesChanged() {
    // Both sides are compared as floats, so a difference that exists only at double precision does
    // not count as a new rate.
    const auto nyquist = float(audioDevice().nyquistFrequency());
    if (nyquist != float(mFFTView->logViewMath().nyquist()))
        mFFTView->setNyquistFrequency(nyquist);
    KOMultipleTracesInstrumentController::audioPropertiesChanged();
}

// --- Models --------------------------------------------------------------------------------------

std::vector<KOFFTBase::FFTModel> KOFFTBase::fftModels() const {
    // Keeps instruments in their order and skips any that are not FFT wrappers.
    std::vector<FFTModel> models;
    for (const ModelPointer& each : instruments()) {
        if (auto model = std::dynamic_pointer_cast<KOFFTInstrumentWrapperBase>(each))
            models.push_back(std::move(model));
    }
    return models;
}

KOFFTBase::FFTModel KOFFTBase::selectedFFTModel() const {
    // Null when nothing is selected or the selection is not an FFT wrapper.
    return std::dynamic_pointer_cast<KOFFTInstrumentWrapperBase>(selectedInstrument());
}

void KOFFTBase::setRepresentedObject(QAction& item, const KOInstrumentWrapper& model) {
    // The model's identifier is stored on the action, and targetModel resolves it later.
    item.setProperty(kRepresentedObjectProperty, model.identifier());
}

KOFFTBase::FFTModel KOFFTBase::targetModel(const QAction* item) const {
    // An action with no identifier, such as the temporary ones built for the pop-ups, targets the
    // selected model. An identifier with no matching model gives null, so the action does nothing.
    const QVariant named = item ? item->property(kRepresentedObjectProperty) : QVariant();
    if (!named.isValid())
        return selectedFFTModel();
    for (const FFTModel& model : fftModels()) {
        if (model->identifier() == named.toString())
            return model;
    }
    return nullptr;
}

void KOFFTBase::addFFTModel(FFTModel model) {
    if (!model)
        return;
    // The delegate is set before the model joins the instruments.
    model->setDelegate(this);
    addInstrument(std::move(model));
}

void KOFFTBase::removeFFTModel(const KOInstrumentWrapper* model) {
    for (const FFTModel& each : fftModels()) {
        // Only a delegate pointing at this controller is cleared.
        if (each.get() == model && each->delegate() == this)
            each->setDelegate(nullptr);
    }
    removeInstrument(model);
}

void KOFFTBase::removeSelectedAnalyzer() {
    const ModelPointer selected = selectedInstrument();
    // At least one analyser always stays. This needs two or more instruments and fewer selected
    // rows than instruments, so 3 instruments with 3 rows selected removes nothing. Only the
    // current instrument is removed.
    if (!selected || instrumentCount() < 2)
        return;
    const auto rows = instrumentsTableView()->selectionModel()->selectedRows();
    if (rows.size() >= instrumentCount())
        return;
    removeFFTModel(selected.get());
}

// --- Menus ---------------------------------------------------------------------------------------

int KOFFTBase::octaveResolution() const {
    return mFFTView->octaveMode();
}

void KOFFTBase::setOctaveResolution(int resolution) {
    mFFTView->setOctaveMode(resolution);
    if (mResolutionMenu) {
        // The blocker keeps the programmatic selection from emitting signals back into this
        // controller.
        const QSignalBlocker blocker(mResolutionMenu);
        KOPopUpButtonAdditions::selectItemWithTag(*mResolutionMenu, resolution);
    }
}

void KOFFTBase::changeOctaveResolution(QAction* item) {
    // The action's tag carries the number of bands per octave.
    if (item)
        setOctaveResolution(int(KOMenuItemAdditions::tag(*item)));
}

std::unique_ptr<QMenu> KOFFTBase::fftSizeMenu() {
    // Each item of the built menu is routed to the matching handler.
    auto menu = KOMenuAdditions::fftSizeMenu();
    KOMenuAdditions::setItemsAction(*menu, this,
                                    [this](QAction* item) { setFFTSizeMenuAction(item); });
    return menu;
}

std::unique_ptr<QMenu> KOFFTBase::windowTypeMenu() {
    auto menu = KOMenuAdditions::fftWindowTypeMenu();
    KOMenuAdditions::setItemsAction(*menu, this,
                                    [this](QAction* item) { setWindowTypeMenuAction(item); });
    return menu;
}

std::unique_ptr<QMenu> KOFFTBase::octaveMenu() {
    auto menu = KOMenuAdditions::octaveMenu();
    KOMenuAdditions::setItemsAction(*menu, this,
                                    [this](QAction* item) { changeOctaveResolution(item); });
    return menu;
}

void KOFFTBase::setFFTSizeOfModel(KOFFTInstrumentWrapperBase& model, std::uint32_t size) {
    // The size changes under the data-collection lock.
    const std::lock_guard lock(dataCollectionLock());
    model.setFFTSize(size);
}

void KOFFTBase::setFFTSizeMenuAction(QAction* item) {
    const FFTModel model = targetModel(item);
    if (!model || !item)
        return;
    setFFTSizeOfModel(*model, std::uint32_t(KOMenuItemAdditions::tag(*item)));
    // Only an action aimed at the selected model resyncs the pop-up. The size is read back from
    // the model, so the pop-up shows the value it kept.
    if (!item->property(kRepresentedObjectProperty).isValid() && mFFTSizePopUpButton) {
        const QSignalBlocker blocker(mFFTSizePopUpButton);
        KOPopUpButtonAdditions::selectItemWithTag(*mFFTSizePopUpButton, model->FFTSize());
    }
}

// Same flow as the FFT size action, without taking the lock.
void KOFFTBase::setWindowTypeMenuAction(QAction* item) {
    const FFTModel model = targetModel(item);
    if (!model || !item)
        return;
    model->setWindowType(std::uint32_t(KOMenuItemAdditions::tag(*item)));
    if (!item->property(kRepresentedObjectProperty).isValid() && mWindowTypePopUpButton) {
        const QSignalBlocker blocker(mWindowTypePopUpButton);
        KOPopUpButtonAdditions::selectItemWithTag(*mWindowTypePopUpButton, model->windowType());
    }
}

void KOFFTBase::setDraws(QAction* item) {
    const FFTModel model = targetModel(item);
    if (!model || !item)
        return;
    // The tag is a trace index that toggles drawing. An out-of-range tag toggles nothing but still
    // triggers a repaint.
    const qint64 trace = KOMenuItemAdditions::tag(*item);
    if (trace >= 0 && trace < KOFFTInstrumentWrapperBase::kTraceCount)
        model->setDraws(!model->drawsTraceNumber(int(trace)), int(trace));
    redisplayView();
}

// With no selected FFT model, the pop-ups keep their items. Only trace 0's drawing mode is shown.
void KOFFTBase::selectionChanged() {
    const FFTModel model = selectedFFTModel();
    if (!model)
        return;
    const auto select = [](QComboBox* popUp, qint64 tag) {
        if (!popUp)
            return;
        const QSignalBlocker blocker(popUp);
        KOPopUpButtonAdditions::selectItemWithTag(*popUp, tag);
    };
    select(mFFTSizePopUpButton, model->FFTSize());
    select(mWindowTypePopUpButton, model->windowType());
    select(mDrawModeTrace1, model->drawingModeForTrace(0));
}

// --- Export --------------------------------------------------------------------------------------

void KOFFTBase::openDataExporterSheet(QAction* item) {
    // Only actions naming a model export; an action without a name returns.
    if (!item || !item->property(kRepresentedObjectProperty).isValid())
        return;
    if (const FFTModel model = targetModel(item))
        showExportSheetForWrapper(model);
}

void KOFFTBase::showExportSheetForWrapper(const FFTModel& model) {
    if (!model)
        return;
    // The aliasing constructor shares ownership of the model while pointing at its exporter
    // interface, so the sheet keeps the model alive.
    KOExporterPanelViewController::runExporterSheetInWindow(
        instrumentWindow(), std::shared_ptr<KODataExporting>(model, model.get()));
}

// --- Model delegate ------------------------------------------------------------------------------

void KOFFTBase::connectSharedPopUps() {
    KOPopUpButtonAdditions::becomeMenu(*fftSizePopUpButton(), *fftSizeMenu());
    // Each pop-up choice builds a temporary action carrying the item's tag and no identifier.
    // targetModel then picks the selected model and the pop-up resyncs.
    connect(fftSizePopUpButton(), &QComboBox::activated, this, [this](int index) {
        QAction item;
        KOMenuItemAdditions::setTag(item, fftSizePopUpButton()->itemData(index).toLongLong());
        setFFTSizeMenuAction(&item);
    });
    KOPopUpButtonAdditions::becomeMenu(*windowTypePopUpButton(), *windowTypeMenu());
    connect(windowTypePopUpButton(), &QComboBox::activated, this, [this](int index) {
        QAction item;
        KOMenuItemAdditions::setTag(item, windowTypePopUpButton()->itemData(index).toLongLong());
        setWindowTypeMenuAction(&item);
    });
    // The drawing mode is applied to trace 0 of the selected model only.
    connect(drawModeTrace1PopUpButton(), &QComboBox::activated, this, [this](int index) {
        if (const FFTModel model = selectedFFTModel()) {
            model->setDrawingMode(
                std::uint32_t(drawModeTrace1PopUpButton()->itemData(index).toLongLong()), 0);
            redisplayView();
        }
    });
}

void KOFFTBase::redisplayView() {
    if (mFFTView)
        QMetaObject::invokeMethod(mFFTView, [view = mFFTView] {
            if (view)
                view->update();
        });
}

void KOFFTBase::wrapperDidChangeFFTSize(KOFFTInstrumentWrapperBase* wrapper, std::uint32_t) {
    redisplayView();
    // Only the selected model's change refreshes the shared pop-ups.
    if (wrapper && wrapper == selectedFFTModel().get())
        selectionChanged();
}

void KOFFTBase::wrapperDidChangeWindowType(KOFFTInstrumentWrapperBase* wrapper, std::uint32_t) {
    redisplayView();
    if (wrapper && wrapper == selectedFFTModel().get())
        selectionChanged();
}

void KOFFTBase::wrapperDidChangeColorAttributes(KOFFTInstrumentWrapperBase*) {
    redisplayView();
}

void KOFFTBase::wrapperDidChangeDrawingAttributes(KOFFTInstrumentWrapperBase*) {
    redisplayView();
}

// --- Linking -------------------------------------------------------------------------------------

void KOFFTBase::viewDidChangeFrequencyBounds(float lower, float upper) {
    mBoundsLink->viewDidChangeFrequencyBounds(lower, upper);
}

void KOFFTBase::viewDidChangeMagnitudeBounds(float lower, float upper) {
    mBoundsLink->viewDidChangeMagnitudeBounds(lower, upper);
}

void KOFFTBase::changeParameterWithName(const QString& name, const QVariant& value) {
    // The bounds link consumes the parameters it knows, and the rest go to the base controller.
    if (!mBoundsLink || !mBoundsLink->changeParameterWithName(name, value))
        KOMultipleTracesInstrumentController::changeParameterWithName(name, value);
}

void KOFFTBase::postParameters() {
    if (mBoundsLink)
        mBoundsLink->postParameters();
}

void KOFFTBase::startPlot(double redrawRate) {
    // The view is woken before its redraw rate is set.
    fftView()->awakeFromNib();
    fftView()->setRedrawRate(redrawRate);
}

QPushButton* KOFFTBase::addResetButton(KOInstrumentControlView& panel, const QRectF& frame) {
    QPushButton* reset = panel.addButtonWithFrame(frame, this, [this](QWidget*) { resetAll(); });
    reset->setText(QStringLiteral("Reset"));
    return reset;
}

void KOFFTBase::useOctavePopUp(QComboBox* popUp) {
    connect(popUp, &QComboBox::activated, this, [this, popUp](int index) {
        // Item data holds the resolution. The pop-up is registered as the resolution menu so
        // setOctaveResolution keeps it in sync.
        setOctaveResolution(int(popUp->itemData(index).toLongLong()));
    });
    setResolutionMenu(popUp);
}
