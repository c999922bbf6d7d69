#pragma once

#include "platform/audio/AudioOutputStream.h"
#include "platform/audio/AudioTypes.h"
#include "platform/audio/AudioUnitInstance.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/audio/MonotonicClock.h"
#include "platform/audio/StreamClock.h"
#include "platform/log/RepeatLimiter.h"

#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;

namespace koru::platform {

// The default output unit: plays what its render callback (23, input scope, element 0) renders,
// in blocks of 'fsiz' frames whatever the device's period, on the default output device (or the
// null output when there is none). Properties: current device (2000), stream format (8: the
// client side on the input scope of element 0, Float32 non-interleaved at the device's rate),
// 'nsrt', 'fsiz'; parameter 14 is the volume applied after rendering. A playing unit whose
// device failed or left the list tries it again while it is listed, 1 s after it was lost, then
// at intervals doubling up to 30 s, and at once when the list shows it again (its sound server
// back, say); each try and the return are logged once.
class AudioOutputUnit final : public AudioUnitInstance, private AudioOutputStream::Source {
public:
    static constexpr std::uint32_t kDefaultBlockFrames = 1024;
    static constexpr std::uint32_t kMaxChannels = 32;

    static constexpr std::int64_t kFirstRetryNanoseconds = 1'000'000'000;
    static constexpr std::int64_t kLastRetryNanoseconds = 30'000'000'000;
    // Lost again before it has played this long after coming back, a device is not tried
    // sooner than the back-off says: the back-off goes on growing.
    static constexpr std::int64_t kHealthyNanoseconds = 60'000'000'000;
    static constexpr int kWatchdogIntervalMs = 250;

    // On the devices of `registry`, which outlives the unit.
    explicit AudioOutputUnit(DeviceRegistry& registry,
                             MonotonicClock& clock = MonotonicClock::system());
    ~AudioOutputUnit() override;

    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                         void* data, std::uint32_t* size) override;
    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                         const void* data, std::uint32_t size) override;
    OSStatus getParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                          float* value) override;
    OSStatus setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                          float value) override;
    OSStatus initialize() override;
    OSStatus uninitialize() override;
    OSStatus start() override;
    OSStatus stop() override;

    std::uint32_t currentDevice() const { return m_device; }
    // Playing: started, and the stream has not failed under it. A failed output stays this
    // unit's business; it never touches an input.
    bool isRunning() const { return m_stream != nullptr && !m_stream->failed(); }
    std::string failureReason() const override;
    // The stream's latency as its sound server reports it (see AudioOutputStream); main thread.
    AudioOutputStream::LatencyTally latencyTally() const {
        return m_stream ? m_stream->latencyTally() : AudioOutputStream::LatencyTally{};
    }
    // How late each hand-over came against the stream's steady timing, summed weighted by the
    // frames it took (seconds / frames is the mean). A late wake finds the server's queue that
    // much shorter, so the latency reported then is short of when those frames play by as much.
    AudioOutputStream::LatencyTally handOverLateness() const {
        return {m_lateSeconds.load(std::memory_order_relaxed),
                m_lateFrames.load(std::memory_order_relaxed)};
    }
    // Times the stream ran dry since it was opened (see AudioOutputStream); main thread.
    std::uint64_t underflows() const { return m_stream ? m_stream->underflows() : 0; }
    std::optional<double> framePositionAt(std::int64_t nanoseconds) const override {
        return m_handOver.positionAt(nanoseconds);
    }
    std::uint64_t framePositionFooting() const override { return m_handOver.footing(); }
    // Main thread: a lost device is tried again when its time comes. A main-thread timer runs
    // it while the unit plays; tests may call it directly.
    void checkDevice();
    // Tries of the device since it was last lost.
    int retries() const { return m_retries; }
    // Times the stream's timing was found moved (its server's, or a stall) and learnt afresh.
    // Main thread, like underflows().
    std::uint64_t timingRestarts() const {
        return m_handOver.reanchors() + (m_stream ? m_stream->latencyMoves() : 0);
    }
    // How much the sound system keeps queued for streams opened from now on (0: as little as it
    // takes): a client that can afford the latency rides over its thread being held off.
    void setQueuedSeconds(double seconds) { m_queuedSeconds = seconds; }
    double queuedSeconds() const { return m_queuedSeconds; }

private:
    void pull(float* const* channels, std::uint32_t channelCount,
              std::uint32_t frames) noexcept override;
    void renderBlock() noexcept;
    OSStatus openStream(bool quiet = false); // quiet: a refusal is not logged (a thinned try)
    void closeStream();                      // logs the underflows it saw
    void onDeviceListChanged();              // main thread
    bool lost() const;
    void noteLoss();
    void tryAgain();
    void startWatchdog();
    AudioStreamBasicDescription format() const;
    double deviceRate() const;

    DeviceRegistry& m_registry;
    MonotonicClock& m_clock;
    DeviceRegistry::ListenerId m_listListener = 0;
    std::unique_ptr<QTimer> m_watchdog;
    bool m_lostNoted = false;
    int m_retries = 0;
    std::int64_t m_retryDelay = kFirstRetryNanoseconds;
    std::int64_t m_nextTry = 0;           // on m_clock
    std::optional<std::int64_t> m_backAt; // when a try last brought it back, on m_clock
    int m_losses = 0;                     // losses each soon after the last return, so far
    log::RepeatLimiter m_tryLines;        // the tries of one outage (relapses go on with it)
    double m_lastRate = 0.0;              // of the last stream that opened
    std::uint32_t m_device = 0;
    QString m_deviceUid;    // of m_device, kept for when it has left the list
    bool m_playing = false; // started and not stopped since
    std::uint32_t m_channels = 2;
    std::uint32_t m_blockFrames = kDefaultBlockFrames;
    double m_queuedSeconds = 0.0;
    AURenderCallbackStruct m_renderCallback{};
    bool m_initialized = false;
    std::atomic<float> m_volume{1.0f};

    std::unique_ptr<AudioOutputStream> m_stream;
    std::string m_startError; // why the last start failed
    std::vector<float> m_blockStorage;
    std::vector<AudioBuffer> m_buffers;
    AudioBufferList m_bufferList;
    std::uint32_t m_available = 0; // frames of the current block not yet played
    std::uint64_t m_blocksRendered = 0;
    std::int64_t m_handedOver = 0;          // frames the stream took since start (audio thread)
    StreamClock m_handOver;                 // when the stream takes which frame
    std::atomic<double> m_lateSeconds{0.0}; // written on the audio thread only
    std::atomic<double> m_lateFrames{0.0};
};

} // namespace koru::platform
