/*
 * Checks that the missing-input watch reports a missing input device only for a real back-end
 * whose devices have no input channels, and that its notice names that back-end. It also checks
 * that the watch's callback runs only when that answer flips, and only on the thread that built
 * the watch. FakeSoundSystem feeds a DeviceRegistry from a vector the test edits, and each refresh
 * re-reads that vector, which the watch then follows. A refresh run on a worker thread leaves the
 * callback pending until the main thread processes its events.
 */
#include "engine/MissingInputWatch.h"

#include "platform/audio/DeviceRegistry.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace {

using koru::MissingInputWatch;
using koru::platform::AudioBackend;
using koru::platform::DeviceRegistry;

// Builds a probed device with the given input and output channel counts and a single 48 kHz rate
// that is also its preferred rate.
DeviceRegistry::ProbedDevice card(const char* name, std::uint32_t in, std::uint32_t out) {
    DeviceRegistry::ProbedDevice device;
    device.name = name;
    device.inputChannels = in;
    device.outputChannels = out;
    device.sampleRates = {48000};
    device.preferredSampleRate = 48000;
    return device;
}

// A sound system whose devices the test plugs and pulls.
struct FakeSoundSystem {
    // Members are initialized in declaration order, so plugged exists before the registry's probe
    // lambda can read it; each probe returns a fresh optional holding the current list, and the
    // refresh here loads the starting devices.
    explicit FakeSoundSystem(AudioBackend backend,
                             std::vector<DeviceRegistry::ProbedDevice> devices = {})
        : plugged(std::move(devices)),
          registry(backend, [this] { return std::optional(plugged); }) {
        registry.refresh();
    }
    std::vector<DeviceRegistry::ProbedDevice> plugged;
    DeviceRegistry registry;
};

TEST(MissingInputWatch, NamesTheSoundSystemOnlyWhenItHasNoInputDevice) {
    struct Case {
        const char* what;
        AudioBackend backend;
        std::vector<DeviceRegistry::ProbedDevice> devices;
        const char* missingFrom; // the sound system named; none: nothing is missing
    };
    const Case cases[] = {
        {"no PulseAudio server", AudioBackend::Pulse, {}, "PulseAudio"},
        {"no JACK server", AudioBackend::Jack, {}, "JACK"},
        // The engine falls back to the virtual input all the same.
        {"only an output", AudioBackend::Alsa, {card("HDMI", 0, 8)}, "ALSA"},
        {"a capture card",
         AudioBackend::Alsa,
         {card("HDMI", 0, 8), card("USB Mic", 1, 0)},
         nullptr},
        {"the virtual back-end", AudioBackend::Virtual, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSoundSystem system(c.backend, c.devices);
        // The empty callback is enough here because only the state found at construction is
        // checked.
        const MissingInputWatch watch(system.registry, {});
        // An input is missing exactly when the case names a sound system; the virtual back-end and
        // a list with an input-capable card both report nothing.
        EXPECT_EQ(watch.missing(), c.missingFrom != nullptr);
        EXPECT_EQ(watch.notice(),
                  c.missingFrom ? QStringLiteral("No %1 input device found: KORU measures the "
                                                 "Virtual Input.")
                                      .arg(QString::fromLatin1(c.missingFrom))
                                : QString());
    }
}

TEST(MissingInputWatch, TellsOfEachFlipOnlyAndOnTheThreadThatBuiltIt) {
    FakeSoundSystem jack(AudioBackend::Jack);
    int flips = 0;
    bool offThread = false;
    // Records every flip and latches offThread if any call runs on a thread other than the
    // application's main thread.
    MissingInputWatch watch(jack.registry, [&] {
        ++flips;
        offThread = offThread || QThread::currentThread() != QCoreApplication::instance()->thread();
    });
    ASSERT_TRUE(watch.missing());
    EXPECT_EQ(flips, 0) << "the state found at construction is no flip";

    jack.plugged = {card("system", 2, 2)};
    // Plugging in a device with two input channels ends the missing state, which is one flip.
    ASSERT_TRUE(jack.registry.refresh());
    EXPECT_EQ(flips, 1);
    EXPECT_FALSE(watch.missing());
    EXPECT_EQ(watch.notice(), QString());

    // The list changes, the answer does not.
    jack.plugged.push_back(card("PulseAudio JACK Sink", 0, 2));
    ASSERT_TRUE(jack.registry.refresh());
    EXPECT_EQ(flips, 1);

    // The server goes away while a worker reads the list: the news waits for the main thread.
    jack.plugged.clear();
    // The refresh runs off the main thread, so the flip is not delivered there; it waits, queued,
    // until events are processed.
    std::thread worker([&] { jack.registry.refresh(); });
    worker.join();
    EXPECT_EQ(flips, 1);
    // Running the main thread's event loop once delivers the queued flip.
    QCoreApplication::processEvents();
    EXPECT_EQ(flips, 2);
    EXPECT_TRUE(watch.missing());
    // Across all three calls, none ran outside the main thread.
    EXPECT_FALSE(offThread);
}

} // namespace
