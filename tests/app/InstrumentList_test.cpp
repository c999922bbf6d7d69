/*
 * Tests the instrument registry and the instrument list, driven through an AppWorld fixture that
 * records the list's delegate calls as strings in `events`. The registry cases cover creating
 * instruments from a type name or from a saved dictionary. The list cases cover adding, closing
 * into a bounded history, restoring from it, naming SPL meters, looking up by name, closing for a
 * workspace recall and loading a session. Each TEST_F starts from a fresh AppWorld, and
 * `savedMeter` builds the dictionaries that the restore paths read.
 */
#include "AppWorld.h"
#include "shell/Session.h"
#include "support/LogCapture.h"

#include <QMainWindow>
#include <QPointer>

#include <gtest/gtest.h>

namespace {

using koru::InstrumentRegistry;
using koru::test::AppWorld;
using koru::test::LogCapture;

// Builds an instrument's saved form. "test.offset" is read back into the test meter's `offset`
// (2.5 is checked below), and visibility is stored as the integer 1 or 0.
QVariantMap savedMeter(const QString& identifier, const QString& name, const char* type,
                       bool visible = true) {
    return {{"InstrumentController.Identifier", identifier},
            {"KOType", type},
            {"InstrumentController.Name", name},
            {"InstrumentController.WindowVisible", qint64(visible ? 1 : 0)},
            {"test.offset", 2.5}};
}

TEST(InstrumentRegistry, CreatesRegisteredKindsAndSkipsUnknownOnesWithALogLine) {
    InstrumentRegistry registry;
    koru::test::registerTestInstruments(registry);
    // typeNames reports exactly the two registered kinds, in this order.
    EXPECT_EQ(registry.typeNames(), QStringList({"KOSplController", "KOTestMeterController"}));

    auto fresh = registry.createNew("KOTestMeterController", nullptr);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->typeName(), "KOTestMeterController");
    // Only the length of the generated identifier is checked, not its content.
    EXPECT_EQ(fresh->identifier().size(), 36);

    auto restored =
        registry.createFromDictionary(savedMeter("ID-1", "Kept", "KOTestMeterController"), nullptr);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->identifier(), "ID-1");
    EXPECT_EQ(restored->name(), "Kept");
    EXPECT_EQ(static_cast<KOTestMeterController&>(*restored).offset, 2.5);

    LogCapture log;
    // Three kinds that are not registered: an unknown name, a number and a null variant. Each must
    // give no instrument.
    for (const QVariant& kind : {QVariant("KOFFTController"), QVariant(7), QVariant()}) {
        QVariantMap entry = savedMeter("ID-2", "x", "");
        entry["KOType"] = kind;
        EXPECT_FALSE(registry.createFromDictionary(entry, nullptr))
            << kind.toString().toStdString();
    }
    EXPECT_FALSE(registry.createNew("KOFFTController", nullptr));
    // Four failing calls, three from the loop plus createNew, leave exactly three lines containing
    // "unknown kind".
    EXPECT_EQ(log.count("unknown kind"), 3);

    QVariantMap rejecting = savedMeter("ID-3", "x", "KOTestMeterController");
    rejecting.insert("test.rejects", true);
    // A registered kind that rejects its dictionary throws, while an unknown kind only returns
    // null.
    EXPECT_THROW(registry.createFromDictionary(rejecting, nullptr), std::runtime_error);
}

class InstrumentListTest : public ::testing::Test {
protected:
    AppWorld world;
};

TEST_F(InstrumentListTest, AddingAppendsShowsAndReloadsBothTables) {
    auto* first = world.add("One");
    auto* second = world.add("Two");
    EXPECT_EQ(world.openNames(), QStringList({"One", "Two"}));
    EXPECT_TRUE(first->instrumentWindow()->isVisible());
    EXPECT_TRUE(second->instrumentWindow()->isVisible());
    // Each add produces one "show " event followed by one "reloadTables" event, in that order.
    EXPECT_EQ(world.events, QStringList({"show ", "reloadTables", "show ", "reloadTables"}));
    EXPECT_EQ(first->delegate(), &world);
}

TEST_F(InstrumentListTest, ClosingTheCurrentWindowResignsItThenMakesOneHistoryEntry) {
    world.add("One");
    auto* closing = world.add("Two");
    world.add("Three");
    world.setCurrentInstrument(closing);
    QPointer<KOInstrumentController> watch(closing);
    const QString identifier = closing->identifier();
    world.events.clear();

    // Closing the current window resigns it before the tables reload, and adds exactly one history
    // entry.
    closing->instrumentWindow()->close();
    EXPECT_EQ(world.events, QStringList({"resign Two", "reloadTables"}));
    EXPECT_EQ(world.openNames(), QStringList({"One", "Three"}));
    ASSERT_EQ(world.instruments.recentInstruments().size(), 1);
    const QVariantMap entry = world.instruments.recentInstruments()[0].toMap();
    EXPECT_EQ(entry.value("InstrumentController.Identifier"), identifier);
    // Taken while the window still counted as visible.
    EXPECT_EQ(entry.value("InstrumentController.WindowVisible").toLongLong(), 1);
    // The QPointer is null only after AppWorld::deleteClosed has run, so the controller outlives
    // its closed window until then.
    AppWorld::deleteClosed();
    EXPECT_TRUE(watch.isNull());

    // Back from the history with the same identifier, not shown by the list, open table only.
    world.events.clear();
    auto* back = world.instruments.restoreInstrumentFromDictionary(entry);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->identifier(), identifier);
    // A restore reloads only the open table and sends no "show" event, yet the restored window
    // ends up visible.
    EXPECT_EQ(world.events, QStringList({"reloadOpenTable"}));
    EXPECT_TRUE(back->instrumentWindow()->isVisible());
}

// The history is bounded as a session's is read: a close with the history full drops the oldest
// entry, so a session KORU writes never lists more than its next start keeps.
TEST_F(InstrumentListTest, AClosePastTheHistoryBoundDropsTheOldestEntry) {
    const int bound = int(koru::Session::kMaxRecentInstruments);
    for (int i = 0; i < bound; ++i)
        world.instruments.appendRecentInstrument(
            savedMeter(QString::number(i), "H" + QString::number(i), "KOTestMeterController"));
    ASSERT_EQ(world.instruments.recentInstruments().size(), bound);
    world.add("Closed")->instrumentWindow()->close();
    const QStringList names = world.recentNames();
    ASSERT_EQ(names.size(), bound);
    // H0 to H(bound-1) fill the history, so the close drops H0 and appends "Closed", leaving H1
    // first.
    EXPECT_EQ(names.front(), "H1");
    EXPECT_EQ(names.back(), "Closed");
}

TEST_F(InstrumentListTest, RestoringAnUnknownKindCreatesNothingAndStillReloads) {
    LogCapture log;
    EXPECT_FALSE(world.instruments.restoreInstrumentFromDictionary(
        savedMeter("X", "Old", "KOGoniometerController")));
    EXPECT_TRUE(world.openNames().isEmpty());
    // An unknown kind still reloads the open table and logs one line naming that kind.
    EXPECT_EQ(world.events, QStringList({"reloadOpenTable"}));
    EXPECT_EQ(log.count("KOGoniometerController"), 1);
}

// The first number whose exact name is free wins. Case or a trailing space makes a name different,
// so "spl meter 1" leaves 1 free, and gaps are filled before higher numbers.
TEST_F(InstrumentListTest, SplMetersTakeTheFirstFreeNumberComparedExactly) {
    const struct {
        QStringList open;
        const char* expected;
    } cases[] = {
        {{}, "SPL Meter 1"},
        {{"SPL Meter 1", "SPL Meter 3"}, "SPL Meter 2"},
        {{"spl meter 1", "SPL Meter 1 "}, "SPL Meter 1"},
        {{"SPL Meter 2"}, "SPL Meter 1"},
    };
    for (const auto& c : cases) {
        AppWorld local;
        for (const QString& name : c.open)
            local.add(name);
        auto* meter = local.instruments.addSPLMeter();
        ASSERT_TRUE(meter);
        EXPECT_EQ(meter->name(), c.expected) << c.open.join(",").toStdString();
        // The new meter is appended at the end of the list.
        EXPECT_EQ(local.instruments.instruments().back().get(), meter);
    }

    // Every number taken: the last one is used all the same.
    for (int n = 1; n <= 99; ++n)
        world.add(QStringLiteral("SPL Meter %1").arg(n));
    // With numbers 1 to 99 all taken, the name falls back to 99.
    EXPECT_EQ(world.instruments.nextSPLMeterName(), "SPL Meter 99");

    // A restored meter keeps its stored name.
    auto* restored = world.instruments.restoreInstrumentFromDictionary(
        savedMeter("S", "SPL Meter 1", "KOSplController"));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->name(), "SPL Meter 1");
}

TEST_F(InstrumentListTest, NameLookUpFindsTheFirstExactMatch) {
    auto* first = world.add("Twin");
    world.add("Twin");
    world.add("other");
    // Two instruments share "Twin", and the first one added is returned. The look-up is
    // case-sensitive, and nullopt finds nothing.
    EXPECT_EQ(world.instruments.instrumentControllerWithName(QString("Twin")), first);
    EXPECT_EQ(world.instruments.instrumentControllerWithName(QString("twin")), nullptr);
    EXPECT_EQ(world.instruments.instrumentControllerWithName(std::nullopt), nullptr);
}

TEST_F(InstrumentListTest, RecallClosingKeepsStickyAndRefusingInstruments) {
    world.add("Plain");
    world.add("Sticky", true);
    world.add("Refuses")->refusesClose = true;
    world.add("Hidden")->hideInstrument();
    world.instruments.closeInstrumentsForWorkspaceRecall();
    // A sticky instrument (second argument true) and one that refuses to close stay open. The
    // plain and hidden ones go to the history in list order.
    EXPECT_EQ(world.openNames(), QStringList({"Sticky", "Refuses"}));
    EXPECT_EQ(world.recentNames(), QStringList({"Plain", "Hidden"}));
}

// The loader with real instruments: one bad entry or one unknown kind costs only itself.
TEST_F(InstrumentListTest, SessionLoadSkipsEntriesThatCannotBeRestored) {
    QVariantMap rejecting = savedMeter("R", "Rejects", "KOTestMeterController");
    rejecting.insert("test.rejects", true);
    const QVariantMap file{
        {"KORU.ActiveInstruments",
         QVariantList{savedMeter("A", "A", "KOTestMeterController"), rejecting,
                      savedMeter("U", "Unknown", "KONoSuchController"),
                      savedMeter("B", "B", "KOTestMeterController", false)}},
        {"KORU.RecentInstruments", QVariantList{savedMeter("H", "H", "KOTestMeterController")}},
        {"KORU.MainWindow.Visible", true},
        {"KORU.ActiveInstrumentIndex", 1},
    };
    LogCapture log;
    // A rejecting entry is logged as "not restored" and an unknown kind is logged by name. Both
    // are skipped, and A and B still load.
    world.session.loadSessionFromDictionary(file, false);
    EXPECT_EQ(world.openNames(), QStringList({"A", "B"}));
    EXPECT_EQ(world.recentNames(), QStringList({"H"}));
    EXPECT_EQ(log.count("not restored"), 1);
    EXPECT_EQ(log.count("KONoSuchController"), 1);
    // Index 1 is B, whose window was saved hidden: nothing comes to front.
    EXPECT_EQ(world.instruments.currentInstrumentIndex(), 1);
    EXPECT_FALSE(world.events.contains("front B"));

    // A dictionary holding only an index still moves the current instrument, and brings A, whose
    // window is visible, to the front.
    world.session.loadSessionFromDictionary(QVariantMap{{"KORU.ActiveInstrumentIndex", 0}}, false);
    EXPECT_TRUE(world.events.contains("front A"));
}

} // namespace
