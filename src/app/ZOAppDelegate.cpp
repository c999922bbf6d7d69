/*
 * Settles the licence agreement through ZOSLAController and keeps an idle inhibitor on the
 * delegate's bus connection, created on first need.
 */
#include "app/ZOAppDelegate.h"

#include "app/ZOSLAController.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/IdleInhibitor.h"
#include "shell/UiPrompter.h"

#include <utility>

using koru::platform::IdleInhibitor;
using koru::platform::UserDefaults;

bool ZOAppDelegate::settleLicenceAgreement() {
    // This uses the process-wide prompter, so setUiPrompter must have run before.
    return settleLicenceAgreement(UserDefaults::standardUserDefaults(), koru::uiPrompter());
}

bool ZOAppDelegate::settleLicenceAgreement(UserDefaults& defaults, koru::UiPrompter& prompter) {
    // Construction asks only when the stored acceptance is not set; the controller is destroyed
    // once hasAgreed returns.
    return ZOSLAController::sharedController(defaults, prompter)->hasAgreed();
}

ZOAppDelegate::ZOAppDelegate(QDBusConnection bus) : m_bus(std::move(bus)) {}

ZOAppDelegate::~ZOAppDelegate() = default;

void ZOAppDelegate::keepSystemAlive() {
    // The inhibitor is created once; later calls, such as each autosave, find it set and leave it.
    if (!m_idleInhibitor)
        m_idleInhibitor = std::make_unique<IdleInhibitor>(m_bus);
}
