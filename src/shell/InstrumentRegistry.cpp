/*
 * Keeps the program's table of instrument kinds: factories keyed by type name for making and
 * restoring controllers, descriptions for the add menu and the toolbar, and the commands of the
 * Window menu. Subsystems fill the maps at start-up. Afterwards the list methods copy out sorted
 * vectors, and the create methods look a name up and hand the delegate to the stored factory.
 * Descriptions and factories live in separate maps, so a kind can be listed without being
 * makeable. The file also draws the sine glyph that several toolbar items share.
 */
#include "shell/InstrumentRegistry.h"

#include "platform/log/Log.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <utility>

namespace koru {

InstrumentRegistry& InstrumentRegistry::shared() {
    // Allocated on the first call and never deleted, so the reference stays usable through program
    // exit. The registry's maps themselves take no lock.
    static auto* registry = new InstrumentRegistry;
    return *registry;
}

void InstrumentRegistry::registerInstrument(const QString& typeName, CreateNew createNew,
                                            CreateFromDictionary createFromDictionary) {
    // operator[] inserts or overwrites, which is how a second registration of the same name
    // replaces the first.
    mFactories[typeName] = Factories{std::move(createNew), std::move(createFromDictionary)};
}

void InstrumentRegistry::registerWindowCommand(const QString& title, std::function<void()> show) {
    // A linear search by title keeps the vector in registration order: a repeated title swaps its
    // action in place rather than moving to the end.
    for (WindowCommand& command : mWindowCommands) {
        if (command.title == title) {
            command.show = std::move(show);
            return;
        }
    }
    mWindowCommands.push_back({title, std::move(show)});
}

void InstrumentRegistry::describeInstrument(Description description) {
    // Copies the name before the description is moved, so the key does not depend on the
    // moved-from object.
    const QString typeName = description.typeName;
    mDescriptions[typeName] = std::move(description);
}

std::vector<InstrumentRegistry::Description> InstrumentRegistry::menuKinds() const {
    std::vector<Description> kinds;
    for (const auto& [name, description] : mDescriptions)
        kinds.push_back(description);
    // The input comes in the map's ascending type-name order, and the stable sort keeps it for
    // equal positions. For example, {B:1, A:1, C:0} comes out as C, A, B.
    std::stable_sort(kinds.begin(), kinds.end(), [](const Description& a, const Description& b) {
        return a.menuPosition < b.menuPosition;
    });
    return kinds;
}

std::vector<InstrumentRegistry::Description> InstrumentRegistry::toolbarKinds() const {
    std::vector<Description> kinds;
    // Kinds with an empty toolbar identifier are left out before sorting, so the result can be
    // shorter than menuKinds().
    for (const auto& [name, description] : mDescriptions)
        if (!description.toolbarIdentifier.isEmpty())
            kinds.push_back(description);
    std::stable_sort(kinds.begin(), kinds.end(), [](const Description& a, const Description& b) {
        return a.toolbarPosition < b.toolbarPosition;
    });
    return kinds;
}

bool InstrumentRegistry::contains(const QString& typeName) const {
    return mFactories.count(typeName) > 0;
}

QStringList InstrumentRegistry::typeNames() const {
    QStringList names;
    // Names come out in the map's sorted order, not in registration order.
    for (const auto& [name, factories] : mFactories)
        names << name;
    return names;
}

InstrumentRegistry::Instrument
InstrumentRegistry::createNew(const QString& typeName,
                              KOInstrumentControllerDelegate* delegate) const {
    const auto found = mFactories.find(typeName);
    if (found == mFactories.end()) {
        koru::log::warn("no instrument of the kind {}", typeName.toStdString());
        return nullptr;
    }
    return found->second.createNew(delegate);
}

InstrumentRegistry::Instrument
InstrumentRegistry::createFromDictionary(const QVariantMap& dictionary,
                                         KOInstrumentControllerDelegate* delegate) const {
    const QVariant type = dictionary.value(QString::fromLatin1(KOInstrumentController::kTypeKey));
    // Only a value stored as a string counts. A missing key or a non-string value both become an
    // empty name, which then takes the unknown-kind path below.
    const QString typeName = type.typeId() == QMetaType::QString ? type.toString() : QString();
    const auto found = mFactories.find(typeName);
    if (found == mFactories.end()) {
        // Until every instrument kind is built, a session may name one this program lacks.
        koru::log::warn("instrument of unknown kind \"{}\" skipped", typeName.toStdString());
        return nullptr;
    }
    return found->second.createFromDictionary(dictionary, delegate);
}

// Samples one point per pixel column from x = 3 to x = 29 and joins them into a polyline; the
// phase runs from 0 to 2π·cycles across those 26 pixels. With cycles = 1 the wave starts and ends
// on the middle line (y = 16) and reaches y = 16 − amplitude near x = 9.5, which is upward on
// screen because y grows downward.
void drawToolbarWave(QPainter& painter, double cycles, double amplitude) {
    constexpr int kLeft = 3;
    constexpr int kRight = InstrumentRegistry::kToolbarGlyphSize - 3;
    constexpr double kMiddle = InstrumentRegistry::kToolbarGlyphSize / 2.0;
    QPainterPath path;
    for (int x = kLeft; x <= kRight; ++x) {
        const double y =
            kMiddle - amplitude * std::sin(2.0 * M_PI * cycles * (x - kLeft) / (kRight - kLeft));
        if (x == kLeft)
            path.moveTo(x, y);
        else
            path.lineTo(x, y);
    }
    painter.drawPath(path);
}

} // namespace koru
