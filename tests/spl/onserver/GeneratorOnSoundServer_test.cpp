// The signal generator played into a real sound server's null sink while the engine captures
// the sink's monitor: the generator's own channels must stay steady through the server's bursts
// and line up with what was played, so that the loop through the server measures its latency.

#include "engine/KOAD.h"
#include "engine/KOAuxInSignalGenerator.h"
#include "engine/KODelayFinder.h"
#include "engine/KOFloatBuffer.h"
#include "engine/KOTransferAnalyzer.h"
#include "engine/KOTransferResults.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioOutputUnit.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/audio/MonotonicClock.h"
#include "spl/KOSplInstrument.h"
#include "support/PrivateSoundServer.h"
#include "support/TestSupport.h"
#include "zotools/ZOInputClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace {

using koru::platform::AudioBackend;
using koru::platform::DeviceRegistry;
using koru::test::PrivateSoundServer;

constexpr double kRate = 48000.0;
constexpr std::uint32_t kBlock = 1024;
constexpr std::uint32_t kMonitorLeft = 0;
constexpr std::uint32_t kGeneratorLeft = 2; // after the monitor's two channels

// Counts the engine's blocks: the tests wait on audio processed, not on the wall.
class BlockCounter : public ZOInputClient {
public:
    void Process(const AudioBufferList*, std::uint32_t) override { blocks.fetch_add(1); }
    void SetNumberOfChannels(std::uint32_t count) override { m_numberOfChannels.store(count); }
    void ChannelsChanged(std::uint32_t, std::uint32_t) override {}
    std::atomic<std::uint64_t> blocks{0};
};

// Under the thread checker the program runs many times slower than real time: the audio paths
// still run for it to watch, but their timing is not judged.
#if defined(__SANITIZE_THREAD__)
constexpr bool kJudgesTiming = false;
#else
constexpr bool kJudgesTiming = true;
#endif

// The mean latency a stream's server reported between two readings of its tally.
template <typename Tally> double meanLatency(const Tally& before, const Tally& after) {
    const double frames = after.frames - before.frames;
    return frames > 0.0 ? (after.seconds - before.seconds) / frames : NAN;
}

class GeneratorOnSoundServer : public ::testing::TestWithParam<PrivateSoundServer::Kind> {
protected:
    void SetUp() override {
        if (!PrivateSoundServer::installed(GetParam()))
            GTEST_SKIP() << PrivateSoundServer::kindName(GetParam()).toStdString()
                         << " is not installed: the generator is not tried on it";
        const QString failure = server.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        qputenv("KORU_AUDIO_API", "pulse");
        DeviceRegistry& registry = DeviceRegistry::shared();
        if (registry.backend() != AudioBackend::Pulse)
            GTEST_SKIP() << "this process listed its devices before the test: run it alone";
        ASSERT_TRUE(registry.waitForFirstListing(std::chrono::seconds(10)));
        const QString monitorUid = "pulse:" + server.monitorSourceName();
        const QString sinkUid = "pulse:" + server.sinkName();
        ASSERT_TRUE(koru::test::spinUntil(
            [&] {
                registry.refresh();
                return registry.deviceForUID(monitorUid) != 0 &&
                       registry.deviceForUID(sinkUid) != 0;
            },
            10000));
        const std::uint32_t sink = registry.deviceForUID(sinkUid);
        ASSERT_EQ(registry.defaultOutputDevice(), sink) << "the null sink is not the default";
        ASSERT_EQ(registry.setNominalSampleRate(sink, kRate), noErr);
        const std::uint32_t monitor = registry.deviceForUID(monitorUid);
        ASSERT_EQ(registry.setNominalSampleRate(monitor, kRate), noErr);

        engine = std::make_unique<KOAD>(monitor, kBlock);
        engine->AddClient(&counter);
        engine->Start();
        generator = std::make_unique<KOAuxInSignalGenerator>();
        ASSERT_TRUE(engine->AddAuxInput(generator.get()));
        ASSERT_EQ(engine->TotalNumberOfChannels(), 4u);
    }
    void TearDown() override {
        if (engine) {
            engine->RemoveClient(&counter);
            if (generator)
                engine->RemoveAuxInput(generator.get());
            engine->Stop();
        }
        generator.reset();
        engine.reset();
    }

    // Waits until the engine has processed `seconds` more of audio; false when it stalls.
    bool process(double seconds) {
        const std::uint64_t until = counter.blocks + std::uint64_t(seconds * kRate / kBlock);
        return koru::test::spinUntil([&] { return counter.blocks >= until; },
                                     int(seconds * 1000) + 15000);
    }

    // Start-up: the generator's first second of playing, and a second of the engine after it.
    bool startUp() {
        return koru::test::spinUntil(
                   [&] {
                       const auto played = output().framePositionAt(
                           koru::platform::MonotonicClock::system().nowNanoseconds());
                       return played && *played >= kRate;
                   },
                   15000) &&
               process(1.0);
    }

    koru::platform::AudioOutputUnit& output() {
        return dynamic_cast<koru::platform::AudioOutputUnit&>(generator->OutputInstance());
    }

    PrivateSoundServer server{GetParam()};
    BlockCounter counter;
    std::unique_ptr<KOAD> engine;
    std::unique_ptr<KOAuxInSignalGenerator> generator;
};

// A steady sine on the generator's channel reads steady on an SPL meter for a minute, and no
// buffer reaches the engine as silence once the generator has started.
TEST_P(GeneratorOnSoundServer, ASteadySineReadsSteadyForAMinute) {
    generator->SetSignalType(koru::SignalSynthesis::Sine);
    generator->SetFrequency(1000.0f);
    generator->SetAmplitude(0.25f);
    generator->SetVolume(0.5f);
    // A-weighting passes 1 kHz unchanged.
    KOSplInstrument spl(0, koru::platform::fourCC("fast"), koru::platform::fourCC("a_wt"), kRate);
    engine->AddClient(&spl);
    spl.SetChannel(kGeneratorLeft);
    if (!kJudgesTiming) {
        process(2.0); // the checker watches the paths; how far they get is not judged
        GTEST_SKIP() << "timing is not judged under the thread checker";
    }
    ASSERT_TRUE(startUp());
    const std::uint64_t starvedAfterStart = generator->StarvedBuffers();

    float lowest = INFINITY;
    float highest = -INFINITY;
    int readings = 0;
    for (int second = 0; second < 60; ++second) {
        ASSERT_TRUE(process(1.0)) << "the engine stalled at " << second << " s";
        const float level = spl.GetLevel();
        lowest = std::min(lowest, level);
        highest = std::max(highest, level);
        ++readings;
    }
    engine->RemoveClient(&spl);
    // A sine of amplitude 0.25: mean square 1/32, read 9.03 dB above it.
    const float expected = float(10.0 * std::log10(0.25 * 0.25 / 2.0) + 9.03);
    EXPECT_NEAR(lowest, expected, 0.2) << readings << " readings up to " << highest;
    EXPECT_NEAR(highest, expected, 0.2) << readings << " readings down to " << lowest;
    EXPECT_EQ(generator->StarvedBuffers(), starvedAfterStart)
        << "starved after the first second; set again to the output's timing "
        << generator->Realignments() << " times";
}

// Pink noise played into the sink comes back from its monitor as late as the server says its
// playback stream is, found alike twice in a row; with that delay applied the transfer function
// is coherent.
TEST_P(GeneratorOnSoundServer, TheLoopThroughTheServerShowsItsLatency) {
    generator->SetSignalType(koru::SignalSynthesis::PinkNoise);
    generator->SetAmplitude(0.5f);
    generator->SetVolume(1.0f);
    if (!kJudgesTiming) {
        process(2.0); // the checker watches the paths; how far they get is not judged
        GTEST_SKIP() << "timing is not judged under the thread checker";
    }
    ASSERT_TRUE(startUp());
    const auto outputBefore = output().latencyTally();
    const auto findDelay = [&]() -> std::optional<std::int64_t> {
        KODelayFinder finder(KODelayFinder::kDefaultFFTSize);
        finder.SetSourceChannel(kGeneratorLeft);
        finder.SetResponseChannel(kMonitorLeft);
        engine->AddClient(&finder);
        const bool complete = koru::test::spinUntil(
            [&] { return finder.GetState() == KODelayFinder::Complete; }, 20000);
        engine->RemoveClient(&finder);
        if (!complete)
            return std::nullopt;
        const std::uint32_t peak = finder.ComputeDelay();
        EXPECT_TRUE(KODelayFinder::IsUsablePeakToRMS(finder.PeakToRMS()))
            << "peak to RMS " << finder.PeakToRMS();
        return KODelayFinder::SignedDelay(peak, finder.FFTSize());
    };
    const auto first = findDelay();
    const auto second = findDelay();
    ASSERT_TRUE(first && second) << "the delay finder did not fill its frames";
    // The monitor hands its frames over as the sink renders them (the server lists no buffer
    // and no latency for it), so the loop is the playback stream's latency.
    const double latency = meanLatency(outputBefore, output().latencyTally());
    ASSERT_TRUE(std::isfinite(latency)) << "the server reported no latency";
    const std::int64_t delay = *second;
    EXPECT_GT(delay, 0);
    EXPECT_LE(std::llabs(*first - *second), std::int64_t(kRate * 0.001))
        << "found " << *first << " samples, then " << *second;
    // PipeWire's PulseAudio service reports a playback latency that differs from run to run
    // (67 to 80 ms here) while the loop measures a steady 86 to 87 ms; PulseAudio's is the loop.
    const double tolerance = GetParam() == PrivateSoundServer::Kind::PipeWire ? 20.0 : 5.0;
    EXPECT_NEAR(double(delay) / kRate * 1000.0, latency * 1000.0, tolerance)
        << "found " << delay << " samples; the server reports " << latency * 1000.0 << " ms";

    KOTransferAnalyzer transfer(16384, koru::platform::fourCC("hann"));
    transfer.SetSourceChannel(kGeneratorLeft);
    transfer.SetResponseChannel(kMonitorLeft);
    transfer.SetDelay(delay);
    engine->AddClient(&transfer);
    ASSERT_TRUE(koru::test::spinUntil([&] { return transfer.Steps() >= 40; }, 20000));
    engine->RemoveClient(&transfer);
    KOTransferResults results(16384);
    transfer.CopyResults(results, false);
    // Over the band the noise fills well, 100 Hz to 10 kHz: a glitch of the server's own may
    // dent a few bins, the band as a whole stays coherent.
    const float* coherence = results.coherence()->Data();
    const auto bin = [](double hz) { return std::size_t(hz * 16384 / kRate); };
    std::vector<float> band(coherence + bin(100.0), coherence + bin(10000.0) + 1);
    std::ranges::sort(band);
    EXPECT_GT(band[band.size() / 20], 0.95f)
        << "median " << band[band.size() / 2] << "; set again " << generator->Realignments()
        << " times, drawn back " << generator->SlippedFrames() << " frames, "
        << generator->StarvedBuffers() << " buffers silent";
}

// A tone in the sink is no echo of the generator's noise: no delay is believed.
TEST_P(GeneratorOnSoundServer, UnrelatedSignalsGiveNoUsableDelay) {
    generator->SetSignalType(koru::SignalSynthesis::PinkNoise);
    generator->SetAmplitude(0.5f);
    generator->SetVolume(0.0f); // the sink hears nothing of it
    const QString playing = server.playTone(440.0, 30);
    ASSERT_TRUE(playing.isEmpty()) << playing.toStdString();
    KODelayFinder finder(KODelayFinder::kDefaultFFTSize);
    finder.SetSourceChannel(kGeneratorLeft);
    finder.SetResponseChannel(kMonitorLeft);
    engine->AddClient(&finder);
    ASSERT_TRUE(
        koru::test::spinUntil([&] { return finder.GetState() == KODelayFinder::Complete; }, 20000));
    engine->RemoveClient(&finder);
    finder.ComputeDelay();
    EXPECT_FALSE(KODelayFinder::IsUsablePeakToRMS(finder.PeakToRMS()))
        << "peak to RMS " << finder.PeakToRMS();
}

INSTANTIATE_TEST_SUITE_P(Servers, GeneratorOnSoundServer,
                         ::testing::Values(PrivateSoundServer::Kind::PulseAudio,
                                           PrivateSoundServer::Kind::PipeWire),
                         [](const auto& info) {
                             return PrivateSoundServer::kindName(info.param).toStdString();
                         });

} // namespace
