/*
 * Fills QComboBox pop-ups with the items of shared parameter menus, storing each item's tag as its
 * item data. Keyboard shortcuts are added as hidden child actions of the pop-up. Each action is
 * marked by a fixed object name so that removeAllItems can delete the actions together with the
 * items. Channel pop-ups gain or lose a marker item tagged kRemovedSourceTag, depending on whether
 * their source still exists.
 */
#include "framework/KOPopUpButtonAdditions.h"

#include "engine/KOAD.h"
#include "framework/KOMenuAdditions.h"
#include "framework/KOMenuItemAdditions.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>

#include <array>

namespace {

// Object name given to every shortcut action created by setItemKeyEquivalents, so removeAllItems
// deletes only those and leaves any other child actions of the pop-up alone.
const QString kKeyEquivalentName = QStringLiteral("KOPopUpItemKeyEquivalent");

} // namespace

void KOPopUpButtonAdditions::becomeFFTSizeMenu(QComboBox& popUp) {
    becomeMenu(popUp, *KOMenuAdditions::fftSizeMenu());
}

void KOPopUpButtonAdditions::becomeFFTWindowTypeMenu(QComboBox& popUp) {
    becomeMenu(popUp, *KOMenuAdditions::fftWindowTypeMenu());
}

void KOPopUpButtonAdditions::becomeOctaveMenu(QComboBox& popUp) {
    becomeMenu(popUp, *KOMenuAdditions::octaveMenu());
}

void KOPopUpButtonAdditions::becomeAccumulationModeMenu(QComboBox& popUp) {
    becomeMenu(popUp, *KOMenuAdditions::accumulationModeMenu());
}

void KOPopUpButtonAdditions::becomeMenu(QComboBox& popUp, const QMenu& menu) {
    removeAllItems(popUp);
    // Only the menu's top-level actions are read, so submenu contents are not copied; separators
    // are dropped, so item indexes count real entries only.
    for (const QAction* item : menu.actions()) {
        if (!item->isSeparator())
            addItemWithTitle(popUp, item->text(), KOMenuItemAdditions::tag(*item));
    }
}

void KOPopUpButtonAdditions::removeAllItems(QComboBox& popUp) {
    popUp.clear();
    // Without this, shortcuts made for the previous items would stay bound to indexes that now
    // name different items.
    const auto keyEquivalents =
        popUp.findChildren<QAction*>(kKeyEquivalentName, Qt::FindDirectChildrenOnly);
    for (QAction* action : keyEquivalents)
        delete action;
}

void KOPopUpButtonAdditions::addItemWithTitle(QComboBox& popUp, const QString& title, qint64 tag) {
    popUp.addItem(title, QVariant::fromValue<qlonglong>(tag));
}

void KOPopUpButtonAdditions::createShortcutsForOctaveMenu(QComboBox& popUp) {
    // Item 0 gets Shift+1 and item 8 gets Shift+9; item 9 gets Shift+0 because (9 + 1) % 10 is 0,
    // and item 10 wraps back to Shift+1.
    for (int index = 0; index < popUp.count(); ++index)
        setItemKeyEquivalents(popUp, index, shiftedDigitKeys((index + 1) % 10));
}

void KOPopUpButtonAdditions::setItemKeyEquivalents(QComboBox& popUp, int index,
                                                   const QList<QKeySequence>& keys) {
    auto* action = new QAction(&popUp);
    action->setObjectName(kKeyEquivalentName);
    action->setShortcuts(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    popUp.addAction(action);
    QComboBox* target = &popUp;
    // The lambda captures the index rather than the item, so after items change it selects
    // whatever now stands there; presses past the current end are dropped.
    QObject::connect(action, &QAction::triggered, target, [target, index] {
        if (index >= target->count())
            return;
        target->setCurrentIndex(index);
        // Emitted by hand because setCurrentIndex alone does not emit activated, and listeners for
        // user choices listen to activated.
        emit target->activated(index);
    });
}

QList<QKeySequence> KOPopUpButtonAdditions::shiftedDigitKeys(int digit) {
    static constexpr std::array<Qt::Key, 10> usShifted = {
        Qt::Key_ParenRight, Qt::Key_Exclam,   Qt::Key_At,          Qt::Key_NumberSign,
        Qt::Key_Dollar,     Qt::Key_Percent,  Qt::Key_AsciiCircum, Qt::Key_Ampersand,
        Qt::Key_Asterisk,   Qt::Key_ParenLeft};
    // Maps any int into 0..9: for example, -3 gives ((-3 % 10) + 10) % 10 = 7.
    const int d = ((digit % 10) + 10) % 10;
    return {QKeySequence(Qt::ShiftModifier | Qt::Key(Qt::Key_0 + d)),
            QKeySequence(Qt::ShiftModifier | usShifted[std::size_t(d)])};
}

qint64 KOPopUpButtonAdditions::selectedTag(const QComboBox& popUp) {
    return popUp.currentData().toLongLong();
}

bool KOPopUpButtonAdditions::selectChannel(QComboBox& popUp, qint64 channel, bool gone,
                                           const QString& goneTitle) {
    const QVariant removed = QVariant::fromValue<qlonglong>(kRemovedSourceTag);
    const int marker = popUp.findData(removed);
    if (!gone) {
        if (marker >= 0)
            popUp.removeItem(marker);
        return selectItemWithTag(popUp, channel);
    }
    const QString title =
        goneTitle.isEmpty() ? QString::fromLatin1(KOAD::kRemovedSourceName) : goneTitle;
    // Inserting at index 0 shifts every other item down by one.
    if (marker < 0)
        popUp.insertItem(0, title, removed);
    else
        popUp.setItemText(marker, title);
    // Looked up again because when the marker was just inserted, `marker` is still -1 while the
    // item is at 0.
    popUp.setCurrentIndex(popUp.findData(removed));
    return true;
}

bool KOPopUpButtonAdditions::selectItemWithTag(QComboBox& popUp, qint64 tag) {
    const int index = popUp.findData(QVariant::fromValue<qlonglong>(tag));
    if (index < 0)
        return false;
    popUp.setCurrentIndex(index);
    return true;
}
