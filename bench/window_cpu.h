// For the benchmarks that run the program's own instrument windows on a paced input and report
// what they cost as a share of one core: processor time of this process and its threads, read
// from /proc, and the stand-ins a window needs around it.
#pragma once

#include "engine/DataCollectionClient.h"
#include "engine/KOAudioDevice.h"
#include "framework/KOInstrumentControllerDelegate.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/audio/VirtualSignal.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QString>
#include <QTimer>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace koru::bench {

class Delegate : public KOInstrumentControllerDelegate {
public:
    void removeInstrument(KOInstrumentController*) override {}
    void instrumentDidHide(KOInstrumentController*) override {}
    void instrumentDidUnhide(KOInstrumentController*) override {}
    void setCurrentInstrument(KOInstrumentController*) override {}
    void instrumentDidResignCurrent(KOInstrumentController*) override {}
    void shouldSetSigGenMuteStatus(bool) override {}
    void instrumentControllerDidChangeName(KOInstrumentController*) override {}
    double audioDeviceSampleRate() override { return 48000.0; }
    std::uint32_t preferredOutputDevice() override { return 0; }
};

// The program's audio device on the program's device list, as its start makes them; never
// destroyed.
inline KOAudioDevice& programAudioDevice() {
    static auto* device = new KOAudioDevice(platform::DeviceRegistry::shared());
    return *device;
}

// Two channels of noise at real-time pace on the program's device, once per process.
inline void startNoiseInput() {
    static const bool started = [] {
        platform::VirtualInputConfig config;
        config.name = QStringLiteral("Bench Noise");
        config.channels = 2;
        config.sampleRate = 48000.0;
        config.channelSignals = {platform::VirtualSignal::noise(0.5f, 1),
                                 platform::VirtualSignal::noise(0.5f, 2)};
        KOAudioDevice& audio = programAudioDevice();
        audio.setAudioObjectID(platform::DeviceRegistry::shared().addVirtualInput(config));
        audio.start();
        return true;
    }();
    (void)started;
}

// Learns which thread the collector runs on; asks for no passes of its own, so the collector
// wakes as the windows under measurement need.
class CollectorProbe : public koru::DataCollectionClient {
public:
    void dataCollection() override { tid.store(pid_t(syscall(SYS_gettid))); }
    std::uint64_t buffersUntilNextPass() override { return kNoPassNeeded; }
    std::atomic<pid_t> tid{0};
};

// Voluntary and involuntary context switches of every thread of this process so far.
inline double processContextSwitches() {
    double switches = 0.0;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs)) {
        QFile status(QStringLiteral("/proc/self/task/%1/status").arg(task));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:") ||
                line.startsWith("nonvoluntary_ctxt_switches:"))
                switches += line.mid(line.indexOf(':') + 1).trimmed().toDouble();
        }
    }
    return switches;
}

// User plus system time of a /proc stat file, in seconds.
inline double statSeconds(const QString& path) {
    QFile stat(path);
    if (!stat.open(QIODevice::ReadOnly))
        return 0.0;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) /
           double(sysconf(_SC_CLK_TCK));
}

inline double threadSeconds(pid_t tid) {
    return statSeconds(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
}

inline double processSeconds() {
    return statSeconds(QStringLiteral("/proc/self/stat"));
}

// Qt hands large image conversions of the painting to its pool threads: their time is the main
// thread's drawing too.
inline double paintPoolSeconds() {
    double seconds = 0.0;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("Thread (pooled)"))
            seconds += threadSeconds(pid_t(task.toInt()));
    }
    return seconds;
}

// The program's own event loop: the main thread sleeps between its timers and repaints.
inline void runEventLoopFor(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop for `seconds` as one iteration of `state`, timed by the wall clock, and
// counts the main thread's, the collector's (thread `collector`) and the whole process's shares
// of one core meanwhile. Answers the wall time.
// (A template, so that programs without Google Benchmark can include this header.)
template <class BenchmarkState>
double runMeasured(BenchmarkState& state, pid_t collector, int seconds) {
    const pid_t main = pid_t(getpid());
    const double mainBefore = threadSeconds(main);
    const double collectorBefore = threadSeconds(collector);
    const double processBefore = processSeconds();
    QElapsedTimer clock;
    clock.start();
    runEventLoopFor(seconds * 1000);
    const double wall = double(clock.nsecsElapsed()) * 1e-9;
    state.SetIterationTime(wall);
    state.counters["main_percent"] = 100.0 * (threadSeconds(main) - mainBefore) / wall;
    state.counters["collector_percent"] =
        100.0 * (threadSeconds(collector) - collectorBefore) / wall;
    state.counters["whole_process_percent"] = 100.0 * (processSeconds() - processBefore) / wall;
    return wall;
}

} // namespace koru::bench
