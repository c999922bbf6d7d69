/*
 * Tests Workspaces, which keeps named copies of the session's open instruments in the session's
 * workspace list, each with a shortcut key, modifiers and key code. It works over an AppWorld's
 * session: capturing stores the current session and makes it current, and restoring closes the
 * open instruments and loads a stored one. A recall can leave the live state in a shadow
 * workspace, reached through the tag kShadowWorkspaceTag. The tests cover capture, reading stored
 * key codes, and file round trips under two locales. They also cover recall and shadow, sticky
 * instruments, update before recall, stale tags, failed loads, index upkeep on deletion, and the
 * menu built from the list.
 */
#include "AppWorld.h"
#include "support/LogCapture.h"

#include "shell/Workspaces.h"
#include "support/TestSupport.h"

#include <QMainWindow>

#include <gtest/gtest.h>

#include <optional>

namespace {

using koru::Session;
using koru::Workspaces;
using koru::test::AppWorld;

constexpr std::int32_t kShadow = Session::kShadowWorkspaceTag;

class WorkspacesTest : public ::testing::Test {
protected:
    // Captures the instruments named as a workspace, then closes them again.
    void capture(const QString& name, const QStringList& instruments) {
        for (const QString& instrument : instruments)
            world.add(instrument);
        workspaces.captureWorkspace(name, QString(), 0, -1);
        closeAll();
    }
    void closeAll() {
        world.instruments.closeInstrumentsForWorkspaceRecall();
        AppWorld::deleteClosed();
    }
    QStringList names() const {
        QStringList list;
        for (const QVariant& w : world.session.workspaces())
            list << w.toMap().value(Workspaces::kNameKey).toString();
        return list;
    }
    // Reads names from the stored session's active instruments rather than from open windows, so
    // it shows what a workspace holds.
    QStringList instrumentsIn(qint64 index) const {
        QStringList list;
        const QVariantMap session =
            workspaces.workspaceDictionaryAtIndex(index).value(Workspaces::kSessionKey).toMap();
        for (const QVariant& entry : session.value(Session::kActiveInstrumentsKey).toList())
            list << entry.toMap().value("InstrumentController.Name").toString();
        return list;
    }

    AppWorld world;
    // Built after world because it works on world.session.
    Workspaces workspaces{world.session};
};

TEST_F(WorkspacesTest, CaptureStoresTheCurrentSessionAndMakesItCurrent) {
    world.add("Meter");
    // Each capture makes itself current, so after two captures index 1 is current.
    workspaces.captureWorkspace("Mix", "1", quint64(Qt::ControlModifier | Qt::ShiftModifier), 10);
    workspaces.captureWorkspace(QString(), QString(), 0, -1);
    EXPECT_EQ(workspaces.numberOfWorkspaces(), 2);
    EXPECT_EQ(world.session.currentWorkspace(), 1);

    const QVariantMap first = workspaces.workspaceDictionaryAtIndex(0);
    EXPECT_EQ(first.value(Workspaces::kNameKey), "Mix");
    EXPECT_EQ(first.value(Workspaces::kKeyKey), "1");
    EXPECT_EQ(first.value(Workspaces::kModifierKey).toULongLong(),
              quint64(Qt::ControlModifier | Qt::ShiftModifier));
    EXPECT_EQ(Workspaces::keyCodeOf(first), 10);
    const QVariantMap session = first.value(Workspaces::kSessionKey).toMap();
    // The stored session leaves out the workspace list, so workspaces do not nest.
    EXPECT_FALSE(session.contains(Session::kWorkspacesKey));
    EXPECT_EQ(session.value(Session::kActiveInstrumentsKey).toList().size(), 1);

    const QVariantMap second = workspaces.workspaceDictionaryAtIndex(1);
    EXPECT_EQ(second.value(Workspaces::kNameKey).toString(), "");
    // An unnamed capture stores an empty string, not a null one.
    EXPECT_FALSE(second.value(Workspaces::kNameKey).toString().isNull());
    EXPECT_EQ(second.value(Workspaces::kKeyKey).toString(), "");
    // A key code of -1 is stored with all 64 bits set and read back by keyCodeOf as -1.
    EXPECT_EQ(second.value(Workspaces::kKeyCodeKey).toULongLong(), ~0ULL);
    EXPECT_EQ(Workspaces::keyCodeOf(second), -1);
    // Capturing alone does not create a shadow.
    EXPECT_FALSE(world.session.shadowWorkspace());
    // An index past the end throws instead of returning an empty map.
    EXPECT_THROW(workspaces.workspaceDictionaryAtIndex(2), std::out_of_range);
}

TEST(WorkspaceKeyCode, ReadsTheLowThirtyTwoBitsOfWhateverIsStored) {
    const struct {
        QVariant stored;
        std::int32_t expected;
    } cases[] = {
        {QVariant::fromValue<quint64>(~0ULL), -1},
        {QVariant::fromValue<qint64>(-1), -1},
        {QVariant::fromValue<qint64>(0xFFFFFFFFLL), -1},
        {QVariant::fromValue<qint64>(49), 49},
        {QVariant(), -1},
        {QVariant("12"), -1},
    };
    // Worked cases: ~0ULL, signed -1 and 0xFFFFFFFF all have their low 32 bits set and give -1,
    // while 49 gives 49. A missing value and the string "12" both give -1.
    for (const auto& c : cases)
        EXPECT_EQ(Workspaces::keyCodeOf({{Workspaces::kKeyCodeKey, c.stored}}), c.expected)
            << c.stored.toString().toStdString();
    // storedKeyCode is the reverse mapping: -1 becomes all 64 bits set.
    EXPECT_EQ(Workspaces::storedKeyCode(-1).toULongLong(), ~0ULL);
}

// Workspaces through a session file and back, under C and a decimal-comma locale.
class WorkspaceFiles : public WorkspacesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WorkspaceFiles, ComeBackFromTheFileWithTheirShortcuts) {
    koru::test::ScopedLocale locale(GetParam());
    if (!locale.active())
        GTEST_SKIP() << GetParam() << " is not installed";
    // The offset 0.1 checks that a fractional number survives writing and reading under a
    // decimal-comma locale.
    world.add("Meter")->offset = 0.1;
    workspaces.captureWorkspace("Keys", "1", quint64(Qt::ControlModifier), 18);
    workspaces.captureWorkspace("No key", "", 0, -1);
    const QString path = koru::test::testRoot() + "/ws-" + GetParam() + ".kosession";
    ASSERT_TRUE(world.session.saveCurrentSessionToFile(path));

    AppWorld other;
    Workspaces again(other.session);
    const auto read = Session::readSessionFile(path);
    ASSERT_TRUE(read.dictionary) << read.error.toStdString();
    other.session.loadSessionFromDictionary(read.dictionary, true);
    ASSERT_EQ(again.numberOfWorkspaces(), 2);
    EXPECT_EQ(other.session.currentWorkspace(), 1);
    EXPECT_EQ(Workspaces::keyCodeOf(again.workspaceDictionaryAtIndex(0)), 18);
    EXPECT_EQ(Workspaces::keyCodeOf(again.workspaceDictionaryAtIndex(1)), -1);
    // The whole first workspace must come back equal after the file round trip.
    EXPECT_EQ(again.workspaceDictionaryAtIndex(0), workspaces.workspaceDictionaryAtIndex(0));

    // Recalling the file's workspace gives the instrument back with its own number.
    other.instruments.closeInstrumentsForWorkspaceRecall();
    again.restoreWorkspace(0, false);
    ASSERT_EQ(other.openNames(), QStringList{"Meter"});
    // The offset is compared exactly, so the file must keep the value without loss in both
    // locales.
    EXPECT_EQ(static_cast<KOTestMeterController&>(*other.instruments.instrumentAtIndex(0)).offset,
              0.1);
}

INSTANTIATE_TEST_SUITE_P(Locales, WorkspaceFiles, ::testing::Values("C", "de_DE.UTF-8"),
                         [](const auto& info) {
                             // Test names allow only letters, digits and underscores, so the
                             // locale name is shortened.
                             return std::string(info.param[0] == 'C' ? "C" : "de_DE");
                         });

TEST_F(WorkspacesTest, RecallAndShadowGoBackAndForthWithoutTouchingTheAudioSettings) {
    capture("A", {"a1", "a2"});
    // "live" belongs to no workspace and must reappear only through the shadow.
    world.add("live");
    // Events are cleared so only events from the recalls are counted.
    world.events.clear();

    workspaces.restoreWorkspace(0, false);
    EXPECT_EQ(world.openNames(), QStringList({"a1", "a2"}));
    EXPECT_EQ(world.session.currentWorkspace(), 0);
    EXPECT_EQ(names(), QStringList{"A"});
    // Recalling A leaves the live state in the shadow.
    ASSERT_TRUE(world.session.shadowWorkspace());
    EXPECT_FALSE(world.loadedAudioSettings);

    // Both rounds must give back "live": restoring the shadow while it is already current must not
    // overwrite it.
    for (int round = 0; round < 2; ++round) {
        workspaces.restoreWorkspace(kShadow, false);
        AppWorld::deleteClosed();
        EXPECT_EQ(world.openNames(), QStringList{"live"}) << round;
        EXPECT_EQ(world.session.currentWorkspace(), kShadow);
        EXPECT_TRUE(world.session.shadowWorkspace());
        EXPECT_EQ(names(), QStringList{"A"});
    }
    EXPECT_FALSE(world.events.contains("loadAudioSettings"));
    // One recall of A plus two of the shadow make three recalls, and none of them loads audio
    // settings.
    EXPECT_EQ(world.events.count("loadAudioSettings(none)"), 3);
}

TEST_F(WorkspacesTest, AStickyInstrumentStaysAndIsNotOpenedTwice) {
    // The sticky instrument stays open through the recall. Its stored copy is not opened again, so
    // the same object stays at index 0.
    auto* sticky = world.add("sticky", true);
    world.add("plain");
    workspaces.captureWorkspace("Both", QString(), 0, -1);
    workspaces.restoreWorkspace(0, false);
    AppWorld::deleteClosed();
    EXPECT_EQ(world.openNames(), QStringList({"sticky", "plain"}));
    EXPECT_EQ(world.instruments.instrumentAtIndex(0), sticky);
}

TEST_F(WorkspacesTest, UpdateBeforeRecallKeepsTheLiveStateOtherwiseItGoesToTheShadow) {
    capture("A", {"a"});
    capture("B", {"b"});
    workspaces.restoreWorkspace(0, false);
    world.add("added to A");

    // On: recalling the current one restores it; the live state goes to the shadow, not into A.
    workspaces.restoreWorkspace(0, true);
    AppWorld::deleteClosed();
    EXPECT_EQ(world.openNames(), QStringList{"a"});
    EXPECT_EQ(instrumentsIn(0), QStringList{"a"});
    EXPECT_EQ(world.session.currentWorkspace(), 0);
    // The shadow now holds "a" and "added to A", and restoring it brings both back.
    workspaces.restoreWorkspace(kShadow, true);
    AppWorld::deleteClosed();
    EXPECT_EQ(world.openNames(), QStringList({"a", "added to A"}));
    workspaces.restoreWorkspace(0, true);
    AppWorld::deleteClosed();
    world.add("added to A");
    // On: recalling another stores the live state into A first.
    workspaces.restoreWorkspace(1, true);
    AppWorld::deleteClosed();
    EXPECT_EQ(instrumentsIn(0), QStringList({"a", "added to A"}));
    EXPECT_EQ(world.openNames(), QStringList{"b"});

    // Off: the same recall reloads B and what was added goes to the shadow only.
    world.add("added to B");
    // With update off, B is reloaded as stored and "added to B" is kept in the shadow only.
    workspaces.restoreWorkspace(1, false);
    AppWorld::deleteClosed();
    EXPECT_EQ(world.openNames(), QStringList{"b"});
    EXPECT_EQ(instrumentsIn(1), QStringList{"b"});
    workspaces.restoreWorkspace(kShadow, false);
    AppWorld::deleteClosed();
    EXPECT_EQ(world.openNames(), QStringList({"b", "added to B"}));
}

TEST_F(WorkspacesTest, StaleTagsLeaveNoWorkspaceCurrentAndKeepTheList) {
    capture("A", {"a"});
    // Tags tried: 5 past the end, -1, and the shadow tag. Each must leave no workspace current and
    // the list unchanged.
    for (const std::int32_t tag : {5, -1, kShadow}) {
        world.add("live");
        workspaces.restoreWorkspace(tag, false);
        EXPECT_EQ(world.session.currentWorkspace(), -1) << tag;
        EXPECT_EQ(names(), QStringList{"A"}) << tag;
        closeAll();
    }
    world.session.setCurrentWorkspace(kShadow);
    // With the shadow current, an update writes into no list entry and leaves no workspace
    // current.
    workspaces.updateCurrentWorkspace();
    EXPECT_EQ(world.session.currentWorkspace(), -1);
}

TEST_F(WorkspacesTest, AFailureWhileLoadingKeepsEveryWorkspace) {
    capture("A", {"a"});
    capture("B", {"b"});
    // The world's reload is made to throw. The recall logs "not recalled" once, leaves no
    // workspace current and keeps both workspaces.
    world.throwWhileReloading = true;
    koru::test::LogCapture log;
    workspaces.restoreWorkspace(1, false);
    EXPECT_EQ(world.session.currentWorkspace(), -1);
    EXPECT_EQ(names(), QStringList({"A", "B"}));
    EXPECT_EQ(log.count("not recalled"), 1);
}

// Deleting a workspace keeps the current index on the same workspace, so an update never
// overwrites another one.
TEST_F(WorkspacesTest, DeletingKeepsTheCurrentIndexOnItsWorkspace) {
    // Worked cases with three workspaces. With current 2, deleting 0 or 1 moves it to 1, and
    // deleting 2 gives -1. Deleting after the current one leaves it alone. Index 7 is outside the
    // list and changes nothing. Both -1 and the shadow tag stay as they are.
    const struct {
        std::int32_t current;
        qint64 deleted;
        std::int32_t expected;
    } cases[] = {
        {2, 0, 1}, {2, 1, 1}, {2, 2, -1}, {0, 2, 0}, {1, 7, 1}, {-1, 0, -1}, {kShadow, 0, kShadow},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh world so deletions do not add up.
        AppWorld local;
        Workspaces list(local.session);
        for (const char* name : {"A", "B", "C"})
            list.captureWorkspace(name, QString(), 0, -1);
        local.session.setCurrentWorkspace(c.current);
        list.setWorkspace(std::nullopt, c.deleted);
        EXPECT_EQ(local.session.currentWorkspace(), c.expected)
            << c.current << " deleting " << c.deleted;
    }

    capture("A", {"a"});
    capture("B", {"b"});
    capture("C", {"c"});
    workspaces.restoreWorkspace(2, false);
    // Deleting A while C is current moves the index to 1, so the update below writes "more" into C
    // and not into B.
    workspaces.setWorkspace(std::nullopt, 0);
    world.add("more");
    workspaces.updateCurrentWorkspace();
    EXPECT_EQ(instrumentsIn(0), QStringList{"b"});
    EXPECT_EQ(instrumentsIn(1), QStringList({"c", "more"}));

    // Replacing keeps the index; an index outside the list is ignored.
    QVariantMap renamed = workspaces.workspaceDictionaryAtIndex(1);
    renamed[Workspaces::kNameKey] = "C2";
    workspaces.setWorkspace(renamed, 1);
    // Index 9 is outside the list, so this replacement is ignored.
    workspaces.setWorkspace(renamed, 9);
    EXPECT_EQ(names(), QStringList({"B", "C2"}));
    EXPECT_EQ(world.session.currentWorkspace(), 1);
}

// A comparable copy of a menu item without its key, modifiers and tag, which are checked
// separately below.
struct MenuLine {
    Workspaces::MenuAction action;
    QString title;
    bool enabled;
    bool checked;
    bool operator==(const MenuLine&) const = default;
};

std::vector<MenuLine> linesOf(const Workspaces& workspaces) {
    std::vector<MenuLine> lines;
    for (const auto& item : workspaces.menuItems())
        lines.push_back({item.action, item.title, item.enabled, item.checked});
    return lines;
}

TEST_F(WorkspacesTest, MenuOffersWhatTheListAndTheCurrentIndexAllow) {
    using A = Workspaces::MenuAction;
    const MenuLine capture{A::Capture, "Capture Workspace", true, false};
    // A separator has no action and an empty title.
    const MenuLine separator{A::None, "", true, false};
    const MenuLine edit{A::Edit, "Edit Workspaces\u2026", true, false};

    workspaces.captureWorkspace("Mix", "1", quint64(Qt::ControlModifier), 10);
    workspaces.captureWorkspace("Rec", "", 0, -1);
    workspaces.restoreWorkspace(0, false);
    // After recalling Mix, the update line names it and Mix is checked. A shadow entry follows a
    // separator because the recall created a shadow.
    EXPECT_EQ(linesOf(workspaces),
              (std::vector<MenuLine>{capture,
                                     separator,
                                     edit,
                                     {A::Update, "Update Workspace \"Mix\"", true, false},
                                     separator,
                                     {A::Restore, "Mix", true, true},
                                     {A::Restore, "Rec", true, false},
                                     separator,
                                     {A::Restore, "Shadow Workspace", true, false}}));
    const auto items = workspaces.menuItems();
    // items[5] is the Mix line, which carries its shortcut key and modifiers.
    EXPECT_EQ(items[5].key, "1");
    EXPECT_EQ(items[5].modifiers, quint64(Qt::ControlModifier));
    EXPECT_EQ(items[6].key, "");
    // The shadow line restores through the shadow tag.
    EXPECT_EQ(items[8].tag, kShadow);

    // A session saved while the shadow was current: nothing checked, no update, no shadow.
    AppWorld other;
    Workspaces loaded(other.session);
    QVariantMap file = world.session.dictionaryRepresentationOfSessionWithWorkspace();
    file[Session::kCurrentWorkspaceKey] = kShadow;
    other.session.loadSessionFromDictionary(file, true);
    // With the shadow current in the loaded file, the update line takes a generic title and is
    // disabled.
    EXPECT_EQ(linesOf(loaded),
              (std::vector<MenuLine>{capture,
                                     separator,
                                     edit,
                                     {A::Update, "Update Current Workspace", false, false},
                                     separator,
                                     {A::Restore, "Mix", true, false},
                                     {A::Restore, "Rec", true, false}}));

    // Deleting every workspace leaves capture alone, shadow or not.
    workspaces.setWorkspace(std::nullopt, 1);
    // Deleting index 1 before index 0 keeps the second index valid.
    workspaces.setWorkspace(std::nullopt, 0);
    EXPECT_TRUE(world.session.shadowWorkspace());
    // Even with a shadow present, an empty list leaves only the capture line.
    EXPECT_EQ(linesOf(workspaces), std::vector<MenuLine>{capture});
}

} // namespace
