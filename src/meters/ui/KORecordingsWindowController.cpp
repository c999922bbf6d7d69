/*
 * Owns the process's recordings store and the single list model on it, and builds the recordings
 * window around a KORecordingsView of that model only when something first asks for it. Recordings
 * are added through the controller so that, when the user default named by kOpenWindowKey is on,
 * the window is shown before the model lists the row and saves the store. Take tracking and crash
 * recovery pass straight through to the model.
 */
#include "meters/ui/KORecordingsWindowController.h"

#include "meters/ui/KORecordingsView.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/TerminationSignals.h"

#include <QVBoxLayout>
#include <QWidget>

// The controller is allocated once and never deleted, so every caller gets the same object and the
// reference stays valid until the process exits.
KORecordingsWindowController& KORecordingsWindowController::sharedController() {
    // Lives to the end of the process, like the list it shows. It is made at start: a quit
    // asked meanwhile stops the read of a long list, and the quit goes on at once.
    static auto* controller = new KORecordingsWindowController(
        KORecordingsStore::defaultPath(), koru::platform::UserDefaults::standardUserDefaults(),
        &koru::platform::terminationSignalled);
    return *controller;
}

// mStore is built before mModel, which keeps a reference to it; this holds only because the header
// declares mStore ahead of mModel.
KORecordingsWindowController::KORecordingsWindowController(const QString& storePath,
                                                           koru::platform::UserDefaults& defaults,
                                                           KORecordingsStore::ReadStop stop)
    : mStore(storePath, std::move(stop)), mModel(mStore), mDefaults(defaults) {}

KORecordingsWindowController::~KORecordingsWindowController() = default;

// The view and layout are owned by the window through Qt parenting, and mWindow owns the window;
// 320 × 400 is just the starting size.
QWidget* KORecordingsWindowController::window() {
    if (!mWindow) {
        mWindow = std::make_unique<QWidget>();
        mWindow->setObjectName(QStringLiteral("recordingswindow"));
        mWindow->setWindowTitle(tr("Recordings"));
        mView = new KORecordingsView(mModel, mWindow.get());
        auto* layout = new QVBoxLayout(mWindow.get());
        layout->addWidget(mView);
        mWindow->resize(320, 400);
    }
    return mWindow.get();
}

// Calling window() first makes sure mView has been created, so the pointer returned is never null.
KORecordingsView* KORecordingsWindowController::view() {
    window();
    return mView;
}

// Raising and activating brings a window that is already open to the front and gives it focus,
// rather than only making it visible.
void KORecordingsWindowController::showWindow() {
    window()->show();
    mWindow->raise();
    mWindow->activateWindow();
}

bool KORecordingsWindowController::addRecording(const QString& path, bool damaged,
                                                const std::vector<KORecordingGap>& gaps,
                                                bool lost) {
    // The default is read again on every addition, so a change to it applies from the next
    // recording; the row is added whether or not the window is shown.
    if (mDefaults.boolForKey(QString::fromLatin1(kOpenWindowKey)))
        showWindow();
    return mModel.addRecording(path, damaged, gaps, lost);
}

bool KORecordingsWindowController::addMovedRecording(const QString& from, const QString& to,
                                                     bool damaged,
                                                     const std::vector<KORecordingGap>& gaps) {
    if (mDefaults.boolForKey(QString::fromLatin1(kOpenWindowKey)))
        showWindow();
    return mModel.addMovedRecording(from, to, damaged, gaps);
}
