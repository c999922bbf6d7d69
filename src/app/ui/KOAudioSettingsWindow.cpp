/*
 * Builds the audio settings window and keeps its controls in step with one audio device. The
 * constructor builds the controls, starts a watch on the device list for the missing-input line
 * and creates the generator's mute menu item. Most actions call the device and then
 * audioPropertiesChanged, which rewrites the controls from the device. That refresh also hooks the
 * signal generator's mute callback and moves the patch observer to the current input matrix. Patch
 * notifications reload the summing table and are passed on through the patchHasChanged service.
 * The destructor unhooks the generator callback, because that callback captures this.
 */
#include "app/ui/KOAudioSettingsWindow.h"

#include "engine/KOAudioDevice.h"
#include "engine/KOPatchMatrix.h"
#include "engine/MissingInputWatch.h"
#include "engine/ui/KOAuxInWrapper.h"
#include "engine/ui/KOSignalGeneratorWrapper.h"
#include "engine/ui/SummingChannelDelegate.h"
#include "engine/ui/SummingChannelTableModel.h"
#include "platform/log/Log.h"
#include "shell/KOGrowlNotificationCenter.h"
#include "zotools/ZOAudioHardwareDevice.h"
#include "zotools/ZOAudioHardwareSystem.h"
#include "zotools/ui/ConfigurationApplicationIcon.h"
#include "zotools/ui/ZOAudioInputDevicePopUpButton.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <exception>

namespace {

// Gives the device's signal generator as a KOSignalGeneratorWrapper, or null when there is no
// generator or it is of another type, since dynamic_cast of a null or foreign pointer yields null.
KOSignalGeneratorWrapper* generatorWindow(KOAudioDevice& device) {
    return dynamic_cast<KOSignalGeneratorWrapper*>(device.signalGenerator());
}

} // namespace

KOAudioSettingsWindow::KOAudioSettingsWindow(Services services, QWidget* parent)
    : QWidget(parent, Qt::Window), m(std::move(services)) {
    setObjectName(QStringLiteral("audioSettingsWindow"));
    setWindowTitle(tr(kTitle));
    // The controls are built before the watch is made, because the watch's callback and the direct
    // call below both write to mMissingInputLabel.
    buildControls();
    mMissingInput = std::make_unique<koru::MissingInputWatch>(m.hardware->registry(),
                                                              [this] { showMissingInput(); });
    // Called once directly so the label matches the device list from the start, not only after the
    // watch reports.
    showMissingInput();

    // Both actions are parented to the window, so they are destroyed with it.
    mToggleSigGenMuteSeparatorItem = new QAction(this);
    mToggleSigGenMuteSeparatorItem->setSeparator(true);
    mToggleSigGenMuteItem = new QAction(tr(kMuteItemTitle), this);
    mToggleSigGenMuteItem->setCheckable(true);
    // Disabled until audioPropertiesChanged finds a signal generator on the device.
    mToggleSigGenMuteItem->setEnabled(false);
    // The item's check mark is the generator's state, set by its report; a click only asks.
    connect(mToggleSigGenMuteItem, &QAction::triggered, this, [this] {
        const QSignalBlocker quiet(mToggleSigGenMuteItem);
        // Qt has already flipped a checkable action's check before it emits triggered, so this
        // flips it back with signals blocked. Example: unchecked, click, Qt checks it, this
        // unchecks it, toggleMute runs, and the generator's report of true checks it again.
        mToggleSigGenMuteItem->setChecked(!mToggleSigGenMuteItem->isChecked());
        toggleSignalGeneratorMute();
    });
}

KOAudioSettingsWindow::~KOAudioSettingsWindow() {
    // m.audioDevice must still be valid here. An empty function replaces the callback so the
    // generator never calls into a destroyed window.
    if (KOSignalGeneratorWrapper* generator = generatorWindow(*m.audioDevice))
        generator->setMuteStatusChanged({});
}

void KOAudioSettingsWindow::buildControls() {
    auto* layout = new QVBoxLayout(this);

    auto* deviceBox = new QGroupBox(tr("Audio Device"), this);
    auto* deviceForm = new QFormLayout(deviceBox);
    auto* deviceRow = new QHBoxLayout;
    // The pop-up is built from the hardware system in the services, the same one the missing-input
    // watch follows.
    mAudioInPopUpButton = new ZOAudioInputDevicePopUpButton(deviceBox, *m.hardware);
    mAudioInPopUpButton->setObjectName(QStringLiteral("audioInPopUpButton"));
    mAudioInPopUpButton->awakeFromNib();
    deviceRow->addWidget(mAudioInPopUpButton, 1);
    mAudioConfigurationAppButton = new QPushButton(tr("Configure…"), deviceBox);
    mAudioConfigurationAppButton->setObjectName(QStringLiteral("audioConfigurationAppButton"));
    deviceRow->addWidget(mAudioConfigurationAppButton);
    deviceForm->addRow(tr("Input:"), deviceRow);
    mMissingInputLabel = new QLabel(deviceBox);
    mMissingInputLabel->setObjectName(QStringLiteral("missingInputLabel"));
    mMissingInputLabel->setWordWrap(true);
    deviceForm->addRow(mMissingInputLabel);
    mAwaitedDeviceLabel = new QLabel(deviceBox);
    mAwaitedDeviceLabel->setObjectName(QStringLiteral("awaitedDeviceLabel"));
    mAwaitedDeviceLabel->setWordWrap(true);
    // Hidden until audioPropertiesChanged finds an awaited device.
    mAwaitedDeviceLabel->hide();
    deviceForm->addRow(mAwaitedDeviceLabel);
    mSampleRatePopUpMenu = new QComboBox(deviceBox);
    mSampleRatePopUpMenu->setObjectName(QStringLiteral("sampleRatePopUpMenu"));
    deviceForm->addRow(tr("Sample Rate:"), mSampleRatePopUpMenu);
    mClockSourceLabel = new QLabel(tr("Clock Source:"), deviceBox);
    mClockSourcePopUpButton = new QComboBox(deviceBox);
    mClockSourcePopUpButton->setObjectName(QStringLiteral("clockSourcePopUpButton"));
    deviceForm->addRow(mClockSourceLabel, mClockSourcePopUpButton);
    layout->addWidget(deviceBox);

    auto* auxBox = new QGroupBox(tr("Virtual Inputs"), this);
    auto* auxLayout = new QVBoxLayout(auxBox);
    // The lambda captures auxBox and auxLayout by reference, so it is only used inside this
    // function.
    const auto checkButton = [&](const QString& title, const char* name) {
        auto* button = new QCheckBox(title, auxBox);
        button->setObjectName(QString::fromLatin1(name));
        auxLayout->addWidget(button);
        return button;
    };
    mFilePlayerButton = checkButton(tr("File Player"), "filePlayerButton");
    mNetReceiveButton = checkButton(tr("Network Receive"), "netReceiveButton");
    mSigGenButton = checkButton(tr("Signal Generator"), "sigGenButton");
    layout->addWidget(auxBox);

    auto* summingBox = new QGroupBox(tr("Summing Channels"), this);
    auto* summingLayout = new QVBoxLayout(summingBox);
    mSummingChannelsTable = new QTableView(summingBox);
    mSummingChannelsTable->setObjectName(QStringLiteral("summingChannelsTable"));
    // The model and the delegate are parented to the table and read the same audio device.
    mSummingModel = new koru::SummingChannelTableModel(*m.audioDevice, mSummingChannelsTable);
    mSummingChannelsTable->setModel(mSummingModel);
    mSummingChannelsTable->setItemDelegate(
        new koru::SummingChannelDelegate(*m.audioDevice, mSummingChannelsTable));
    // Single row selection matches reloadSummingTable and removeSummingChannel, which read only
    // the first selected row.
    mSummingChannelsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mSummingChannelsTable->setSelectionMode(QAbstractItemView::SingleSelection);
    mSummingChannelsTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    summingLayout->addWidget(mSummingChannelsTable);
    auto* summingButtons = new QHBoxLayout;
    mAddSummingChannelButton = new QPushButton(QStringLiteral("+"), summingBox);
    mAddSummingChannelButton->setObjectName(QStringLiteral("addSummingChannelButton"));
    mRemoveSummingChannelButton = new QPushButton(QStringLiteral("−"), summingBox);
    mRemoveSummingChannelButton->setObjectName(QStringLiteral("removeSummingChannelButton"));
    summingButtons->addWidget(mAddSummingChannelButton);
    summingButtons->addWidget(mRemoveSummingChannelButton);
    summingButtons->addStretch(1);
    summingLayout->addLayout(summingButtons);
    layout->addWidget(summingBox);

    auto* clipBox = new QGroupBox(tr("Clip Notifications"), this);
    auto* clipLayout = new QVBoxLayout(clipBox);
    mPostOnClipCheckBox = new QCheckBox(tr("Notify when an input clips"), clipBox);
    mPostOnClipCheckBox->setObjectName(QStringLiteral("postOnClipCheckBox"));
    mClipStaysOnScreenCheckBox = new QCheckBox(tr("Keep clip notifications on screen"), clipBox);
    mClipStaysOnScreenCheckBox->setObjectName(QStringLiteral("clipStaysOnScreenCheckBox"));
    // With no notification center the box is hidden, its getter reports false and its setter does
    // nothing.
    mClipStaysOnScreenCheckBox->setVisible(m.notifications != nullptr);
    clipLayout->addWidget(mPostOnClipCheckBox);
    clipLayout->addWidget(mClipStaysOnScreenCheckBox);
    layout->addWidget(clipBox);

    connect(mAudioInPopUpButton, &QComboBox::activated, this, [this](int index) {
        // An item with no data converts to 0 and is ignored, as is the device already in use or an
        // unset chooseDevice.
        const std::uint32_t chosen = mAudioInPopUpButton->itemData(index).toUInt();
        if (chosen != 0 && chosen != m.audioDevice->audioObjectID() && m.chooseDevice)
            m.chooseDevice(chosen);
        // The pop-up shows what the device really is, switched or not.
        audioPropertiesChanged();
    });
    // activated is emitted only for a user's choice, so the refills in audioPropertiesChanged do
    // not call back into these handlers.
    connect(mSampleRatePopUpMenu, &QComboBox::activated, this, [this] { changeSampleRate(); });
    connect(mClockSourcePopUpButton, &QComboBox::activated, this, [this] { changeClockSource(); });
    connect(mAudioConfigurationAppButton, &QPushButton::clicked, this,
            [this] { launchAudioConfigurationApplication(); });
    // clicked, not toggled, is connected, so the setChecked calls in a refresh do not run the
    // toggles again.
    connect(mFilePlayerButton, &QCheckBox::clicked, this, [this] { toggleFilePlayer(); });
    connect(mNetReceiveButton, &QCheckBox::clicked, this, [this] { toggleNetReceive(); });
    connect(mSigGenButton, &QCheckBox::clicked, this, [this] { toggleSignalGenerator(); });
    connect(mAddSummingChannelButton, &QPushButton::clicked, this, [this] { addSummingChannel(); });
    connect(mRemoveSummingChannelButton, &QPushButton::clicked, this,
            [this] { removeSummingChannel(); });
    // clicked carries the box's new state, which goes straight to the device or notification
    // center without a refresh.
    connect(mPostOnClipCheckBox, &QCheckBox::clicked, this,
            [this](bool checked) { setPostGrowlNotificationOnClip(checked); });
    connect(mClipStaysOnScreenCheckBox, &QCheckBox::clicked, this,
            [this](bool checked) { setGrowlClipNotificationStaysOnScreen(checked); });
}

void KOAudioSettingsWindow::showAudioSettingsWindow() {
    // raise and activateWindow bring a window that is already open to the front.
    show();
    raise();
    activateWindow();
}

// --- Refresh -------------------------------------------------------------------------------------

QString KOAudioSettingsWindow::awaitedDeviceNotice(KOAudioDevice& device) {
    const std::optional<QString> awaited = device.awaitedDeviceName();
    // No awaited device gives an empty string, and the caller hides the label on empty.
    if (!awaited)
        return {};
    // %1 is the awaited session device and %2 is the device measured meanwhile.
    return tr("Waiting for \"%1\", the audio device of this session: its signal generator, "
              "patch and summing channels are kept and come back when it is connected. "
              "Meanwhile KORU measures \"%2\".")
        .arg(*awaited, device.name());
}

void KOAudioSettingsWindow::audioPropertiesChanged() {
    KOAudioDevice& device = *m.audioDevice;
    // The summing table is reloaded first, keeping the chosen row when it is still in range.
    reloadSummingTable();
    const QString awaited = awaitedDeviceNotice(device);
    mAwaitedDeviceLabel->setText(awaited);
    mAwaitedDeviceLabel->setVisible(!awaited.isEmpty());

    // Each check shows only whether the input exists now; visibility below shows whether it can be
    // made.
    mFilePlayerButton->setChecked(device.filePlayer() != nullptr);
    mNetReceiveButton->setChecked(device.netReceive() != nullptr);
    mSigGenButton->setChecked(device.signalGenerator() != nullptr);
    // An input this program cannot make is not offered.
    mFilePlayerButton->setVisible(device.offersAuxInput(koru::AuxInputKind::FilePlayer));
    mNetReceiveButton->setVisible(device.offersAuxInput(koru::AuxInputKind::NetReceive));
    mSigGenButton->setVisible(device.offersAuxInput(koru::AuxInputKind::SignalGenerator));

    KOSignalGeneratorWrapper* generator = generatorWindow(device);
    // The item is enabled for any generator, but its check follows only a wrapper generator's
    // reports.
    mToggleSigGenMuteItem->setEnabled(device.signalGenerator() != nullptr);
    if (generator) {
        // The callback is installed again on each refresh, so a newly added generator reports to
        // this window too.
        generator->setMuteStatusChanged(
            [this](bool muted) { signalGeneratorMuteStatusChanged(muted); });
        signalGeneratorMuteStatusChanged(generator->mute());
    } else {
        // With no wrapper generator the item shows unmuted.
        signalGeneratorMuteStatusChanged(false);
    }

    mAddSummingChannelButton->setEnabled(device.canAddSummingChannel());

    const std::uint32_t deviceID = device.audioObjectID();
    {
        // Blocked so selecting the device's own entry sends no signals from the pop-up.
        const QSignalBlocker quiet(mAudioInPopUpButton);
        mAudioInPopUpButton->setSelectedObjectID(deviceID);
    }

    const ZOAudioHardwareDevice hardware = device.hardwareDevice();
    const QIcon icon = koru::zotools::iconForConfigurationApplication(hardware);
    mAudioConfigurationAppButton->setIcon(icon);
    mAudioConfigurationAppButton->setToolTip(hardware.configurationApplicationBundle());
    // The configure button is shown only when the device's configuration application yields an
    // icon.
    mAudioConfigurationAppButton->setVisible(!icon.isNull());

    {
        const QSignalBlocker quiet(mSampleRatePopUpMenu);
        // The list is cleared and refilled on every refresh from the device's current rates.
        mSampleRatePopUpMenu->clear();
        for (const float rate : hardware.availableSampleRates()) {
            // The tag drops the fraction; the title rounds it, as "%.0f" does.
            const auto tag = static_cast<std::uint32_t>(rate);
            mSampleRatePopUpMenu->addItem(QString::asprintf("%.0f Hz", double(rate)), tag);
        }
        // The nominal rate is cut the same way as the tags so they can match. Example: 48000.0
        // gives 48000, the tag of the "48000 Hz" item.
        const auto current = static_cast<std::uint32_t>(device.nominalSampleRate());
        // With no matching tag findData returns -1, and the pop-up then shows no item.
        mSampleRatePopUpMenu->setCurrentIndex(mSampleRatePopUpMenu->findData(current));
    }

    {
        const QSignalBlocker quiet(mClockSourcePopUpButton);
        mClockSourcePopUpButton->clear();
        // A device that reports no clock sources gives an empty list.
        for (const std::uint32_t source :
             hardware.availableClockSources().value_or(std::vector<std::uint32_t>{}))
            mClockSourcePopUpButton->addItem(hardware.nameForClockSourceID(source), source);
        mClockSourcePopUpButton->setCurrentIndex(
            mClockSourcePopUpButton->findData(hardware.currentClockSourceID()));
        // The list is filled either way, but it is shown only when the device lets the source be
        // set.
        const bool settable = hardware.clockSourceControlIsSettable();
        mClockSourcePopUpButton->setVisible(settable);
        mClockSourceLabel->setVisible(settable);
    }

    mPostOnClipCheckBox->setChecked(postGrowlNotificationOnClip());
    mClipStaysOnScreenCheckBox->setChecked(growlClipNotificationStaysOnScreen());

    // Last, so a patch matrix the device made during this refresh gets the observer.
    watchInputPatch();
}

void KOAudioSettingsWindow::showMissingInput() {
    // Text and visibility both come from the watch; the text is kept even while the label is
    // hidden.
    mMissingInputLabel->setText(mMissingInput->notice());
    mMissingInputLabel->setVisible(mMissingInput->missing());
}

// The chosen row stays chosen: the device's notice of a change may come late on a busy machine,
// after the user has chosen the row to remove, and a click on "−" must still remove it.
void KOAudioSettingsWindow::reloadSummingTable() {
    // The chosen row is read before the model reloads.
    const QModelIndexList rows = mSummingChannelsTable->selectionModel()->selectedRows();
    const int chosen = rows.isEmpty() ? -1 : rows.first().row();
    mSummingModel->reloadData();
    // Only the same row number is selected again. Example: row 3 was chosen and three rows remain
    // (0 to 2), so nothing is selected.
    if (chosen >= 0 && chosen < mSummingModel->rowCount())
        mSummingChannelsTable->selectRow(chosen);
}

void KOAudioSettingsWindow::watchInputPatch() {
    std::shared_ptr<KOPatchMatrix> matrix;
    try {
        // A read that throws is logged and treated as no matrix, which drops the observer below.
        matrix = m.audioDevice->inputPatchMatrix();
    } catch (const std::exception& error) {
        koru::log::warn("the input patch could not be read: {}", error.what());
    }
    // The same matrix as before keeps its observer, so repeated refreshes add no second one.
    if (matrix.get() == mWatchedMatrix)
        return;
    // The old observer is released before the new pointer is stored, even when there is no new
    // matrix.
    mPatchObserver.reset();
    mWatchedMatrix = matrix.get();
    if (!matrix)
        return;
    // The observer is registered for notifications sent by this matrix only.
    mPatchObserver = koru::platform::observeNotification(
        QString::fromLatin1(KOPatchMatrix::kDidChangePatchNotification), matrix.get(),
        [this](const koru::platform::Notification&) { patchHasChanged(); });
}

void KOAudioSettingsWindow::patchHasChanged() {
    // The table is reloaded before the instruments are told.
    reloadSummingTable();
    if (m.patchHasChanged)
        m.patchHasChanged();
}

// --- Actions -------------------------------------------------------------------------------------

void KOAudioSettingsWindow::addFilePlayer() {
    // Each add is followed by a full refresh so every control shows the device's result.
    m.audioDevice->addFilePlayer();
    audioPropertiesChanged();
}

void KOAudioSettingsWindow::addNetReceive() {
    m.audioDevice->addNetReceive();
    audioPropertiesChanged();
}

void KOAudioSettingsWindow::addSignalGenerator() {
    m.audioDevice->addSignalGenerator();
    audioPropertiesChanged();
}

void KOAudioSettingsWindow::toggleFilePlayer() {
    KOAudioDevice& device = *m.audioDevice;
    // An existing player is removed, otherwise one is added; the check box's own state is not
    // read.
    if (koru::AuxInputWrapper* player = device.filePlayer()) {
        // Closed first, even when safe mode then keeps the player.
        if (auto* window = dynamic_cast<KOAuxInWrapper*>(player))
            window->close();
        device.removeFilePlayer();
    } else {
        device.addFilePlayer();
    }
    // The refresh sets the check box from the device whether or not the removal took place.
    audioPropertiesChanged();
}

void KOAudioSettingsWindow::toggleNetReceive() {
    KOAudioDevice& device = *m.audioDevice;
    // A present input is removed and a missing one is added, as for the file player.
    if (device.netReceive())
        device.removeNetReceive();
    else
        device.addNetReceive();
    audioPropertiesChanged();
}

void KOAudioSettingsWindow::toggleSignalGenerator() {
    KOAudioDevice& device = *m.audioDevice;
    if (device.signalGenerator())
        device.removeSignalGenerator();
    else
        device.addSignalGenerator();
    audioPropertiesChanged();
}

void KOAudioSettingsWindow::addSummingChannel() {
    // Only the table and the add button are refreshed, not the whole window.
    m.audioDevice->addSummingChannel();
    reloadSummingTable();
    mAddSummingChannelButton->setEnabled(m.audioDevice->canAddSummingChannel());
}

void KOAudioSettingsWindow::removeSummingChannel() {
    const QModelIndexList rows = mSummingChannelsTable->selectionModel()->selectedRows();
    // No selection asks for a row past the end, which the device ignores.
    const auto row = rows.isEmpty() ? std::uint32_t(-1) : std::uint32_t(rows.first().row());
    // The selected row number is passed as the device's channel index, so table rows follow the
    // device's channel order.
    m.audioDevice->removeSummingChannelAtIndex(row);
    // The removed row's place is not a choice of the next one.
    mSummingChannelsTable->clearSelection();
    reloadSummingTable();
    // The add button is re-enabled when the removal made room for another channel.
    mAddSummingChannelButton->setEnabled(m.audioDevice->canAddSummingChannel());
}

void KOAudioSettingsWindow::launchAudioConfigurationApplication() {
    m.audioDevice->hardwareDevice().launchConfigurationApplication();
}

void KOAudioSettingsWindow::changeSampleRate() {
    // With no item chosen the data is invalid and no rate is sent.
    const QVariant tag = mSampleRatePopUpMenu->currentData();
    if (tag.isValid())
        m.audioDevice->chooseNominalSampleRate(double(tag.toUInt()));
    // A refused rate puts the pop-up back on the device's.
    audioPropertiesChanged();
}

void KOAudioSettingsWindow::changeClockSource() {
    // An invalid tag, from an empty list, sends nothing.
    const QVariant tag = mClockSourcePopUpButton->currentData();
    if (tag.isValid())
        m.audioDevice->hardwareDevice().setClockSourceByID(tag.toUInt());
}

void KOAudioSettingsWindow::toggleSignalGeneratorMute() {
    // Does nothing when there is no wrapper generator; the check mark changes only through the
    // generator's report.
    if (KOSignalGeneratorWrapper* generator = generatorWindow(*m.audioDevice))
        generator->toggleMute();
}

void KOAudioSettingsWindow::signalGeneratorMuteStatusChanged(bool muted) {
    // Sets the check mark without emitting triggered, so the generator is not toggled again.
    mToggleSigGenMuteItem->setChecked(muted);
}

void KOAudioSettingsWindow::shouldSetSigGenMuteStatus(bool mute) {
    // Sets the state directly instead of toggling, so a repeated wish leaves the generator as it
    // is.
    if (KOSignalGeneratorWrapper* generator = generatorWindow(*m.audioDevice))
        generator->setMute(mute);
}

bool KOAudioSettingsWindow::postGrowlNotificationOnClip() const {
    // Read from the device each time; the window keeps no copy.
    return m.audioDevice->postGrowlNotificationOnClip();
}

void KOAudioSettingsWindow::setPostGrowlNotificationOnClip(bool post) {
    m.audioDevice->setPostGrowlNotificationOnClip(post);
}

bool KOAudioSettingsWindow::growlClipNotificationStaysOnScreen() const {
    // False when there is no notification center.
    return m.notifications && m.notifications->growlClipNotificationStaysOnScreen();
}

void KOAudioSettingsWindow::setGrowlClipNotificationStaysOnScreen(bool staysOnScreen) {
    // Ignored when there is no notification center, whose check box is then hidden.
    if (m.notifications)
        m.notifications->setGrowlClipNotificationStaysOnScreen(staysOnScreen);
}
