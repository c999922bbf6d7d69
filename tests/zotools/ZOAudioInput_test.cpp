/*
 * Drives ZOAudioInput against a manual virtual input whose frames arrive only when pump() is
 * called, so each test decides when audio passes run. Recorder clients log every callback into a
 * shared EventLog and keep, per block, the frame count, the channel 0 samples and an away flag.
 * LogLines captures logger output and, when given an engine, records which lines were emitted
 * while that engine's mutex was held. The tests cover the fallback to the default device, buffer
 * setup, the order of client callbacks on add, reconfigure and remove, wake grouping chosen from
 * what the clients need, reblocking 480-frame periods into 1024-frame blocks, device failure, a
 * refused start, and the counting of skipped passes.
 */
#include "platform/audio/AudioInputUnit.h"
#include "platform/audio/DeviceRegistry.h"
#include "zotools/CAException.h"
#include "zotools/ZOAudioInput.h"
#include "zotools/ZOInputClientException.h"

#include "platform/log/Log.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using koru::platform::DeviceRegistry;
using koru::platform::VirtualInputConfig;
using koru::platform::VirtualInputFaults;
using koru::platform::VirtualSignal;

namespace {

// Everything the engine tells its clients, in the order it happens.
class EventLog {
public:
    // Process can run on a thread other than the test's, as in the skipped-pass test, which pumps
    // from a thread of its own; both add and take therefore lock.
    void add(std::string event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(m_mutex);
        // take hands back everything logged so far and leaves the log empty, so each check sees
        // only the events since the previous take.
        return std::exchange(m_events, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

class Recorder : public ZOInputClient {
public:
    Recorder(std::string name, EventLog& log, bool pauseable = false)
        : m_name(std::move(name)), m_log(log), m_pauseable(pauseable) {}

    // The block is recorded before the throwOnProcess check, so a throwing client still shows up
    // in the log and in its counters.
    void Process(const AudioBufferList* buffers, std::uint32_t frames) override {
        m_log.add(m_name + ":Process");
        {
            std::lock_guard lock(m_mutex);
            m_frames.push_back(frames);
            // Only buffer 0, the first channel, is read, as floats, for as many samples as the
            // block has frames.
            const auto* first = static_cast<const float*>(buffers->mBuffers[0].mData);
            m_first.insert(m_first.end(), first, first + frames);
            m_buffers = buffers->mNumberBuffers;
            // ChannelAway is asked during the pass, so each flag belongs to the block it was
            // recorded with.
            m_away.push_back(ChannelAway(0));
        }
        if (m_throw)
            throw ZOInputClientException(*m_throw);
    }
    void SetNumberOfChannels(std::uint32_t count) override {
        m_numberOfChannels.store(count);
        m_log.add(m_name + ":SetNumberOfChannels(" + std::to_string(count) + ")");
    }
    void ChannelsChanged(std::uint32_t, std::uint32_t) override {}
    // The base is called first so that Host() is already set when the event is logged.
    void SetHost(ZOAudioInput* host) override {
        ZOInputClient::SetHost(host);
        m_log.add(m_name + ":SetHost");
    }
    bool IsPauseable() const override { return m_pauseable; }
    // NeedsPromptBlocks and DrawnEverySeconds are the two answers that the wake tests vary to
    // steer the unit's grouping.
    bool NeedsPromptBlocks() const override { return m_prompt; }
    void setPrompt(bool prompt) { m_prompt = prompt; }
    double DrawnEverySeconds() const override { return m_drawnEvery; }
    void setDrawnEvery(double seconds) { m_drawnEvery = seconds; }

    // Once the code is set it is never cleared, so every later Process throws it.
    void throwOnProcess(std::uint64_t code) { m_throw = code; }
    // Per block: whether channel 0 carried nothing of the device.
    std::vector<bool> away() const {
        std::lock_guard lock(m_mutex);
        return m_away;
    }
    std::vector<float> firstChannel() const {
        std::lock_guard lock(m_mutex);
        return m_first;
    }
    std::vector<std::uint32_t> frames() const {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }

private:
    std::string m_name;
    EventLog& m_log;
    bool m_pauseable;
    bool m_prompt = false;
    double m_drawnEvery = 0.0;
    // Empty means Process returns normally.
    std::optional<std::uint64_t> m_throw;
    // The lock is mutable so the const getters can take it while Process writes from the pass.
    mutable std::mutex m_mutex;
    std::vector<std::uint32_t> m_frames;
    std::vector<bool> m_away;
    std::vector<float> m_first;
    std::uint32_t m_buffers = 0;
};

// Collects what is logged while it lives. Given an engine, it also notes for every line whether
// the engine mutex was free right then, asked from a thread of its own as an audio pass would.
class LogLines {
public:
    // The sink is appended to the shared logger for this object's lifetime, and the destructor
    // removes that same sink by pointer, leaving any other sinks in place.
    explicit LogLines(ZOAudioInput* engine = nullptr) : m_sink(std::make_shared<Sink>()) {
        m_sink->engine = engine;
        koru::log::logger().sinks().push_back(m_sink);
    }
    ~LogLines() {
        auto& sinks = koru::log::logger().sinks();
        // The erase-remove pattern drops only this object's shared_ptr from the logger's sink
        // list.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    }
    void watch(ZOAudioInput* engine) { m_sink->engine = engine; }
    std::string text() const {
        std::lock_guard lock(m_sink->lines);
        std::string all;
        for (const auto& line : m_sink->said)
            all += line + "\n";
        return all;
    }
    // Lines logged while the watched engine's mutex was held.
    std::vector<std::string> saidUnderTheEngineMutex() const {
        std::lock_guard lock(m_sink->lines);
        return m_sink->underMutex;
    }

private:
    // base_sink<std::mutex> serialises sink_it_ calls, while the separate lines mutex guards the
    // vectors against the test thread reading them.
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        // The engine pointer is atomic so it can be swapped while another thread is logging.
        std::atomic<ZOAudioInput*> engine{nullptr};
        std::mutex lines;
        std::vector<std::string> said;
        std::vector<std::string> underMutex;

        void sink_it_(const spdlog::details::log_msg& message) override {
            // Only the message payload is kept, without level or time, which is why tests can
            // search for exact text.
            std::string line(message.payload.data(), message.payload.size());
            bool held = false;
            if (ZOAudioInput* watched = engine.load()) {
                // The probe runs on a fresh thread because the logging thread may be the holder
                // itself. Another thread gets the same answer an audio pass would, and the join
                // makes held safe to read afterwards.
                std::thread([&] {
                    std::unique_lock probe(watched->EngineMutex(), std::try_to_lock);
                    // A failed try_lock means some thread other than the probe held the mutex at
                    // that instant.
                    held = !probe.owns_lock();
                }).join();
            }
            std::lock_guard lock(lines);
            if (held)
                underMutex.push_back(line);
            said.push_back(std::move(line));
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> m_sink;
};

class TestEngine : public ZOAudioInput {
public:
    // The engine is asked for 1024-frame buffers, the size the tests expect back as GrantedFrames
    // and as each client's block length.
    TestEngine(DeviceRegistry& registry, AudioDeviceID device)
        : ZOAudioInput(registry, device, 1024) {}
    // Counted once per pass that reached the clients; the count is atomic because the test thread
    // reads it while passes may run elsewhere.
    void AfterProcess() override { ++afterProcess; }
    // Receives the code a client threw from Process.
    void ErrorHandler(std::uint64_t code) override { errors.push_back(code); }
    koru::platform::AudioInputUnit& unit() {
        // Instance() is cast to the platform unit to reach its wake-grouping state.
        return *static_cast<koru::platform::AudioInputUnit*>(Instance());
    }

    std::atomic<int> afterProcess{0};
    std::vector<std::uint64_t> errors;
};

// A manual device of its own for each test: its ramp on channel 0 numbers every frame.
class InputEngine : public ::testing::Test {
protected:
    // Three channels with a 480-frame period do not match the engine's 1024-frame blocks, so
    // passes have to reblock. Frames move only when pump() is called.
    InputEngine() {
        VirtualInputConfig config;
        config.name = "Engine Test";
        config.channels = 3;
        config.periodFrames = 480;
        config.manual = true;
        // Only the first channel gets a signal.
        config.channelSignals = {VirtualSignal::ramp()};
        device = registry().addVirtualInput(config);
    }
    // The device is removed before the registry member is destroyed.
    ~InputEngine() override { registry().removeDevice(device); }

    DeviceRegistry& registry() { return m_registry; }
    void pump(std::uint32_t frames) { registry().virtualInput(device)->pump(frames); }

    // Each test gets its own registry on the virtual backend.
    DeviceRegistry m_registry{koru::platform::AudioBackend::Virtual};
    std::uint32_t device = 0;
    EventLog log;
};

} // namespace

// Device 0 is replaced by the registry's default input, and the log carries both lines of that
// choice word for word.
TEST_F(InputEngine, DeviceZeroMeansTheDefaultInput) {
    LogLines logged;
    TestEngine engine(registry(), 0);
    const std::string printed = logged.text();
    const AudioDeviceID fallback = registry().defaultInputDevice();
    EXPECT_NE(printed.find("Trying to initialize Audio Engine with Device ID 0...\n-I think I'll "
                           "better use the Default Input Device with the Device ID " +
                           std::to_string(fallback) + ".\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Using a Buffer Size of 1024 frames.\n"), std::string::npos);
    EXPECT_NE(printed.find("Audio Engine is set up and fine."), std::string::npos);
    EXPECT_EQ(engine.GetCurrentDevice(), fallback);
}

TEST_F(InputEngine, DeviceThatIsGoneFallsBackToTheDefault) {
    LogLines logged;
    // The registry has no device 999999; the engine still falls back to the default and still
    // allocates buffers.
    TestEngine engine(registry(), 999999);
    const std::string printed = logged.text();
    EXPECT_NE(printed.find("Device ID 999999 is not available"), std::string::npos) << printed;
    EXPECT_EQ(engine.GetCurrentDevice(), registry().defaultInputDevice());
    EXPECT_NE(engine.BufferList(), nullptr);
}

TEST_F(InputEngine, ClientFormatAndBuffersFollowTheDevice) {
    TestEngine engine(registry(), device);
    EXPECT_EQ(engine.HardwareChannels(), 3u);
    EXPECT_EQ(engine.TotalChannels(), 3u);
    // The granted size matches the 1024 frames TestEngine asks for.
    EXPECT_EQ(engine.GrantedFrames(), 1024u);
    // The format flags for three channels (41) differ from those for one channel (9), and the test
    // pins both values.
    EXPECT_EQ(engine.ClientFormat().mFormatFlags, 41u);
    EXPECT_EQ(engine.ClientFormat().mSampleRate, 48000.0);
    ASSERT_NE(engine.BufferList(), nullptr);
    EXPECT_EQ(engine.BufferList()->mNumberBuffers, 3u);
    // Each channel buffer holds 4096 bytes, which is 1024 frames at four bytes a sample.
    EXPECT_EQ(engine.BufferList()->mBuffers[2].mDataByteSize, 4096u);

    VirtualInputConfig mono;
    mono.name = "Mono";
    mono.channels = 1;
    mono.manual = true;
    // The mono engine lives in its own scope so that it is destroyed before its device is removed.
    const std::uint32_t single = registry().addVirtualInput(mono);
    {
        TestEngine monoEngine(registry(), single);
        EXPECT_EQ(monoEngine.ClientFormat().mFormatFlags, 9u);
        EXPECT_EQ(monoEngine.ClientFormat().mChannelsPerFrame, 1u);
    }
    registry().removeDevice(single);
}

TEST_F(InputEngine, ClientsHearTheEngineInTheDocumentedOrder) {
    TestEngine engine(registry(), device);
    Recorder a("a", log);
    Recorder b("b", log, true);
    engine.AddClient(&a);
    engine.AddClient(&b);
    // A null client is ignored: it gets no events, and after a is removed only one client remains.
    engine.AddClient(nullptr);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"a:SetHost", "a:SetNumberOfChannels(3)",
                                                    "b:SetHost", "b:SetNumberOfChannels(3)"}));
    b.SetPaused(true);
    // Reconfigure first tells every client the channel count and then sets each host again, both
    // in list order.
    engine.Reconfigure(0, 0, 0);
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"a:SetNumberOfChannels(3)", "b:SetNumberOfChannels(3)",
                                        "a:SetHost", "b:SetHost"}))
        << "a paused client is still told";
    // This test never calls Start, yet the engine runs after Reconfigure.
    ASSERT_TRUE(engine.IsRunning());
    // With b paused, only a processes; a pass with a paused client still counts toward
    // afterProcess, which therefore reaches 2 after two pumps.
    pump(1024);
    EXPECT_EQ(log.take(), std::vector<std::string>{"a:Process"});
    b.SetPaused(false);
    pump(1024);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"a:Process", "b:Process"}));
    EXPECT_EQ(engine.afterProcess.load(), 2);

    // Removal logs no SetHost for a (the take below holds only b's Process), yet Host() reads null
    // afterwards.
    engine.RemoveClient(&a);
    // Removed, it forgets the engine: it may outlive it, and its destructor must not reach back.
    EXPECT_EQ(a.Host(), nullptr);
    pump(1024);
    EXPECT_EQ(log.take(), std::vector<std::string>{"b:Process"});
    engine.RemoveClient(&a); // not in the list: nothing changes
    EXPECT_EQ(engine.NumberOfClients(), 1u);
    engine.Stop();
}

// A log that blocks (a full pipe, a paused terminal) must not hold the engine: every edit's
// lines, a failed platform call's among them, are logged once the engine mutex is free again.
TEST_F(InputEngine, NothingIsLoggedWhileTheEngineMutexIsHeld) {
    // Its setup, run under the mutex on every reconfiguration, makes one call the unit refuses.
    class RefusedCallEngine : public TestEngine {
    public:
        using TestEngine::TestEngine;
        void SetupBuffers(std::uint32_t extra) override {
            std::uint32_t value = 1;
            try {
                // The CAException is caught so setup goes on, but the refusal's line is still
                // expected in the log, and only after the mutex is free.
                SetProperty(4242, &value, sizeof value, 0, kAudioUnitScope_Global);
            } catch (const CAException&) {
            }
            TestEngine::SetupBuffers(extra);
        }
    };
    RefusedCallEngine engine(registry(), device);
    // Start runs before the sink exists, so its lines are neither captured nor probed.
    engine.Start();
    Recorder a("a", log);
    // From here on, every line is probed against this engine's mutex.
    LogLines logged(&engine);
    engine.AddClient(&a);
    engine.Reconfigure(0, 0, 0);
    engine.RemoveClient(&a);
    // None of the lines from AddClient, Reconfigure or RemoveClient found the mutex held.
    EXPECT_EQ(logged.saidUnderTheEngineMutex(), std::vector<std::string>{});
    const std::string printed = logged.text();
    for (const char* line : {"Stopping IO for Device... done.", "Using a Buffer Size of 1024",
                             "I am allocating the Audio Buffers, 3 channels with 4096 bytes "
                             "each...done.",
                             "(-98) err: -10879 - AudioUnitSetProperty",
                             "Starting IO for Device... done.", "Removing Input Client from I/O."})
        EXPECT_NE(printed.find(line), std::string::npos) << line << " in\n" << printed;
    engine.Stop();
}

TEST_F(InputEngine, AFailingClientIsReportedAndTheNextOneStillRuns) {
    TestEngine engine(registry(), device);
    Recorder a("a", log);
    Recorder b("b", log);
    a.throwOnProcess(5);
    engine.AddClient(&a);
    engine.AddClient(&b);
    engine.Start();
    // Drops the events from adding the clients so that only this pass is checked.
    log.take();
    pump(1024);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"a:Process", "b:Process"}));
    // a's code 5 reaches ErrorHandler, b still runs after a throws, and the pass finishes with one
    // AfterProcess.
    EXPECT_EQ(engine.errors, std::vector<std::uint64_t>{5});
    EXPECT_EQ(engine.afterProcess.load(), 1);
    engine.Stop();
}

// The unit may group its wakes only while no registered client needs each block at once.
TEST_F(InputEngine, ClientsThatNeedEachBlockAtOnceKeepTheUnitWakingAtEveryBlock) {
    TestEngine engine(registry(), device);
    Recorder plain("plain", log), first("first", log), second("second", log);
    first.setPrompt(true);
    second.setPrompt(true);
    // With no clients, grouping is on.
    EXPECT_TRUE(engine.unit().groupedWakes()) << "no client yet";
    struct Step {
        const char* what;
        std::function<void()> edit;
        bool grouped;
    };
    // Grouping follows whether any prompt client is registered. Removing first twice, or removing
    // a client never added, changes nothing while second stays, and only removing the last prompt
    // client restores grouping.
    const std::vector<Step> steps = {
        {"a plain client comes", [&] { engine.AddClient(&plain); }, true},
        {"a prompt one comes", [&] { engine.AddClient(&first); }, false},
        {"another prompt one", [&] { engine.AddClient(&second); }, false},
        {"one prompt one goes", [&] { engine.RemoveClient(&first); }, false},
        {"it goes again", [&] { engine.RemoveClient(&first); }, false},
        {"the last prompt one goes", [&] { engine.RemoveClient(&second); }, true},
        {"a prompt one never added goes", [&] { engine.RemoveClient(&first); }, true},
        {"a prompt one comes back", [&] { engine.AddClient(&first); }, false},
    };
    for (const Step& step : steps) {
        step.edit();
        EXPECT_EQ(engine.unit().groupedWakes(), step.grouped) << step.what;
    }
    // The remaining clients are unregistered because the Recorders, declared after the engine, are
    // destroyed before it.
    engine.RemoveClient(&first);
    engine.RemoveClient(&plain);
}

// Clients whose results are only drawn let the engine sleep as long as the soonest of their
// redraws, but only while every other client would wait too; anything else brings back the
// usual grouping, and a prompt client a wake at every block.
TEST_F(InputEngine, ClientsThatOnlyDrawTheirResultsLetTheEngineSleepThroughARedraw) {
    TestEngine engine(registry(), device);
    // The usual grouping interval that is expected whenever no drawn-only rule applies.
    constexpr double usual = koru::platform::AudioInputUnit::kGroupedWakeSeconds;
    Recorder plain("plain", log), prompt("prompt", log), slow("slow", log), fast("fast", log);
    prompt.setPrompt(true);
    slow.setDrawnEvery(0.2);
    fast.setDrawnEvery(0.1);
    struct Step {
        const char* what;
        std::function<void()> edit;
        bool grouped;
        double seconds;
    };
    // Worked trace: slow alone gives 0.2, and adding fast gives the smaller 0.1. A plain client
    // brings back the usual interval, and a prompt one turns grouping off. With plain gone the
    // interval is 0.1 again, though grouping stays off until prompt leaves.
    const std::vector<Step> steps = {
        {"no client", [] {}, true, usual},
        {"a drawn client comes", [&] { engine.AddClient(&slow); }, true, 0.2},
        {"one drawn more often", [&] { engine.AddClient(&fast); }, true, 0.1},
        {"a plain client comes", [&] { engine.AddClient(&plain); }, true, usual},
        {"a prompt one comes", [&] { engine.AddClient(&prompt); }, false, usual},
        {"the plain one goes", [&] { engine.RemoveClient(&plain); }, false, 0.1},
        {"it goes again", [&] { engine.RemoveClient(&plain); }, false, 0.1},
        {"the prompt one goes", [&] { engine.RemoveClient(&prompt); }, true, 0.1},
        {"the one drawn more often goes", [&] { engine.RemoveClient(&fast); }, true, 0.2},
        {"the last goes", [&] { engine.RemoveClient(&slow); }, true, usual},
    };
    for (const Step& step : steps) {
        step.edit();
        EXPECT_EQ(engine.unit().groupedWakes(), step.grouped) << step.what;
        EXPECT_EQ(engine.unit().groupedWakeSeconds(), step.seconds) << step.what;
    }
}

TEST_F(InputEngine, ClientsGetWholeBlocksFromADeviceWithAnotherPeriod) {
    TestEngine engine(registry(), device);
    Recorder a("a", log);
    engine.AddClient(&a);
    // The host's block size and rate are known to a client as soon as it is added, before any
    // Start.
    EXPECT_EQ(a.HostBufferFrames(), 1024u);
    EXPECT_EQ(a.HostSampleRate(), 48000.0);
    engine.Start();
    for (int i = 0; i < 32; ++i)
        pump(480); // 15360 frames: 15 whole blocks
    engine.Stop();
    // Every block is 1024 frames, none short, even though no single period fills one.
    EXPECT_EQ(a.frames(), std::vector<std::uint32_t>(15, 1024));
    const std::vector<float> ramp = a.firstChannel();
    ASSERT_EQ(ramp.size(), 15u * 1024);
    for (std::size_t n = 0; n < ramp.size(); ++n)
        ASSERT_EQ(ramp[n], VirtualSignal::ramp().sampleAt(n, 48000.0)) << "frame " << n;
}

TEST_F(InputEngine, AFailedDeviceHandsNothingOnThenItsChannelsAreAwaySilence) {
    TestEngine engine(registry(), device);
    Recorder a("a", log);
    engine.AddClient(&a);
    engine.Start();
    pump(1024);
    // After one good block the streams fail, and the 4096 frames pumped next bring a no further
    // block.
    registry().virtualInput(device)->failStreams();
    pump(4096);
    EXPECT_EQ(a.frames().size(), 1u) << "no block of a failed stream reaches a client";
    log.take();

    // The unit's device watch notices and calls the device away: no reconfiguration, the
    // passes go on with silence that says what it is.
    ASSERT_TRUE(koru::test::spinUntil([&] { return a.frames().size() >= 4; }, 5000))
        << "the outage keeps the time line";
    EXPECT_EQ(engine.GetCurrentDevice(), device);
    EXPECT_TRUE(engine.HardwareUnit()->isAway());
    EXPECT_TRUE(engine.InputAway());
    EXPECT_TRUE(engine.ChannelAway(1));
    // HardwareChannels() is 3, one past the last index 2, so it is not a channel of the device and
    // reads false.
    EXPECT_FALSE(engine.ChannelAway(engine.HardwareChannels())) << "not a channel of the device";
    engine.Stop();
    const std::vector<bool> away = a.away();
    // Block 0 came before the failure; every later block is flagged away, and channel 0 holds
    // zeros from sample 1024 on.
    EXPECT_FALSE(away[0]);
    for (std::size_t b = 1; b < away.size(); ++b)
        EXPECT_TRUE(away[b]) << b;
    const std::vector<float> first = a.firstChannel();
    for (std::size_t n = 1024; n < first.size(); ++n)
        ASSERT_EQ(first[n], 0.0f) << n;
    for (const std::string& event : log.take())
        EXPECT_EQ(event, "a:Process") << "no reconfiguration";
}

// A start the device refuses is not swallowed: the engine knows it is not running and why, and
// the unit then keeps the time line for the device, away, from the main loop.
TEST_F(InputEngine, ARefusedStartLeavesTheEngineStoppedAndTheDeviceAway) {
    VirtualInputFaults busy;
    // Opening the device fails with this code, which LastStartError must then report.
    busy.refuseOpen = kAudioHardwareIllegalOperationError;
    registry().virtualInput(device)->setFaults(busy);
    TestEngine engine(registry(), device);
    std::vector<std::uint32_t> failed;
    // The handler is installed before Start so it can hear the away report that follows the
    // refused start.
    engine.HardwareUnit()->setFailureHandler(
        [&](std::uint32_t id, const QString&) { failed.push_back(id); });
    LogLines logged;
    engine.Start();
    const std::string printed = logged.text();
    // The refused start is logged as an error rather than dropped silently.
    EXPECT_NE(printed.find("ERROR!"), std::string::npos) << printed;
    EXPECT_FALSE(engine.IsRunning());
    EXPECT_EQ(engine.LastStartError(), kAudioHardwareIllegalOperationError);

    // The unit's watch calls the device away; the main loop hears of it after.
    ASSERT_TRUE(koru::test::spinUntil(
        [&] { return engine.HardwareUnit()->isRunning() && !failed.empty(); }));
    EXPECT_EQ(failed, std::vector<std::uint32_t>{device});
    EXPECT_EQ(engine.GetCurrentDevice(), device);
    EXPECT_TRUE(engine.HardwareUnit()->isAway());
    engine.Stop();
}

// A pass that finds the engine busy is skipped, counted at once (blocks and frames) and credited
// to every client registered when the next pass runs: nobody reads a skipped block as if it had
// been there.
TEST_F(InputEngine, SkippedPassesAreCountedAndCreditedToEveryClient) {
    TestEngine engine(registry(), device);
    Recorder a("a", log);
    Recorder b("b", log, true);
    engine.AddClient(&a);
    engine.AddClient(&b);
    b.SetPaused(true); // not processing, but a block it would have seen is gone all the same
    engine.Start();
    pump(1024);
    {
        std::lock_guard edit(engine.EngineMutex()); // a list edit in progress
        // The pump runs on another thread so the pass sees the mutex held by someone else, and the
        // join finishes all three passes before the counts are read.
        std::thread audio([&] { pump(3 * 1024); });
        audio.join();
        // Each of the three 1024-frame pumps is a skipped pass, counted on the engine at once.
        EXPECT_EQ(engine.SkippedBlocks(), 3u);
        EXPECT_EQ(engine.SkippedFrames(), 3u * 1024u);
        EXPECT_EQ(a.SkippedBlocks(), 0u) << "credited by the next pass, under the mutex";
    }
    // The next pass credits every client, paused b included, with 3 blocks and 3072 frames; a
    // shows 2 frames entries because the skipped blocks never reached it.
    pump(1024);
    EXPECT_EQ(a.frames().size(), 2u);
    EXPECT_EQ(a.SkippedBlocks(), 3u);
    EXPECT_EQ(b.SkippedBlocks(), 3u);
    EXPECT_EQ(a.SkippedFrames(), 3u * 1024u) << "the stream's time lost, for a gap in its place";
    EXPECT_EQ(b.SkippedFrames(), 3u * 1024u);
    // A further pass adds nothing, so each skipped run is credited once.
    pump(1024);
    EXPECT_EQ(a.SkippedBlocks(), 3u) << "credited once";
    EXPECT_EQ(a.SkippedFrames(), 3u * 1024u);
    engine.Stop();
}
