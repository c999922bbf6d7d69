/*
 * Builds the device's parts and forwards nearly every public call to exactly one of them: the
 * switcher for device, rate and clients; the channel part for names, menus and the patch; the aux
 * slots, summing table and settings store for their own features; the clip watch and error burst
 * for engine events. The constructor wires the parts with references and lambdas capturing `this`,
 * in declaration order, and the destructor unwinds them in a fixed order. A process-wide real-time
 * demotion listener is installed here and reaches the newest device through a file-level pointer
 * that only the main thread touches.
 */
#include "engine/KOAudioDevice.h"

#include "engine/AudioSettingsStore.h"
#include "engine/AuxInputSlots.h"
#include "engine/ClipWatch.h"
#include "engine/DeviceAlerts.h"
#include "engine/DeviceAnnouncements.h"
#include "engine/IOErrorBurst.h"
#include "engine/InputChannels.h"
#include "engine/InputDeviceSwitcher.h"
#include "engine/KODataCollectorThread.h"
#include "engine/SummingTable.h"
#include "platform/audio/RealtimeScheduling.h"
#include "platform/log/Log.h"

#include <QCoreApplication>

using koru::AuxInputKind;
using koru::AuxInputWrapper;

namespace {

// The device that tells the user when an audio thread loses real time (main thread only): the
// scheduling is the process's, so the newest device tells it.
KOAudioDevice* gDemotionTeller = nullptr;

// `role` fills the %1 of the first sentence only; the fixed second paragraph is appended after
// arg(), so it is never scanned for placeholders. `overran` picks between the "ran too long" and
// the plain demotion wording.
QString demotionText(const std::string& role, bool overran) {
    const QString thread = QString::fromStdString(role);
    const QString what =
        overran ? QStringLiteral("KORU's %1 thread ran too long without a pause, and the system "
                                 "took its real-time priority back.")
                : QStringLiteral("The system took the real-time priority of KORU's %1 thread "
                                 "back.");
    return what.arg(thread) +
           QStringLiteral("\nKORU goes on measuring at normal priority; on a busy machine audio "
                          "may now arrive late, and any gap is noted.");
}

} // namespace

// ---- life cycle -----------------------------------------------------------------------------

KOAudioDevice::KOAudioDevice(koru::platform::DeviceRegistry& devices)
    : KOAudioDevice(devices, Services{}) {}

// A null collector or centre in `services` falls back to the shared collector thread and the
// default notification centre; the other empty members are passed on for the parts to replace.
KOAudioDevice::KOAudioDevice(koru::platform::DeviceRegistry& devices, Services services) {
    KODataCollectorThread& collector = services.collector != nullptr
                                           ? *services.collector
                                           : KODataCollectorThread::sharedCollectorThread();
    koru::platform::NotificationCenter& center =
        services.center != nullptr ? *services.center
                                   : koru::platform::NotificationCenter::defaultCenter();
    mAnnouncements =
        std::make_unique<koru::DeviceAnnouncements>(center, this, std::move(services.info));
    mAlerts =
        std::make_unique<koru::DeviceAlerts>(std::move(services.alerts), std::move(services.quit));
    mClips = std::make_unique<koru::ClipWatch>(collector, *mAnnouncements);
    // The switcher's callbacks name mClips, mChannels and mSettings, and the last two are built
    // after the switcher, so the switcher must not call them while it is being constructed.
    mSwitcher = std::make_unique<koru::InputDeviceSwitcher>(koru::InputDeviceSwitcher::Wiring{
        devices, *this, collector, *mAlerts, *mAnnouncements,
        [this](KOAD& engine) { mClips->attach(engine); },
        [this] { mChannels->inputPatchMatrix()->make1by1patch(); },
        [this](std::uint32_t id) { mSettings->deviceReturned(id); }});
    mChannels = std::make_unique<koru::InputChannels>(
        *mSwitcher, [this] { return mSwitcher->name(); }, *mAnnouncements);
    mAuxInputs = std::make_unique<koru::AuxInputSlots>(*mSwitcher, *mAlerts, this);
    // After a summing-table change the menus are dropped and a reload is posted with an empty
    // QVariant, where inPropertyListener posts the sample rate instead.
    mSumming = std::make_unique<koru::SummingTable>(*mSwitcher, *mAuxInputs, *mAlerts, [this] {
        deleteMenus();
        mAnnouncements->postReload(QVariant());
    });
    // Built after every part it saves and restores, so all references handed to it are already
    // valid.
    mSettings = std::make_unique<koru::AudioSettingsStore>(
        koru::AudioSettingsStore::Parts{*mSwitcher, *mChannels, *mAuxInputs, *mSumming, *mClips});
    // The first callback announces an I/O error; the second, run once the burst is over, clears
    // the engine's pending-error flag, and only when an engine exists.
    mErrors =
        std::make_unique<koru::IOErrorBurst>([this] { mAnnouncements->postIOError(); },
                                             [this] {
                                                 if (KOAD* engine = mSwitcher->existingEngine()) {
                                                     engine->ErrorHandled();
                                                 }
                                             },
                                             std::move(services.errorHoldOff), kErrorHoldOffMs);
    // A demotion is news of the device: told where its failures are.
    gDemotionTeller = this;
    // The listener may be called from any thread, so it copies `role` and `overran` into a lambda
    // queued to the application object. Without a QCoreApplication the demotion is dropped.
    // gDemotionTeller is read only when the queued call runs, so a device destroyed in between is
    // never reached, since its destructor clears the pointer.
    koru::platform::RealtimeScheduling::shared().setDemotionListener([](const std::string& role,
                                                                        bool overran) {
        QCoreApplication* application = QCoreApplication::instance();
        if (!application)
            return;
        QMetaObject::invokeMethod(
            application,
            [role, overran] {
                if (gDemotionTeller)
                    gDemotionTeller->mAlerts->notify(
                        koru::Alert{QStringLiteral("Audio Not Real-Time"),
                                    demotionText(role, overran), QStringLiteral("OK"), QString()});
            },
            Qt::QueuedConnection);
    });
}

// Teardown order: stop the queued demotion alerts from reaching this device, unplug the notifier
// whose callbacks capture `this`, stop clip checks before the engine they read goes, release the
// patch, then destroy the engine, and only then release the auxiliary inputs.
KOAudioDevice::~KOAudioDevice() {
    if (gDemotionTeller == this)
        gDemotionTeller = nullptr;
    setNotifier(nullptr);
    // A queued clip check reads the engine.
    mClips->detach();
    mChannels->releasePatch();
    // The engine refers to the auxiliary inputs the wrappers own: it goes first.
    mSwitcher->destroyEngine();
    mAuxInputs->releaseAll();
}

void KOAudioDevice::setNotifier(koru::AudioDeviceNotifier* notifier) {
    // The previous notifier, if any, has its channel-name provider and clip switch emptied, so it
    // no longer calls into this device; a null `notifier` ends here with nothing plugged in.
    if (koru::AudioDeviceNotifier* old = mAnnouncements->exchangeNotifier(notifier)) {
        old->setChannelNameProvider({});
        old->setClipSwitch({}, {});
    }
    if (notifier == nullptr) {
        return;
    }
    // The provider reads the name snapshot rather than live names, so it can be called off the
    // main thread; the snapshot is refreshed at once so the new notifier starts with current
    // names.
    notifier->setChannelNameProvider(
        [this](unsigned channel) { return mChannels->snapshotName(channel); });
    notifier->setClipSwitch([this] { return postGrowlNotificationOnClip(); },
                            [this](bool post) { setPostGrowlNotificationOnClip(post); });
    mChannels->refreshChannelNameSnapshot();
}

void KOAudioDevice::setAuxInputWrapperFactory(AuxInputKind kind,
                                              koru::AuxInputWrapperFactory factory) {
    mAuxInputs->setFactory(kind, std::move(factory));
}

void KOAudioDevice::setAlertPresenter(std::shared_ptr<koru::AlertPresenter> alerts) {
    mAlerts->setPresenter(std::move(alerts));
}

void KOAudioDevice::setInfoPanel(InfoPanel info) {
    mAnnouncements->setInfoPanel(std::move(info));
}

// ---- engine and device ----------------------------------------------------------------------

koru::platform::DeviceRegistry& KOAudioDevice::deviceRegistry() const {
    return mSwitcher->devices();
}

KOAD* KOAudioDevice::getKOAD() {
    return mSwitcher->engine();
}

void KOAudioDevice::createAudioDevice(std::uint32_t id) {
    mSwitcher->createAudioDevice(id);
}

void KOAudioDevice::start() {
    mSwitcher->start();
}

void KOAudioDevice::stop() {
    mSwitcher->stop();
}

void KOAudioDevice::setAudioObjectID(std::uint32_t id) {
    mSwitcher->setAudioObjectID(id);
}

bool KOAudioDevice::chooseAudioObjectID(std::uint32_t id) {
    return mSwitcher->chooseAudioObjectID(id);
}

std::uint32_t KOAudioDevice::audioObjectID() {
    return mSwitcher->audioObjectID();
}

ZOAudioHardwareDevice KOAudioDevice::hardwareDevice() {
    return mSwitcher->hardwareDevice();
}

QString KOAudioDevice::name() {
    return mSwitcher->name();
}

QString KOAudioDevice::UID() {
    return mSwitcher->UID();
}

QString KOAudioDevice::userDeviceUID() {
    return mSwitcher->userDeviceUID();
}

std::uint32_t KOAudioDevice::relatedOutputDevice() {
    return mSwitcher->relatedOutputDevice();
}

ZOAudioStreamDescription KOAudioDevice::deviceFormat() {
    return mSwitcher->deviceFormat();
}

double KOAudioDevice::nominalSampleRate() {
    return mSwitcher->nominalSampleRate();
}

void KOAudioDevice::setNominalSampleRate(double rate) {
    mSwitcher->setNominalSampleRate(rate);
}

bool KOAudioDevice::chooseNominalSampleRate(double rate) {
    return mSwitcher->chooseNominalSampleRate(rate);
}

double KOAudioDevice::nyquistFrequency() {
    return mSwitcher->nyquistFrequency();
}

void KOAudioDevice::addInputClient(ZOInputClient* client) {
    mSwitcher->addInputClient(client);
}

bool KOAudioDevice::inSafeMode() const {
    return mSwitcher->inSafeMode();
}

void KOAudioDevice::showSafeModeAlert() {
    mAlerts->showSafeModeAlert();
}

// Forgets the cached device and drops the menus and the patch matrix, so the next use of each is
// rebuilt from the engine's current state.
void KOAudioDevice::invalidateCachedValues() {
    mSwitcher->forgetCachedDevice();
    deleteMenus();
    mChannels->dropInputPatchMatrix();
}

void KOAudioDevice::showAudioSettingsInInfoPanel() {
    mSwitcher->showAudioSettingsInInfoPanel();
}

double KOAudioDevice::currentSampleRate() const {
    return mSwitcher->currentSampleRate();
}

bool KOAudioDevice::isRunning() const {
    return mSwitcher->isRunning();
}

QString KOAudioDevice::lastDeviceFailure() const {
    return mSwitcher->lastDeviceFailure();
}

// ---- engine events --------------------------------------------------------------------------

void KOAudioDevice::inPropertyListener() {
    // With an engine, the switcher follows its device and the clip watch is resized to the
    // engine's total channel count before the caches are dropped. Without one, only the caches,
    // the reload and the info panel are refreshed.
    if (KOAD* engine = mSwitcher->existingEngine()) {
        mSwitcher->followEngineDevice();
        mClips->setChannels(engine->TotalNumberOfChannels());
    }
    invalidateCachedValues();
    koru::log::info("AudioDevice: posting a properties changed notification");
    // nominalSampleRate runs after invalidateCachedValues, so the reload carries the rate asked of
    // the device afresh, not a cached one.
    mAnnouncements->postReload(nominalSampleRate());
    showAudioSettingsInInfoPanel();
}

void KOAudioDevice::errorHandling(std::uint64_t) {
    // Audio thread: only wakes the error burst; the announcement and the engine's ErrorHandled
    // follow on the main thread through errorHandlingOnMainThread.
    mErrors->wakeUp();
}

void KOAudioDevice::errorHandlingOnMainThread() {
    mErrors->handleOnMainThread();
}

bool KOAudioDevice::postGrowlNotificationOnClip() const {
    // Both read and write the clip watch's flag, which the collector thread also reads.
    return mClips->enabled();
}

void KOAudioDevice::setPostGrowlNotificationOnClip(bool post) {
    mClips->setEnabled(post);
}

void KOAudioDevice::dataCollectorThreadHasFinished() {
    // Collector thread: hands the finished pass to the clip watch, which queues at most one clip
    // check at a time.
    mClips->collectorPassFinished();
}

// ---- auxiliary inputs -----------------------------------------------------------------------

AuxInputWrapper* KOAudioDevice::wrapper(AuxInputKind kind) const {
    return mAuxInputs->wrapper(kind);
}

bool KOAudioDevice::offersAuxInput(AuxInputKind kind) const {
    return mAuxInputs->offers(kind);
}

void KOAudioDevice::addAuxInput(AuxInputKind kind) {
    // The slot part builds the wrapper from the factory registered for `kind` through
    // setAuxInputWrapperFactory.
    mAuxInputs->add(kind);
}

void KOAudioDevice::removeAuxInput(AuxInputKind kind) {
    mAuxInputs->remove(kind);
}

// ---- summing channels -----------------------------------------------------------------------

void KOAudioDevice::addSummingChannel() {
    mSumming->add();
}

void KOAudioDevice::removeSummingChannelAtIndex(std::uint32_t index) {
    // The summing table owns the engine edit and the table rows; the header's limit of 32 channel
    // numbers is counted by it, two per summing channel.
    mSumming->removeAt(index);
}

bool KOAudioDevice::canAddSummingChannel() {
    return mSumming->canAdd();
}

int KOAudioDevice::numberOfSummingTableRows() {
    return mSumming->rows();
}

QVariant KOAudioDevice::summingTableValue(const QString& column, int row) {
    return mSumming->value(column, row);
}

std::optional<koru::AudioSettingsDictionary::SummingSource>
KOAudioDevice::sourceOfChannel(std::uint32_t channel) {
    return mSumming->describeChannel(channel);
}

std::optional<std::uint32_t>
KOAudioDevice::channelOfSource(const koru::AudioSettingsDictionary::SummingSource& source) {
    return mSumming->resolveSource(source);
}

bool KOAudioDevice::summingTableSourceGone(const QString& column, int row) {
    // A cell can report its source gone while its value is still shown, until a new source is
    // chosen for it.
    return mSumming->sourceGone(column, row);
}

void KOAudioDevice::setSummingTableValue(const QVariant& value, const QString& column, int row) {
    mSumming->setValue(value, column, row);
}

// ---- settings -------------------------------------------------------------------------------

QVariantMap KOAudioDevice::dictionaryRepresentation() {
    // The dictionary holds the settings of every part the store was built with: the device,
    // channels, auxiliary inputs, summing table and clip switch.
    return mSettings->dictionaryRepresentation();
}

void KOAudioDevice::loadSettingsFromDictionary(const QVariant& dictionary) {
    mSettings->loadSettingsFromDictionary(dictionary);
}

std::optional<QString> KOAudioDevice::awaitedDeviceName() {
    return mSettings->awaitedDeviceName();
}

std::optional<std::uint32_t>
KOAudioDevice::awaitSource(const koru::AudioSettingsDictionary::SummingSource& source) {
    return mSettings->awaitSource(source);
}

std::optional<koru::AudioSettingsDictionary::SummingSource>
KOAudioDevice::awaitedSource(std::uint32_t ticket) {
    return mSettings->awaitedSource(ticket);
}

// ---- channel names and menus ----------------------------------------------------------------

QString KOAudioDevice::nameForChannelAtIndex(std::uint32_t index) {
    // The channel part answers names for hardware, auxiliary and summing channels alike;
    // nativeNameForChannelAtIndex below asks for the device's own name.
    return mChannels->nameForChannelAtIndex(index);
}

QString KOAudioDevice::nativeNameForChannelAtIndex(std::uint32_t index) {
    return mChannels->nativeNameForChannelAtIndex(index);
}

QStringList KOAudioDevice::channelNamesArray() {
    return mChannels->channelNamesArray();
}

std::uint32_t KOAudioDevice::totalNumberChannels() {
    return mChannels->totalNumberChannels();
}

std::uint32_t KOAudioDevice::numNativeChannels() {
    return mChannels->numNativeChannels();
}

bool KOAudioDevice::isValidChannelIndex(std::int32_t index) {
    return mChannels->isValidChannelIndex(index);
}

std::uint32_t KOAudioDevice::channelAfterIndex(std::uint32_t index) {
    return mChannels->channelAfterIndex(index);
}

koru::ChannelMenuCache::Entries KOAudioDevice::nativeAndAuxChannelMenuEntries() {
    return mChannels->nativeAndAuxChannelMenuEntries();
}

koru::ChannelMenuCache::Entries KOAudioDevice::inputChannelMenuEntries() {
    return mChannels->inputChannelMenuEntries();
}

void KOAudioDevice::deleteMenus() {
    // Only drops the cached menu entries; they are rebuilt on the next request.
    mChannels->deleteMenus();
}

// ---- input patch ----------------------------------------------------------------------------

std::shared_ptr<KOPatchMatrix> KOAudioDevice::inputPatchMatrix() {
    // The matrix is shared, so a caller may keep it past the next property change, which drops
    // only the device's reference.
    return mChannels->inputPatchMatrix();
}

void KOAudioDevice::setInputPatchMatrix(const KOPatchMatrix& matrix) {
    mChannels->setInputPatchMatrix(matrix);
}

QString KOAudioDevice::sourceChannelNameAtIndex(std::uint32_t index, const KOPatchMatrix& matrix) {
    return mChannels->sourceChannelNameAtIndex(index, matrix);
}

std::uint32_t KOAudioDevice::numberOfSourceChannelsForMatrix(const KOPatchMatrix& matrix) {
    return mChannels->numberOfSourceChannelsForMatrix(matrix);
}

void KOAudioDevice::patchMatrixDidPatchSourceChannel(KOPatchMatrix& matrix, std::int32_t source,
                                                     std::uint32_t destination) {
    mChannels->patchMatrixDidPatchSourceChannel(matrix, source, destination);
}

void KOAudioDevice::matrixDidChange(KOPatchMatrix& matrix) {
    mChannels->matrixDidChange(matrix);
}
