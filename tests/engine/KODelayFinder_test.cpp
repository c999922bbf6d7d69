#include "AllocationCounter.h"
#include "EngineTestSupport.h"
#include "engine/KODelayFinder.h"
#include "engine/KOFloatBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

using koru::test::BufferListStorage;

namespace {

constexpr std::uint32_t kBuffer = 1024;
constexpr std::uint32_t kN = KODelayFinder::kDefaultFFTSize;

using Signal = std::function<float(std::int64_t frame)>;

// Uniform white noise in [-1, 1), the same for every call with the same seed.
std::vector<float> whiteNoise(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> noise(count);
    for (float& value : noise)
        value = uniform(generator);
    return noise;
}

// Feeds `buffers` buffers of 1024 frames; channel c carries channels[c] (silence when empty).
void feed(KODelayFinder& finder, const std::vector<Signal>& channels, std::int64_t buffers,
          std::int64_t firstFrame = 0) {
    BufferListStorage storage(std::uint32_t(channels.size()), kBuffer);
    for (std::int64_t b = 0; b < buffers; ++b) {
        for (std::uint32_t c = 0; c < channels.size(); ++c) {
            for (std::uint32_t i = 0; i < kBuffer; ++i) {
                const std::int64_t frame = firstFrame + b * kBuffer + i;
                storage.channel(c)[i] = channels[c] ? channels[c](frame) : 0.0f;
            }
        }
        finder.Process(storage.list(), kBuffer);
    }
}

// Gaussian noise of RMS `level`: white, or pink (-3 dB per octave from a sum of one-pole
// filters) brought to the same RMS.
std::vector<float> gaussianNoise(std::size_t count, std::uint32_t seed, bool pink, float level) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> noise(count);
    float b[7] = {};
    double energy = 0.0;
    for (float& value : noise) {
        const float white = normal(generator);
        value = white;
        if (pink) {
            b[0] = 0.99886f * b[0] + white * 0.0555179f;
            b[1] = 0.99332f * b[1] + white * 0.0750759f;
            b[2] = 0.96900f * b[2] + white * 0.1538520f;
            b[3] = 0.86650f * b[3] + white * 0.3104856f;
            b[4] = 0.55000f * b[4] + white * 0.5329522f;
            b[5] = -0.7616f * b[5] - white * 0.0168980f;
            value = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + white * 0.5362f;
            b[6] = white * 0.115926f;
        }
        energy += double(value) * double(value);
    }
    const float scale = level / float(std::sqrt(energy / double(count)));
    for (float& value : noise)
        value *= scale;
    return noise;
}

// Pink noise through a fourth-order Butterworth low-pass at `cutoff` Hz (48 kHz), as a
// subwoofer's feed, brought back to RMS `level`.
std::vector<float> lowPassedPink(std::size_t count, std::uint32_t seed, double cutoff,
                                 float level) {
    std::vector<float> signal = gaussianNoise(count, seed, true, level);
    for (const double q : {0.54119610, 1.30656296}) {
        const double w = 2.0 * M_PI * cutoff / 48000.0;
        const double alpha = std::sin(w) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        const double b0 = (1.0 - std::cos(w)) / 2.0 / a0;
        const double b1 = (1.0 - std::cos(w)) / a0;
        const double a1 = -2.0 * std::cos(w) / a0;
        const double a2 = (1.0 - alpha) / a0;
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        for (float& value : signal) {
            const double x = value;
            const double y = b0 * x + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            value = float(y);
        }
    }
    double energy = 0.0;
    for (const float value : signal)
        energy += double(value) * double(value);
    const float scale = level / float(std::sqrt(energy / double(count)));
    for (float& value : signal)
        value *= scale;
    return signal;
}

enum class Source { White, Pink, LowPassed, Sine, Harmonics, SilentAfterTrigger };
enum class Response { Delayed, Reflected, Unrelated, SilentAfterTrigger, Sine };

using Verdict = KODelayFinder::Verdict;

struct VerdictCase {
    const char* what;
    Source source;
    double cutoff; // Hz, of a low-passed source
    Response response;
    std::int64_t delay; // of the response against the source; negative: it leads
    float snr;          // dB of the delayed signal over independent noise added to it
    Verdict verdict;
    // Samples the found delay may stray: none for a broad band; for a narrow one 2.5 % of the
    // low-pass's period, as one frame pair measures its broad peak no closer.
    std::int64_t tolerance;
};

// A periodic signal at 48 kHz: 1 kHz (off the bins, as a generator's sine is), or 440 Hz with
// three more harmonics; its phases follow the seed, so a second seed makes an unrelated signal
// of the same frequencies.
std::vector<float> periodic(std::size_t count, std::uint32_t seed, bool harmonics, float level) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
    const std::vector<std::pair<double, double>> partials =
        harmonics ? std::vector<std::pair<double, double>>{{440.0, 1.0},
                                                           {880.0, 0.6},
                                                           {1320.0, 0.5},
                                                           {2200.0, 0.3}}
                  : std::vector<std::pair<double, double>>{{1000.0, 1.0}};
    std::vector<float> signal(count, 0.0f);
    for (const auto& [frequency, amplitude] : partials) {
        const double start = phase(generator);
        for (std::size_t i = 0; i < count; ++i)
            signal[i] += float(level * amplitude *
                               std::sin(2.0 * M_PI * frequency * double(i) / 48000.0 + start));
    }
    return signal;
}

constexpr std::int64_t kMargin = 20000;

std::vector<float> sourceSignal(Source kind, double cutoff, std::size_t count, std::uint32_t seed) {
    constexpr float kLevel = 0.2f;
    switch (kind) {
    case Source::White:
    case Source::Pink:
        return gaussianNoise(count, seed, kind == Source::Pink, kLevel);
    case Source::LowPassed:
        return lowPassedPink(count, seed, cutoff, kLevel);
    case Source::Sine:
    case Source::Harmonics:
        return periodic(count, seed, kind == Source::Harmonics, kLevel);
    case Source::SilentAfterTrigger: {
        // A generator muted just after the finder started: its first buffer only.
        std::vector<float> signal = gaussianNoise(count, seed, true, kLevel);
        for (std::size_t i = 0; i < count; ++i)
            if (i < std::size_t(kMargin) || i >= std::size_t(kMargin + kBuffer))
                signal[i] = 0.0f;
        return signal;
    }
    }
    return {};
}

// Runs one frame pair of the case through a finder of the default size and returns it done.
// The independent noise added to a response, or heard instead of it, is of the source's kind
// (pink for a silent source): unrelated to it.
std::unique_ptr<KODelayFinder> measure(const VerdictCase& c, std::uint32_t seed) {
    // Where a reflection arrives after the direct sound, and how loud.
    constexpr std::int64_t kReflection = 300;
    constexpr float kReflectionGain = 0.5f;
    const std::size_t length = kN + 2 * kMargin;
    const std::vector<float> signal = sourceSignal(c.source, c.cutoff, length, seed);
    const std::vector<float> other =
        sourceSignal(c.source == Source::SilentAfterTrigger ? Source::Pink : c.source, c.cutoff,
                     length, seed + 1000);
    const std::vector<float> sine = sourceSignal(Source::Sine, 0.0, length, seed + 2000);
    const float noiseLevel = std::pow(10.0f, -c.snr / 20.0f);
    const Signal source = [&](std::int64_t f) { return signal[std::size_t(kMargin + f)]; };
    const auto delayed = [&](std::int64_t f) {
        return signal[std::size_t(kMargin + f - c.delay)] +
               noiseLevel * other[std::size_t(kMargin + f)];
    };
    Signal response;
    switch (c.response) {
    case Response::Delayed:
        response = delayed;
        break;
    case Response::Reflected:
        response = [&](std::int64_t f) {
            return delayed(f) +
                   kReflectionGain * signal[std::size_t(kMargin + f - c.delay - kReflection)];
        };
        break;
    case Response::Unrelated:
        response = [&](std::int64_t f) { return other[std::size_t(kMargin + f)]; };
        break;
    case Response::SilentAfterTrigger:
        response = [](std::int64_t f) { return f == 100 ? 0.5f : 0.0f; };
        break;
    case Response::Sine:
        response = [&](std::int64_t f) { return sine[std::size_t(kMargin + f)]; };
        break;
    }
    auto finder = std::make_unique<KODelayFinder>();
    // Time for the trigger: a low-passed source may stay below its level for a buffer or two.
    feed(*finder, {source, response}, kN / kBuffer + 8);
    EXPECT_EQ(finder->GetState(), KODelayFinder::Complete);
    finder->ComputeDelay();
    return finder;
}

const char* verdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::Found:
        return "found";
    case Verdict::Repeats:
        return "repeats";
    case Verdict::Rivals:
        return "rivals";
    case Verdict::NarrowBand:
        return "narrow band";
    case Verdict::LittleEnergy:
        return "little energy";
    case Verdict::Unrelated:
        return "unrelated";
    case Verdict::Unsteady:
        return "unsteady";
    }
    return "?";
}

// A delay is found when the impulse response has one peak clear of its noise floor and of every
// other peak, whatever the source's band: noise loops pass, low-passed down to a subwoofer's
// band, with a reflection and with noise as loud as the signal; a band-limited source's broad
// peak is found by its centre. Refusals say why: a periodic source repeats, delayed or not;
// unrelated noises show no peak; a channel that falls silent has too little energy, whatever the
// other one carries.
TEST(DelayFinder, JudgesTheImpulseResponseAndSaysWhy) {
    const float clean = INFINITY;
    const VerdictCase cases[] = {
        {"white noise, pure delay", Source::White, 0, Response::Delayed, 480, clean, Verdict::Found,
         0},
        {"white noise, delay, +10 dB SNR", Source::White, 0, Response::Delayed, 1881, 10.0f,
         Verdict::Found, 0},
        {"white noise, delay, 0 dB SNR", Source::White, 0, Response::Delayed, 1881, 0.0f,
         Verdict::Found, 0},
        {"pink noise, pure delay", Source::Pink, 0, Response::Delayed, 1881, clean, Verdict::Found,
         0},
        {"pink noise, delay, +10 dB SNR", Source::Pink, 0, Response::Delayed, 1881, 10.0f,
         Verdict::Found, 0},
        {"pink noise, delay, 0 dB SNR", Source::Pink, 0, Response::Delayed, 1881, 0.0f,
         Verdict::Found, 0},
        {"pink noise, delay and reflection", Source::Pink, 0, Response::Reflected, 1881, clean,
         Verdict::Found, 0},
        {"pink noise, delay and reflection, +10 dB SNR", Source::Pink, 0, Response::Reflected, 1881,
         10.0f, Verdict::Found, 0},
        {"white noise, response ahead, 0 dB SNR", Source::White, 0, Response::Delayed, -1881, 0.0f,
         Verdict::Found, 0},
        {"pink noise low-passed at 3 kHz", Source::LowPassed, 3000, Response::Delayed, 480, clean,
         Verdict::Found, 0},
        {"pink noise low-passed at 1 kHz", Source::LowPassed, 1000, Response::Delayed, 480, clean,
         Verdict::Found, 0},
        {"pink noise low-passed at 500 Hz", Source::LowPassed, 500, Response::Delayed, 480, clean,
         Verdict::Found, 2},
        {"pink noise low-passed at 120 Hz", Source::LowPassed, 120, Response::Delayed, 480, clean,
         Verdict::Found, 10},
        {"pink noise low-passed at 80 Hz", Source::LowPassed, 80, Response::Delayed, 480, clean,
         Verdict::Found, 15},
        {"pink noise low-passed at 120 Hz, +10 dB SNR", Source::LowPassed, 120, Response::Delayed,
         480, 10.0f, Verdict::Found, 10},
        {"pink noise low-passed at 20 Hz, 0 dB SNR", Source::LowPassed, 20, Response::Delayed, 480,
         0.0f, Verdict::NarrowBand, 0},
        {"two unrelated white noises", Source::White, 0, Response::Unrelated, 0, 0.0f,
         Verdict::Unrelated, 0},
        {"two unrelated pink noises", Source::Pink, 0, Response::Unrelated, 0, 0.0f,
         Verdict::Unrelated, 0},
        {"response silent after the trigger", Source::White, 0, Response::SilentAfterTrigger, 0,
         0.0f, Verdict::LittleEnergy, 0},
        {"source silent after the trigger", Source::SilentAfterTrigger, 0, Response::Unrelated, 0,
         0.0f, Verdict::LittleEnergy, 0},
        {"source silent after the trigger, a sine on the response", Source::SilentAfterTrigger, 0,
         Response::Sine, 0, 0.0f, Verdict::LittleEnergy, 0},
        {"two unrelated 1 kHz sines", Source::Sine, 0, Response::Unrelated, 0, 0.0f,
         Verdict::Repeats, 0},
        {"a 1 kHz sine through a delay", Source::Sine, 0, Response::Delayed, 1881, clean,
         Verdict::Repeats, 0},
        {"a 1 kHz sine through a delay and reflection", Source::Sine, 0, Response::Reflected, 1881,
         clean, Verdict::Repeats, 0},
        {"harmonics through a delay", Source::Harmonics, 0, Response::Delayed, 1881, clean,
         Verdict::Repeats, 0},
        {"harmonics through a delay, +10 dB SNR", Source::Harmonics, 0, Response::Delayed, 1881,
         10.0f, Verdict::Repeats, 0},
    };
    for (const VerdictCase& c : cases) {
        for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(testing::Message() << c.what << ", seed " << seed);
            const std::unique_ptr<KODelayFinder> finder = measure(c, seed);
            ASSERT_EQ(finder->GetState(), KODelayFinder::Done);
            const KODelayFinder::Shape& shape = finder->ResponseShape();
            EXPECT_STREQ(verdictName(finder->GetVerdict()), verdictName(c.verdict))
                << "peak-to-floor " << shape.peakToFloor << ", next peak " << shape.nextPeakRatio
                << ", occupancy " << finder->SourceOccupancy() << ", peak at " << shape.peak;
            if (c.verdict == Verdict::Found) {
                EXPECT_LE(std::llabs(finder->FoundDelay() - c.delay), c.tolerance)
                    << "found " << finder->FoundDelay();
            }
        }
    }
}

// The response's own shape: a peak's lobe runs to its first sign change, so a broad peak is one
// peak and its centre is the middle of its top; a separate peak is a local peak outside the
// lobe, counted round the end; rivals at a period are a repetition.
TEST(DelayFinder, JudgesTheShapeOfAResponse) {
    constexpr std::uint32_t n = 1024;
    using Kind = KODelayFinder::Shape::Kind;
    // A small alternating floor, so that a lobe ends where it should.
    const auto impulses = [](std::vector<std::pair<std::uint32_t, float>> peaks) {
        std::vector<float> ir(n);
        for (std::uint32_t i = 0; i < n; ++i)
            ir[i] = i % 2 == 0 ? 0.01f : -0.01f;
        for (const auto& [at, height] : peaks)
            ir[at] = height;
        return ir;
    };
    std::vector<float> broad = impulses({});
    for (std::uint32_t i = 0; i < 81; ++i) // a lobe from 260 to 340 with a noisy top at 297
        broad[260 + i] = float(std::sin(M_PI * double(i + 1) / 82.0)) + (i == 37 ? 0.05f : 0.0f);
    std::vector<float> slope = impulses({});
    for (std::uint32_t i = 0; i <= 96; ++i)
        slope[100 + i] = 1.0f - float(i) / 97.0f; // one lobe falling slowly to the floor
    const struct {
        const char* what;
        std::vector<float> ir;
        Kind kind;
        std::uint32_t peak;
        std::uint32_t centre;
        float next;
        std::uint32_t period;
    } cases[] = {
        {"a lone impulse", impulses({{300, 2.0f}}), Kind::OnePeak, 300, 300, 0.005f, 0},
        {"a reflection at half", impulses({{300, 2.0f}, {600, -1.0f}}), Kind::OnePeak, 300, 300,
         0.5f, 0},
        {"a rival just outside the lobe", impulses({{300, 2.0f}, {303, 1.9f}}), Kind::Rivals, 300,
         300, 0.95f, 0},
        {"spread within the lobe", impulses({{300, 2.0f}, {301, 1.9f}}), Kind::OnePeak, 300, 300,
         0.005f, 0},
        {"spread round the end", impulses({{0, 2.0f}, {n - 1, 1.9f}}), Kind::OnePeak, 0, 0, 0.005f,
         0},
        {"a broad peak", broad, Kind::OnePeak, 297, 300, 0.01f, 0},
        {"a periodic response", impulses({{48, 1.0f}, {96, 1.1f}, {144, 1.0f}, {192, 1.0f}}),
         Kind::Repeats, 96, 96, 0.909f, 48},
        {"a rival either side, none beyond", impulses({{48, 1.0f}, {96, 1.1f}, {144, 1.0f}}),
         Kind::Rivals, 96, 96, 0.909f, 0},
        {"rivals at unequal distances",
         impulses({{48, 1.0f}, {96, 1.1f}, {150, 1.0f}, {192, 1.0f}}), Kind::Rivals, 96, 96, 0.909f,
         0},
        {"a slope is no second peak; its top tenth is its centre", slope, Kind::OnePeak, 100, 103,
         0.01f, 0},
        {"noise", impulses({{7, 0.03f}}), Kind::NoStandingPeak, 7, 7, 0.333f, 0},
        {"silence", std::vector<float>(n, 0.0f), Kind::Silent, 0, 0, 1.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const KODelayFinder::Shape shape = KODelayFinder::JudgeResponse(c.ir.data(), n);
        EXPECT_EQ(shape.kind, c.kind);
        EXPECT_EQ(shape.peak, c.peak);
        EXPECT_EQ(shape.centre, c.centre);
        EXPECT_NEAR(shape.nextPeakRatio, c.next, 1e-3f);
        EXPECT_EQ(shape.period, c.period);
    }
}

struct DelayCase {
    std::int64_t delay; // negative: the response leads the source
    float gain;
};

class DelayFinderFindsDelay : public testing::TestWithParam<DelayCase> {};

// The response is the source noise delayed by d and scaled; silence before the noise starts, so
// the recording has to begin at the first buffer with signal.
TEST_P(DelayFinderFindsDelay, ToTheSample) {
    const DelayCase c = GetParam();
    const std::int64_t start = 3 * kBuffer;
    const std::vector<float> noise = whiteNoise(kN + 2 * 40000 + 8 * kBuffer, 7);
    const std::int64_t origin = 40000;
    const Signal source = [&](std::int64_t frame) {
        return frame < start ? 0.0f : noise[std::size_t(origin + frame)];
    };
    const Signal response = [&](std::int64_t frame) {
        return frame < start ? 0.0f : c.gain * noise[std::size_t(origin + frame - c.delay)];
    };
    KODelayFinder finder;
    finder.SetNumberOfChannels(3);
    // Source on the last channel, response on the first: the two must not be swapped.
    finder.SetSourceChannel(2);
    finder.SetResponseChannel(0);
    feed(finder, {response, {}, source}, 3 + kN / kBuffer + 2);
    ASSERT_EQ(finder.GetState(), KODelayFinder::Complete);
    EXPECT_EQ(finder.FramesAnalysed(), kN);

    const std::uint32_t found = finder.ComputeDelay();
    const std::uint32_t expected = std::uint32_t(c.delay >= 0 ? c.delay : kN + c.delay);
    EXPECT_EQ(found, expected);
    EXPECT_EQ(finder.GetState(), KODelayFinder::Done);
    const KOFloatBuffer* ir = finder.ImpulseResponse();
    ASSERT_NE(ir, nullptr);
    // The overlap of the two frames carries the peak: g times the samples they share.
    const float overlap = float(kN - std::uint32_t(std::llabs(c.delay)));
    EXPECT_NEAR(ir->Data()[found], c.gain * overlap, 0.1f * std::fabs(c.gain) * overlap);
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayFinderFindsDelay,
                         testing::Values(DelayCase{0, 1.0f}, DelayCase{1, 1.0f},
                                         DelayCase{37, 0.5f}, DelayCase{480, -1.0f},
                                         DelayCase{4801, 2.0f}, DelayCase{20000, 1.0f},
                                         DelayCase{-1, 1.0f}, DelayCase{-250, 0.7f},
                                         DelayCase{-9000, -1.0f}));

// A circular shift makes H exactly g·e^(-iωd) in every bin, DC and Nyquist included: the unscaled
// inverse is then g·N at d and nothing elsewhere.
TEST(DelayFinder, ImpulseResponseOfACircularShiftIsAScaledImpulse) {
    constexpr std::uint32_t n = 4096;
    constexpr std::int64_t d = 123;
    constexpr float g = 0.25f;
    const std::vector<float> noise = whiteNoise(n, 11);
    KODelayFinder finder(n);
    feed(finder,
         {[&](std::int64_t f) { return noise[std::size_t(f % n)]; },
          [&](std::int64_t f) { return g * noise[std::size_t((f - d + n) % n)]; }},
         n / kBuffer);
    ASSERT_EQ(finder.ComputeDelay(), std::uint32_t(d));
    const float* ir = finder.ImpulseResponse()->Data();
    for (std::uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(ir[i], i == d ? g * float(n) : 0.0f, 2e-3f * float(n));
    }
}

struct TriggerCase {
    const char* what;
    float source;
    float response;
    bool starts;
};

class DelayFinderTrigger : public testing::TestWithParam<TriggerCase> {};

// Each channel's largest value (not magnitude) in one buffer must exceed the level.
TEST_P(DelayFinderTrigger, StartsOnlyWhenBothChannelsExceedTheLevel) {
    const TriggerCase c = GetParam();
    KODelayFinder finder(8192);
    const auto peakAt = [](float peak) {
        return [peak](std::int64_t frame) { return frame == 500 ? peak : 0.0f; };
    };
    feed(finder, {peakAt(c.source), peakAt(c.response)}, 1);
    EXPECT_EQ(finder.GetState(), c.starts ? KODelayFinder::Recording : KODelayFinder::Waiting);
    EXPECT_EQ(finder.FramesAnalysed(), c.starts ? kBuffer : 0u) << "the triggering buffer is used";
}

INSTANTIATE_TEST_SUITE_P(
    Levels, DelayFinderTrigger,
    testing::Values(TriggerCase{"both above", 0.0501f, 0.0501f, true},
                    TriggerCase{"source exactly at the level", 0.05f, 1.0f, false},
                    TriggerCase{"response exactly at the level", 1.0f, 0.05f, false},
                    TriggerCase{"only the source", 1.0f, 0.0f, false},
                    TriggerCase{"only the response", 0.0f, 1.0f, false},
                    TriggerCase{"negative peaks", -1.0f, -1.0f, false}),
    [](const testing::TestParamInfo<TriggerCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(DelayFinder, RecordsExactlyOneFramePairThenIgnoresBuffers) {
    constexpr std::uint32_t n = 8192;
    KODelayFinder finder(n);
    const std::vector<float> noise = whiteNoise(64 * kBuffer, 3);
    const Signal signal = [&](std::int64_t f) { return noise[std::size_t(f)]; };
    feed(finder, {signal, signal}, n / kBuffer - 1);
    EXPECT_EQ(finder.GetState(), KODelayFinder::Recording);
    EXPECT_EQ(finder.ComputeDelay(), 0u) << "nothing to compute while recording";
    EXPECT_EQ(finder.ImpulseResponse(), nullptr);
    EXPECT_EQ(finder.GetState(), KODelayFinder::Recording);
    feed(finder, {signal, signal}, 5, (n / kBuffer - 1) * kBuffer);
    EXPECT_EQ(finder.GetState(), KODelayFinder::Complete);
    EXPECT_EQ(finder.FramesAnalysed(), n);
    EXPECT_EQ(finder.FramesReceived(), n + 4 * kBuffer);

    const KOFloatBuffer* first = finder.ImpulseResponse();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(finder.GetState(), KODelayFinder::Done);
    EXPECT_EQ(finder.ImpulseResponse(), first) << "computed once";
    EXPECT_EQ(finder.ComputeDelay(), 0u) << "no second computation once done";
    EXPECT_EQ(finder.ImpulseResponse(), first);
}

// Input that leaves bins without a ratio, or no numbers at all, still gives a finite response.
TEST(DelayFinder, DegenerateInputGivesAFiniteImpulseResponse) {
    constexpr std::uint32_t n = 8192;
    const std::vector<float> noise = whiteNoise(n, 5);
    const Signal noiseSignal = [&](std::int64_t f) { return noise[std::size_t(f % n)]; };
    const Signal firstBufferOnly = [&](std::int64_t f) { return f < kBuffer ? 0.5f : 0.0f; };
    const Signal binCentredSine = [](std::int64_t f) {
        return float(std::sin(2.0 * M_PI * 64.0 * double(f) / double(n)));
    };
    const Signal withNaN = [&](std::int64_t f) {
        return f == 3000 ? std::numeric_limits<float>::quiet_NaN() : noiseSignal(f);
    };
    const Signal withInfinity = [&](std::int64_t f) {
        return f == 5000 ? std::numeric_limits<float>::infinity() : noiseSignal(f);
    };
    const struct {
        const char* what;
        Signal source;
        Signal response;
    } cases[] = {
        {"response silent after the trigger", noiseSignal, firstBufferOnly},
        {"source silent after the trigger", firstBufferOnly, noiseSignal},
        {"source energy in one bin only", binCentredSine, noiseSignal},
        {"a missing number in the source", withNaN, noiseSignal},
        {"an infinite response sample", noiseSignal, withInfinity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KODelayFinder finder(n);
        feed(finder, {c.source, c.response}, n / kBuffer);
        ASSERT_EQ(finder.GetState(), KODelayFinder::Complete);
        const std::uint32_t delay = finder.ComputeDelay();
        EXPECT_LT(delay, n);
        const KOFloatBuffer* ir = finder.ImpulseResponse();
        ASSERT_NE(ir, nullptr);
        std::uint32_t notFinite = 0;
        for (std::uint32_t i = 0; i < n; ++i)
            notFinite += std::isfinite(ir->Data()[i]) ? 0u : 1u;
        EXPECT_EQ(notFinite, 0u);
    }
}

TEST(DelayFinder, ChannelsMissingFromTheBufferListNeverStartIt) {
    KODelayFinder finder(8192);
    finder.SetSourceChannel(5); // the channel count is not known yet, so it is kept
    const Signal loud = [](std::int64_t) { return 1.0f; };
    feed(finder, {loud, loud}, 4);
    EXPECT_EQ(finder.GetState(), KODelayFinder::Waiting);
    EXPECT_EQ(finder.FramesAnalysed(), 0u);
}

// A buffer list that loses a channel part-way through the recording leaves a hole in the frame:
// the recording starts again with the next signal instead of measuring the damaged frame.
TEST(DelayFinder, AChannelLostWhileRecordingStartsOver) {
    constexpr std::uint32_t n = 8192;
    KODelayFinder finder(n);
    const Signal loud = [](std::int64_t f) { return (f % 7) * 0.1f; };
    feed(finder, {loud, loud}, 2);
    ASSERT_EQ(finder.GetState(), KODelayFinder::Recording);
    feed(finder, {loud}, 1);
    EXPECT_EQ(finder.GetState(), KODelayFinder::Waiting);
    feed(finder, {loud, loud}, n / kBuffer);
    EXPECT_EQ(finder.GetState(), KODelayFinder::Complete);
}

TEST(DelayFinder, ProcessNeverAllocates) {
    KODelayFinder finder(8192);
    BufferListStorage storage(2, kBuffer);
    storage.fill(0, 0.5f);
    storage.fill(1, 0.5f);
    koru::test::AllocationCounter counter;
    for (int b = 0; b < 12; ++b)
        finder.Process(storage.list(), kBuffer);
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(finder.GetState(), KODelayFinder::Complete);
}

TEST(DelayFinder, RefusesSizesThatAreNoPowerOfTwo) {
    for (const std::uint32_t size : {0u, 1u, 3000u, 65535u}) {
        SCOPED_TRACE(size);
        EXPECT_THROW(KODelayFinder{size}, std::invalid_argument);
    }
}

} // namespace
