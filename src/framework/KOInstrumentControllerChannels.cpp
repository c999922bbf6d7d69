// Channel menus and channel selection of the instrument controller: the channel pop-ups of the
// window and the channel submenus of the instrument menu, kept in step with the audio device.

#include "framework/KOInstrumentController.h"

#include "framework/InstrumentAudioDevice.h"
#include "framework/KOMenuAdditions.h"
#include "framework/KOPopUpButtonAdditions.h"
#include "framework/KeyboardModifierSource.h"
#include "platform/fourcc/FourCC.h"
#include "platform/log/Log.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QSignalBlocker>

using koru::framework::InstrumentAudioDevice;
using koru::platform::fourCC;

namespace {

// These tags mark the three channel submenus inside the instrument menu, and itemWithTag finds
// them by tag, so addSubmenuOnce and replaceSubmenu reach the same item each time.
constexpr qint64 kInputTag = fourCC("inpt");
constexpr qint64 kChannelATag = fourCC("in_a");
constexpr qint64 kChannelBTag = fourCC("in_b");

// Shift, Option or Command on the other platform: the other channel follows the chosen one.
constexpr Qt::KeyboardModifiers kFollowModifiers =
    Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier;

// These dynamic properties sit on the Qt objects themselves and mark one-time setup, so a pop-up's
// activated handler and the menu's aboutToShow handler are each connected only once, however often
// the callers run.
const char* const kPopUpBoundProperty = "KOChannelPopUpBound";
const char* const kMenuObservedProperty = "KOChannelMenuObserved";

// Builds a fresh menu of the device's input channels and sends each item's tag to change. A null
// title keeps the title the device's menu already has. Each call returns a new menu owned by the
// caller, so old copies are replaced rather than patched.
std::unique_ptr<QMenu> channelMenu(const InstrumentAudioDevice& device, const QString& title,
                                   QObject* target, std::function<void(qint64)> change) {
    std::unique_ptr<QMenu> menu = device.inputChannelMenu();
    if (!title.isNull())
        menu->setTitle(title);
    KOMenuAdditions::setItemsAction(*menu, target, [change = std::move(change)](QAction* item) {
        change(KOMenuItemAdditions::tag(*item));
    });
    return menu;
}

// The pop-up lists the device's channels now, the current one selected; a choice whose source
// left shows "(removed source)" on top instead. A choice in it goes straight to the setter, like
// a binding of the selection to the channel.
void bindPopUp(QComboBox* popUp, KOInstrumentController* target, qint64 current, bool gone,
               bool waiting, void (KOInstrumentController::*setter)(qint64)) {
    if (!popUp)
        return;
    // Signals are blocked while the items are replaced and reselected, so the rebuild sends out no
    // change notifications.
    const QSignalBlocker blocker(popUp);
    KOPopUpButtonAdditions::becomeMenu(*popUp, *target->audioDevice().inputChannelMenu());
    KOPopUpButtonAdditions::selectChannel(*popUp, current, gone, target->goneChannelTitle(waiting));
    // The contents and selection are refreshed on every call, but the connection is made only
    // once; a second connect would call the setter twice for one choice.
    if (popUp->property(kPopUpBoundProperty).toBool())
        return;
    popUp->setProperty(kPopUpBoundProperty, true);
    QObject::connect(popUp, &QComboBox::activated, target, [popUp, target, setter](int index) {
        const qint64 channel = popUp->itemData(index).toLongLong();
        // The "(removed source)" entry carries its own tag rather than a channel, so choosing it
        // changes nothing.
        if (channel != KOPopUpButtonAdditions::kRemovedSourceTag)
            (target->*setter)(channel);
    });
}

void replaceSubmenu(QMenu* menu, qint64 tag, std::unique_ptr<QMenu> submenu) {
    if (!menu)
        return;
    if (QAction* item = KOMenuAdditions::itemWithTag(*menu, tag))
        KOMenuAdditions::replaceSubmenu(*item, std::move(submenu));
}

// A gone choice checks no channel; a "(removed source)" on top says why.
void checkSubmenuItem(QMenu* menu, qint64 tag, qint64 channel, bool gone,
                      const QString& goneTitle) {
    if (!menu)
        return;
    QAction* item = KOMenuAdditions::itemWithTag(*menu, tag);
    if (item && item->menu())
        KOMenuAdditions::checkChannelItem(*item->menu(), channel, gone, goneTitle);
}

// The submenu is added only while no item has the tag, so repeated calls to instrumentMenu don't
// stack copies; otherwise the new submenu is dropped.
void addSubmenuOnce(QMenu& menu, qint64 tag, std::unique_ptr<QMenu> submenu) {
    if (!KOMenuAdditions::itemWithTag(menu, tag))
        KOMenuAdditions::addSubmenu(menu, std::move(submenu), tag);
}

} // namespace

// Returns the instrument menu with one channel submenu for each channel pop-up the window has, or
// nullptr when there is no instrument menu.
QMenu* KOInstrumentController::instrumentMenu() {
    QMenu* menu = mInstrumentMenu.get();
    if (!menu)
        return nullptr;
    if (mChAMenu())
        addSubmenuOnce(*menu, kChannelATag, inChannelAMenu());
    if (mChBMenu())
        addSubmenuOnce(*menu, kChannelBTag, inChannelBMenu());
    if (mInputMenu())
        addSubmenuOnce(*menu, kInputTag, inputChannelMenu());
    // Check marks are refreshed by menuNeedsUpdate just before the menu appears, not on every
    // channel change.
    if (!menu->property(kMenuObservedProperty).toBool()) {
        menu->setProperty(kMenuObservedProperty, true);
        connect(menu, &QMenu::aboutToShow, this, [this, menu] { menuNeedsUpdate(menu); });
    }
    return menu;
}

std::unique_ptr<QMenu> KOInstrumentController::inputChannelMenu() {
    return channelMenu(audioDevice(), QString(), this,
                       [this](qint64 tag) { changeInputChannel(tag); });
}

std::unique_ptr<QMenu> KOInstrumentController::inChannelAMenu() {
    return channelMenu(audioDevice(), QStringLiteral("Input A"), this,
                       [this](qint64 tag) { changeInChannelA(tag); });
}

std::unique_ptr<QMenu> KOInstrumentController::inChannelBMenu() {
    return channelMenu(audioDevice(), QStringLiteral("Input B"), this,
                       [this](qint64 tag) { changeInChannelB(tag); });
}

// Rebuilds the submenus and pop-ups from the current device and reselects the stored choices. A
// two-channel instrument updates A and B, a one-channel instrument updates the input, and any
// other kind gets only the log line.
void KOInstrumentController::audioPropertiesChanged() {
    koru::log::info("audioPropertiesChanged: {}", description().toStdString());
    if (isTwoChannelInstrument()) {
        replaceSubmenu(mInstrumentMenu.get(), kChannelATag, inChannelAMenu());
        replaceSubmenu(mInstrumentMenu.get(), kChannelBTag, inChannelBMenu());
        // Rebinding alone would leave the previous device's channels in the pop-ups.
        bindPopUp(mChAMenu(), this, inChannelA(), inChannelAGone(), inChannelAWaiting(),
                  &KOInstrumentController::setInChannelA);
        bindPopUp(mChBMenu(), this, inChannelB(), inChannelBGone(), inChannelBWaiting(),
                  &KOInstrumentController::setInChannelB);
        return;
    }
    if (isOneChannelInstrument()) {
        bindPopUp(mInputMenu(), this, inputChannel(), inputChannelGone(), inputChannelWaiting(),
                  &KOInstrumentController::setInputChannel);
        replaceSubmenu(mInstrumentMenu.get(), kInputTag, inputChannelMenu());
    }
}

void KOInstrumentController::changeInputChannel(qint64 tag) {
    if (!audioDevice().isValidChannelIndex(tag)) {
        koru::log::error("{} is not a valid channel index", tag);
        return;
    }
    // This is read before the setter because setting a channel can clear the gone state. Reviving
    // a gone channel needs a full rebuild to drop the placeholder, while otherwise reselecting in
    // the pop-up is enough.
    const bool wasGone = inputChannelGone();
    setInputChannel(tag);
    if (wasGone) {
        audioPropertiesChanged(); // the pop-up loses its "(removed source)"
    } else if (QComboBox* popUp = mInputMenu()) {
        const QSignalBlocker blocker(popUp);
        KOPopUpButtonAdditions::selectChannel(*popUp, inputChannel(), inputChannelGone(),
                                              goneChannelTitle(inputChannelWaiting()));
    }
}

void KOInstrumentController::changeInChannelA(qint64 tag) {
    if (!audioDevice().isValidChannelIndex(tag)) {
        koru::log::error("not a valid channel index");
        return;
    }
    setInChannelA(tag);
    if (koru::framework::KeyboardModifierSource::current() & kFollowModifiers)
        setInChannelB((tag + 1) % qint64(audioDevice().totalNumberChannels()));
    // Unlike changeInputChannel, this always rebuilds, so both pop-ups show a follow change as
    // well.
    audioPropertiesChanged();
}

void KOInstrumentController::changeInChannelB(qint64 tag) {
    if (!audioDevice().isValidChannelIndex(tag)) {
        koru::log::error("not a valid channel index");
        return;
    }
    setInChannelB(tag);
    if (koru::framework::KeyboardModifierSource::current() & kFollowModifiers)
        setInChannelA((tag + 1) % qint64(audioDevice().totalNumberChannels()));
    audioPropertiesChanged();
}

// For a gone channel no item is checked and the gone title is shown on top instead.
void KOInstrumentController::menuNeedsUpdate(QMenu* menu) {
    if (isTwoChannelInstrument()) {
        checkSubmenuItem(menu, kChannelATag, inChannelA(), inChannelAGone(),
                         goneChannelTitle(inChannelAWaiting()));
        checkSubmenuItem(menu, kChannelBTag, inChannelB(), inChannelBGone(),
                         goneChannelTitle(inChannelBWaiting()));
        return;
    }
    if (isOneChannelInstrument())
        checkSubmenuItem(menu, kInputTag, inputChannel(), inputChannelGone(),
                         goneChannelTitle(inputChannelWaiting()));
}

// Returns "(waiting for “name”)" only when waiting and the device reports an awaited name;
// otherwise it returns a null QString.
QString KOInstrumentController::goneChannelTitle(bool waiting) const {
    const std::optional<QString> device =
        waiting ? audioDevice().awaitedDeviceName() : std::nullopt;
    return device ? QStringLiteral("(waiting for \u201C%1\u201D)").arg(*device) : QString();
}
