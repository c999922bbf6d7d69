/*
 * Tests the oscilloscope controller as the instrument registry builds it: settings saved to a
 * dictionary and restored, the capture length and covered width that follow from the time per
 * division, a triggered capture reaching the view, the time-unit and rate handling of the pop-ups
 * and menus, and the pointer read-outs. Controllers come from registerMeterInstruments with the
 * installed test audio device, some from one registry that meterRegistry keeps for the whole run.
 * scopeAt gives a controller its rate through a RateDelegate before announcing an audio-property
 * change. The capture tests call Process with two one-channel buffers and only then
 * dataCollection, which takes a complete capture into the view and re-arms the instrument.
 */
#include "framework/KOInstrumentControllerDelegate.h"
#include "framework/KOMenuAdditions.h"
#include "framework/KOPopUpButtonAdditions.h"
#include "meters/ui/KOMeterViews.h"
#include "meters/ui/KOOscilloscopeController.h"
#include "meters/ui/MeterInstruments.h"
#include "shell/InstrumentRegistry.h"
#include "support/InstrumentAudioDevices.h"
#include "support/QuietInstrumentDelegate.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QMenu>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// A new controller starts from the defaults; the dictionary from dictionaryRepresentation names
// the controller, so createFromDictionary rebuilds the same kind with the changed values.
TEST(KOOscilloscopeController, SavedKeysRestoreAndAfterwardsDefaultsApply) {
    koru::InstrumentRegistry registry;
    koru::registerMeterInstruments(registry, koru::test::installedAudioDevice());
    auto made = registry.createNew(QStringLiteral("KOOscilloscopeController"), nullptr);
    auto* scope = dynamic_cast<KOOscilloscopeController*>(made.get());
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->timePerDiv(), 100000u);
    EXPECT_EQ(scope->inChannelB(), 1);
    scope->setTimePerDiv(250000);
    scope->setTriggerLevel(0.25f);
    scope->setTriggerSource(1);
    const QVariantMap saved = scope->dictionaryRepresentation();
    EXPECT_EQ(saved.value(QStringLiteral("Oscilloscope.TimePerDiv.Samples")).toLongLong(), 250000);
    EXPECT_EQ(saved.value(QStringLiteral("Oscilloscope.TriggerSource")).toLongLong(), 1);

    auto restoredMade = registry.createFromDictionary(saved, nullptr);
    auto* restored = dynamic_cast<KOOscilloscopeController*>(restoredMade.get());
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->timePerDiv(), 250000u);
    EXPECT_FLOAT_EQ(restored->triggerLevel(), 0.25f);
    EXPECT_EQ(restored->triggerSource(), 1u);

    // Wrongly typed values take the defaults.
    QVariantMap broken = saved;
    // A string where a number belongs and a negative channel index are each rejected on their own:
    // the trigger level falls back to 0.0 and channel A to 0, while the other saved keys still
    // restore.
    broken.insert(QStringLiteral("Oscilloscope.TriggerLevel"), QStringLiteral("loud"));
    broken.insert(QStringLiteral("Oscilloscope.ChannelA"), -3);
    auto fallback = registry.createFromDictionary(broken, nullptr);
    auto* defaults = dynamic_cast<KOOscilloscopeController*>(fallback.get());
    ASSERT_NE(defaults, nullptr);
    EXPECT_FLOAT_EQ(defaults->triggerLevel(), 0.0f);
    EXPECT_EQ(defaults->inChannelA(), 0);
}

// The expected lengths fit one division per 50 points of width, at timePerDiv / 1000 samples each,
// kept within 10 and 65536 samples. For example, 100000 at 525 wide is 10.5 divisions of 100
// samples, 1050. At 2400000 and 2000 wide, 40 divisions of 2400 would be 96000, which is clamped
// to 65536.
TEST(KOOscilloscopeController, CaptureLengthFollowsTimePerDivAndWidth) {
    struct Case {
        std::uint32_t timePerDiv;
        double width;
        std::uint32_t length;
    };
    const Case cases[] = {
        {100000, 500.0, 1000},   // 100 samples in each of 10 divisions
        {100000, 525.0, 1050},   // a part division counts
        {100000, 1.0, 10},       // clamped up
        {2400000, 2000.0, 65536} // clamped down: wider views get fewer samples than points
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(KOOscilloscopeController::captureLength(c.timePerDiv, c.width), c.length);
    }
}

// With the default time per division of 100 samples, a view 100 wide holds two divisions, hence
// the capture length of 200 checked below.
TEST(KOOscilloscopeController, ACompleteCaptureReachesTheView) {
    koru::InstrumentRegistry registry;
    koru::registerMeterInstruments(registry, koru::test::installedAudioDevice());
    auto made = registry.createNew(QStringLiteral("KOOscilloscopeController"), nullptr);
    auto* scope = dynamic_cast<KOOscilloscopeController*>(made.get());
    ASSERT_NE(scope, nullptr);
    scope->view()->resize(100, 100);
    scope->instrument()->SetNumberOfChannels(2);
    scope->setInChannelA(0);
    scope->setInChannelB(1);
    // Channel A steps up from -0.5 to 0.5 at sample 100 and so crosses the default trigger level
    // of 0 there; channel B stays silent.
    std::vector<float> a(4096, -0.5f);
    for (std::size_t i = 100; i < a.size(); ++i) {
        a[i] = 0.5f;
    }
    std::vector<float> b(4096, 0.0f);
    // Each buffer is one channel of 4096 four-byte floats, so its byte size is 4096 * 4.
    AudioBuffer buffers[2] = {{1, 4096 * 4, a.data()}, {1, 4096 * 4, b.data()}};
    const AudioBufferList list{2, buffers};
    scope->instrument()->Process(&list, 4096);
    // A capture must be complete before dataCollection, or there would be nothing to hand to the
    // view.
    ASSERT_TRUE(scope->instrument()->IsComplete());
    scope->dataCollection();
    const std::vector<float> trace = scope->view()->traceA();
    ASSERT_EQ(trace.size(), 100u);
    EXPECT_EQ(trace.front(), 0.5f) << "the capture starts at the triggering sample";
    EXPECT_EQ(scope->instrument()->CaptureLength(), 200u) << "two divisions of 100 samples";
}

// A device rate the test sets.
class RateDelegate : public koru::test::QuietDelegate {
public:
    // The test changes rate between calls to make the controller see a new device rate.
    double audioDeviceSampleRate() override { return rate; }
    double rate = 48000.0;
};

// The registry is built once, on the first call, and never freed, so every later test shares it.
koru::InstrumentRegistry& meterRegistry() {
    static auto* registry = [] {
        auto* made = new koru::InstrumentRegistry;
        koru::registerMeterInstruments(*made, koru::test::installedAudioDevice());
        return made;
    }();
    return *registry;
}

// A new oscilloscope told its rate as the application does: through the delegate, then an
// audio-property change.
std::unique_ptr<KOInstrumentController> scopeAt(RateDelegate& delegate) {
    // The delegate is set before audioPropertiesChanged, so that the change reads this delegate's
    // rate.
    auto made = meterRegistry().createNew(QStringLiteral("KOOscilloscopeController"), nullptr);
    made->setDelegate(&delegate);
    made->audioPropertiesChanged();
    return made;
}

TEST(KOOscilloscopeController, DefaultsAndTheTimeUnits) {
    auto made = meterRegistry().createNew(QStringLiteral("KOOscilloscopeController"), nullptr);
    auto* scope = dynamic_cast<KOOscilloscopeController*>(made.get());
    ASSERT_NE(scope, nullptr);
    // The time-per-division tags are samples per division times 1000 in both units, so 100000 is
    // 100 samples whatever the unit.
    EXPECT_EQ(scope->timeUnit(), KOOscilloscopeController::kMicrosecondsPerDiv);
    EXPECT_EQ(scope->timePerDiv(), 100000u) << "100 samples per division, without an item";
    EXPECT_TRUE(scope->drawChannelA());
    EXPECT_TRUE(scope->drawChannelB());
    EXPECT_EQ(scope->inChannelA(), 0);
    EXPECT_EQ(scope->inChannelB(), 1);
    EXPECT_EQ(scope->triggerSource(), 0u);
    EXPECT_EQ(scope->triggerLevel(), 0.0f);
    ASSERT_NE(scope->view()->redrawTimerObject(), nullptr);
    EXPECT_EQ(scope->view()->redrawTimerObject()->interval(), 1000 / 18) << "18 redraws a second";

    RateDelegate delegate;
    auto at48 = scopeAt(delegate);
    auto* fast = dynamic_cast<KOOscilloscopeController*>(at48.get());
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(fast->menuSampleRate(), 48000.0);
    // In samples the tags run from 1 to 1000 samples. In microseconds they are converted at the
    // given rate: 50 usec at 48 kHz is 2.4 samples, tag 2400, and 2000 usec is 96 samples, tag
    // 96000.
    EXPECT_EQ(KOOscilloscopeController::timePerDivTags(1, 48000.0),
              (std::vector<std::uint32_t>{1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000,
                                          500000, 1000000}));
    EXPECT_EQ(KOOscilloscopeController::timePerDivTags(2, 48000.0),
              (std::vector<std::uint32_t>{2400, 4800, 9600, 24000, 48000, 96000, 240000, 480000,
                                          960000, 2400000}));
    struct Step {
        const char* what;
        std::function<void()> act;
        std::uint32_t unit;
        std::uint32_t timePerDiv;
    };
    // Each unit change picks the tag nearest the current one in the new unit's list: 100 samples
    // becomes 96 (2000 usec), 480 samples (10 ms) becomes 500, and 500 goes back to 480.
    const Step steps[] = {
        {"samples per division", [&] { fast->setTimeUnit(1); }, 1, 100000},
        {"to microseconds: the item nearest 100 samples is 2000 usec",
         [&] { fast->setTimeUnit(2); }, 2, 96000},
        {"a choice in the pop-up",
         [&] {
             QComboBox* popUp = fast->timePerDivPopUp();
             const int index = popUp->findData(qint64(480000));
             ASSERT_GE(index, 0);
             popUp->setCurrentIndex(index);
             // setCurrentIndex alone does not emit activated, so the signal is sent by hand as a
             // user's choice would send it.
             emit popUp->activated(index);
         },
         2, 480000},
        {"back to samples: the nearest is 500 samples", [&] { fast->setTimeUnit(1); }, 1, 500000},
        {"the unit pop-up",
         [&] {
             QComboBox* popUp = fast->unitPopUp();
             const int index = popUp->findData(qint64(2));
             popUp->setCurrentIndex(index);
             emit popUp->activated(index);
         },
         2, 480000},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(fast->timeUnit(), step.unit);
        EXPECT_EQ(fast->timePerDiv(), step.timePerDiv);
        EXPECT_EQ(KOPopUpButtonAdditions::selectedTag(*fast->timePerDivPopUp()),
                  qint64(step.timePerDiv));
        EXPECT_EQ(KOPopUpButtonAdditions::selectedTag(*fast->unitPopUp()), qint64(step.unit));
    }
    // A rate change keeps the time per division: 10 ms is 480 samples at 48 kHz and 960 at
    // 96 kHz. Samples per division keep their samples.
    struct RateChange {
        std::uint32_t unit;
        std::uint32_t before;
        double rate;
        std::uint32_t after;
    };
    // In microseconds the time is kept and the samples recomputed: 10 ms is 960 samples at 96 kHz
    // and 441 at 44.1 kHz. A time given in samples is kept as it is.
    const RateChange changes[] = {
        {2, 480000, 96000.0, 960000},
        {2, 960000, 44100.0, 441000},
        {1, 200000, 48000.0, 200000},
    };
    for (const RateChange& change : changes) {
        SCOPED_TRACE(change.rate);
        fast->setTimeUnit(change.unit);
        fast->setTimePerDiv(change.before);
        delegate.rate = change.rate;
        fast->icPropertiesChanged();
        // Pending events are processed, so work that the property change posts instead of doing at
        // once is done before the checks.
        QCoreApplication::processEvents();
        EXPECT_EQ(fast->menuSampleRate(), change.rate);
        EXPECT_EQ(fast->timePerDiv(), change.after);
        EXPECT_EQ(KOPopUpButtonAdditions::selectedTag(*fast->timePerDivPopUp()),
                  qint64(change.after));
    }
}

// The expected strings fit 50 points per division along x and a y-up scale whose middle (100 of
// 200) is 0 and whose ends are +1 and -1. At 1000 samples per division, x = 400 is 8 divisions,
// 8000 samples, which is 166.7 ms at 48 kHz. y = 150 gives 0.50, about -6 dB. The level 0 reads
// -144 dB, and -1 reads 0 dB like +1.
TEST(KOOscilloscopeController, ReadOutsGiveTheTimeAndTheLevelUnderThePointer) {
    RateDelegate delegate;
    auto made = scopeAt(delegate);
    auto* scope = dynamic_cast<KOOscilloscopeController*>(made.get());
    ASSERT_NE(scope, nullptr);
    struct Case {
        std::uint32_t timePerDiv;
        QPointF point; // y-up, in a view 200 high
        const char* x;
        const char* y;
        const char* position;
    };
    const Case cases[] = {
        {1000000,
         {400.0, 150.0},
         "X: 8000 smp, 166.7 msec",
         "Y: 0.50, -6.0 dB(FS)",
         "X: 8000 smp - Y: 0.50"},
        {100000,
         {20.0, 200.0},
         "X: 40 smp, 833 usec",
         "Y: 1.00, 0.0 dB(FS)",
         "X: 40 smp - Y: 1.00"},
        {100000,
         {25.0, 0.0},
         "X: 50 smp, 1.0 msec",
         "Y: -1.00, 0.0 dB(FS)",
         "X: 50 smp - Y: -1.00"},
        {100000, {0.0, 100.0}, "X: 0 smp, 0 usec", "Y: 0.00, -144.0 dB(FS)", "X: 0 smp - Y: 0.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        scope->setTimePerDiv(c.timePerDiv);
        QString x;
        QString y;
        scope->infoStringsForPoint(c.point, 200.0, &x, &y);
        EXPECT_EQ(x.toStdString(), c.x);
        EXPECT_EQ(y.toStdString(), c.y);
        EXPECT_EQ(scope->positionInfoStringForPoint(c.point, 200.0).toStdString(), c.position);
    }
}

TEST(KOOscilloscopeController, MenusColoursAndDrawnChannelsAreSavedAndFollowed) {
    RateDelegate delegate;
    auto made = scopeAt(delegate);
    auto* scope = dynamic_cast<KOOscilloscopeController*>(made.get());
    ASSERT_NE(scope, nullptr);
    QMenu* menu = scope->instrumentMenu();
    ASSERT_NE(menu, nullptr);
    struct Submenu {
        qint64 tag;
        const char* title;
        int items;
    };
    // The submenus are found by tag and their items by the value they set: trigger source 1, unit
    // 1, time 500000.
    const Submenu submenus[] = {
        {KOOscilloscopeController::kTriggerSourceMenuTag, "Trigger Source", 2},
        {KOOscilloscopeController::kUnitMenuTag, "Unit", 2},
        {KOOscilloscopeController::kTimeMenuTag, "Time", 10},
    };
    for (const Submenu& sub : submenus) {
        SCOPED_TRACE(sub.title);
        QAction* item = KOMenuAdditions::itemWithTag(*menu, sub.tag);
        ASSERT_NE(item, nullptr);
        ASSERT_NE(item->menu(), nullptr);
        EXPECT_EQ(item->menu()->title().toStdString(), sub.title);
        EXPECT_EQ(item->menu()->actions().size(), sub.items);
    }
    // Choosing from the menus changes the oscilloscope.
    KOMenuAdditions::itemWithTag(
        *KOMenuAdditions::itemWithTag(*menu, KOOscilloscopeController::kTriggerSourceMenuTag)
             ->menu(),
        1)
        ->trigger();
    EXPECT_EQ(scope->triggerSource(), 1u);
    KOMenuAdditions::itemWithTag(
        *KOMenuAdditions::itemWithTag(*menu, KOOscilloscopeController::kUnitMenuTag)->menu(), 1)
        ->trigger();
    EXPECT_EQ(scope->timeUnit(), 1u);
    KOMenuAdditions::itemWithTag(
        *KOMenuAdditions::itemWithTag(*menu, KOOscilloscopeController::kTimeMenuTag)->menu(),
        500000)
        ->trigger();
    EXPECT_EQ(scope->timePerDiv(), 500000u);
    // aboutToShow is emitted by hand so that the menu updates its check marks from the current
    // state, as it would before opening.
    emit menu->aboutToShow();
    EXPECT_TRUE(
        KOMenuAdditions::itemWithTag(
            *KOMenuAdditions::itemWithTag(*menu, KOOscilloscopeController::kTimeMenuTag)->menu(),
            500000)
            ->isChecked());

    // Colours and the drawn channels are saved with the other keys; the restored controller also
    // passes its colour on to its view.
    scope->setColorTraceA(QColor(255, 0, 0));
    scope->setColorTraceB(QColor(0, 0, 255));
    scope->setDrawChannelB(false);
    const QVariantMap saved = scope->dictionaryRepresentation();
    auto again = meterRegistry().createFromDictionary(saved, nullptr);
    auto* restored = dynamic_cast<KOOscilloscopeController*>(again.get());
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->colorTraceA(), QColor(255, 0, 0));
    EXPECT_EQ(restored->colorTraceB(), QColor(0, 0, 255));
    EXPECT_EQ(restored->view()->colourA(), QColor(255, 0, 0));
    EXPECT_TRUE(restored->drawChannelA());
    EXPECT_FALSE(restored->drawChannelB());
    EXPECT_EQ(restored->timeUnit(), 1u);
    EXPECT_EQ(restored->timePerDiv(), 500000u);
    EXPECT_EQ(restored->triggerSource(), 1u);
}

TEST(KOOscilloscopeController, AWideViewShowsAClampedCaptureOnlyWhereItReaches) {
    struct Case {
        std::uint32_t length;
        std::uint32_t timePerDiv;
        std::uint32_t width;
        std::uint32_t covered;
    };
    // The covered widths fit 50 points per division: 65536 samples at 2400 per division make 27.3
    // divisions, 1365 points; the 10-sample capture at 1 per division makes 10 divisions, 500
    // points. A time per division of 0 gives the whole width.
    const Case cases[] = {
        {1600, 100000, 800, 800},     // the usual: the capture spans the view
        {65536, 2400000, 2000, 1365}, // 50 ms at 48 kHz: 65536 samples reach 1365 points
        {10, 1000, 800, 500},         // 1 sample per division: the 10-sample minimum
        {1000, 0, 300, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(KOOscilloscopeController::coveredPoints(c.length, c.timePerDiv, c.width),
                  c.covered);
    }
}

// With both channels hidden, dataCollection still takes the capture and re-arms the instrument,
// and both traces stay empty.
TEST(KOOscilloscopeController, WithNeitherTraceShownSnapshotsStillRearm) {
    auto made = meterRegistry().createNew(QStringLiteral("KOOscilloscopeController"), nullptr);
    auto* scope = dynamic_cast<KOOscilloscopeController*>(made.get());
    ASSERT_NE(scope, nullptr);
    scope->view()->resize(100, 100);
    scope->instrument()->SetNumberOfChannels(2);
    scope->setDrawChannelA(false);
    scope->setDrawChannelB(false);
    std::vector<float> a(4096, -0.5f);
    std::fill(a.begin() + 100, a.end(), 0.5f);
    std::vector<float> b(4096, 0.0f);
    AudioBuffer buffers[2] = {{1, 4096 * 4, a.data()}, {1, 4096 * 4, b.data()}};
    const AudioBufferList list{2, buffers};
    scope->instrument()->Process(&list, 4096);
    ASSERT_TRUE(scope->instrument()->IsComplete());
    scope->dataCollection();
    EXPECT_FALSE(scope->instrument()->IsComplete()) << "re-armed";
    EXPECT_TRUE(scope->view()->traceA().empty());
    EXPECT_TRUE(scope->view()->traceB().empty());
}

} // namespace
