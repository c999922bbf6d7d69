// One level history window as a user runs it (its default size, history and distribution), on a
// paced virtual input (real time, 48 kHz, noise) for ten seconds: the main thread's and the
// collector's processor time as a share of one core, and the whole process's.
#include "engine/KOAudioDevice.h"
#include "engine/KODataCollectorThread.h"
#include "framework/AudioDeviceForwarder.h"
#include "meters/ui/KOLevelHistoryController.h"
#include "meters/ui/MeterInstruments.h"
#include "platform/audio/DeviceRegistry.h"
#include "shell/InstrumentRegistry.h"
#include "window_cpu.h"

#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace koru::bench;

constexpr int kSeconds = 10;

void BM_OneLevelHistoryWindow(benchmark::State& state) {
    startNoiseInput();
    koru::framework::AudioDeviceForwarder instruments(programAudioDevice());
    koru::InstrumentRegistry registry;
    koru::registerMeterInstruments(registry, instruments);
    Delegate delegate;
    auto window = registry.createNew(QStringLiteral("KOLevelHistoryController"), &delegate);
    if (window == nullptr) {
        state.SkipWithError("no level history window");
        return;
    }
    window->instrumentWindow()->show();
    CollectorProbe probe;
    KODataCollectorThread& collector = KODataCollectorThread::sharedCollectorThread();
    collector.addInstrumentController(&probe);
    runEventLoopFor(2000);

    for (auto _ : state)
        runMeasured(state, probe.tid.load(), kSeconds);
    collector.removeInstrumentController(&probe);
    window->instrumentWindow()->hide();
    window.reset();
    runEventLoopFor(200);
}
BENCHMARK(BM_OneLevelHistoryWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
