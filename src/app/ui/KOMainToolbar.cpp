/*
 * Builds the main window's toolbar from a list of item identifiers. The constructor reads the
 * arrangement saved in the user defaults, or uses the default list, and rebuild() turns each
 * allowed identifier into a newly made action through itemForItemIdentifier(). Each action carries
 * its identifier in a property, which itemIdentifiers() and itemWithIdentifier() read back, so the
 * toolbar's own actions are the only record of the current arrangement. Accepting the
 * customisation dialog goes through setItemIdentifiers(), which rebuilds and then saves the
 * arrangement that resulted. Icons for the fixed items are painted here; instrument items draw
 * through their registry description's callback.
 */
#include "app/ui/KOMainToolbar.h"

#include "app/ui/KOToolbarCustomizationDialog.h"
#include "platform/defaults/UserDefaults.h"
#include "utility/TextLiteral.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSizePolicy>
#include <QToolButton>
#include <QWidget>
#include <QWidgetAction>

#include <algorithm>
#include <cmath>

namespace {

using koru::utility::text;

// Shared with the registry, so the instrument glyph callbacks and the drawings here paint on
// pixmaps of the same size.
constexpr int kGlyphSize = koru::InstrumentRegistry::kToolbarGlyphSize;

// Only the three built-in items get translated titles; every other identifier, such as "Add
// Instrument", is its own title. The same function is passed to the customisation dialog for its
// labels.
QString itemTitle(const QString& identifier) {
    if (identifier == QLatin1String(KOMainToolbar::kFlexibleSpaceItem))
        return QObject::tr("Flexible Space");
    if (identifier == QLatin1String(KOMainToolbar::kSpaceItem))
        return QObject::tr("Space");
    if (identifier == QLatin1String(KOMainToolbar::kCustomizeItem))
        return QObject::tr("Customise Toolbar");
    return identifier;
}

} // namespace

// Our own artwork, drawn once per request: a simple glyph per item; the instruments' glyphs are
// theirs.
QIcon KOMainToolbar::drawnIcon(const QString& identifier) const {
    QPixmap pixmap(kGlyphSize, kGlyphSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink(50, 90, 160);
    painter.setPen(QPen(ink, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (identifier == QLatin1String(kAudioSettingsWindowItem) ||
        identifier == QLatin1String(kAudioSettingsItem)) {
        // Three sliders: lines at x 8, 16 and 24, with knobs at y = 8 + 7 * ((k + 1) % 3), which
        // gives 15, 22 and 8, so the knobs sit at different heights. Both audio settings
        // identifiers share this icon.
        for (int k = 0; k < 3; ++k) {
            const double x = 8 + 8 * k;
            painter.drawLine(QPointF(x, 4), QPointF(x, 28));
            painter.fillRect(QRectF(x - 3, 8 + 7 * ((k + 1) % 3), 7, 5), ink);
        }
    } else if (identifier == QLatin1String(kAddInstrumentItem)) {
        painter.setPen(QPen(ink, 4.0, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(16, 6, 16, 26);
        painter.drawLine(6, 16, 26, 16);
    } else if (identifier == QLatin1String(kCustomizeItem)) {
        // A gear: a circle of radius 7 around (16, 16) with eight spokes, one every 45°, running
        // from radius 7 out to radius 12.
        painter.drawEllipse(QRectF(9, 9, 14, 14));
        for (int k = 0; k < 8; ++k) {
            const double a = k * M_PI / 4.0;
            painter.drawLine(QPointF(16 + 7 * std::cos(a), 16 + 7 * std::sin(a)),
                             QPointF(16 + 12 * std::cos(a), 16 + 12 * std::sin(a)));
        }
    } else {
        // An identifier with no registry entry, or an entry without a drawing callback, gets a
        // null icon. The callback paints with the pen set above unless it sets its own.
        const auto item =
            std::find_if(m.instrumentItems.begin(), m.instrumentItems.end(),
                         [&](const auto& kind) { return kind.toolbarIdentifier == identifier; });
        if (item == m.instrumentItems.end() || !item->drawToolbarGlyph)
            return {};
        item->drawToolbarGlyph(painter);
    }
    // Painting is ended before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

KOMainToolbar::KOMainToolbar(Actions actions, koru::platform::UserDefaults& defaults,
                             QWidget* parent)
    : QToolBar(parent), m(std::move(actions)), mDefaults(defaults) {
    setObjectName(text(kIdentifier));
    setWindowTitle(tr("Toolbar"));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setIconSize(QSize(24, 24));
    setMovable(false);
    // Only a saved list is used; a missing value or one of any other type falls back to the
    // defaults, which are not written back here.
    const QVariant saved = mDefaults.objectForKey(text(kArrangementKey));
    if (saved.typeId() == QMetaType::QVariantList || saved.typeId() == QMetaType::QStringList) {
        QStringList identifiers;
        for (const QVariant& entry : saved.toList())
            identifiers << entry.toString();
        rebuild(identifiers);
    } else {
        rebuild(defaultItemIdentifiers());
    }
}

QStringList KOMainToolbar::defaultItemIdentifiers() {
    return {text(kAddInstrumentItem), text(kFlexibleSpaceItem), text(kAudioSettingsItem),
            text(kCustomizeItem)};
}

QStringList KOMainToolbar::allowedItemIdentifiers() const {
    // This order is the order the dialog offers: instrument items follow Audio Settings in
    // registry order, and the Audio Settings Window item, the spaces and Customise come after
    // them.
    QStringList allowed{text(kAddInstrumentItem), text(kAudioSettingsItem)};
    for (const auto& kind : m.instrumentItems)
        allowed << kind.toolbarIdentifier;
    allowed << text(kAudioSettingsWindowItem) << text(kFlexibleSpaceItem) << text(kSpaceItem)
            << text(kCustomizeItem);
    return allowed;
}

QString KOMainToolbar::instrumentTypeForItem(const QString& identifier) const {
    for (const auto& kind : m.instrumentItems)
        if (kind.toolbarIdentifier == identifier)
            return kind.typeName;
    return {};
}

QAction* KOMainToolbar::itemForItemIdentifier(const QString& identifier) {
    QAction* item = nullptr;
    // Wraps a tool button that opens the menu at once on click. A missing or empty menu disables
    // the button; this is judged only when the item is made.
    const auto popUp = [&](QMenu* menu) {
        auto* button = new QToolButton(this);
        button->setIcon(drawnIcon(identifier));
        button->setToolTip(identifier);
        button->setPopupMode(QToolButton::InstantPopup);
        button->setMenu(menu);
        button->setEnabled(menu != nullptr && !menu->isEmpty());
        button->setIconSize(iconSize());
        auto* action = new QWidgetAction(this);
        action->setDefaultWidget(button);
        return action;
    };
    if (identifier == QLatin1String(kFlexibleSpaceItem) ||
        identifier == QLatin1String(kSpaceItem)) {
        // Spaces are plain widgets: the flexible one expands to fill the toolbar, and the fixed
        // one is one icon width wide (24 with the size set in the constructor).
        auto* space = new QWidget(this);
        if (identifier == QLatin1String(kFlexibleSpaceItem))
            space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        else
            space->setFixedWidth(iconSize().width());
        auto* action = new QWidgetAction(this);
        action->setDefaultWidget(space);
        item = action;
    } else if (identifier == QLatin1String(kAddInstrumentItem)) {
        item = popUp(m.addInstrumentMenu);
    } else if (identifier == QLatin1String(kAudioSettingsItem)) {
        item = popUp(m.audioSettingsMenu);
    } else {
        item = new QAction(this);
        item->setIcon(drawnIcon(identifier));
        if (identifier == QLatin1String(kAudioSettingsWindowItem)) {
            connect(item, &QAction::triggered, this, [this] {
                if (m.showAudioSettingsWindow)
                    m.showAudioSettingsWindow();
            });
        } else if (identifier == QLatin1String(kCustomizeItem)) {
            // Queued: the dialog rebuilds the toolbar, this item included.
            connect(
                item, &QAction::triggered, this, [this] { runCustomizationPalette(); },
                Qt::QueuedConnection);
        } else if (const QString type = instrumentTypeForItem(identifier); !type.isEmpty()) {
            // Enabled when no offersInstrument callback is given or when that callback accepts the
            // type.
            item->setEnabled(!m.offersInstrument || m.offersInstrument(type));
            connect(item, &QAction::triggered, this, [this, type] {
                if (m.addInstrument)
                    m.addInstrument(type);
            });
        } else {
            // An identifier that is not recognised gives a disabled action that shows only its
            // title. rebuild() never passes one here, because it filters by
            // allowedItemIdentifiers().
            item->setEnabled(false);
        }
    }
    // Label and palette label are the identifier; only the tooltip shows it (icons only).
    item->setText(itemTitle(identifier));
    item->setToolTip(itemTitle(identifier));
    // The only link from an action back to its identifier; itemIdentifiers() and
    // itemWithIdentifier() depend on it.
    item->setProperty(kIdentifierProperty, identifier);
    return item;
}

QStringList KOMainToolbar::itemIdentifiers() const {
    QStringList identifiers;
    for (const QAction* item : actions())
        identifiers << item->property(kIdentifierProperty).toString();
    return identifiers;
}

QAction* KOMainToolbar::itemWithIdentifier(const QString& identifier) const {
    for (QAction* item : actions())
        if (item->property(kIdentifierProperty).toString() == identifier)
            return item;
    return nullptr;
}

void KOMainToolbar::setItemIdentifiers(const QStringList& identifiers) {
    rebuild(identifiers);
    // Saves the arrangement read back after rebuilding, so identifiers that rebuild() dropped are
    // not stored.
    mDefaults.setObject(text(kArrangementKey), QVariant(itemIdentifiers()));
}

void KOMainToolbar::rebuild(const QStringList& identifiers) {
    // clear() only detaches the actions. As children of the toolbar they would stay alive, so each
    // one is deleted, with the deletion deferred to the event loop.
    const QList<QAction*> old = actions();
    clear();
    for (QAction* item : old)
        item->deleteLater();
    const QStringList allowed = allowedItemIdentifiers();
    QStringList shown;
    for (const QString& identifier : identifiers) {
        // A damaged or outdated arrangement loses what no longer exists and its repeats.
        if (!allowed.contains(identifier))
            continue;
        // Repeats are dropped unless the dialog marks the identifier as repeatable. For example, a
        // saved list with Add Instrument twice shows it once.
        if (shown.contains(identifier) && !KOToolbarCustomizationDialog::isRepeatable(identifier))
            continue;
        shown << identifier;
        addAction(itemForItemIdentifier(identifier));
    }
}

void KOMainToolbar::runCustomizationPalette() {
    // The dialog gets the allowed items, the defaults, the current arrangement and itemTitle for
    // its labels.
    KOToolbarCustomizationDialog dialog(allowedItemIdentifiers(), defaultItemIdentifiers(),
                                        itemIdentifiers(), itemTitle, this);
    // On Cancel, neither the toolbar nor the saved arrangement changes.
    if (dialog.exec() == QDialog::Accepted)
        setItemIdentifiers(dialog.identifiers());
}
