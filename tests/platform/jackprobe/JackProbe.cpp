// A program of its own for the JACK tests: only a process started under pw-jack loads PipeWire's
// JACK library in place of jackd's. It says whether a JACK server answers and, given a device
// name, waits for the JACK back-end to list it and captures from it, printing what it found:
//   server yes|no <milliseconds>
//   device <uid> <inputs>          (each real device listed)
//   captured <blocks> <peak>
// Exit status 0 when all it was asked for worked. Every wait is bounded.

#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioInputUnit.h"
#include "platform/audio/DeviceRegistry.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>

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
    std::fflush(stdout);
    if (device == 0)
        return 2;

    AudioInputUnit unit(registry);
    PeakMeter meter;
    meter.unit = &unit;
    const AURenderCallbackStruct callback{&PeakMeter::inputProc, &meter};
    if (unit.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                         sizeof device) != noErr ||
        unit.setProperty(kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0,
                         &callback, sizeof callback) != noErr ||
        unit.initialize() != noErr || unit.start() != noErr)
        return 3;
    // Half a second of sound past the stream's start, or what came in ten seconds.
    spinUntil([&] { return meter.blocks.load() >= 24 && meter.peak.load() > 0.0f; }, 10000);
    const bool stillOnDevice = unit.currentDevice() == device;
    unit.stop();
    std::printf("captured %d %.4f %s\n", meter.blocks.load(), double(meter.peak.load()),
                stillOnDevice ? "on-device" : "moved");
    std::fflush(stdout);
    return meter.peak.load() > 0.0f && stillOnDevice ? 0 : 4;
}
