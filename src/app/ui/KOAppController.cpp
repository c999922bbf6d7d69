#include "app/ui/KOAppController.h"

#include "app/BuildStamp.h"
#include "app/UserGuide.h"
#include "app/ui/KOAudioSettingsWindow.h"
#include "app/ui/KOColourPanelCloser.h"
#include "app/ui/KOInstrumentTables.h"
#include "app/ui/KOMainToolbar.h"
#include "app/ui/KOShortcutRecorder.h"
#include "app/ui/KOWindowNavigation.h"
#include "app/ui/KOWorkspaceEditor.h"
#include "app/ui/ModalWindows.h"
#include "engine/KOAudioDevice.h"
#include "framework/ColourWell.h"
#include "framework/KOFullscreenWindow.h"
#include "framework/KOInstrumentController.h"
#include "framework/KOInstrumentWindow.h"
#include "framework/KOLogarithmicInstrumentView.h"
#include "inputpatch/ui/KOInputPatchController.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/MainThread.h"
#include "platform/desktop/QuitDeadline.h"
#include "platform/desktop/TerminationSignals.h"
#include "platform/dispatch/KOBackgroundQueue.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/files/KeepAside.h"
#include "platform/files/SpaceReserve.h"
#include "platform/log/Log.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/paths/Paths.h"
#include "shell/InstrumentRegistry.h"
#include "shell/KOGrowlNotificationCenter.h"
#include "shell/KOPreferences.h"
#include "shell/UiPrompter.h"
#include "shell/ui/KOPreferencesWindow.h"
#include "spl/KOCalibrationStore.h"
#include "spl/KOSplDocuments.h"
#include "utility/BundleInfo.h"
#include "utility/KODistanceFormatter.h"
#include "utility/TextLiteral.h"
#include "utility/VEAppStatisticsHelper.h"
#include "utility/VEDate.h"
#include "utility/VEString.h"
#include "utility/ui/KOInfoPanel.h"
#include "utility/ui/StandardShortcut.h"
#include "utility/ui/VEColorWellCell.h"
#include "utility/ui/WindowFrame.h"
#include "zotools/ZOAudioHardwareSystem.h"
#include "zotools/ui/ZOAudioInputDeviceMenu.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QStatusBar>
#include <QTableView>
#include <QThread>

#include <algorithm>
#include <exception>
#include <future>

using koru::Session;
using koru::Workspaces;

namespace {

using koru::utility::text;
using koru::utility::utf8;

constexpr std::array<qint64, 5> kFrequencyDetailsSizes{10, 12, 14, 18, 24};

} // namespace

KOAppController::Services KOAppController::programServices(KOAudioDevice& audioDevice) {
    Services services;
    services.defaults = &koru::platform::UserDefaults::standardUserDefaults();
    services.preferences = &KOPreferences::sharedPreferences();
    services.audioDevice = &audioDevice;
    services.registry = &koru::InstrumentRegistry::shared();
    services.backgroundQueue = KOBackgroundQueue();
    services.notifications = &KOGrowlNotificationCenter::sharedGrowlCenter();
    services.switcher = &KOInstrumentSwitcher::sharedInstrumentSwitcher();
    services.calibrations = &KOCalibrationStore::sharedStore();
    services.armQuitDeadline = [] { koru::platform::armQuitDeadline(kQuitDeadline); };
    services.quitSignalled = &koru::platform::terminationSignalled;
    services.releaseSpaceReserve = [] {
        return koru::platform::SpaceReserve(koru::platform::configDirectory()).release();
    };
    return services;
}

KOAppController::KOAppController(Services services)
    : ZOAppDelegate(services.bus), m(std::move(services)),
      mHardware(std::make_unique<ZOAudioHardwareSystem>(m.audioDevice->deviceRegistry())),
      mInstrumentList(*m.registry, *this), mSession(*this), mWorkspaces(mSession) {
    const koru::utility::BundleInfo& bundle = koru::utility::BundleInfo::mainBundle();
    koru::log::info("Hi! Here is KORU {} ({}) Build date: {} {}",
                    utf8(bundle.version.value_or(QStringLiteral("(null)"))),
                    utf8(bundle.shortVersion.value_or(QStringLiteral("(null)"))), koru::buildDate(),
                    koru::buildTime());

    // Every plot asks this controller for its read-out size, now and after each menu choice.
    KOLogarithmicInstrumentView::setFrequencyDetailsSizeSource(
        [this] { return getFrequencyDetailsSize(); });
    buildMainWindow();
    buildMenus();
    if (m.defaults->boolForKey(text(kInfoPanelVisibleDefault)))
        KOInfoPanel::sharedInfoPanel().show();

    if (m.notifications) {
        m.audioDevice->setNotifier(m.notifications);
        m.notifications->setClipIndicatorReset([this] { resetPPMClipIndicators(); });
    }
    if (m.switcher)
        m.switcher->setDelegate(this);
    mFullScreen = std::make_unique<KOFullScreenMode>([this] { return mMainWindow.get(); },
                                                     [this] { bringFrontAllInstrumentWindows(); });
    mFullScreen->setLeaveAction([this] { exitFullScreenMode(); });
    mColourPanelCloser = std::make_unique<KOColourPanelCloser>(*m.preferences);
    mColourPanelCloser->watch(koru::framework::ColourWell::sharedColourPanel());
    mColourPanelCloser->watch(VEColorWellCell::sharedColorPanel());

    // Started once start-up is over: before that there is nothing to save.
    mAutosaveTimer.setInterval(kAutosaveInterval);
    connect(&mAutosaveTimer, &QTimer::timeout, this, &KOAppController::autosave);
    mDeactivationTimer.setSingleShot(true);
    mDeactivationTimer.setInterval(kDeactivationDebounceMs);
    connect(&mDeactivationTimer, &QTimer::timeout, this,
            &KOAppController::applicationDidResignActive);

    mMainWindow->show();
}

KOAppController::~KOAppController() {
    mAutosaveTimer.stop();
    if (m.switcher)
        m.switcher->setDelegate(nullptr);
    if (m.notifications) {
        m.notifications->setClipIndicatorReset({});
        m.audioDevice->setNotifier(nullptr);
    }
    setInstrumentMenu(nullptr);
    mFullScreen->exitFullScreenMode();
    KOLogarithmicInstrumentView::setFrequencyDetailsSizeSource({});
}

// --- Start-up ------------------------------------------------------------------------------------

void KOAppController::buildMainWindow() {
    mMainWindow = std::make_unique<QMainWindow>();
    mMainWindow->setWindowTitle(QStringLiteral("KORU"));
    mMainWindow->installEventFilter(this);

    KOInstrumentTables::Actions tableActions;
    tableActions.restoreRecentInstrument = [this](qint64 row) { restoreRecentInstrument(row); };
    mTables = new KOInstrumentTables(mInstrumentList, std::move(tableActions), mMainWindow.get());
    mMainWindow->setCentralWidget(mTables);
    mAwaitedDeviceBanner = new QLabel(mMainWindow.get());
    mAwaitedDeviceBanner->setObjectName(QStringLiteral("awaitedDeviceBanner"));
    mAwaitedDeviceBanner->setWordWrap(true);
    mMainWindow->statusBar()->addWidget(mAwaitedDeviceBanner, 1);
    mMainWindow->statusBar()->hide();
    mMainWindow->resize(640, 400);
}

QAction* KOAppController::addApplicationAction(QMenu* menu, const QString& title,
                                               const QKeySequence& shortcut,
                                               std::function<void()> action) {
    QAction* item = menu->addAction(title);
    item->setShortcut(shortcut);
    item->setShortcutContext(Qt::ApplicationShortcut);
    connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
    if (!shortcut.isEmpty())
        mShortcutActions.append(item);
    return item;
}

void KOAppController::buildMenus() {
    QMenuBar* bar = mMainWindow->menuBar();

    QMenu* application = bar->addMenu(QStringLiteral("KORU"));
    auto* preferencesWindow = new KOPreferencesWindow(*m.preferences, mMainWindow.get());
    QAction* preferencesItem = addApplicationAction(
        application, tr("Preferences…"),
        koru::standardShortcut(QKeySequence::Preferences, QKeySequence(Qt::CTRL | Qt::Key_Comma)),
        [preferencesWindow] { preferencesWindow->showWindow(); });
    preferencesItem->setMenuRole(QAction::PreferencesRole);
    if (m.showServerSettings) {
        // The shortcut lets the server be reached without a pointer, as on a headless stand.
        addApplicationAction(application, tr("SPL Server…"),
                             QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W),
                             [show = m.showServerSettings] { show(); });
    }
    application->addSeparator();
    QAction* quitItem = addApplicationAction(application, tr("Quit KORU"), QKeySequence::Quit,
                                             [this] { terminate(); });
    quitItem->setMenuRole(QAction::QuitRole);

    QMenu* file = bar->addMenu(tr("File"));
    addApplicationAction(file, tr("Open Session…"), QKeySequence::Open, [this] { openDocument(); });
    file->addSeparator();
    addApplicationAction(file, tr("Save Session"), QKeySequence::Save, [this] { saveDocument(); });
    addApplicationAction(file, tr("Save Session As…"),
                         koru::standardShortcut(QKeySequence::SaveAs,
                                                QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)),
                         [this] { saveDocumentAs(); });
    addApplicationAction(file, tr("Revert to Saved"), {}, [this] { revertDocumentToSaved(); });

    QMenu* view = bar->addMenu(tr("View"));
    mDistancesMenu = view->addMenu(tr("Distance Unit"));
    mFrequencyDetailsSizeMenu = view->addMenu(tr("Frequency Details"));

    QMenu* audio = bar->addMenu(tr("Audio"));
    addApplicationAction(audio, tr("Audio Settings…"), {}, [this] { showAudioSettingsWindow(); });
    addApplicationAction(audio, tr("Input Patch…"), {}, [this] { showInputPatchWindow(); });
    mAudioDeviceMenu = new ZOAudioInputDeviceMenu(
        [this](std::uint32_t deviceID) { setAudioDeviceID(deviceID); }, audio, *mHardware);
    audio->addMenu(mAudioDeviceMenu);
    audio->addSeparator();
    addApplicationAction(audio, tr("Add File Player"), {},
                         [this] { m.audioDevice->addFilePlayer(); });
    addApplicationAction(audio, tr("Add Net Receive"), {},
                         [this] { m.audioDevice->addNetReceive(); });
    addApplicationAction(audio, tr("Add Signal Generator"), {},
                         [this] { m.audioDevice->addSignalGenerator(); });
    KOAudioSettingsWindow::Services settings;
    settings.audioDevice = m.audioDevice;
    settings.notifications = m.notifications;
    settings.hardware = mHardware.get();
    settings.chooseDevice = [this](std::uint32_t deviceID) { setAudioDeviceID(deviceID); };
    settings.patchHasChanged = [this] {
        for (const auto& instrument : mInstrumentList.instruments())
            instrument->patchHasChanged();
    };
    mAudioSettingsWindow = std::make_unique<KOAudioSettingsWindow>(std::move(settings));
    audio->addAction(mAudioSettingsWindow->toggleSigGenMuteSeparatorItem());
    audio->addAction(mAudioSettingsWindow->toggleSigGenMuteItem());

    mAddInstrumentMenu = bar->addMenu(tr("Instruments"));
    // The kinds the registry describes, in their order; those this program cannot make are left
    // out.
    for (const auto& kind : m.registry->menuKinds()) {
        const QString typeName = kind.typeName;
        if (m.registry->contains(typeName))
            addApplicationAction(mAddInstrumentMenu, kind.title, {},
                                 [this, typeName] { addInstrument(typeName); });
    }
    mAddInstrumentMenu->setEnabled(!mAddInstrumentMenu->isEmpty());

    // The current instrument's menu goes in before this one.
    mWorkspacesMenu = bar->addMenu(tr("Workspaces"));

    QMenu* window = bar->addMenu(tr("Window"));
    addApplicationAction(window, tr("Main Window"), QKeySequence(Qt::CTRL | Qt::Key_0), [this] {
        mMainWindow->show();
        mMainWindow->raise();
        mMainWindow->activateWindow();
    });
    addApplicationAction(window, tr("Info Panel"), {}, [] {
        KOInfoPanel& panel = KOInfoPanel::sharedInfoPanel();
        panel.show();
        panel.raise();
    });
    // Windows of the subsystems, such as the SPL logs.
    for (const auto& command : m.registry->windowCommands())
        addApplicationAction(window, command.title, {}, command.show);
    window->addSeparator();
    mFullScreenAction =
        addApplicationAction(window, tr("Full Screen"), KOFullScreenMode::shortcut(),
                             [this] { toggleFullscreenMode(); });
    mFullScreenAction->setCheckable(true);
    addApplicationAction(window, tr("Bring All to Front"), {},
                         [this] { bringFrontAllInstrumentWindows(); });

    QMenu* help = bar->addMenu(tr("Help"));
    addApplicationAction(help, tr("KORU User Guide"), QKeySequence::HelpContents,
                         [this] { showUserManual(); });
}

void KOAppController::buildDisplaySettingMenus() {
    const std::uint32_t unit = distanceFormat();
    for (const std::uint32_t each : KODistanceFormatter::allUnits()) {
        QAction* item = mDistancesMenu->addAction(KODistanceFormatter::unitNameForUnit(each));
        item->setData(each);
        item->setCheckable(true);
        item->setChecked(each == unit);
        connect(item, &QAction::triggered, this, [this, each] { changeDistanceFormat(each); });
    }

    const auto addSize = [this](const QString& title, qint64 size) {
        QAction* item = mFrequencyDetailsSizeMenu->addAction(title);
        item->setData(size);
        item->setCheckable(true);
        connect(item, &QAction::triggered, this, [this, size] { changeFreqDetails(size); });
    };
    addSize(tr("Hidden"), 0);
    mFrequencyDetailsSizeMenu->addSeparator();
    for (const qint64 size : kFrequencyDetailsSizes)
        addSize(QStringLiteral("%1 pt").arg(size), size);
    const qint64 current = getFrequencyDetailsSize();
    for (QAction* item : mFrequencyDetailsSizeMenu->actions())
        if (!item->isSeparator())
            item->setChecked(item->data().toLongLong() == current);
}

void KOAppController::setupToolbar() {
    mAudioSettingsTBMenu = new QMenu(tr("Audio Settings"), mMainWindow.get());
    mAudioSettingsTBMenu->addMenu(mAudioDeviceMenu);
    mAudioSettingsTBMenu->addAction(tr("Audio Settings…"), this,
                                    [this] { showAudioSettingsWindow(); });
    KOMainToolbar::Actions actions;
    actions.instrumentItems = m.registry->toolbarKinds();
    actions.addInstrument = [this](const QString& typeName) { addInstrument(typeName); };
    actions.offersInstrument = [this](const QString& typeName) {
        return m.registry->contains(typeName);
    };
    actions.showAudioSettingsWindow = [this] { showAudioSettingsWindow(); };
    actions.addInstrumentMenu = mAddInstrumentMenu;
    actions.audioSettingsMenu = mAudioSettingsTBMenu;
    mMainToolbar = new KOMainToolbar(std::move(actions), *m.defaults, mMainWindow.get());
    mMainWindow->addToolBar(Qt::TopToolBarArea, mMainToolbar);
}

void KOAppController::showAudioSettingsWindow() {
    attachShortcutActions(*mAudioSettingsWindow);
    mAudioSettingsWindow->showAudioSettingsWindow();
}

void KOAppController::awakeFromNib() {
    setupToolbar();
    // Posted from any thread.
    mReloadObserver = koru::platform::observeNotification(
        text(KOAudioDevice::kReloadAudioPropNotification), nullptr,
        [this](const koru::platform::Notification&) {
            koru::platform::postToMainThread(this, [this] { audioPropertiesChanged(); });
        });

    restoreLastSession();
    buildDisplaySettingMenus();

    // Restored instruments asked the device for its rate already; it answers before it starts.
    m.audioDevice->start();
    audioPropertiesChanged();
    reloadTables();
    rebuildWorkspacesMenu();

    keepSystemAlive();
    mAutosaveTimer.start();
    keepAWindowVisibleLater();
    mStartedUp = true;
    if (mTerminationRequested)
        QMetaObject::invokeMethod(
            this, [this] { terminate(false); }, Qt::QueuedConnection);
}

void KOAppController::restoreLastSession() {
    const QString uidKey = text(Session::kLastAudioDeviceUIDDefault);
    const QVariant uidValue = m.defaults->objectForKey(uidKey);
    const std::optional<QString> uid =
        uidValue.isValid() ? std::optional<QString>(m.defaults->stringForKey(uidKey))
                           : std::nullopt;
    const QString name =
        uid ? Session::sessionNameForUID(uid) : text(Session::kLastSessionFileName);
    // A quit asked before or while the file is read stops the read: the file stays as it is,
    // and so does the run the defaults remember, so the next start reads it without asking.
    const koru::SessionRead read = Session::readAutomaticSession(
        name, [this] { return mTerminationRequested || (m.quitSignalled && m.quitSignalled()); });
    if (read.stopped) {
        koru::log::info("quit while reading the last session; {} is left as it was", utf8(name));
        mLeaveSessionFile = true;
        return;
    }
    if (!read.error.isEmpty())
        koru::log::error("last session {} could not be read: {}", utf8(name), utf8(read.error));

    if (read.dictionary) {
        koru::log::info("found last session with UID {}",
                        utf8(uid.value_or(QStringLiteral("(null)"))));
        const QVariant fileID = read.dictionary->value(text(Session::kSessionIDKey));
        const QVariant storedID = m.defaults->objectForKey(text(Session::kLastSessionIDDefault));
        const bool consistent = fileID.typeId() == QMetaType::QString &&
                                storedID.typeId() == QMetaType::QString &&
                                fileID.toString() == storedID.toString();
        bool load = true;
        if (!consistent) {
            koru::log::info(
                "last session UID {} does not match session UID in preferences {}",
                utf8(fileID.isValid() ? fileID.toString() : QStringLiteral("(null)")),
                utf8(storedID.isValid() ? storedID.toString() : QStringLiteral("(null)")));
            koru::Alert alert;
            alert.messageText = QStringLiteral("Inconsistent Session");
            alert.defaultButton = QStringLiteral("Load");
            alert.alternateButton = QStringLiteral("Do not load");
            alert.informativeText = QStringLiteral(
                "KORU did not quit regulary. Do you want to try to load the last session file?");
            const int quitsAskedBefore = mTerminationRequests;
            load = koru::uiPrompter().runModal(alert) == koru::AlertPresenter::Response::Default;
            if (mTerminationRequests != quitsAskedBefore) {
                // Quit while asking: nothing is loaded, so nothing may be saved over the file
                // asked about, and the next start asks again.
                koru::log::info("quit while asking about the last session; {} is left as it was",
                                utf8(name));
                mLeaveSessionFile = true;
                return;
            }
        }
        if (load && m.preferences->shouldLoadLastSession()) {
            koru::log::info("I will try restore the last session from {}.", utf8(name));
            mSession.loadSessionFromDictionary(read.dictionary, false);
            if (mSession.restoreInterrupted()) {
                // Quit while restoring: the file keeps every instrument, and the run the
                // defaults remember stays the one that wrote it, so the next start restores it
                // without asking.
                koru::log::info("quit while restoring the last session; {} is left as it was",
                                utf8(name));
                mLeaveSessionFile = true;
                return;
            }
            const QString copy = keepSessionWithSkippedEntries(name);
            tellRefusedInstruments(true, copy);
        }
    }

    // Written at once: a crash from here on leaves a file whose ID differs.
    m.defaults->setString(text(Session::kLastSessionIDDefault), VEString::uuidString());
}

// The automatic file is rewritten from what was restored: entries skipped on the way would be
// gone, so the file as read is copied beside first.
QString KOAppController::keepSessionWithSkippedEntries(const QString& name) {
    if (mSession.skippedEntries() == 0)
        return {};
    const QString path = QDir(koru::platform::applicationSupportDirectory()).filePath(name);
    const QString copy = koru::platform::keepCopyOfSkippedEntries(path);
    if (copy.isEmpty())
        koru::log::error("{} entries of the session {} could not be restored, and a copy of it "
                         "could not be kept",
                         mSession.skippedEntries(), utf8(path));
    else
        koru::log::warn("{} entries of the session {} could not be restored; the file as it was "
                        "is kept as {}",
                        mSession.skippedEntries(), utf8(path), utf8(copy));
    return copy;
}

void KOAppController::tellRefusedInstruments(bool automaticFile, const QString& keptCopy) {
    const int refused = mSession.refusedInstruments();
    if (refused == 0)
        return;
    koru::Alert alert;
    alert.messageText = tr("Too many instruments");
    alert.informativeText =
        tr("The session lists %1 more instruments than KORU opens at once (%2); they were left "
           "out.")
            .arg(refused)
            .arg(Session::kMaxOpenInstruments);
    if (!automaticFile)
        alert.informativeText += tr(" The file itself is unchanged; saving the session over it "
                                    "keeps only what is open.");
    else if (!keptCopy.isEmpty())
        alert.informativeText += tr(" The session file as it was is kept as \"%1\"; from now on "
                                    "the session holds only what is open.")
                                     .arg(QDir::toNativeSeparators(keptCopy));
    else
        alert.informativeText += tr(" From now on the session holds only what is open.");
    // Queued: neither a start nor a quit asked for meanwhile waits on the question.
    QMetaObject::invokeMethod(
        this,
        [this, alert] {
            if (!mTerminated && !mTerminationRequested)
                koru::uiPrompter().runModal(alert);
        },
        Qt::QueuedConnection);
}

void KOAppController::applicationDidFinishLaunching() {
    VEAppStatisticsHelper::sharedHelper().start();
}

// --- Automatic session ---------------------------------------------------------------------------

QString KOAppController::automaticSessionPath() const {
    return QDir(koru::platform::applicationSupportDirectory())
        .filePath(mSession.sessionAutosaveName());
}

void KOAppController::autosave() {
    keepSystemAlive();
    // The store locks itself; its own failures are logged where they happen.
    if (KOCalibrationStore* calibrations = m.calibrations)
        m.backgroundQueue->async([calibrations] { calibrations->saveCalibrationRepo(); });
    autosaveSession();
}

void KOAppController::autosaveSession() {
    // A quit that left the session file alone has said so: no write may follow.
    if (mTerminated || mLeaveSessionFile)
        return;
    // A restore lets the event loop run between instruments: what is open then is half a session.
    if (mSessionLoads > 0) {
        mSessionAutosaveDue = true;
        return;
    }
    mSessionAutosaveDue = false;
    QString name;
    try {
        name = mSession.sessionAutosaveName();
    } catch (const std::exception& error) {
        koru::log::info("exception during autosave:\n{}", error.what());
        return;
    }
    // The file holds the session offered for restoring; what is open is not it.
    if (sessionOffered(name)) {
        mSessionAutosaveDue = true;
        return;
    }
    if (mInstrumentList.instruments().empty() && mInstrumentList.recentInstruments().isEmpty())
        return;
    koru::AutomaticSession snapshot;
    try {
        snapshot = mSession.automaticSessionSnapshot();
    } catch (const std::exception& error) {
        koru::log::info("exception during autosave:\n{}", error.what());
        return;
    }
    // The snapshot is a copy: the queue never touches the main thread's objects.
    koru::platform::UserDefaults* defaults = m.defaults;
    m.backgroundQueue->async([snapshot = std::move(snapshot), name, defaults] {
        try {
            Session::writeAutomaticSession(snapshot, name, *defaults);
        } catch (const std::exception& error) {
            koru::log::info("exception during autosave:\n{}", error.what());
        }
    });
}

void KOAppController::autosaveSessionWhenDue() {
    if (!mSessionAutosaveDue)
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (mSessionAutosaveDue)
                autosaveSession();
        },
        Qt::QueuedConnection);
}

bool KOAppController::sessionOffered(const QString& name) const {
    return mSessionQuestionOpen && name == mSessionQuestionFile;
}

// --- Quitting ------------------------------------------------------------------------------------

void KOAppController::requestTermination() {
    mTerminationRequested = true;
    ++mTerminationRequests;
    // A question or panel runs an event loop of its own: it is answered as cancelled, and the
    // quit goes on from the main loop once that has returned (or once start-up is through).
    // A session restore that lets the event loop run stops at its next instrument likewise.
    if (koru::closeModalWindows() || QThread::currentThread()->loopLevel() > 1 || mRestoring) {
        if (mStartedUp)
            QTimer::singleShot(kModalCloseRetry, this, &KOAppController::requestTermination);
        return;
    }
    if (!mStartedUp)
        return;
    terminate(false);
}

bool KOAppController::terminate() {
    return terminate(true);
}

namespace {

// Stands in for the program's prompter while a quit asked from outside runs: nobody may be there
// to answer (a logout, a shutdown), so what the quit has to tell (a save that failed) is logged
// and answered at once, and the quit deadline stays the only limit on the quit.
class UnattendedPrompter final : public koru::UiPrompter {
public:
    Response runModal(const koru::Alert& alert) override {
        koru::log::error("at quit, with nobody to answer: {} {}", utf8(alert.messageText),
                         utf8(alert.informativeText));
        return Response::Default;
    }
    std::optional<QString> runSavePanel(const koru::FilePanel&) override { return std::nullopt; }
    std::optional<QString> runOpenPanel(koru::FilePanel&) override { return std::nullopt; }
    koru::LicenceAnswer runLicenceAgreement(const QString&) override {
        return koru::LicenceAnswer::Disagree;
    }
    bool openUrl(const QUrl&) override { return false; }
};

} // namespace

bool KOAppController::terminate(bool askWhileRecording) {
    if (mTerminated)
        return true;
    if (mRestoring) {
        // Asked while a session restore lets the event loop run: the restore stops at its next
        // instrument, and the quit goes on once it has returned.
        mQuitWaiting = true;
        QTimer::singleShot(kModalCloseRetry, this, [this, askWhileRecording] {
            mQuitWaiting = false;
            terminate(askWhileRecording);
        });
        return false;
    }
    // Asked from outside, the recorders finish their takes as the instruments are told below.
    if (askWhileRecording && !applicationShouldTerminate())
        return false;
    if (askWhileRecording) {
        applicationWillTerminate();
    } else {
        UnattendedPrompter unattended;
        struct Restore {
            koru::UiPrompter& attended = koru::uiPrompter();
            ~Restore() { koru::setUiPrompter(&attended); }
        } restore;
        koru::setUiPrompter(&unattended);
        applicationWillTerminate();
    }
    quit();
    return true;
}

bool KOAppController::applicationShouldTerminate() {
    if (!m.audioDevice->inSafeMode())
        return true;
    koru::Alert alert;
    alert.messageText = text(kNotRecordingTitle);
    alert.informativeText = QStringLiteral(
        "KORU is currently recording and can't quit!\nStop all recorders and try again");
    alert.defaultButton = QStringLiteral("Cancel");
    koru::uiPrompter().runModal(alert);
    return false;
}

void KOAppController::applicationWillTerminate() {
    mTerminated = true;
    if (mSessionQuestionOpen) {
        // Quit with the device's session still offered: what is open is not that session.
        koru::log::info("quit while a session restore was offered; that session is left as it "
                        "was");
        mLeaveSessionFile = true;
    }
    // No autosave may run after, or alongside, the last write: its new session ID would not
    // match the file left behind, and the next start would ask about an inconsistent session.
    mAutosaveTimer.stop();
    if (!m.backgroundQueue->drain(kQuitDrainTimeout))
        koru::log::warn("background work still running at quit; not waiting longer");

    if (m.notifications)
        m.notifications->cleanUp();
    std::vector<KOInstrumentController*> open;
    for (const auto& instrument : mInstrumentList.instruments())
        open.push_back(instrument.get());
    for (KOInstrumentController* instrument : open)
        instrument->applicationWillStop();
    m.defaults->setBool(text(kInfoPanelVisibleDefault), KOInfoPanel::sharedInfoPanel().isVisible());

    // The user's data first: stopping the audio may wait on a sound server.
    const QString path = automaticSessionPath();
    bool sessionSaved = true;
    if (!mLeaveSessionFile) {
        const auto save = [this] {
            try {
                return mSession.saveCurrentSessionToFileInApplicationSupportDirectory(
                    mSession.sessionAutosaveName(), *m.defaults);
            } catch (const std::exception& error) {
                koru::log::error("the session could not be saved at quit: {}", error.what());
                return false;
            }
        };
        sessionSaved = save();
        // The settings must name the file left on disk as the last session, or the next start
        // takes this clean quit for a crash. On a full disk both writes fail: the room kept for
        // this moment is given back and they are tried again.
        if ((!sessionSaved || !m.defaults->synchronize()) && m.releaseSpaceReserve &&
            m.releaseSpaceReserve()) {
            koru::log::warn("the disk is full; the space kept for quitting is used");
            if (!sessionSaved)
                sessionSaved = save();
            m.defaults->synchronize();
        }
        if (!sessionSaved)
            sessionNotSavedAtQuit(path);
        else if (!m.defaults->synchronize())
            koru::log::error("the settings could not be saved at quit to {}: the next start will "
                             "ask whether to load the session",
                             utf8(m.defaults->path()));
    }
    if (m.calibrations)
        m.calibrations->saveCalibrationRepo();
    if (mLeaveSessionFile)
        koru::log::info("the session was not restored, so none is saved\nSee you soon, KORU.");
    else if (!sessionSaved)
        koru::log::info("See you soon, KORU.");
    else
        koru::log::info("successfully saved the current session to {}\nSee you soon, KORU.",
                        utf8(path));
    koru::log::logger().flush();
    // A stream that does not stop in time is left behind with the process.
    if (m.armQuitDeadline)
        m.armQuitDeadline();
    m.audioDevice->stop();
}

// The quit is a clean one all the same: the file left on disk is marked as the last session, so
// the next start loads it without calling it a crash, and the user hears of the failure now.
void KOAppController::sessionNotSavedAtQuit(const QString& path) {
    koru::log::error("the session could not be saved at quit to {}", utf8(path));
    const koru::SessionRead read = Session::readAutomaticSession(mSession.sessionAutosaveName());
    const QVariant fileID =
        read.dictionary ? read.dictionary->value(text(Session::kSessionIDKey)) : QVariant();
    if (fileID.typeId() == QMetaType::QString)
        m.defaults->setString(text(Session::kLastSessionIDDefault), fileID.toString());
    koru::Alert alert;
    alert.messageText = QStringLiteral("The session could not be saved");
    alert.informativeText =
        QStringLiteral("KORU could not write %1 (is the disk full or the folder read-only?). "
                       "The next start opens the session saved before.")
            .arg(path);
    alert.defaultButton = QStringLiteral("OK");
    koru::uiPrompter().runModal(alert);
}

void KOAppController::quit() {
    if (m.quit)
        m.quit();
    else
        QCoreApplication::quit();
}

bool KOAppController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mMainWindow.get() && event->type() == QEvent::Close && !mTerminated) {
        // Closing the main window quits, by the same path as the Quit command; the window stays
        // while a recorder refuses.
        event->ignore();
        QMetaObject::invokeMethod(
            this, [this] { terminate(); }, Qt::QueuedConnection);
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// --- Instruments ---------------------------------------------------------------------------------

// The bound a session is read with holds for what the user opens too: a session KORU writes
// never lists more than its next start opens.
bool KOAppController::roomForAnotherInstrument() {
    if (openInstrumentCount() < Session::kMaxOpenInstruments)
        return true;
    koru::log::warn("no instrument opened: {} are open, the most KORU opens at once",
                    Session::kMaxOpenInstruments);
    koru::Alert alert;
    alert.messageText = tr("Too many instruments");
    alert.informativeText =
        tr("KORU opens at most %1 instruments at once. Close one to open another.")
            .arg(Session::kMaxOpenInstruments);
    koru::uiPrompter().runModal(alert);
    return false;
}

KOInstrumentController* KOAppController::addInstrument(const QString& typeName) {
    if (!roomForAnotherInstrument())
        return nullptr;
    try {
        if (typeName == text(koru::InstrumentList::kSplMeterType))
            return mInstrumentList.addSPLMeter();
        return mInstrumentList.addInstrument(typeName);
    } catch (const std::exception& error) {
        koru::log::error("a new {} could not be made: {}", utf8(typeName), error.what());
        return nullptr;
    }
}

void KOAppController::restoreRecentInstrument(qint64 row) {
    const QVariantList& history = mInstrumentList.recentInstruments();
    if (row < 0 || row >= history.size())
        return;
    const QVariantMap dictionary = history.at(row).toMap();
    if (!roomForAnotherInstrument())
        return;
    try {
        restoreInstrumentFromDictionary(dictionary);
        mInstrumentList.removeRecentInstrument(dictionary);
    } catch (const std::exception& error) {
        koru::log::error("instrument could not be restored from the history: {}", error.what());
    }
    reloadTables();
}

void KOAppController::resetPPMClipIndicators() {
    std::vector<KOInstrumentController*> meters;
    for (const auto& instrument : mInstrumentList.instruments())
        if (instrument->typeName() == QStringLiteral("KODeviceInPPMController"))
            meters.push_back(instrument.get());
    for (KOInstrumentController* meter : meters)
        meter->reset();
}

void KOAppController::removeInstrument(KOInstrumentController* controller) {
    mInstrumentList.removeInstrument(controller);
    keepAWindowVisibleLater();
}

void KOAppController::instrumentDidHide(KOInstrumentController* controller) {
    // A hidden instrument's menu would act on a window nobody sees.
    forgetCurrentInstrument(controller);
    reloadOpenInstrumentsTable();
    keepAWindowVisibleLater();
}

// With the main window hidden (a session may hide it) and the last instrument window gone, KORU
// would run on with no window to reach it by: the main window comes back. Checked once the
// operation under way is over, so a workspace recall that closes everything before it restores
// makes no flicker.
void KOAppController::keepAWindowVisibleLater() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (mTerminated || mMainWindow->isVisible())
                return;
            for (const auto& instrument : mInstrumentList.instruments())
                if (const QMainWindow* window = instrument->instrumentWindow();
                    window && window->isVisible())
                    return;
            koru::log::info("no window left open: showing the main window");
            mMainWindow->show();
        },
        Qt::QueuedConnection);
}

void KOAppController::instrumentDidUnhide(KOInstrumentController*) {
    reloadOpenInstrumentsTable();
}

void KOAppController::setCurrentInstrument(KOInstrumentController* controller) {
    if (controller) {
        const auto& open = mInstrumentList.instruments();
        const auto found = std::find_if(open.begin(), open.end(), [controller](const auto& each) {
            return each.get() == controller;
        });
        if (found != open.end())
            mInstrumentList.setCurrentInstrumentIndex(found - open.begin());
        mTables->selectOpenInstrumentRow(mInstrumentList.currentInstrumentIndex());
    }
    mCurrentInstrument = controller;
    QMenu* menu = controller ? controller->instrumentMenu() : nullptr;
    if (menu)
        menu->setTitle(controller->name());
    setInstrumentMenu(menu);
}

// The menu bar sits on the main window, so reaching the instrument's menu by mouse makes the main
// window key: the menu stays while the focus is elsewhere, until another instrument becomes
// current or this one hides or closes.
void KOAppController::instrumentDidResignCurrent(KOInstrumentController*) {}

KOInstrumentController* KOAppController::currentInstrument() const {
    const auto* window = qobject_cast<const KOInstrumentWindow*>(QApplication::activeWindow());
    return window ? qobject_cast<KOInstrumentController*>(window->windowDelegate()) : nullptr;
}

void KOAppController::forgetCurrentInstrument(KOInstrumentController* controller) {
    if (!controller || controller != mCurrentInstrument)
        return;
    mCurrentInstrument = nullptr;
    setInstrumentMenu(nullptr);
}

void KOAppController::setInstrumentMenu(QMenu* menu) {
    if (mInstrumentMenu == menu)
        return;
    if (mInstrumentMenu && mMainWindow)
        mMainWindow->menuBar()->removeAction(mInstrumentMenu->menuAction());
    mInstrumentMenu = menu;
    if (!menu || !mMainWindow)
        return;
    QMenuBar* bar = mMainWindow->menuBar();
    bar->insertMenu(bar->actions().value(kInstrumentMenuIndex), menu);
}

void KOAppController::shouldSetSigGenMuteStatus(bool mute) {
    mAudioSettingsWindow->shouldSetSigGenMuteStatus(mute);
}

void KOAppController::instrumentControllerDidChangeName(KOInstrumentController* controller) {
    // The menu in the menu bar is titled with the instrument's name.
    if (controller && controller == mCurrentInstrument && mInstrumentMenu)
        mInstrumentMenu->setTitle(controller->name());
    reloadTables();
}

double KOAppController::audioDeviceSampleRate() {
    return m.audioDevice->currentSampleRate();
}

std::uint32_t KOAppController::preferredOutputDevice() {
    return m.audioDevice->relatedOutputDevice();
}

void KOAppController::showInstrumentWindow(KOInstrumentController& instrument) {
    QMainWindow* window = instrument.instrumentWindow();
    if (!window)
        return;
    attachShortcutActions(*window);
    window->show();
    window->raise();
    window->activateWindow();
}

void KOAppController::resignCurrentInstrument(KOInstrumentController& instrument) {
    forgetCurrentInstrument(&instrument);
}

void KOAppController::attachShortcutActions(QWidget& window) const {
    window.addActions(mShortcutActions);
    window.addActions(mWorkspaceActions);
}

void KOAppController::reloadOpenInstrumentsTable() {
    mTables->reloadOpenInstrumentsTable();
}

void KOAppController::reloadTables() {
    mTables->reloadTables();
}

QTableView* KOAppController::currentInstrumentsTable() const {
    return mTables->currentInstrumentsTable();
}

QTableView* KOAppController::recentInstrumentsTable() const {
    return mTables->recentInstrumentsTable();
}

void KOAppController::switchToNextInstrument() {
    switchInstrument(1);
}

void KOAppController::switchToPreviousInstrument() {
    switchInstrument(-1);
}

// Steps from the current instrument to the next visible one, round the list. The current index
// itself follows when the window becomes key.
void KOAppController::switchInstrument(int step) {
    std::vector<bool> visible;
    for (const auto& instrument : mInstrumentList.instruments()) {
        const QMainWindow* window = instrument->instrumentWindow();
        visible.push_back(window && window->isVisible());
    }
    const std::optional<std::size_t> next = koru::windownavigation::instrumentToSwitchTo(
        visible, mInstrumentList.currentInstrumentIndex(), step);
    if (!next)
        return;
    QMainWindow* window = mInstrumentList.instruments()[*next]->instrumentWindow();
    window->raise();
    window->activateWindow();
}

// --- User guide ---------------------------------------------------------------------------------

void KOAppController::showUserManual() {
    // Copied on the background queue; the viewer is asked for on the main thread.
    m.backgroundQueue->async([this] {
        const std::optional<QString> copy = koru::UserGuide::copyToPrivateFolder();
        if (!copy)
            return;
        koru::platform::postToMainThread(this, [path = *copy] {
            koru::uiPrompter().openFile(path, [path](bool opened) {
                if (opened)
                    return;
                koru::log::error("no program opened the user guide {}", utf8(path));
                koru::Alert alert;
                alert.messageText = tr("The KORU User Guide could not be opened");
                alert.informativeText =
                    tr("No program for PDF documents was found. Open the guide with a PDF "
                       "viewer of your choice; it is at\n%1")
                        .arg(path);
                koru::uiPrompter().runModal(alert);
            });
        });
    });
}

// --- Full screen ---------------------------------------------------------------------------------

void KOAppController::toggleFullscreenMode() {
    mFullScreen->toggleFullscreenMode();
    mFullScreenAction->setChecked(isInFullscreenMode());
}

void KOAppController::enterFullScreenMode() {
    mFullScreen->enterFullScreenMode();
    mFullScreenAction->setChecked(true);
}

void KOAppController::exitFullScreenMode() {
    mFullScreen->exitFullScreenMode();
    mFullScreenAction->setChecked(false);
}

bool KOAppController::isInFullscreenMode() const {
    return mFullScreen->isInFullscreenMode();
}

KOFullscreenWindow* KOAppController::fullscreenWindow() const {
    return mFullScreen->fullscreenWindow();
}

// --- SessionHost ---------------------------------------------------------------------------------

QVariantMap KOAppController::audioSettingsDictionary() const {
    return m.audioDevice->dictionaryRepresentation();
}

void KOAppController::loadAudioSettings(const std::optional<QVariantMap>& settings) {
    m.audioDevice->loadSettingsFromDictionary(settings ? QVariant(*settings) : QVariant());
    // Settings kept for a device that is not there change nothing the engine announces.
    if (mAudioSettingsWindow && mAudioDeviceMenu)
        audioPropertiesChanged();
}

QString KOAppController::audioDeviceUID() const {
    return m.audioDevice->userDeviceUID();
}

QVariantList KOAppController::openInstrumentDictionaries() const {
    return mInstrumentList.instrumentDictionaries();
}

QVariantList KOAppController::recentInstrumentDictionaries() const {
    return mInstrumentList.recentInstruments();
}

qint64 KOAppController::currentInstrumentIndex() const {
    return mInstrumentList.currentInstrumentIndex();
}

void KOAppController::setCurrentInstrumentIndex(qint64 index) {
    mInstrumentList.setCurrentInstrumentIndex(index);
}

void KOAppController::closeInstrumentsForWorkspaceRecall() {
    mInstrumentList.closeInstrumentsForWorkspaceRecall();
}

void KOAppController::clearRecentInstruments() {
    mInstrumentList.clearRecentInstruments();
}

bool KOAppController::isInstrumentOpen(const QString& identifier) const {
    return mInstrumentList.isInstrumentOpen(identifier);
}

qsizetype KOAppController::openInstrumentCount() const {
    return qsizetype(mInstrumentList.instruments().size());
}

// A session of many instruments takes a while to restore: the event loop runs between them, so
// a quit asked for meanwhile (a signal, the window manager's close) is heard at once. Input is
// held back until the restore is through: the user acts on the session once it is there.
bool KOAppController::keepRestoring() {
    if (!mRestoring) {
        mRestoring = true;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        mRestoring = false;
    }
    return !mTerminationRequested && !mQuitWaiting && !mTerminated;
}

void KOAppController::sessionLoadWillBegin() {
    ++mSessionLoads;
}

void KOAppController::sessionLoadDidEnd() {
    if (--mSessionLoads == 0)
        autosaveSessionWhenDue();
}

bool KOAppController::knowsInstrumentKind(const QString& typeName) const {
    return m.registry->contains(typeName);
}

void KOAppController::restoreInstrumentFromDictionary(const QVariantMap& dictionary) {
    if (KOInstrumentController* instrument =
            mInstrumentList.restoreInstrumentFromDictionary(dictionary))
        if (QMainWindow* window = instrument->instrumentWindow())
            attachShortcutActions(*window);
}

void KOAppController::appendRecentInstrument(const QVariantMap& dictionary) {
    mInstrumentList.appendRecentInstrument(dictionary);
}

void KOAppController::bringInstrumentToFront(qint64 index) {
    KOInstrumentController* instrument = mInstrumentList.instrumentAtIndex(index);
    QMainWindow* window = instrument ? instrument->instrumentWindow() : nullptr;
    if (!window || !window->isVisible())
        return;
    window->raise();
    window->activateWindow();
}

QString KOAppController::mainWindowFrame() const {
    return koru::windowFrameString(*mMainWindow);
}

void KOAppController::setMainWindowFrame(const QString& frame) {
    koru::setWindowFrameFromString(*mMainWindow, frame);
}

bool KOAppController::mainWindowVisible() const {
    return mMainWindow->isVisible();
}

void KOAppController::closeMainWindow() {
    mMainWindow->hide();
}

void KOAppController::showInputPatchWindow() {
    if (!mInputPatchController) {
        mInputPatchController =
            std::make_unique<KOInputPatchController>(*m.audioDevice, *m.defaults);
        attachShortcutActions(*mInputPatchController);
    }
    mInputPatchController->showWindow();
}

void KOAppController::audioPropertiesChanged() {
    mAudioDeviceMenu->checkDeviceID(m.audioDevice->audioObjectID());
    mAudioSettingsWindow->audioPropertiesChanged();
    // Not only in the settings window: a stand-in measured unawares reads as the user's device.
    const QString notice = KOAudioSettingsWindow::awaitedDeviceNotice(*m.audioDevice);
    mAwaitedDeviceBanner->setText(notice);
    mMainWindow->statusBar()->setVisible(!notice.isEmpty());
}

// --- Sessions ------------------------------------------------------------------------------------

void KOAppController::setAudioDeviceID(std::uint32_t deviceID) {
    try {
        const QString outgoing = mSession.sessionAutosaveName();
        // Still offered, the device's session was neither taken nor declined: its file stays.
        if (sessionOffered(outgoing))
            koru::log::info("the session of the outgoing device is still offered; {} is left as "
                            "it was",
                            utf8(outgoing));
        else
            mSession.saveCurrentSessionToFileInApplicationSupportDirectory(outgoing, *m.defaults);
    } catch (const std::exception& error) {
        koru::log::error("the session of the outgoing device could not be saved: {}", error.what());
    }
    if (!m.audioDevice->chooseAudioObjectID(deviceID)) {
        // Refused (with its alert): offering a session now would replace the open instruments
        // of a device that did not change.
        audioPropertiesChanged();
        return;
    }
    // An offer still open was about the device left: it goes, unanswered.
    if (mSessionQuestionOpen) {
        mSessionQuestionOpen = false;
        ++mSessionQuestions;
        koru::uiPrompter().withdrawQuestion(mSessionQuestionId);
    }
    const std::uint32_t current = m.audioDevice->audioObjectID();
    koru::log::info("Current AudioDeviceID is {} with a Sample Rate of {:.0f}Hz", current,
                    m.audioDevice->nominalSampleRate());

    const QString name = Session::sessionNameForUID(m.audioDevice->UID());
    const koru::SessionRead read = Session::readAutomaticSession(name);
    if (!read.error.isEmpty())
        koru::log::error("session {} could not be read: {}", utf8(name), utf8(read.error));
    if (read.dictionary) {
        koru::Alert alert;
        alert.messageText = QStringLiteral("Change Audio Device");
        alert.informativeText =
            QStringLiteral("Should KORU restore it's last state for the device \"%1\"?")
                .arg(m.audioDevice->name());
        alert.defaultButton = QStringLiteral("Yes");
        alert.alternateButton = QStringLiteral("No");
        // Asked without holding anything up: the recorders' controls, the device menu and a quit
        // all work while the question is open. Only the newest question counts.
        const int quitsAskedBefore = mTerminationRequests;
        const std::uint64_t question = ++mSessionQuestions;
        mSessionQuestionOpen = true;
        mSessionQuestionFile = name;
        mSessionQuestionId = koru::uiPrompter().ask(
            alert,
            [this, guard = QPointer<KOAppController>(this), question, quitsAskedBefore, current,
             name, dictionary = read.dictionary](koru::AlertPresenter::Response response) {
                if (guard.isNull() || mTerminated || question != mSessionQuestions)
                    return;
                mSessionQuestionOpen = false;
                // Declined, what is open becomes the device's session; taken, it is written once
                // restored.
                autosaveSessionWhenDue();
                if (mTerminationRequests != quitsAskedBefore) {
                    // Quit while asking: the open instruments are not this device's session, so
                    // they may not be saved over its file.
                    koru::log::info("quit while asking about {}; it is left as it was", utf8(name));
                    mLeaveSessionFile = true;
                    return;
                }
                if (response != koru::AlertPresenter::Response::Default ||
                    m.audioDevice->audioObjectID() != current)
                    return;
                mSession.loadSessionFromDictionary(dictionary, true);
                if (mSession.restoreInterrupted()) {
                    koru::log::info("quit while restoring {}; it is left as it was", utf8(name));
                    mLeaveSessionFile = true;
                } else {
                    tellRefusedInstruments(true, keepSessionWithSkippedEntries(name));
                }
                rebuildWorkspacesMenu();
                audioPropertiesChanged();
            });
    }
    audioPropertiesChanged();
}

void KOAppController::saveDocument() {
    if (mSession.fileName().isEmpty()) {
        saveDocumentAs();
        return;
    }
    if (!mSession.saveCurrentSessionToFile(mSession.fileName()))
        alertSessionNotSaved(mSession.fileName());
}

void KOAppController::alertSessionNotSaved(const QString& path) {
    koru::Alert alert;
    alert.messageText = tr("The session could not be saved.");
    alert.informativeText = tr("KORU could not write \"%1\". The file was left as it was.")
                                .arg(QDir::toNativeSeparators(path));
    koru::uiPrompter().runModal(alert);
}

void KOAppController::saveDocumentAs() {
    koru::FilePanel panel;
    panel.title = tr("Save Session");
    panel.nameFilters = {tr("KORU sessions (*.kosession)")};
    panel.defaultSuffix = text(Session::kFileExtension);
    panel.suggestedName = mSession.fileName();
    const std::optional<QString> path = koru::uiPrompter().runSavePanel(panel);
    if (!path)
        return;
    if (mSession.saveCurrentSessionToFile(*path)) {
        mSession.setFileName(*path);
        return;
    }
    alertSessionNotSaved(*path);
}

void KOAppController::openDocument() {
    koru::FilePanel panel;
    panel.title = tr("Open Session");
    panel.nameFilters = {tr("KORU sessions (*.kosession)")};
    panel.checkBoxes = {{tr("Overwrite current session"), true},
                        {tr("Load audio settings"), false}};
    const std::optional<QString> path = koru::uiPrompter().runOpenPanel(panel);
    if (!path)
        return;
    koru::log::info("loading {}", utf8(*path));
    const QString error =
        mSession.openSessionFile(*path, panel.checkBoxes[0].checked, panel.checkBoxes[1].checked);
    rebuildWorkspacesMenu();
    if (error.isEmpty())
        tellRefusedInstruments(false, {});
    else
        alertSessionNotOpened(error);
}

void KOAppController::alertSessionNotOpened(const QString& error) {
    koru::Alert alert;
    alert.messageText = tr("The session could not be opened.");
    alert.informativeText = error;
    koru::uiPrompter().runModal(alert);
}

void KOAppController::revertDocumentToSaved() {
    if (mSession.revertDocumentToSaved())
        tellRefusedInstruments(false, {});
    rebuildWorkspacesMenu();
}

bool KOAppController::openFile(const QString& path) {
    // What the loader says about the file's contents follows; this says which file it was.
    koru::log::info("opening session {}", utf8(path));
    const QString error = mSession.openFileFromSystem(path);
    rebuildWorkspacesMenu();
    if (error.isEmpty()) {
        if (mSession.restoreInterrupted())
            koru::log::info("session {} opened in part: KORU is quitting", utf8(path));
        else
            koru::log::info("session {} opened", utf8(path));
        tellRefusedInstruments(false, {});
        return true;
    }
    koru::log::error("session {} could not be opened: {}", utf8(path), utf8(error));
    // A file handed over at start-up arrives before the event loop runs: the alert waits for it,
    // so start-up (and a quit asked for meanwhile) is never held by the question.
    QMetaObject::invokeMethod(
        this, [this, error] { alertSessionNotOpened(error); }, Qt::QueuedConnection);
    return false;
}

// --- Workspaces ----------------------------------------------------------------------------------

void KOAppController::rebuildWorkspacesMenu() {
    // Deleting an action takes it out of every window that carries it.
    qDeleteAll(mWorkspaceActions);
    mWorkspaceActions.clear();
    mWorkspacesMenu->clear();

    for (const Workspaces::MenuItem& entry : mWorkspaces.menuItems()) {
        if (entry.action == Workspaces::MenuAction::None) {
            mWorkspacesMenu->addSeparator();
            continue;
        }
        auto* item = new QAction(entry.title, mWorkspacesMenu);
        item->setEnabled(entry.enabled);
        item->setCheckable(entry.checked);
        item->setChecked(entry.checked);
        const QList<QKeySequence> shortcuts =
            KORecordedShortcut::menuShortcuts(entry.key, entry.modifiers);
        if (!shortcuts.isEmpty()) {
            item->setShortcuts(shortcuts);
            item->setShortcutContext(Qt::ApplicationShortcut);
        }
        const std::int32_t tag = entry.tag;
        switch (entry.action) {
        case Workspaces::MenuAction::Capture:
            connect(item, &QAction::triggered, this, [this] { captureWorkspace(); });
            break;
        case Workspaces::MenuAction::Update:
            connect(item, &QAction::triggered, this, [this] { updateWorkspace(); });
            break;
        case Workspaces::MenuAction::Restore:
            connect(item, &QAction::triggered, this, [this, tag] { restoreWorkspace(tag); });
            break;
        case Workspaces::MenuAction::Edit:
            connect(item, &QAction::triggered, this, [this] { editWorkspaces(); });
            break;
        case Workspaces::MenuAction::None:
            item->setEnabled(false);
            break;
        }
        mWorkspacesMenu->addAction(item);
        mWorkspaceActions.append(item);
    }
    for (const auto& instrument : mInstrumentList.instruments())
        if (QMainWindow* window = instrument->instrumentWindow())
            window->addActions(mWorkspaceActions);
}

void KOAppController::captureWorkspace() {
    KOCaptureWorkspaceController sheet(std::int32_t(mWorkspaces.numberOfWorkspaces() + 1),
                                       QApplication::activeWindow());
    if (sheet.runModal() != 1)
        return;
    mWorkspaces.captureWorkspace(sheet.workspaceName(), sheet.keyChars(), sheet.modifierFlags(),
                                 sheet.keyCode());
    // The menu is rebuilt from the menu's own action: leave the action alive until it returns.
    QMetaObject::invokeMethod(
        this, [this] { rebuildWorkspacesMenu(); }, Qt::QueuedConnection);
}

void KOAppController::editWorkspaces() {
    // Every change rebuilds the commands at once, so the menu and its shortcuts follow the edits.
    KOWorkspacesDataSource source(mWorkspaces, [this] { rebuildWorkspacesMenu(); });
    KOWorkspaceEditor editor(source, QApplication::activeWindow());
    editor.runModal();
}

void KOAppController::restoreWorkspace(std::int32_t tag) {
    mWorkspaces.restoreWorkspace(tag, m.preferences->updateWorkspaceBeforeRecall());
    QMetaObject::invokeMethod(
        this, [this] { rebuildWorkspacesMenu(); }, Qt::QueuedConnection);
}

void KOAppController::updateWorkspace() {
    mWorkspaces.updateCurrentWorkspace();
    QMetaObject::invokeMethod(
        this, [this] { rebuildWorkspacesMenu(); }, Qt::QueuedConnection);
}

// --- Display settings ----------------------------------------------------------------------------

void KOAppController::changeDistanceFormat(std::uint32_t unit) {
    KODistanceFormatter& formatter = KODistanceFormatter::sharedDistanceFormatter();
    formatter.setUnit(unit);
    for (QAction* item : mDistancesMenu->actions())
        item->setChecked(item->data().toUInt() == formatter.unit());
}

std::uint32_t KOAppController::distanceFormat() const {
    return KODistanceFormatter::sharedDistanceFormatter().unit();
}

void KOAppController::changeFreqDetails(qint64 size) {
    m.defaults->setInteger(KOPreferences::kFrequencyDetailsSizeKey, size);
    koru::platform::NotificationCenter::defaultCenter().post(
        KOLogarithmicInstrumentView::kChangeFrequencyDetailsSizeNotification);
    for (QAction* item : mFrequencyDetailsSizeMenu->actions())
        if (!item->isSeparator())
            item->setChecked(item->data().toLongLong() == size);
}

qint64 KOAppController::getFrequencyDetailsSize() const {
    return m.defaults->integerForKey(KOPreferences::kFrequencyDetailsSizeKey);
}

// --- Activation ----------------------------------------------------------------------------------

void KOAppController::applicationStateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) {
        // A deactivation this short was focus passing between our own windows.
        if (mDeactivationTimer.isActive()) {
            mDeactivationTimer.stop();
            return;
        }
        if (!mActive)
            applicationDidBecomeActive();
        return;
    }
    if (mActive && !mDeactivationTimer.isActive())
        mDeactivationTimer.start();
}

// The backdrop would hide other programs' windows: it goes while KORU is in the background and
// comes back with it.
void KOAppController::applicationDidResignActive() {
    mActive = false;
    mShouldContinueFullscreenWhenActiveAgain = isInFullscreenMode();
    if (mShouldContinueFullscreenWhenActiveAgain)
        exitFullScreenMode();
}

void KOAppController::applicationDidBecomeActive() {
    mActive = true;
    if (mShouldContinueFullscreenWhenActiveAgain) {
        mShouldContinueFullscreenWhenActiveAgain = false;
        enterFullScreenMode();
    }
    if (m.defaults->boolForKey(KOPreferences::kShowAllWindowsWhenApplicationBecomesActiveKey))
        bringFrontAllInstrumentWindows();
}

void KOAppController::bringFrontAllInstrumentWindows() {
    koru::windownavigation::bringFrontAllWindows();
}

// --- Remote SPL server documents -----------------------------------------------------------------

std::vector<KOSplOpenInstrument> KOAppController::splOpenInstruments() const {
    std::vector<KOSplOpenInstrument> open;
    for (const auto& instrument : mInstrumentList.instruments()) {
        KOSplOpenInstrument entry{instrument->name(), instrument->identifier(), std::nullopt};
        if (const auto* meter = dynamic_cast<const KOSplMeterSource*>(instrument.get()))
            entry.meter = meter->splMeterSnapshot();
        open.push_back(std::move(entry));
    }
    return open;
}

std::optional<std::vector<KOSplOpenInstrument>> KOAppController::splOpenInstrumentsFromAnyThread() {
    if (QThread::currentThread() == thread())
        return splOpenInstruments();
    std::lock_guard reuse(mSplSnapshotMutex);
    const auto now = mSplSnapshotClock->now();
    if (mSplSnapshot && now - mSplSnapshotTaken < kSplSnapshotReuse)
        return *mSplSnapshot;
    // The promise lives in the posted work: should the work be dropped unrun (the controller
    // going away), the promise breaks and the wait ends at once.
    auto promise = std::make_shared<std::promise<std::vector<KOSplOpenInstrument>>>();
    std::future<std::vector<KOSplOpenInstrument>> copy = promise->get_future();
    koru::platform::postToMainThread(this, [this, promise] {
        try {
            promise->set_value(splOpenInstruments());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (copy.wait_for(kSplSnapshotTimeout) != std::future_status::ready) {
        koru::log::warn("the SPL meters could not be read for the remote server: the main "
                        "thread did not answer in time");
        return std::nullopt;
    }
    try {
        mSplSnapshot = std::make_shared<const std::vector<KOSplOpenInstrument>>(copy.get());
        mSplSnapshotTaken = now;
        return *mSplSnapshot;
    } catch (const std::exception& error) {
        koru::log::warn("the SPL meters could not be read for the remote server: {}", error.what());
        return std::nullopt;
    }
}

double KOAppController::splDocumentTime() const {
    return mSplDocumentClock ? mSplDocumentClock()
                             : VEDate::timeIntervalSinceReferenceDate(QDateTime::currentDateTime());
}

std::optional<QByteArray> KOAppController::splDataDictionaryFromInstrument(const QString& name) {
    const auto open = splOpenInstrumentsFromAnyThread();
    if (!open)
        return std::nullopt;
    return KOSplDocuments::meterDocument(*open, name, splDocumentTime());
}

std::optional<QByteArray> KOAppController::splControllers() {
    const auto open = splOpenInstrumentsFromAnyThread();
    if (!open)
        return std::nullopt;
    return KOSplDocuments::meterListDocument(*open, splDocumentTime());
}

std::optional<QByteArray>
KOAppController::splLogDataWithParameters(const QMap<QString, QString>& parameters) {
    const auto open = splOpenInstrumentsFromAnyThread();
    if (!open)
        return std::nullopt;
    return KOSplDocuments::logDocument(*open, parameters, splDocumentTime());
}
