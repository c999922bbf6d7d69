/*
 * Controls a spectral history window. It builds the plot window and its control-area pop-ups, owns
 * one spectrum measurement, and on the collector thread copies each newly collected spectrum and
 * hands it to the history view. initWithWindowNibName either sets defaults for a new window or
 * restores the measurement, channel, view settings, smoothing and accumulation mode from a saved
 * dictionary, which dictionaryRepresentation writes back. Each setter checks its value and logs a
 * refusal, then passes the value to the measurement or view and selects the matching pop-up item
 * with its signals blocked. Frequency and magnitude bound changes go through a ViewBoundsLink.
 */
#include "analysers/ui/KOSpectralHistoryController.h"

#include "analysers/KOSpectrumAnalyzerWrapper.h"
#include "analysers/ui/AnalyserPlotWindow.h"
#include "analysers/ui/KOSpectralHistoryView.h"
#include "engine/KOFloatBuffer.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/KOInstrumentControlView.h"
#include "framework/KOInstrumentWindow.h"
#include "framework/KOMenuAdditions.h"
#include "framework/KOPopUpButtonAdditions.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/fourcc/FourCC.h"
#include "platform/log/Log.h"
#include "utility/TextLiteral.h"
#include "utility/ZODictionary.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QSignalBlocker>

#include <array>

using koru::analysers::ViewBoundsLink;
using koru::framework::InstrumentAudioDevice;
using koru::platform::fourCC;
using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;

namespace {

using koru::utility::text;

// These three codes are the only accumulation modes isAccumulationMode accepts; a restored value
// outside them falls back to kWhite.
constexpr std::uint32_t kWhite = fourCC("whit");
constexpr std::uint32_t kPink = fourCC("pink");
constexpr std::uint32_t kPeak = fourCC("peak");
// setWindowType refuses any window code not in this list.
constexpr std::array<std::uint32_t, 5> kWindowTypes{fourCC("hann"), fourCC("hamm"), fourCC("blkm"),
                                                    fourCC("sine"), fourCC("rect")};
// windowType() answers this while no measurement exists.
constexpr std::uint32_t kDefaultWindowType = fourCC("hann");

// Pop-up frames in the control panel, given as x, y, width and height.
const QRectF kInputChannelFrame(120.0, 10.0, 105.0, 20.0);
const QRectF kFFTSizeFrame(120.0, 70.0, 105.0, 20.0);
const QRectF kWindowTypeFrame(120.0, 105.0, 105.0, 20.0);
const QRectF kAccumulationFrame(5.0, 70.0, 105.0, 45.0);
const QRectF kOctaveSmoothingFrame(5.0, 105.0, 105.0, 45.0);

bool isFFTSize(std::uint32_t size) {
    return KOSpectrumAnaWrapperBase::isValidFFTSize(size);
}

bool isKnownWindow(std::uint32_t type) {
    return std::find(kWindowTypes.begin(), kWindowTypes.end(), type) != kWindowTypes.end();
}

bool isAccumulationMode(std::uint32_t mode) {
    return mode == kWhite || mode == kPink || mode == kPeak;
}

// This range matches KOFFTInstViewBase's kFewestBandsPerOctave..kMostBandsPerOctave, so an
// accepted denominator never makes setOctaveMode throw.
bool isOctaveSmoothing(unsigned denominator) {
    return denominator >= 1 && denominator <= 24;
}

// A saved number: `absent` when the key is missing, 0 when it holds no number.
std::uint32_t savedNumber(const QVariantMap& dictionary, const char* key, std::uint32_t absent) {
    // For example, a missing key returns `absent`, while a key holding text returns 0, which every
    // caller's check rejects, so the default is taken.
    const QVariant value = dictionary.value(text(key));
    if (!value.isValid())
        return absent;
    return ZODictionary::isNumber(value) ? ZODictionary::unsignedIntForKey(dictionary, text(key), 0)
                                         : 0;
}

void select(QComboBox* popUp, qint64 tag) {
    if (!popUp)
        return;
    // Blocking signals keeps a selection made from code from being reported as a change of the
    // pop-up.
    const QSignalBlocker blocker(popUp);
    KOPopUpButtonAdditions::selectItemWithTag(*popUp, tag);
}

// A pop-up of the menu's items whose choice calls `choose` with the item's tag.
template <typename Choose>
QComboBox* addPopUp(KOInstrumentControlView& panel, const QRectF& frame, const QMenu& menu,
                    QObject* target, Choose choose) {
    QComboBox* popUp = panel.addPopUpButtonWithFrame(frame, menu);
    // The chosen item's data is its tag. Because `target` is the connection's context, the
    // connection ends when the target is destroyed.
    QObject::connect(popUp, &QComboBox::activated, target,
                     [popUp, choose](int index) { choose(popUp->itemData(index).toLongLong()); });
    return popUp;
}

} // namespace

KOSpectralHistoryController::KOSpectralHistoryController(KOInstrumentControllerDelegate* delegate) {
    setDelegate(delegate);
}

KOSpectralHistoryController::~KOSpectralHistoryController() {
    // mView is a QPointer, so a view already destroyed is skipped. Otherwise its redrawing is
    // stopped with a rate of 0.
    if (mView)
        mView->setRedrawRate(0);
}

// --- Window --------------------------------------------------------------------------------------

std::unique_ptr<QMainWindow> KOSpectralHistoryController::buildWindow(const QString& /*nibName*/) {
    KOSpectralHistoryView* view = nullptr;
    // makePlotWindow fills `view` by reference; it is stored because awakeFromNib and every setter
    // dereference mView.
    auto window = koru::analysers::makePlotWindow(audioDevice().nyquistFrequency(), view);
    mView = view;
    return window;
}

void KOSpectralHistoryController::awakeFromNib() {
    mView->setRedrawRate(kRedrawRate);
    resetView();
    KOInstrumentControlView* panel = mView->controlView();
    panel->setWidth(panel->width() + kControlAreaExtraWidth);
    panel->setHeight(kControlAreaHeight);

    // The channel pop-up starts from an empty menu and is handed to setMInputMenu instead of being
    // connected here.
    QComboBox* channels = panel->addPopUpButtonWithFrame(kInputChannelFrame, QMenu());
    setMInputMenu(channels);
    mFFTSizeMenu = addPopUp(*panel, kFFTSizeFrame, *fftSizeMenu(), this,
                            [this](qint64 tag) { setFFTSize(std::uint32_t(tag)); });
    mFFTWindowTypeMenu = addPopUp(*panel, kWindowTypeFrame, *fftWindowMenu(), this,
                                  [this](qint64 tag) { setWindowType(std::uint32_t(tag)); });
    mAccumulationModePopUpButton =
        addPopUp(*panel, kAccumulationFrame, *accumulationMenu(), this,
                 [this](qint64 tag) { setAccumulationMode(std::uint32_t(tag)); });
    mOctaveSmoothingPopUpButton =
        addPopUp(*panel, kOctaveSmoothingFrame, *octaveSmoothingMenu(), this,
                 [this](qint64 tag) { setOctaveSmoothing(unsigned(tag)); });
    // The link exists only from here on; until then the linking methods below do nothing.
    mBoundsLink = ViewBoundsLink::forView(*this, *mView);
    // With the delegate set, bound changes in the view reach viewDidChangeFrequencyBounds and
    // viewDidChangeMagnitudeBounds.
    mView->setDelegate(this);
    instrumentWindow()->setMinimumSize(kMinimumSize);
}

void KOSpectralHistoryController::initWithWindowNibName(const QString& nibName,
                                                        const QVariantMap* dictionary) {
    KOInstrumentControllerWithoutPanel::initWithWindowNibName(nibName, dictionary);
    // awakeFromNib dereferences mView, so the window must already be built at this point.
    awakeFromNib();
    // Sessions saved before windows were named restore with an empty name.
    if (name().isEmpty())
        setName(text(kWindowName));
    if (!dictionary) {
        // setFFTSize creates the measurement first, so audioPropertiesChanged can select the
        // pop-ups and the collector thread starts with a measurement.
        setFFTSize(kFFTSize);
        audioPropertiesChanged();
        addToDataCollectorThread();
        mView->setLoMagLimit(kLowerMagLimit);
        mView->setHiMagLimit(kUpperMagLimit);
        setOctaveSmoothing(kDefaultOctaveSmoothing);
        setAccumulationMode(kPink);
        unhideInstrument();
        return;
    }

    // A null result is replaced by a new measurement of kFFTSize, so the next line always has one
    // to read.
    mSpectrumAnlyzer = restoredAnalyzer(*dictionary);
    if (!mSpectrumAnlyzer)
        setFFTSize(kFFTSize);
    mView->setFFTSize(mSpectrumAnlyzer->FFTSize());
    addToDataCollectorThread();
    // A missing channel reads as 0. A channel the device lacks is only logged; it is still set.
    const qint64 channel = ZODictionary::intForKey(*dictionary, text(kInputChannelKey), 0);
    if (!audioDevice().isValidChannelIndex(channel))
        koru::log::warn("{}: saved input channel {} is not a channel of this device",
                        description().toStdString(), channel);
    setInputChannel(channel);
    // The default limits go first, so the saved view settings override them when present.
    mView->setLoMagLimit(kLowerMagLimit);
    mView->setHiMagLimit(kUpperMagLimit);
    mView->restoreSettingsFromDictionary(dictionary->value(text(kViewSettingsKey)).toMap());

    // For example, a missing key gives 12, text gives 0 and 48 is out of range; both of those are
    // logged, and 12 is used.
    const unsigned smoothing = savedNumber(*dictionary, kOctaveModeKey, kDefaultOctaveSmoothing);
    if (!isOctaveSmoothing(smoothing))
        koru::log::warn("{}: octave smoothing 1/{} unknown, 1/{} taken",
                        description().toStdString(), smoothing, kDefaultOctaveSmoothing);
    setOctaveSmoothing(isOctaveSmoothing(smoothing) ? smoothing : kDefaultOctaveSmoothing);
    // A missing mode gives kWhite; text gives 0, which is logged and replaced by kWhite.
    const std::uint32_t mode = savedNumber(*dictionary, kAccumulationModeKey, kWhite);
    if (!isAccumulationMode(mode))
        koru::log::warn("{}: unknown accumulation mode {}, white noise is flat",
                        description().toStdString(), mode);
    setAccumulationMode(isAccumulationMode(mode) ? mode : kWhite);
}

std::shared_ptr<KOSpectrumAnalyzerWrapper>
KOSpectralHistoryController::restoredAnalyzer(const QVariantMap& dictionary) {
    const QVariant data = dictionary.value(text(kAnalyzerKey));
    if (!data.isValid())
        return nullptr;
    KOSpectrumAnalyzerWrapper::registerArchiveClasses();
    QString error;
    std::unique_ptr<koru::platform::Archivable> object;
    try {
        // Only a byte array is unarchived; any other stored type becomes the error "not an
        // archive".
        if (data.typeId() == QMetaType::QByteArray)
            object = KeyedUnarchiver::unarchive(data.toByteArray(), &error);
        else
            error = QStringLiteral("not an archive");
    } catch (const std::exception& failure) {
        // A throwing unarchive becomes a logged error instead of failing the restore.
        error = QString::fromUtf8(failure.what());
    }
    // If the archive holds another class, `object` is set but the cast is null, and the log
    // reports that case rather than the error text.
    auto* analyzer = dynamic_cast<KOSpectrumAnalyzerWrapper*>(object.get());
    if (!analyzer) {
        koru::log::warn(
            "{}: the saved measurement is unreadable ({}); a new one is made",
            description().toStdString(),
            (object ? QStringLiteral("not a live spectrum measurement") : error).toStdString());
        return nullptr;
    }
    // The object is released so the shared pointer becomes its only owner, through the derived
    // type.
    object.release();
    return std::shared_ptr<KOSpectrumAnalyzerWrapper>(analyzer);
}

QVariantMap KOSpectralHistoryController::dictionaryRepresentation() const {
    QVariantMap dictionary = KOInstrumentControllerWithoutPanel::dictionaryRepresentation();
    // inputChannel() answers -1 without a measurement; it is saved as 0.
    dictionary.insert(text(kInputChannelKey), qint64(std::max<qint64>(inputChannel(), 0)));
    dictionary.insert(text(kViewSettingsKey), mView->settingsAsDictionary());
    QString error;
    const QByteArray archive = KeyedArchiver::archivedData(*mSpectrumAnlyzer, &error);
    // On failure the analyzer key is left out, so a restore makes a new measurement.
    if (archive.isEmpty())
        koru::log::error("{}: the measurement is not saved: {}", description().toStdString(),
                         error.toStdString());
    else
        dictionary.insert(text(kAnalyzerKey), archive);
    dictionary.insert(text(kAccumulationModeKey), qint64(accumulationMode()));
    dictionary.insert(text(kOctaveModeKey), qint64(octaveSmoothing()));
    return dictionary;
}

void KOSpectralHistoryController::resetView() {
    // The magnitude bounds are -96 to -10 dB, and the upper frequency bound is the device's
    // Nyquist frequency.
    koru::analysers::resetPlotBounds(*mView, audioDevice().nyquistFrequency(), -96.0f, -10.0f);
}

// As in the spectrum window, only a new Nyquist frequency moves the upper bound.
void KOSpectralHistoryController::audioPropertiesChanged() {
    const auto nyquist = float(audioDevice().nyquistFrequency());
    // The comparison is made as floats, so an unchanged rate leaves the view's bounds alone.
    if (nyquist != float(mView->logViewMath().nyquist()))
        mView->setNyquistFrequency(nyquist);
    selectPopUps();
    KOInstrumentControllerWithoutPanel::audioPropertiesChanged();
}

void KOSpectralHistoryController::selectPopUps() {
    // Without a measurement the pop-ups keep their current selection.
    if (!mSpectrumAnlyzer)
        return;
    select(mFFTSizeMenu, mSpectrumAnlyzer->FFTSize());
    select(mFFTWindowTypeMenu, mSpectrumAnlyzer->windowType());
}

// --- Collector thread ----------------------------------------------------------------------------

// Runs under the data-collection lock. Every spectrum collected goes to the spectrogram, in
// order, in the same cycle: a pass that came late (a busy machine, input in bursts) brings
// several, and drawing only the newest would leave rows of the history out. A paused
// measurement keeps answering with its last spectrum, which is not drawn: the image stands
// still.
void KOSpectralHistoryController::dataCollection() {
    KOSpectrumAnalyzerWrapper* model = mSpectrumAnlyzer.get();
    // This runs under the same lock setFFTSize takes, so the measurement is not replaced during a
    // pass.
    if (!model || !model->shouldCollect())
        return;
    // The pause state is read once, so one pass either draws all its spectra or none.
    const bool paused = model->pause();
    std::size_t collected = 0;
    model->collectEach([&](std::span<const float> bins) {
        if (paused)
            return;
        // mCollected grows only when a pass brings more spectra than any earlier one. For example,
        // passes of 1, 3 and 2 grow it to 3, and the third pass reuses the first two vectors.
        if (collected == mCollected.size())
            mCollected.emplace_back();
        mCollected[collected++].assign(bins.begin(), bins.end());
    });
    // Handed over outside the model's lock: the view reads its axis under its own.
    for (std::size_t i = 0; i < collected; ++i)
        mView->buildLayerWithSpectrum(std::span<const float>(mCollected[i]), 0.0);
}

// --- Settings ------------------------------------------------------------------------------------

void KOSpectralHistoryController::setFFTSize(std::uint32_t size) {
    // For example, 12345 is refused and logged, and the measurement and menus stay as they were.
    if (!isFFTSize(size)) {
        koru::log::warn("{}: FFT size {} refused", description().toStdString(), size);
        return;
    }
    {
        // The lock keeps the collector thread from reading a measurement while it is created or
        // resized.
        const std::lock_guard lock(dataCollectionLock());
        if (mSpectrumAnlyzer)
            mSpectrumAnlyzer->setFFTSize(size);
        else
            mSpectrumAnlyzer = KOSpectrumAnalyzerWrapper::createWithFFTSize(size, &audioDevice());
        // The size is read back from the measurement, so the view follows what it actually holds.
        mView->setFFTSize(mSpectrumAnlyzer->FFTSize());
    }
    select(mFFTSizeMenu, mSpectrumAnlyzer->FFTSize());
}

std::uint32_t KOSpectralHistoryController::FFTSize() const {
    // Answers 0 while no measurement exists.
    return mSpectrumAnlyzer ? mSpectrumAnlyzer->FFTSize() : 0;
}

void KOSpectralHistoryController::changeFFTSize(QAction* item) {
    if (item)
        setFFTSize(std::uint32_t(KOMenuItemAdditions::tag(*item)));
}

void KOSpectralHistoryController::setWindowType(std::uint32_t type) {
    // An unknown code is logged in its four-character form and changes nothing.
    if (!isKnownWindow(type)) {
        koru::log::warn("{}: unknown window {}", description().toStdString(),
                        koru::platform::fourCCToString(type).toStdString());
        return;
    }
    mSpectrumAnlyzer->setWindowType(type);
    select(mFFTWindowTypeMenu, mSpectrumAnlyzer->windowType());
}

std::uint32_t KOSpectralHistoryController::windowType() const {
    return mSpectrumAnlyzer ? mSpectrumAnlyzer->windowType() : kDefaultWindowType;
}

void KOSpectralHistoryController::setWindowTypeAction(QAction* item) {
    if (item)
        setWindowType(std::uint32_t(KOMenuItemAdditions::tag(*item)));
}

void KOSpectralHistoryController::setAccumulationMode(std::uint32_t mode) {
    if (!isAccumulationMode(mode)) {
        koru::log::warn("{}: unknown accumulation mode {}", description().toStdString(), mode);
        return;
    }
    // The accumulation mode lives in the view, not the measurement; accumulationMode() reads it
    // back from there.
    mView->setAccumulationMode(mode);
    select(mAccumulationModePopUpButton, mode);
}

std::uint32_t KOSpectralHistoryController::accumulationMode() const {
    return mView->accumulationMode();
}

void KOSpectralHistoryController::setAccumulationModeAction(QAction* item) {
    if (item)
        setAccumulationMode(std::uint32_t(KOMenuItemAdditions::tag(*item)));
}

void KOSpectralHistoryController::setOctaveSmoothing(unsigned denominator) {
    if (!isOctaveSmoothing(denominator)) {
        koru::log::warn("{}: octave smoothing 1/{} refused", description().toStdString(),
                        denominator);
        return;
    }
    // The view's band count serves as the smoothing denominator, and octaveSmoothing() reads it
    // back.
    mView->setOctaveMode(denominator);
    select(mOctaveSmoothingPopUpButton, denominator);
}

unsigned KOSpectralHistoryController::octaveSmoothing() const {
    return mView->octaveMode();
}

void KOSpectralHistoryController::setOctaveSmoothingAction(QAction* item) {
    if (item)
        setOctaveSmoothing(unsigned(KOMenuItemAdditions::tag(*item)));
}

bool KOSpectralHistoryController::inputChannelGone() const {
    return mSpectrumAnlyzer && mSpectrumAnlyzer->inputChannelGone();
}

qint64 KOSpectralHistoryController::inputChannel() const {
    // Answers -1 while no measurement exists.
    return mSpectrumAnlyzer ? mSpectrumAnlyzer->inputChannel() : -1;
}

void KOSpectralHistoryController::setInputChannel(qint64 channel) {
    // Without a measurement the channel is dropped and no refresh happens.
    if (!mSpectrumAnlyzer)
        return;
    mSpectrumAnlyzer->setInputChannel(channel);
    // Refreshes the Nyquist bound and the pop-ups for the new channel.
    audioPropertiesChanged();
}

void KOSpectralHistoryController::setPause(bool paused) {
    KOInstrumentControllerWithoutPanel::setPause(paused);
    // The base class always records the pause; the measurement follows only if one exists.
    if (mSpectrumAnlyzer)
        mSpectrumAnlyzer->setPause(paused);
}

// --- Menus ---------------------------------------------------------------------------------------

std::unique_ptr<QMenu> KOSpectralHistoryController::fftSizeMenu() {
    auto menu = KOMenuAdditions::fftSizeMenu();
    // The shared size menu's first item is removed; the remaining items are the sizes this window
    // offers.
    delete menu->actions().constFirst();
    // Every item's action routes its tag through changeFFTSize.
    KOMenuAdditions::setItemsAction(*menu, this, [this](QAction* item) { changeFFTSize(item); });
    return menu;
}

std::unique_ptr<QMenu> KOSpectralHistoryController::fftWindowMenu() {
    auto menu = KOMenuAdditions::fftWindowTypeMenu();
    KOMenuAdditions::setItemsAction(*menu, this,
                                    [this](QAction* item) { setWindowTypeAction(item); });
    return menu;
}

std::unique_ptr<QMenu> KOSpectralHistoryController::accumulationMenu() {
    auto menu = KOMenuAdditions::accumulationModeMenu();
    KOMenuAdditions::setItemsAction(*menu, this,
                                    [this](QAction* item) { setAccumulationModeAction(item); });
    return menu;
}

std::unique_ptr<QMenu> KOSpectralHistoryController::octaveSmoothingMenu() {
    auto menu = KOMenuAdditions::octaveMenu();
    KOMenuAdditions::setItemsAction(*menu, this,
                                    [this](QAction* item) { setOctaveSmoothingAction(item); });
    return menu;
}

QMenu* KOSpectralHistoryController::instrumentMenu() {
    // The menu is built once. Each later call goes straight to the base class, and aboutToShow
    // refreshes the check marks every time it opens.
    if (!mInstrumentMenu) {
        mInstrumentMenu = std::make_unique<QMenu>(name());
        QMenu& menu = *mInstrumentMenu;
        KOMenuAdditions::addSubmenu(menu, fftSizeMenu(), kFFTSizeMenuTag);
        KOMenuAdditions::addSubmenu(menu, fftWindowMenu(), kWindowTypeMenuTag);
        KOMenuAdditions::addSubmenu(menu, accumulationMenu(), kAccumulationMenuTag);
        KOMenuAdditions::addSubmenu(menu, octaveSmoothingMenu(), kOctaveSmoothingMenuTag);
        menu.addSeparator();
        connect(&menu, &QMenu::aboutToShow, this,
                [this, menu = &menu] { updateInstrumentMenu(menu); });
    }
    return KOInstrumentControllerWithoutPanel::instrumentMenu();
}

void KOSpectralHistoryController::updateInstrumentMenu(QMenu* menu) {
    const auto check = [menu](qint64 submenu, qint64 value) {
        // Each submenu is found by its tag; a tag without an item or submenu is skipped.
        if (QAction* item = KOMenuAdditions::itemWithTag(*menu, submenu); item && item->menu())
            KOMenuAdditions::checkItemWithTag(*item->menu(), value);
    };
    check(kFFTSizeMenuTag, FFTSize());
    check(kWindowTypeMenuTag, windowType());
    check(kOctaveSmoothingMenuTag, octaveSmoothing());
    check(kAccumulationMenuTag, accumulationMode());
}

// --- Linking -------------------------------------------------------------------------------------

QStringList KOSpectralHistoryController::linkableViewParameters() const {
    return ViewBoundsLink::linkableViewParameters();
}

void KOSpectralHistoryController::viewDidChangeFrequencyBounds(float lower, float upper) {
    if (mBoundsLink)
        mBoundsLink->viewDidChangeFrequencyBounds(lower, upper);
}

void KOSpectralHistoryController::viewDidChangeMagnitudeBounds(float lower, float upper) {
    if (mBoundsLink)
        mBoundsLink->viewDidChangeMagnitudeBounds(lower, upper);
}

void KOSpectralHistoryController::changeParameterWithName(const QString& name,
                                                          const QVariant& value) {
    // The link is offered the parameter first; names it does not handle, or any name while it is
    // missing, go to the base class.
    if (!mBoundsLink || !mBoundsLink->changeParameterWithName(name, value))
        KOInstrumentControllerWithoutPanel::changeParameterWithName(name, value);
}

void KOSpectralHistoryController::postParameters() {
    // Nothing is posted before the link exists.
    if (mBoundsLink)
        mBoundsLink->postParameters();
}

bool KOSpectralHistoryController::inputChannelWaiting() const {
    return mSpectrumAnlyzer && mSpectrumAnlyzer->inputChannelWaiting();
}
