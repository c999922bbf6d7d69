/*
 * Tests the general behaviour of the instrument controller through TestInstrumentController and a
 * RecordingDelegate that logs named events and answers sample-rate requests. Most tests build
 * through the fixture's make, which calls create and only then sets the delegate. Anything done
 * while restoring from a dictionary therefore happens with no delegate. The areas covered include
 * identity, restoring and saving the dictionary, window placement, closing, workspace recall,
 * sample-rate caching, resets from swipes and touchpad gestures, the input-away check and the
 * shared data collector thread. Tests that depend on other threads or queued events wait with
 * spinUntil, waking the collector as they wait.
 */
#include "InstrumentTestSupport.h"

#include "engine/KODataCollectorThread.h"
#include "framework/KOInstrumentControllerWithoutPanel.h"
#include "framework/KOInstrumentView.h"
#include "framework/WindowCoverage.h"
#include "platform/exceptions/InternalInconsistencyException.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/plist/PropertyList.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QMainWindow>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QScreen>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

using koru::platform::InternalInconsistencyException;
using koru::platform::NotificationCenter;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;
using koru::test::FakeInstrumentDevice;
using koru::test::RecordingDelegate;
using koru::test::TestInstrumentController;

namespace {

class InstrumentControllerTest : public ::testing::Test {
protected:
    // The delegate is set after create returns, so events raised during restore are not recorded.
    std::unique_ptr<TestInstrumentController> make(const QVariantMap* dictionary = nullptr) {
        auto controller =
            KOInstrumentController::create<TestInstrumentController>("test", dictionary);
        controller->setDelegate(&delegate);
        return controller;
    }

    // A fake device with two channel names, kept for the whole test.
    FakeInstrumentDevice device{{"In 1", "In 2"}};
    RecordingDelegate delegate;
};

// The identifier is made once and then kept: asking again gives the same 36-character text, and a
// second instrument gets a different one. Both the description and the saved KOType use the
// class's qualified name.
TEST_F(InstrumentControllerTest, NewInstrumentMakesItsIdentifierOnceAndDescribesItself) {
    auto controller = make();
    const QString id = controller->identifier();
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(controller->identifier(), id);
    EXPECT_EQ(controller->description(),
              QStringLiteral("[koru::test::TestInstrumentController] (%1)").arg(id));
    EXPECT_EQ(controller->dictionaryRepresentation().value("KOType").toString(),
              "koru::test::TestInstrumentController");
    EXPECT_NE(make()->identifier(), id);
}

// A new instrument's name is empty text, not a null QString. Setting a null name is ignored and
// raises no second "name" event.
TEST_F(InstrumentControllerTest, NameIsEmptyTextAndANullNameChangesNothing) {
    auto controller = make();
    EXPECT_FALSE(controller->name().isNull());
    EXPECT_EQ(controller->name(), "");

    controller->setName("Meter");
    controller->setName(QString());
    EXPECT_EQ(controller->name(), "Meter");
    EXPECT_EQ(controller->instrumentWindow()->windowTitle(), "Meter");
    EXPECT_EQ(delegate.events(), QStringList{"name"});
}

// One restore dictionary and the identifier, visibility, stickiness and name expected after
// restoring it.
struct RestoreCase {
    const char* what;
    QVariantMap dictionary;
    bool keepsIdentifier;
    bool visible;
    bool sticky;
    QString name;
};

class RestoreDefaults : public InstrumentControllerTest,
                        public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreDefaults, MissingOrWrongValuesTakeTheDefaults) {
    const RestoreCase& c = GetParam();
    auto controller = make(&c.dictionary);
    // A restored identifier is kept only when it is text. Otherwise a fresh 36-character one is
    // made.
    if (c.keepsIdentifier)
        EXPECT_EQ(controller->identifier(),
                  c.dictionary.value(KOInstrumentController::kIdentifierKey));
    else
        EXPECT_EQ(controller->identifier().size(), 36);
    EXPECT_EQ(controller->instrumentWindow()->isVisible(), c.visible);
    EXPECT_EQ(controller->sticky(), c.sticky);
    EXPECT_EQ(controller->name(), c.name);
}

// Wrong value types fall back to the defaults, one field at a time. An unreadable frame does not
// stop the other keys from being restored. Both qint64(1) and true count as visible, while the
// byte array "1" does not.
INSTANTIATE_TEST_SUITE_P(
    Dictionaries, RestoreDefaults,
    ::testing::Values(RestoreCase{"empty", {}, false, false, false, ""},
                      RestoreCase{"wrong types",
                                  {{"InstrumentController.Identifier", 42},
                                   {"InstrumentController.Window.Frame", 7},
                                   {"InstrumentController.Name", QVariantList{}},
                                   {"InstrumentController.WindowVisible", QByteArray("1")},
                                   {"instrument.noclose", QVariantMap{}}},
                                  false,
                                  false,
                                  false,
                                  ""},
                      RestoreCase{"unreadable frame keeps going",
                                  {{"InstrumentController.Identifier", "ABC"},
                                   {"InstrumentController.Window.Frame", "10 20 wide"},
                                   {"InstrumentController.Name", "SPL"},
                                   {"InstrumentController.WindowVisible", qint64(1)},
                                   {"instrument.noclose", true}},
                                  true,
                                  true,
                                  true,
                                  "SPL"},
                      RestoreCase{"visibility as a bool",
                                  {{"InstrumentController.WindowVisible", true}},
                                  false,
                                  true,
                                  false,
                                  ""}),
    [](const auto& info) {
        // Spaces become underscores because test names may not contain spaces.
        QString name = QString::fromLatin1(info.param.what);
        name.replace(' ', '_');
        return name.toStdString();
    });

// Name and visibility are restored before the delegate exists, so nothing is logged. Only the
// later hide and unhide are reported.
TEST_F(InstrumentControllerTest, RestoreReportsNothingBeforeTheDelegateIsSet) {
    const QVariantMap dictionary{{"InstrumentController.Name", "Early"},
                                 {"InstrumentController.WindowVisible", qint64(1)}};
    auto controller = make(&dictionary);
    EXPECT_TRUE(delegate.events().isEmpty());
    controller->hideInstrument();
    controller->unhideInstrument();
    EXPECT_EQ(delegate.events(), (QStringList{"hide", "unhide"}));
}

class SaveAndRestore : public InstrumentControllerTest,
                       public ::testing::WithParamInterface<PlistFormat> {};

// The C and German locales differ in decimal separator, so the round trip also checks that the
// saved text does not depend on the locale. Both plist formats run through the same steps.
TEST_P(SaveAndRestore, PropertyListFileGivesTheSameDictionary) {
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        koru::test::ScopedLocale scoped(locale);
        // A skip here ends the whole test, including the locales after this one.
        if (!scoped.active())
            GTEST_SKIP() << locale << " is not installed";
        auto original = make();
        original->instrumentWindow()->setGeometry(140, 150, 333, 222);
        original->setName("Meter 1");
        original->setSticky(true);
        original->unhideInstrument();
        const QVariantMap saved = original->dictionaryRepresentation();

        // The same path is written again for each locale.
        const QString path = koru::test::testRoot() + "/instrument.plist";
        ASSERT_TRUE(PropertyList::write(path, saved, GetParam()));
        const auto read = PropertyList::read(path);
        ASSERT_TRUE(read.ok()) << read.error.toStdString();
        const QVariantMap restoredFrom = read.value.toMap();
        auto restored = make(&restoredFrom);

        // A controller restored from the file must save exactly the dictionary that was written.
        EXPECT_EQ(restored->dictionaryRepresentation(), saved) << locale;
        EXPECT_EQ(restored->instrumentWindow()->geometry(), QRect(140, 150, 333, 222));
        // The first four fields of the saved frame are x, y, width and height.
        EXPECT_EQ(saved.value("InstrumentController.Window.Frame").toString().section(' ', 0, 3),
                  "140 150 333 222");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SaveAndRestore,
                         ::testing::Values(PlistFormat::Xml, PlistFormat::Binary));

TEST_F(InstrumentControllerTest, SavedFrameOffEveryScreenIsBroughtBack) {
    auto controller = make();
    // A frame far off every screen is moved inside the primary screen's available area, keeping
    // its 300 by 200 size.
    ASSERT_TRUE(controller->setWindowFrameFromString("5000 -4000 300 200 0 0 800 800"));
    const QRect area = QApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(area.contains(controller->instrumentWindow()->geometry()));
    EXPECT_EQ(controller->instrumentWindow()->geometry().size(), QSize(300, 200));
    // Three numbers are too few, and a zero width is refused.
    EXPECT_FALSE(controller->setWindowFrameFromString("1 2 3"));
    EXPECT_FALSE(controller->setWindowFrameFromString("1 2 0 5 0 0 800 800"));
}

// A new window that would open past the screen's bottom, or taller than the screen, opens wholly
// on it the first time it shows.
TEST_F(InstrumentControllerTest, ANewWindowOpensWhollyOnTheScreen) {
    // The first opening starts 100 pixels above the bottom edge but is 200 tall. The second is 15
    // pixels taller than the whole area. Only the vertical placement may change: the left edge
    // must stay.
    const QRect area = QApplication::primaryScreen()->availableGeometry();
    const QRect openings[] = {
        QRect(area.left() + 20, area.bottom() - 100, 300, 200),
        QRect(area.left() + 20, area.top() + 30, 300, area.height() + 15),
    };
    for (const QRect& opening : openings) {
        SCOPED_TRACE(opening.y());
        auto controller = make();
        QMainWindow* window = controller->instrumentWindow();
        window->setGeometry(opening);
        controller->unhideInstrument();
        // frameGeometry includes the window frame, so the whole window must fit inside the area,
        // not just its client area.
        const QRect frame = window->frameGeometry();
        EXPECT_TRUE(area.contains(frame))
            << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        EXPECT_EQ(window->geometry().left(), opening.left());
    }
}

// Closing another instrument first must not take this one out of the collector.
TEST_F(InstrumentControllerTest, ClosingReportsWhileStillVisibleAndLeavesTheCollector) {
    auto controller = make();
    auto other = make();
    other->unhideInstrument();
    controller->unhideInstrument();
    controller->addToDataCollectorThread();
    delegate.clear();

    other->instrumentWindow()->close();
    delegate.clear();
    ASSERT_TRUE(controller->isInDataCollectorThread());

    controller->instrumentWindow()->close();
    EXPECT_EQ(delegate.events(), QStringList{"remove"});
    // The remove event carries a dictionary saved before the window was hidden, so it still
    // records the window as visible.
    EXPECT_EQ(delegate.removedDictionary.value("InstrumentController.WindowVisible").toInt(), 1);
    EXPECT_FALSE(controller->isInDataCollectorThread());
    EXPECT_FALSE(controller->instrumentWindow()->isVisible());

    // Observers are gone: an audio-property change no longer reaches it.
    const int before = delegate.rateRequests.load();
    controller->currentSampleRate();
    NotificationCenter::defaultCenter().post("KORUNOT.reloadAudioProp");
    QApplication::processEvents();
    controller->currentSampleRate();
    EXPECT_EQ(delegate.rateRequests.load(), before + 1);
}

struct RecallCase {
    bool sticky;
    bool closable;
    bool closes;
};

class WorkspaceRecall : public InstrumentControllerTest,
                        public ::testing::WithParamInterface<RecallCase> {};

// Only an instrument that is neither sticky nor refusing to close is closed, and only then is
// "remove" reported.
TEST_P(WorkspaceRecall, ClosesOnlyWhatIsNeitherStickyNorRefusing) {
    auto controller = make();
    controller->unhideInstrument();
    controller->setSticky(GetParam().sticky);
    controller->closable = GetParam().closable;
    delegate.clear();
    controller->closeFromWorkspaceRecall();
    EXPECT_EQ(controller->instrumentWindow()->isVisible(), !GetParam().closes);
    EXPECT_EQ(delegate.events().contains("remove"), GetParam().closes);
}

INSTANTIATE_TEST_SUITE_P(Flags, WorkspaceRecall,
                         ::testing::Values(RecallCase{false, true, true},
                                           RecallCase{true, true, false},
                                           RecallCase{false, false, false},
                                           RecallCase{true, false, false}));

// Two calls cost one request to the delegate, so the rate is cached.
TEST_F(InstrumentControllerTest, SampleRateIsCachedUntilTheAudioPropertiesChange) {
    auto controller = make();
    EXPECT_EQ(controller->currentSampleRate(), 48000.0);
    EXPECT_EQ(controller->currentSampleRate(), 48000.0);
    EXPECT_EQ(delegate.rateRequests.load(), 1);

    delegate.sampleRate = 96000.0;
    // The reload is posted from another thread. The connection is made after the post, so the
    // controller handles the reload only once spinUntil runs its events, and it then announces a
    // new input device.
    std::thread poster([] { NotificationCenter::defaultCenter().post("KORUNOT.reloadAudioProp"); });
    poster.join();
    int announcements = 0;
    QObject::connect(controller.get(), &KOInstrumentController::inputDeviceObjectIDChanged,
                     [&] { ++announcements; });
    ASSERT_TRUE(koru::test::spinUntil([&] { return announcements == 1; }));
    // The reload cleared the cache, so this call makes the second request and returns the new
    // 96000.
    EXPECT_EQ(controller->currentSampleRate(), 96000.0);
    EXPECT_EQ(delegate.rateRequests.load(), 2);
    EXPECT_EQ(controller->inputDeviceObjectID(), 3u);
    EXPECT_EQ(controller->currentAudioDeviceName(), "Fake Device");
}

// At 48000 Hz, 0.00003 s is 1.44 samples, giving 1. Minus 1.44 gives -1, not -2, because it
// truncates toward zero.
TEST_F(InstrumentControllerTest, SampleConversionsUseTheRateAndTruncateTowardZero) {
    auto controller = make();
    EXPECT_DOUBLE_EQ(controller->secondsFromSamples(24000), 0.5);
    EXPECT_EQ(controller->samplesFromSeconds(0.5), 24000);
    EXPECT_EQ(controller->samplesFromSeconds(0.00003), 1);
    EXPECT_EQ(controller->samplesFromSeconds(-0.00003), -1);
}

// With no delegate the rate is 0, and secondsFromSamples gives 0 instead of a division by zero.
TEST_F(InstrumentControllerTest, WithoutDelegateTheRateIsUnknownInsteadOfAnError) {
    auto controller = make();
    controller->setDelegate(nullptr);
    EXPECT_EQ(controller->currentSampleRate(), 0.0);
    EXPECT_EQ(controller->secondsFromSamples(100), 0.0);
}

// A negative delta goes to resetAll and a positive one to resetCurrent, as the touchpad cases also
// show. Across the four calls each hook runs twice.
TEST_F(InstrumentControllerTest, SwipeAndResetReachTheRightHook) {
    auto controller = make();
    controller->swipeWithDeltaX(-1.0);
    controller->swipeWithDeltaX(0.0);
    controller->swipeWithDeltaX(2.0);
    controller->reset();
    EXPECT_EQ(controller->resetAllCalls, 2);
    EXPECT_EQ(controller->resetCurrentCalls, 2);
}

// What the touchpad sends to the widget under the pointer for one gesture: a begin, the moves
// (`type` with its delta) and an end.
void sendTouchpadGesture(QWidget* target, Qt::NativeGestureType type,
                         const std::vector<QPointF>& moves, int fingers = 3) {
    // Every event is placed at the same local point. Only the gesture type and delta vary between
    // events.
    const QPointF at(10.0, 10.0);
    auto send = [&](Qt::NativeGestureType kind, QPointF delta) {
        QNativeGestureEvent event(kind, QPointingDevice::primaryPointingDevice(), fingers, at, at,
                                  target->mapToGlobal(at), 0.0, delta);
        QApplication::sendEvent(target, &event);
    };
    send(Qt::BeginNativeGesture, {});
    for (const QPointF& move : moves)
        send(type, move);
    send(Qt::EndNativeGesture, {});
}

// Horizontal totals: left is -60, right is 50, too short is -39. Mostly downwards goes -60 across
// but 80 down. A zoom is not a pan, whatever its delta.
TEST_F(InstrumentControllerTest, ATouchpadSwipeOverTheContentResets) {
    struct Case {
        const char* what;
        Qt::NativeGestureType type;
        std::vector<QPointF> moves;
        int resetAll;
        int resetCurrent;
    };
    const Case cases[] = {
        {"to the left", Qt::PanNativeGesture, {{-30.0, 2.0}, {-30.0, -1.0}}, 1, 0},
        {"to the right", Qt::PanNativeGesture, {{25.0, 0.0}, {25.0, 3.0}}, 0, 1},
        {"too short", Qt::PanNativeGesture, {{-20.0, 0.0}, {-19.0, 0.0}}, 0, 0},
        {"mostly downwards", Qt::PanNativeGesture, {{-50.0, 40.0}, {-10.0, 40.0}}, 0, 0},
        {"a pinch", Qt::ZoomNativeGesture, {{-80.0, 0.0}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto controller = make();
        QMainWindow* window = controller->instrumentWindow();
        // Deep inside the content: the gesture comes up to the window when no widget takes it.
        auto* inner = new QWidget(window->centralWidget());
        sendTouchpadGesture(inner, c.type, c.moves);
        EXPECT_EQ(controller->resetAllCalls, c.resetAll);
        EXPECT_EQ(controller->resetCurrentCalls, c.resetCurrent);
    }
}

// Each toggle goes through the setter, so pauseChanged fires once per toggle and the processing
// state follows. A sticky toggle shows up in the saved "instrument.noclose".
TEST_F(InstrumentControllerTest, PauseAndStickyToggleThroughTheirSetters) {
    auto controller = make();
    QList<bool> pauses;
    QObject::connect(controller.get(), &KOInstrumentController::pauseChanged,
                     [&](bool p) { pauses.append(p); });
    controller->togglePauseStatus();
    EXPECT_TRUE(controller->pause());
    EXPECT_TRUE(controller->processing.IsPaused());
    controller->togglePauseStatus();
    EXPECT_EQ(pauses, (QList<bool>{true, false}));
    controller->toggleStickyStatus();
    EXPECT_TRUE(controller->dictionaryRepresentation().value("instrument.noclose").toBool());
}

// Activation is asynchronous, hence spinUntil. Activating the second window reports "resign" and
// "current", but the test does not fix their order.
TEST_F(InstrumentControllerTest, ActivatingTheWindowMakesTheInstrumentCurrent) {
    auto first = make();
    auto second = make();
    first->unhideInstrument();
    second->unhideInstrument();
    first->instrumentWindow()->activateWindow();
    ASSERT_TRUE(koru::test::spinUntil([&] { return delegate.events().contains("current"); }));
    delegate.clear();
    second->instrumentWindow()->activateWindow();
    ASSERT_TRUE(koru::test::spinUntil([&] { return delegate.events().contains("resign"); }));
    EXPECT_TRUE(koru::test::spinUntil([&] { return delegate.events().contains("current"); }));
}

// The away notice is checked only while its window is on the screen (and not wholly covered by
// other windows, when the window system says so), and is right the moment the window comes
// back, whatever happened while it was off the screen. The collector's passes follow the same
// state.
TEST_F(InstrumentControllerTest, TheAwayNoticeIsCheckedOnlyWhileTheWindowIsOnTheScreen) {
    // Each step first sets what the away check would find, then acts. The check must run exactly
    // while the window counts as showing, and when it runs, the notice must already match on
    // return.
    auto controller = make();
    QMainWindow& window = *controller->instrumentWindow();
    EXPECT_FALSE(controller->inputAwayCheckRunning()) << "never shown";
    struct Step {
        const char* what;
        std::function<void()> act;
        bool away;
        bool checked;
    };
    const std::vector<Step> steps = {
        {"shown", [&] { controller->unhideInstrument(); }, true, true},
        {"minimised", [&] { window.setWindowState(Qt::WindowMinimized); }, false, false},
        {"restored", [&] { window.setWindowState(Qt::WindowNoState); }, false, true},
        {"wholly covered by other windows",
         [&] {
             WindowCoverage::Changed covered(true);
             QCoreApplication::sendEvent(&window, &covered);
         },
         true, false},
        {"seen again",
         [&] {
             WindowCoverage::Changed seen(false);
             QCoreApplication::sendEvent(&window, &seen);
         },
         true, true},
        {"covered, minimised, restored: seen until told otherwise",
         [&] {
             WindowCoverage::Changed covered(true);
             QCoreApplication::sendEvent(&window, &covered);
             window.setWindowState(Qt::WindowMinimized);
             window.setWindowState(Qt::WindowNoState);
         },
         false, true},
        {"hidden", [&] { controller->hideInstrument(); }, true, false},
        {"shown again", [&] { controller->unhideInstrument(); }, true, true},
        {"closed", [&] { window.close(); }, true, false},
    };
    for (const Step& step : steps) {
        controller->awayInput = step.away;
        step.act();
        EXPECT_EQ(controller->inputAwayCheckRunning(), step.checked) << step.what;
        EXPECT_EQ(controller->windowIsShowing(), step.checked) << step.what;
        if (step.checked) {
            EXPECT_EQ(controller->inputAwayShown(), step.away) << step.what << ": at once";
        }
    }
}

// A window whose view redraws wakes the program at every tick: the away check due before the
// next tick runs on this one, at once, and never for a window off the screen.
TEST_F(InstrumentControllerTest, TheAwayCheckRidesOnTheTickOfARedrawingView) {
    // The tick reports twice the check interval as elapsed, so a check is due at every tick.
    auto controller = make();
    QMainWindow& window = *controller->instrumentWindow();
    const auto tick = [&] {
        KOInstrumentView::Ticked ticked(2 * KOInstrumentController::kInputAwayCheckMilliseconds);
        QCoreApplication::sendEvent(&window, &ticked);
    };
    controller->unhideInstrument();
    ASSERT_FALSE(controller->inputAwayShown());
    for (const bool away : {true, false, true}) {
        controller->awayInput = away;
        tick();
        EXPECT_EQ(controller->inputAwayShown(), away) << "at the tick";
        // Checking at a tick does not cancel the check's own timer.
        EXPECT_TRUE(controller->inputAwayCheckRunning()) << "its own timer still set";
    }
    controller->hideInstrument();
    controller->awayInput = false;
    tick();
    // The notice still shows the earlier away state, because a hidden window is never checked.
    EXPECT_TRUE(controller->inputAwayShown()) << "not checked while hidden";
}

// The base class's channel accessors throw InternalInconsistencyException with this reason instead
// of returning a value.
TEST_F(InstrumentControllerTest, AbstractChannelAccessorsRefuse) {
    auto base = KOInstrumentController::create<KOInstrumentController>("base", nullptr);
    try {
        base->inChannelA();
        FAIL() << "no failure";
    } catch (const InternalInconsistencyException& error) {
        EXPECT_EQ(error.reason(), "must be overridden by subclass");
    }
    EXPECT_THROW(base->setInputChannel(1), InternalInconsistencyException);
    EXPECT_THROW(base->setInChannelB(1), InternalInconsistencyException);
}

TEST_F(InstrumentControllerTest, CollectorSkipsAnInstrumentWhoseLockIsHeld) {
    auto controller = make();
    controller->addToDataCollectorThread();
    auto& collector = KODataCollectorThread::sharedCollectorThread();
    // A pass already running when the count is read could be the only increment. Waiting for more
    // than start + 1 ensures a whole pass began after the wake. The comma expression wakes the
    // collector on every poll.
    const auto passAfterWake = [&] {
        const auto start = collector.passCount();
        collector.wakeUp();
        return koru::test::spinUntil(
            [&] { return collector.passCount() > start + 1 || (collector.wakeUp(), false); });
    };
    ASSERT_TRUE(passAfterWake());
    ASSERT_GT(controller->collections.load(), 0);
    {
        // While the lock is held, passes still complete but skip this controller, so its
        // collection count stays the same.
        const std::lock_guard lock(controller->dataCollectionLock());
        const int before = controller->collections.load();
        ASSERT_TRUE(passAfterWake());
        EXPECT_EQ(controller->collections.load(), before);
    }
    const int before = controller->collections.load();
    ASSERT_TRUE(passAfterWake());
    EXPECT_GT(controller->collections.load(), before);
}

// What the collector saw of a controller that is being destroyed; kept outside it.
struct CollectionRecord {
    // Kept outside the controller so the counts can still be read after it is destroyed.
    std::atomic<int> calls{0};
    std::atomic<int> callsAfterMembersWentAway{0};
    std::atomic<bool> membersGone{false};
};

// Collects a member of its own. Members go in reverse order, so `values` is freed first; then
// `lastMember` holds the destruction up until the collector has made two whole passes, which a
// controller still registered at that point would take part in, reading freed memory.
class ReadsItsOwnMembers : public KOInstrumentController {
public:
    // lastMember is initialised from the constructor argument, not the member, so the order of the
    // member initialisers does not matter.
    explicit ReadsItsOwnMembers(CollectionRecord& record) : lastMember{record}, record(record) {}

    // Adds up `values`, so a call made after members started going away would read freed memory.
    // Such calls are counted.
    void dataCollection() override {
        ++record.calls;
        if (record.membersGone.load())
            ++record.callsAfterMembersWentAway;
        total = std::accumulate(values.begin(), values.end(), 0.0);
    }

    struct HoldsDestructionForTwoPasses {
        CollectionRecord& record;
        // Waiting for two passes covers one that may have started before this destructor ran and
        // one that starts after it.
        ~HoldsDestructionForTwoPasses() {
            record.membersGone = true;
            auto& collector = KODataCollectorThread::sharedCollectorThread();
            const auto target = collector.passCount() + 2;
            // A bounded wait for a count; the collector makes passes whenever it is woken.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (collector.passCount() < target && std::chrono::steady_clock::now() < deadline) {
                collector.wakeUp();
                std::this_thread::yield();
            }
            EXPECT_GE(collector.passCount(), target) << "the collector made no passes";
        }
    };

    HoldsDestructionForTwoPasses lastMember;
    CollectionRecord& record;
    std::atomic<double> total{0.0};
    std::vector<double> values = std::vector<double>(64, 1.0);
};

enum class Ending { OwnerResets, DeleteLater, ParentDeleted };

class LeavingTheCollector : public ::testing::TestWithParam<Ending> {};

// Waits for the first collection so the controller is really collected before it is destroyed,
// then destroys it in each of the three ways.
TEST_P(LeavingTheCollector, DestructionNeverLetsTheCollectorReadFreedMembers) {
    CollectionRecord record;
    auto controller = KOInstrumentController::create<ReadsItsOwnMembers>("reads", nullptr, record);
    controller->addToDataCollectorThread();
    auto& collector = KODataCollectorThread::sharedCollectorThread();
    ASSERT_TRUE(
        koru::test::spinUntil([&] { return record.calls > 0 || (collector.wakeUp(), false); }));

    switch (GetParam()) {
    case Ending::OwnerResets:
        controller.reset();
        break;
    case Ending::DeleteLater:
        controller.release()->deleteLater();
        // Delivers the deferred delete now, so the controller is gone before the checks below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        break;
    case Ending::ParentDeleted: {
        // Deleting the parent deletes the released controller as its child.
        auto parent = std::make_unique<QObject>();
        controller.release()->setParent(parent.get());
        parent.reset();
        break;
    }
    }
    ASSERT_TRUE(record.membersGone.load()) << "the controller was not destroyed";
    EXPECT_EQ(record.callsAfterMembersWentAway.load(), 0);
}

std::string endingName(const ::testing::TestParamInfo<Ending>& info) {
    // Indexed by the enum's value, so it must list the names in the order of Ending.
    const char* const names[] = {"OwnerResets", "DeleteLater", "ParentDeleted"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryWayOfDeleting, LeavingTheCollector,
                         ::testing::Values(Ending::OwnerResets, Ending::DeleteLater,
                                           Ending::ParentDeleted),
                         endingName);

// A controller built directly, not through create, is refused by addToDataCollectorThread and
// stays out of the collector.
TEST_F(InstrumentControllerTest, OnlyControllersMadeByCreateMayJoinTheCollector) {
    TestInstrumentController direct;
    EXPECT_THROW(direct.addToDataCollectorThread(), InternalInconsistencyException);
    EXPECT_FALSE(direct.isInDataCollectorThread());
}

// Adds a settings view to any base's window, so both instrument kinds differ only in their base
// class.
template <typename Base> class WithSettingsView : public Base {
protected:
    std::unique_ptr<QMainWindow> buildWindow(const QString& nibName) override {
        auto window = Base::buildWindow(nibName);
        this->setControlViewController(new QWidget(window.get()));
        return window;
    }
};

// Both are shown and asked for their control panel. Only the one with a panel gets a popover.
TEST_F(InstrumentControllerTest, InstrumentWithoutPanelNeverShowsThePopover) {
    auto withPanel =
        KOInstrumentController::create<WithSettingsView<KOInstrumentController>>("p", nullptr);
    auto without =
        KOInstrumentController::create<WithSettingsView<KOInstrumentControllerWithoutPanel>>(
            "w", nullptr);
    for (KOInstrumentController* c : {static_cast<KOInstrumentController*>(withPanel.get()),
                                      static_cast<KOInstrumentController*>(without.get())}) {
        c->unhideInstrument();
        c->showControlPanel(c->instrumentWindow()->centralWidget());
    }
    EXPECT_NE(withPanel->controlPopover(), nullptr);
    EXPECT_EQ(without->controlPopover(), nullptr);
    EXPECT_FALSE(without->controlPanelVisible());
}

} // namespace
