#include "engine/KOAD.h"
#include "engine/KOSpectrumAnalyzer.h"
#include "engine/KOTransferAnalyzer.h"
#include "meters/KOGoniometerInstrument.h"
#include "meters/KOLevelIntegrator.h"
#include "meters/KOMeterMath.h"
#include "meters/KOOscilloscopeInstrument.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/fourcc/FourCC.h"
#include "support/InputAway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using koru::platform::DeviceRegistry;
using koru::platform::VirtualInputConfig;
using koru::platform::VirtualSignal;

namespace {

constexpr std::uint32_t kBufferFrames = 1024;

constexpr double kRate = 48000.0;

// Channels of the rig's virtual device.
enum Channel : std::uint32_t {
    kFullScaleNegative, // constant −1
    kHalfNegative,      // constant −0.5
    kSilence,
    kSine,     // 1 kHz, 0.5: its zeros fall exactly on every 48th frame
    kSameSine, // the same again
    kInvertedSine,
    kNoise,
    kOtherNoise,       // another seed: uncorrelated with kNoise
    kRamp,             // the frame index / 2^20, exactly
    kNegativeHalfWave, // full-scale negative half-waves of 1 kHz
    kChannelCount
};

// A manually pumped virtual device.
class EngineRig {
public:
    EngineRig() {
        VirtualInputConfig config;
        config.name = QStringLiteral("Meter Test");
        config.channels = kChannelCount;
        config.sampleRate = kRate;
        config.channelSignals = {VirtualSignal::constant(-1.0f),
                                 VirtualSignal::constant(-0.5f),
                                 VirtualSignal::silence(),
                                 VirtualSignal::sine(1000.0, 0.5f),
                                 VirtualSignal::sine(1000.0, 0.5f),
                                 VirtualSignal::sine(1000.0, -0.5f),
                                 VirtualSignal::noise(0.5f, 1),
                                 VirtualSignal::noise(0.5f, 2),
                                 VirtualSignal::ramp(),
                                 VirtualSignal::negativeHalfWave(1000.0, 1.0f)};
        config.manual = true;
        mDevice = registry.addVirtualInput(config);
        engine = std::make_unique<KOAD>(registry, mDevice, kBufferFrames);
        engine->Start();
    }
    ~EngineRig() {
        engine.reset();
        registry.removeDevice(mDevice);
    }
    void pump(std::uint32_t buffers) {
        for (std::uint32_t i = 0; i < buffers; ++i)
            ASSERT_TRUE(registry.virtualInput(mDevice)->pump(kBufferFrames));
    }

    DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    std::unique_ptr<KOAD> engine;
    std::uint32_t mDevice = 0;
};

TEST(MetersOnTheEngine, PeakReadsTheLargestMagnitudeAndFullScaleLightsTheClip) {
    EngineRig rig;
    rig.pump(4);
    koru::meters::ClipLatches latches;
    struct Case {
        std::uint32_t channel;
        float peak;
        bool clipped;
    };
    const Case cases[] = {
        {kFullScaleNegative, 0.0f, true},         {kHalfNegative, 20.0f * std::log10(0.5f), false},
        {kSilence, KOAD::kFloorDecibels, false},  {kNegativeHalfWave, 0.0f, true},
        {kSine, 20.0f * std::log10(0.5f), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        const KOAD::Levels levels = rig.engine->GetLevels(c.channel);
        EXPECT_NEAR(levels.peak, c.peak, 1e-4f);
        EXPECT_TRUE(std::isfinite(levels.rms));
        EXPECT_EQ(latches.update(c.channel, levels.peak), c.clipped);
    }
    // A reset clears the latch; the next full-scale buffer lights it again.
    latches.reset();
    EXPECT_FALSE(latches.isClipped(0));
    rig.pump(1);
    EXPECT_TRUE(latches.update(0, rig.engine->GetLevels(0).peak));
}

// Blocks made up while the device is away reach no analysis and no average: every meter and
// analyser leaves them out, counts them and says its input is away until a real block comes.
TEST(MetersOnTheEngine, AwayBlocksAreLeftOutOfEveryAnalysis) {
    EngineRig rig;
    KOGoniometerInstrument goniometer;
    KOLevelIntegrator integrator;
    KOOscilloscopeInstrument scope;
    KOSpectrumAnalyzer spectrum(8192, koru::platform::fourCC("hann"));
    KOTransferAnalyzer transfer(8192, koru::platform::fourCC("hann"));
    KOInstrument* const all[] = {&goniometer, &integrator, &scope, &spectrum, &transfer};
    for (KOInstrument* instrument : all)
        rig.engine->AddClient(instrument);
    goniometer.SetChannelA(kSine);
    goniometer.SetChannelB(kSameSine);
    integrator.SetChannel(kHalfNegative);
    spectrum.SetChannel(kSine);
    transfer.SetSourceChannel(kSine);
    rig.pump(2);
    KOLevelIntegrator::Levels levels;
    ASSERT_TRUE(integrator.Collect(levels));
    std::vector<std::uint64_t> analysed;
    for (KOInstrument* instrument : all) {
        EXPECT_FALSE(instrument->InputAway());
        analysed.push_back(instrument->FramesAnalysed());
    }

    for (int i = 0; i < 3; ++i)
        koru::test::deliverAwayBlock(*rig.engine, kBufferFrames);
    for (std::size_t k = 0; k < std::size(all); ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(all[k]->InputAway());
        EXPECT_EQ(all[k]->AwayBlocks(), 3u);
        EXPECT_EQ(all[k]->FramesAnalysed(), analysed[k]);
        EXPECT_EQ(all[k]->FramesReceived(), 5u * kBufferFrames);
    }
    EXPECT_FALSE(integrator.Collect(levels)) << "no level for made-up silence";

    rig.pump(1);
    for (std::size_t k = 0; k < std::size(all); ++k) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(all[k]->InputAway());
        EXPECT_GT(all[k]->FramesAnalysed(), analysed[k]);
    }
    EXPECT_TRUE(integrator.Collect(levels));
    for (KOInstrument* instrument : all)
        rig.engine->RemoveClient(instrument);
}

TEST(MetersOnTheEngine, GoniometerAndIntegratorFollowTheDevice) {
    EngineRig rig;
    KOGoniometerInstrument goniometer;
    KOLevelIntegrator integrator;
    rig.engine->AddClient(&goniometer);
    rig.engine->AddClient(&integrator);
    goniometer.SetChannelA(kSine);
    goniometer.SetChannelB(kSameSine);
    integrator.SetChannel(0);
    rig.pump(1);
    KOGoniometerInstrument::Block block;
    ASSERT_TRUE(goniometer.Collect(block));
    EXPECT_NEAR(KOGoniometerInstrument::Correlation(block.a.data(), block.b.data(), block.frames),
                1.0f, 1e-6f);
    KOLevelIntegrator::Levels levels;
    ASSERT_TRUE(integrator.Collect(levels));
    EXPECT_NEAR(levels.peak, 0.0f, 1e-4f) << "a full-scale negative signal peaks at 0 dB";
    // One buffer of −1 in a 0.25 s window of zeros: mean square 1024/12000.
    EXPECT_NEAR(levels.rms, 10.0f * std::log10(1024.0f / 12000.0f), 1e-3f);
}

TEST(MetersOnTheEngine, GoniometerCorrelationOfEqualInvertedAndUncorrelatedChannels) {
    EngineRig rig;
    KOGoniometerInstrument goniometer;
    rig.engine->AddClient(&goniometer);
    struct Case {
        const char* name;
        std::uint32_t a;
        std::uint32_t b;
        float correlation;
        float tolerance;
    };
    const Case cases[] = {
        {"equal", kSine, kSameSine, 1.0f, 1e-5f},
        {"inverted", kSine, kInvertedSine, -1.0f, 1e-5f},
        // 1024 samples of independent noise: within five standard deviations of 0.
        {"uncorrelated", kNoise, kOtherNoise, 0.0f, 0.15f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        goniometer.SetChannelA(c.a);
        goniometer.SetChannelB(c.b);
        rig.pump(1);
        KOGoniometerInstrument::Block block;
        ASSERT_TRUE(goniometer.Collect(block));
        EXPECT_NEAR(
            KOGoniometerInstrument::Correlation(block.a.data(), block.b.data(), block.frames),
            c.correlation, c.tolerance);
    }
    rig.engine->RemoveClient(&goniometer);
}

TEST(MetersOnTheEngine, OscilloscopeTriggersOnTheVirtualSineAndCapturesFromThere) {
    // The ramp on channel B tells which frame each captured sample came from.
    auto frameOf = [](float ramp) { return std::uint32_t(std::lround(ramp * float(1u << 20))); };
    struct Case {
        float level;
        std::uint32_t firstFrame;   // the frame after the first rising crossing
        std::uint32_t rearmedFrame; // the same in the buffer after the snapshot
    };
    const Case cases[] = {
        // The sine's zero falls exactly on frame 48: the first sample above it triggers.
        {0.0f, 49, 1057},
        // 0.5·sin(π/6) is exactly 0.25, on frame 4.
        {0.25f, 5, 1061},
        {0.49f, 11, 1067},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EngineRig rig;
        KOOscilloscopeInstrument scope;
        scope.SetInitialCaptureLength(100);
        rig.engine->AddClient(&scope);
        scope.SetChannelA(kSine);
        scope.SetChannelB(kRamp);
        scope.SetTriggerLevel(c.level);
        rig.pump(1);
        ASSERT_TRUE(scope.IsComplete()) << "no trace would appear";
        ASSERT_TRUE(scope.TakeSnapshot(nullptr, nullptr, 0, 100));
        const VirtualSignal sine = VirtualSignal::sine(1000.0, 0.5f);
        ASSERT_EQ(scope.SnapshotA().size(), 100u);
        EXPECT_EQ(frameOf(scope.SnapshotB().front()), c.firstFrame);
        for (std::uint32_t i = 0; i < 100; ++i) {
            ASSERT_EQ(frameOf(scope.SnapshotB()[i]), c.firstFrame + i);
            ASSERT_EQ(scope.SnapshotA()[i], sine.sampleAt(c.firstFrame + i, kRate)) << i;
        }
        EXPECT_GT(scope.SnapshotA().front(), c.level);
        EXPECT_LE(scope.SnapshotA()[0] - c.level, 0.07f) << "just after the crossing";
        // Re-armed by the snapshot: the next buffer triggers at its own crossing.
        rig.pump(1);
        ASSERT_TRUE(scope.IsComplete());
        ASSERT_TRUE(scope.TakeSnapshot(nullptr, nullptr, 0, 100));
        EXPECT_EQ(frameOf(scope.SnapshotB().front()), c.rearmedFrame);
        rig.engine->RemoveClient(&scope);
    }
}

// Every reconfiguration hands the integrator its host again, which sets the fall steps, while
// the collector may be in Collect reading them. The collector is only seen to enter a call, never
// to finish one, so nothing but the integrator's own lock orders the two (the thread checker
// reports the steps otherwise).
TEST(MetersOnTheEngine, IntegratorRehostedWhileTheCollectorReads) {
    EngineRig rig;
    KOLevelIntegrator integrator;
    rig.engine->AddClient(&integrator);
    integrator.SetChannel(kSine);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> collected{0};
    std::thread collector([&] {
        KOLevelIntegrator::Levels levels;
        while (!stop.load()) {
            calls.fetch_add(1);
            if (integrator.Collect(levels) && std::isfinite(levels.peak)) {
                collected.fetch_add(1);
            }
        }
    });
    constexpr int kReconfigurations = 40;
    for (int i = 0; i < kReconfigurations; ++i) {
        rig.pump(1);
        // A call under way after the block: it finds the block and reads the fall steps while
        // the engine re-hosts.
        const std::uint64_t target = calls.load() + 1;
        while (calls.load() < target) {
            std::this_thread::yield();
        }
        rig.engine->Reconfigure(0, 0, 0);
    }
    stop.store(true);
    collector.join();
    EXPECT_GT(collected.load(), 0u);
    EXPECT_EQ(integrator.Host(), rig.engine.get());
    rig.engine->RemoveClient(&integrator);
}

} // namespace
