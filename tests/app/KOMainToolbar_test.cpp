/*
 * Tests the main toolbar on its own and on the running application's main window. The ToolbarTest
 * fixture builds a toolbar from an Actions bundle whose callbacks record into fixture fields;
 * offersInstrument answers from the missing list. The toolbar stores its arrangement in a fresh
 * defaults file. The stand-alone tests check the default arrangement and style, what clicking each
 * item does, and how an arrangement made in KOToolbarCustomizationDialog is written, read back on
 * the next start, and cleaned when stored damaged. The MainWindowToolbar tests start a whole
 * application through AudioSettingsApp and check that toolbar items, the add-instrument menu and
 * the audio-settings pop-up act on one instrument list.
 */
#include "AppWorld.h"
#include "AudioSettingsWindowTestSupport.h"

#include "app/ui/KOMainToolbar.h"
#include "app/ui/KOToolbarCustomizationDialog.h"
#include "zotools/ui/ZOAudioDeviceMenu.h"

#include <QAction>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

using koru::platform::UserDefaults;

// The arrangement a fresh installation shows. It serves as the expected value in several tests and
// as the dialog's default set.
QStringList defaultItems() {
    return {"Add Instrument", KOMainToolbar::kFlexibleSpaceItem, "Audio Settings",
            KOMainToolbar::kCustomizeItem};
}

// The toolbar alone with the program's instrument items, its actions recorded.
class ToolbarTest : public ::testing::Test {
protected:
    // The registry is filled before any toolbar exists, because make() copies its toolbar kinds.
    ToolbarTest() { koru::test::describeProgramInstruments(kinds); }

    // Each call builds a new toolbar over the same defaults file, which is how the tests model the
    // next start. The callbacks capture this, so a toolbar must not outlive the fixture.
    std::unique_ptr<KOMainToolbar> make() {
        KOMainToolbar::Actions actions;
        actions.instrumentItems = kinds.toolbarKinds();
        actions.addInstrument = [this](const QString& type) { added << type; };
        // A type listed in missing is reported as not offered; EachItemDoesWhatItsTitleSays
        // expects such an item to be shown disabled.
        actions.offersInstrument = [this](const QString& type) { return !missing.contains(type); };
        actions.showAudioSettingsWindow = [this] { ++settingsShown; };
        // Both menus are fixture members, and the tests compare the tool buttons' menus against
        // these addresses.
        actions.addInstrumentMenu = &addMenu;
        actions.audioSettingsMenu = &audioMenu;
        auto toolbar = std::make_unique<KOMainToolbar>(std::move(actions), defaults);
        // The toolbar is shown so its items have button widgets that QTest can click.
        toolbar->show();
        return toolbar;
    }
    // An ASSERT inside a void helper returns from the helper only. A missing item or button
    // records a failure and skips the click, and the calling test goes on.
    static void click(KOMainToolbar& toolbar, const QString& identifier) {
        QAction* item = toolbar.itemWithIdentifier(identifier);
        ASSERT_NE(item, nullptr) << identifier.toStdString();
        QWidget* button = toolbar.widgetForAction(item);
        ASSERT_NE(button, nullptr) << identifier.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }

    koru::InstrumentRegistry kinds;
    UserDefaults defaults{koru::test::freshDefaultsPath("toolbar")};
    QMenu addMenu{QStringLiteral("Instruments")};
    QMenu audioMenu{QStringLiteral("Audio Settings")};
    QStringList added;
    QStringList missing;
    int settingsShown = 0;
};

TEST_F(ToolbarTest, AFreshInstallationShowsTheDefaultItemsSmallAndWithoutLabels) {
    // This entry is added to the menu before the toolbar is built, so the pop-up is checked
    // against the application's filled menu.
    addMenu.addAction(QStringLiteral("Spectrum Analyser"));
    auto toolbar = make();
    EXPECT_EQ(toolbar->objectName(), QStringLiteral("mainWindowToolbar"));
    EXPECT_EQ(toolbar->itemIdentifiers(), defaultItems());
    EXPECT_EQ(toolbar->toolButtonStyle(), Qt::ToolButtonIconOnly);
    // The count of 15 pins the whole allowed set for the kinds the fixture described.
    EXPECT_EQ(toolbar->allowedItemIdentifiers().size(), 15);
    EXPECT_FALSE(toolbar->allowedItemIdentifiers().contains("SPL Meter"));

    // The two pop-ups carry the application's menus.
    auto* add = qobject_cast<QToolButton*>(
        toolbar->widgetForAction(toolbar->itemWithIdentifier("Add Instrument")));
    ASSERT_NE(add, nullptr);
    // The check compares addresses, so the button must carry the fixture's own menu object.
    EXPECT_EQ(add->menu(), &addMenu);
    EXPECT_FALSE(add->icon().isNull());
    auto* audio = qobject_cast<QToolButton*>(
        toolbar->widgetForAction(toolbar->itemWithIdentifier("Audio Settings")));
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->menu(), &audioMenu);

    // Items are made anew for each request.
    QAction* first = toolbar->itemForItemIdentifier("Analyzer");
    QAction* second = toolbar->itemForItemIdentifier("Analyzer");
    // Two requests for the same identifier must give two distinct QAction objects.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->text(), QStringLiteral("Analyzer"));
    // An identifier the toolbar does not know is a label and nothing else.
    QAction* unknown = toolbar->itemForItemIdentifier("Tea Maker");
    EXPECT_EQ(unknown->text(), QStringLiteral("Tea Maker"));
    EXPECT_FALSE(unknown->isEnabled());
}

TEST_F(ToolbarTest, EachItemDoesWhatItsTitleSays) {
    // Reporting this type as missing is what makes the "Net Send" item disabled further down.
    missing = {"KONetSendController"};
    auto toolbar = make();
    // Every allowed item is placed on the toolbar so each identifier in the cases has a button.
    toolbar->setItemIdentifiers(toolbar->allowedItemIdentifiers());
    struct Case {
        const char* identifier;
        const char* type; // null: not an instrument
    };
    const Case cases[] = {
        {"Analyzer", "KOFFTController"},
        {"Transfer", "KOTransferController"},
        {"Goniometer", "KOGoniometerController"},
        {"Spectral History", "KOSpectralHistoryController"},
        {"Input Meter", "KODeviceInPPMController"},
        {"Recorder", "KORecorderController"},
        {"Level History", "KOLevelHistoryController"},
        {"Oscilloscope", "KOOscilloscopeController"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        added.clear();
        click(*toolbar, c.identifier);
        // One click must call addInstrument exactly once, with the controller type rather than the
        // title; for example, "Input Meter" adds KODeviceInPPMController.
        EXPECT_EQ(added, QStringList({c.type}));
        EXPECT_FALSE(toolbar->itemWithIdentifier(c.identifier)->icon().isNull());
    }
    // A kind this program lacks is shown but cannot be clicked.
    added.clear();
    EXPECT_FALSE(toolbar->itemWithIdentifier("Net Send")->isEnabled());
    // Clicking the disabled button must not reach addInstrument.
    click(*toolbar, "Net Send");
    EXPECT_TRUE(added.isEmpty());

    // This item calls showAudioSettingsWindow, not addInstrument; settingsShown counts those
    // calls.
    click(*toolbar, "Audio Settings Window");
    EXPECT_EQ(settingsShown, 1);
    EXPECT_TRUE(added.isEmpty());
}

// The user's arrangement, made in the dialog, is what the next start shows; a damaged one
// loses only what cannot be shown.
TEST_F(ToolbarTest, TheArrangementMadeInTheDialogIsKeptForTheNextStart) {
    auto toolbar = make();
    // The title function returns the identifier unchanged. Rows are found by the identifier stored
    // under Qt::UserRole, so the tests do not depend on display text.
    KOToolbarCustomizationDialog dialog(toolbar->allowedItemIdentifiers(), defaultItems(),
                                        toolbar->itemIdentifiers(),
                                        [](const QString& id) { return id; });
    // Selects the last row whose identifier matches; with no match the selection is left as it
    // was.
    const auto pick = [&](QListWidget* list, const QString& identifier) {
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->data(Qt::UserRole).toString() == identifier)
                list->setCurrentRow(row);
    };
    // Analyzer after "Add Instrument", twice (kept once), a second flexible space at the end,
    // the customise item removed, then Analyzer moved to the front.
    pick(dialog.chosenList(), "Add Instrument");
    // With "Add Instrument" selected in the chosen list, Analyzer is inserted after it. Pressing
    // add twice must not produce a second copy.
    pick(dialog.allowedList(), "Analyzer");
    QTest::mouseClick(dialog.addButton(), Qt::LeftButton);
    QTest::mouseClick(dialog.addButton(), Qt::LeftButton);
    dialog.chosenList()->setCurrentRow(-1);
    pick(dialog.allowedList(), KOMainToolbar::kFlexibleSpaceItem);
    // Selecting the last chosen row makes the second flexible space go in after it, at the end.
    dialog.chosenList()->setCurrentRow(dialog.chosenList()->count() - 1);
    QTest::mouseClick(dialog.addButton(), Qt::LeftButton);
    pick(dialog.chosenList(), KOMainToolbar::kCustomizeItem);
    QTest::mouseClick(dialog.removeButton(), Qt::LeftButton);
    pick(dialog.chosenList(), "Analyzer");
    QTest::mouseClick(dialog.upButton(), Qt::LeftButton);
    // Pressing up on the first row leaves the order unchanged.
    QTest::mouseClick(dialog.upButton(), Qt::LeftButton); // already first
    const QStringList arranged = {"Analyzer", "Add Instrument", KOMainToolbar::kFlexibleSpaceItem,
                                  "Audio Settings", KOMainToolbar::kFlexibleSpaceItem};
    ASSERT_EQ(dialog.identifiers(), arranged);
    // Giving the arrangement to the toolbar is what writes it to the defaults read back below.
    toolbar->setItemIdentifiers(dialog.identifiers());
    EXPECT_EQ(toolbar->itemIdentifiers(), arranged);

    // The next start reads it from the file.
    toolbar.reset();
    // The toolbar is destroyed and the defaults re-read from the file before a new one is built.
    // The arrangement must therefore be on disk, not only in memory.
    defaults.reload();
    EXPECT_EQ(make()->itemIdentifiers(), arranged);

    // The defaults button resets the dialog's list to the default set it was given; only the
    // dialog is checked here.
    QTest::mouseClick(dialog.defaultsButton(), Qt::LeftButton);
    EXPECT_EQ(dialog.identifiers(), defaultItems());

    struct Case {
        const char* what;
        QVariant stored;
        QStringList shown;
    };
    // Expected outcomes: the unknown "Tea Maker" is dropped and the repeated Analyzer is kept
    // once, while both space items stay. An empty list stays empty rather than falling back. A
    // value that is not a list gives the default items.
    const Case cases[] = {
        {"unknown and repeated items",
         QVariantList{"Analyzer", "Tea Maker", "Analyzer", KOMainToolbar::kSpaceItem,
                      KOMainToolbar::kSpaceItem},
         {"Analyzer", KOMainToolbar::kSpaceItem, KOMainToolbar::kSpaceItem}},
        {"an empty toolbar", QVariantList{}, {}},
        {"not a list", QVariant(QStringLiteral("Analyzer")), defaultItems()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The value is written under the arrangement key, and the new toolbar from make() reads it
        // at construction.
        defaults.setObject(KOMainToolbar::kArrangementKey, c.stored);
        EXPECT_EQ(make()->itemIdentifiers(), c.shown);
    }
}

// In the program: the toolbar stands on the main window, "Analyzer" opens an analyser as the
// menu does, and the audio-settings pop-up carries the device menu and the window.
TEST(MainWindowToolbar, StandsOnTheMainWindowAndActsAsTheMenusDo) {
    koru::platform::DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    koru::test::AudioSettingsApp world(QStringLiteral("toolbar-app"), registry);
    // A test meter is registered under the analyser's type, so both the "Analyzer" item and the
    // "Spectrum Analyser" menu entry have a kind to build.
    world.registry.registerInstrument<KOTestMeterController>(QStringLiteral("KOFFTController"),
                                                             QStringLiteral("test"));
    KOAppController& app = world.start();
    // The settings window is hidden after start, so its visibility below can only come from the
    // pop-up's second action.
    world.app->audioSettingsWindow()->hide();
    KOMainToolbar* toolbar = app.mainToolbar();
    ASSERT_NE(toolbar, nullptr);
    EXPECT_EQ(toolbar->parentWidget(), app.mainWindow());
    EXPECT_EQ(app.mainWindow()->toolBarArea(toolbar), Qt::TopToolBarArea);
    EXPECT_EQ(toolbar->itemIdentifiers(), defaultItems());

    QMenu* audio = app.audioSettingsToolbarMenu();
    auto* devices = dynamic_cast<ZOAudioDeviceMenu*>(audio->actions().value(0)->menu());
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(audio->actions().value(0)->text(), QStringLiteral("Audio Device"));
    // The device submenu must have the virtual world's device checked.
    EXPECT_EQ(devices->checkedDeviceID(), world.device->audioObjectID());
    audio->actions().value(1)->trigger();
    EXPECT_TRUE(app.audioSettingsWindow()->isVisible());

    // With Analyzer as the only item, one click must add exactly one instrument.
    toolbar->setItemIdentifiers({"Analyzer"});
    QTest::mouseClick(toolbar->widgetForAction(toolbar->itemWithIdentifier("Analyzer")),
                      Qt::LeftButton);
    ASSERT_EQ(app.instrumentList().instruments().size(), 1u);
    // Triggering the menu entry adds a second instrument to the same list the toolbar added to.
    for (QAction* item : app.addInstrumentMenu()->actions())
        if (item->text() == QStringLiteral("Spectrum Analyser"))
            item->trigger();
    ASSERT_EQ(app.instrumentList().instruments().size(), 2u);
    const auto& instruments = app.instrumentList().instruments();
    // Both made the same way: shown.
    for (const auto& instrument : instruments)
        EXPECT_TRUE(instrument->instrumentWindow()->isVisible());
    // Closing takes an instrument out of the list.
    std::vector<QMainWindow*> windows;
    for (const auto& instrument : instruments)
        windows.push_back(instrument->instrumentWindow());
    for (QMainWindow* window : windows)
        window->close();
    koru::test::AppWorld::deleteClosed();
}

// With every kind the program has, the add menu lists them under their titles in the menu's
// order, each adding its own kind, and every instrument item of the toolbar can be clicked.
TEST(MainWindowToolbar, EveryKindIsOfferedUnderItsTitleInItsPlace) {
    koru::platform::DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    koru::test::AudioSettingsApp world(QStringLiteral("toolbar-kinds"), registry);
    struct Kind {
        const char* title;
        const char* type;
    };
    // The add menu is expected to list these titles in this order, so the table order is part of
    // the test.
    const Kind kinds[] = {
        {"Spectrum Analyser", "KOFFTController"},
        {"Transfer Function", "KOTransferController"},
        {"Spectral History", "KOSpectralHistoryController"},
        {"Goniometer", "KOGoniometerController"},
        {"Input PPM", "KODeviceInPPMController"},
        {"Recorder", "KORecorderController"},
        {"Level History", "KOLevelHistoryController"},
        {"SPL Meter", "KOSplController"},
        {"Network Send", "KONetSendController"},
        {"Oscilloscope", "KOOscilloscopeController"},
    };
    QStringList titles;
    QStringList made;
    for (const Kind& kind : kinds) {
        const QString type = QString::fromLatin1(kind.type);
        // Each kind gets a factory that records its type in made and builds a test meter, plus a
        // restore function that returns an empty instrument. The registration order is the order
        // the menu is compared against.
        world.registry.registerInstrument(
            type,
            [&made, type](KOInstrumentControllerDelegate* delegate) {
                made << type;
                koru::InstrumentRegistry::Instrument instrument =
                    KOInstrumentController::create<KOTestMeterController>(QStringLiteral("test"),
                                                                          nullptr);
                instrument->setDelegate(delegate);
                return instrument;
            },
            [](const QVariantMap&, KOInstrumentControllerDelegate*) {
                return koru::InstrumentRegistry::Instrument();
            });
        titles << QString::fromLatin1(kind.title);
    }
    KOAppController& app = world.start();
    world.app->audioSettingsWindow()->hide();

    QStringList offered;
    for (const QAction* item : app.addInstrumentMenu()->actions())
        offered << item->text();
    EXPECT_EQ(offered, titles);
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.title);
        made.clear();
        // The action is found by its title's position, which relies on the menu order checked just
        // above.
        app.addInstrumentMenu()->actions().at(titles.indexOf(kind.title))->trigger();
        // Each trigger must call exactly one factory, the one registered for its own type.
        EXPECT_EQ(made, QStringList({QString::fromLatin1(kind.type)}));
    }
    // Ten triggers give ten instruments, one per kind.
    EXPECT_EQ(app.instrumentList().instruments().size(), std::size(kinds));

    KOMainToolbar* toolbar = app.mainToolbar();
    // With every kind registered, every allowed item must be enabled, unlike the fixture test
    // where a missing kind is shown disabled.
    toolbar->setItemIdentifiers(toolbar->allowedItemIdentifiers());
    for (const QString& identifier : toolbar->allowedItemIdentifiers())
        EXPECT_TRUE(toolbar->itemWithIdentifier(identifier)->isEnabled())
            << identifier.toStdString();

    std::vector<QMainWindow*> windows;
    for (const auto& instrument : app.instrumentList().instruments())
        windows.push_back(instrument->instrumentWindow());
    for (QMainWindow* window : windows)
        window->close();
    koru::test::AppWorld::deleteClosed();
}

} // namespace
