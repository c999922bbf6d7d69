// One spectrum trace of the largest FFT size on a wide plot: the collector-thread build
// (reduction, path, draw) and the main-thread composite, the two halves of every plot frame.
// Then a live analyser's plot as it runs by default (1000x600, three traces of octave bars at
// 8192 points): the collector's frame and the view's paint.
#include "engine/KOFloatBuffer.h"
#include "framework/KOFFTDrawingData.h"
#include "framework/KOFFTLayer.h"
#include "framework/KOLogarithmicInstrumentView.h"
#include "framework/YUpGeometry.h"
#include "framework/ZOLogViewMath.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// 65536 points fill 32768 bins in Trace. The plot is 1200 by 600 pixels.
constexpr std::uint32_t kFFTSize = 65536;
constexpr double kNyquist = 24000.0;
constexpr double kWidth = 1200.0;
constexpr double kHeight = 600.0;

// Pink-ish noise with a few tones, as the analyser hands it over.
struct Trace {
    Trace() {
        std::mt19937 generator(1);
        std::uniform_real_distribution<float> noise(0.5f, 1.5f);
        float* bins = buffer.Data();
        for (std::uint32_t i = 0; i < kFFTSize / 2; ++i) {
            // Amplitude falls as 1/sqrt(bin), so power falls as 1/bin. Bin 0 is about 1e-3 and bin
            // 99 about 1e-4, 20 dB lower.
            bins[i] = 1e-3f * noise(generator) / std::sqrt(float(i + 1));
        }
        for (std::uint32_t tone : {137u, 2731u, 9001u}) {
            bins[tone] = 0.5f;
        }
        // data keeps a pointer to buffer; buffer is declared first, so it is constructed before
        // data and outlives it. The trace spans 20 Hz to 20 kHz over kWidth pixels.
        data.SetBuffer(&buffer);
        data.UpdateParameters(3, 20.0, 20000.0, kWidth, kNyquist);
    }
    KOFloatBuffer buffer{kFFTSize};
    KOFFTDrawingData data{KOFFTDrawingData::kContinuous, true, -144.0};
};

void BM_BuildSpectrumTrace(benchmark::State& state) {
    Trace trace;
    for (auto _ : state) {
        // The layer is built inside the loop, so creating its image is part of each timed build.
        KOFFTLayer layer(&trace.data.LogViewMath(), kWidth, kHeight, -120.0, 0.0);
        layer.draw(&trace.data);
        benchmark::DoNotOptimize(layer.image().constBits());
    }
}
BENCHMARK(BM_BuildSpectrumTrace)->Unit(benchmark::kMicrosecond);

void BM_CompositeSpectrumTrace(benchmark::State& state) {
    Trace trace;
    KOFFTLayer layer(&trace.data.LogViewMath(), kWidth, kHeight, -120.0, 0.0);
    layer.draw(&trace.data);
    // The image is fetched once before timing, so whatever that first fetch does stays outside the
    // loop.
    layer.image();
    // A widget's backing store: opaque, premultiplied.
    QImage window(int(kWidth), int(kHeight), QImage::Format_ARGB32_Premultiplied);
    // The layer is composited onto an opaque grey background, as onto a widget.
    window.fill(QColor(33, 33, 33));
    for (auto _ : state) {
        QPainter painter(&window);
        // Flips to y-up before drawing at the origin. Ending the painter inside the loop keeps the
        // finish of each composite in the timing.
        koru::framework::YUpGeometry::flip(painter, kHeight);
        layer.drawAtPoint(painter, 0.0, 0.0);
        painter.end();
        benchmark::DoNotOptimize(window.constBits());
    }
}
BENCHMARK(BM_CompositeSpectrumTrace)->Unit(benchmark::kMicrosecond);

// Live, average and hold of one noise input, as octave bars.
struct LivePlot {
    static constexpr std::uint32_t kSize = 8192;
    static constexpr QSize kViewSize{1000, 600};

    // 8192 points fill 4096 bins per trace, with amplitude falling as 1/(bin+1). The colours carry
    // different alphas so overlapping traces blend.
    LivePlot() {
        std::mt19937 generator(2);
        std::uniform_real_distribution<float> noise(0.3f, 1.7f);
        const QColor colours[] = {QColor(255, 200, 0, 200), QColor(0, 160, 255, 150),
                                  QColor(255, 255, 255, 230)};
        for (std::size_t t = 0; t < traces.size(); ++t) {
            float* bins = buffers[t].Data();
            for (std::uint32_t i = 0; i < kSize / 2; ++i) {
                bins[i] = 1e-2f * noise(generator) / float(i + 1);
            }
            traces[t].SetBuffer(&buffers[t]);
            traces[t].SetColor(colours[t]);
            traces[t].UpdateParameters(3, 50.0, 20000.0, kViewSize.width(), kNyquist);
        }
        view.setMagLimits(-144.0f, 0.0f);
        view.resize(kViewSize);
        // Showing and processing events once handles the initial show and resize before any
        // timing.
        view.show();
        QApplication::processEvents();
    }
    // The returned value is buildTraceLayer's; false is reported as a skipped frame. Traces are
    // drawn in array order, so the third, white one ends up on top.
    bool build() {
        view.setNeedsDisplay();
        return view.buildTraceLayer([this](KOFFTLayer& layer) {
            for (KOFFTDrawingData& trace : traces) {
                layer.draw(&trace);
            }
        });
    }

    // buffers is declared before traces, so the pointers handed to traces in the constructor refer
    // to already-built buffers.
    std::array<KOFloatBuffer, 3> buffers{KOFloatBuffer{kSize}, KOFloatBuffer{kSize},
                                         KOFloatBuffer{kSize}};
    std::array<KOFFTDrawingData, 3> traces{
        KOFFTDrawingData{KOFFTDrawingData::kOctaveBars, true, -144.0},
        KOFFTDrawingData{KOFFTDrawingData::kOctaveBars, true, -144.0},
        KOFFTDrawingData{KOFFTDrawingData::kOctaveBars, true, -144.0}};
    KOLogarithmicInstrumentView view{nullptr, kNyquist};
};

void BM_LiveOctaveBarsBuild(benchmark::State& state) {
    LivePlot plot;
    for (auto _ : state) {
        if (!plot.build()) {
            state.SkipWithError("frame skipped");
            break;
        }
    }
}
BENCHMARK(BM_LiveOctaveBarsBuild)->Unit(benchmark::kMicrosecond);

void BM_LiveOctaveBarsPaint(benchmark::State& state) {
    LivePlot plot;
    // Builds once; repaint then paints synchronously in each iteration.
    plot.build();
    for (auto _ : state) {
        plot.view.repaint();
    }
}
BENCHMARK(BM_LiveOctaveBarsPaint)->Unit(benchmark::kMicrosecond);

// Bars that move every frame, as they do on a live input: the collector's frame, then the tick
// that repaints what it changed and the paint itself.
void BM_LiveOctaveBarsMovingFrame(benchmark::State& state) {
    LivePlot plot;
    // 8 variants × 3 buffers = 24 vectors, each copied from the untouched starting bins with every
    // run of 32 bins scaled by one gain of 0.5 to 2.0. 4096 bins make 128 runs; std::min keeps a
    // short final run in range.
    constexpr std::size_t kVariants = 8;
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> gain(0.5f, 2.0f);
    std::vector<std::vector<float>> variants;
    for (std::size_t v = 0; v < kVariants; ++v) {
        for (const KOFloatBuffer& buffer : plot.buffers) {
            std::vector<float> bins(buffer.Data(), buffer.Data() + LivePlot::kSize / 2);
            for (std::size_t i = 0; i < bins.size(); i += 32) {
                const float g = gain(generator);
                for (std::size_t k = i; k < std::min(i + 32, bins.size()); ++k) {
                    bins[k] *= g;
                }
            }
            variants.push_back(std::move(bins));
        }
    }
    std::size_t frame = 0;
    for (auto _ : state) {
        for (std::size_t t = 0; t < plot.buffers.size(); ++t) {
            // Variant index is (frame % 8) × 3 + trace: frame 10, trace 2 gives 2 × 3 + 2 = 8.
            const std::vector<float>& bins = variants[(frame % kVariants) * 3 + t];
            std::copy(bins.begin(), bins.end(), plot.buffers[t].Data());
        }
        ++frame;
        // Unlike LivePlot::build, nothing is marked for display first. The tick and processEvents
        // then deliver the repaint inside the same iteration.
        if (!plot.view.buildTraceLayer([&plot](KOFFTLayer& layer) {
                for (KOFFTDrawingData& trace : plot.traces) {
                    layer.draw(&trace);
                }
            })) {
            state.SkipWithError("frame skipped");
            break;
        }
        plot.view.redrawTimer();
        QApplication::processEvents();
    }
}
BENCHMARK(BM_LiveOctaveBarsMovingFrame)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // The offscreen platform is used unless the environment names another. It must be set before
    // QApplication is constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
