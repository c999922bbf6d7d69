// One 1024-frame engine pass over eight noise channels with the peak programme meters (the
// engine's own meters), a goniometer, an oscilloscope and a level integrator attached; and one
// redraw of each meter view. "period_share_pct" is the share of a 1024-frame period at 48 kHz
// (21.33 ms) that one pass takes. The pass includes re-arming the oscilloscope whenever its
// capture completed, as the collector would.

#include "engine/KOAD.h"
#include "framework/KOLevelHistoryView.h"
#include "meters/KOGoniometerInstrument.h"
#include "meters/KOLevelIntegrator.h"
#include "meters/KOMeterMath.h"
#include "meters/KOOscilloscopeInstrument.h"
#include "meters/ui/KOLevelDistributionView.h"
#include "meters/ui/KOMeterViews.h"
#include "platform/audio/DeviceRegistry.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

using koru::platform::DeviceRegistry;
using koru::platform::VirtualInputConfig;

namespace {

// The denominator of "period_share_pct": 1024 / 48000 ≈ 0.021333 s. A mean pass of 1.0667 ms
// therefore reports 5%.
constexpr double kPeriodSeconds = 1024.0 / 48000.0;

// Flushes first, so text already buffered still reaches the real stdout. It then keeps a duplicate
// of descriptor 1 and points descriptor 1 at /dev/null. The returned descriptor must go to
// restoreStdout once, which puts it back and closes it.
int silenceStdout() {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    return saved;
}

// The flush comes before the swap, so anything printed while silenced drains into /dev/null
// instead of appearing after the restore.
void restoreStdout(int saved) {
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
}

// Registers an eight-channel virtual input and builds an engine on it with 1024-frame buffers. It
// attaches the three instruments and fills the engine's buffers once with noise. Each iteration
// then runs one pass over that same block. The device outlives the inner scope, so it is removed
// only after the engine built on it is gone.
void metersPass(benchmark::State& state) {
    DeviceRegistry& registry = DeviceRegistry::shared();
    VirtualInputConfig config;
    config.name = "Meters Bench";
    config.channels = 8;
    config.sampleRate = 48000.0;
    config.manual = true;
    const std::uint32_t device = registry.addVirtualInput(config);
    {
        // Set-up output is kept out of the benchmark's table. The descriptor is restored before
        // timing starts.
        const int saved = silenceStdout();
        auto engine = std::make_unique<KOAD>(registry, device, 1024);
        auto goniometer = std::make_unique<KOGoniometerInstrument>();
        auto scope = std::make_unique<KOOscilloscopeInstrument>();
        auto integrator = std::make_unique<KOLevelIntegrator>();
        engine->AddClient(goniometer.get());
        engine->AddClient(scope.get());
        engine->AddClient(integrator.get());
        // The attached instruments read only channels 0, 1 and 2.
        goniometer->SetChannelA(0);
        goniometer->SetChannelB(1);
        scope->SetChannelA(0);
        scope->SetChannelB(1);
        integrator->SetChannel(2);
        restoreStdout(saved);
        // The loop stops at the smaller of 8 and the number of buffers, so a shorter buffer list
        // is not overrun. Each buffer is written for 1024 frames.
        const AudioBufferList* buffers = engine->BufferList();
        // A fixed seed gives every run the same input block.
        std::mt19937 random(5);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (std::uint32_t c = 0; c < 8 && c < buffers->mNumberBuffers; ++c) {
            auto* data = static_cast<float*>(buffers->mBuffers[c].mData);
            for (std::uint32_t i = 0; i < 1024; ++i) {
                data[i] = noise(random);
            }
        }
        AudioTimeStamp time;
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            {
                // The mutex is taken inside the timed loop, so locking is part of each measured
                // pass.
                std::lock_guard lock(engine->EngineMutex());
                engine->Process(&time, 1, 1024);
            }
            // The oscilloscope is re-armed only on passes where its capture finished, so the cost
            // of that call is spread across the passes it actually occurs on.
            if (scope->IsComplete()) {
                scope->TakeSnapshot(nullptr, nullptr, 0, 1024);
            }
        }
        // This is measured apart from the library's timer to get the mean seconds per pass. For
        // example, 1000 iterations in 0.5 s is 0.5 ms each, and 100 × 0.0005 / 0.021333 ≈ 2.34%.
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.counters["period_share_pct"] =
            100.0 * elapsed.count() / double(state.iterations()) / kPeriodSeconds;
        // Teardown output is silenced like set-up.
        const int quiet = silenceStdout();
        // Each instrument leaves its host on the way out, so they go before the engine.
        goniometer.reset();
        scope.reset();
        integrator.reset();
        engine.reset();
        restoreStdout(quiet);
    }
    registry.removeDevice(device);
}
BENCHMARK(metersPass)->Unit(benchmark::kMicrosecond);

// One image is reused across iterations and never cleared, so each draw lands over the last. A new
// QPainter per iteration puts painter begin and end inside the timing.
template <typename View> void redraw(benchmark::State& state, const View& view, QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter painter(&image);
        view.drawContent(painter, size);
    }
}

void ppmRedraw(benchmark::State& state) {
    KODeviceInPPMView view;
    // Only the first meter is clipped, so both clipped and unclipped meters are drawn.
    std::vector<KODeviceInPPMView::Meter> meters(8, {-12.0f, -3.0f, false, {}});
    meters[0].clipped = true;
    for (std::size_t k = 0; k < meters.size(); ++k) {
        // Both %1 markers take the same argument, so meter 0 is named "(1) In 1".
        meters[k].name = QStringLiteral("(%1) In %1").arg(k + 1); // names drawn: 400 long
    }
    view.setMeters(meters);
    redraw(state, view, QSize(200, 400));
}
BENCHMARK(ppmRedraw)->Unit(benchmark::kMicrosecond);

void goniometerRedraw(benchmark::State& state) {
    KOGoniometerView view;
    view.setDrawCorrelation(true);
    KOGoniometerInstrument::Block block;
    block.frames = 1024;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (std::uint32_t i = 0; i < 1024; ++i) {
        block.a[i] = noise(random);
        // b is half a plus half independent noise, so the two channels are partly correlated.
        block.b[i] = 0.5f * block.a[i] + noise(random) * 0.5f;
    }
    const QSize size(400, 400);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        // Feeding the block and painting are timed together in each iteration.
        view.drawBlock(block, size); // the collector's part
        QPainter painter(&image);
        view.drawContent(painter, size);
    }
}
BENCHMARK(goniometerRedraw)->Unit(benchmark::kMicrosecond);

void oscilloscopeRedraw(benchmark::State& state) {
    KOOscilloscopeView view;
    // 800 samples, one per pixel of the 800-wide image. At 0.05 rad per sample the sine repeats
    // about every 126 samples, and the cosine at 0.11 about every 57.
    std::vector<float> a(800), b(800);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = 0.8f * float(std::sin(double(i) * 0.05));
        b[i] = 0.4f * float(std::cos(double(i) * 0.11));
    }
    view.setTraces(a, b);
    redraw(state, view, QSize(800, 400));
}
BENCHMARK(oscilloscopeRedraw)->Unit(benchmark::kMicrosecond);

void distributionRedraw(benchmark::State& state) {
    KOLevelDistributionView view;
    // The view is sized and shown because drawContent takes no size here. The image is made from
    // view.size().
    view.resize(200, 400);
    view.show();
    view.setDistributionBound(2000);
    KOLevelDistributionView::Ring rms;
    KOLevelDistributionView::Ring peak;
    std::mt19937 random(9);
    std::uniform_real_distribution<float> level(0.2f, 0.9f);
    // 2500 values are pushed, more than the 2000 bound set above.
    for (int i = 0; i < 2500; ++i) {
        const float value = level(random);
        // RMS is 0.8 of the same draw, so it always sits below peak: a draw of 0.5 gives rms 0.4.
        rms.Push(value * 0.8f);
        peak.Push(value);
    }
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        // Both paths are rebuilt each iteration, so path building is timed with the paint.
        view.createRMSPathWithRingBuffer(rms); // the collector's part
        view.createPeakPathWithRingBuffer(peak);
        QPainter painter(&image);
        view.drawContent(painter);
    }
}
BENCHMARK(distributionRedraw)->Unit(benchmark::kMicrosecond);

// Same pattern as distributionRedraw, on a 600x300 history view.
void historyRedraw(benchmark::State& state) {
    KOLevelHistoryView view;
    view.resize(600, 300);
    view.show();
    KOLevelHistoryView::Ring rms;
    KOLevelHistoryView::Ring peak;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> level(0.2f, 0.9f);
    for (int i = 0; i < 2500; ++i) {
        const float value = level(random);
        rms.Push(value * 0.8f);
        peak.Push(value);
    }
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        view.createRMSPathWithRingBuffer(rms); // the collector's part
        view.createPeakPathWithRingBuffer(peak);
        QPainter painter(&image);
        view.drawContent(painter);
    }
}
BENCHMARK(historyRedraw)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    ::setenv("KORU_AUDIO_API", "virtual", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
