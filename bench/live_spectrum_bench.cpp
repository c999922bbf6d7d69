// One live spectrum as a user runs it: an analyser window of 1000x600 at 8192 points, redrawn
// ten times a second, on a paced virtual input (real time, 48 kHz, noise) for ten seconds. The
// figure is the whole process's processor time as a share of one core: audio thread, collector,
// main thread and whatever threads Qt uses for them. The same window hidden (open, measuring,
// but not on the screen) shows what is left when nothing is drawn.
#include "analysers/KOSpectrumAnalyzerWrapper.h"
#include "analysers/ui/KOFFTController.h"
#include "engine/KOAudioDevice.h"
#include "engine/KODataCollectorThread.h"
#include "framework/AudioDeviceForwarder.h"
#include "platform/audio/DeviceRegistry.h"
#include "window_cpu.h"

#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace koru::bench;

constexpr std::uint32_t kFFTSize = 8192;
constexpr int kSeconds = 10;
constexpr QSize kWindowSize(1000, 600);

// state.range(0): 1 the window is shown, 0 it is hidden after its first spectrum.
void BM_OneLiveSpectrum(benchmark::State& state) {
    const bool shown = state.range(0) != 0;
    startNoiseInput();
    koru::framework::AudioDeviceForwarder instruments(programAudioDevice());
    Delegate delegate;
    auto window = KOInstrumentController::create<KOFFTController>(
        instruments, KOFFTController::kNibName, nullptr, &delegate);
    window->setFFTSizeOfModel(*window->selectedFFTModel(), kFFTSize);
    window->instrumentWindow()->resize(kWindowSize);
    window->instrumentWindow()->show();
    CollectorProbe probe;
    KODataCollectorThread& collector = KODataCollectorThread::sharedCollectorThread();
    collector.addInstrumentController(&probe);
    // Past the first spectrum (2N frames) and the window's first paints.
    runEventLoopFor(2000);
    if (!shown)
        window->instrumentWindow()->hide();
    runEventLoopFor(500);

    for (auto _ : state) {
        const double passesBefore = double(collector.passCount());
        const double switchesBefore = processContextSwitches();
        const double wall = runMeasured(state, probe.tid.load(), kSeconds);
        state.counters["collector_passes_per_s"] =
            (double(collector.passCount()) - passesBefore) / wall;
        state.counters["context_switches_per_s"] =
            (processContextSwitches() - switchesBefore) / wall;
    }
    collector.removeInstrumentController(&probe);
    window->instrumentWindow()->hide();
    window.reset();
    runEventLoopFor(200);
}
BENCHMARK(BM_OneLiveSpectrum)
    ->ArgName("shown")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("KORU_AUDIO_API", "virtual", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
