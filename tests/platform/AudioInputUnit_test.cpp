#include "AudioTestClock.h"
#include "platform/audio/AudioInputUnit.h"
#include "platform/audio/AudioOutputUnit.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/audio/NullOutputDevice.h"
#include "platform/audio/PacedThread.h"
#include "platform/audio/ProcessHoldWatch.h"
#include "platform/audio/RealtimeScheduling.h"
#include "platform/audio/StreamPaceWatch.h"
#include "platform/log/Log.h"

#include "support/TestSupport.h"

#include <QThread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using koru::platform::AudioBackend;
using koru::platform::AudioInputStream;
using koru::platform::AudioInputUnit;
using koru::platform::DeviceRegistry;
using koru::platform::RealtimeScheduling;
using koru::platform::VirtualInputConfig;
using koru::platform::VirtualInputFaults;
using koru::platform::VirtualSignal;
using koru::test::TestClock;

namespace {

// Drives an input unit the way the engine does: its input callback renders each block into a
// buffer list of `channels` buffers and keeps a copy of everything it got.
class Capture {
public:
    explicit Capture(std::uint32_t channels, std::uint32_t frames = 1024)
        : m_storage(std::size_t(channels) * frames), m_buffers(channels) {
        m_list.mNumberBuffers = channels;
        m_list.mBuffers = m_buffers.data();
        m_frames = frames;
    }

    void attach(AudioInputUnit& unit) {
        m_unit = &unit;
        const AURenderCallbackStruct callback{&Capture::inputProc, this};
        ASSERT_EQ(unit.setProperty(kAudioOutputUnitProperty_SetInputCallback,
                                   kAudioUnitScope_Global, 0, &callback, sizeof callback),
                  noErr);
    }

    std::size_t blocks() const {
        std::lock_guard lock(m_mutex);
        return m_sampleTimes.size();
    }
    std::vector<float> channel(std::uint32_t c) const {
        std::lock_guard lock(m_mutex);
        return m_received.size() > c ? m_received[c] : std::vector<float>{};
    }
    std::vector<double> sampleTimes() const {
        std::lock_guard lock(m_mutex);
        return m_sampleTimes;
    }
    std::vector<std::uint32_t> frameCounts() const {
        std::lock_guard lock(m_mutex);
        return m_frameCounts;
    }
    std::vector<OSStatus> statuses() const {
        std::lock_guard lock(m_mutex);
        return m_statuses;
    }
    // Whether each block came flagged as made up while the device was away.
    std::vector<bool> awayFlags() const {
        std::lock_guard lock(m_mutex);
        return m_away;
    }

    // The next block's callback waits until release(), as an engine pass held up does.
    void hold() {
        std::lock_guard lock(m_gateMutex);
        m_hold = true;
    }
    // Waits until a callback is held (a safety deadline, never a pacing one).
    bool waitUntilHeld() {
        std::unique_lock lock(m_gateMutex);
        return m_gate.wait_for(lock, std::chrono::seconds(20), [&] { return m_held; });
    }
    void release() {
        std::lock_guard lock(m_gateMutex);
        m_hold = false;
        m_gate.notify_all();
    }
    // Called in every callback, before the block is rendered: an engine pass's work. Set before
    // the unit runs.
    std::function<void()> eachPass;

private:
    static OSStatus inputProc(void* refCon, AudioUnitRenderActionFlags* flags,
                              const AudioTimeStamp* time, std::uint32_t bus, std::uint32_t frames,
                              AudioBufferList*) {
        auto* self = static_cast<Capture*>(refCon);
        {
            std::unique_lock lock(self->m_gateMutex);
            if (self->m_hold) {
                self->m_held = true;
                self->m_gate.notify_all();
                self->m_gate.wait(lock, [&] { return !self->m_hold; });
                self->m_held = false;
            }
        }
        if (self->eachPass)
            self->eachPass();
        for (std::uint32_t c = 0; c < self->m_list.mNumberBuffers; ++c) {
            self->m_buffers[c].mData = self->m_storage.data() + std::size_t(c) * self->m_frames;
            self->m_buffers[c].mDataByteSize = self->m_frames * 4;
        }
        const OSStatus status = self->m_unit->render(flags, time, bus, frames, &self->m_list);
        std::lock_guard lock(self->m_mutex);
        self->m_received.resize(self->m_list.mNumberBuffers);
        for (std::uint32_t c = 0; c < self->m_list.mNumberBuffers; ++c) {
            const auto* data = static_cast<const float*>(self->m_buffers[c].mData);
            self->m_received[c].insert(self->m_received[c].end(), data, data + frames);
        }
        self->m_sampleTimes.push_back(time->mSampleTime);
        self->m_frameCounts.push_back(frames);
        self->m_statuses.push_back(status);
        self->m_away.push_back(flags && (*flags & kKoruRenderAction_InputAway) != 0);
        return noErr;
    }

    AudioInputUnit* m_unit = nullptr;
    std::vector<float> m_storage;
    std::vector<AudioBuffer> m_buffers;
    AudioBufferList m_list;
    std::uint32_t m_frames;
    mutable std::mutex m_mutex;
    std::vector<std::vector<float>> m_received;
    std::vector<double> m_sampleTimes;
    std::vector<std::uint32_t> m_frameCounts;
    std::vector<OSStatus> m_statuses;
    std::vector<bool> m_away;
    std::mutex m_gateMutex;
    std::condition_variable m_gate;
    bool m_hold = false;
    bool m_held = false;
};

VirtualInputConfig manualDevice(std::uint32_t channels, std::uint32_t period) {
    VirtualInputConfig config;
    config.name = "Manual Test";
    config.channels = channels;
    config.periodFrames = period;
    config.manual = true;
    config.channelSignals = {VirtualSignal::ramp(), VirtualSignal::constant(0.25f),
                             VirtualSignal::constant(-0.5f)};
    return config;
}

class InputUnit : public ::testing::Test {
protected:
    std::uint32_t plug(std::uint32_t channels = 3, std::uint32_t period = 480) {
        return registry.addVirtualInput(manualDevice(channels, period));
    }
    std::uint32_t plugFaulty(const VirtualInputFaults& faults, TestClock* clock = nullptr) {
        VirtualInputConfig config = manualDevice(2, 480);
        config.faults = faults;
        config.clock = clock;
        return registry.addVirtualInput(config);
    }
    // Every failure the unit reports, with its reason.
    void recordFailures() {
        unit.setFailureHandler([this](std::uint32_t id, const QString& reason) {
            failures.emplace_back(id, reason.toStdString());
        });
    }
    void startOn(std::uint32_t device, Capture& capture) { startOn(device, capture, unit); }
    // `on` started on a device with a capture attached.
    static void startOn(std::uint32_t device, Capture& capture, AudioInputUnit& on) {
        ASSERT_EQ(on.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                 &device, sizeof device),
                  noErr);
        capture.attach(on);
        ASSERT_EQ(on.initialize(), noErr);
        ASSERT_EQ(on.start(), noErr);
    }
    void pump(std::uint32_t device, std::uint32_t frames) {
        ASSERT_TRUE(registry.virtualInput(device)->pump(frames));
    }

    DeviceRegistry registry{AudioBackend::Virtual};
    AudioInputUnit unit{registry};
    std::vector<std::pair<std::uint32_t, std::string>> failures;
};

bool mentions(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(InputUnit, ReblocksAnyDevicePeriodIntoExactBlocksWithoutLosingOrRepeatingASample) {
    for (std::uint32_t period : {480u, 4096u, 1024u, 1000u, 64u}) {
        SCOPED_TRACE(period);
        AudioInputUnit local(registry);
        Capture capture(1);
        const std::uint32_t device = plug(1, period);
        ASSERT_NO_FATAL_FAILURE(startOn(device, capture, local));
        const std::uint32_t periods = 60;
        for (std::uint32_t i = 0; i < periods; ++i)
            pump(device, period);

        const std::size_t expectedBlocks = std::size_t(periods) * period / 1024;
        ASSERT_EQ(capture.blocks(), expectedBlocks);
        for (std::uint32_t frames : capture.frameCounts())
            ASSERT_EQ(frames, 1024u);
        const std::vector<double> times = capture.sampleTimes();
        for (std::size_t b = 0; b < times.size(); ++b)
            ASSERT_EQ(times[b], double(b) * 1024);
        const std::vector<float> ramp = capture.channel(0);
        ASSERT_EQ(ramp.size(), expectedBlocks * 1024);
        for (std::size_t n = 0; n < ramp.size(); ++n)
            ASSERT_EQ(ramp[n], VirtualSignal::ramp().sampleAt(n, 48000.0)) << "frame " << n;
        local.stop();
    }
}

// What the capture got, block by block, set against the stream: each block's sample time is its
// place on the stream's clock, a block of the stream's own frames holds exactly the ramp frames
// of that place, and a flagged block stands where frames were lost. Returns the flagged blocks.
std::vector<std::size_t> checkAgainstTheStream(const Capture& capture) {
    const std::vector<double> times = capture.sampleTimes();
    const std::vector<bool> away = capture.awayFlags();
    const std::vector<float> ramp = capture.channel(0);
    std::vector<std::size_t> flagged;
    for (std::size_t b = 0; b < times.size(); ++b) {
        EXPECT_EQ(times[b], double(b) * 1024) << "block " << b;
        if (away[b]) {
            flagged.push_back(b);
            continue;
        }
        for (std::size_t i = 0; i < 1024; ++i) {
            const std::size_t n = b * 1024 + i;
            if (ramp[n] != VirtualSignal::ramp().sampleAt(n, 48000.0)) {
                ADD_FAILURE() << "block " << b << " holds another place of the stream at " << n;
                return flagged;
            }
        }
    }
    return flagged;
}

// An engine pass held up while the server's thread goes on delivering: whatever found the ring
// full reaches the engine as flagged silence of the same length in its place, so the take is as
// long as the stream, the gap is marked, and every block keeps its place on the stream's clock.
TEST_F(InputUnit, AStalledEnginePassLeavesAMarkedGapOfTheLostFramesInTheirPlace) {
    for (const double stall : {0.5, 1.5, 3.0}) {
        SCOPED_TRACE(stall);
        VirtualInputConfig config = manualDevice(1, 480);
        config.serverThread = true;
        const std::uint32_t device = registry.addVirtualInput(config);
        // The server keeps time by this clock: a pump held up by a busy machine is not a server
        // that stood still, whose catch-up would be a marked gap of its own.
        TestClock clock;
        AudioInputUnit local(registry, clock);
        Capture capture(1);
        ASSERT_NO_FATAL_FAILURE(startOn(device, capture, local));
        std::uint64_t pumped = 0;
        const auto pumpFor = [&](double seconds) {
            for (std::uint64_t end = pumped + std::uint64_t(seconds * 48000); pumped < end;
                 pumped += 480) {
                clock.advance(10'000'000); // 480 frames at 48 kHz
                pump(device, 480);
            }
        };
        pumpFor(0.5);
        ASSERT_TRUE(koru::test::eventually([&] { return capture.blocks() == pumped / 1024; }));
        capture.hold();
        pumpFor(0.05);
        ASSERT_TRUE(capture.waitUntilHeld());
        pumpFor(stall);
        capture.release();
        // The engine catches up on what the ring held before the stream goes on, as it does
        // when the stream keeps real time.
        ASSERT_TRUE(koru::test::eventually(
            [&] { return capture.blocks() == (pumped - local.lostFrames()) / 1024; }));
        pumpFor(0.5);
        local.stop();

        EXPECT_EQ(capture.blocks(), pumped / 1024) << "the take is as long as the stream";
        EXPECT_EQ(local.stalledFrames(), 0u);
        const std::vector<std::size_t> flagged = checkAgainstTheStream(capture);
        const std::uint64_t lost = local.lostFrames();
        std::printf("[          ] a %.1f s stall: the take holds %.3f s of a %.3f s stream, "
                    "%.3f s of it a marked gap (%llu frames lost)\n",
                    stall, double(capture.blocks()) * 1024 / 48000, double(pumped) / 48000,
                    double(flagged.size()) * 1024 / 48000, static_cast<unsigned long long>(lost));
        if (stall < 1.0) {
            EXPECT_EQ(lost, 0u) << "the ring holds a pass held up that long";
            EXPECT_TRUE(flagged.empty());
        } else {
            // Up to the second the ring holds, the stall is lost, and marked in one run.
            EXPECT_GT(lost, std::uint64_t((stall - 1.4) * 48000));
            ASSERT_FALSE(flagged.empty());
            EXPECT_EQ(flagged.back() - flagged.front() + 1, flagged.size());
            EXPECT_GE(flagged.size() * 1024, lost);
            EXPECT_LE(flagged.size() * 1024, lost + 2 * 1024);
            const std::vector<float> take = capture.channel(0);
            for (std::size_t n = flagged.front() * 1024; n < (flagged.back() + 1) * 1024; ++n) {
                const bool ownFrame = VirtualSignal::ramp().sampleAt(n, 48000.0) == take[n];
                ASSERT_TRUE(ownFrame || take[n] == 0.0f) << "frame " << n << " of the gap";
            }
        }
        registry.removeDevice(device);
    }
}

// A backlog of long passes (the engine held up, then every pass slow): the engine thread works
// through it without waiting for the server, so it pauses a moment whenever it has worked
// longestRealtimeRun() without sleeping; on a real-time thread the kernel would otherwise demote
// it. Every block still arrives, in order.
TEST_F(InputUnit, AnEngineDrainingABacklogOfLongPassesPausesBeforeTheRealTimeLimit) {
    VirtualInputConfig config = manualDevice(1, 480);
    config.serverThread = true;
    const std::uint32_t device = registry.addVirtualInput(config);
    TestClock clock;
    AudioInputUnit local(registry, clock);
    Capture capture(1);
    // Each pass takes 5 ms by the unit's clock.
    std::atomic<bool> slowPasses{false};
    capture.eachPass = [&] {
        if (slowPasses.load())
            clock.advance(5'000'000);
    };
    ASSERT_NO_FATAL_FAILURE(startOn(device, capture, local));
    std::uint64_t pumped = 0;
    const auto pumpBlocks = [&](int blocks) {
        for (const std::uint64_t end = pumped + std::uint64_t(blocks) * 1024; pumped < end;
             pumped += 480)
            pump(device, 480);
    };
    pumpBlocks(2);
    ASSERT_TRUE(koru::test::eventually([&] { return capture.blocks() == pumped / 1024; }));
    EXPECT_EQ(local.enginePauses(), 0u);
    capture.hold();
    pumpBlocks(1);
    ASSERT_TRUE(capture.waitUntilHeld());
    // 40 blocks wait: 200 ms of passes in one run.
    slowPasses = true;
    pumpBlocks(40);
    capture.release();
    ASSERT_TRUE(koru::test::eventually([&] { return capture.blocks() == pumped / 1024; }));
    local.stop();

    const std::int64_t work = 5'000'000 * std::int64_t(capture.blocks() - 3);
    EXPECT_GE(local.enginePauses(), std::uint64_t(work / koru::platform::longestRealtimeRun() - 2));
    EXPECT_LE(local.enginePauses(), std::uint64_t(work / koru::platform::longestRealtimeRun() + 1));
    EXPECT_EQ(local.lostFrames(), 0u);
    EXPECT_TRUE(checkAgainstTheStream(capture).empty());
}

// A server that stood still hands over its catch-up at once when it runs again: what its clock
// says was due over the stall is a marked gap in its place, the frames after it are the
// stream's own, and the take keeps the stream's length.
TEST_F(InputUnit, WhatAStalledServerHandsOverForItsStallIsAMarkedGap) {
    TestClock clock;
    VirtualInputConfig config = manualDevice(1, 480);
    config.serverThread = true;
    const std::uint32_t device = registry.addVirtualInput(config);
    AudioInputUnit local(registry, clock);
    Capture capture(1);
    ASSERT_NO_FATAL_FAILURE(startOn(device, capture, local));
    const std::int64_t period = 10'000'000; // 480 frames at 48 kHz
    const auto steady = [&](int periods) {
        for (int i = 0; i < periods; ++i) {
            clock.advance(period);
            pump(device, 480);
        }
    };
    // The engine keeps up with the stream: nothing is lost to a full ring here.
    const auto drained = [&](std::uint64_t frames) {
        return koru::test::eventually([&] { return capture.blocks() == frames / 1024; });
    };
    steady(100);
    ASSERT_TRUE(drained(100 * 480));
    steady(100);
    ASSERT_TRUE(drained(200 * 480));
    clock.advance(3 * TestClock::kSecond); // the server stands still
    for (int i = 0; i < 300; ++i)          // and catches up at once
        pump(device, 480);
    steady(100);
    local.stop();

    const std::uint64_t pumped = 600 * 480;
    EXPECT_EQ(capture.blocks(), pumped / 1024) << "the take is as long as the stream";
    EXPECT_NEAR(double(local.stalledFrames()), 3 * 48000.0, 480.0);
    EXPECT_EQ(local.lostFrames(), 0u);
    const std::vector<std::size_t> flagged = checkAgainstTheStream(capture);
    ASSERT_FALSE(flagged.empty());
    EXPECT_EQ(flagged.back() - flagged.front() + 1, flagged.size()) << "one gap";
    EXPECT_EQ(flagged.front(), 200u * 480 / 1024) << "where the stall began";
    EXPECT_LE(flagged.size() * 1024, local.stalledFrames() + 2 * 1024);
    registry.removeDevice(device);
}

// A stall seen from the stream alone: nothing came for 3 s, then a burst. Who stood still tells
// what the burst is. The server: its catch-up is rendered after the fact, a marked gap. This
// process (stopped, in a debugger; the hold watch's beats stopped too): the server ran on and
// kept the room's audio, which is handed on in its place, late; only what it could not keep is a
// gap, where the kept frames end. A source that holds its audio back for seconds hands over the
// rest of what it kept with its next burst, and nothing of it is a gap. The take keeps the wall
// clock's length either way.
TEST_F(InputUnit, AStallIsAGapOnlyWhereNothingWasKept) {
    struct Case {
        const char* name;
        bool processHeld; // the beats stopped with the stream
        bool beatFirst;   // the watch beat once the process ran again, before the burst came
        int keptPeriods;  // of the periods the stall lasted, handed over at once
        int lostPeriods;  // of them, those the server could not keep
        int burstPeriods; // how many periods the server hands over at a time (1: each)
        int quietPeriods; // before the 300 periods that stood still, between two bursts
    };
    const Case cases[] = {
        {"the server stood still", false, false, 300, 0, 1, 0},
        {"this process stood still, the stream delivered first", true, false, 300, 0, 1, 0},
        {"this process stood still, the watch beat first", true, true, 300, 0, 1, 0},
        {"this process stood still longer than the server kept", true, false, 200, 100, 1, 0},
        {"this process stood still, a source that hands over 2 s at a time", true, false, 200, 0,
         200, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        koru::platform::ProcessHoldWatch watch(clock);
        VirtualInputConfig config = manualDevice(1, 480);
        config.serverThread = true;
        config.latencySeconds = c.burstPeriods * 0.01;
        const std::uint32_t device = registry.addVirtualInput(config);
        AudioInputUnit local(registry, clock);
        local.setHoldWatch(&watch);
        Capture capture(1);
        ASSERT_NO_FATAL_FAILURE(startOn(device, capture, local));
        watch.acquire();
        const std::int64_t period = 10'000'000; // 480 frames at 48 kHz
        std::uint64_t pumped = 0;
        const auto drained = [&] {
            return koru::test::eventually(
                [&] { return capture.blocks() == (pumped + local.lostFrames()) / 1024; });
        };
        // Steady time, drained now and then: the engine keeps up, nothing is lost to the ring.
        // What the server still owes of a stall comes with its next hand-over.
        int owed = 0;
        const auto steady = [&](int periods) {
            for (int i = 1; i <= periods; ++i) {
                clock.advance(period);
                watch.beat();
                if (i % c.burstPeriods != 0)
                    continue;
                const int handedOver = c.burstPeriods + std::exchange(owed, 0);
                for (int p = 0; p < handedOver; ++p) {
                    pump(device, 480);
                    pumped += 480;
                }
                if (i % 50 == 0 && !drained())
                    return false;
            }
            return drained();
        };
        // Long enough for a source of bursts to show how far behind its own bursts come.
        const int before = c.burstPeriods == 1 ? 200 : 600;
        ASSERT_TRUE(steady(before));
        for (int i = 0; i < c.quietPeriods; ++i) {
            clock.advance(period);
            watch.beat();
        }
        if (c.processHeld) {
            clock.advance(300 * period);
            if (c.beatFirst)
                watch.beat();
        } else {
            for (int i = 0; i < 100; ++i) {
                clock.advance(3 * period);
                watch.beat();
            }
        }
        // The burst, in pieces the ring holds (a sound server's stream waits for room itself).
        // A catch-up marked stale is one gap, handed on once the stream's own frames follow it.
        for (int kept = 0; kept < c.keptPeriods;) {
            for (const int end = std::min(kept + 50, c.keptPeriods); kept < end; ++kept) {
                pump(device, 480);
                pumped += 480;
            }
            if (c.processHeld) {
                ASSERT_TRUE(drained());
            }
        }
        owed = c.quietPeriods + 300 - c.keptPeriods - c.lostPeriods;
        ASSERT_TRUE(steady(c.burstPeriods == 1 ? 100 : 400));
        local.stop();
        watch.release();

        const std::uint64_t lost = local.lostFrames();
        const std::vector<bool> away = capture.awayFlags();
        std::vector<std::size_t> flagged;
        for (std::size_t b = 0; b < away.size(); ++b)
            if (away[b])
                flagged.push_back(b);
        std::printf("[          ] %s: %llu frames kept, %llu marked stalled, %llu lost; "
                    "%zu of %zu blocks a gap\n",
                    c.name, static_cast<unsigned long long>(local.keptFrames()),
                    static_cast<unsigned long long>(local.stalledFrames()),
                    static_cast<unsigned long long>(lost), flagged.size(), away.size());
        const int periods = before + c.quietPeriods + 300 + (c.burstPeriods == 1 ? 100 : 400);
        EXPECT_EQ(capture.blocks(), std::size_t(periods) * 480 / 1024)
            << "the take is as long as the wall time";
        if (!c.processHeld) {
            EXPECT_NEAR(double(local.stalledFrames()), 3 * 48000.0, 480.0);
            EXPECT_EQ(local.keptFrames(), 0u);
            ASSERT_FALSE(flagged.empty());
            EXPECT_EQ(flagged.front(), 200u * 480 / 1024) << "where the stall began";
        } else if (c.lostPeriods == 0) {
            EXPECT_EQ(local.stalledFrames(), 0u);
            EXPECT_EQ(lost, 0u);
            // All of it, but for the last moment before the backlog was worked off.
            EXPECT_NEAR(double(local.keptFrames()), (c.quietPeriods + 300) * 480.0, 0.1 * 48000);
            EXPECT_TRUE(flagged.empty()) << "nothing was lost, so nothing is a gap";
            EXPECT_TRUE(checkAgainstTheStream(capture).empty());
        } else {
            EXPECT_EQ(local.stalledFrames(), 0u);
            EXPECT_NEAR(double(lost), 100 * 480.0, 2 * 480.0) << "what the server dropped";
            ASSERT_FALSE(flagged.empty());
            EXPECT_EQ(flagged.back() - flagged.front() + 1, flagged.size()) << "one gap";
            // Where the kept frames end, give or take the stretch it takes to tell a backlog
            // worked off from one that no longer shrinks.
            const std::size_t keptEnd = 400u * 480 / 1024;
            EXPECT_GE(flagged.front(), keptEnd);
            EXPECT_LE(flagged.front(), keptEnd + 8);
            // Every frame before the gap is the stream's own, in its place.
            const std::vector<float> take = capture.channel(0);
            for (std::size_t n = 0; n < flagged.front() * 1024; ++n)
                ASSERT_EQ(take[n], VirtualSignal::ramp().sampleAt(n, 48000.0)) << n;
        }
        registry.removeDevice(device);
    }
}

// Frames still queued for the engine when the stream fails are handed on as silence, and the
// silence says what it is: nothing of a failed stream reads as a measurement.
TEST_F(InputUnit, BlocksOfAFailedStreamStillQueuedAreMarkedSilence) {
    VirtualInputConfig config = manualDevice(1, 512);
    config.serverThread = true;
    const std::uint32_t device = registry.addVirtualInput(config);
    AudioInputUnit local(registry);
    Capture capture(1);
    ASSERT_NO_FATAL_FAILURE(startOn(device, capture, local));
    capture.hold();
    for (int i = 0; i < 4; ++i)
        pump(device, 512);
    ASSERT_TRUE(capture.waitUntilHeld());
    registry.virtualInput(device)->failStreams();
    capture.release();
    local.stop();

    ASSERT_EQ(capture.blocks(), 2u);
    EXPECT_EQ(capture.awayFlags(), (std::vector<bool>{true, true}));
    EXPECT_NE(capture.statuses()[1], noErr);
    const std::vector<float> take = capture.channel(0);
    for (std::size_t n = 0; n < take.size(); ++n)
        ASSERT_EQ(take[n], 0.0f) << n;
    registry.removeDevice(device);
}

namespace {

// A machine that grants real time, but only once the test lets it answer: a system bus that
// takes its time.
class GatedRealtime final : public RealtimeScheduling::Backend {
public:
    Answer current(pid_t thread) override {
        std::unique_lock lock(m_mutex);
        m_asked.push_back(thread);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        return {false, 0, "normal policy"};
    }
    Answer broker(pid_t, RealtimeScheduling::Ask ask) override { return {true, ask.under(20), {}}; }
    Answer scheduler(pid_t, RealtimeScheduling::Ask) override { return {false, 0, "no"}; }
    std::optional<int> processPriority(pid_t) override { return std::nullopt; }

    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    std::vector<pid_t> asked() const {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

private:
    mutable std::mutex m_mutex; // guards the below
    std::condition_variable m_changed;
    bool m_open = false;
    std::vector<pid_t> m_asked;
};

} // namespace

// The engine thread hands on what a server's thread pushes from the first frame on, while its
// request for real time still waits for an answer; it is placed once the answer comes.
TEST_F(InputUnit, TheEngineThreadDrainsTheRingWhileItsRealTimeRequestIsUnanswered) {
    auto owned = std::make_unique<GatedRealtime>();
    GatedRealtime& machine = *owned;
    RealtimeScheduling scheduling(std::move(owned));
    VirtualInputConfig config = manualDevice(1, 480);
    config.serverThread = true;
    const std::uint32_t device = registry.addVirtualInput(config);
    Capture capture(1); // outlives the unit that calls it
    AudioInputUnit local(registry);
    // Whatever fails, the machine answers before the unit and the requester are ended.
    struct Opener {
        GatedRealtime& machine;
        ~Opener() { machine.open(); }
    } opener{machine};
    local.setRealtimeScheduling(scheduling);
    ASSERT_EQ(local.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                &device, sizeof device),
              noErr);
    capture.attach(local);
    ASSERT_EQ(local.initialize(), noErr);
    ASSERT_EQ(local.start(), noErr);
    ASSERT_TRUE(koru::test::eventually([&] { return machine.asked().size() == 1; }))
        << "the engine thread never asked";

    std::uint64_t pumped = 0;
    for (; pumped < 20 * 1024; pumped += 480)
        pump(device, 480);
    ASSERT_TRUE(koru::test::eventually([&] { return capture.blocks() == pumped / 1024; }))
        << capture.blocks() << " of " << pumped / 1024 << " blocks reached the engine";
    EXPECT_EQ(scheduling.answered(), 0u);
    EXPECT_FALSE(scheduling.outcome("audio engine")) << "answered before the blocks were drained";

    machine.open();
    ASSERT_TRUE(koru::test::eventually([&] { return scheduling.answered() == 1; }));
    const auto outcome = scheduling.outcome("audio engine");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->route, RealtimeScheduling::Route::Broker);
    EXPECT_EQ(outcome->priority, RealtimeScheduling::kFallbackCeiling - 1);
    local.stop();
    registry.removeDevice(device);
}

// A hole in what the server sends is flagged silence of its length in its place, whether the
// stream is served in place or through the engine thread.
TEST_F(InputUnit, AHoleInTheStreamIsAMarkedGapOfItsLength) {
    for (const bool serverThread : {false, true}) {
        SCOPED_TRACE(serverThread);
        VirtualInputConfig config = manualDevice(1, 480);
        config.serverThread = serverThread;
        const std::uint32_t device = registry.addVirtualInput(config);
        AudioInputUnit local(registry);
        Capture capture(1);
        ASSERT_NO_FATAL_FAILURE(startOn(device, capture, local));
        for (int i = 0; i < 10; ++i)
            pump(device, 480);
        ASSERT_TRUE(registry.virtualInput(device)->pumpHole(3000)); // frames 4800 to 7799
        for (int i = 0; i < 10; ++i)
            pump(device, 480);
        local.stop();

        EXPECT_EQ(capture.blocks(), std::size_t(4800 + 3000 + 4800) / 1024);
        EXPECT_EQ(local.lostFrames(), 3000u);
        EXPECT_EQ(checkAgainstTheStream(capture), (std::vector<std::size_t>{4, 5, 6, 7}));
        const std::vector<float> take = capture.channel(0);
        for (std::size_t n = 4800; n < 7800; ++n)
            ASSERT_EQ(take[n], 0.0f) << "frame " << n << " of the hole";
        registry.removeDevice(device);
    }
}

// A server's thread rings for the engine thread once per group of blocks while wakes are
// grouped, and at every block again from the next hand-over once they are not; a stop hands on
// the blocks a group left waiting. Each block reaches the engine whole, in order, in its place.
TEST_F(InputUnit, GroupedWakesRingOncePerGroupAndEveryBlockStillArrivesInItsPlace) {
    for (const bool grouped : {false, true}) {
        SCOPED_TRACE(grouped);
        VirtualInputConfig config = manualDevice(1, 480);
        config.serverThread = true;
        const std::uint32_t device = registry.addVirtualInput(config);
        AudioInputUnit local(registry);
        Capture capture(1);
        ASSERT_NO_FATAL_FAILURE(startOn(device, capture, local));
        EXPECT_FALSE(local.groupedWakes()) << "a unit wakes at every block until allowed";
        local.setGroupedWakes(grouped);
        // 50 ms of 1024-frame blocks at 48 kHz.
        EXPECT_EQ(local.blocksPerGroupedWake(), 2u);
        // Periods pumped one at a time; after one that rang, the ring drains before the next, so
        // every ring is counted against where the engine thread left off.
        std::uint64_t pumped = 0;
        const auto ringsOver = [&](int periods) {
            const std::uint32_t before = local.engineRings();
            for (int i = 0; i < periods; ++i) {
                const std::uint32_t rings = local.engineRings();
                pump(device, 480);
                pumped += 480;
                const bool rang = local.engineRings() != rings;
                EXPECT_TRUE(!rang || koru::test::eventually(
                                         [&] { return local.framesQueuedForEngine() == 0; }));
            }
            return local.engineRings() - before;
        };
        // 320 periods are 150 blocks, 75 groups of two.
        EXPECT_EQ(ringsOver(320), grouped ? 75u : 150u);
        EXPECT_EQ(capture.blocks(), 150u);
        local.setGroupedWakes(false);
        EXPECT_EQ(ringsOver(320), 150u) << "back to a ring at every block";
        // Allowed to sleep through a redraw of 100 ms: 512 periods are 240 blocks, 60 groups of
        // four.
        local.setGroupedWakeSeconds(0.1);
        EXPECT_EQ(local.blocksPerGroupedWake(), 4u);
        local.setGroupedWakes(true);
        EXPECT_EQ(ringsOver(512), 60u);
        local.setGroupedWakeSeconds(AudioInputUnit::kGroupedWakeSeconds);
        EXPECT_EQ(local.blocksPerGroupedWake(), 2u);
        // A block and a part wait for the rest of their group; the stop hands the block on.
        local.setGroupedWakes(true);
        EXPECT_EQ(ringsOver(3), 0u);
        EXPECT_EQ(capture.blocks(), 540u);
        local.stop();

        EXPECT_EQ(capture.blocks(), pumped / 1024);
        EXPECT_EQ(local.lostFrames(), 0u);
        EXPECT_TRUE(checkAgainstTheStream(capture).empty());
        registry.removeDevice(device);
    }
}

TEST_F(InputUnit, ChannelMapRoutesDeviceChannelsAndSilencesUnmappedOnes) {
    Capture capture(3);
    const std::uint32_t device = plug();
    const std::int32_t map[] = {2, -1, 1};
    ASSERT_EQ(unit.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                               &device, sizeof device),
              noErr);
    ASSERT_EQ(unit.setProperty(kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Input, 1, map,
                               sizeof map),
              noErr);
    capture.attach(unit);
    ASSERT_EQ(unit.initialize(), noErr);
    ASSERT_EQ(unit.start(), noErr);
    pump(device, 1024);
    ASSERT_EQ(capture.blocks(), 1u);
    EXPECT_EQ(capture.channel(0).front(), -0.5f);
    EXPECT_EQ(capture.channel(1).front(), 0.0f);
    EXPECT_EQ(capture.channel(2).back(), 0.25f);

    std::int32_t readBack[3] = {};
    std::uint32_t size = sizeof readBack;
    ASSERT_EQ(unit.getProperty(kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Input, 1,
                               readBack, &size),
              noErr);
    EXPECT_EQ(size, sizeof readBack);
    EXPECT_EQ(std::vector<std::int32_t>(readBack, readBack + 3),
              std::vector<std::int32_t>(map, map + 3));
}

TEST_F(InputUnit, ChannelMapsTheDeviceCannotServeAreRefused) {
    const std::uint32_t device = plug(2);
    unit.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                     sizeof device);
    const std::int32_t tooLong[] = {0, 1, -1};
    const std::int32_t pastTheDevice[] = {0, 2};
    const std::int32_t belowNone[] = {-2};
    for (const auto& [data, size] : {std::pair<const void*, std::uint32_t>{tooLong, sizeof tooLong},
                                     {pastTheDevice, sizeof pastTheDevice},
                                     {belowNone, sizeof belowNone},
                                     {tooLong, 5u}})
        EXPECT_EQ(unit.setProperty(kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Input, 1,
                                   data, size),
                  kAudioUnitErr_InvalidPropertyValue);
}

TEST_F(InputUnit, ClientFormatsTheInputCannotDeliverAreRefused) {
    const std::uint32_t device = plug(2);
    unit.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                     sizeof device);
    AudioStreamBasicDescription good;
    std::uint32_t size = sizeof good;
    ASSERT_EQ(
        unit.getProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &good, &size),
        noErr);
    EXPECT_EQ(good.mSampleRate, 48000.0);
    EXPECT_EQ(good.mChannelsPerFrame, 2u);
    EXPECT_EQ(good.mFormatFlags, 41u);

    auto refused = [&](AudioStreamBasicDescription f) {
        return unit.setProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &f,
                                sizeof f) == kAudioUnitErr_FormatNotSupported;
    };
    AudioStreamBasicDescription otherRate = good;
    otherRate.mSampleRate = 44100.0;
    AudioStreamBasicDescription interleaved = good;
    interleaved.mFormatFlags = kAudioFormatFlagsFloatPacked;
    AudioStreamBasicDescription integer = good;
    integer.mFormatFlags = kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    AudioStreamBasicDescription tooWide = good;
    tooWide.mChannelsPerFrame = 257;
    for (const auto& f : {otherRate, interleaved, integer, tooWide})
        EXPECT_TRUE(refused(f));
    AudioStreamBasicDescription wider = good;
    wider.mChannelsPerFrame = 6; // room for channels the engine adds itself
    EXPECT_EQ(unit.setProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &wider,
                               sizeof wider),
              noErr);
    EXPECT_EQ(unit.setProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &good,
                               sizeof good),
              kAudioUnitErr_PropertyNotWritable);
}

TEST_F(InputUnit, UnknownDevicesAndRatesAreRefusedWithoutChangingAnything) {
    const std::uint32_t before = unit.currentDevice();
    const std::uint32_t missing = 777;
    EXPECT_EQ(unit.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                               &missing, sizeof missing),
              kAudioHardwareBadDeviceError);
    const std::uint32_t output = registry.nullOutputDevice();
    EXPECT_EQ(unit.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                               &output, sizeof output),
              kAudioHardwareBadDeviceError);
    EXPECT_EQ(unit.currentDevice(), before);
    const double rate = 12345.0;
    EXPECT_EQ(unit.setProperty(kAudioDevicePropertyNominalSampleRate, kAudioUnitScope_Global, 0,
                               &rate, sizeof rate),
              kAudioDeviceUnsupportedFormatError);
    const std::uint32_t frames = 5;
    EXPECT_EQ(unit.setProperty(kAudioDevicePropertyBufferFrameSize, kAudioUnitScope_Global, 0,
                               &frames, sizeof frames),
              kAudioUnitErr_InvalidPropertyValue);
    EXPECT_EQ(unit.start(), kAudioUnitErr_Uninitialized);
}

TEST_F(InputUnit, RateChangeOfTheCurrentDeviceIsHeard) {
    const std::uint32_t device = plug(2);
    unit.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                     sizeof device);
    int heard = 0;
    unit.addPropertyListener(
        kAudioDevicePropertyNominalSampleRate,
        [&](AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) { ++heard; });
    const double rate = 96000.0;
    ASSERT_EQ(unit.setProperty(kAudioDevicePropertyNominalSampleRate, kAudioUnitScope_Global, 0,
                               &rate, sizeof rate),
              noErr);
    EXPECT_EQ(heard, 1);
    double readBack = 0;
    std::uint32_t size = sizeof readBack;
    unit.getProperty(kAudioDevicePropertyNominalSampleRate, kAudioUnitScope_Global, 0, &readBack,
                     &size);
    EXPECT_EQ(readBack, 96000.0);
    registry.setNominalSampleRate(registry.virtualInputDevice(), 44100.0);
    EXPECT_EQ(heard, 1) << "another device's rate";
}

// A stream that fails hands nothing more on: no silence, no stale buffer reads as audio.
TEST_F(InputUnit, AFailedStreamIsReportedOnceAndItsTimeLineGoesOnWithFlaggedSilence) {
    Capture capture(2);
    const std::uint32_t device = plug(2);
    recordFailures();
    int switches = 0;
    unit.addPropertyListener(
        kAudioOutputUnitProperty_CurrentDevice,
        [&](AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) { ++switches; });
    startOn(device, capture);
    switches = 0;
    pump(device, 1024);
    registry.virtualInput(device)->failStreams();
    pump(device, 4096);
    EXPECT_EQ(capture.blocks(), 1u);

    unit.checkDevice();
    unit.checkDevice();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, device);
    EXPECT_EQ(failures[0].second, AudioInputStream::kStoppedDelivering);
    EXPECT_EQ(switches, 0) << "no stand-in: the device stays the current one";
    EXPECT_EQ(unit.currentDevice(), device);
    EXPECT_TRUE(unit.isAway());
    EXPECT_EQ(unit.awaitedDeviceUID(), unit.userDeviceUID());
    EXPECT_TRUE(unit.isRunning());
    EXPECT_TRUE(mentions(unit.failureReason(), "Manual Test"));
    // The outage's silence keeps real time on the unit's own thread: wait for its count.
    EXPECT_TRUE(koru::test::spinUntil([&] { return capture.blocks() >= 4; }, 5000));
    unit.stop();
    const std::vector<bool> away = capture.awayFlags();
    EXPECT_FALSE(away[0]);
    for (std::size_t b = 1; b < away.size(); ++b)
        EXPECT_TRUE(away[b]) << b;
    const std::vector<float> samples = capture.channel(1);
    for (std::size_t n = 1024; n < samples.size(); ++n)
        ASSERT_EQ(samples[n], 0.0f) << "made up, yet not silent at " << n;
    const std::vector<double> times = capture.sampleTimes();
    for (std::size_t b = 0; b < times.size(); ++b)
        EXPECT_EQ(times[b], double(b) * 1024) << "the time line has no hole";
}

// A device that is listed but will not run: the caller hears the status, the unit knows it is
// not running, and the main loop reports the cause and calls the device away.
TEST_F(InputUnit, DevicesThatRefuseToRunAreReportedAndAwaited) {
    struct Case {
        const char* label;
        VirtualInputFaults faults;
        bool changeRate; // the refusal comes with a rate change, not with start
        OSStatus status;
        const char* cause;
    };
    VirtualInputFaults busy;
    busy.refuseOpen = kAudioHardwareIllegalOperationError;
    VirtualInputFaults wontStart;
    wontStart.refuseStart = kAudioHardwareNotRunningError;
    VirtualInputFaults no96k;
    no96k.refusedRates = {96000.0};
    const Case cases[] = {
        {"busy", busy, false, kAudioHardwareIllegalOperationError, "is busy"},
        {"refuses to start", wontStart, false, kAudioHardwareNotRunningError, "refused to start"},
        {"refuses a rate", no96k, true, noErr, "refused 96000 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AudioInputUnit local(registry);
        std::vector<std::string> reasons;
        local.setFailureHandler(
            [&](std::uint32_t, const QString& reason) { reasons.push_back(reason.toStdString()); });
        Capture capture(2);
        const std::uint32_t device = plugFaulty(c.faults);
        local.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                          &device, sizeof device);
        capture.attach(local);
        ASSERT_EQ(local.initialize(), noErr);
        OSStatus status = local.start();
        if (c.changeRate) {
            ASSERT_EQ(status, noErr);
            status = registry.setNominalSampleRate(device, 96000.0);
        }
        EXPECT_EQ(status, c.status);
        EXPECT_FALSE(local.isRunning());
        EXPECT_EQ(local.currentDevice(), device) << "moved from the main loop, not inside start";
        EXPECT_TRUE(reasons.empty());

        ASSERT_TRUE(koru::test::spinUntil([&] { return !reasons.empty(); }));
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_TRUE(mentions(reasons[0], c.cause)) << reasons[0];
        EXPECT_TRUE(mentions(local.failureReason(), c.cause)) << local.failureReason();
        EXPECT_EQ(local.currentDevice(), device);
        EXPECT_TRUE(local.isAway());
        EXPECT_TRUE(local.isRunning());
        local.stop();
    }
}

// A device away is tried while it is listed, 1 s after it went, then at doubling intervals up to
// 30 s; a try that is refused waits for the next. Once a try's stream delivers, the device is back
// and the outage's silence is made up to the clock, so the time line loses nothing.
TEST_F(InputUnit, AnAwayDeviceIsTriedWithBackOffAndComesBackWithoutLosingTime) {
    TestClock clock;
    VirtualInputFaults busy;
    busy.refuseOpen = kAudioHardwareIllegalOperationError;
    const std::uint32_t device = plugFaulty(busy);
    AudioInputUnit local(registry, clock);
    std::vector<std::string> reasons;
    std::vector<std::uint32_t> back;
    local.setFailureHandler(
        [&](std::uint32_t, const QString& reason) { reasons.push_back(reason.toStdString()); });
    local.setRejoinHandler([&](std::uint32_t id) { back.push_back(id); });
    Capture capture(2);
    local.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                      sizeof device);
    capture.attach(local);
    ASSERT_EQ(local.initialize(), noErr);
    EXPECT_NE(local.start(), noErr);
    local.checkDevice();
    ASSERT_TRUE(local.isAway());

    // Seconds after the outage began at which a try is due: 1, 3, 7, 15, 31, then every 30.
    int second = 0;
    int expected = 0;
    for (const int at : {1, 3, 7, 15, 31, 61, 91}) {
        while (second < at - 1) {
            clock.advance(TestClock::kSecond);
            ++second;
            local.checkDevice();
        }
        EXPECT_EQ(local.retries(), expected) << "tried too early, at " << second << " s";
        clock.advance(TestClock::kSecond);
        ++second;
        local.checkDevice();
        EXPECT_EQ(local.retries(), ++expected) << "not tried at " << second << " s";
    }
    EXPECT_EQ(reasons.size(), 1u) << "refused tries are not new failures";
    EXPECT_TRUE(back.empty());

    // It works again: the next try opens it, and its first frames end the outage.
    registry.virtualInput(device)->setFaults({});
    clock.advance(30 * TestClock::kSecond);
    local.checkDevice();
    ASSERT_EQ(local.retries(), 8);
    pump(device, 480); // says it is alive; these frames are not handed on
    local.checkDevice();
    ASSERT_EQ(back, std::vector<std::uint32_t>{device});
    EXPECT_FALSE(local.isAway());
    EXPECT_EQ(capture.blocks(), 0u) << "the pacing had no clock time to run";

    // The pacing never ran here, so the first delivery makes up its cap of 10 s at once.
    for (int i = 0; i < 10; ++i)
        pump(device, 480);
    clock.close();
    local.stop();
    const std::size_t silent = 48000 * 10;
    const std::vector<bool> away = capture.awayFlags();
    ASSERT_EQ(away.size(), (silent + 10 * 480) / 1024);
    for (std::size_t b = 0; b < away.size(); ++b)
        EXPECT_EQ(away[b], b * 1024 < silent) << b;
    const std::vector<float> ramp = capture.channel(0);
    for (std::size_t n = 0; n < silent; ++n)
        ASSERT_EQ(ramp[n], 0.0f) << n;
    // The device's own frames follow the silence straight away, from its 481st frame on.
    for (std::size_t n = silent; n < ramp.size(); ++n)
        ASSERT_EQ(ramp[n], VirtualSignal::ramp().sampleAt(n - silent + 480, 48000.0)) << n;
}

// Lines the unit logs while it lives, caught from the program's logger.
class LogLines {
public:
    LogLines() : m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        koru::log::logger().sinks().push_back(m_sink);
    }
    ~LogLines() {
        auto& sinks = koru::log::logger().sinks();
        sinks.erase(std::find(sinks.begin(), sinks.end(), m_sink));
    }
    std::size_t count() const { return m_sink->last_formatted().size(); }
    // Lines that contain every one of `parts`.
    std::size_t count(std::initializer_list<std::string> parts) const {
        std::size_t n = 0;
        for (const std::string& line : m_sink->last_formatted())
            n += std::all_of(parts.begin(), parts.end(),
                             [&](const std::string& part) { return mentions(line, part); });
        return n;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
};

// A stream that fails 0.2 s after every start, for a minute: it is tried ever less often, yet
// every failure and every return is logged and told as it happens, the notice always saying
// whether the device is measured now. Once it has stayed up for the healthy time, the next
// failure starts the back-off over, tried after 1 s again.
TEST_F(InputUnit, AFlappingDeviceIsTriedLessOftenYetEachFailureAndReturnIsTold) {
    using Notice = AudioInputUnit::OutageNotice;
    constexpr std::int64_t kTenth = TestClock::kSecond / 10;
    TestClock clock;
    VirtualInputFaults flaky;
    flaky.failAfterFrames = 9600; // 0.2 s
    const std::uint32_t device = plugFaulty(flaky, &clock);
    AudioInputUnit local(registry, clock);
    std::vector<Notice> notices;
    int failuresHeard = 0;
    std::vector<std::int64_t> returnsHeard;
    local.setFailureHandler([&](std::uint32_t, const QString&) { ++failuresHeard; });
    local.setRejoinHandler([&](std::uint32_t) { returnsHeard.push_back(clock.nowNanoseconds()); });
    local.setNoticeHandler([&](const Notice& notice) { notices.push_back(notice); });
    Capture capture(2);
    ASSERT_NO_FATAL_FAILURE(startOn(device, capture, local));
    LogLines log;

    const std::int64_t origin = clock.nowNanoseconds();
    std::vector<double> tries; // seconds from the origin
    bool noticeTrue = true;
    const auto run = [&](int tenths) {
        for (int i = 0; i < tenths; ++i) {
            clock.advance(kTenth);
            registry.virtualInput(device)->pump(4800); // nothing to pump while no stream runs
            const int before = local.retries();
            local.checkDevice();
            if (local.retries() > before)
                tries.push_back(double(clock.nowNanoseconds() - origin) / 1e9);
            if (!notices.empty())
                noticeTrue &= (notices.back().kind == Notice::Kind::Away) == local.isAway();
        }
    };

    run(600);
    ASSERT_GE(tries.size(), 3u);
    EXPECT_LE(tries.size(), 6u) << "a try a second would be 50";
    for (std::size_t t = 2; t < tries.size(); ++t)
        EXPECT_GT(tries[t] - tries[t - 1], tries[t - 1] - tries[t - 2]) << "try " << t;
    EXPECT_GE(tries.back() - tries[tries.size() - 2], 16.0);
    EXPECT_EQ(returnsHeard.size(), tries.size()) << "every try came back for a moment";
    EXPECT_GE(failuresHeard, int(returnsHeard.size()));
    const auto told = [&](Notice::Kind kind) {
        return int(std::count_if(notices.begin(), notices.end(),
                                 [&](const Notice& n) { return n.kind == kind; }));
    };
    EXPECT_EQ(told(Notice::Kind::Away), failuresHeard);
    EXPECT_EQ(told(Notice::Kind::Back), int(returnsHeard.size()));
    EXPECT_TRUE(noticeTrue);
    EXPECT_EQ(log.count({"nothing is measured of it"}), std::size_t(failuresHeard))
        << "each failure, once";
    EXPECT_LE(log.count({"trying"}), 2u) << "the tries are thinned";

    // It stays up now: its return is told as it happens.
    registry.virtualInput(device)->setFaults({});
    const std::size_t returnsBefore = returnsHeard.size();
    for (int i = 0; i < 1200 && returnsHeard.size() == returnsBefore; ++i)
        run(1);
    ASSERT_GT(returnsHeard.size(), returnsBefore);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().kind, Notice::Kind::Back);
    EXPECT_FALSE(local.isAway());
    run(610);
    EXPECT_TRUE(noticeTrue);

    // Healthy for that long, a failure starts the back-off over, tried after 1 s as at first.
    const std::size_t before = notices.size();
    registry.virtualInput(device)->failStreams();
    run(1);
    ASSERT_EQ(notices.size(), before + 1);
    EXPECT_EQ(notices.back().kind, Notice::Kind::Away);
    EXPECT_EQ(notices.back().failures, 1);
    EXPECT_EQ(local.retries(), 0);
    run(10);
    EXPECT_EQ(local.retries(), 1) << "tried 1 s after it went";
    clock.close();
    local.stop();
}

// Outages 5, 20 and 70 s apart, the first two within the healthy time of the return before:
// each leaves its line in the log naming the device and is told, and the notice says at every
// step whether the device is measured: failed while it is away, back the moment it is measured
// again.
TEST_F(InputUnit, EveryOutageIsLoggedAndToldWhateverTheBackOffMerges) {
    using Notice = AudioInputUnit::OutageNotice;
    constexpr std::int64_t kTenth = TestClock::kSecond / 10;
    TestClock clock;
    const std::uint32_t device = plugFaulty({}, &clock);
    const std::string name = registry.device(device)->name.toStdString();
    AudioInputUnit local(registry, clock);
    std::vector<Notice> notices;
    local.setNoticeHandler([&](const Notice& notice) { notices.push_back(notice); });
    Capture capture(2);
    ASSERT_NO_FATAL_FAILURE(startOn(device, capture, local));
    LogLines log;
    const std::string kFailedLine = "nothing is measured of it until it is back";
    const std::string kBackLine = "is back; measuring it again";
    const auto pass = [&] {
        clock.advance(kTenth);
        registry.virtualInput(device)->pump(4800);
        local.checkDevice();
        if (!notices.empty()) {
            ASSERT_EQ(notices.back().kind == Notice::Kind::Away, local.isAway())
                << "the notice says what is not true now";
        }
    };

    const struct {
        int secondsApart; // since the return before
        int failures;     // in a row, each soon after a return
    } outages[] = {{0, 1}, {5, 2}, {20, 3}, {70, 1}};
    for (const auto& outage : outages) {
        SCOPED_TRACE(outage.secondsApart);
        for (int i = 0; i < outage.secondsApart * 10; ++i)
            ASSERT_NO_FATAL_FAILURE(pass());
        const std::size_t told = notices.size();
        const std::size_t failedLines = log.count({name, kFailedLine});
        const std::size_t backLines = log.count({name, kBackLine});
        registry.virtualInput(device)->failStreams();
        ASSERT_NO_FATAL_FAILURE(pass());
        ASSERT_TRUE(local.isAway());
        EXPECT_EQ(log.count({name, kFailedLine}), failedLines + 1);
        ASSERT_EQ(notices.size(), told + 1);
        EXPECT_EQ(notices.back().kind, Notice::Kind::Away);
        EXPECT_EQ(notices.back().name.toStdString(), name);
        EXPECT_EQ(notices.back().failures, outage.failures);
        for (int i = 0; i < 600 && local.isAway(); ++i)
            ASSERT_NO_FATAL_FAILURE(pass());
        ASSERT_FALSE(local.isAway());
        ASSERT_EQ(notices.size(), told + 2);
        EXPECT_EQ(notices.back().kind, Notice::Kind::Back);
        EXPECT_EQ(log.count({name, kBackLine}), backLines + 1);
    }
    clock.close();
    local.stop();
}

// A stream the sound server ended is worded by what the device list says of the device.
TEST_F(InputUnit, AStreamEndedByTheServerSaysWhetherTheDeviceIsStillListed) {
    const struct {
        bool listed;
        const char* says;
    } cases[] = {
        {true, "the sound server ended the stream; the device is still listed"},
        {false, "the device is gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        AudioInputUnit local(registry);
        std::vector<std::string> reasons;
        local.setFailureHandler(
            [&](std::uint32_t, const QString& reason) { reasons.push_back(reason.toStdString()); });
        Capture capture(2);
        const std::uint32_t device = plug(2);
        ASSERT_NO_FATAL_FAILURE(startOn(device, capture, local));
        pump(device, 1024);
        registry.virtualInput(device)->failStreams(AudioInputStream::kServerEnded);
        if (!c.listed)
            registry.removeDevice(device);
        local.checkDevice();
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_TRUE(mentions(reasons[0], c.says)) << reasons[0];
        EXPECT_EQ(mentions(reasons[0], "still listed"), c.listed) << reasons[0];
        local.stop();
    }
}

// A device whose server dies after a known number of frames: exactly those reach the client.
TEST_F(InputUnit, AStreamThatFailsAfterNFramesHandsOnExactlyThoseFrames) {
    VirtualInputFaults dies;
    dies.failAfterFrames = 5000;
    const std::uint32_t device = plugFaulty(dies);
    recordFailures();
    Capture capture(2);
    startOn(device, capture);
    for (int i = 0; i < 20; ++i)
        pump(device, 480); // 9600 frames offered, 5000 real
    EXPECT_EQ(capture.blocks(), 4u) << "4096 whole frames; the rest of the block is dropped";
    const std::vector<float> ramp = capture.channel(0);
    for (std::size_t n = 0; n < ramp.size(); ++n)
        ASSERT_EQ(ramp[n], VirtualSignal::ramp().sampleAt(n, 48000.0)) << n;

    unit.checkDevice();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].second, AudioInputStream::kReadError);
    EXPECT_EQ(unit.currentDevice(), device);
    EXPECT_TRUE(unit.isAway());
    unit.stop();
}

// A sound server killed under a capture: the stream goes on calling back as fast as the CPU
// allows. With read errors nothing after the death passes; without, the pace gives it away
// before the clock has moved at all, and no more than the tolerance passed.
TEST_F(InputUnit, AStreamFasterThanRealTimeAfterItsServerDiedIsCaughtAtOnce) {
    struct Case {
        const char* label;
        bool raceSilently;
        const char* reason;
    };
    for (const Case& c : {Case{"read errors", false, AudioInputStream::kReadError},
                          Case{"silent", true, AudioInputStream::kFasterThanRealTime}}) {
        SCOPED_TRACE(c.label);
        TestClock clock;
        VirtualInputFaults dies;
        dies.failAfterFrames = 48000;
        dies.raceSilently = c.raceSilently;
        const std::uint32_t device = plugFaulty(dies, &clock);
        AudioInputUnit local(registry);
        std::vector<std::string> reasons;
        local.setFailureHandler(
            [&](std::uint32_t, const QString& reason) { reasons.push_back(reason.toStdString()); });
        Capture capture(2);
        ASSERT_NO_FATAL_FAILURE(startOn(device, capture, local));

        for (int i = 0; i < 100; ++i) { // one second at its real pace
            pump(device, 480);
            clock.advance(TestClock::kSecond / 100);
        }
        ASSERT_EQ(capture.blocks(), 46u);
        for (int i = 0; i < 1000; ++i) // ten seconds' worth in no time at all
            pump(device, 480);
        const double delivered = double(capture.blocks()) * 1024;
        if (c.raceSilently) {
            // Never further ahead of the clock's one second than the tolerance.
            using koru::platform::StreamPaceWatch;
            EXPECT_GT(delivered, 48000.0);
            EXPECT_LE(delivered, 48000.0 * (1.0 + StreamPaceWatch::kRateMargin +
                                            StreamPaceWatch::kToleranceSeconds));
        } else {
            EXPECT_EQ(capture.blocks(), 46u) << "no frame after the first read error";
        }
        const std::size_t caught = capture.blocks();
        for (int i = 0; i < 100; ++i)
            pump(device, 480);
        EXPECT_EQ(capture.blocks(), caught) << "nothing passes once the stream is caught";

        local.checkDevice();
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_EQ(reasons[0], c.reason);
        EXPECT_EQ(local.currentDevice(), device);
        EXPECT_TRUE(local.isAway());
        local.stop();
    }
}

// An unplugged device is away at once; plugged in again (under a new ID) it is tried at the next
// check and measured again, its channel map kept; the user's own choice ends any wait.
TEST_F(InputUnit, AnUnpluggedDeviceIsAwayAtOnceAndMeasuredAgainOncePluggedIn) {
    Capture capture(2);
    recordFailures();
    std::vector<std::uint32_t> back;
    unit.setRejoinHandler([&](std::uint32_t id) { back.push_back(id); });
    const std::uint32_t device = plug(2);
    const QString uid = registry.device(device)->uid;
    startOn(device, capture);
    const std::int32_t map[] = {1, 0};
    unit.setProperty(kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Input, 1, map,
                     sizeof map);
    registry.removeDevice(device);
    EXPECT_TRUE(unit.isAway());
    EXPECT_EQ(unit.currentDevice(), device);
    EXPECT_TRUE(unit.isRunning());
    ASSERT_EQ(failures.size(), 1u);
    unit.checkDevice();
    EXPECT_EQ(unit.retries(), 0) << "not listed: nothing to try";

    const std::uint32_t again = plug(2);
    ASSERT_EQ(registry.device(again)->uid, uid);
    unit.checkDevice();
    EXPECT_EQ(unit.retries(), 1) << "tried as soon as it is listed";
    pump(again, 480);
    unit.checkDevice();
    ASSERT_EQ(back, std::vector<std::uint32_t>{again});
    EXPECT_EQ(unit.currentDevice(), again);
    EXPECT_FALSE(unit.isAway());
    std::int32_t readBack[2] = {};
    std::uint32_t size = sizeof readBack;
    unit.getProperty(kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Input, 1, readBack,
                     &size);
    EXPECT_EQ(readBack[0], 1) << "the same device, the same map";
    EXPECT_EQ(readBack[1], 0);

    // Away again, and the user picks the virtual input: the wait ends there.
    registry.removeDevice(again);
    ASSERT_TRUE(unit.isAway());
    const std::uint32_t virtualInput = registry.virtualInputDevice();
    ASSERT_EQ(unit.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                               &virtualInput, sizeof virtualInput),
              noErr);
    EXPECT_FALSE(unit.isAway());
    EXPECT_EQ(unit.userDeviceUID(), "virtual:Virtual Input");
    plug(2);
    unit.checkDevice();
    EXPECT_EQ(unit.currentDevice(), virtualInput);
    EXPECT_EQ(back.size(), 1u);
    unit.stop();
}

// The device check runs quickly only while there is an outage to end, slowly
// while the device streams, not at all while the unit is stopped.
TEST_F(InputUnit, TheDeviceCheckIsQuickOnlyWhileTheDeviceIsAway) {
    const int steady = AudioInputUnit::kSteadyWatchdogIntervalMs;
    const int quick = AudioInputUnit::kWatchdogIntervalMs;
    ASSERT_GT(steady, quick);
    Capture capture(2);
    const std::uint32_t device = plug(2);
    EXPECT_EQ(unit.watchdogInterval(), 0) << "not started";
    startOn(device, capture);
    EXPECT_EQ(unit.watchdogInterval(), steady) << "streaming";

    registry.removeDevice(device);
    ASSERT_TRUE(unit.isAway());
    EXPECT_EQ(unit.watchdogInterval(), quick) << "away";
    const std::uint32_t again = plug(2);
    unit.checkDevice();
    EXPECT_EQ(unit.watchdogInterval(), quick) << "a try that has not delivered yet";
    pump(again, 480);
    unit.checkDevice();
    ASSERT_FALSE(unit.isAway());
    EXPECT_EQ(unit.watchdogInterval(), steady) << "back";

    registry.virtualInput(again)->failStreams();
    pump(again, 480);
    unit.checkDevice();
    ASSERT_TRUE(unit.isAway());
    EXPECT_EQ(unit.watchdogInterval(), quick) << "its stream failed";
    const std::uint32_t virtualInput = registry.virtualInputDevice();
    ASSERT_EQ(unit.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                               &virtualInput, sizeof virtualInput),
              noErr);
    EXPECT_EQ(unit.watchdogInterval(), steady) << "the user chose another device";

    unit.stop();
    EXPECT_EQ(unit.watchdogInterval(), 0) << "stopped";
}

// Waits without running the main thread's event loop, as a main thread held by a long call.
// The limit is a safety net, never the measure: what counts is the watch's passes.
bool whileTheMainThreadIsHeld(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The device check runs on the unit's own thread: with the main thread held, a failed stream is
// called away and the device, working again, is measured again, each within a pass or two of the
// watch; the handlers hear of both on the main thread once it runs its loop again.
TEST_F(InputUnit, TheWatchCallsAFailedDeviceAwayAndBringsItBackWhileTheMainThreadIsHeld) {
    AudioInputUnit local(registry);
    local.watchOnItsOwnThread();
    QThread* const mainThread = QThread::currentThread();
    bool handledOnMain = true;
    std::vector<std::string> reasons;
    std::vector<std::uint32_t> back;
    local.setFailureHandler([&](std::uint32_t, const QString& reason) {
        handledOnMain = handledOnMain && QThread::currentThread() == mainThread;
        reasons.push_back(reason.toStdString());
    });
    local.setRejoinHandler([&](std::uint32_t id) {
        handledOnMain = handledOnMain && QThread::currentThread() == mainThread;
        back.push_back(id);
    });
    Capture capture(2);
    const std::uint32_t device = plug(2);
    ASSERT_EQ(local.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                &device, sizeof device),
              noErr);
    capture.attach(local);
    ASSERT_EQ(local.initialize(), noErr);
    ASSERT_EQ(local.start(), noErr);
    pump(device, 1024);
    ASSERT_EQ(capture.blocks(), 1u);

    // A pass may be under way as the stream fails, and on a busy machine this thread may look
    // only after the next one: three passes, not many.
    const std::uint64_t beforeFailure = local.watchPasses();
    registry.virtualInput(device)->failStreams();
    ASSERT_TRUE(whileTheMainThreadIsHeld([&] { return local.isAway(); }))
        << "the failed stream was never called away";
    EXPECT_LE(local.watchPasses(), beforeFailure + 3) << "called away only after many passes";

    // Tried by the watch after its back-off; the try's first frames end the outage.
    ASSERT_TRUE(whileTheMainThreadIsHeld([&] { return local.retries() > 0; }));
    ASSERT_TRUE(whileTheMainThreadIsHeld([&] { return registry.virtualInput(device)->pump(480); }));
    const std::uint64_t beforeReturn = local.watchPasses();
    ASSERT_TRUE(whileTheMainThreadIsHeld([&] { return !local.isAway(); }))
        << "the device that delivers again was not measured again";
    EXPECT_LE(local.watchPasses(), beforeReturn + 3) << "back only after many passes";
    EXPECT_TRUE(reasons.empty() && back.empty()) << "a handler ran off the main thread";

    ASSERT_TRUE(koru::test::spinUntil([&] { return !back.empty(); }));
    EXPECT_EQ(reasons, std::vector<std::string>{AudioInputStream::kStoppedDelivering});
    EXPECT_EQ(back, std::vector<std::uint32_t>{device});
    EXPECT_TRUE(handledOnMain);
    const std::size_t blocks = capture.blocks();
    pump(device, 2048);
    EXPECT_GT(capture.blocks(), blocks);
    EXPECT_FALSE(capture.awayFlags().back()) << "measured again";
    local.stop();
}

// The watch ends a failed stream without the unit's state lock: while that teardown waits on the
// engine thread (its last pass held up in the engine), whatever the interface asks is answered.
TEST_F(InputUnit, WhatTheInterfaceAsksIsAnsweredWhileTheWatchEndsAStream) {
    VirtualInputConfig config = manualDevice(2, 512);
    config.serverThread = true;
    const std::uint32_t device = registry.addVirtualInput(config);
    AudioInputUnit local(registry);
    Capture capture(2);
    ASSERT_NO_FATAL_FAILURE(startOn(device, capture, local));
    local.watchOnItsOwnThread();
    capture.hold();
    pump(device, 1024);
    ASSERT_TRUE(capture.waitUntilHeld());
    registry.virtualInput(device)->failStreams();
    // The watch has stopped the stream (no stream of the device runs) and now waits for the
    // engine thread, which the held pass keeps busy.
    ASSERT_TRUE(
        koru::test::spinUntil([&] { return !registry.virtualInput(device)->pump(0); }, 20000));

    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::thread asking([&] {
        (void)local.isAway();
        (void)local.retries();
        (void)local.currentDeviceUID();
        (void)local.userDeviceUID();
        (void)local.grantedDeliveryFrames();
        (void)local.groupedWakeSeconds();
        (void)local.outageStart();
        (void)local.failureReason();
        (void)local.isRunning();
        (void)local.devicePeriodFrames();
        (void)local.overflows();
        std::lock_guard lock(mutex);
        done = true;
        answered.notify_all();
    });
    bool answeredWhileHeld = false;
    {
        std::unique_lock lock(mutex);
        answeredWhileHeld = answered.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    }
    capture.release();
    asking.join();
    EXPECT_TRUE(answeredWhileHeld) << "a getter waited on the watch's teardown of a stream";

    ASSERT_TRUE(koru::test::spinUntil([&] { return local.isAway(); }, 20000));
    EXPECT_TRUE(mentions(local.failureReason(), AudioInputStream::kStoppedDelivering));
    local.stop();
    registry.removeDevice(device);
}

// A stream that hands on nothing but exact zeros while its source is listed awake is checked with
// a fresh stream beside it, once per 30 s of the same silence. The fresh stream hearing signal
// shows the old one dead: it is called away, the outage dated from where the silence began, and
// the fresh stream is measured from then on. Silent too, it is a quiet room and nothing changes.
// A source listed asleep is silent by right: it is called away as such, never probed.
TEST_F(InputUnit, AStreamHandingOnOnlyDigitalSilenceIsCheckedWithAFreshCapture) {
    enum class Fresh { HearsSignal, Silent, SourceAsleep };
    struct Case {
        const char* label;
        Fresh fresh;
    };
    for (const Case& c : {Case{"the fresh stream hears signal", Fresh::HearsSignal},
                          Case{"the fresh stream is silent too", Fresh::Silent},
                          Case{"the source is listed asleep", Fresh::SourceAsleep}}) {
        SCOPED_TRACE(c.label);
        TestClock clock;
        AudioInputUnit local(registry, clock);
        std::vector<std::string> reasons;
        std::vector<std::uint32_t> back;
        local.setFailureHandler(
            [&](std::uint32_t, const QString& reason) { reasons.push_back(reason.toStdString()); });
        local.setRejoinHandler([&](std::uint32_t id) { back.push_back(id); });
        VirtualInputConfig config = manualDevice(2, 480);
        config.name = "Silent Test";
        config.channelSignals = {};
        const std::uint32_t device = registry.addVirtualInput(config);
        Capture capture(2);
        ASSERT_EQ(local.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global,
                                    0, &device, sizeof device),
                  noErr);
        capture.attach(local);
        ASSERT_EQ(local.initialize(), noErr);
        ASSERT_EQ(local.start(), noErr);
        const auto silence = [&](double seconds) {
            for (long i = 0; i < std::lround(seconds * 100); ++i)
                pump(device, 480);
        };

        silence(2.9);
        local.checkDevice();
        EXPECT_EQ(local.silenceProbes(), 0u) << "not silent for long enough";
        silence(0.2);
        if (c.fresh == Fresh::SourceAsleep) {
            ASSERT_TRUE(registry.setVirtualInputSuspended(device, true));
            local.checkDevice();
            EXPECT_EQ(local.silenceProbes(), 0u);
            EXPECT_EQ(reasons, std::vector<std::string>{AudioInputUnit::kSuspended});
            EXPECT_EQ(local.retries(), 0);
            local.stop();
            continue;
        }
        if (c.fresh == Fresh::HearsSignal)
            registry.virtualInput(device)->setSignal(0, VirtualSignal::sine(1000.0, 0.5f));
        local.checkDevice();
        ASSERT_EQ(local.silenceProbes(), 1u) << "no fresh stream beside the silent one";
        pump(device, 480); // the old stream silent, the fresh one as the device sounds now
        local.checkDevice();

        if (c.fresh == Fresh::HearsSignal) {
            EXPECT_EQ(reasons, std::vector<std::string>{AudioInputUnit::kDeadSilence});
            EXPECT_TRUE(local.isAway());
            const auto start = local.outageStart();
            ASSERT_TRUE(start);
            EXPECT_EQ(start->sampleTime, 0.0) << "silent from its first block";
            EXPECT_GE(clock.nowNanoseconds() - start->nanoseconds, 3'100'000'000)
                << "not dated back over the silence handed on";
            local.checkDevice(); // the fresh stream delivered: it ends the outage
            EXPECT_EQ(back, std::vector<std::uint32_t>{device});
            EXPECT_FALSE(local.isAway());
            EXPECT_EQ(local.retries(), 0);
            const std::size_t blocks = capture.blocks();
            pump(device, 4800);
            ASSERT_GT(capture.blocks(), blocks + 2);
            const std::vector<float> samples = capture.channel(0);
            float peak = 0.0f;
            for (std::size_t n = samples.size() - 1024; n < samples.size(); ++n)
                peak = std::max(peak, std::fabs(samples[n]));
            EXPECT_NEAR(peak, 0.5f, 0.01f) << "the fresh stream is measured";
            EXPECT_FALSE(capture.awayFlags().back());
        } else {
            EXPECT_TRUE(reasons.empty());
            EXPECT_FALSE(local.isAway());
            clock.advance(AudioInputUnit::kProbeListenNanoseconds);
            local.checkDevice(); // listened to long enough: closed
            silence(AudioInputUnit::kSilenceReprobeSeconds - 1.0);
            local.checkDevice();
            EXPECT_EQ(local.silenceProbes(), 1u) << "the same silence asked about too soon";
            silence(1.1);
            local.checkDevice();
            EXPECT_EQ(local.silenceProbes(), 2u) << "not asked about again after 30 s more";
            EXPECT_TRUE(reasons.empty());
            EXPECT_FALSE(local.isAway());
            EXPECT_FALSE(local.outageStart());
        }
        local.stop();
    }
}

// A restored device that is not listed yet at start: the unit measures the virtual input, named
// as such, and moves to the user's device once the sound system lists it.
TEST(InputUnitRejoin, ARestoredDeviceIsTakenOnceItIsListed) {
    std::vector<DeviceRegistry::ProbedDevice> plugged;
    DeviceRegistry registry(AudioBackend::Alsa, [&] { return std::optional(plugged); });
    registry.refresh();
    AudioInputUnit unit(registry);
    std::vector<std::uint32_t> rejoined;
    unit.setRejoinHandler([&](std::uint32_t id) { rejoined.push_back(id); });
    ASSERT_EQ(unit.initialize(), noErr);
    unit.awaitDevice("alsa:KORU Test Card");
    EXPECT_EQ(unit.currentDevice(), registry.virtualInputDevice());
    EXPECT_EQ(unit.userDeviceUID(), "alsa:KORU Test Card");
    EXPECT_EQ(unit.awaitedDeviceUID(), "alsa:KORU Test Card");

    plugged.resize(1);
    plugged[0].name = "KORU Test Card";
    plugged[0].inputChannels = 2;
    plugged[0].sampleRates = {48000};
    registry.refresh();
    const std::uint32_t card = registry.deviceForUID("alsa:KORU Test Card");
    ASSERT_EQ(rejoined, std::vector<std::uint32_t>{card});
    EXPECT_EQ(unit.currentDevice(), card);
    EXPECT_TRUE(unit.awaitedDeviceUID().isEmpty());
}

// A paced device delivers one period per deadline of its clock, each deadline one period after
// the last: 33 allowed sleeps are 32 whole periods.
TEST_F(InputUnit, APacedVirtualInputDeliversOnePeriodPerDeadlineOfItsClock) {
    TestClock clock;
    const std::int64_t origin = clock.nowNanoseconds();
    VirtualInputConfig config;
    config.name = "Paced";
    config.periodFrames = 480;
    config.channelSignals = {VirtualSignal::sine(1000.0, 0.5f)};
    config.clock = &clock;
    const std::uint32_t device = registry.addVirtualInput(config);
    Capture capture(2);
    startOn(device, capture);
    clock.allowSleeps(33);
    ASSERT_TRUE(clock.waitForSleeps(33));
    EXPECT_EQ(capture.blocks(), 15u); // 32 or 33 periods of 480 frames: 15 whole blocks
    const std::vector<std::int64_t> deadlines = clock.deadlines();
    for (std::size_t k = 0; k < deadlines.size(); ++k)
        ASSERT_EQ(deadlines[k], origin + std::int64_t(k + 1) * 10'000'000) << k;
    const std::vector<float> sine = capture.channel(0);
    const VirtualSignal expected = VirtualSignal::sine(1000.0, 0.5f);
    for (std::size_t n = 0; n < 2048; ++n)
        ASSERT_FLOAT_EQ(sine[n], expected.sampleAt(n, 48000.0));
    clock.close();
    unit.stop();
}

TEST(PacedThread, TicksOnAbsoluteDeadlinesAndPicksUpFromNowAfterAStall) {
    TestClock clock;
    const std::int64_t origin = clock.nowNanoseconds();
    koru::platform::PacedThread thread("test pacer",
                                       koru::platform::RealtimeScheduling::Tier::Engine, clock);
    std::atomic<int> ticks{0};
    thread.start(48000.0, 480, [&] {
        if (++ticks == 3)
            clock.advance(2 * TestClock::kSecond); // the third tick stalls for two seconds
    });
    clock.allowSleeps(6);
    ASSERT_TRUE(clock.waitForSleeps(6));
    const std::vector<std::int64_t> deadlines = clock.deadlines();
    const std::int64_t period = 10'000'000;
    const std::int64_t resumed = origin + 3 * period + 2 * TestClock::kSecond;
    const std::vector<std::int64_t> expected{origin + period,      origin + 2 * period,
                                             origin + 3 * period,  resumed + period,
                                             resumed + 2 * period, resumed + 3 * period};
    EXPECT_EQ(deadlines, expected) << "no burst of the periods missed in the stall";
    clock.close();
    thread.stop();
}

// Ticks that take longer than a period leave every deadline behind, so the thread would never
// sleep: it pauses a moment whenever it has worked longestRealtimeRun() since it last slept.
TEST(PacedThread, BehindItsDeadlinesItPausesBeforeTheRealTimeLimit) {
    TestClock clock;
    koru::platform::PacedThread thread("test pacer",
                                       koru::platform::RealtimeScheduling::Tier::Engine, clock);
    // 15 ms ticks of a 10 ms period.
    thread.start(48000.0, 480, [&] { clock.advance(15'000'000); });
    clock.allowSleeps(41);
    ASSERT_TRUE(clock.waitForSleeps(41));
    // After the first, 40 ticks of work, 600 ms.
    const std::int64_t work = 40 * 15'000'000;
    EXPECT_GE(thread.pauses(), std::uint64_t(work / koru::platform::longestRealtimeRun() / 2));
    EXPECT_LE(thread.pauses(), std::uint64_t(work / koru::platform::longestRealtimeRun()));
    clock.close();
    thread.stop();
}

TEST(StreamPaceWatch, TellsADeadStreamFromBurstsDriftAndCatchUp) {
    struct Step {
        std::uint32_t frames;
        double seconds; // the clock moves this much before the delivery
        int times;
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
        int failsAt; // the delivery caught, or -1
    };
    const double period = 480.0 / 48000.0;
    const Case cases[] = {
        {"real time", {{480, period, 6000}}, -1},
        {"a device clock 4 % fast for ten minutes", {{480, period / 1.04, 60000}}, -1},
        {"a device clock 25 % fast", {{480, period / 1.25, 60000}}, 1874},
        {"two-second bursts", {{96000, 0.0, 1}, {96000, 2.0, 30}}, -1},
        {"a five-second stall and its backlog",
         {{480, period, 100}, {480, 5.0, 1}, {480, 0.0, 499}},
         -1},
        {"a dead server", {{480, period, 100}, {480, 0.0, 1000}}, 405},
        {"a server stopped for 6.8 s hands over what it kept at once",
         {{480, period, 100}, {480, 6.8, 1}, {480, 0.0, 679}, {480, period, 1000}},
         -1},
        {"a first delivery 6 s after the start brings the backlog of those seconds",
         {{480, 6.0, 1}, {480, 0.0, 599}, {480, period, 1000}},
         -1},
        {"a server that dies after a long stop is still caught",
         {{480, period, 100}, {480, 6.8, 1}, {480, 0.0, 5000}},
         1114},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestClock clock;
        koru::platform::StreamPaceWatch watch(clock, 48000.0);
        int delivery = 0;
        int caught = -1;
        for (const Step& step : c.steps) {
            for (int i = 0; i < step.times && caught < 0; ++i, ++delivery) {
                clock.advance(std::int64_t(step.seconds * 1e9));
                if (!watch.admit(step.frames))
                    caught = delivery;
            }
        }
        EXPECT_EQ(caught, c.failsAt);
    }
}

TEST(StreamStallWatch, CallsAStreamStalledOnlyAfterItsDeliveriesStopForLong) {
    struct Check {
        std::uint64_t deliveries;
        double seconds; // since the first check
    };
    struct Case {
        const char* label;
        std::vector<Check> checks;
        int stalledAt; // the check that calls it stalled, or -1
    };
    using Watch = koru::platform::StreamStallWatch;
    const double limit = Watch::kStallSeconds;
    const Case cases[] = {
        {"delivering", {{0, 0.0}, {5, 0.1}, {9, 0.2}, {14, limit + 1.0}}, -1},
        {"a slow device: two-second periods", {{0, 0.0}, {1, 2.0}, {2, 4.0}, {3, 6.0}}, -1},
        {"stops after delivering", {{0, 0.0}, {7, 0.5}, {7, 0.6}, {7, 0.5 + limit + 0.01}}, 3},
        {"never delivers", {{0, 0.0}, {0, limit}, {0, limit + 0.01}}, 2},
        {"resumes just in time", {{3, 0.0}, {3, limit}, {4, limit + 1.0}, {4, 2 * limit}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Watch watch;
        int stalled = -1;
        for (std::size_t i = 0; i < c.checks.size() && stalled < 0; ++i)
            if (watch.stalled(c.checks[i].deliveries, std::int64_t(c.checks[i].seconds * 1e9)))
                stalled = int(i);
        EXPECT_EQ(stalled, c.stalledAt);
    }
    // After a reset the silence counts from the next check.
    Watch watch;
    EXPECT_FALSE(watch.stalled(1, 0));
    watch.reset();
    EXPECT_FALSE(watch.stalled(1, std::int64_t((limit + 1.0) * 1e9)));
}

TEST(OutputUnit, NullOutputPullsWholeBlocksAndAppliesTheVolume) {
    DeviceRegistry registry{AudioBackend::Virtual};
    koru::platform::AudioOutputUnit unit{registry};
    EXPECT_EQ(unit.currentDevice(), registry.nullOutputDevice());
    struct Tone {
        std::atomic<int> blocks{0};
        std::atomic<std::uint32_t> frames{0};
        static OSStatus render(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                               std::uint32_t, std::uint32_t n, AudioBufferList* data) {
            auto* self = static_cast<Tone*>(refCon);
            for (std::uint32_t c = 0; c < data->mNumberBuffers; ++c)
                std::fill_n(static_cast<float*>(data->mBuffers[c].mData), n, 1.0f);
            self->frames.store(n);
            ++self->blocks;
            return noErr;
        }
    } tone;
    const AURenderCallbackStruct callback{&Tone::render, &tone};
    ASSERT_EQ(unit.setProperty(kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                               &callback, sizeof callback),
              noErr);
    ASSERT_EQ(unit.setParameter(kHALOutputParam_Volume, kAudioUnitScope_Global, 0, 0.0f), noErr);
    ASSERT_EQ(unit.initialize(), noErr);
    ASSERT_EQ(unit.start(), noErr);
    EXPECT_TRUE(unit.isRunning());
    ASSERT_TRUE(koru::test::spinUntil([&] { return tone.blocks.load() >= 3; }));
    unit.stop();
    EXPECT_EQ(tone.frames.load(), 1024u);
    float volume = -1;
    unit.getParameter(kHALOutputParam_Volume, kAudioUnitScope_Global, 0, &volume);
    EXPECT_EQ(volume, 0.0f);
}

TEST(NullOutput, PullsOnePeriodPerDeadlineOfItsClock) {
    TestClock clock;
    const std::int64_t origin = clock.nowNanoseconds();
    koru::platform::NullOutputDevice device(QStringLiteral("Clocked"), clock);
    struct Counter : koru::platform::AudioOutputStream::Source {
        std::atomic<int> pulls{0};
        void pull(float* const*, std::uint32_t, std::uint32_t frames) noexcept override {
            if (frames == koru::platform::NullOutputDevice::kPeriodFrames)
                ++pulls;
        }
    } counter;
    auto stream = device.openStream(2, counter);
    stream->start();
    clock.allowSleeps(11);
    ASSERT_TRUE(clock.waitForSleeps(11));
    EXPECT_GE(counter.pulls.load(), 10);
    const std::vector<std::int64_t> deadlines = clock.deadlines();
    for (std::size_t k = 0; k < deadlines.size(); ++k)
        ASSERT_EQ(deadlines[k], origin + std::int64_t(double(k + 1) * (1e9 * 512 / 48000.0))) << k;
    clock.close();
    stream->stop();
}

// An output's error is the output's: the input beside it captures on, untouched.
TEST_F(InputUnit, AnOutputThatRefusesToStartLeavesTheInputAlone) {
    Capture capture(2);
    const std::uint32_t input = plug(2);
    recordFailures();
    startOn(input, capture);
    pump(input, 1024);

    const std::uint32_t speakers = registry.addNullOutput(QStringLiteral("Busy Speakers"));
    registry.nullOutput(speakers)->setRefuseStart(kAudioHardwareIllegalOperationError);
    koru::platform::AudioOutputUnit output{registry};
    ASSERT_EQ(output.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                 &speakers, sizeof speakers),
              noErr);
    ASSERT_EQ(output.initialize(), noErr);
    EXPECT_EQ(output.start(), kAudioHardwareIllegalOperationError);
    EXPECT_FALSE(output.isRunning());
    EXPECT_TRUE(mentions(output.failureReason(), "Busy Speakers")) << output.failureReason();
    output.stop();
    registry.removeDevice(speakers);

    pump(input, 1024);
    unit.checkDevice();
    EXPECT_EQ(capture.blocks(), 2u);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(unit.currentDevice(), input);
    EXPECT_TRUE(unit.isRunning());
    unit.stop();
}

namespace {

// A delayed signal is silent for its delay and then the undelayed signal, sample for sample,
// whether read one by one or a block at a time.
TEST(VirtualSignalDelay, IsSilentForItsDelayThenTheSignalShifted) {
    struct Case {
        const char* name;
        VirtualSignal signal;
    };
    for (const Case& c :
         {Case{"noise", VirtualSignal::noise(0.5f, 7)},
          Case{"constant", VirtualSignal::constant(0.25f)}, Case{"ramp", VirtualSignal::ramp()}}) {
        SCOPED_TRACE(c.name);
        constexpr std::uint64_t kDelay = 37;
        const VirtualSignal delayed = c.signal.delayedBy(kDelay);
        std::vector<float> block(100);
        delayed.fill(block.data(), 0, 100, 48000.0);
        for (std::uint64_t n = 0; n < 100; ++n) {
            const float expected = n < kDelay ? 0.0f : c.signal.sampleAt(n - kDelay, 48000.0);
            ASSERT_EQ(delayed.sampleAt(n, 48000.0), expected) << n;
            ASSERT_EQ(block[n], expected) << n;
        }
        EXPECT_EQ(delayed.sampleAt(1'000'037, 48000.0), c.signal.sampleAt(1'000'000, 48000.0));
    }
}

} // namespace

// A playing output whose device leaves the list is tried again at once when it is listed again;
// a device that fails under it and refuses is tried 1 s after it was lost, then at doubling
// intervals, and plays again once it works.
TEST(OutputUnit, ALostDeviceIsTriedAgainWithBackOffAndPlaysOnceItWorks) {
    constexpr std::int64_t AudioOutputUnitHealthy =
        koru::platform::AudioOutputUnit::kHealthyNanoseconds;
    DeviceRegistry registry{AudioBackend::Virtual};
    TestClock clock;
    const std::uint32_t speakers = registry.addNullOutput(QStringLiteral("Test Speakers"));
    koru::platform::AudioOutputUnit unit{registry, clock};
    ASSERT_EQ(unit.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                               &speakers, sizeof speakers),
              noErr);
    ASSERT_EQ(unit.initialize(), noErr);
    ASSERT_EQ(unit.start(), noErr);
    ASSERT_TRUE(unit.isRunning());

    registry.removeDevice(speakers);
    unit.checkDevice();
    EXPECT_EQ(unit.retries(), 0) << "not listed: nothing to try";
    const std::uint32_t again = registry.addNullOutput(QStringLiteral("Test Speakers"));
    EXPECT_EQ(unit.retries(), 1) << "tried as soon as it is listed";
    EXPECT_TRUE(unit.isRunning());
    EXPECT_EQ(unit.currentDevice(), again);

    // It fails under the stream and refuses to start again. Once it has played for the healthy
    // time it is tried at 1, 3 and 7 s; failing again the moment it is back, the back-off goes
    // on from where it was instead of starting over.
    const auto failAndCountTries = [&](int seconds) {
        registry.nullOutput(again)->setRefuseStart(kAudioHardwareIllegalOperationError);
        registry.nullOutput(again)->setFailStreams(true);
        EXPECT_TRUE(koru::test::spinUntil([&] { return !unit.isRunning(); }));
        unit.checkDevice();
        std::vector<int> triedAt;
        for (int second = 1; second <= seconds; ++second) {
            clock.advance(TestClock::kSecond);
            const int tries = unit.retries();
            unit.checkDevice();
            if (unit.retries() > tries)
                triedAt.push_back(second);
        }
        registry.nullOutput(again)->setRefuseStart(noErr);
        registry.nullOutput(again)->setFailStreams(false);
        for (int second = 0; second < 60 && !unit.isRunning(); ++second) {
            clock.advance(TestClock::kSecond);
            unit.checkDevice();
        }
        EXPECT_TRUE(unit.isRunning());
        return triedAt;
    };
    clock.advance(AudioOutputUnitHealthy + TestClock::kSecond);
    EXPECT_EQ(failAndCountTries(8), (std::vector<int>{1, 3, 7}));
    EXPECT_EQ(failAndCountTries(20), (std::vector<int>{16})) << "1, 2, 4, 8 s before";
    EXPECT_EQ(failAndCountTries(40), (std::vector<int>{30})) << "at most 30 s apart";
    clock.advance(AudioOutputUnitHealthy);
    EXPECT_EQ(failAndCountTries(4), (std::vector<int>{1, 3})) << "healthy for a minute";
    unit.stop();
}
