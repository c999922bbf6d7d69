/*
 * Keeps no values of its own and simply routes each preference to the user defaults, or to the
 * notification centre for the notification system. The constructor runs the first-run setup and
 * then repairs the colour-panel delay, in that order, before any getter is used. The delay is
 * clamped in both directions: the setter clamps what it stores and the getter clamps what it
 * reads, so a hand-edited file cannot produce a value outside 2 to 10 seconds.
 */
#include "shell/KOPreferences.h"

#include "platform/defaults/UserDefaults.h"
#include "shell/KOGrowlNotificationCenter.h"

#include <algorithm>

using koru::platform::UserDefaults;

const QString KOPreferences::kStandardDefaultsKey = QStringLiteral("standardDefaults");
const QString KOPreferences::kLoadLastSessionKey = QStringLiteral("loadLastSession");
const QString KOPreferences::kAutomaticChecksKey = QStringLiteral("SUEnableAutomaticChecks");
const QString KOPreferences::kFrequencyDetailsSizeKey = QStringLiteral("KORU.FrequencyDetailsSize");
const QString KOPreferences::kAutoCloseColorPanelKey = QStringLiteral("AutoCloseColorPanel");
const QString KOPreferences::kAutoCloseColorPanelTimeKey =
    QStringLiteral("AutoCloseColorPanelTime");
const QString KOPreferences::kAlwaysOpenDelayFinderKey = QStringLiteral("AlwaysOpenDelayFinder");
const QString KOPreferences::kShowAllWindowsWhenApplicationBecomesActiveKey =
    QStringLiteral("KORU.General.ShowAllWindowsWhenApplicationBecomesActive");
const QString KOPreferences::kUpdateWorkspaceBeforeRecallKey =
    QStringLiteral("KORU.Workspace.UpdateBeforeRecall");

// The function-local static is initialised once even when several threads call this together, and
// it pulls the shared notification centre into existence first.
KOPreferences& KOPreferences::sharedPreferences() {
    // Never destroyed, like the store and the centre it refers to.
    static KOPreferences* const shared = new KOPreferences(
        UserDefaults::standardUserDefaults(), KOGrowlNotificationCenter::sharedGrowlCenter());
    return *shared;
}

KOPreferences::KOPreferences(UserDefaults& defaults, KOGrowlNotificationCenter& notificationCenter)
    : m_defaults(defaults), m_notificationCenter(notificationCenter) {
    // On the first run the "standardDefaults" flag is still unset, so the whole standard set is
    // written; on every later run this step is skipped.
    if (!m_defaults.boolForKey(kStandardDefaultsKey))
        createStandardDefaults();
    // Also when the user turned closing off: without a delay the setting has lost its meaning.
    if (m_defaults.integerForKey(kAutoCloseColorPanelTimeKey) == 0) {
        setAutoCloseColorPanel(true);
        setAutoCloseColorPanelTime(kStandardAutoCloseColorPanelTime);
    }
}

// Writes only the keys listed here; the delay-finder, window and workspace keys are left unset.
void KOPreferences::createStandardDefaults() {
    // Every write reaches the file at once, so nothing is left to flush afterwards.
    m_defaults.setBool(kLoadLastSessionKey, true);
    // This is the flag the constructor checks, so once it is written these values are never
    // rewritten over the user's changes.
    m_defaults.setBool(kStandardDefaultsKey, true);
    m_defaults.setBool(kAutomaticChecksKey, true);
    m_defaults.setInteger(kFrequencyDetailsSizeKey, kStandardFrequencyDetailsSize);
    setAutoCloseColorPanel(true);
    setAutoCloseColorPanelTime(kStandardAutoCloseColorPanelTime);
}

bool KOPreferences::shouldLoadLastSession() const {
    return m_defaults.boolForKey(kLoadLastSessionKey);
}

void KOPreferences::setShouldLoadLastSession(bool load) {
    m_defaults.setBool(kLoadLastSessionKey, load);
}

bool KOPreferences::alwaysOpenDelayFinder() const {
    return m_defaults.boolForKey(kAlwaysOpenDelayFinderKey);
}

void KOPreferences::setAlwaysOpenDelayFinder(bool open) {
    m_defaults.setBool(kAlwaysOpenDelayFinderKey, open);
}

bool KOPreferences::autoCloseColorPanel() const {
    return m_defaults.boolForKey(kAutoCloseColorPanelKey);
}

void KOPreferences::setAutoCloseColorPanel(bool autoClose) {
    m_defaults.setBool(kAutoCloseColorPanelKey, autoClose);
}

qint64 KOPreferences::autoCloseColorPanelTime() const {
    const qint64 stored = m_defaults.integerForKey(kAutoCloseColorPanelTimeKey);
    // A stored 0 means "unset" and gives 3, not the clamped minimum of 2. Any other value is
    // clamped: 15 reads 10 and -1 reads 2.
    if (stored == 0)
        return kStandardAutoCloseColorPanelTime;
    // A hand-edited -1 must not close the panel the moment it opens.
    return std::clamp(stored, kMinimumAutoCloseColorPanelTime, kMaximumAutoCloseColorPanelTime);
}

// Passing 0 stores 2, so this setter can never produce the 0 that the getter and constructor treat
// as unset.
void KOPreferences::setAutoCloseColorPanelTime(qint64 seconds) {
    m_defaults.setInteger(
        kAutoCloseColorPanelTimeKey,
        std::clamp(seconds, kMinimumAutoCloseColorPanelTime, kMaximumAutoCloseColorPanelTime));
}

// useNativeNotificationSystem() always answers true, so this always reports
// kNotificationSystemNative.
std::uint32_t KOPreferences::notificationSystem() const {
    return m_notificationCenter.useNativeNotificationSystem() ? kNotificationSystemNative
                                                              : kNotificationSystemGrowl;
}

void KOPreferences::setNotificationSystem(std::uint32_t code) {
    // Every code other than the native one, whether the Growl code or an unknown value, passes
    // false.
    m_notificationCenter.setUseNativeNotificationSystem(code == kNotificationSystemNative);
}

bool KOPreferences::showAllWindowsWhenApplicationBecomesActive() const {
    return m_defaults.boolForKey(kShowAllWindowsWhenApplicationBecomesActiveKey);
}

void KOPreferences::setShowAllWindowsWhenApplicationBecomesActive(bool show) {
    m_defaults.setBool(kShowAllWindowsWhenApplicationBecomesActiveKey, show);
}

bool KOPreferences::updateWorkspaceBeforeRecall() const {
    return m_defaults.boolForKey(kUpdateWorkspaceBeforeRecallKey);
}

void KOPreferences::setUpdateWorkspaceBeforeRecall(bool update) {
    m_defaults.setBool(kUpdateWorkspaceBeforeRecallKey, update);
}
