// A program of its own for the JACK tests: only a process started under pw-jack loads PipeWire's
// JACK library in place of jackd's. It says whether a JACK server answers and, given a device
// name, waits for the JACK back-end to list it and captures from it, printing what it found:
//   server yes|no <milliseconds>
//   device <uid> <inputs>          (each real device listed)
//   default <uid>                  (the automatic input)
//   captured <blocks> <peak> on-device|moved
//   failures <count>
// Options after the device name:
//   --seconds N   capture N seconds of audio rather than half a second
//   --hold        stop at "holding open" (the capture and a playback stream into the same device
//                 running, after more listings, each device
//                 listed then printed as "listed <uid> <inputs>") and at
//                 "holding closed" (everything of ours closed), each until a line on stdin
//   --frozen      stop at "freeze now" until a line on stdin, then time the main thread's calls
//                 on the (frozen) server and print "frozen <call> <milliseconds>" for each,
//                 then stop at "thaw now"
// Exit status 0 when all it was asked for worked. Every wait of its own is bounded; the waits
// on stdin are the test's to bound.

#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioInputUnit.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/audio/JackStream.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

using koru::platform::AudioInputUnit;
using koru::platform::DeviceRegistry;

namespace {

bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
    return true;
}

struct PeakMeter {
    AudioInputUnit* unit = nullptr;
    std::atomic<int> blocks{0};
    std::atomic<float> peak{0.0f};
    float storage[2][8192] = {};
    AudioBuffer buffers[2];
    AudioBufferList list{2, buffers};

    static OSStatus inputProc(void* refCon, AudioUnitRenderActionFlags* flags,
                              const AudioTimeStamp* time, std::uint32_t bus, std::uint32_t frames,
                              AudioBufferList*) {
        auto* self = static_cast<PeakMeter*>(refCon);
        if (frames > 8192)
            return noErr;
        for (int c = 0; c < 2; ++c)
            self->buffers[c] = {1, std::uint32_t(frames * sizeof(float)), self->storage[c]};
        if (self->unit->render(flags, time, bus, frames, &self->list) != noErr)
            return noErr;
        float peak = self->peak.load();
        for (int c = 0; c < 2; ++c)
            for (std::uint32_t i = 0; i < frames; ++i)
                peak = std::max(peak, std::abs(self->storage[c][i]));
        self->peak.store(peak);
        ++self->blocks;
        return noErr;
    }
};

struct Silence : koru::platform::AudioOutputStream::Source {
    void pull(float* const* channels, std::uint32_t count, std::uint32_t frames) noexcept override {
        for (std::uint32_t c = 0; c < count; ++c)
            std::fill_n(channels[c], frames, 0.0f);
    }
};

struct NoSink : koru::platform::AudioInputStream::Sink {
    void deliver(const float* const*, std::uint32_t, std::uint32_t) noexcept override {}
    void lost(std::uint32_t) noexcept override {}
};

void hold(const char* phase) {
    std::printf("%s\n", phase);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
}

// Runs `call` and prints how long the main thread spent in it.
void timeCall(const char* what, const std::function<void()>& call) {
    QElapsedTimer timer;
    timer.start();
    try {
        call();
    } catch (const std::exception&) {
        // A refusal is an answer too: only the time matters here.
    }
    std::printf("frozen %s %lld\n", what, timer.elapsed());
    std::fflush(stdout);
}

// While the server is frozen: every call the main thread makes on the back-end.
void timeFrozenCalls(DeviceRegistry& registry, AudioInputUnit& unit, std::uint32_t device) {
    hold("freeze now");
    // A listing under way on the registry's thread, stuck on the server, is what a main-thread
    // call must not wait for.
    registry.startPolling(10);
    QThread::msleep(100);
    timeCall("unit-stop", [&] { unit.stop(); });
    timeCall("unit-uninitialize", [&] { unit.uninitialize(); });
    NoSink sink;
    std::unique_ptr<koru::platform::AudioInputStream> stream;
    timeCall("open", [&] { stream = registry.openInput(device, sink, 1024); });
    if (stream) {
        timeCall("start", [&] { stream->start(); });
        timeCall("stop", [&] { stream->stop(); });
        timeCall("close", [&] { stream.reset(); });
    }
    timeCall("hand-over", [&] {
        QCoreApplication::processEvents();
        (void)registry.devices();
    });
    timeCall("unit-start", [&] {
        if (unit.initialize() == noErr)
            unit.start();
    });
    timeCall("unit-stop-again", [&] {
        unit.stop();
        unit.uninitialize();
    });
    hold("thaw now");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();

    QElapsedTimer asked;
    asked.start();
    const bool server = koru::platform::jackServerRunning();
    std::printf("server %s %lld\n", server ? "yes" : "no", asked.elapsed());
    std::fflush(stdout);
    if (arguments.size() < 2)
        return server ? 0 : 1;

    const QString uid = QStringLiteral("jack:") + arguments.at(1);
    const qsizetype secondsAt = arguments.indexOf(QStringLiteral("--seconds"));
    const int seconds = secondsAt > 0 ? arguments.value(secondsAt + 1).toInt() : 0;
    const bool holding = arguments.contains(QStringLiteral("--hold"));
    const bool frozen = arguments.contains(QStringLiteral("--frozen"));
    DeviceRegistry registry(koru::platform::chooseAudioBackend());
    std::uint32_t device = 0;
    spinUntil(
        [&] {
            registry.refresh();
            for (const auto& info : registry.devices())
                if (info.uid == uid && info.hasInputs())
                    device = info.id;
            return device != 0;
        },
        10000);
    for (const auto& info : registry.devices())
        if (!info.isVirtual())
            std::printf("device %s %u\n", qPrintable(info.uid), info.inputChannels);
    if (const auto automatic = registry.device(registry.defaultInputDevice()))
        std::printf("default %s\n", qPrintable(automatic->uid));
    std::fflush(stdout);
    if (device == 0)
        return 2;

    AudioInputUnit unit(registry);
    int failures = 0;
    unit.setFailureHandler([&](std::uint32_t, const QString& reason) {
        ++failures;
        std::printf("failure %s\n", qPrintable(reason));
        std::fflush(stdout);
    });
    PeakMeter meter;
    meter.unit = &unit;
    const AURenderCallbackStruct callback{&PeakMeter::inputProc, &meter};
    if (unit.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                         sizeof device) != noErr ||
        unit.setProperty(kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0,
                         &callback, sizeof callback) != noErr ||
        unit.initialize() != noErr || unit.start() != noErr)
        return 3;
    // Half a second of sound past the stream's start (or the seconds asked for), or what came
    // in ten seconds more.
    const int blocks =
        seconds > 0 ? int(seconds * registry.device(device)->nominalSampleRate / 1024.0) : 24;
    spinUntil([&] { return meter.blocks.load() >= blocks && meter.peak.load() > 0.0f; },
              seconds * 1000 + 10000);
    const bool stillOnDevice = unit.currentDevice() == device;
    Silence silence;
    std::unique_ptr<koru::platform::AudioOutputStream> playback;
    if (holding) {
        // A playback stream of ours too: its ports are outputs, as a capture device's are.
        try {
            playback = registry.openOutput(device, 2, silence, 1024);
            playback->start();
        } catch (const std::exception& error) {
            std::printf("playback failed %s\n", error.what());
        }
        for (int i = 0; i < 3; ++i) {
            QThread::msleep(100);
            registry.refresh(); // listings open clients of their own, and must close them
        }
        // Our own streams' ports are in the graph now.
        for (const auto& info : registry.devices())
            if (!info.isVirtual())
                std::printf("listed %s %u\n", qPrintable(info.uid), info.inputChannels);
        hold("holding open");
    }
    if (frozen)
        timeFrozenCalls(registry, unit, device);
    playback.reset();
    unit.stop();
    unit.uninitialize();
    std::printf("captured %d %.4f %s\nfailures %d\n", meter.blocks.load(),
                double(meter.peak.load()), stillOnDevice ? "on-device" : "moved", failures);
    std::fflush(stdout);
    if (holding) {
        spinUntil([] { return koru::platform::openJackClients() == 0; }, 10000);
        hold("holding closed");
    }
    return meter.peak.load() > 0.0f && stillOnDevice && failures == 0 ? 0 : 4;
}
