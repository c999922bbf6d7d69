// Sixteen spectrum analyser windows of 65536 points each, open and shown on a paced virtual input
// (real time, 48 kHz, noise) for ten seconds: the processor time the collector thread and the
// main thread spend on them together, as a share of one core, with the Qt pool threads that
// convert the painted images for the main thread. The whole process (the audio thread's one
// 65536-point FFT per analyser every 8192 frames included) is reported beside it.
#include "analysers/KOSpectrumAnalyzerWrapper.h"
#include "analysers/ui/KOFFTController.h"
#include "engine/KOAudioDevice.h"
#include "engine/KODataCollectorThread.h"
#include "framework/AudioDeviceForwarder.h"
#include "platform/audio/DeviceRegistry.h"
#include "window_cpu.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace koru::bench;

constexpr int kWindows = 16;
constexpr std::uint32_t kFFTSize = 65536;
constexpr int kSeconds = 10;

std::vector<std::unique_ptr<KOFFTController>>
showWindows(koru::framework::AudioDeviceForwarder& instruments, Delegate& delegate) {
    std::vector<std::unique_ptr<KOFFTController>> windows;
    for (int i = 0; i < kWindows; ++i) {
        auto window = KOInstrumentController::create<KOFFTController>(
            instruments, KOFFTController::kNibName, nullptr, &delegate);
        window->setFFTSizeOfModel(*window->selectedFFTModel(), kFFTSize);
        window->instrumentWindow()->move(40 * i, 30 * i);
        window->instrumentWindow()->show();
        windows.push_back(std::move(window));
    }
    return windows;
}

void BM_SixteenSpectrumWindowsAt65536Points(benchmark::State& state) {
    startNoiseInput();
    koru::framework::AudioDeviceForwarder instruments(programAudioDevice());

    Delegate delegate;
    auto windows = showWindows(instruments, delegate);
    CollectorProbe probe;
    KODataCollectorThread& collector = KODataCollectorThread::sharedCollectorThread();
    collector.addInstrumentController(&probe);
    // Past the first spectrum (2N frames) so every window draws.
    runEventLoopFor(3000);

    for (auto _ : state) {
        const pid_t main = pid_t(getpid());
        const double mainBefore = threadSeconds(main);
        const double collectorBefore = threadSeconds(probe.tid.load());
        const double processBefore = processSeconds();
        const double poolBefore = paintPoolSeconds();
        const std::uint64_t passesBefore = collector.passCount();
        QElapsedTimer clock;
        clock.start();
        runEventLoopFor(kSeconds * 1000);
        const double wall = double(clock.nsecsElapsed()) * 1e-9;
        const double mainCpu = threadSeconds(main) - mainBefore;
        const double collectorCpu = threadSeconds(probe.tid.load()) - collectorBefore;
        const double processCpu = processSeconds() - processBefore;
        const double poolCpu = paintPoolSeconds() - poolBefore;
        state.SetIterationTime(wall);
        state.counters["main_percent"] = 100.0 * mainCpu / wall;
        state.counters["collector_percent"] = 100.0 * collectorCpu / wall;
        state.counters["paint_pool_percent"] = 100.0 * poolCpu / wall;
        state.counters["main_and_collector_percent"] = 100.0 * (mainCpu + collectorCpu) / wall;
        state.counters["main_collector_and_pool_percent"] =
            100.0 * (mainCpu + collectorCpu + poolCpu) / wall;
        state.counters["whole_process_percent"] = 100.0 * processCpu / wall;
        state.counters["collector_passes_per_s"] =
            double(collector.passCount() - passesBefore) / wall;
    }
    collector.removeInstrumentController(&probe);
    windows.clear();
}
BENCHMARK(BM_SixteenSpectrumWindowsAt65536Points)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// What a user waits for with the sixteen windows shown: a menu popped up every 300 ms, timed
// from the popup to its first paint, and the longest any single event held the main thread.
struct EventTimes {
    double longestMs = 0.0;
    QString longestWhat;
};
EventTimes& eventTimes() {
    static EventTimes times;
    return times;
}

class MenuPaintWatcher : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted) {
            painted = true;
            latencyMs = double(clock.nsecsElapsed()) * 1e-6;
        }
        return false;
    }
    QElapsedTimer clock;
    bool painted = false;
    double latencyMs = 0.0;
};

void BM_SixteenSpectrumWindowsMenuLatency(benchmark::State& state) {
    startNoiseInput();
    koru::framework::AudioDeviceForwarder instruments(programAudioDevice());
    Delegate delegate;
    auto windows = showWindows(instruments, delegate);
    runEventLoopFor(3000);
    for (auto _ : state) {
        eventTimes() = {};
        std::vector<double> latencies;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kSeconds * 1000) {
            QMenu menu;
            for (int item = 0; item < 12; ++item) {
                menu.addAction(QStringLiteral("Item %1").arg(item));
            }
            MenuPaintWatcher watcher;
            menu.installEventFilter(&watcher);
            watcher.clock.start();
            menu.popup(QPoint(200, 200));
            while (!watcher.painted && watcher.clock.elapsed() < 5000) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            }
            latencies.push_back(watcher.latencyMs);
            menu.hide();
            runEventLoopFor(300);
        }
        std::sort(latencies.begin(), latencies.end());
        state.SetIterationTime(double(clock.nsecsElapsed()) * 1e-9);
        state.counters["menu_median_ms"] = latencies[latencies.size() / 2];
        state.counters["menu_worst_ms"] = latencies.back();
        state.counters["longest_event_ms"] = eventTimes().longestMs;
        std::fprintf(stderr, "longest event: %s\n", qPrintable(eventTimes().longestWhat));
    }
    windows.clear();
}
BENCHMARK(BM_SixteenSpectrumWindowsMenuLatency)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Times every event the main thread dispatches, for the longest one above.
class TimingApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        QElapsedTimer clock;
        clock.start();
        const int type = int(event->type());
        const bool handled = QApplication::notify(receiver, event);
        const double ms = double(clock.nsecsElapsed()) * 1e-6;
        EventTimes& times = eventTimes();
        if (ms > times.longestMs) {
            times.longestMs = ms;
            times.longestWhat = QStringLiteral("%1 to %2")
                                    .arg(type)
                                    .arg(QString::fromLatin1(receiver->metaObject()->className()));
        }
        return handled;
    }
};

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("KORU_AUDIO_API", "virtual", 0);
    TimingApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
