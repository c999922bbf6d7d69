/*
 * Builds a preferences dialog whose checkboxes, colour-panel spin box and notification combo box
 * each write to the shared KOPreferences as soon as the user changes them. No Apply step is
 * needed. refresh() pulls every value back from the preferences with signals blocked, so loading
 * values into the controls never writes them back. The constructor fills the combo box before its
 * first refresh, because refresh looks up the current choice among the combo items. showWindow()
 * refreshes again, then sizes and centres the dialog before raising it.
 */
#include "shell/ui/KOPreferencesWindow.h"

#include "shell/KOPreferences.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QScreen>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

const QString KOPreferencesWindow::kDesktopNotificationsTitle =
    QStringLiteral("Desktop notifications");

KOPreferencesWindow::KOPreferencesWindow(KOPreferences& preferences, QWidget* parent)
    : QDialog(parent), m_preferences(preferences) {
    setObjectName(QStringLiteral("preferences"));
    setWindowTitle(tr("Preferences"));

    m_loadLastSession = new QCheckBox(tr("Restore the last session when KORU starts"), this);
    m_alwaysOpenDelayFinder =
        new QCheckBox(tr("Always open the Delay Finder with a Transfer Function"), this);
    m_showAllWindows = new QCheckBox(
        tr("Bring all instrument windows to the front when KORU becomes active"), this);
    m_updateWorkspace =
        new QCheckBox(tr("Update the current workspace before recalling another"), this);

    m_autoCloseColorPanel = new QCheckBox(tr("Close the colour panel after"), this);
    m_autoCloseColorPanelTime = new QSpinBox(this);
    // The range is set before refresh() runs. A stored time outside it is therefore clamped by
    // QSpinBox::setValue for display only. The preference itself is not rewritten, since refresh
    // blocks the spin box's signals.
    m_autoCloseColorPanelTime->setRange(
        static_cast<int>(KOPreferences::kMinimumAutoCloseColorPanelTime),
        static_cast<int>(KOPreferences::kMaximumAutoCloseColorPanelTime));
    m_autoCloseColorPanelTime->setSuffix(tr(" s"));
    auto* colourRow = new QHBoxLayout;
    colourRow->addWidget(m_autoCloseColorPanel);
    colourRow->addWidget(m_autoCloseColorPanelTime);
    colourRow->addStretch(1);

    m_notificationSystem = new QComboBox(this);
    auto* notifications = new QFormLayout;
    notifications->addRow(tr("Notifications:"), m_notificationSystem);

    auto* general = new QGroupBox(tr("General"), this);
    auto* generalLayout = new QVBoxLayout(general);
    generalLayout->addWidget(m_loadLastSession);
    generalLayout->addWidget(m_showAllWindows);
    generalLayout->addWidget(m_updateWorkspace);
    generalLayout->addLayout(colourRow);
    generalLayout->addLayout(notifications);

    auto* instruments = new QGroupBox(tr("Instruments"), this);
    auto* instrumentsLayout = new QVBoxLayout(instruments);
    instrumentsLayout->addWidget(m_alwaysOpenDelayFinder);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button and Escape both emit rejected. The dialog is only closed, never destroyed,
    // so showWindow can show it again.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(general);
    layout->addWidget(instruments);
    layout->addStretch(1);
    layout->addWidget(buttons);

    // Each control writes its own preference directly from its change signal. Nothing is held back
    // until the dialog closes.
    connect(m_loadLastSession, &QCheckBox::toggled, this,
            [this](bool on) { m_preferences.setShouldLoadLastSession(on); });
    connect(m_alwaysOpenDelayFinder, &QCheckBox::toggled, this,
            [this](bool on) { m_preferences.setAlwaysOpenDelayFinder(on); });
    connect(m_showAllWindows, &QCheckBox::toggled, this,
            [this](bool on) { m_preferences.setShowAllWindowsWhenApplicationBecomesActive(on); });
    connect(m_updateWorkspace, &QCheckBox::toggled, this,
            [this](bool on) { m_preferences.setUpdateWorkspaceBeforeRecall(on); });
    // The time spin box is only usable while auto-close is on. refresh applies the same rule when
    // it loads the preferences.
    connect(m_autoCloseColorPanel, &QCheckBox::toggled, this, [this](bool on) {
        m_preferences.setAutoCloseColorPanel(on);
        m_autoCloseColorPanelTime->setEnabled(on);
    });
    connect(m_autoCloseColorPanelTime, &QSpinBox::valueChanged, this,
            [this](int seconds) { m_preferences.setAutoCloseColorPanelTime(seconds); });
    // activated fires only on a user choice, not on setCurrentIndex. Filling or refreshing the
    // combo box therefore never writes the notification preference. The item's data, not its row,
    // is what gets stored.
    connect(m_notificationSystem, &QComboBox::activated, this, [this](int index) {
        m_preferences.setNotificationSystem(m_notificationSystem->itemData(index).toUInt());
    });

    // Filling must come first: refresh() uses findData on these items to select the stored
    // notification system.
    fillNotificationSystemPopUp();
    refresh();
}

// Only the desktop's own notification service exists here, so it is the only choice offered.
void KOPreferencesWindow::fillNotificationSystemPopUp() {
    // Clearing and adding items can change the current index, so the combo box's signals stay
    // blocked while it is rebuilt.
    const QSignalBlocker blocker(m_notificationSystem);
    m_notificationSystem->clear();
    m_notificationSystem->addItem(kDesktopNotificationsTitle,
                                  QVariant::fromValue(KOPreferences::kNotificationSystemNative));
}

void KOPreferencesWindow::refresh() {
    // Every control is blocked for the whole refresh. Without this, each setChecked or setValue
    // would fire its connection and write the value it was just given back into the preferences.
    const QSignalBlocker blockSession(m_loadLastSession);
    const QSignalBlocker blockDelayFinder(m_alwaysOpenDelayFinder);
    const QSignalBlocker blockShowAll(m_showAllWindows);
    const QSignalBlocker blockWorkspace(m_updateWorkspace);
    const QSignalBlocker blockAutoClose(m_autoCloseColorPanel);
    const QSignalBlocker blockTime(m_autoCloseColorPanelTime);
    const QSignalBlocker blockNotifications(m_notificationSystem);

    m_loadLastSession->setChecked(m_preferences.shouldLoadLastSession());
    m_alwaysOpenDelayFinder->setChecked(m_preferences.alwaysOpenDelayFinder());
    m_showAllWindows->setChecked(m_preferences.showAllWindowsWhenApplicationBecomesActive());
    m_updateWorkspace->setChecked(m_preferences.updateWorkspaceBeforeRecall());
    const bool autoClose = m_preferences.autoCloseColorPanel();
    m_autoCloseColorPanel->setChecked(autoClose);
    m_autoCloseColorPanelTime->setValue(static_cast<int>(m_preferences.autoCloseColorPanelTime()));
    m_autoCloseColorPanelTime->setEnabled(autoClose);
    const int current =
        m_notificationSystem->findData(QVariant::fromValue(m_preferences.notificationSystem()));
    // findData returns -1 when the stored value matches no item. The first entry is then shown,
    // but the preference is left as it is.
    m_notificationSystem->setCurrentIndex(current >= 0 ? current : 0);
}

void KOPreferencesWindow::showWindow() {
    refresh();
    // adjustSize runs before the frame is read, so centring uses the final size. When the window
    // has no screen it is shown where it already is.
    adjustSize();
    if (const QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
}
