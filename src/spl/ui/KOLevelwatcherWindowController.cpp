/*
 * Builds and runs the window for the local level server: a status light and text, the server's
 * address as a clickable link, and Show Web Folder, Stop and Start buttons. The window keeps no
 * state of its own; each status, running or address signal from the server re-runs update(), which
 * rewrites every widget from the server's current answers. Start hands the server a callback that
 * speaks only on failure, and only while the controller still exists. KOShowLevelwatcherWindow
 * makes a single controller on first use and keeps it for the program's life.
 */
#include "spl/ui/KOLevelwatcherWindowController.h"

#include "shell/UiPrompter.h"
#include "spl/KOLocalLevelwatcher.h"
#include "spl/KOStatusTransformer.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>
#include <QWidget>

// The window is a parentless top-level QWidget owned by mWindow; every label, button and layout
// below is parented to it, so they all go when it does.
KOLevelwatcherWindowController::KOLevelwatcherWindowController(KOLocalLevelwatcher& server)
    : mServer(server), mWindow(std::make_unique<QWidget>(nullptr, Qt::Window)) {
    mWindow->setWindowTitle(tr(kWindowTitle));
    auto* layout = new QGridLayout(mWindow.get());
    mLight = new QLabel(mWindow.get());
    mLight->setFixedSize(KOStatusTransformer::kSide, KOStatusTransformer::kSide);
    mStatusText = new QLabel(mWindow.get());
    mLink = new QPushButton(mWindow.get());
    mLink->setFlat(true);
    mLink->setCursor(Qt::PointingHandCursor);
    mLink->setStyleSheet(QStringLiteral("QPushButton { color: #1f5fbf; text-decoration: underline; "
                                        "text-align: left; }"));
    layout->addWidget(mLight, 0, 0);
    layout->addWidget(mStatusText, 0, 1);
    layout->addWidget(new QLabel(tr("Address:"), mWindow.get()), 1, 0, 1, 1);
    layout->addWidget(mLink, 1, 1);
    auto* buttons = new QHBoxLayout;
    mShowFolder = new QPushButton(tr("Show Web Folder"), mWindow.get());
    mStop = new QPushButton(tr("Stop"), mWindow.get());
    mStart = new QPushButton(tr("Start"), mWindow.get());
    mStart->setDefault(true);
    buttons->addWidget(mShowFolder);
    buttons->addStretch(1);
    buttons->addWidget(mStop);
    buttons->addWidget(mStart);
    layout->addLayout(buttons, 2, 0, 1, 2);
    layout->setColumnStretch(1, 1);
    mWindow->setMinimumWidth(380);

    connect(mStart, &QPushButton::clicked, this, [this] { startServer(); });
    connect(mStop, &QPushButton::clicked, this, [this] { stopServer(); });
    connect(mShowFolder, &QPushButton::clicked, this, [this] { showDocRootInFinder(); });
    connect(mLink, &QPushButton::clicked, this, [this] { openLink(); });
    // All three server signals lead to the same full refresh, so no widget can fall behind one
    // kind of change.
    connect(&mServer, &KOLocalLevelwatcher::statusChanged, this, [this] { update(); });
    connect(&mServer, &KOLocalLevelwatcher::isRunningChanged, this, [this] { update(); });
    connect(&mServer, &KOLocalLevelwatcher::addressStringChanged, this, [this] { update(); });
    // Called once here so the window is right before the server signals anything.
    update();
}

KOLevelwatcherWindowController::~KOLevelwatcherWindowController() = default;

void KOLevelwatcherWindowController::showWindow() {
    mWindow->show();
    mWindow->raise();
    mWindow->activateWindow();
    mStart->setFocus();
}

void KOLevelwatcherWindowController::update() {
    const int status = mServer.status();
    mLight->setPixmap(QPixmap::fromImage(KOStatusTransformer::imageForStatus(status)));
    // Only Running and Starting have their own texts; any other status reads as stopped.
    mStatusText->setText(status == KOLocalLevelwatcher::Running    ? tr("The server is running.")
                         : status == KOLocalLevelwatcher::Starting ? tr("Starting…")
                                                                   : tr("The server is stopped."));
    const QString address = mServer.addressString();
    // An empty address shows a dash and disables the link, so openLink cannot be reached without
    // an address.
    mLink->setText(address.isEmpty() ? tr("–") : address);
    mLink->setEnabled(!address.isEmpty());
    mLink->setProperty("urlString", address);
    // Start is disabled only while starting; Stop follows isRunning() rather than the status
    // value.
    mStart->setEnabled(status != KOLocalLevelwatcher::Starting);
    mStop->setEnabled(mServer.isRunning());
}

void KOLevelwatcherWindowController::startServer() {
    // The QPointer becomes null if the controller is destroyed, so a callback arriving afterwards
    // returns without touching it.
    QPointer<KOLevelwatcherWindowController> self(this);
    mServer.start([self](bool ok, std::optional<koru::link::LinkError> error) {
        if (ok || !self)
            return;
        koru::Alert alert;
        alert.messageText = tr("The SPL server could not be started.");
        // Without an error object the alert carries only its main message.
        alert.informativeText = error ? error->message : QString();
        koru::uiPrompter().runModal(alert);
    });
}

void KOLevelwatcherWindowController::stopServer() {
    mServer.stop();
}

void KOLevelwatcherWindowController::showDocRootInFinder() {
    koru::uiPrompter().openUrl(QUrl::fromLocalFile(mServer.docRoot()));
}

void KOLevelwatcherWindowController::openLink() {
    const QString address = mServer.addressString();
    if (!address.isEmpty())
        koru::uiPrompter().openUrl(QUrl(address));
}

void KOShowLevelwatcherWindow() {
    // A function-local static, made on the first call and never deleted: later calls raise the
    // same window with the same controller.
    static auto* const controller =
        new KOLevelwatcherWindowController(KOLocalLevelwatcher::sharedServer());
    controller->showWindow();
}
