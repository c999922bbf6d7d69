#include "EngineTestSupport.h"
#include "engine/KOAD.h"
#include "engine/KOAuxGenerator.h"
#include "engine/KOAuxSummingChannel.h"
#include "engine/KOSpectrumAnalyzer.h"

#include "platform/audio/AudioInputUnit.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/fourcc/FourCC.h"
#include "platform/log/Log.h"
#include "support/InputAway.h"
#include "support/TestSupport.h"
#include "zotools/CAException.h"
#include "zotools/ZOInputClientException.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using koru::platform::DeviceRegistry;
using koru::platform::VirtualInputConfig;
using koru::platform::VirtualSignal;

namespace {

// Keeps a copy of the newest buffer and everything the engine told it.
class Recorder : public ZOInputClient {
public:
    struct Change {
        std::uint32_t position;
        std::int32_t delta;
        bool operator==(const Change&) const = default;
    };

    void Process(const AudioBufferList* buffers, std::uint32_t frames) override {
        frameCounts.push_back(frames);
        last.resize(buffers->mNumberBuffers);
        for (std::uint32_t c = 0; c < buffers->mNumberBuffers; ++c) {
            const auto* data = static_cast<const float*>(buffers->mBuffers[c].mData);
            last[c].assign(data, data + frames);
        }
    }
    void SetNumberOfChannels(std::uint32_t count) override { m_numberOfChannels.store(count); }
    void ChannelsChanged(std::uint32_t position, std::uint32_t delta) override {
        changes.push_back({position, std::int32_t(delta)});
        channelsWhenTold.push_back(NumberOfChannels());
    }

    std::vector<std::uint32_t> channelsWhenTold;
    std::vector<std::vector<float>> last;
    std::vector<std::uint32_t> frameCounts;
    std::vector<Change> changes;
};

// Follows the block number on a ramp on channel 0 and checks every block against what it was
// told: its buffer count against the channel count and, where the test builds only these, its
// channels beyond the two hardware ones against the layouts an input of two 0.25 channels and a
// pair summing channels 0 and 1 make (none, either, or both in that order).
class TimeLine : public ZOInputClient {
public:
    void Process(const AudioBufferList* buffers, std::uint32_t frames) override {
        // The ramp wraps every 2^20 frames: it names the block modulo rampBlocks.
        const std::uint32_t rampBlocks = (1u << 20) / frames;
        const auto* ramp = static_cast<const float*>(buffers->mBuffers[0].mData);
        const auto onRamp = std::int64_t(std::llround(double(ramp[0]) * double(1 << 20)) / frames);
        const std::uint64_t skipped = SkippedBlocks();
        std::int64_t block = onRamp;
        if (!blocks.empty()) {
            block = blocks.back() + 1 + std::int64_t(skipped - mSkipped);
            gaps += block % rampBlocks == onRamp ? 0 : 1;
        }
        mSkipped = skipped;
        blocks.push_back(block);
        processed.fetch_add(1);
        miscounted += buffers->mNumberBuffers == NumberOfChannels() ? 0 : 1;
        torn += WholeLayout(buffers, frames) ? 0 : 1;
    }
    void SetNumberOfChannels(std::uint32_t count) override { m_numberOfChannels.store(count); }
    void ChannelsChanged(std::uint32_t, std::uint32_t) override {}

    std::vector<std::int64_t> blocks; // read once the blocks have stopped
    std::atomic<int> processed{0};
    int gaps = 0;
    int miscounted = 0; // blocks with another channel count than the one told
    int torn = 0;       // blocks matching none of the layouts

private:
    static const float* channel(const AudioBufferList* buffers, std::uint32_t c) {
        return static_cast<const float*>(buffers->mBuffers[c].mData);
    }
    static bool holds(const AudioBufferList* buffers, std::uint32_t c, std::uint32_t frames,
                      float value) {
        return std::all_of(channel(buffers, c), channel(buffers, c) + frames,
                           [value](float x) { return x == value; });
    }
    static bool sums(const AudioBufferList* buffers, std::uint32_t c, std::uint32_t frames) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float a = channel(buffers, 0)[i];
            const float b = channel(buffers, 1)[i];
            if (std::fabs(channel(buffers, c)[i] - 0.5f * (a + b)) > 1e-6f ||
                std::fabs(channel(buffers, c + 1)[i] - 0.5f * (a - b)) > 1e-6f) {
                return false;
            }
        }
        return true;
    }
    static bool WholeLayout(const AudioBufferList* buffers, std::uint32_t frames) {
        const auto input = [&](std::uint32_t c) {
            return holds(buffers, c, frames, 0.25f) && holds(buffers, c + 1, frames, 0.25f);
        };
        switch (buffers->mNumberBuffers) {
        case 2:
            return true;
        case 4:
            return input(2) || sums(buffers, 2, frames);
        case 6:
            return input(2) && sums(buffers, 4, frames);
        default:
            return false;
        }
    }

    std::uint64_t mSkipped = 0;
};

class FailingClient : public ZOInputClient {
public:
    void Process(const AudioBufferList*, std::uint32_t) override {
        throw ZOInputClientException(77);
    }
    void SetNumberOfChannels(std::uint32_t) override {}
    void ChannelsChanged(std::uint32_t, std::uint32_t) override { throw std::runtime_error("no"); }
};

// One constant per channel.
class FakeAux : public KOAuxInput {
public:
    FakeAux(std::vector<float> values, QString name)
        : mValues(std::move(values)), mName(std::move(name)) {}
    std::uint32_t NumberOfChannels() const override { return std::uint32_t(mValues.size()); }
    void Start() override { ++starts; }
    void Render(AudioBufferList* buffers, std::uint32_t first, std::uint32_t frames) override {
        for (std::uint32_t c = 0; c < mValues.size(); ++c) {
            if (first + c >= buffers->mNumberBuffers) {
                return;
            }
            auto* data = static_cast<float*>(buffers->mBuffers[first + c].mData);
            std::fill(data, data + frames, mValues[c]);
        }
    }
    QString Name(int channel) const override {
        return QStringLiteral("%1 %2").arg(mName).arg(channel);
    }
    void SetEngineSampleRate(double rate) override { rates.push_back(rate); }
    bool NeedsPromptBlocks() const override { return prompt; }

    int starts = 0;
    std::vector<double> rates;
    bool prompt = false;

private:
    std::vector<float> mValues;
    QString mName;
};

class FakeOwner : public KOADOwner {
public:
    void inPropertyListener() override { ++reloads; }
    void errorHandling(std::uint64_t code) override { errors.push_back(code); }
    int reloads = 0;
    std::vector<std::uint64_t> errors;
};

std::atomic<int> gHookCalls{0};
void countHookCall() {
    ++gHookCalls;
}

std::unique_ptr<KOAuxSummingChannel> pair(std::uint32_t a, std::uint32_t b) {
    auto summing = std::make_unique<KOAuxSummingChannel>();
    summing->setChannelA(a);
    summing->setChannelB(b);
    return summing;
}

float decibels(double linear) {
    return float(20.0 * std::log10(linear));
}

// Keeps every sample of every channel since it was added, to sum a window exactly.
class SampleHistory : public ZOInputClient {
public:
    void Process(const AudioBufferList* buffers, std::uint32_t frames) override {
        samples.resize(std::max<std::size_t>(samples.size(), buffers->mNumberBuffers));
        for (std::uint32_t c = 0; c < buffers->mNumberBuffers; ++c) {
            const auto* data = static_cast<const float*>(buffers->mBuffers[c].mData);
            samples[c].insert(samples[c].end(), data, data + frames);
        }
    }
    // Channels come and go at the end unless a change says where; a channel's history moves
    // with it, and a new one starts empty. The engine tells of new channels after the count
    // grew, of lost ones before it shrinks.
    void SetNumberOfChannels(std::uint32_t count) override {
        m_numberOfChannels.store(count);
        samples.resize(count);
    }
    void ChannelsChanged(std::uint32_t position, std::uint32_t delta) override {
        const auto shift = std::int32_t(delta);
        samples.resize(std::max<std::size_t>(samples.size(), position));
        const auto at = samples.begin() + position;
        if (shift < 0) {
            samples.erase(at, at + std::min<std::ptrdiff_t>(-shift, samples.end() - at));
        } else {
            samples.insert(at, std::size_t(shift), {});
            samples.resize(NumberOfChannels()); // the empty ones the count added at the end
        }
    }

    // The RMS of the newest `window` samples of a channel, zeros before its first.
    double rms(std::uint32_t channel, std::uint32_t window) const {
        const std::vector<float>& x = samples[channel];
        long double sum = 0.0L;
        for (std::size_t i = x.size() > window ? x.size() - window : 0; i < x.size(); ++i) {
            sum += (long double)x[i] * x[i];
        }
        return std::sqrt(double(sum / window));
    }

    std::vector<std::vector<float>> samples;
};

class EngineTest : public ::testing::Test {
protected:
    void start(std::vector<VirtualSignal> channelSignals, double rate = 48000.0) {
        VirtualInputConfig config;
        config.name = QStringLiteral("Engine Test");
        config.channels = std::uint32_t(channelSignals.size());
        config.sampleRate = rate;
        config.channelSignals = std::move(channelSignals);
        config.manual = true;
        mDevice = registry.addVirtualInput(config);
        engine = std::make_unique<KOAD>(registry, mDevice, 1024);
        engine->SetOwner(&owner);
        engine->AddClient(&recorder);
        engine->Start();
    }
    void pump(std::uint32_t frames = 1024, int times = 1) {
        for (int i = 0; i < times; ++i) {
            ASSERT_TRUE(registry.virtualInput(mDevice)->pump(frames));
        }
    }
    // A virtual device plays a new signal from its next stream on.
    void setSignal(std::uint32_t channel, VirtualSignal signal) {
        registry.virtualInput(mDevice)->setSignal(channel, signal);
        engine->Stop();
        engine->Start();
    }
    // Every channel's RMS against its window summed exactly from `history`, to 1e-4 dB (a
    // relative 1.2e-5, above what the float conversion to decibels rounds).
    void expectRMSOfEveryChannel(const SampleHistory& history) {
        const std::uint32_t window = engine->Constants().rmsWindow;
        const double factor = engine->Constants().rmsFactor;
        ASSERT_EQ(history.samples.size(), engine->TotalNumberOfChannels());
        for (std::uint32_t c = 0; c < history.samples.size(); ++c) {
            const float exact = decibels(history.rms(c, window) * factor);
            const float rms = engine->GetLevels(c).rms;
            if (exact > -144.0f) {
                EXPECT_NEAR(rms, exact, 1e-4) << "channel " << c;
            } else {
                EXPECT_EQ(rms, -144.0f) << "channel " << c;
            }
        }
    }
    void TearDown() override {
        engine.reset();
        if (mDevice != 0) {
            registry.removeDevice(mDevice);
        }
    }

    DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    Recorder recorder;
    FakeOwner owner;
    std::unique_ptr<KOAD> engine;
    std::uint32_t mDevice = 0;
};

} // namespace

TEST(KOADConstants, FollowTheRate) {
    struct Case {
        double rate;
        float peakDecay;
        float rmsFactor;
        std::uint32_t capacity;
        std::uint32_t window;
    };
    const Case cases[] = {
        {44100.0, 0.96910f, 0.94794f, 7639, 6615},
        {48000.0, 0.97158f, 0.95207f, 8224, 7200},
        {96000.0, 0.98569f, 0.97574f, 15424, 14400},
        {0.0, 0.96910f, 0.94794f, 7639, 6615}, // a device that reports no rate
        {7999.0, 0.96910f, 0.94794f, 7639, 6615},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto constants = KOAD::ComputeMeterConstants(c.rate, 1024);
        EXPECT_NEAR(constants.peakDecay, c.peakDecay, 1e-5);
        EXPECT_NEAR(constants.rmsFactor, c.rmsFactor, 1e-5);
        EXPECT_EQ(constants.capacity, c.capacity);
        EXPECT_EQ(constants.rmsWindow, c.window);
    }
}

TEST(KOADConstants, DecibelsNeverFallBelowTheFloor) {
    const float nan = std::nanf("");
    const float cases[][2] = {{1.0f, 0.0f},     {0.5f, -6.0206f},   {0.0f, -144.0f},
                              {-0.0f, -144.0f}, {1e-9f, -144.0f},   {nan, -144.0f},
                              {-1.0f, -144.0f}, {INFINITY, -144.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_NEAR(KOAD::ToDecibels(c[0]), c[1], 1e-4);
    }
}

TEST_F(EngineTest, LaysOutHardwareThenAuxiliaryThenSummingChannels) {
    start({VirtualSignal::constant(0.5f), VirtualSignal::constant(-0.25f)});
    FakeAux aux({0.125f, 0.75f}, QStringLiteral("Fake"));
    ASSERT_TRUE(engine->AddAuxInput(&aux));
    ASSERT_TRUE(engine->AddSummingChannel(pair(0, 3)));
    ASSERT_TRUE(engine->AddSummingChannel(pair(1, 4))); // the first pair's sum
    EXPECT_EQ(engine->TotalNumberOfChannels(), 8u);
    EXPECT_EQ(engine->NumberOfNativeAndAuxChannels(), 4u);
    EXPECT_EQ(engine->NumberOfSummingChannels(), 4u);
    EXPECT_EQ(recorder.NumberOfChannels(), 8u);
    EXPECT_EQ(aux.starts, 1);
    // Summing sources are clamped to hardware and auxiliary channels.
    EXPECT_EQ(engine->SummingChannelAt(1)->channelB(), 3u);
    EXPECT_EQ(engine->SummingChannelAt(2), nullptr);

    pump();
    ASSERT_EQ(recorder.last.size(), 8u);
    const float expected[] = {0.5f,
                              -0.25f,
                              0.125f,
                              0.75f,
                              0.5f * (0.5f + 0.75f),
                              0.5f * (0.5f - 0.75f),
                              0.5f * (-0.25f + 0.75f),
                              0.5f * (-0.25f - 0.75f)};
    for (std::uint32_t c = 0; c < 8; ++c) {
        EXPECT_EQ(recorder.last[c], std::vector<float>(1024, expected[c])) << "channel " << c;
    }
}

TEST_F(EngineTest, LevelsStartAtTheFloorAndSlotsWrapAt256) {
    start({VirtualSignal::constant(0.5f), VirtualSignal::silence()});
    for (std::uint32_t c = 0; c < 300; ++c) {
        const auto levels = engine->GetLevels(c);
        ASSERT_EQ(levels.rms, -144.0f) << c;
        ASSERT_EQ(levels.peak, -144.0f) << c;
    }
    // 22 pairs copying channel 0: channel 44 is a sum of 0.5 and 0.5.
    std::vector<std::unique_ptr<KOAuxSummingChannel>> pairs;
    for (int i = 0; i < 22; ++i) {
        pairs.push_back(pair(0, 0));
    }
    ASSERT_TRUE(engine->AddSummingChannels(std::move(pairs)));
    pump();
    EXPECT_NEAR(engine->GetLevels(44).peak, decibels(0.5), 1e-4);
    EXPECT_EQ(engine->GetLevels(300).peak, engine->GetLevels(44).peak);
    EXPECT_EQ(engine->GetLevels(45).peak, -144.0f); // its difference channel
}

// Peak = largest magnitude, read without a second decay: full scale on either half-wave is 0 dB.
TEST_F(EngineTest, FullScaleReadsZeroDecibelsPeakOnEitherHalfWave) {
    start({VirtualSignal::constant(1.0f), VirtualSignal::constant(-1.0f),
           VirtualSignal::constant(-0.5f)});
    pump();
    EXPECT_EQ(engine->GetLevels(0).peak, 0.0f);
    EXPECT_EQ(engine->GetLevels(1).peak, 0.0f);
    EXPECT_NEAR(engine->GetLevels(2).peak, decibels(0.5), 1e-4);
}

TEST_F(EngineTest, AHeldPeakDecaysOncePerBuffer) {
    start({VirtualSignal::constant(1.0f)});
    pump();
    setSignal(0, VirtualSignal::silence());
    const double decay = engine->Constants().peakDecay;
    for (int buffers = 1; buffers <= 10; ++buffers) {
        pump();
        EXPECT_NEAR(engine->GetLevels(0).peak, decibels(std::pow(decay, buffers)), 1e-3) << buffers;
    }
    // About 11.74 dB per second.
    EXPECT_NEAR(engine->GetLevels(0).peak, -11.74 * 10 * 1024 / 48000.0, 1e-2);
}

TEST_F(EngineTest, RMSIsTakenOverAWindowPaddedWithZerosUntilItFills) {
    start({VirtualSignal::constant(0.5f)});
    const double factor = engine->Constants().rmsFactor;
    pump();
    EXPECT_NEAR(engine->GetLevels(0).rms, decibels(0.5 * std::sqrt(1024.0 / 7200.0) * factor),
                1e-3);
    pump(1024, 7); // 8192 frames: the 7200-frame window is full
    EXPECT_NEAR(engine->GetLevels(0).rms, decibels(0.5 * factor), 1e-3);
}

TEST_F(EngineTest, AFullScaleSineReadsTheConventionalRMSAt44100) {
    start({VirtualSignal::sine(1000.0, 1.0f)}, 44100.0);
    pump(1024, 8);
    EXPECT_NEAR(engine->GetLevels(0).rms, -3.47f, 0.02f);
}

// The RMS is kept as a running sum; through loud, quiet and silent stretches it reads what the
// whole window summed exactly reads. A full-scale stretch leaving the window before one at
// -120 dB is where rounding left in the sum would show.
TEST_F(EngineTest, TheRMSReadsTheExactWindowThroughLoudQuietAndSilentStretches) {
    start({VirtualSignal::silence(), VirtualSignal::silence()});
    SampleHistory history;
    engine->AddClient(&history);
    struct Stretch {
        const char* what;
        VirtualSignal sources[2];
        int blocks;
    };
    const Stretch stretches[] = {
        {"full scale", {VirtualSignal::sine(997.0, 1.0f), VirtualSignal::noise(0.9f, 3)}, 60},
        {"120 dB lower", {VirtualSignal::sine(997.0, 1e-6f), VirtualSignal::noise(1e-6f, 4)}, 60},
        {"silence and a constant at -130 dB",
         {VirtualSignal::silence(), VirtualSignal::constant(3e-7f)},
         60},
        {"noise and silence", {VirtualSignal::noise(0.5f, 5), VirtualSignal::silence()}, 60},
    };
    for (const Stretch& stretch : stretches) {
        SCOPED_TRACE(stretch.what);
        for (std::uint32_t c = 0; c < 2; ++c) {
            registry.virtualInput(mDevice)->setSignal(c, stretch.sources[c]);
        }
        engine->Stop();
        engine->Start();
        for (int block = 0; block < stretch.blocks; ++block) {
            pump();
            SCOPED_TRACE(block);
            expectRMSOfEveryChannel(history);
            if (HasFailure()) {
                return;
            }
        }
    }
    engine->RemoveClient(&history);
}

// A new rate rebuilds the ring: the window starts empty, nothing of the old sums stays.
TEST_F(EngineTest, TheRMSStartsAfreshAfterARateChange) {
    start({VirtualSignal::constant(1.0f)});
    pump(1024, 20);
    setSignal(0, VirtualSignal::constant(0.5f));
    ASSERT_EQ(registry.setNominalSampleRate(mDevice, 44100.0), noErr);
    pump();
    const double window = engine->Constants().rmsWindow;
    EXPECT_NEAR(engine->GetLevels(0).rms,
                decibels(0.5 * std::sqrt(1024.0 / window) * engine->Constants().rmsFactor), 1e-4);
}

TEST_F(EngineTest, SilenceSettlesOnTheFloorNeverOnInfinity) {
    start({VirtualSignal::constant(1.0f), VirtualSignal::silence()});
    pump();
    setSignal(0, VirtualSignal::silence());
    pump(1024, 700); // 700 × 0.25 dB: far below the floor
    for (std::uint32_t c = 0; c < 2; ++c) {
        const auto levels = engine->GetLevels(c);
        EXPECT_EQ(levels.rms, -144.0f) << c;
        EXPECT_EQ(levels.peak, -144.0f) << c;
    }
}

TEST_F(EngineTest, ClientsGetExactly1024FrameBuffersWhateverTheDevicePeriod) {
    start({VirtualSignal::ramp()});
    for (std::uint32_t period : {480u, 1000u, 64u, 4096u}) {
        pump(period, 10);
    }
    EXPECT_EQ(recorder.frameCounts.size(), (10u * (480 + 1000 + 64 + 4096)) / 1024);
    for (std::uint32_t frames : recorder.frameCounts) {
        ASSERT_EQ(frames, 1024u);
    }
}

TEST_F(EngineTest, EveryListEditThrowsInSafeModeAndChangesNothing) {
    start({VirtualSignal::silence(), VirtualSignal::silence()});
    FakeAux attached({0.1f}, QStringLiteral("A"));
    FakeAux other({0.2f}, QStringLiteral("B"));
    ASSERT_TRUE(engine->AddAuxInput(&attached));
    ASSERT_TRUE(engine->AddSummingChannel(pair(0, 1)));
    engine->EnterSafeMode();
    engine->EnterSafeMode();
    engine->LeaveSafeMode(); // two recorders attached, one left
    ASSERT_TRUE(engine->InSafeMode());

    const std::vector<std::pair<const char*, std::function<void()>>> edits = {
        {"AddAuxInput", [&] { engine->AddAuxInput(&other); }},
        {"RemoveAuxInput", [&] { engine->RemoveAuxInput(&attached); }},
        {"AddSummingChannel", [&] { engine->AddSummingChannel(pair(0, 0)); }},
        {"AddSummingChannels",
         [&] {
             std::vector<std::unique_ptr<KOAuxSummingChannel>> list;
             list.push_back(pair(0, 0));
             engine->AddSummingChannels(std::move(list));
         }},
        {"RemoveSummingChannel", [&] { engine->RemoveSummingChannel(0); }},
        {"RemoveAllSummingChannels", [&] { engine->RemoveAllSummingChannels(); }},
    };
    const int reloads = owner.reloads;
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        try {
            edit();
            ADD_FAILURE() << "no exception";
        } catch (const CAException& failure) {
            EXPECT_EQ(failure.GetError(), OSStatus(koru::platform::fourCC("sfmd")));
        }
        EXPECT_EQ(engine->TotalNumberOfChannels(), 5u);
        EXPECT_EQ(engine->NumberOfSummingChannels(), 2u);
    }
    EXPECT_EQ(owner.reloads, reloads);
    EXPECT_EQ(other.starts, 0);

    engine->LeaveSafeMode();
    engine->LeaveSafeMode(); // one too many: stays at zero
    EXPECT_FALSE(engine->InSafeMode());
    engine->RemoveSummingChannel(0);
    EXPECT_EQ(engine->TotalNumberOfChannels(), 3u);
}

TEST_F(EngineTest, RefusesChannelsBeyond256) {
    start({VirtualSignal::constant(0.5f), VirtualSignal::silence()});
    std::vector<std::unique_ptr<KOAuxSummingChannel>> pairs;
    for (int i = 0; i < 127; ++i) {
        pairs.push_back(pair(0, 1));
    }
    ASSERT_TRUE(engine->AddSummingChannels(std::move(pairs)));
    EXPECT_EQ(engine->TotalNumberOfChannels(), 256u);

    FakeAux aux({0.25f}, QStringLiteral("One more"));
    EXPECT_FALSE(engine->AddSummingChannel(pair(0, 1)));
    EXPECT_FALSE(engine->AddAuxInput(&aux));
    EXPECT_EQ(aux.starts, 0);
    EXPECT_EQ(engine->TotalNumberOfChannels(), 256u);
    pump();
    ASSERT_EQ(recorder.last.size(), 256u);
    EXPECT_NEAR(engine->GetLevels(255).peak, decibels(0.25), 1e-4);

    engine->RemoveSummingChannel(126);
    EXPECT_TRUE(engine->AddAuxInput(&aux));
    engine->RemoveAuxInput(&aux);
}

// A source that needs each block at once keeps the unit waking at every block while it is
// attached, and only then: not when refused, nor past its removal.
TEST_F(EngineTest, ASourceThatNeedsEachBlockAtOnceHoldsOffGroupedWakesWhileAttached) {
    start({VirtualSignal::silence(), VirtualSignal::silence()});
    FakeAux plain({0.1f}, QStringLiteral("Plain"));
    FakeAux loop({0.2f, 0.3f}, QStringLiteral("Loop"));
    loop.prompt = true;
    koru::platform::AudioInputUnit& unit = *engine->HardwareUnit();
    ASSERT_TRUE(engine->AddAuxInput(&plain));
    EXPECT_TRUE(unit.groupedWakes());
    ASSERT_TRUE(engine->AddAuxInput(&loop));
    EXPECT_FALSE(unit.groupedWakes());
    EXPECT_FALSE(engine->AddAuxInput(&loop)) << "attached once";
    engine->RemoveAuxInput(&loop);
    EXPECT_TRUE(unit.groupedWakes());
    engine->RemoveAuxInput(&loop); // not attached: nothing
    EXPECT_EQ(engine->PromptNeeds(), 0u);
    EXPECT_TRUE(unit.groupedWakes());
    engine->RemoveAuxInput(&plain);
}

TEST_F(EngineTest, ClientsHearWhereChannelsWereInsertedAndRemoved) {
    start({VirtualSignal::silence(), VirtualSignal::silence()});
    FakeAux first({0.1f, 0.2f}, QStringLiteral("First"));
    FakeAux second({0.3f, 0.4f, 0.5f}, QStringLiteral("Second"));
    FailingClient stubborn; // throws from ChannelsChanged: swallowed
    engine->AddClient(&stubborn);
    engine->AddAuxInput(&first);
    engine->AddAuxInput(&second); // after the first input's channels, where it renders
    engine->AddSummingChannel(pair(0, 1));
    engine->RemoveSummingChannel(0); // summing channels come last: nobody moves
    engine->RemoveSummingChannel(5); // no such pair: nothing
    engine->RemoveAuxInput(&first);
    engine->RemoveAuxInput(&first); // not attached: nothing
    const std::vector<Recorder::Change> expected = {{2, 2}, {4, 3}, {2, -2}};
    EXPECT_EQ(recorder.changes, expected);
    EXPECT_EQ(recorder.NumberOfChannels(), 5u);
    engine->RemoveClient(&stubborn);

    pump();
    EXPECT_EQ(recorder.last[2], std::vector<float>(1024, 0.3f));
    EXPECT_EQ(recorder.last[4], std::vector<float>(1024, 0.5f));
}

// Lost channels are announced while the clients still count them, new ones once they exist.
TEST_F(EngineTest, ADeviceSwitchMovesTheAddedChannelsBehindTheNewHardware) {
    start({VirtualSignal::constant(0.5f), VirtualSignal::silence()});
    FakeAux aux({0.75f}, QStringLiteral("Aux"));
    engine->AddAuxInput(&aux);
    recorder.changes.clear();
    recorder.channelsWhenTold.clear();

    VirtualInputConfig wide;
    wide.name = QStringLiteral("Wide");
    wide.channels = 4;
    wide.manual = true;
    const std::uint32_t wideDevice = registry.addVirtualInput(wide);
    const std::uint32_t narrowDevice = mDevice;
    engine->SetCurrentDevice(wideDevice);
    mDevice = wideDevice;
    engine->SetCurrentDevice(narrowDevice);
    mDevice = narrowDevice;
    const std::vector<Recorder::Change> expected = {{2, 2}, {2, -2}};
    EXPECT_EQ(recorder.changes, expected);
    EXPECT_EQ(recorder.channelsWhenTold, (std::vector<std::uint32_t>{5, 5}));
    EXPECT_EQ(recorder.NumberOfChannels(), 3u);
    pump();
    EXPECT_EQ(recorder.last[2], std::vector<float>(1024, 0.75f));
    registry.removeDevice(wideDevice);
}

TEST_F(EngineTest, NamesEveryChannel) {
    start({VirtualSignal::silence(), VirtualSignal::silence()});
    FakeAux aux({0.1f, 0.2f}, QStringLiteral("Player"));
    engine->AddAuxInput(&aux);
    engine->AddSummingChannel(pair(1, 2));
    const char* expected[] = {"Engine Test 1",
                              "Engine Test 2",
                              "Player 0",
                              "Player 1",
                              "Engine Test 2 + Player 0",
                              "Engine Test 2 - Player 0",
                              "-"};
    for (std::uint32_t c = 0; c < std::size(expected); ++c) {
        EXPECT_EQ(engine->ChannelName(c), QString::fromUtf8(expected[c])) << c;
    }
    // The summing name follows the input patch; an unpatched source reads "-".
    const std::int32_t map[] = {1, -1};
    engine->SetChannelMap(map, 2);
    EXPECT_EQ(engine->ChannelName(4), QStringLiteral("- + Player 0"));
}

// Summing sources follow their channels when an auxiliary input in front of them leaves or
// comes, on either path an edit takes (swapped into the running stream, or a stopped unit
// reconfigured); the pair whose source left is silent and away, and never reads the neighbour
// that slid into its old channel.
TEST_F(EngineTest, SummingSourcesFollowTheirChannelsAndALostOneIsSaidSo) {
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "while running" : "while stopped");
        start({VirtualSignal::constant(0.5f), VirtualSignal::constant(-0.25f)});
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        koru::log::logger().sinks().push_back(sink);
        FakeAux front({0.125f, 0.75f}, QStringLiteral("Front"));
        FakeAux back({0.375f, -0.5f}, QStringLiteral("Back"));
        ASSERT_TRUE(engine->AddAuxInput(&front));           // channels 2, 3
        ASSERT_TRUE(engine->AddAuxInput(&back));            // channels 4, 5
        ASSERT_TRUE(engine->AddSummingChannel(pair(4, 1))); // Back 0 and the device's second
        ASSERT_TRUE(engine->AddSummingChannel(pair(3, 5))); // Front 1 and Back 1
        if (!running) {
            engine->Stop();
        }

        engine->RemoveAuxInput(&front);
        if (!engine->IsRunning()) {
            engine->Start();
        }
        pump();

        const KOAuxSummingChannel* kept = engine->SummingChannelAt(0);
        const KOAuxSummingChannel* lost = engine->SummingChannelAt(1);
        EXPECT_EQ(kept->channelA(), 2u);
        EXPECT_EQ(kept->channelB(), 1u);
        EXPECT_FALSE(kept->anySourceGone());
        EXPECT_TRUE(lost->channelAGone());
        EXPECT_EQ(lost->channelB(), 3u);
        ASSERT_EQ(recorder.last.size(), 8u);
        EXPECT_EQ(recorder.last[4], std::vector<float>(1024, 0.5f * (0.375f - 0.25f)));
        // Not 0.5 * (-0.5 + -0.5), Back 1 having slid into Front 1's old channel.
        EXPECT_EQ(recorder.last[6], std::vector<float>(1024, 0.0f));
        EXPECT_EQ(recorder.last[7], std::vector<float>(1024, 0.0f));
        EXPECT_FALSE(engine->ChannelAway(4));
        EXPECT_TRUE(engine->ChannelAway(6));
        EXPECT_TRUE(engine->ChannelAway(7));
        EXPECT_EQ(engine->ChannelName(6), QStringLiteral("(removed source) + Back 1"));
        int lines = 0;
        for (const std::string& line : sink->last_formatted()) {
            lines += line.find("summing pair 2 lost its source A (\"Front 1\"") != std::string::npos
                         ? 1
                         : 0;
        }
        EXPECT_EQ(lines, 1);

        // Coming back behind the other input, the input does not revive the lost source.
        ASSERT_TRUE(engine->AddAuxInput(&front)); // now channels 4, 5
        EXPECT_EQ(kept->channelA(), 2u);
        EXPECT_TRUE(lost->channelAGone());
        EXPECT_EQ(lost->channelB(), 3u);
        // A source chosen anew clears the loss.
        engine->SummingChannelAt(1)->setChannelA(5);
        pump();
        EXPECT_EQ(recorder.last[8], std::vector<float>(1024, 0.5f * (0.75f - 0.5f)));
        EXPECT_FALSE(engine->ChannelAway(8));

        auto& sinks = koru::log::logger().sinks();
        sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
        engine.reset();
        registry.removeDevice(mDevice);
        mDevice = 0;
    }
}

// An outage is told with its cause, so that the user hears "device away" only when the device
// is: a pair made of an away device's channel shares that outage, a pair whose source was
// removed has its own, an auxiliary input has neither; an instrument reading a channel keeps the
// cause of the block it left out.
TEST_F(EngineTest, EveryChannelTellsWhyItIsAway) {
    start({VirtualSignal::constant(0.5f), VirtualSignal::constant(-0.25f)});
    FakeAux aux({0.125f, 0.75f}, QStringLiteral("Fake"));
    ASSERT_TRUE(engine->AddAuxInput(&aux));             // channels 2, 3
    ASSERT_TRUE(engine->AddSummingChannel(pair(0, 2))); // 4, 5: device and input
    ASSERT_TRUE(engine->AddSummingChannel(pair(1, 3))); // 6, 7: its source B is removed
    ASSERT_TRUE(engine->AddSummingChannel(pair(2, 3))); // 8, 9: inputs only
    KOAuxSummingChannel* losing = engine->SummingChannelAt(1);
    KOSpectrumAnalyzer reader(8192, koru::platform::fourCC("hann"));
    reader.SetChannel(6);
    engine->AddClient(&reader);

    const ChannelOutage none;
    const ChannelOutage device{true, false};
    const ChannelOutage removed{false, true};
    const ChannelOutage both{true, true};
    struct Case {
        const char* label;
        bool deviceAway;
        bool sourceRemoved;
        // Hardware 0, input 2, pair 4 (device), pair 6 (losing), pair 8 (inputs).
        ChannelOutage expected[5];
    };
    const Case cases[] = {
        {"neither", false, false, {none, none, none, none, none}},
        {"device away", true, false, {device, none, device, device, none}},
        {"source removed", false, true, {none, none, none, removed, none}},
        {"both", true, true, {device, none, device, both, none}},
    };
    const std::uint32_t channels[] = {0, 2, 4, 6, 8};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        losing->setChannelB(3);
        if (c.sourceRemoved) {
            losing->markChannelBGone();
        }
        if (c.deviceAway) {
            koru::test::deliverAwayBlock(*engine, 1024);
        } else {
            pump();
        }
        for (std::size_t k = 0; k < std::size(channels); ++k) {
            const ChannelOutage outage = engine->OutageOf(channels[k]);
            EXPECT_EQ(outage, c.expected[k]) << "channel " << channels[k];
            EXPECT_EQ(engine->OutageOf(channels[k] + (k >= 2 ? 1 : 0)), outage)
                << "both halves of a pair";
            EXPECT_EQ(engine->ChannelAway(channels[k]), outage.any()) << "channel " << channels[k];
        }
        EXPECT_EQ(reader.Outage(), c.expected[3]) << "the instrument reading the pair";
    }
    engine->RemoveClient(&reader);
}

TEST_F(EngineTest, TellsAuxiliaryInputsTheEngineRateOnEveryReconfiguration) {
    start({VirtualSignal::silence()});
    FakeAux aux({0.1f, 0.2f}, QStringLiteral("Aux"));
    engine->AddAuxInput(&aux);
    ASSERT_FALSE(aux.rates.empty());
    EXPECT_EQ(aux.rates.back(), 48000.0);
    const int reloads = owner.reloads;

    ASSERT_EQ(registry.setNominalSampleRate(mDevice, 44100.0), noErr);
    EXPECT_EQ(aux.rates.back(), 44100.0);
    EXPECT_EQ(engine->Constants().capacity, 7639u);
    EXPECT_GT(owner.reloads, reloads);
    pump();
    EXPECT_EQ(recorder.last[1], std::vector<float>(1024, 0.1f));
}

TEST_F(EngineTest, ReportsAFailingClientOnceUntilHandled) {
    start({VirtualSignal::silence()});
    FailingClient failing;
    engine->AddClient(&failing);
    pump(1024, 5);
    EXPECT_EQ(owner.errors, std::vector<std::uint64_t>{77});
    EXPECT_EQ(recorder.frameCounts.size(), 5u); // the others still run
    engine->ErrorHandled();
    pump();
    EXPECT_EQ(owner.errors.size(), 2u);
    engine->RemoveClient(&failing);
}

TEST_F(EngineTest, CallsTheDataReadyHookAfterEveryBuffer) {
    start({VirtualSignal::silence()});
    gHookCalls = 0;
    engine->SetDataReadyHook(&countHookCall);
    pump(1024, 3);
    EXPECT_EQ(gHookCalls.load(), 3);
    engine->SetDataReadyHook(nullptr);
    pump();
    EXPECT_EQ(gHookCalls.load(), 3);
}

// A generator's tone reaches the pumped engine at the engine's rate although its output started
// at another rate. The test plays the speakers, so every buffer is accounted for.
TEST_F(EngineTest, AGeneratorFeedsItsToneAtTheEngineRate) {
    start({VirtualSignal::silence()});
    auto output = std::make_unique<koru::test::ManualOutput>(44100.0, true);
    koru::test::ManualOutput& speakers = *output;
    auto generator = std::make_unique<koru::test::TestGenerator>(
        std::make_unique<koru::test::SineSource>(1000.0), std::move(output));
    ASSERT_TRUE(engine->AddAuxInput(generator.get()));
    EXPECT_EQ(generator->SampleRate(), 48000.0);
    EXPECT_FALSE(generator->IsConverting()) << "the speakers followed the engine's rate";

    for (int i = 0; i < 8; ++i) {
        speakers.pull();
        pump();
        ASSERT_EQ(generator->ReadPosition(), 1024 * (i + 1));
        EXPECT_NEAR(koru::test::frequencyOf(recorder.last[1], 48000.0), 1000.0, 15.0) << i;
    }
    EXPECT_EQ(generator->StarvedBuffers(), 0u);
    engine->RemoveAuxInput(generator.get());
    generator.reset();
    pump(); // nothing left rendering into the engine
}

// One stream's error is its own: a generator whose speakers refuse to start is not attached, the
// layout and the clients' channels stay as they were, and the input captures on.
TEST_F(EngineTest, AGeneratorWhoseOutputWillNotStartIsNotAttachedAndTheInputRunsOn) {
    start({VirtualSignal::constant(0.5f)});
    auto output = std::make_unique<koru::test::ManualOutput>(48000.0, true);
    output->refuseStart(kAudioHardwareIllegalOperationError, "\"Busy Speakers\" is in use");
    koru::test::TestGenerator generator(std::make_unique<koru::test::SineSource>(1000.0),
                                        std::move(output));
    const int reloads = owner.reloads;
    recorder.changes.clear();
    try {
        engine->AddAuxInput(&generator);
        FAIL() << "attached a generator that did not start";
    } catch (const KOAuxInputException& failure) {
        EXPECT_NE(std::string(failure.what()).find("\"Busy Speakers\" is in use"),
                  std::string::npos)
            << failure.what();
    }
    EXPECT_EQ(engine->TotalNumberOfChannels(), 1u);
    EXPECT_EQ(engine->NumberOfAuxChannels(), 0u);
    EXPECT_EQ(recorder.NumberOfChannels(), 1u);
    EXPECT_TRUE(recorder.changes.empty());
    EXPECT_EQ(owner.reloads, reloads);
    EXPECT_TRUE(engine->IsRunning());
    pump();
    ASSERT_EQ(recorder.last.size(), 1u);
    EXPECT_EQ(recorder.last[0], std::vector<float>(1024, 0.5f));
    engine->RemoveAuxInput(&generator); // never attached: nothing happens
    EXPECT_EQ(engine->TotalNumberOfChannels(), 1u);
}

// A generator that cannot restart for a new rate stops alone: the engine reconfigures, the input
// runs on, and the generator's channels read silence, counted, never its last buffer again.
TEST_F(EngineTest, AGeneratorThatCannotFollowARateChangeFailsAlone) {
    start({VirtualSignal::constant(0.5f)});
    auto output = std::make_unique<koru::test::ManualOutput>(48000.0, true);
    koru::test::ManualOutput& speakers = *output;
    koru::test::TestGenerator generator(std::make_unique<koru::test::SineSource>(1000.0),
                                        std::move(output));
    ASSERT_TRUE(engine->AddAuxInput(&generator));
    speakers.pull();
    pump();
    ASSERT_EQ(generator.StarvedBuffers(), 0u);

    speakers.refuseStart(kAudioHardwareIllegalOperationError, "unplugged");
    ASSERT_EQ(registry.setNominalSampleRate(mDevice, 44100.0), noErr);
    EXPECT_TRUE(engine->IsRunning());
    EXPECT_EQ(engine->TotalNumberOfChannels(), 3u);
    EXPECT_FALSE(generator.OutputRunning());
    speakers.pull();
    pump();
    EXPECT_EQ(recorder.last[0], std::vector<float>(1024, 0.5f));
    EXPECT_EQ(recorder.last[1], std::vector<float>(1024, 0.0f));
    EXPECT_EQ(generator.StarvedBuffers(), 1u);
    engine->RemoveAuxInput(&generator);
}

// Passes skipped while an edit holds the engine are logged from the main thread, in one line
// for the lot, never from the audio thread.
TEST_F(EngineTest, SkippedBlocksAreLoggedOnceFromTheMainThread) {
    start({VirtualSignal::silence()});
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    koru::log::logger().sinks().push_back(sink);
    {
        std::lock_guard edit(engine->EngineMutex());
        std::thread audio([this] { registry.virtualInput(mDevice)->pump(3 * 1024); });
        audio.join();
    }
    EXPECT_EQ(engine->SkippedBlocks(), 3u);
    const auto skipLines = [&] {
        int lines = 0;
        for (const std::string& line : sink->last_formatted()) {
            lines += line.find("skipped 3 blocks") != std::string::npos ? 1 : 0;
        }
        return lines;
    };
    EXPECT_EQ(skipLines(), 0) << "nothing logged on the audio thread";
    EXPECT_TRUE(koru::test::spinUntil([&] { return skipLines() == 1; }));
    EXPECT_EQ(engine->ReportSkippedBlocks(), 0u) << "reported once";
    pump();
    EXPECT_EQ(recorder.SkippedBlocks(), 3u);
    auto& sinks = koru::log::logger().sinks();
    sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
}

// Adding and removing auxiliary inputs and summing channels while measuring keeps the device's
// stream: its ramp runs on without a gap or a restart, every client hears the new channel count
// before the next block and gets it with that block, the hardware meters keep their window, and
// a generator attached earlier reads on without a resynchronisation.
TEST_F(EngineTest, ListEditsWhileMeasuringKeepTheStream) {
    start({VirtualSignal::ramp(), VirtualSignal::constant(0.5f)});
    TimeLine timeLine;
    auto output = std::make_unique<koru::test::ManualOutput>(48000.0, true);
    koru::test::ManualOutput& speakers = *output;
    koru::test::TestGenerator generator(std::make_unique<koru::test::SineSource>(1000.0),
                                        std::move(output));
    FakeAux fake({0.25f}, QStringLiteral("Fake"));
    const double factor = engine->Constants().rmsFactor;
    SampleHistory history;
    engine->AddClient(&history);
    pump(1024, 8); // the RMS window is full
    engine->AddClient(&timeLine);
    const int reloads = owner.reloads;

    struct Step {
        const char* name;
        std::function<void()> edit;
        std::uint32_t total;
        int generatorAt; // -1: not attached
        int fakeAt;
        int summingAt;
    };
    const Step steps[] = {
        {"add a summing channel", [&] { ASSERT_TRUE(engine->AddSummingChannel(pair(0, 1))); }, 4,
         -1, -1, 2},
        {"add a generator", [&] { ASSERT_TRUE(engine->AddAuxInput(&generator)); }, 6, 2, -1, 4},
        {"add an input", [&] { ASSERT_TRUE(engine->AddAuxInput(&fake)); }, 7, 2, 4, 5},
        {"remove the generator", [&] { engine->RemoveAuxInput(&generator); }, 5, -1, 2, 3},
        {"remove the summing channel", [&] { engine->RemoveSummingChannel(0); }, 3, -1, 2, -1},
        {"remove the input", [&] { engine->RemoveAuxInput(&fake); }, 2, -1, -1, -1},
    };
    int fakeBlocks = 0;
    std::int64_t generatorBlocks = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.edit();
        EXPECT_EQ(timeLine.NumberOfChannels(), step.total) << "told before the next block";
        EXPECT_EQ(recorder.NumberOfChannels(), step.total);
        speakers.pull();
        pump();
        ASSERT_EQ(recorder.last.size(), step.total);
        const auto& last = recorder.last;
        EXPECT_NEAR(engine->GetLevels(1).rms, decibels(0.5 * factor), 1e-3)
            << "a hardware channel's window outlives the edit";
        expectRMSOfEveryChannel(history);
        if (step.summingAt >= 0) {
            EXPECT_FLOAT_EQ(last[step.summingAt][100], 0.5f * (last[0][100] + 0.5f));
            EXPECT_FLOAT_EQ(last[step.summingAt + 1][100], 0.5f * (last[0][100] - 0.5f));
        }
        if (step.fakeAt >= 0) {
            EXPECT_EQ(last[step.fakeAt], std::vector<float>(1024, 0.25f));
            // Its window moves with it: the blocks it delivered so far, padded with zeros.
            ++fakeBlocks;
            EXPECT_NEAR(engine->GetLevels(step.fakeAt).rms,
                        decibels(0.25 * std::sqrt(1024.0 * fakeBlocks / 7200.0) * factor), 1e-3);
        }
        if (step.generatorAt >= 0) {
            ++generatorBlocks;
            EXPECT_EQ(generator.ReadPosition(), 1024 * generatorBlocks);
            EXPECT_NEAR(koru::test::frequencyOf(last[step.generatorAt], 48000.0), 1000.0, 15.0);
        }
    }
    EXPECT_EQ(generator.StarvedBuffers(), 0u);
    EXPECT_EQ(timeLine.gaps, 0);
    EXPECT_EQ(timeLine.miscounted, 0);
    ASSERT_EQ(timeLine.blocks.size(), std::size(steps));
    EXPECT_EQ(timeLine.blocks.front(), 8) << "the stream that ran before the edits";
    EXPECT_EQ(timeLine.blocks.back(), 8 + std::int64_t(std::size(steps)) - 1);
    EXPECT_EQ(engine->SkippedBlocks(), 0u);
    EXPECT_EQ(owner.reloads, reloads + int(std::size(steps))); // one reload per edit
    engine->RemoveClient(&timeLine);
    engine->RemoveClient(&history);
}

// Edits race an audio thread pumping the device: a pass runs before or after an edit, never in
// the middle of one, and a pass the edit kept waiting is counted, not lost from the time line.
TEST_F(EngineTest, PassesRacingListEditsSeeWholeLayouts) {
    start({VirtualSignal::ramp(), VirtualSignal::constant(0.5f)});
    TimeLine timeLine;
    engine->AddClient(&timeLine);
    engine->RemoveClient(&recorder); // keeps copies: not for a racing thread
    FakeAux fake({0.25f, 0.25f}, QStringLiteral("Fake"));
    // The device's thread: pumps until stopped, also when an assertion leaves the test early.
    struct AudioThread {
        std::atomic<bool> done{false};
        std::thread thread;
        void stop() {
            done.store(true);
            if (thread.joinable()) {
                thread.join();
            }
        }
        ~AudioThread() { stop(); }
    } audio;
    audio.thread = std::thread([&] {
        while (!audio.done.load()) {
            registry.virtualInput(mDevice)->pump(1024);
        }
    });
    const std::vector<std::function<void()>> edits = {
        [&] { engine->AddAuxInput(&fake); },
        [&] { engine->AddSummingChannel(pair(0, 1)); },
        [&] { engine->RemoveAuxInput(&fake); },
        [&] { engine->RemoveSummingChannel(0); },
    };
    for (int round = 0; round < 50; ++round) {
        for (const auto& edit : edits) {
            // Every edit meets a running audio thread.
            const int before = timeLine.processed.load();
            ASSERT_TRUE(koru::test::spinUntil([&] { return timeLine.processed.load() > before; }));
            edit();
        }
    }
    audio.stop();
    EXPECT_TRUE(engine->IsRunning());
    ASSERT_FALSE(timeLine.blocks.empty());
    EXPECT_EQ(timeLine.miscounted, 0);
    EXPECT_EQ(timeLine.torn, 0);
    EXPECT_EQ(timeLine.gaps, 0) << "one stream: every block processed or counted as skipped";
    EXPECT_EQ(engine->TotalNumberOfChannels(), 2u);
    engine->RemoveClient(&timeLine);
}
