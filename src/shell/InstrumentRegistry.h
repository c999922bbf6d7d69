#pragma once

#include "framework/KOInstrumentController.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class KOInstrumentControllerDelegate;
class QPainter;

namespace koru {

// Instrument kinds by the name they write under "KOType": how to make a new one and how to
// restore one from its dictionary, and how the program offers it (its title in the add menu and
// its main-toolbar item). Each instrument subsystem registers and describes its kinds at start-up;
// the application controller creates, restores and lists them through the shared registry, so a
// new kind touches only its own folder. Main thread only.
class InstrumentRegistry {
public:
    // How a kind is offered to the user. The positions order the add menu and the toolbar's
    // instrument items: both orders are part of what users know and keep in stored toolbars.
    struct Description {
        QString typeName;
        QString title;
        int menuPosition = 0;
        // The toolbar item's identifier, which stored toolbar arrangements name; empty for a
        // kind with no toolbar item.
        QString toolbarIdentifier;
        int toolbarPosition = 0;
        // Draws the item's glyph on a kToolbarGlyphSize square, the pen set in the toolbar's ink.
        std::function<void(QPainter&)> drawToolbarGlyph;
    };
    static constexpr int kToolbarGlyphSize = 32;

    using Instrument = std::unique_ptr<KOInstrumentController>;
    using CreateNew = std::function<Instrument(KOInstrumentControllerDelegate*)>;
    using CreateFromDictionary =
        std::function<Instrument(const QVariantMap&, KOInstrumentControllerDelegate*)>;

    // The program's registry; never destroyed.
    static InstrumentRegistry& shared();

    // A second registration of a name replaces the first.
    void registerInstrument(const QString& typeName, CreateNew createNew,
                            CreateFromDictionary createFromDictionary);
    // A kind made by KOInstrumentController::create from its default constructor, with the
    // delegate set once the instrument is built.
    template <typename T> void registerInstrument(const QString& typeName, const QString& nibName);

    bool contains(const QString& typeName) const;
    QStringList typeNames() const;

    // A second description of a type replaces the first. A kind may be described without being
    // registered (a test's world, a kind this build lacks): it is listed, but cannot be made.
    void describeInstrument(Description description);
    // The described kinds in add-menu order.
    std::vector<Description> menuKinds() const;
    // The described kinds with a toolbar item, in the toolbar's order.
    std::vector<Description> toolbarKinds() const;

    // None for a name nobody registered.
    Instrument createNew(const QString& typeName, KOInstrumentControllerDelegate* delegate) const;
    // Reads "KOType"; a missing or unknown kind is logged and gives none. A failure of the
    // instrument itself reaches the caller.
    Instrument createFromDictionary(const QVariantMap& dictionary,
                                    KOInstrumentControllerDelegate* delegate) const;

    // A window a subsystem offers in the application's Window menu (the SPL logs), by its title;
    // a second registration of a title replaces the first. Listed in registration order.
    struct WindowCommand {
        QString title;
        std::function<void()> show;
    };
    void registerWindowCommand(const QString& title, std::function<void()> show);
    const std::vector<WindowCommand>& windowCommands() const { return mWindowCommands; }

private:
    struct Factories {
        CreateNew createNew;
        CreateFromDictionary createFromDictionary;
    };
    std::map<QString, Factories> mFactories;
    std::map<QString, Description> mDescriptions;
    std::vector<WindowCommand> mWindowCommands;
};

// A sine across a toolbar glyph, left to right, about its middle line; glyphs of several kinds
// draw one.
void drawToolbarWave(QPainter& painter, double cycles, double amplitude);

template <typename T>
void InstrumentRegistry::registerInstrument(const QString& typeName, const QString& nibName) {
    registerInstrument(
        typeName,
        [nibName](KOInstrumentControllerDelegate* delegate) -> Instrument {
            auto instrument = KOInstrumentController::create<T>(nibName, nullptr);
            instrument->setDelegate(delegate);
            return instrument;
        },
        [nibName](const QVariantMap& dictionary,
                  KOInstrumentControllerDelegate* delegate) -> Instrument {
            auto instrument = KOInstrumentController::create<T>(nibName, &dictionary);
            instrument->setDelegate(delegate);
            return instrument;
        });
}

} // namespace koru
