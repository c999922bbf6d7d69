/*
 * Tests for the network-send instrument window, driven through its widgets, its menus, its saved
 * dictionary and the process-wide ServiceRegistry. The fixture adds a two-channel virtual input to
 * the program's audio device once per process and registers the net audio instruments in a fresh
 * registry for each test. Senders come either straight from the nib via make() or from a saved
 * dictionary via restore(). The helpers below read the Format submenu and the announced service
 * names. Tests share the audio device and the service registry, so they compare names and ids
 * relative to what is already there rather than assuming a clean start.
 */
#include "app/InstrumentList.h"
#include "app/InstrumentListHost.h"
#include "app/ui/KOInstrumentTables.h"
#include "engine/KOAudioDevice.h"
#include "framework/KOInstrumentControllerDelegate.h"
#include "framework/KOMenuAdditions.h"
#include "netaudio/NetReceiveUnit.h"
#include "netaudio/ServiceRegistry.h"
#include "netaudio/ui/KONetSendController.h"
#include "netaudio/ui/NetAudioInstruments.h"
#include "platform/audio/DeviceRegistry.h"
#include "shell/InstrumentRegistry.h"
#include "shell/ScriptedUiPrompter.h"
#include "support/InstrumentAudioDevices.h"
#include "support/ProgramAudioDevice.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using koru::netaudio::NetStatus;

namespace {

// Ignores every controller callback and reports a fixed 48000 Hz rate and output device 0, so
// controllers can run with no application behind them; the rate matches the virtual input set up
// in SetUp.
class QuietDelegate : public KOInstrumentControllerDelegate {
public:
    void removeInstrument(KOInstrumentController*) override {}
    void instrumentDidHide(KOInstrumentController*) override {}
    void instrumentDidUnhide(KOInstrumentController*) override {}
    void setCurrentInstrument(KOInstrumentController*) override {}
    void instrumentDidResignCurrent(KOInstrumentController*) override {}
    void shouldSetSigGenMuteStatus(bool) override {}
    void instrumentControllerDidChangeName(KOInstrumentController*) override {}
    double audioDeviceSampleRate() override { return 48000.0; }
    std::uint32_t preferredOutputDevice() override { return 0; }
};

// The instrument list's view of the application: windows stay as they are, the tables reload.
class TablesHost : public koru::InstrumentListHost {
public:
    explicit TablesHost(KOInstrumentControllerDelegate& delegate) : mDelegate(delegate) {}
    KOInstrumentControllerDelegate* instrumentDelegate() override { return &mDelegate; }
    void showInstrumentWindow(KOInstrumentController&) override {}
    void resignCurrentInstrument(KOInstrumentController&) override {}
    // Forwards only once the test has wired `tables`: the list is built before the tables exist,
    // so reload requests made in between are dropped.
    void reloadTables() override {
        if (tables)
            tables->reloadTables();
    }
    void reloadOpenInstrumentsTable() override {
        if (tables)
            tables->reloadOpenInstrumentsTable();
    }
    // Not owned; the test points it at a KOInstrumentTables that lives on its stack.
    KOInstrumentTables* tables = nullptr;

private:
    // Held by reference, so the delegate must outlive the host.
    KOInstrumentControllerDelegate& mDelegate;
};

// Looks up the instrument menu's item tagged kFormatMenuTag and returns its submenu. The result is
// null if there is no menu, no such item, or the item has no submenu, so callers check it before
// use.
QMenu* formatSubmenu(KONetSendController& send) {
    QMenu* menu = send.instrumentMenu();
    QAction* item =
        menu ? KOMenuAdditions::itemWithTag(*menu, KONetSendController::kFormatMenuTag) : nullptr;
    return item ? item->menu() : nullptr;
}

// Action texts in menu order, for comparing against the expected list of format names.
QStringList titles(const QMenu& menu) {
    QStringList list;
    for (const QAction* item : menu.actions())
        list << item->text();
    return list;
}

// Tags of the checked actions in menu order; for a menu with one choice checked this is a
// single-element list, which is what the tests compare against.
QList<qint64> checkedTags(const QMenu& menu) {
    QList<qint64> tags;
    for (const QAction* item : menu.actions())
        if (item->isChecked())
            tags << KOMenuItemAdditions::tag(*item);
    return tags;
}

// Names of every service in the process-wide registry, duplicates kept, so a test can count how
// often one name is announced.
std::vector<std::string> announcedNames() {
    std::vector<std::string> names;
    for (const auto& service : koru::netaudio::ServiceRegistry::instance().services())
        names.push_back(service.name);
    return names;
}

class NetSendWindow : public ::testing::Test {
protected:
    // The static lambda runs once per process, so every test shares one started device: a manual
    // virtual input of two silent channels at 48 kHz, selected as the program's audio device. The
    // registration below runs each time because `registry` is a per-test member.
    void SetUp() override {
        static std::uint32_t device = [] {
            koru::platform::VirtualInputConfig config;
            config.name = QStringLiteral("Net Send Pair");
            config.channels = 2;
            config.sampleRate = 48000.0;
            config.channelSignals = {koru::platform::VirtualSignal::silence(),
                                     koru::platform::VirtualSignal::silence()};
            config.manual = true;
            KOAudioDevice& audio = koru::test::programAudioDevice();
            const std::uint32_t id = audio.deviceRegistry().addVirtualInput(config);
            audio.setAudioObjectID(id);
            audio.start();
            return id;
        }();
        (void)device;
        registerNetAudioInstruments(registry, koru::test::installedAudioDevice());
    }
    // Builds through the registry as a session restore would. If the object is not a
    // KONetSendController, `made` still owns it and frees it on return. Otherwise ownership is
    // released from the base pointer only after the cast succeeded and is rewrapped as the derived
    // type, so the object is deleted exactly once.
    std::unique_ptr<KONetSendController> restore(const QVariantMap& dictionary) {
        auto made = registry.createFromDictionary(dictionary, &delegate);
        auto* send = dynamic_cast<KONetSendController*>(made.get());
        EXPECT_NE(send, nullptr);
        if (!send)
            return nullptr;
        made.release();
        return std::unique_ptr<KONetSendController>(send);
    }
    // Creates a sender straight from its nib with no saved settings, bypassing the registry.
    std::unique_ptr<KONetSendController> make() {
        return KOInstrumentController::create<KONetSendController>(KONetSendController::kNibName,
                                                                   nullptr, &delegate);
    }
    // Each controller made here points at this delegate; the tests' controllers are locals, so
    // they are gone before the fixture is destroyed.
    QuietDelegate delegate;
    koru::InstrumentRegistry registry;
};

TEST_F(NetSendWindow, NewSendersAreNumberedInOrderOfCreation) {
    auto a = make();
    auto b = make();
    auto c = make();
    const QString first = a->name();
    ASSERT_TRUE(first.startsWith(QStringLiteral("KORU Net Send "))) << first.toStdString();
    // "KORU Net Send " is 14 characters, so mid(14) is the number. The test reads it rather than
    // assuming 1 because earlier tests may already have made senders; if `a` is number 7, `b` must
    // be 8 and `c` 9.
    const int n = first.mid(14).toInt();
    EXPECT_EQ(b->name(), QStringLiteral("KORU Net Send %1").arg(n + 1));
    EXPECT_EQ(c->name(), QStringLiteral("KORU Net Send %1").arg(n + 2));
    // The service announced on the network carries the same name as the window.
    EXPECT_EQ(a->instrument()->Unit().serviceName(), first.toStdString());
    EXPECT_TRUE(a->canBeClosed());
}

TEST_F(NetSendWindow, RestoredSettingsClampApplyAndSaveBack) {
    const QVariantMap saved = {
        {KOInstrumentController::kTypeKey, QStringLiteral("KONetSendController")},
        {KOInstrumentController::kNameKey, QStringLiteral("Stage left")},
        {KONetSendController::kChannel1Key, qint64(40)},
        {KONetSendController::kChannel2Key, qint64(0)},
        {KONetSendController::kFormatKey, qint64(5)},
        {KONetSendController::kPasswordKey, QStringLiteral("front of house")}};
    auto send = restore(saved);
    ASSERT_TRUE(send);
    EXPECT_EQ(send->name(), QStringLiteral("Stage left"));
    // Channel 40 is clamped to the device's last channel, 1, while channel 0 is in range and kept.
    EXPECT_EQ(send->inChannelA(), 1) << "channel 40 on a two-channel device";
    EXPECT_EQ(send->inChannelB(), 0);
    EXPECT_EQ(send->instrument()->Unit().formatIndex(), 5u);
    EXPECT_EQ(send->instrument()->Unit().password(), "front of house");

    // Saving writes the clamped channel, not the 40 read in, so the second restore below starts
    // from 1.
    const QVariantMap again = send->dictionaryRepresentation();
    EXPECT_EQ(again.value(KONetSendController::kChannel1Key).toLongLong(), 1);
    EXPECT_EQ(again.value(KONetSendController::kChannel2Key).toLongLong(), 0);
    EXPECT_EQ(again.value(KONetSendController::kFormatKey).toLongLong(), 5);
    EXPECT_EQ(again.value(KONetSendController::kPasswordKey).toString(),
              QStringLiteral("front of house"));
    send.reset();
    // The saved form restores to the same settings.
    auto back = restore(again);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->inChannelA(), 1);
    EXPECT_EQ(back->instrument()->Unit().formatIndex(), 5u);
    EXPECT_EQ(back->instrument()->Unit().password(), "front of house");
}

TEST_F(NetSendWindow, StatusShowsTextLightAndButton) {
    auto send = make();
    struct Case {
        int status;
        const char* text;
        const char* colour;
        const char* button;
    };
    // "Connect" only while the sender is off the network.
    const Case cases[] = {{5, "Listening", "#e6c619", "Disconnect"},
                          {4, "Connecting", "#e6c619", "Disconnect"},
                          {3, "Underflow", "#e6c619", "Disconnect"},
                          {2, "Overflow", "#e6c619", "Disconnect"},
                          {0, "Not Connected", "#d83a2e", "Connect"},
                          {1, "Connected", "#2fbf3a", "Disconnect"},
                          {9, "", "#d83a2e", "Connect"}};
    // SCOPED_TRACE tags each failure with the status number being shown.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Status 9 is outside the listed values and falls back to empty text, the red light and
        // "Connect".
        send->showStatus(NetStatus(c.status));
        EXPECT_EQ(send->statusField()->text(), QString::fromLatin1(c.text));
        EXPECT_EQ(send->statusLight()->property("statusColour").toString(),
                  QString::fromLatin1(c.colour));
        EXPECT_EQ(send->connectButton()->text(), QString::fromLatin1(c.button));
    }
    EXPECT_FALSE(send->canBeClosed()) << "once connected the window stays";
    // 0 and 70000 are refused; 70000 is above the 16-bit port range.
    EXPECT_FALSE(send->setPort(0));
    EXPECT_FALSE(send->setPort(70000));
    // The window's pop-up holds the same five formats as the menu, IMA-4 last.
    ASSERT_EQ(send->formatMenu()->count(), 5);
    EXPECT_EQ(send->formatMenu()->itemText(4), QStringLiteral("IMA-4"));
}

// What the user types into the password field is judged as typed: a short one is said so.
TEST_F(NetSendWindow, ThePasswordFieldSaysWhenThePasswordIsShort) {
    auto send = make();
    EXPECT_TRUE(send->passwordHint()->isHidden()) << "no password, nothing to say";
    QTest::keyClicks(send->passwordField(), QStringLiteral("secret"));
    EXPECT_FALSE(send->passwordHint()->isHidden());
    EXPECT_TRUE(send->passwordHint()->text().contains(QStringLiteral("under 12 characters")))
        << send->passwordHint()->text().toStdString();
    // "secret" plus " of twelve" is 16 characters, at least 12, so the hint hides again.
    QTest::keyClicks(send->passwordField(), QStringLiteral(" of twelve"));
    EXPECT_TRUE(send->passwordHint()->isHidden());
    send->passwordField()->clear();
    EXPECT_TRUE(send->passwordHint()->isHidden());
}

// A receiver with the wrong password fails at the sender: the window counts it and names the
// network it came from.
TEST_F(NetSendWindow, TheWindowShowsTriesThatFailedToProveThePassword) {
    auto send = make();
    send->setPassword(QStringLiteral("right"));
    // Waits until the unit is listening on a real port before a receiver can reach it.
    ASSERT_TRUE(koru::test::eventually([&] { return send->instrument()->Unit().port() != 0; }));
    // Called by hand once before any failure, so the field's hidden state is the result of a check
    // and not just its initial state.
    send->showFailedTries();
    EXPECT_TRUE(send->failedTriesField()->isHidden()) << "shown before anyone failed";

    // An in-process receiver dialling the sender over loopback with the wrong password; on timeout
    // its last error is printed.
    koru::netaudio::NetReceiveUnit receiver;
    receiver.setPassword("wrong");
    receiver.connectTo("127.0.0.1", send->instrument()->Unit().port());
    ASSERT_TRUE(koru::test::eventually([&] {
        return receiver.failure() == koru::netaudio::NetFailure::WrongPassword;
    })) << receiver.lastError();
    // The window looks every second; the count may lag the receiver's verdict by a turn.
    ASSERT_TRUE(koru::test::eventually([&] {
        return send->instrument()->Unit().failedTries().inAll == 1 &&
               !send->failedTriesField()->isHidden();
    }));
    const QString text = send->failedTriesField()->text();
    EXPECT_TRUE(
        text.startsWith(QStringLiteral("1 failed password try;\nthe last from 127.0.0.0/24")))
        << text.toStdString();
    // The window makes room for the line rather than cutting it.
    QWidget* window = send->failedTriesField()->window();
    // Showing the window and processing events lets the layout run before the field's size is
    // compared with its size hint.
    window->show();
    QCoreApplication::processEvents();
    EXPECT_GE(send->failedTriesField()->height(), send->failedTriesField()->sizeHint().height());
    EXPECT_GE(send->failedTriesField()->width(), send->failedTriesField()->sizeHint().width());
}

// The button takes a listening sender off the network and offers it again, as it reads.
TEST_F(NetSendWindow, TheButtonTakesAListeningSenderOffAndBack) {
    auto send = make();
    koru::netaudio::NetSendUnit& unit = send->instrument()->Unit();
    // A new sender starts listening and announced under its service name.
    ASSERT_EQ(unit.status(), NetStatus::Listening);
    EXPECT_EQ(send->connectButton()->text(), QStringLiteral("Disconnect"));
    const std::string name = unit.serviceName();
    const auto announced = [&] {
        return koru::netaudio::ServiceRegistry::instance().resolve(name).has_value();
    };
    EXPECT_TRUE(announced());

    // The unit's status, port and announcement change within the click. The button text is polled
    // with eventually because the window learns of the change later.
    send->connectButton()->click();
    EXPECT_EQ(unit.status(), NetStatus::NotConnected);
    EXPECT_EQ(unit.port(), 0);
    EXPECT_FALSE(announced());
    EXPECT_TRUE(koru::test::eventually(
        [&] { return send->connectButton()->text() == QStringLiteral("Connect"); }));

    send->connectButton()->click();
    EXPECT_EQ(unit.status(), NetStatus::Listening);
    EXPECT_NE(unit.port(), 0);
    EXPECT_TRUE(announced());
    EXPECT_TRUE(koru::test::eventually(
        [&] { return send->connectButton()->text() == QStringLiteral("Disconnect"); }));
}

// The port field shows the port the sender listens on from the start, and where it moved to
// when the one asked for was taken.
TEST_F(NetSendWindow, ThePortFieldShowsThePortListenedOn) {
    auto first = make();
    const std::uint16_t port = first->instrument()->Unit().port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(first->portField()->text(), QString::number(port));

    auto second = make();
    second->portField()->setText(QString::number(port)); // taken by the first
    // QLineEdit::setText does not emit editingFinished, so the signal is emitted by hand to make
    // the window apply the typed port.
    emit second->portField()->editingFinished();
    const std::uint16_t moved = second->instrument()->Unit().port();
    EXPECT_NE(moved, 0);
    EXPECT_NE(moved, port);
    // The field is rewritten with the port actually bound, not the one typed.
    EXPECT_EQ(second->portField()->text(), QString::number(moved));

    second->portField()->setText(QStringLiteral("70000")); // refused: the port stays
    emit second->portField()->editingFinished();
    // A refused port leaves both the unit and the field on the previous port.
    EXPECT_EQ(second->instrument()->Unit().port(), moved);
    EXPECT_EQ(second->portField()->text(), QString::number(moved));
}

// A report from the network thread reaches the window on the GUI thread, through its listener.
TEST_F(NetSendWindow, StatusReportsReachTheWindowOnItsThread) {
    auto send = make();
    koru::netaudio::NetStatusListener* listener = send->statusListener();
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(send->statusField()->text(), QStringLiteral("Listening")) << "shown at creation";
    // The report is made on another thread. Even after join, the text is unchanged because
    // delivery is queued to the GUI thread; processEvents below delivers it.
    std::thread network([listener] { listener->report(NetStatus::Overflow); });
    network.join();
    EXPECT_EQ(send->statusField()->text(), QStringLiteral("Listening"));
    QCoreApplication::processEvents();
    EXPECT_EQ(send->statusField()->text(), QStringLiteral("Overflow"));
}

// A rename typed into the instruments table announces the sender under the new name, in this
// process's registry (which receivers merge with what the network announces) as on the network,
// and on the port it had, so a receiver that knew it finds it again.
TEST_F(NetSendWindow, RenamingInTheInstrumentsTableAnnouncesTheNewName) {
    TablesHost host(delegate);
    // The list adds instruments from the same registry; the tables are wired into the host after
    // they are built.
    koru::InstrumentList list(registry, host);
    KOInstrumentTables tables(list, {});
    host.tables = &tables;
    tables.show();
    auto* send = dynamic_cast<KONetSendController*>(
        list.addInstrument(QStringLiteral("KONetSendController")));
    ASSERT_NE(send, nullptr);
    QTableView* table = tables.currentInstrumentsTable();
    // Row 0 is the only open instrument; the Title column holds its editable name.
    const QModelIndex title = table->model()->index(0, KOOpenInstrumentsModel::Title);
    // Selects the title cell, opens its editor, clears it with select-all and Backspace, types and
    // commits with Return. A failed ASSERT here returns only from the lambda, so the case
    // continues and its later checks report the damage.
    const auto rename = [&](const QString& typed) {
        table->setCurrentIndex(title);
        table->edit(title);
        auto* editor = qobject_cast<QLineEdit*>(table->indexWidget(title));
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        QTest::keyClick(editor, Qt::Key_Backspace);
        QTest::keyClicks(editor, typed);
        QTest::keyClick(editor, Qt::Key_Return);
        QCoreApplication::processEvents(); // the delegate commits once the key event is over
    };
    const auto count = [](const std::vector<std::string>& names, const std::string& name) {
        return std::count(names.begin(), names.end(), name);
    };

    struct Case {
        const char* typed;
        const char* name;    // the sender's name afterwards
        bool announcedAgain; // a new announcement, which drops a connected receiver
    };
    // Ordered so each case starts from the name the previous one left: a new name, the same text
    // again, empty text, then a second new name.
    const Case cases[] = {{"Stage left", "Stage left", true},
                          {"Stage left", "Stage left", false}, // unchanged text: kept as it is
                          {"", "Stage left", false},           // nothing to announce under
                          {"Monitor mix", "Monitor mix", true}};
    // Captured once; every case checks the sender is still announced and listening on this port.
    const std::uint16_t port = send->instrument()->Unit().port();
    ASSERT_NE(port, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::string before = send->name().toStdString();
        // The announcement before the rename, kept so its id can be compared with the one
        // afterwards.
        const auto announced = koru::netaudio::ServiceRegistry::instance().resolve(before);
        ASSERT_TRUE(announced);
        rename(QString::fromLatin1(c.typed));

        const QString name = QString::fromLatin1(c.name);
        EXPECT_EQ(send->name(), name);
        EXPECT_EQ(send->instrumentWindow()->windowTitle(), name);
        EXPECT_EQ(table->model()->data(title).toString(), name);
        EXPECT_EQ(send->instrument()->Unit().serviceName(), c.name);
        const std::vector<std::string> names = announcedNames();
        EXPECT_EQ(count(names, c.name), 1);
        // The old name must be gone only when the name actually changed; for the unchanged cases
        // it is the current name.
        if (before != c.name) {
            EXPECT_EQ(count(names, before), 0) << "the old name is withdrawn";
        }
        const auto now = koru::netaudio::ServiceRegistry::instance().resolve(c.name);
        ASSERT_TRUE(now);
        // The id differs exactly when the case expects a fresh announcement.
        EXPECT_EQ(now->id != announced->id, c.announcedAgain);
        EXPECT_EQ(now->port, port);
        EXPECT_EQ(send->instrument()->Unit().port(), port);
    }
    // The saved session carries the last name typed.
    EXPECT_EQ(send->dictionaryRepresentation().value(KOInstrumentController::kNameKey).toString(),
              QStringLiteral("Monitor mix"));
}

// The window's menu holds the formats the sender offers; choosing one sets it, checks it, moves
// the window's pop-up with it and is saved with the session.
TEST_F(NetSendWindow, TheFormatMenuChoosesTheSendersFormat) {
    auto send = make();
    QMenu* formats = formatSubmenu(*send);
    ASSERT_NE(formats, nullptr);
    EXPECT_EQ(formats->title(), QStringLiteral("Format"));
    EXPECT_EQ(send->instrumentMenu()->title(), send->name());
    // The tags are format indices, not positions: the five items carry tags 0, 1, 2, 5 and 6, as
    // the triggers below and the restore test show.
    EXPECT_EQ(titles(*formats), QStringList({"PCM, Float 32 bit", "PCM, Integer 24 bit",
                                             "PCM, Integer 16 bit", "uLaw", "IMA-4"}));
    // A new sender starts with format 0 checked.
    EXPECT_EQ(checkedTags(*formats), QList<qint64>({0}));

    const std::string name = send->name().toStdString();
    // The last choice is the checked item again: it stays checked.
    for (qint64 tag : {5, 6, 6, 1}) {
        SCOPED_TRACE(tag);
        QAction* item = KOMenuAdditions::itemWithTag(*formats, tag);
        ASSERT_NE(item, nullptr);
        item->trigger();
        EXPECT_EQ(send->instrument()->Unit().formatIndex(), std::uint32_t(tag));
        EXPECT_EQ(checkedTags(*formats), QList<qint64>({tag}));
        EXPECT_EQ(send->formatMenu()->currentData().toLongLong(), tag);
        EXPECT_EQ(send->dictionaryRepresentation().value(KONetSendController::kFormatKey),
                  QVariant(tag));
        // Each format change offers the sender again under the same name.
        EXPECT_TRUE(koru::netaudio::ServiceRegistry::instance().resolve(name))
            << "offered again, under its name, in the new format";
    }
    // A choice in the window's pop-up checks the menu's item.
    emit send->formatMenu()->activated(send->formatMenu()->findData(2u));
    EXPECT_EQ(send->instrument()->Unit().formatIndex(), 2u);
    EXPECT_EQ(checkedTags(*formats), QList<qint64>({2}));

    // The session is saved and the sender destroyed before restoring, so the checked item must
    // come from the saved format alone.
    const QVariantMap saved = send->dictionaryRepresentation();
    send.reset();
    auto back = restore(saved);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->instrument()->Unit().formatIndex(), 2u);
    ASSERT_NE(formatSubmenu(*back), nullptr);
    EXPECT_EQ(checkedTags(*formatSubmenu(*back)), QList<qint64>({2}));
}

// A session holding a format the codec does not carry sends the default format instead, and
// says so once the restore is over, naming the sender and the format it was saved with.
TEST_F(NetSendWindow, FormatsTheCodecDoesNotCarryAreRefusedAtRestoreWithANotice) {
    // Alerts are recorded in `scripted.prompter.alerts` instead of being shown, so the test can
    // count and read them.
    koru::test::ScopedScriptedPrompter scripted;
    struct Case {
        QVariant saved;
        std::uint32_t sent;
        const char* named; // how the notice names the saved format; null: no notice
    };
    // Refused indices fall back to format 0 with a notice; 18 is named by number, with no format
    // name. Index 6 is accepted as saved, and 0 or a missing key gives format 0 with no notice.
    const Case cases[] = {{qint64(3), 0, "\"Apple Lossless 24 bit\""},
                          {qint64(4), 0, "\"Apple Lossless 16 bit\""},
                          {qint64(7), 0, "\"AAC, 128kbps\""},
                          {qint64(17), 0, "\"AAC Low Delay, 32kbps\""},
                          {qint64(18), 0, "number 18"},
                          {qint64(6), 6, nullptr},
                          {qint64(0), 0, nullptr},
                          {QVariant(), 0, nullptr}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved.toString().toStdString());
        // Cleared per case so the count below sees only this restore's notice.
        scripted.prompter.alerts.clear();
        // A distinct name per case lets the notice check prove it names this sender.
        const QString name = QStringLiteral("Restored %1").arg(++n);
        QVariantMap saved = {
            {KOInstrumentController::kTypeKey, QStringLiteral("KONetSendController")},
            {KOInstrumentController::kNameKey, name}};
        // An invalid QVariant stands for a session with no format key at all.
        if (c.saved.isValid())
            saved.insert(KONetSendController::kFormatKey, c.saved);
        auto send = restore(saved);
        ASSERT_TRUE(send);
        EXPECT_EQ(send->instrument()->Unit().formatIndex(), c.sent);
        EXPECT_EQ(send->formatMenu()->currentData().toUInt(), c.sent);
        ASSERT_NE(formatSubmenu(*send), nullptr);
        EXPECT_EQ(checkedTags(*formatSubmenu(*send)), QList<qint64>({qint64(c.sent)}));
        // The saved form holds the format actually sent, not the refused one.
        EXPECT_EQ(send->dictionaryRepresentation().value(KONetSendController::kFormatKey),
                  QVariant(qint64(c.sent)));
        EXPECT_TRUE(scripted.prompter.alerts.empty()) << "not in the middle of the restore";

        // The notice is posted to run after the restore, so it appears only once events are
        // processed.
        QCoreApplication::processEvents();
        if (!c.named) {
            EXPECT_TRUE(scripted.prompter.alerts.empty());
            continue;
        }
        ASSERT_EQ(scripted.prompter.alerts.size(), 1u);
        const koru::Alert& notice = scripted.prompter.alerts.front();
        EXPECT_EQ(notice.messageText,
                  QString::fromLatin1(KONetSendController::kRefusedFormatTitle));
        EXPECT_TRUE(notice.informativeText.contains(name)) << notice.informativeText.toStdString();
        EXPECT_TRUE(notice.informativeText.contains(QString::fromLatin1(c.named)))
            << notice.informativeText.toStdString();
        // Besides the sender and the saved format, the notice names the default it sends instead.
        EXPECT_TRUE(notice.informativeText.contains(QStringLiteral("\"PCM, Float 32 bit\"")))
            << notice.informativeText.toStdString();
    }
}

} // namespace
