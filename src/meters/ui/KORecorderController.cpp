/*
 * Runs a recorder window with two faces in one stacked widget: a settings face, where the user
 * picks file type, data format, stream format or sample rate, bit rate and input patch, and a
 * recorder face with level strips and a running time counter while a take is written. The choices
 * live in a KOAudioFileTypeHelper (mFormat), built lazily from user defaults. After a change,
 * createMenus refills the pop-ups from it, and the patch matrix maps file channels to device
 * channels. startRecording asks for a file and checks the target, then createRecorder builds a
 * KORecorder through the factory, publishes it under the data collection lock and adds it as an
 * input client. A collector polls dataCollection for peaks, seconds, gaps and write failures and
 * posts work to the main thread. stopRecording takes the recorder back under the same lock,
 * finishes the file and hands the result to the recordings list, which recorder windows share with
 * the window counter and the paths in use.
 */
#include "meters/ui/KORecorderController.h"

#include "engine/KOAudioDevice.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/KOInstrumentWindow.h"
#include "framework/KOToolbarItemAdditions.h"
#include "meters/ui/KORecorderView.h"
#include "meters/ui/KORecordingsList.h"
#include "meters/ui/RBPatchView.h"
#include "platform/audiofile/AudioFormatServices.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/MainThread.h"
#include "platform/fourcc/FourCC.h"
#include "platform/log/Log.h"
#include "shell/UiPrompter.h"
#include "zotools/CAException.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStorageInfo>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <cmath>
#include <utility>

namespace services = koru::platform::AudioFormatServices;
using koru::platform::fourCC;

namespace {

// New windows are "Recorder 1", "Recorder 2", … for the life of the process.
std::uint32_t gRecorderCounter = 1;
// Set through setRecordingsList and shared by the recorder windows; while it is null, windows are
// built without a recordings panel and takes are not listed anywhere.
KORecordingsList* gRecordingsList = nullptr;
// Files being written by some recorder window, so a second one never erases them.
QStringList gPathsInUse;

// Turns the Latin-1 C string constants used as defaults keys and toolbar identifiers into
// QStrings.
QString key(const char* latin1) {
    return QString::fromLatin1(latin1);
}

// Readable name for a data format ID: three known formats get a name, and anything else falls back
// to the text of its four-character code.
QString formatName(std::uint32_t formatID) {
    if (formatID == kAudioFormatLinearPCM)
        return QStringLiteral("Linear PCM");
    if (formatID == fourCC("aac "))
        return QStringLiteral("AAC");
    if (formatID == fourCC("alac"))
        return QStringLiteral("Apple Lossless");
    return koru::platform::fourCCToString(formatID);
}

// The recorder's images, drawn here: the record button off and on, and the patch pull-down's.
QIcon recorderImage(const QString& name) {
    // A 32×32 premultiplied ARGB image filled with transparency, so only the strokes drawn below
    // show in the icon.
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (name == QLatin1String("patchicon")) {
        painter.setPen(QPen(QColor(200, 200, 200), 2));
        for (int k = 0; k < 4; ++k) {
            painter.drawLine(QPointF(6 + 6.5 * k, 5), QPointF(6 + 6.5 * k, 27));
            painter.drawLine(QPointF(5, 6 + 6.5 * k), QPointF(27, 6 + 6.5 * k));
        }
    } else {
        // Any name other than "patchicon" draws the round button, which is the bright red "on"
        // look only for "recbutton_on" and the dim look otherwise.
        const bool on = name == QLatin1String("recbutton_on");
        painter.setPen(QPen(QColor(60, 60, 60), 2));
        painter.setBrush(on ? QColor(235, 30, 30) : QColor(120, 30, 30));
        painter.drawEllipse(QRectF(5, 5, 22, 22));
    }
    return QIcon(QPixmap::fromImage(image));
}

} // namespace

// The factory and the free-space probe are held as callable members, so createRecorder and
// checkTarget go through them instead of building a KORecorder or querying storage directly.
KORecorderController::KORecorderController()
    : mDefaults(koru::platform::UserDefaults::standardUserDefaults()) {
    mRecorderFactory = [](const RecorderRequest& r) {
        return std::make_unique<KORecorder>(r.path, r.fileType, r.map, r.bitRate, r.clientFormat,
                                            r.fileFormat);
    };
    mFreeSpaceProbe = [](const QString& folder) -> qint64 {
        const QStorageInfo storage(folder);
        // Returns -1 when the storage cannot be read; checkTarget treats a negative value as
        // unknown and does not refuse the folder.
        return storage.isValid() ? storage.bytesAvailable() : -1;
    };
}

// Order matters: the engine stops calling the patch follower before the rest is torn down, then
// redraws stop and the format is saved, and only then is a running take finished without opening
// any window.
KORecorderController::~KORecorderController() {
    if (mFollowedEngine)
        mFollowedEngine->RemoveChannelFollower(&mPatchFollower);
    mErrorObserver.reset();
    if (mRecorderView)
        mRecorderView->setRedrawRate(0);
    // Stores the current format so the next helper made from defaults starts where this window
    // left off.
    if (mFormat)
        mDefaults.setObject(key(kLastFileFormatDefault), mFormat->dictionaryRepresentation());
    // A window that goes while recording still lists what it wrote.
    if (mRecorder)
        stopRecording(true);
}

// The list is process-wide, and buildWindow reads it once, so a window built before this call gets
// no recordings panel.
void KORecorderController::setRecordingsList(KORecordingsList* list) {
    gRecordingsList = list;
}

KORecordingsList* KORecorderController::recordingsList() {
    return gRecordingsList;
}

// --- Window --------------------------------------------------------------------------------------

std::unique_ptr<QMainWindow> KORecorderController::buildWindow(const QString&) {
    // Builds the settings face first and adds the recorder view second. The two faces are then
    // switched by showSettings and showRecorder.
    auto window = std::make_unique<KOInstrumentWindow>();
    mActiveContentView = new QStackedWidget(window.get());
    window->setCentralWidget(mActiveContentView);

    mSettingsView = new QWidget(mActiveContentView);
    auto* outer = new QVBoxLayout(mSettingsView);
    outer->setContentsMargins(14, 10, 14, 8);
    auto* grid = new QGridLayout;
    outer->addLayout(grid);
    // Adds one row to the grid: a right-aligned caption in column 0 and a combo box spanning
    // columns 1–2. It can hand back the caption label, so a caller can rename that row later.
    auto popUp = [this, grid](int row, const QString& caption, QLabel** label) {
        auto* text = new QLabel(caption, mSettingsView);
        text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        if (label)
            *label = text;
        auto* box = new QComboBox(mSettingsView);
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        grid->addWidget(text, row, 0);
        grid->addWidget(box, row, 1, 1, 2);
        return box;
    };
    mFileFormatPopUp = popUp(0, QStringLiteral("File Format:"), nullptr);
    mDataFormatPopUp = popUp(1, QStringLiteral("Data Format:"), nullptr);
    // The stream row's caption is kept because createMenus switches it between "Stream Format:"
    // and "Sample Rate".
    mStreamFormatPopUp = popUp(2, QStringLiteral("Stream Format:"), &mStreamFormatLabel);
    mBitRatePopUp = popUp(3, QStringLiteral("Bit Rate:"), nullptr);
    grid->setColumnStretch(1, 1);

    mPatchPopUp = new QToolButton(mSettingsView);
    mPatchPopUp->setObjectName(QStringLiteral("Patch"));
    mPatchPopUp->setText(tr("Input Patch"));
    mPatchPopUp->setIcon(recorderImage(QStringLiteral("patchicon")));
    mPatchPopUp->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    mPatchPopUp->setPopupMode(QToolButton::InstantPopup);
    grid->addWidget(mPatchPopUp, 4, 1);
    mNonLinearCheckBox = new QCheckBox(QStringLiteral("Offer compressed formats"), mSettingsView);
    grid->addWidget(mNonLinearCheckBox, 4, 2);

    mNameLabel = new QLabel(mSettingsView);
    outer->addWidget(mNameLabel);
    mPatchNoticeLabel = new QLabel(mSettingsView);
    mPatchNoticeLabel->setObjectName(QStringLiteral("patchNotice"));
    mPatchNoticeLabel->setWordWrap(true);
    mPatchNoticeLabel->hide();
    outer->addWidget(mPatchNoticeLabel);
    mStatusLabel = new QLabel(mSettingsView);
    mStatusLabel->setObjectName(QStringLiteral("status"));
    mStatusLabel->setStyleSheet(QStringLiteral("color: rgb(255, 110, 90);"));
    mStatusLabel->setWordWrap(true);
    outer->addWidget(mStatusLabel);

    // The place of the recordings list, filled when the program has connected one.
    mRecordingsPanel = new QWidget(mSettingsView);
    mRecordingsPanel->setObjectName(QStringLiteral("recordings"));
    auto* panelLayout = new QVBoxLayout(mRecordingsPanel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(mRecordingsPanel);
    // Stays 0 without a panel. With a panel it is at least 120, so a panel whose size hint is 90
    // px high still adds 120 px to the settings height.
    double panelHeight = 0.0;
    if (gRecordingsList) {
        if (QWidget* panel = gRecordingsList->createPanel(mRecordingsPanel)) {
            panelLayout->addWidget(panel);
            panelHeight = std::max(120, panel->sizeHint().height());
        }
    }
    mRecordingsPanel->setVisible(panelHeight > 0.0);
    outer->addStretch(1);
    // Settings face size: the fixed settings height plus the recordings panel's room. showSettings
    // pins the content to this size.
    mSettingsSize = QSize(int(kSettingsWidth), int(kSettingsHeight + panelHeight));
    mActiveContentView->addWidget(mSettingsView);

    mRecorderView = new KORecorderView(mActiveContentView);
    mActiveContentView->addWidget(mRecorderView);

    connect(mFileFormatPopUp, &QComboBox::activated, this,
            &KORecorderController::changeAudioFileType);
    connect(mDataFormatPopUp, &QComboBox::activated, this, &KORecorderController::changeDataFormat);
    // One combo box serves two purposes: stream descriptions for PCM and sample rates for other
    // formats. The handler is picked by the format current at the moment of the click.
    connect(mStreamFormatPopUp, &QComboBox::activated, this, [this](int index) {
        if (mFormat && mFormat->streamDescription() && mFormat->streamDescription()->isPCM())
            changeStreamDescription(index);
        else
            changeSampleRate(index);
    });
    connect(mBitRatePopUp, &QComboBox::activated, this, &KORecorderController::changeBitrate);
    // Connected to clicked rather than toggled, so the programmatic setChecked in
    // initWithWindowNibName does not write defaults or rebuild menus.
    connect(mNonLinearCheckBox, &QCheckBox::clicked, this,
            &KORecorderController::setSupportNonLinearPCM);
    return window;
}

// Toolbar order: the counter, a flexible space, then the record button at the right.
QStringList KORecorderController::toolbarItemIdentifiers() const {
    return {key(kCounterItemIdentifier), key(kFlexibleSpaceItemIdentifier),
            key(kRecordItemIdentifier)};
}

QAction* KORecorderController::toolbarItemForItemIdentifier(const QString& identifier,
                                                            QObject* parent) {
    // The label is kept in mCounterLabel so updateCounter and showSettings can write to it; "0:00"
    // plus the 90 px minimum width reserve its room.
    if (identifier == key(kCounterItemIdentifier)) {
        auto* item = new QWidgetAction(parent);
        item->setObjectName(identifier);
        mCounterItem = item;
        mCounterLabel = new QLabel(QStringLiteral("0:00"));
        mCounterLabel->setObjectName(identifier);
        QFont font = mCounterLabel->font();
        font.setPointSize(16);
        mCounterLabel->setFont(font);
        mCounterLabel->setMinimumWidth(90);
        item->setDefaultWidget(mCounterLabel);
        return item;
    }
    // The button pointer is kept so the faces can swap the icon between off and on; a click
    // toggles recording.
    if (identifier == key(kRecordItemIdentifier)) {
        QToolButton* button = nullptr;
        QWidgetAction* item = KOToolbarItemAdditions::toolbarButtonItem(
            identifier, QStringLiteral("Record"), recorderImage(QStringLiteral("recbutton_off")),
            this, [this] { toggleRecording(); }, &button, parent);
        mRecordButton = button;
        return item;
    }
    // Identifiers this controller does not make, such as the flexible space, come from the base
    // class.
    return KOInstrumentControllerWithoutPanel::toolbarItemForItemIdentifier(identifier, parent);
}

// Restores a window after the base has loaded. The helper comes from defaults, the checkbox is set
// quietly, the view starts at two channels and the settings face shows. A dictionary means a saved
// window; without one, the window gets a new name and the matrix is made later by patchMatrix().
void KORecorderController::initWithWindowNibName(const QString& nibName,
                                                 const QVariantMap* dictionary) {
    KOInstrumentControllerWithoutPanel::initWithWindowNibName(nibName, dictionary);
    createFileTypeHelper();
    const QSignalBlocker blocker(mNonLinearCheckBox);
    mNonLinearCheckBox->setChecked(mDefaults.boolForKey(key(kSupportNonLinearPCMDefault)));
    mRecorderView->setNumChannels(2);
    showSettings();
    mNumberChannels = 2;
    koru::framework::InstrumentAudioDevice& device = audioDevice();
    if (dictionary) {
        const QVariant format = dictionary->value(key(kAudioFileTypeKey));
        // A saved format that is not a map leaves the helper made from defaults in place.
        if (format.typeId() == QMetaType::QVariantMap)
            mFormat = std::make_unique<KOAudioFileTypeHelper>(mDefaults, format.toMap());
        // The matrix is rebuilt from the saved entries, with device callbacks for channel names,
        // for finding a source's channel and for waiting on a source that is not there yet.
        mPatchMatrix = std::make_unique<RBPatchMatrix>(
            device.channelNamesArray(), dictionary->value(key(kPatchMatrixKey)).toMap(),
            [&device](std::uint32_t index) { return device.nameForChannelAtIndex(index); },
            [&device](const RBPatchMatrix::Source& source) {
                return device.channelOfSource(source);
            },
            [&device](const RBPatchMatrix::Source& source) { return device.awaitSource(source); });
        // Example: saved 8 on a device with 2 channels gives mNumberChannels 2. If a device is
        // being awaited, the 8, capped at kEntries, is kept pending until AwaitedResolved applies
        // it.
        bool ok = false;
        const qlonglong saved = dictionary->value(key(kNumChannelsKey)).toLongLong(&ok);
        if (ok) {
            mNumberChannels = std::uint32_t(
                std::clamp<qlonglong>(saved, 1, std::max<qlonglong>(1, maxNumberChannels())));
            // A stand-in for the session's device may have fewer channels: the count is the
            // device's, kept until it is there.
            if (saved > qlonglong(mNumberChannels) && device.awaitedDeviceName())
                mAwaitedNumberChannels =
                    std::uint32_t(std::min<qlonglong>(saved, RBPatchMatrix::kEntries));
        }
    } else {
        setName(QStringLiteral("Recorder %1").arg(gRecorderCounter++));
    }
    // The follower is registered and the error observer set up before createMenus, so engine
    // changes made from here on reach the matrix and the notice.
    followEngine();
    // The I/O error notification names no recorder; recorderError checks whether this window's own
    // recorder failed.
    mErrorObserver = koru::platform::observeNotification(
        key(KOAudioDevice::kErrorOnIONotification), nullptr,
        [this](const koru::platform::Notification&) { recorderError(); });
    createMenus();
}

// Saves the format, the channel count and the patch. A count still waiting for its device is saved
// instead of the clamped one, so saving before the device returns keeps the wider count.
QVariantMap KORecorderController::dictionaryRepresentation() const {
    QVariantMap d = KOInstrumentControllerWithoutPanel::dictionaryRepresentation();
    if (mFormat)
        d.insert(key(kAudioFileTypeKey), mFormat->dictionaryRepresentation());
    d.insert(key(kNumChannelsKey), qint64(mAwaitedNumberChannels.value_or(mNumberChannels)));
    const koru::framework::InstrumentAudioDevice& device = audioDevice();
    const auto describe = [&device](std::uint32_t channel) {
        return device.sourceOfChannel(channel);
    };
    const auto awaited = [&device](std::uint32_t ticket) { return device.awaitedSource(ticket); };
    // Without a matrix, an empty one is serialized, so the key is present either way.
    d.insert(key(kPatchMatrixKey), mPatchMatrix
                                       ? mPatchMatrix->dictionaryRepresentation(describe, awaited)
                                       : RBPatchMatrix({}).dictionaryRepresentation(describe));
    return d;
}

bool KORecorderController::showsSettings() const {
    // True while the settings face is the visible page of the stacked widget.
    return mActiveContentView->currentWidget() == mSettingsView;
}

// Both faces share one window size, and the counter keeps its room in the toolbar (empty while
// not recording): the record button is the stop button a moment later, and a click must find it
// where it was.
void KORecorderController::showSettings() {
    // The label is cleared, not hidden, so the toolbar layout does not shift.
    if (mCounterLabel)
        mCounterLabel->clear();
    if (mRecordButton)
        mRecordButton->setIcon(recorderImage(QStringLiteral("recbutton_off")));
    mRecorderView->setRedrawRate(0);
    mActiveContentView->setCurrentWidget(mSettingsView);
    // Equal minimum and maximum pin the settings face to mSettingsSize.
    mActiveContentView->setMinimumSize(mSettingsSize);
    mActiveContentView->setMaximumSize(mSettingsSize);
    // Only a window the user resized while recording (or one never sized) changes size here.
    if (!mFaceSized || mActiveContentView->size() != mSettingsSize)
        instrumentWindow()->adjustSize();
    mFaceSized = true;
}

// Switches to the level strips and sets size limits around the current content size.
void KORecorderController::showRecorder() {
    if (mRecordButton)
        mRecordButton->setIcon(recorderImage(QStringLiteral("recbutton_on")));
    // The level strips take the room the settings had; the user may resize from there.
    const int n = int(mNumberChannels);
    // A window never shown has laid nothing out yet: its content will be the settings' size.
    const QSize now = instrumentWindow()->isVisible() ? mActiveContentView->size() : mSettingsSize;
    // The limits always bracket the current size, so switching faces never resizes the window.
    // Example: 2 channels at 400×200 gives a minimum of 250×120 (min of 120, 130, 200) and a
    // maximum of 800×200 (max of min(600, 170) and 200).
    mActiveContentView->setMinimumSize(std::min(250, now.width()),
                                       std::min({120, 25 * n + 80, now.height()}));
    mActiveContentView->setMaximumSize(std::max(800, now.width()),
                                       std::max(std::min(600, 45 * n + 80), now.height()));
    mActiveContentView->setCurrentWidget(mRecorderView);
    // A nonzero rate starts the level redraws; showSettings sets it back to 0.
    mRecorderView->setRedrawRate(15);
}

// --- Settings ------------------------------------------------------------------------------------

KOAudioFileTypeHelper& KORecorderController::fileTypeHelper() {
    // Goes through createFileTypeHelper because audioPropertiesChanged drops mFormat, and callers
    // need a helper regardless.
    createFileTypeHelper();
    return *mFormat;
}

void KORecorderController::createFileTypeHelper() {
    if (mFormat)
        return;
    // A new helper starts from the last format saved in the defaults.
    mFormat = std::make_unique<KOAudioFileTypeHelper>(
        mDefaults, mDefaults.dictionaryForKey(key(kLastFileFormatDefault)));
}

// The engine behind the device can change with the audio properties, so the follower registration
// moves to the new engine. Calling again with the same engine does nothing, so the follower is not
// registered twice.
void KORecorderController::followEngine() {
    KOAD* engine = audioDevice().getKOAD();
    if (engine == mFollowedEngine)
        return;
    if (mFollowedEngine)
        mFollowedEngine->RemoveChannelFollower(&mPatchFollower);
    mFollowedEngine = engine;
    if (engine)
        engine->AddChannelFollower(&mPatchFollower);
}

// Under the engine mutex: only the matrix moves here; the menus follow with the reload the
// engine posts after every change of its channels.
void KORecorderController::PatchFollower::ChannelsMoved(std::uint32_t position,
                                                        std::int32_t delta) {
    // followChannels moves the matrix entries along with the engine's channel shift and returns
    // the indexes whose source left. A warning is logged for those below the recorded count.
    RBPatchMatrix* matrix = mOwner.mPatchMatrix.get();
    if (!matrix)
        return; // made later, from the channels as they are then
    for (std::uint32_t k : matrix->followChannels(position, delta)) {
        if (k >= mOwner.mNumberChannels)
            continue; // not recorded: it says so when the channel count grows
        // Engine channel numbers are zero-based; the fallback text shows them from 1.
        const std::uint32_t channel = std::uint32_t(matrix->channelNumberAtIndex(k));
        const std::string what =
            mOwner.mFollowedEngine
                ? mOwner.mFollowedEngine->LeavingChannelDescription(channel, position)
                : "channel " + std::to_string(channel + 1);
        koru::log::warn("{}: the source of file channel {} ({}) left the engine; the channel "
                        "records silence, shown as away, until another is chosen",
                        mOwner.name().toStdString(), k + 1, what);
    }
}

// Called when an awaited source appears. Waiting matrix entries are resolved, and a pending
// channel count is applied once: exchange clears it. It is clamped to the device, for example 8
// awaited on a 6-channel device gives 6, and never drops below 1.
void KORecorderController::PatchFollower::AwaitedResolved(
    const KOChannelChoice::AwaitedResolver& resolve) {
    if (RBPatchMatrix* matrix = mOwner.mPatchMatrix.get())
        matrix->resolveAwaited(resolve);
    if (const std::optional<std::uint32_t> count = std::exchange(mOwner.mAwaitedNumberChannels, {}))
        mOwner.mNumberChannels =
            std::max<std::uint32_t>(1, std::min(*count, mOwner.maxNumberChannels()));
    mOwner.showPatchNotice();
}

// Made on first use from the device's current channel names, with no saved entries.
RBPatchMatrix* KORecorderController::patchMatrix() {
    if (!mPatchMatrix) {
        koru::framework::InstrumentAudioDevice& device = audioDevice();
        mPatchMatrix = std::make_unique<RBPatchMatrix>(
            device.channelNamesArray(),
            [&device](std::uint32_t index) { return device.nameForChannelAtIndex(index); });
    }
    return mPatchMatrix.get();
}

std::uint32_t KORecorderController::maxNumberChannels() const {
    // The most channels a recording can have is the device's total channel count.
    return audioDevice().totalNumberChannels();
}

std::vector<std::int32_t> KORecorderController::channelMap() {
    // The file-channel-to-device-channel map for the current channel count.
    return patchMatrix()->channelMap(mNumberChannels);
}

// A choice by the user cancels a count still waiting for its device. The count is clamped to
// between 1 and the device's channels: 0 becomes 1, and 10 on a 4-channel device becomes 4.
void KORecorderController::setNumberChannels(std::uint32_t count) {
    mAwaitedNumberChannels.reset();
    mNumberChannels = std::max<std::uint32_t>(1, std::min(maxNumberChannels(), count));
    createMenus();
}

// Persisted for later windows. Turning compressed formats off also forces the format back to
// linear PCM.
void KORecorderController::setSupportNonLinearPCM(bool support) {
    mDefaults.setBool(key(kSupportNonLinearPCMDefault), support);
    if (!support)
        fileTypeHelper().setFormatID(kAudioFormatLinearPCM);
    createMenus();
}

// The format ID before the change lets startAtTheDeviceRate tell whether the file type brought in
// a new data format. The choice is saved to defaults, and the menus are refilled because their
// entries depend on the file type.
void KORecorderController::changeAudioFileType(int index) {
    const std::uint32_t before = fileTypeHelper().formatID();
    fileTypeHelper().setAudioFileTypeID(mFileFormatPopUp->itemData(index).toUInt());
    startAtTheDeviceRate(before);
    mFormat->saveToUserDefaults();
    createMenus();
}

// Same steps as a file type change, for a data format chosen directly.
void KORecorderController::changeDataFormat(int index) {
    const std::uint32_t before = fileTypeHelper().formatID();
    fileTypeHelper().setFormatID(mDataFormatPopUp->itemData(index).toUInt());
    startAtTheDeviceRate(before);
    mFormat->saveToUserDefaults();
    createMenus();
}

// A rate that is zero, negative or NaN (!(rate > 0) also catches NaN) is replaced by the device's
// nominal rate before the services pick the encoder rate for that format.
double KORecorderController::encoderRateNear(std::uint32_t formatID, double rate) const {
    if (!(rate > 0.0))
        rate = audioDevice().nominalSampleRate();
    return services::encodeSampleRateFor(formatID, rate);
}

// A compressed format chosen afresh records at the device's rate when its encoder takes it, so
// nothing is converted unless the user picks another rate. The same format keeps its rate.
void KORecorderController::startAtTheDeviceRate(std::uint32_t formatBefore) {
    // Nothing happens for PCM, for a missing description or when the format ID did not change. A
    // non-positive rate from the services leaves the current rate as it is.
    KOAudioFileTypeHelper& format = *mFormat;
    const auto description = format.streamDescription();
    if (!description || description->isPCM() || format.formatID() == formatBefore)
        return;
    const double rate = encoderRateNear(format.formatID(), 0.0);
    if (rate > 0.0)
        format.setSampleRate(rate);
}

void KORecorderController::changeStreamDescription(int index) {
    // A -1 index, meaning no selection, is treated as the first stream description.
    fileTypeHelper().selectStreamDescriptionAtIndex(std::uint32_t(std::max(index, 0)));
    mFormat->saveToUserDefaults();
    createMenus();
}

void KORecorderController::changeSampleRate(int index) {
    // The item data is the whole-hertz rate stored by createMenus.
    fileTypeHelper().setSampleRate(mStreamFormatPopUp->itemData(index).toDouble());
    mFormat->saveToUserDefaults();
    createMenus();
}

void KORecorderController::changeBitrate(int index) {
    // The chosen bit rate takes effect through createMenus, which writes the pop-up's selection
    // back to the helper.
    fileTypeHelper().setBitrate(mBitRatePopUp->itemData(index).toUInt());
    createMenus();
}

// Refills the pop-ups and labels from the helper and keeps the helper in step with them. Order
// matters: source format and channel map first, then the lists, then the bit rate written back,
// then the name label and the notice.
void KORecorderController::createMenus() {
    createFileTypeHelper();
    KOAudioFileTypeHelper& format = *mFormat;
    // The encoders are asked about a conversion from what the device really delivers: a map
    // naming its third channel is no error.
    const ZOAudioStreamDescription source = audioDevice().deviceFormat();
    // A device reporting no channels leaves the helper's previous source format in place.
    if (source.numberChannels() > 0)
        format.setSourceFormat(source);
    // The count before clamping; the bit-rate probe below lists rates for the count that was asked
    // for.
    const std::uint32_t requested = mNumberChannels;
    // Built from mNumberChannels before it is clamped on the next lines.
    std::vector<std::int32_t> map = channelMap();
    format.setChannelMap(map.data(), std::uint32_t(map.size()));
    mNumberChannels = std::max<std::uint32_t>(1, std::min(mNumberChannels, maxNumberChannels()));

    {
        const QSignalBlocker blocker(mFileFormatPopUp);
        mFileFormatPopUp->clear();
        // A file type is offered only if a helper probing it finds at least one data format. Its
        // entry reads "name (first extension)", and the item data is the type ID.
        for (std::uint32_t type : KOAudioFileTypeHelper::availableAudioFileTypeIDs()) {
            const KOAudioFileTypeHelper probe(mDefaults, type);
            const auto formats = probe.formatIDs();
            if (!formats || formats->empty())
                continue;
            const QStringList extensions = services::extensionsForType(type);
            mFileFormatPopUp->addItem(
                QStringLiteral("%1 (%2)").arg(services::fileTypeName(type), extensions.value(0)),
                type);
        }
        // findData returns -1 when the current type is not listed, which leaves the pop-up with no
        // selection.
        mFileFormatPopUp->setCurrentIndex(mFileFormatPopUp->findData(format.fileTypeID()));
    }
    {
        const QSignalBlocker blocker(mDataFormatPopUp);
        mDataFormatPopUp->clear();
        // An empty list when the helper reports no formats.
        for (std::uint32_t id : format.formatIDs().value_or(std::vector<std::uint32_t>{}))
            mDataFormatPopUp->addItem(formatName(id), id);
        mDataFormatPopUp->setCurrentIndex(mDataFormatPopUp->findData(format.formatID()));
    }
    const auto description = format.streamDescription();
    {
        const QSignalBlocker blocker(mStreamFormatPopUp);
        mStreamFormatPopUp->clear();
        if (description && description->isPCM()) {
            mStreamFormatLabel->setText(QStringLiteral("Stream Format:"));
            for (const auto& each :
                 format.streamDescriptions().value_or(std::vector<ZOAudioStreamDescription>{}))
                mStreamFormatPopUp->addItem(each.nameOmittingChannelInfo());
            // For PCM, the entries are the helper's stream descriptions, and the selection follows
            // its selected index.
            mStreamFormatPopUp->setCurrentIndex(int(format.indexOfSelectedStreamDescription()));
        } else {
            mStreamFormatLabel->setText(QStringLiteral("Sample Rate"));
            // The rates the encoder writes; the recorder converts the input to the one chosen.
            const std::vector<double> rates = format.sampleRates();
            // A rate the encoder does not offer is moved to the encoder's rate near it before the
            // list is filled, so the selection below can find it.
            if (description && !rates.empty() &&
                std::find(rates.begin(), rates.end(), format.sampleRate()) == rates.end())
                format.setSampleRate(encoderRateNear(format.formatID(), format.sampleRate()));
            for (const double rate : rates) {
                // Rates are truncated to whole hertz for both the text and the data: 44100.0 shows
                // "44100 Hz" with data 44100.0. The lookup below truncates the same way, so the
                // two match.
                const auto tag = qint64(rate);
                mStreamFormatPopUp->addItem(QStringLiteral("%1 Hz").arg(tag), double(tag));
            }
            mStreamFormatPopUp->setCurrentIndex(
                mStreamFormatPopUp->findData(double(qint64(format.sampleRate()))));
        }
    }
    {
        const QSignalBlocker blocker(mBitRatePopUp);
        mBitRatePopUp->clear();
        // Disabled unless at least one bit rate is listed.
        mBitRatePopUp->setEnabled(false);
        // The rates are probed with the map for the requested count, then the clamped map is put
        // back before the selection is read.
        std::vector<std::int32_t> requestedMap = patchMatrix()->channelMap(requested);
        format.setChannelMap(requestedMap.data(), std::uint32_t(requestedMap.size()));
        for (std::uint32_t rate : format.bitrates()) {
            mBitRatePopUp->addItem(QStringLiteral("%1 bps").arg(rate), rate);
            mBitRatePopUp->setEnabled(true);
        }
        format.setChannelMap(map.data(), std::uint32_t(map.size()));
        mBitRatePopUp->setCurrentIndex(mBitRatePopUp->findData(format.bitrate()));
    }
    // The patch menu depends on the format's channel counts and on mNumberChannels, so it is
    // rebuilt after both are settled.
    rebuildPatchMenu();
    // The pop-up's selection becomes the helper's bit rate, or 0 when the list is empty, so the
    // helper keeps a rate the list offers.
    format.setBitrate(mBitRatePopUp->currentIndex() >= 0 ? mBitRatePopUp->currentData().toUInt()
                                                         : 0);

    // Builds the summary label. Example: 2 channels of 24-bit integer PCM reads "2 Channel <type>
    // 24-bit Integer", and a 128000 bps compressed format ends in "<format> 128 kbps".
    QString readable = services::fileTypeName(format.fileTypeID());
    if (description && description->isPCM()) {
        readable +=
            QStringLiteral(" %1-bit %2")
                .arg(description->bitDepth())
                .arg((description->streamDescription().mFormatFlags & kAudioFormatFlagIsFloat)
                         ? QStringLiteral("Float")
                         : QStringLiteral("Integer"));
    } else if (description) {
        readable += QStringLiteral(" ") + formatName(format.formatID());
        if (format.bitrate() > 0)
            readable += QStringLiteral(" %1 kbps").arg(format.bitrate() / 1000);
    }
    mNameLabel->setText(QStringLiteral("%1 Channel %2").arg(mNumberChannels).arg(readable));
    showPatchNotice();
}

QString KORecorderController::awaitedDeviceName() const {
    // An empty string when no device is being awaited; patchNotice then counts waiting channels as
    // gone.
    return audioDevice().awaitedDeviceName().value_or(QString());
}

namespace {

// "3", "3 and 5", "3–8", "2, 5 and 7–8": file channels counted from 1.
QString channelList(const std::vector<std::uint32_t>& channels) {
    // Runs of consecutive numbers become ranges. For example {2, 4, 5, 6} gives the parts "3" and
    // "5–7", joined as "3 and 5–7". The input is expected in ascending order.
    QStringList parts;
    for (std::size_t k = 0; k < channels.size();) {
        std::size_t end = k;
        while (end + 1 < channels.size() && channels[end + 1] == channels[end] + 1)
            ++end;
        parts << (end == k
                      ? QString::number(channels[k] + 1)
                      : QStringLiteral("%1\u2013%2").arg(channels[k] + 1).arg(channels[end] + 1));
        k = end + 1;
    }
    // No parts gives an empty string; a single part is returned as it is.
    if (parts.size() < 2)
        return parts.join(QString());
    const QString last = parts.takeLast();
    return parts.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

} // namespace

// Lists recorded channels whose source is gone, capped at kEntries. A channel that is awaited
// while a device name is known goes under waiting; the others go under gone.
QString KORecorderController::patchNotice() const {
    if (!mPatchMatrix)
        return {};
    std::vector<std::uint32_t> waiting;
    std::vector<std::uint32_t> gone;
    const QString device = awaitedDeviceName();
    for (std::uint32_t k = 0; k < mNumberChannels && k < RBPatchMatrix::kEntries; ++k) {
        if (!mPatchMatrix->sourceGoneAtIndex(k))
            continue;
        (mPatchMatrix->sourceAwaitedAtIndex(k) && !device.isEmpty() ? waiting : gone).push_back(k);
    }
    QStringList lines;
    // Picks the singular or plural heading; the verb endings below follow the same count.
    const auto channels = [](const std::vector<std::uint32_t>& list) {
        return list.size() == 1 ? QStringLiteral("File channel %1").arg(channelList(list))
                                : QStringLiteral("File channels %1").arg(channelList(list));
    };
    // Example: channel index 0 waiting for device "D" reads "File channel 1 waits for “D” and
    // records silence until it is there."
    if (!waiting.empty())
        lines << QStringLiteral("%1 %2 for \u201C%3\u201D and record%4 silence until it is there.")
                     .arg(channels(waiting),
                          waiting.size() == 1 ? QStringLiteral("waits") : QStringLiteral("wait"),
                          device, waiting.size() == 1 ? QStringLiteral("s") : QString());
    if (!gone.empty())
        lines << QStringLiteral("%1 lost %2 source and record%3 silence until another is chosen.")
                     .arg(channels(gone),
                          gone.size() == 1 ? QStringLiteral("its") : QStringLiteral("their"),
                          gone.size() == 1 ? QStringLiteral("s") : QString());
    return lines.join(QLatin1Char('\n'));
}

void KORecorderController::showPatchNotice() {
    // The label exists only after buildWindow, and AwaitedResolved may run before that.
    if (!mPatchNoticeLabel)
        return;
    const QString notice = patchNotice();
    mPatchNoticeLabel->setText(notice);
    // Hidden while there is nothing to report, so the settings layout does not keep an empty line.
    mPatchNoticeLabel->setVisible(!notice.isEmpty());
}

// A new menu is built on each refresh: a disabled title, the channel counts the encoder accepts
// and the matrix grid.
void KORecorderController::rebuildPatchMenu() {
    auto* menu = new QMenu(tr("Patch"), mPatchPopUp);
    QAction* title = menu->addAction(recorderImage(QStringLiteral("patchicon")), tr("Input Patch"));
    title->setEnabled(false);
    QMenu* channels = menu->addMenu(QStringLiteral("Number of Channels"));
    channels->setTitle(QStringLiteral("Number of Channels"));
    channels->setObjectName(QStringLiteral("Channels:"));
    const std::uint32_t max = maxNumberChannels();
    std::vector<std::uint32_t> counts;
    if (const auto description = fileTypeHelper().streamDescription()) {
        for (std::uint32_t value : description->availableEncodeNumberChannels()) {
            // The "any number" value expands to 1 through the device maximum; for example, a
            // maximum of 4 gives 1, 2, 3, 4. Explicit counts above the maximum are dropped.
            if (value == services::kAnyNumberOfChannels) {
                for (std::uint32_t n = 1; n <= max; ++n)
                    counts.push_back(n);
            } else if (value <= max) {
                counts.push_back(value);
            }
        }
    }
    for (std::uint32_t n : counts) {
        QAction* item = channels->addAction(QString::number(n));
        item->setData(n);
        item->setCheckable(true);
        item->setChecked(n == mNumberChannels);
        // Choosing a count calls createMenus, which rebuilds this very menu; that is why the old
        // menu is removed with deleteLater below.
        connect(item, &QAction::triggered, this, [this, n] { setNumberChannels(n); });
    }
    menu->addSeparator();
    auto* matrixItem = new QWidgetAction(menu);
    matrixItem->setText(QStringLiteral("Matrix"));
    // The grid reads and edits the patch through this controller as its delegate.
    auto* grid = new RBPatchView;
    grid->setDelegate(this);
    matrixItem->setDefaultWidget(grid);
    menu->addAction(matrixItem);

    // The grid edits the patch: the window's notice follows once it closes.
    connect(menu, &QMenu::aboutToHide, this, [this] { showPatchNotice(); });

    QMenu* old = mPatchPopUp->menu();
    mPatchPopUp->setMenu(menu);
    // The old menu may be the one whose item is running this rebuild.
    if (old)
        old->deleteLater();
}

QMenu* KORecorderController::patchMenu() const {
    return mPatchPopUp->menu();
}

// Finds the matrix grid by looking for a widget action in the current patch menu whose widget is
// an RBPatchView; returns null if there is no menu or no grid.
RBPatchView* KORecorderController::patchView() const {
    QMenu* menu = patchMenu();
    if (!menu)
        return nullptr;
    for (QAction* action : menu->actions())
        if (auto* item = qobject_cast<QWidgetAction*>(action))
            if (auto* grid = qobject_cast<RBPatchView*>(item->defaultWidget()))
                return grid;
    return nullptr;
}

void KORecorderController::audioPropertiesChanged() {
    followEngine();
    // The user's patch survives; only a device whose channels are named differently makes the
    // matrix again, from its own entries, with the new names.
    if (mPatchMatrix) {
        koru::framework::InstrumentAudioDevice& device = audioDevice();
        const QStringList names = device.channelNamesArray();
        if (names != mPatchMatrix->channelNames()) {
            // Serialized without device callbacks, then reloaded under the new names.
            const QVariantMap entries = mPatchMatrix->dictionaryRepresentation();
            auto rebuilt =
                std::make_unique<RBPatchMatrix>(names, entries, [&device](std::uint32_t i) {
                    return device.nameForChannelAtIndex(i);
                });
            // Saved, a gone entry reads as unpatched; here it stays gone, or waiting.
            for (std::uint32_t k = 0; k < RBPatchMatrix::kEntries; ++k) {
                RBPatchItem* item = rebuilt->patchItemAtIndex(k);
                if (mPatchMatrix->sourceGoneAtIndex(k))
                    item->setFollowed(mPatchMatrix->channelNumberAtIndex(k), true);
                if (const auto ticket = mPatchMatrix->patchItemAtIndex(k)->awaitedTicket())
                    item->setAwaited(*ticket);
            }
            mPatchMatrix = std::move(rebuilt);
        }
    }
    // The format is saved and dropped, so the next helper is rebuilt from defaults against the new
    // device.
    if (mFormat) {
        mDefaults.setObject(key(kLastFileFormatDefault), mFormat->dictionaryRepresentation());
        mFormat.reset();
    }
    // mNameLabel exists only once the window is built; before that there are no pop-ups to refill.
    if (mNameLabel)
        createMenus();
    KOInstrumentControllerWithoutPanel::audioPropertiesChanged();
}

// --- Recording -----------------------------------------------------------------------------------

void KORecorderController::toggleRecording() {
    // The record button starts a take when none is running and stops the running one otherwise.
    if (mRecorder)
        stopRecording();
    else
        startRecording();
}

// Asks for a destination with a save panel set up for the current file type, then checks the
// target and starts the recorder. A cancelled or empty choice does nothing.
void KORecorderController::startRecording() {
    const QStringList extensions = fileTypeHelper().fileExtensions();
    koru::FilePanel panel;
    panel.title = QStringLiteral("Record to File");
    panel.directory = mDefaults.stringForKey(key(kPathDefault));
    panel.suggestedName = extensions.isEmpty()
                              ? QStringLiteral("Recording")
                              : QStringLiteral("Recording.%1").arg(extensions.front());
    QStringList patterns;
    for (const QString& extension : extensions)
        patterns << QStringLiteral("*.%1").arg(extension);
    panel.nameFilters << QStringLiteral("%1 (%2)").arg(
        services::fileTypeName(mFormat->fileTypeID()), patterns.join(QLatin1Char(' ')));
    panel.defaultSuffix = extensions.value(0);
    const std::optional<QString> chosen = koru::uiPrompter().runSavePanel(panel);
    if (!chosen || chosen->isEmpty())
        return;
    QString path = QFileInfo(*chosen).absoluteFilePath();
    // An extension the file type does not use is completed instead of replaced: "take" becomes
    // "take.wav" when "wav" is the first extension, while "take.WAV" is kept because the test
    // ignores case.
    if (!extensions.isEmpty() &&
        !extensions.contains(QFileInfo(path).suffix(), Qt::CaseInsensitive))
        path += QLatin1Char('.') + extensions.front();
    // The folder and the name are remembered before the checks, so a refused target still becomes
    // the panel's next starting point.
    mDefaults.setString(key(kPathDefault), QFileInfo(path).absolutePath());
    mDefaults.setString(key(kLastFileNameDefault), path);
    if (!checkTarget(path))
        return;
    createRecorder(path);
}

void KORecorderController::refuse(const QString& text) {
    // The same text goes to the status line and to a modal alert.
    mStatusLabel->setText(text);
    koru::Alert alert;
    alert.messageText = QStringLiteral("Error creating Recorder!");
    alert.informativeText = text;
    koru::uiPrompter().runModal(alert);
}

// Refuses a file already being recorded by another window, an unwritable folder or file, and a
// disk with less than kMinimumFreeBytes free, in that order.
bool KORecorderController::checkTarget(const QString& path) {
    const QFileInfo file(path);
    const QFileInfo folder(file.absolutePath());
    if (gPathsInUse.contains(file.absoluteFilePath())) {
        refuse(QStringLiteral("\"%1\" is being recorded by another recorder. Choose another "
                              "name.")
                   .arg(file.fileName()));
        return false;
    }
    if (!folder.isDir() || !folder.isWritable() || (file.exists() && !file.isWritable())) {
        refuse(QStringLiteral("The folder \"%1\" cannot be written to. Choose another folder.")
                   .arg(QDir::toNativeSeparators(folder.absoluteFilePath())));
        return false;
    }
    // With no probe, or an unreadable volume (-1), the free-space check is skipped.
    const qint64 freeBytes = mFreeSpaceProbe ? mFreeSpaceProbe(folder.absoluteFilePath()) : -1;
    if (freeBytes >= 0 && freeBytes < kMinimumFreeBytes) {
        refuse(QStringLiteral("The disk holding \"%1\" is full (%2 MB free). Free some space or "
                              "choose another folder.")
                   .arg(QDir::toNativeSeparators(folder.absoluteFilePath()))
                   .arg(freeBytes / (1024 * 1024)));
        return false;
    }
    return true;
}

// Builds and starts the recorder for a checked path. On failure it alerts and leaves the window on
// its settings face.
void KORecorderController::createRecorder(const QString& path) {
    koru::framework::InstrumentAudioDevice& device = audioDevice();
    // Refreshes the helper and the clamped channel count, so the request matches what the pop-ups
    // show.
    createMenus();
    RecorderRequest request;
    request.path = path;
    request.fileType = mFormat->fileTypeID();
    request.map = channelMap();
    request.bitRate = mFormat->bitrate();
    request.clientFormat = device.deviceFormat();
    const auto description = mFormat->streamDescription();
    const double rate = device.nominalSampleRate();
    try {
        // A missing description, an empty channel map or a device without a rate is reported like
        // a recorder failure, with error code 2 in the alert.
        if (!description || request.map.empty() || rate <= 0.0)
            throw CAException(2);
        mRecorderView->setNumChannels(std::uint32_t(request.map.size()));
        ZOAudioStreamDescription fileFormat = *description;
        if (fileFormat.isPCM())
            fileFormat.setSampleRate(0.0); // the recorder takes the device's rate
        // The file gets one channel per map entry.
        fileFormat.setNumberChannels(std::uint32_t(request.map.size()));
        request.fileFormat = fileFormat;
        std::unique_ptr<KORecorder> made = mRecorderFactory(request);
        // The scratch buffer is sized before the recorder is published, since dataCollection reads
        // both.
        mPeakScratch.assign(request.map.size(), 0.0f);
        {
            // Under the lock, the collector sees either no recorder or a finished one.
            const std::lock_guard lock(dataCollectionLock());
            mRecorder = std::move(made);
        }
    } catch (const CAException& failure) {
        const koru::Alert alert{
            QStringLiteral("Error creating Recorder!"),
            QStringLiteral("An error occurred when trying to create the recorder. Maybe try an "
                           "other format.\nError %1")
                .arg(qint64(failure.GetError())),
            QStringLiteral("OK"),
            {}};
        mStatusLabel->setText(alert.informativeText);
        koru::uiPrompter().runModal(alert);
        return;
    }
    mRecordingPath = path;
    // Reserves the path, so checkTarget in other windows refuses it until stopRecording releases
    // it.
    gPathsInUse << QFileInfo(path).absoluteFilePath();
    mStatusLabel->clear();
    mSampleRate = rate;
    // Cleared so this take's first write failure can be queued.
    mFailureQueued.store(false);
    mStartedAt = QDateTime::currentDateTimeUtc();
    mGapStartsLogged = mGapEndsLogged = 0;
    mGapsSeen = 0;
    // On disk before the first frame: a crash from here on leaves the take to be found.
    if (gRecordingsList)
        gRecordingsList->takeStarted(path);
    // The device starts feeding the recorder only after its state is reset and the take is listed.
    device.addInputClient(mRecorder.get());
    showRecorder();
    mRecordedSeconds.store(0);
    updateCounter();
    setSticky(true);
    // The collector is added last, so its first poll finds the recorder, the rate and the counters
    // ready.
    addToDataCollectorThread();
    koru::log::info("recording to {}", path.toStdString());
}

// Finishes the take and reports it. tearingDown skips the face switch, the collector removal and
// any alert.
void KORecorderController::stopRecording(bool tearingDown) {
    if (!mRecorder)
        return;
    // The path is read while the recorder is still held.
    const QString path = mRecorder->FileURL();
    std::unique_ptr<KORecorder> finished;
    {
        const std::lock_guard lock(dataCollectionLock());
        // Once moved out under the lock, the collector sees no recorder and stops polling this
        // one.
        finished = std::move(mRecorder);
    }
    // Once no block reaches the file, finishing it (the last queued frames, the encoder's
    // trailer, the header) is the step that can still fail: a file that did not finish cleanly
    // is never listed as a good take.
    const bool finishedCleanly = finished->Finish();
    // Finishing checks the file once more: one removed or replaced since the last check
    // shows only now.
    const bool lost = finished->FileLost();
    const bool clean = finishedCleanly && !lost;
    // Renamed or moved on the way, the file still holds the take: it was finished where it went.
    const bool moved = finished->FileMoved();
    const QString location = finished->FileLocation();
    // The final report with takeEnded set logs the end of a gap still open when the take stopped.
    reportGaps(*finished, true);
    const std::vector<KORecordingGap> gaps = recordingGaps(*finished);
    finished.reset(); // leaves safe mode
    // Frees the path for other windows.
    gPathsInUse.removeAll(QFileInfo(path).absoluteFilePath());
    if (gRecordingsList) {
        if (moved)
            gRecordingsList->addMovedRecording(path, location, !clean, gaps);
        else
            gRecordingsList->addRecording(path, !clean && !lost, gaps, lost);
    }
    if (moved && location.isEmpty())
        koru::log::warn("recording {}: the file was moved out of its folder during the take; it "
                        "was finished where it went",
                        path.toStdString());
    else if (moved)
        koru::log::info("recording {}: the file was renamed during the take; recorded {}",
                        path.toStdString(), location.toStdString());
    if (clean && !moved)
        koru::log::info("recorded {}", path.toStdString());
    else if (lost)
        koru::log::error("recording {}: the file was removed or replaced during the take; it is "
                         "listed as missing",
                         path.toStdString());
    else if (!clean)
        koru::log::error("recording {} did not finish cleanly; it is listed as damaged",
                         path.toStdString());
    // A teardown stops here: the window is going or the program is ending.
    if (tearingDown)
        return;
    showSettings();
    setSticky(false);
    removeFromDataCollectorThread();
    // A clean take that moved is explained in the status line but not alerted.
    if (clean && moved) {
        mStatusLabel->setText(
            location.isEmpty()
                ? QStringLiteral("\"%1\" was moved out of its folder while it was being "
                                 "recorded; the take was finished where it went.")
                      .arg(QFileInfo(path).fileName())
                : QStringLiteral("\"%1\" was renamed \"%2\" while it was being recorded; the "
                                 "take is listed under its new name.")
                      .arg(QFileInfo(path).fileName(), QFileInfo(location).fileName()));
    }
    if (!clean) {
        mStatusLabel->setText(
            lost ? QStringLiteral("\"%1\" was removed or replaced while it was being recorded; "
                                  "the recording stopped and the take is lost.")
                       .arg(QDir::toNativeSeparators(path))
                 : QStringLiteral("Writing \"%1\" failed; the recording stopped. What was "
                                  "written before is kept.")
                       .arg(QFileInfo(location.isEmpty() ? path : location).fileName()));
        // The alert names the cause the window shows.
        koru::Alert alert;
        alert.messageText = QStringLiteral("Error in Recorder");
        alert.informativeText = mStatusLabel->text();
        koru::uiPrompter().runModal(alert);
    }
}

// Ends a running take at program end through the teardown path.
void KORecorderController::applicationWillStop() {
    if (!mRecorder)
        return;
    koru::log::info("quitting while recording {}; the recording ends here",
                    mRecorder->FileURL().toStdString());
    // No window or question is shown: the program is ending and nobody may be there.
    stopRecording(true);
}

// Polled by the data collector. It reads peaks, elapsed seconds, gap changes and write failures,
// and leaves the widget and log work to the main thread.
void KORecorderController::dataCollection() {
    KORecorder* recorder = mRecorder.get();
    if (!recorder || mSampleRate <= 0.0)
        return;
    // Bounded by the scratch size, so a recorder reporting more channels cannot overrun the
    // buffer.
    const std::uint32_t n =
        std::min<std::uint32_t>(recorder->ChannelCount(), std::uint32_t(mPeakScratch.size()));
    for (std::uint32_t k = 0; k < n; ++k)
        mPeakScratch[k] = recorder->Peak(k);
    mRecorderView->setPeakSamples(mPeakScratch.data(), n);
    // Whole seconds from frames: 96000 frames at 48000 Hz is 2. A post is made only when the
    // second changes.
    const auto seconds = std::uint64_t(double(recorder->FramesWritten()) / mSampleRate);
    if (seconds != mRecordedSeconds.load(std::memory_order_relaxed)) {
        mRecordedSeconds.store(seconds, std::memory_order_relaxed);
        koru::platform::postToMainThread(this, [this] { updateCounter(); });
    }
    // Gaps are logged on main: the collector only notices that one began or ended.
    const std::uint64_t gaps = std::uint64_t(recorder->ClosedGaps()) * 2 + recorder->Away();
    if (gaps != mGapsSeen) {
        mGapsSeen = gaps;
        koru::platform::postToMainThread(this, [this] {
            if (mRecorder)
                reportGaps(*mRecorder, false);
        });
    }
    // The notification may be coalesced with another failure's: the flag itself is the truth.
    if (recorder->WriteFailed() && !mFailureQueued.exchange(true))
        koru::platform::postToMainThread(this, [this] { recorderError(); });
}

// Converts the recorder's gap frame positions to seconds and wall-clock dates. Example: frames
// 480000 to 528000 at 48000 Hz give 10.0 to 11.0 s, dated 10000 and 11000 ms after mStartedAt.
// Without a rate there are no gaps.
std::vector<KORecordingGap> KORecorderController::recordingGaps(const KORecorder& recorder) const {
    std::vector<KORecordingGap> gaps;
    if (mSampleRate <= 0.0)
        return gaps;
    for (const KORecorder::Gap& gap : recorder.Gaps()) {
        KORecordingGap made;
        made.from = double(gap.from) / mSampleRate;
        made.to = double(gap.to) / mSampleRate;
        // The take keeps wall time across a gap, so its frames date it.
        if (mStartedAt.isValid()) {
            made.fromDate = mStartedAt.addMSecs(std::llround(made.from * 1000.0));
            made.toDate = mStartedAt.addMSecs(std::llround(made.to * 1000.0));
        }
        gaps.push_back(made);
    }
    return gaps;
}

// Logs gaps not yet logged. mGapStartsLogged and mGapEndsLogged count how many gap starts and ends
// have gone to the log, so repeated calls add lines only for new events.
void KORecorderController::reportGaps(const KORecorder& recorder, bool takeEnded) {
    const std::vector<KORecorder::Gap> frames = recorder.Gaps();
    const std::vector<KORecordingGap> gaps = recordingGaps(recorder);
    const std::string file = QFileInfo(recorder.FileURL()).fileName().toStdString();
    // The frame list and the converted list are walked in step, up to the shorter one.
    for (std::size_t i = 0; i < gaps.size() && i < frames.size(); ++i) {
        if (frames[i].skipped) {
            // Listed whole at once: one line for it.
            if (i >= mGapStartsLogged) {
                // A skipped gap is complete when it appears, so its one line counts as both its
                // start and its end.
                mGapStartsLogged = mGapEndsLogged = i + 1;
                koru::log::warn("recording {}: {:.3f} s lost {:.1f} s into the take while an edit "
                                "held the audio engine ({}), recorded as silence",
                                file, gaps[i].to - gaps[i].from, gaps[i].from,
                                KORecordingsStore::gapsText({gaps[i]}).toStdString());
            }
            continue;
        }
        if (i >= mGapStartsLogged) {
            mGapStartsLogged = i + 1;
            koru::log::warn("recording {}: the input device went away {:.1f} s into the take "
                            "({}); silence is recorded until it is back",
                            file, gaps[i].from,
                            gaps[i].fromDate.toLocalTime().toString(Qt::ISODate).toStdString());
        }
        // A device-away gap's end is logged once it closes, or at the end of the take while still
        // open, marked "until the take ended".
        if ((!frames[i].open || takeEnded) && i >= mGapEndsLogged) {
            mGapEndsLogged = i + 1;
            koru::log::warn("recording {}: input device away {}{}, {:.1f} s recorded as silence",
                            file, KORecordingsStore::gapsText({gaps[i]}).toStdString(),
                            frames[i].open ? " (until the take ended)" : "",
                            gaps[i].to - gaps[i].from);
        }
    }
}

// Minutes and seconds under an hour, hours beyond: 75 gives "1:15" and 3725 gives "1:02:05".
QString KORecorderController::counterText(std::uint64_t seconds) {
    const std::uint64_t s = seconds % 60;
    if (seconds < 3600)
        return QStringLiteral("%1:%2").arg(seconds / 60).arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(s, 2, 10, QLatin1Char('0'));
}

void KORecorderController::updateCounter() {
    // A count posted just before the recording stopped leaves the counter empty.
    if (mCounterLabel && mRecorder)
        mCounterLabel->setText(counterText(mRecordedSeconds.load(std::memory_order_relaxed)));
}

// Stops the take on this window's own write failure; the alert comes from stopRecording.
void KORecorderController::recorderError() {
    // The notification names no recorder: only this window's own failure counts.
    if (!mRecorder || !mRecorder->WriteFailed())
        return;
    stopRecording(); // reports the failure
}

// Asks before a close while recording. Cancel, the default, ignores the close. Yes stops the take
// first, so its file is finished and listed, then lets the base handle the close.
bool KORecorderController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == instrumentWindow() && event->type() == QEvent::Close && mRecorder) {
        koru::Alert alert;
        alert.messageText = tr("Really Quit Recorder?");
        alert.informativeText = tr("The recording will be stopped when the recorder window is "
                                   "closed.");
        alert.defaultButton = tr("Cancel");
        alert.alternateButton = tr("Yes");
        if (koru::uiPrompter().runModal(alert) != koru::AlertPresenter::Response::Alternate) {
            event->ignore();
            return true;
        }
        stopRecording();
    }
    return KOInstrumentControllerWithoutPanel::eventFilter(watched, event);
}
