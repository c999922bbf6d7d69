/*
 * Tests the goniometer controller end to end through the shared meter registry. They cover saving
 * and restoring its two input channels, including from older or damaged dictionaries. They feed
 * one two-channel block through the instrument and then collect it, and check that the correlation
 * toggle stays in step across the menu, the check box, the controller and the keyboard shortcut.
 * They also check the trace colour and that the picture stays square as the window is resized.
 * Each test builds its own controller with a delegate that ignores every callback.
 */
#include "framework/KOInstrumentControlView.h"
#include "framework/KOInstrumentControllerDelegate.h"
#include "framework/KOMenuAdditions.h"
#include "meters/ui/KOGoniometerController.h"
#include "meters/ui/KOMeterViews.h"
#include "meters/ui/MeterInstruments.h"
#include "shell/InstrumentRegistry.h"
#include "support/InstrumentAudioDevices.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QMainWindow>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace {

// Every notification is dropped and the controller sees a fixed 48 kHz device rate and output
// device 0, so a controller runs with no shell around it.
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

koru::InstrumentRegistry& meterRegistry() {
    // Built on the first call and never freed, so every test in this file shares one set of
    // registrations, and no destructor runs at exit.
    static auto* registry = [] {
        auto* made = new koru::InstrumentRegistry;
        koru::registerMeterInstruments(*made, koru::test::installedAudioDevice());
        return made;
    }();
    return *registry;
}

TEST(KOGoniometerController, RegisteredSavedAndRestoredWithItsChannels) {
    QuietDelegate delegate;
    ASSERT_TRUE(meterRegistry().contains(QStringLiteral("KOGoniometerController")));
    auto made = meterRegistry().createNew(QStringLiteral("KOGoniometerController"), &delegate);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->name().startsWith(QStringLiteral("Goniometer ")))
        << made->name().toStdString();
    // A and B are set to different channels, so a restore that swapped them or left either at
    // another value fails the checks below.
    made->setInChannelA(1);
    made->setInChannelB(0);
    const QVariantMap saved = made->dictionaryRepresentation();
    // The channels travel inside the model's archive, not beside the window's keys.
    EXPECT_EQ(saved.value(QStringLiteral("goniowrap")).typeId(), QMetaType::QByteArray);
    EXPECT_FALSE(saved.contains(QStringLiteral("chA")));
    EXPECT_FALSE(saved.contains(QStringLiteral("chB")));

    // Older sessions kept the channels beside the window's keys; a damaged archive falls back
    // to them.
    QVariantMap older = saved;
    // The dictionary keeps every other key, so only the place the channels are stored differs from
    // the current layout.
    older.remove(QStringLiteral("goniowrap"));
    older.insert(QStringLiteral("chA"), 1);
    older.insert(QStringLiteral("chB"), 0);
    QVariantMap damaged = older;
    // The older chA/chB keys are kept beside an unreadable archive, so the restored channels can
    // only come from those keys.
    damaged.insert(QStringLiteral("goniowrap"), QByteArray("not an archive"));
    struct Case {
        const char* what;
        QVariantMap dictionary;
    };
    const Case cases[] = {
        {"saved now", saved}, {"an older session", older}, {"a damaged archive", damaged}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto restored = meterRegistry().createFromDictionary(c.dictionary, &delegate);
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->typeName(), QStringLiteral("KOGoniometerController"));
        EXPECT_EQ(restored->inChannelA(), 1);
        EXPECT_EQ(restored->inChannelB(), 0);
        // The restored window keeps the saved name rather than taking a fresh numbered one.
        EXPECT_EQ(restored->name(), made->name());
        // Saved again in this version's shape, channels and all.
        const QVariantMap again = restored->dictionaryRepresentation();
        EXPECT_TRUE(again.contains(QStringLiteral("goniowrap")));
        EXPECT_FALSE(again.contains(QStringLiteral("chA")));
    }
}

TEST(KOGoniometerController, CollectionDrawsTheNewestBlock) {
    QuietDelegate delegate;
    auto made = meterRegistry().createNew(QStringLiteral("KOGoniometerController"), &delegate);
    auto* controller = dynamic_cast<KOGoniometerController*>(made.get());
    ASSERT_NE(controller, nullptr);
    controller->view()->resize(200, 200);
    // 8 full cycles in 1024 samples at amplitude 0.5; B is A inverted, so every sample pair is
    // exactly anti-correlated and the correlation must come out at -1.
    std::vector<float> a(1024), b(1024);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = 0.5f * float(std::sin(2.0 * std::numbers::pi * 8.0 * double(i) / 1024.0));
        b[i] = -a[i];
    }
    // Each buffer is one channel of 1024 floats, 1024 × 4 = 4096 bytes.
    AudioBuffer buffers[2] = {{1, 4096, a.data()}, {1, 4096, b.data()}};
    const AudioBufferList list{2, buffers};
    controller->setInChannelA(0);
    controller->setInChannelB(1);
    // Process stores the block and dataCollection then reads it into the view; collecting first
    // would find nothing new.
    controller->instrument()->Process(&list, 1024);
    controller->dataCollection();
    EXPECT_NEAR(controller->view()->correlation(), -1.0f, 1e-6f);
    // The picture is built at the view's size, so it follows the 200 × 200 resize.
    EXPECT_EQ(controller->view()->picture().size(), QSize(200, 200));
}

TEST(KOGoniometerController, TheMenuAndTheCheckBoxShowTheCorrelation) {
    QuietDelegate delegate;
    auto made = meterRegistry().createNew(QStringLiteral("KOGoniometerController"), &delegate);
    auto* controller = dynamic_cast<KOGoniometerController*>(made.get());
    ASSERT_NE(controller, nullptr);
    EXPECT_FALSE(controller->showCorrelation()) << "off in a new window";
    QMenu* menu = controller->instrumentMenu();
    ASSERT_NE(menu, nullptr);
    QAction* item =
        KOMenuAdditions::itemWithTag(*menu, KOGoniometerController::kShowCorrelationTag);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), QStringLiteral("Show Correlation"));
    auto* box = controller->view()->controlView()->findChild<QCheckBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Show Correlation"));
    // The two channel pop-ups make it a two-channel instrument with A and B submenus.
    EXPECT_TRUE(controller->isTwoChannelInstrument());
    EXPECT_EQ(controller->view()->controlView()->findChildren<QComboBox*>().size(), 2);
    // The window must be shown and active before the Ctrl+K step can reach the menu's shortcut.
    QMainWindow* window = controller->instrumentWindow();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    struct Step {
        const char* how;
        std::function<void()> act;
        bool shown;
    };
    // Steps run in order and each starts from the state the previous one left: on, off, on, off,
    // on. Reordering them changes every expected value.
    const Step steps[] = {
        {"menu", [&] { item->trigger(); }, true},
        {"menu again", [&] { item->trigger(); }, false},
        {"check box", [&] { box->click(); }, true},
        {"controller", [&] { controller->setShowCorrelation(false); }, false},
        // The menu sits in the main window's bar; its key works from this window too.
        {"key in its own window",
         [&] { QTest::keyClick(QApplication::activeWindow(), Qt::Key_K, Qt::ControlModifier); },
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.how);
        step.act();
        EXPECT_EQ(controller->showCorrelation(), step.shown);
        EXPECT_EQ(controller->view()->drawCorrelation(), step.shown);
        EXPECT_EQ(box->isChecked(), step.shown);
        // Emitting aboutToShow lets the menu refresh its check mark before the item is read, as it
        // would before opening.
        emit menu->aboutToShow();
        EXPECT_EQ(item->isChecked(), step.shown);
    }
}

// The newest block is drawn in the standard trace blue (0.2, 0.7, 0.9 at alpha 0.9 over the
// black picture), not in any other colour.
TEST(KOGoniometerController, TheTraceIsDrawnInTheTraceBlue) {
    QuietDelegate delegate;
    auto made = meterRegistry().createNew(QStringLiteral("KOGoniometerController"), &delegate);
    auto* controller = dynamic_cast<KOGoniometerController*>(made.get());
    ASSERT_NE(controller, nullptr);
    controller->view()->resize(200, 200);
    // B at half of A: a line leaning off every axis and diagonal of the scale.
    std::vector<float> a(1024), b(1024);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = 0.5f * float(std::sin(2.0 * std::numbers::pi * 8.0 * double(i) / 1024.0));
        // With B at half of A, the points lie on a line leaning off every axis and diagonal of the
        // scale.
        b[i] = 0.5f * a[i];
    }
    AudioBuffer buffers[2] = {{1, 4096, a.data()}, {1, 4096, b.data()}};
    const AudioBufferList list{2, buffers};
    controller->setInChannelA(0);
    controller->setInChannelB(1);
    controller->instrument()->Process(&list, 1024);
    controller->dataCollection();

    // Converting to RGB32 gives opaque pixels, so the colour read is the trace already blended
    // over the black picture.
    const QImage grab = controller->view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Segments overlap, so the line's points are drawn over several times: between 90 and 100 %
    // of the trace blue.
    int trace = 0;
    int green = 0;
    for (int y = 0; y < grab.height(); ++y) {
        for (int x = 0; x < grab.width(); ++x) {
            const QColor pixel = grab.pixelColor(x, y);
            // k is how strong the trace blue is at this pixel. For example, blue 0.85 gives k ≈
            // 0.944, which expects red ≈ 0.189 and green ≈ 0.661, each within 0.012.
            const double k = pixel.blueF() / 0.9;
            if (k >= 0.89 && k <= 1.0 && std::abs(pixel.redF() - 0.2 * k) <= 0.012 &&
                std::abs(pixel.greenF() - 0.7 * k) <= 0.012) {
                ++trace;
            }
            // Counts strongly green, weakly blue pixels, a colour the blue trace never gives; any
            // such pixel means something else was drawn.
            if (pixel.green() > 150 && pixel.blue() < 100) {
                ++green;
            }
        }
    }
    // The line spans about 75 points of the 200-point picture.
    EXPECT_GT(trace, 40);
    EXPECT_EQ(green, 0);
}

// The picture stays square: whichever side a resize changed most, the other follows; the least
// size still leaves a square of 140.
TEST(KOGoniometerController, TheViewStaysSquareWhenTheWindowIsResized) {
    QuietDelegate delegate;
    auto made = meterRegistry().createNew(QStringLiteral("KOGoniometerController"), &delegate);
    auto* controller = dynamic_cast<KOGoniometerController*>(made.get());
    ASSERT_NE(controller, nullptr);
    QMainWindow* window = controller->instrumentWindow();
    window->show();
    QApplication::processEvents();
    const QWidget* view = controller->view();
    EXPECT_EQ(view->width(), view->height()) << "square when it opens";
    // The chrome is whatever the window adds around the view, so each step below asks for a view
    // area by adding it back.
    const QSize chrome = window->size() - view->size();
    struct Step {
        const char* what;
        QSize window;
        int side;
    };
    // The side follows whichever dimension moved most. From 400 × 400, a 400 × 250 area changes
    // height by 150, giving 250. From 250 × 250, a 260 × 380 area changes width by 10 and height
    // by 130, giving 380. The 60 × 60 window leaves out the chrome, so it is smaller than any view
    // could be.
    const Step steps[] = {
        {"wider", QSize(400, 300) + chrome, 400},
        {"lower", QSize(400, 250) + chrome, 250},
        {"taller and a little wider", QSize(260, 380) + chrome, 380},
        {"below the least size", QSize(60, 60), KOGoniometerController::kMinimumSide},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        window->resize(step.window);
        // The resize and the layout's response are queued events; reading the size before
        // processing them would give the old one.
        QApplication::processEvents();
        EXPECT_EQ(view->size(), QSize(step.side, step.side));
    }
}

} // namespace
