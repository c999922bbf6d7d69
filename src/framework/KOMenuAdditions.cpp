/*
 * Builds the analysers' parameter menus and works on menus through item tags. Every builder adds
 * its items through the shortest addItemWithTitle overload, which passes no target, no action and
 * an empty key sequence on to the full overload. That overload makes the item through
 * KOMenuItemAdditions::itemWithTitle, parented to the menu, and appends it. Tag lookups and checks
 * walk only the menu's top-level actions and skip separators. A submenu is owned through the item
 * that holds it, so replacing it frees the previous one.
 */
#include "framework/KOMenuAdditions.h"

#include "engine/KOAD.h"
#include "platform/fourcc/FourCC.h"

#include <QAction>
#include <QMenu>

#include <fmt/format.h>

#include <utility>

using koru::platform::fourCC;

namespace {

// A title paired with the four-character code that becomes its item's tag.
struct NamedCode {
    const char* title;
    std::uint32_t code;
};

// Items appear in the order given. A repeated code gives two items with the same tag, and
// itemWithTag then returns the first of them.
std::unique_ptr<QMenu> menuOfCodes(const char* title, std::initializer_list<NamedCode> items) {
    auto menu = std::make_unique<QMenu>(QString::fromUtf8(title));
    for (const NamedCode& item : items)
        KOMenuAdditions::addItemWithTitle(*menu, QString::fromUtf8(item.title), item.code);
    return menu;
}

} // namespace

std::unique_ptr<QMenu> KOMenuAdditions::fftSizeMenu() {
    auto menu = std::make_unique<QMenu>(QStringLiteral("FFT Size"));
    // Doubling from kFirstFFTSize gives 8192, 16384, 32768 and 65536. The next value, 131072,
    // exceeds kLastFFTSize, so the menu has four items.
    for (std::uint32_t size = kFirstFFTSize; size <= kLastFFTSize; size *= 2)
        addItemWithTitle(*menu, QString::fromStdString(fmt::format("{}", size)), size);
    return menu;
}

std::unique_ptr<QMenu> KOMenuAdditions::fftWindowTypeMenu() {
    return menuOfCodes("Window Type", {{"Hanning", fourCC("hann")},
                                       {"Hamming", fourCC("hamm")},
                                       {"Blackman", fourCC("blkm")},
                                       {"Sine", fourCC("sine")},
                                       {"Rectangle", fourCC("rect")}});
}

std::unique_ptr<QMenu> KOMenuAdditions::octaveMenu() {
    auto menu = std::make_unique<QMenu>(QStringLiteral("Octave"));
    addItemWithTitle(*menu, QStringLiteral("1 Octave"), 1);
    // fraction runs 3, 6, 12, 24, and 48 ends the loop, so after "1 Octave" the menu holds four
    // fractional items.
    for (int fraction = 3; fraction < 25; fraction *= 2)
        addItemWithTitle(*menu, QString::fromStdString(fmt::format("1/{} Octave", fraction)),
                         fraction);
    return menu;
}

std::unique_ptr<QMenu> KOMenuAdditions::accumulationModeMenu() {
    return menuOfCodes("Accumulation Mode", {{"White Noise is flat", fourCC("whit")},
                                             {"Pink Noise is flat", fourCC("pink")},
                                             {"Peak", fourCC("peak")}});
}

QAction* KOMenuAdditions::addItemWithTitle(QMenu& menu, const QString& title, qint64 tag) {
    return addItemWithTitle(menu, title, nullptr, {}, QKeySequence(), tag);
}

QAction* KOMenuAdditions::addItemWithTitle(QMenu& menu, const QString& title, QObject* target,
                                           KOMenuItemAdditions::Action action, qint64 tag) {
    return addItemWithTitle(menu, title, target, std::move(action), QKeySequence(), tag);
}

QAction* KOMenuAdditions::addItemWithTitle(QMenu& menu, const QString& title, QObject* target,
                                           KOMenuItemAdditions::Action action,
                                           const QKeySequence& keyEquivalent, qint64 tag) {
    QAction* item = KOMenuItemAdditions::itemWithTitle(title, target, std::move(action),
                                                       keyEquivalent, tag, &menu);
    menu.addAction(item);
    return item;
}

QAction* KOMenuAdditions::addSubmenu(QMenu& menu, std::unique_ptr<QMenu> submenu, qint64 tag) {
    auto* item = new QAction(submenu->title(), &menu);
    KOMenuItemAdditions::setTag(*item, tag);
    replaceSubmenu(*item, std::move(submenu));
    menu.addAction(item);
    return item;
}

void KOMenuAdditions::replaceSubmenu(QAction& item, std::unique_ptr<QMenu> submenu) {
    QMenu* previous = item.menu();
    // The item owns its submenu: QAction does not, so the submenu hangs off the item.
    QMenu* fresh = submenu.release();
    // deleteLater frees the submenu on a later pass of the event loop rather than inside the
    // item's destruction.
    QObject::connect(&item, &QObject::destroyed, fresh, &QObject::deleteLater);
    item.setMenu(fresh);
    // The old submenu is dropped only after the new one is set, so the item never refers to a
    // deleted menu.
    if (previous)
        previous->deleteLater();
}

QAction* KOMenuAdditions::itemWithTag(const QMenu& menu, qint64 tag) {
    for (QAction* item : menu.actions()) {
        if (!item->isSeparator() && KOMenuItemAdditions::tag(*item) == tag)
            return item;
    }
    return nullptr;
}

void KOMenuAdditions::checkItemWithTag(QMenu& menu, qint64 tag) {
    for (QAction* item : menu.actions()) {
        if (item->isSeparator())
            continue;
        // Unlike itemWithTag, every item with the tag is checked, not just the first. The other
        // items are unchecked but keep whatever checkable state they had.
        const bool match = KOMenuItemAdditions::tag(*item) == tag;
        if (match)
            item->setCheckable(true);
        item->setChecked(match);
    }
}

void KOMenuAdditions::checkChannelItem(QMenu& menu, qint64 channel, bool gone,
                                       const QString& goneTitle) {
    // A dynamic property marks the placeholder item, so later calls can find it again. If several
    // actions carry it, the last one found is used.
    static const char* const kRemovedSourceItem = "KORemovedSourceItem";
    QAction* marker = nullptr;
    for (QAction* action : menu.actions())
        if (action->property(kRemovedSourceItem).toBool())
            marker = action;
    // When the source is back, the placeholder is removed and deleted before the check below, so
    // it never stays next to the checked channel.
    if (marker && !gone) {
        menu.removeAction(marker);
        delete marker;
        marker = nullptr;
    }
    // For example, with channel 2 present only the item tagged 2 ends up checked. With gone set,
    // only items tagged -1 can be checked.
    checkItemWithTag(menu, gone ? -1 : channel);
    if (gone && !marker) {
        marker = new QAction(QString::fromLatin1(KOAD::kRemovedSourceName), &menu);
        marker->setProperty(kRemovedSourceItem, true);
        marker->setEnabled(false);
        const QList<QAction*> actions = menu.actions();
        // Inserting before the first action puts the placeholder on top. In an empty menu a null
        // position appends it.
        menu.insertAction(actions.isEmpty() ? nullptr : actions.first(), marker);
    }
    // This also runs for an existing placeholder, so a new goneTitle updates its text.
    // checkItemWithTag above unchecks it unless its tag is -1, so it is checked again here.
    if (marker) {
        marker->setText(goneTitle.isEmpty() ? QString::fromLatin1(KOAD::kRemovedSourceName)
                                            : goneTitle);
        marker->setCheckable(true);
        marker->setChecked(true);
    }
}

void KOMenuAdditions::setItemsAction(QMenu& menu, QObject* target,
                                     KOMenuItemAdditions::Action action) {
    // Unlike the tag operations, this also reaches separators.
    for (QAction* item : menu.actions())
        KOMenuItemAdditions::setAction(*item, target, action);
}
