/*
 * Tests how an instrument controller fills its channel submenus and pop-ups from the shared audio
 * device's channel names, and how a chosen channel reaches the setters. The fixture installs a
 * fake device with four names and a keyboard-modifier provider that reads `held`, then restores
 * both when the test ends. ChannelInstrument builds either an A and a B pop-up or one input
 * pop-up, with or without an instrument menu. Each test gets its instrument from make, which calls
 * audioPropertiesChanged after create. Later edits to device.names show up only after another
 * audioPropertiesChanged call.
 */
#include "framework/InstrumentAudioDevice.h"
#include "framework/KOInstrumentController.h"
#include "framework/KOMenuAdditions.h"
#include "framework/KOPopUpButtonAdditions.h"
#include "framework/KeyboardModifierSource.h"
#include "platform/fourcc/FourCC.h"
#include "support/InstrumentAudioDevices.h"

#include <QAction>
#include <QComboBox>
#include <QMainWindow>
#include <QMenu>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using koru::framework::InstrumentAudioDevice;
using koru::framework::KeyboardModifierSource;
using koru::platform::fourCC;

namespace {

// The audio device as the instruments see it: named channels and their menu.
using FakeAudioDevice = koru::test::FakeInstrumentAudioDevice;

// Builds 1-based titles, so count 4 with prefix "In" gives "(1) In" to "(4) In". Count 0 gives an
// empty list.
QStringList channelNames(const char* prefix, int count) {
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << QStringLiteral("(%1) %2").arg(i + 1).arg(prefix);
    return names;
}

// Builds a window whose outlets are the channel pop-ups the test asks for.
class ChannelInstrument : public KOInstrumentController {
public:
    // buildWindow reads both flags, so they are fixed when the instrument is constructed.
    ChannelInstrument(bool twoChannels, bool withMenu)
        : mTwoChannels(twoChannels), mWithMenu(withMenu) {}

    // The base class's channel accessors throw, so a channel instrument must supply these. Plain
    // fields let the tests read and set channels directly.
    qint64 inputChannel() const override { return input; }
    void setInputChannel(qint64 channel) override { input = channel; }
    qint64 inChannelA() const override { return a; }
    void setInChannelA(qint64 channel) override { a = channel; }
    qint64 inChannelB() const override { return b; }
    void setInChannelB(qint64 channel) override { b = channel; }

    // Looks up the instrument-menu item with this tag and returns its submenu, or nullptr when no
    // item has the tag. The result of instrumentMenu() is dereferenced, so this needs an
    // instrument built with a menu.
    QMenu* subMenu(std::uint32_t tag) {
        QAction* item = KOMenuAdditions::itemWithTag(*instrumentMenu(), tag);
        return item ? item->menu() : nullptr;
    }

    // A and B start on different channels (0 and 1), and the tests expect the pop-ups at those
    // indexes after make.
    qint64 input = 0, a = 0, b = 1;

protected:
    // The pop-ups are children of the content widget, so the returned window owns them. Without
    // mWithMenu no instrument menu is made, and instrumentMenu() then returns nullptr.
    std::unique_ptr<QMainWindow> buildWindow(const QString&) override {
        auto window = std::make_unique<QMainWindow>();
        auto* content = new QWidget(window.get());
        auto* layout = new QVBoxLayout(content);
        window->setCentralWidget(content);
        if (mTwoChannels) {
            setMChAMenu(new QComboBox(content));
            setMChBMenu(new QComboBox(content));
            layout->addWidget(mChAMenu());
            layout->addWidget(mChBMenu());
        } else {
            setMInputMenu(new QComboBox(content));
            layout->addWidget(mInputMenu());
        }
        if (mWithMenu)
            mInstrumentMenu = std::make_unique<QMenu>("Instrument");
        return window;
    }

private:
    bool mTwoChannels;
    bool mWithMenu;
};

// Returns "<no menu>" for a null submenu, so comparing a missing submenu fails with a readable
// value instead of crashing.
QStringList titles(const QMenu* menu) {
    QStringList list;
    if (!menu)
        return {"<no menu>"};
    for (const QAction* item : menu->actions())
        list << item->text();
    return list;
}

QStringList titles(const QComboBox* popUp) {
    QStringList list;
    for (int i = 0; i < popUp->count(); ++i)
        list << popUp->itemText(i);
    return list;
}

// The tests expect exactly one checked title: the item of the current channel.
QStringList checkedTitles(const QMenu* menu) {
    QStringList list;
    for (const QAction* item : menu->actions()) {
        if (item->isChecked())
            list << item->text();
    }
    return list;
}

class ChannelSelection : public ::testing::Test {
protected:
    // The provider lambda captures this, so the destructor must clear it before the fixture goes
    // away.
    ChannelSelection() {
        device.names = channelNames("In", 4);
        InstrumentAudioDevice::setShared(&device);
        KeyboardModifierSource::setProvider([this] { return held; });
    }
    ~ChannelSelection() override {
        KeyboardModifierSource::setProvider({});
        // Puts back the process-wide device so later tests do not see this fake.
        InstrumentAudioDevice::setShared(&koru::test::processAudioDevice());
    }
    std::unique_ptr<ChannelInstrument> make(bool twoChannels, bool withMenu = true) {
        auto instrument = KOInstrumentController::create<ChannelInstrument>("Test", nullptr,
                                                                            twoChannels, withMenu);
        instrument->audioPropertiesChanged();
        return instrument;
    }

    FakeAudioDevice device;
    Qt::KeyboardModifiers held = Qt::NoModifier;
};

} // namespace

// The one-channel tag "inpt" must be absent when the instrument has A and B pop-ups.
TEST_F(ChannelSelection, TwoChannelMenuHasTheDevicesChannelsOnce) {
    auto instrument = make(true);
    QMenu* menu = instrument->instrumentMenu();
    instrument->instrumentMenu(); // asked again: no second set of submenus
    EXPECT_EQ(titles(menu), (QStringList{"Input A", "Input B"}));
    EXPECT_EQ(titles(instrument->subMenu(fourCC("in_a"))), device.names);
    EXPECT_EQ(titles(instrument->subMenu(fourCC("in_b"))), device.names);
    EXPECT_EQ(instrument->subMenu(fourCC("inpt")), nullptr);
    EXPECT_EQ(titles(instrument->mChAMenu()), device.names);
    EXPECT_EQ(instrument->mChAMenu()->currentIndex(), 0);
    EXPECT_EQ(instrument->mChBMenu()->currentIndex(), 1);
}

// Worked cases with four channels (0 to 3). With Alt, A takes 3 and B follows to 3 + 1, which is
// past the last channel and wraps to 0. With Shift, A takes 1 and B follows to 2. With Ctrl on B,
// B takes 2 and A follows to 3. With no modifier, B takes 0 and A stays 0. Meta leaves B at 1.
TEST_F(ChannelSelection, MenuChoicesSetTheChannelsAndTheOtherOneFollowsWithAModifier) {
    struct Case {
        const char* name;
        std::uint32_t submenu;
        int item;
        Qt::KeyboardModifiers modifiers;
        qint64 expectedA, expectedB;
    };
    const Case cases[] = {
        {"A alone", fourCC("in_a"), 2, Qt::NoModifier, 2, 1},
        {"A with Alt wraps B to 0", fourCC("in_a"), 3, Qt::AltModifier, 3, 0},
        {"A with Shift", fourCC("in_a"), 1, Qt::ShiftModifier, 1, 2},
        {"B with Ctrl", fourCC("in_b"), 2, Qt::ControlModifier, 3, 2},
        {"B alone", fourCC("in_b"), 0, Qt::NoModifier, 0, 0},
        {"Meta is no follow key", fourCC("in_a"), 2, Qt::MetaModifier, 2, 1},
    };
    // A fresh instrument for each case, so every case starts from a = 0 and b = 1.
    for (const Case& c : cases) {
        auto instrument = make(true);
        held = c.modifiers;
        // The modifiers are read from the provider when the item fires, so `held` must be set
        // first.
        instrument->subMenu(c.submenu)->actions().at(c.item)->trigger();
        EXPECT_EQ(instrument->a, c.expectedA) << c.name;
        EXPECT_EQ(instrument->b, c.expectedB) << c.name;
        // The pop-ups show the choice as well.
        EXPECT_EQ(KOPopUpButtonAdditions::selectedTag(*instrument->mChAMenu()), c.expectedA)
            << c.name;
        EXPECT_EQ(KOPopUpButtonAdditions::selectedTag(*instrument->mChBMenu()), c.expectedB)
            << c.name;
    }
}

// Alt is held, so a rejected choice also shows that the other channel is not moved as a follower.
TEST_F(ChannelSelection, InvalidChannelIndexChangesNothing) {
    auto instrument = make(true);
    held = Qt::AltModifier;
    // Below range, one past the last channel, and a value wider than 32 bits.
    for (const qint64 tag : {qint64(-1), qint64(4), qint64(1) << 40}) {
        instrument->changeInChannelA(tag);
        instrument->changeInChannelB(tag);
        EXPECT_EQ(instrument->a, 0) << tag;
        EXPECT_EQ(instrument->b, 1) << tag;
    }
    device.names.clear();
    instrument->changeInChannelA(0);
    EXPECT_EQ(instrument->a, 0) << "no channel at all";
}

// The checkmarks come from the getters when the menu is about to show. Channel 2 is titled "(3)
// In" because titles are 1-based.
TEST_F(ChannelSelection, OpeningTheMenuChecksTheCurrentChannels) {
    auto instrument = make(true);
    instrument->a = 2;
    instrument->b = 3;
    emit instrument->instrumentMenu()->aboutToShow();
    EXPECT_EQ(checkedTitles(instrument->subMenu(fourCC("in_a"))), QStringList{"(3) In"});
    EXPECT_EQ(checkedTitles(instrument->subMenu(fourCC("in_b"))), QStringList{"(4) In"});
    instrument->a = 0;
    emit instrument->instrumentMenu()->aboutToShow();
    EXPECT_EQ(checkedTitles(instrument->subMenu(fourCC("in_a"))), QStringList{"(1) In"});
}

// Channels 4 and 5 do not exist among the first four names but do among the new six. After the
// refresh the pop-ups show indexes 4 and 5, "(5) Other" and "(6) Other".
TEST_F(ChannelSelection, DeviceChangeRefillsSubmenusAndPopUps) {
    auto instrument = make(true);
    instrument->a = 4;
    instrument->b = 5;
    device.names = channelNames("Other", 6);
    instrument->audioPropertiesChanged();
    // The top-level menu still has two items: the refresh replaces the submenus instead of adding
    // more.
    EXPECT_EQ(titles(instrument->instrumentMenu()), (QStringList{"Input A", "Input B"}));
    EXPECT_EQ(titles(instrument->subMenu(fourCC("in_a"))), device.names);
    EXPECT_EQ(titles(instrument->subMenu(fourCC("in_b"))), device.names);
    EXPECT_EQ(titles(instrument->mChAMenu()), device.names);
    EXPECT_EQ(titles(instrument->mChBMenu()), device.names);
    EXPECT_EQ(instrument->mChAMenu()->currentText(), "(5) Other");
    EXPECT_EQ(instrument->mChBMenu()->currentText(), "(6) Other");
    // The fresh submenus still act on this instrument.
    instrument->subMenu(fourCC("in_b"))->actions().at(4)->trigger();
    EXPECT_EQ(instrument->b, 4);
}

// setCurrentIndex followed by activated mimics a user choice. A pop-up bound twice must still give
// one change, and holding Alt must not move A.
TEST_F(ChannelSelection, PopUpChoiceGoesToTheSetter) {
    auto instrument = make(true);
    instrument->audioPropertiesChanged(); // bound twice: still one change per choice
    held = Qt::AltModifier;
    QComboBox* popUp = instrument->mChBMenu();
    popUp->setCurrentIndex(3);
    emit popUp->activated(3);
    EXPECT_EQ(instrument->b, 3);
    EXPECT_EQ(instrument->a, 0) << "a pop-up is a plain binding; no follower";
}

// A one-channel instrument gets a single "Input Channel" item tagged "inpt" and no A or B
// submenus.
TEST_F(ChannelSelection, OneChannelInstrumentUsesItsInputMenu) {
    auto instrument = make(false);
    EXPECT_EQ(titles(instrument->instrumentMenu()), QStringList{"Input Channel"});
    EXPECT_EQ(instrument->subMenu(fourCC("in_a")), nullptr);
    instrument->subMenu(fourCC("inpt"))->actions().at(2)->trigger();
    EXPECT_EQ(instrument->input, 2);
    EXPECT_EQ(instrument->mInputMenu()->currentIndex(), 2);

    // Nine is past the four channels, so the choice is refused and input stays 2.
    instrument->changeInputChannel(9);
    EXPECT_EQ(instrument->input, 2);

    instrument->input = 1;
    emit instrument->instrumentMenu()->aboutToShow();
    EXPECT_EQ(checkedTitles(instrument->subMenu(fourCC("inpt"))), QStringList{"(2) In"});

    // After the device shrinks to two names, input 1 is still in range, so the pop-up keeps index
    // 1.
    device.names = channelNames("Mic", 2);
    instrument->audioPropertiesChanged();
    EXPECT_EQ(titles(instrument->subMenu(fourCC("inpt"))), device.names);
    EXPECT_EQ(titles(instrument->mInputMenu()), device.names);
    EXPECT_EQ(instrument->mInputMenu()->currentIndex(), 1);
}

// With no instrument menu, the pop-up is still filled and still reaches setInputChannel.
TEST_F(ChannelSelection, WithoutInstrumentMenuThePopUpStillWorks) {
    auto instrument = make(false, false);
    EXPECT_EQ(instrument->instrumentMenu(), nullptr);
    QComboBox* popUp = instrument->mInputMenu();
    EXPECT_EQ(titles(popUp), device.names);
    emit popUp->activated(3);
    EXPECT_EQ(instrument->input, 3);
}
