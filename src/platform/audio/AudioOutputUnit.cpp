/*
 * Plays what a client's render callback produces into an output device. start opens an
 * AudioOutputStream whose thread calls pull, and pull renders blocks of m_blockFrames through the
 * callback on demand, copying them scaled by the volume into the stream's channels. Setters other
 * than the rate are refused while a stream is open. On the main thread a QTimer calls checkDevice.
 * When the stream fails or the device leaves the registry, noteLoss schedules tries with a
 * doubling delay, and tryAgain reopens the device found by its UID, as does a change of the device
 * list. m_handedOver and m_available carry the position across reopenings, so the count of played
 * frames keeps running.
 */
#include "platform/audio/AudioOutputUnit.h"

#include "platform/audio/AudioStreamError.h"
#include "platform/audio/MonotonicClock.h"
#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstring>

namespace koru::platform {

AudioOutputUnit::AudioOutputUnit(DeviceRegistry& registry, MonotonicClock& clock)
    : m_registry(registry), m_clock(clock), m_device(registry.defaultOutputDevice()) {
    // The UID is kept so that tryAgain can find the device again if it returns under another ID.
    if (const auto info = registry.device(m_device))
        m_deviceUid = info->uid;
    m_listListener = registry.addListListener([this] { onDeviceListChanged(); });
}

AudioOutputUnit::~AudioOutputUnit() {
    // The listener is removed before stop, so no list change reaches the unit while it is torn
    // down.
    m_registry.removeListener(m_listListener);
    stop();
}

double AudioOutputUnit::deviceRate() const {
    const auto info = m_registry.device(m_device);
    return info ? info->nominalSampleRate : 0.0;
}

AudioStreamBasicDescription AudioOutputUnit::format() const {
    // The format always uses the registry's rate, the configured channel count and non-interleaved
    // buffers.
    return float32Format(deviceRate(), m_channels, kAudioFormatFlagsFloatNonInterleaved);
}

OSStatus AudioOutputUnit::getProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                      AudioUnitElement, void* data, std::uint32_t* size) {
    switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice:
        return answer(m_device, data, size);
    case kAudioDevicePropertyNominalSampleRate:
        return answer(deviceRate(), data, size);
    case kAudioDevicePropertyBufferFrameSize:
        return answer(m_blockFrames, data, size);
    case kAudioUnitProperty_StreamFormat:
        return answer(format(), data, size);
    case kAudioUnitProperty_SetRenderCallback:
        // The render callback exists only on the input scope.
        if (scope != kAudioUnitScope_Input)
            return kAudioUnitErr_InvalidScope;
        return answer(m_renderCallback, data, size);
    default:
        return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioOutputUnit::setProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                      AudioUnitElement, const void* data, std::uint32_t size) {
    // While a stream is open only the rate can be set. Everything else waits for stop.
    if (m_stream && id != kAudioDevicePropertyNominalSampleRate)
        return kAudioUnitErr_CannotDoInCurrentContext;
    switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice: {
        std::uint32_t device = 0;
        if (!read(data, size, device))
            return kAudioUnitErr_InvalidPropertyValue;
        // ID 0 means the registry's default output device.
        if (device == 0)
            device = m_registry.defaultOutputDevice();
        const auto info = m_registry.device(device);
        if (!info || !info->hasOutputs())
            return kAudioHardwareBadDeviceError;
        m_device = device;
        m_deviceUid = info->uid;
        // Listeners are told only after the device and UID are stored.
        notifyPropertyChanged(id, kAudioUnitScope_Global, 0);
        return noErr;
    }
    case kAudioDevicePropertyNominalSampleRate: {
        double rate = 0;
        if (!read(data, size, rate))
            return kAudioUnitErr_InvalidPropertyValue;
        return m_registry.setNominalSampleRate(m_device, rate);
    }
    case kAudioDevicePropertyBufferFrameSize: {
        std::uint32_t frames = 0;
        // Block sizes are limited to 64..8192 frames.
        if (!read(data, size, frames) || frames < 64 || frames > 8192)
            return kAudioUnitErr_InvalidPropertyValue;
        m_blockFrames = frames;
        return noErr;
    }
    case kAudioUnitProperty_StreamFormat: {
        AudioStreamBasicDescription f;
        if (!read(data, size, f))
            return kAudioUnitErr_InvalidPropertyValue;
        const bool ok =
            f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & kAudioFormatFlagIsFloat) &&
            f.mBitsPerChannel == 32 && f.mChannelsPerFrame >= 1 &&
            f.mChannelsPerFrame <= kMaxChannels &&
            (f.mChannelsPerFrame == 1 || (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved));
        // A rate of 0 means the device's rate. Any other rate must equal it.
        if (!ok || (f.mSampleRate != 0 && f.mSampleRate != deviceRate()))
            return kAudioUnitErr_FormatNotSupported;
        // Only the channel count is kept. The returned format is rebuilt by format().
        m_channels = f.mChannelsPerFrame;
        return noErr;
    }
    case kAudioUnitProperty_SetRenderCallback: {
        if (scope != kAudioUnitScope_Input)
            return kAudioUnitErr_InvalidScope;
        AURenderCallbackStruct callback;
        if (!read(data, size, callback))
            return kAudioUnitErr_InvalidPropertyValue;
        m_renderCallback = callback;
        return noErr;
    }
    default:
        return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioOutputUnit::getParameter(AudioUnitParameterID id, AudioUnitScope, AudioUnitElement,
                                       float* value) {
    // Volume is the only parameter, and a null value pointer is refused.
    if (id != kHALOutputParam_Volume || !value)
        return kAudioUnitErr_InvalidParameter;
    *value = m_volume.load();
    return noErr;
}

OSStatus AudioOutputUnit::setParameter(AudioUnitParameterID id, AudioUnitScope scope,
                                       AudioUnitElement element, float value) {
    if (id != kHALOutputParam_Volume)
        return kAudioUnitErr_InvalidParameter;
    // The value is clamped, so 1.5 is stored as 1. Listeners get the clamped value.
    m_volume.store(std::clamp(value, 0.0f, 1.0f));
    notifyParameterChanged(id, scope, element, m_volume.load());
    return noErr;
}

OSStatus AudioOutputUnit::initialize() {
    const auto info = m_registry.device(m_device);
    if (!info || !info->hasOutputs())
        return kAudioHardwareBadDeviceError;
    m_initialized = true;
    return noErr;
}

OSStatus AudioOutputUnit::uninitialize() {
    stop();
    m_initialized = false;
    return noErr;
}

OSStatus AudioOutputUnit::start() {
    if (!m_initialized)
        return kAudioUnitErr_Uninitialized;
    // A second start while a stream is open changes nothing.
    if (m_stream)
        return noErr;
    // A fresh start resets the position and restarts hand-over timing at the registry's rate.
    m_available = 0;
    m_handedOver = 0;
    m_handOver.reset(deviceRate());
    const OSStatus status = openStream();
    // The unit plays, and the watchdog runs, only if the open succeeded.
    m_playing = status == noErr;
    m_lostNoted = false;
    if (m_playing)
        startWatchdog();
    return status;
}

void AudioOutputUnit::startWatchdog() {
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return; // off the main thread nobody would run the timer; checkDevice() is public
    // The timer is created once and bound to this unit. Later starts reuse it.
    if (!m_watchdog) {
        m_watchdog = std::make_unique<QTimer>();
        QObject::connect(m_watchdog.get(), &QTimer::timeout, [this] { checkDevice(); });
    }
    if (!m_watchdog->isActive())
        m_watchdog->start(kWatchdogIntervalMs);
}

OSStatus AudioOutputUnit::openStream(bool quiet) {
    // Rendered frames a rejoined device will not get still count as played, so the positions the
    // renderer counts and those this unit reports stay the same.
    m_handedOver += m_available;
    // One buffer of channels × block frames floats. m_bufferList describes one buffer per channel,
    // and renderBlock fills in their pointers.
    m_blockStorage.assign(std::size_t(m_channels) * m_blockFrames, 0.0f);
    m_buffers.assign(m_channels, AudioBuffer{});
    m_bufferList.mNumberBuffers = m_channels;
    m_bufferList.mBuffers = m_buffers.data();
    // Any unplayed rest of the previous block is dropped, and sample time restarts at 0.
    m_available = 0;
    m_blocksRendered = 0;
    m_startError.clear();
    try {
        // openOutput or start may throw AudioStreamError, which leaves m_stream null.
        m_stream =
            m_registry.openOutput(m_device, m_channels, *this, m_blockFrames, m_queuedSeconds);
        m_stream->start();
        // The rate is remembered so that tryAgain can ask a returning device for it.
        m_lastRate = m_stream->sampleRate();
    } catch (const AudioStreamError& error) {
        // quiet suppresses only the warning. The message is still kept for failureReason.
        if (!quiet)
            log::warn("Audio output: could not start device {}: {}", m_device, error.what());
        m_startError = error.what();
        m_stream.reset();
        return error.status();
    }
    return noErr;
}

std::string AudioOutputUnit::failureReason() const {
    // A start error takes precedence over the stream's own failure. The result is empty when
    // neither occurred.
    if (!m_startError.empty())
        return m_startError;
    if (m_stream && m_stream->failed())
        return "the output device stopped playing";
    return {};
}

OSStatus AudioOutputUnit::stop() {
    // Cleared first, so checkDevice and onDeviceListChanged do nothing from here on.
    m_playing = false;
    if (m_watchdog)
        m_watchdog->stop();
    closeStream();
    return noErr;
}

void AudioOutputUnit::closeStream() {
    if (!m_stream)
        return;
    m_stream->stop();
    // The counters are read after the stream has stopped, so they are final.
    if (const std::uint64_t underflows = m_stream->underflows(); underflows > 0)
        log::warn("Audio output: device {} ran out of frames {} times while it played: each time "
                  "what followed played later than it was handed over",
                  m_device, underflows);
    if (const std::uint64_t moves = m_stream->latencyMoves(); moves > 0)
        log::warn("Audio output: device {}'s server moved the stream's timing {} times while it "
                  "played: a loop measured across such a move is off by it",
                  m_device, moves);
    m_stream.reset();
}

bool AudioOutputUnit::lost() const {
    // Lost when there is no stream, when the stream reports a failure or when the device is gone
    // from the registry.
    return !m_stream || m_stream->failed() || !m_registry.device(m_device);
}

void AudioOutputUnit::checkDevice() {
    if (!m_playing || m_deviceUid.isEmpty())
        return;
    // A healthy tick clears the noted loss.
    if (!lost()) {
        m_lostNoted = false;
        return;
    }
    // The first tick that sees a loss only notes it. Later ticks try again once m_nextTry has
    // passed.
    if (!m_lostNoted) {
        noteLoss();
        return;
    }
    if (m_clock.nowNanoseconds() >= m_nextTry)
        tryAgain();
}

// A loss soon after the last return goes on with the back-off: a device that keeps failing at
// once is tried ever less often, and its tries are logged ever more rarely. Each loss is logged.
void AudioOutputUnit::noteLoss() {
    const std::int64_t now = m_clock.nowNanoseconds();
    // A relapse is a loss within kHealthyNanoseconds of the last successful return.
    const bool relapse = m_backAt && now - *m_backAt < kHealthyNanoseconds;
    m_backAt.reset();
    m_lostNoted = true;
    m_losses = relapse ? m_losses + 1 : 1;
    if (!relapse) {
        m_retries = 0;
        m_retryDelay = kFirstRetryNanoseconds;
        m_tryLines.end();
    }
    // With a first delay d, the first try falls about d after the loss. Each failed try in
    // tryAgain doubles the wait, so tries fall near d, 3d and 7d, rounded up to watchdog ticks,
    // until the wait reaches kLastRetryNanoseconds.
    m_nextTry = now + m_retryDelay;
    m_retryDelay = std::min(m_retryDelay * 2, kLastRetryNanoseconds);
    // An empty reason means no start error and no stream failure, so the loss came from the device
    // leaving the list.
    const std::string why =
        failureReason().empty() ? std::string("it left the list") : failureReason();
    if (!relapse)
        log::warn("Audio output: device {} stopped playing ({}); it is tried again by itself",
                  m_device, why);
    else
        log::warn("Audio output: device {} stopped playing again ({}); {} losses, each soon "
                  "after it came back; it is tried less often",
                  m_device, why, m_losses);
}

void AudioOutputUnit::onDeviceListChanged() {
    // Only a lost device that is still playing reacts to list changes.
    if (!m_playing || m_deviceUid.isEmpty() || !lost())
        return;
    if (!m_lostNoted)
        noteLoss();
    // Listed (again): try it now rather than when the back-off says.
    tryAgain();
}

void AudioOutputUnit::tryAgain() {
    // Looked up by UID, because a returning device can carry a new ID.
    const std::uint32_t id = m_registry.deviceForUID(m_deviceUid);
    const auto info = m_registry.device(id);
    // With the device absent m_nextTry is not moved, so every later watchdog tick calls this
    // again.
    if (!info || !info->hasOutputs())
        return; // tried once the list shows it again
    ++m_retries;
    const std::string name = info->name.toStdString();
    // The try-line tally decides which tries are logged. An unlogged try also opens quietly.
    const bool told = m_tryLines.add().tell;
    if (told)
        log::info("Audio output: trying \"{}\" again (try {} since it was lost)", name, m_retries);
    // The rate the client renders at stays: the device comes back at its own preferred one.
    closeStream();
    m_device = id;
    // The device is asked for the rate last played at, if one was recorded.
    if (m_lastRate > 0.0)
        m_registry.setNominalSampleRate(id, m_lastRate);
    if (openStream(!told) == noErr) {
        log::info("Audio output: \"{}\" is back; playing into it again", name);
        m_lostNoted = false;
        // Starts the healthy window that noteLoss measures a relapse against.
        m_backAt = m_clock.nowNanoseconds();
        return;
    }
    // A failed open pushes the next try out and doubles the delay, up to the cap.
    m_nextTry = m_clock.nowNanoseconds() + m_retryDelay;
    m_retryDelay = std::min(m_retryDelay * 2, kLastRetryNanoseconds);
}

void AudioOutputUnit::renderBlock() noexcept {
    // The pointers are rebuilt before every render, so each call sees buffers pointing into
    // m_blockStorage whatever the previous call left in the list.
    for (std::uint32_t c = 0; c < m_channels; ++c) {
        m_buffers[c].mNumberChannels = 1;
        m_buffers[c].mDataByteSize = m_blockFrames * sizeof(float);
        m_buffers[c].mData = m_blockStorage.data() + std::size_t(c) * m_blockFrames;
    }
    AudioTimeStamp time;
    // Sample time is blocks rendered × block frames. For example, the third block of 256 frames
    // starts at 512.
    time.mSampleTime = double(m_blocksRendered++) * m_blockFrames;
    time.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    const OSStatus status =
        m_renderCallback.inputProc
            ? m_renderCallback.inputProc(m_renderCallback.inputProcRefCon, &flags, &time, 0,
                                         m_blockFrames, &m_bufferList)
            : kAudioUnitErr_CannotDoInCurrentContext;
    // A failing or missing callback yields a block of silence rather than stale samples.
    if (status != noErr)
        std::fill(m_blockStorage.begin(), m_blockStorage.end(), 0.0f);
    m_available = m_blockFrames;
}

void AudioOutputUnit::pull(float* const* channels, std::uint32_t channelCount,
                           std::uint32_t frames) noexcept {
    // The system clock is read here, not m_clock.
    const std::int64_t now = MonotonicClock::system().nowNanoseconds();
    // The model predicts when the last frame of this request was due. Lateness is summed weighted
    // by frames. For example, 256 frames due 2 ms ago add 0.512 to the seconds and 256 to the
    // frames, so seconds / frames is the mean lateness.
    if (const auto due = m_handOver.timeOf(double(m_handedOver + frames))) {
        const double late = double(std::max<std::int64_t>(0, now - *due)) * 1e-9;
        m_lateSeconds.store(m_lateSeconds.load(std::memory_order_relaxed) + late * frames,
                            std::memory_order_relaxed);
        m_lateFrames.store(m_lateFrames.load(std::memory_order_relaxed) + frames,
                           std::memory_order_relaxed);
    }
    // Noted after the measurement, so the prediction rests only on earlier hand-overs.
    m_handOver.note(m_handedOver, frames, now);
    m_handedOver += frames;
    const float volume = m_volume.load(std::memory_order_relaxed);
    std::uint32_t done = 0;
    // One request can span blocks. With 256-frame blocks, 100 frames left and a request of 300, it
    // plays 100 from the old block, renders a new one, takes 200 from it and leaves 56.
    while (done < frames) {
        if (m_available == 0)
            renderBlock();
        const std::uint32_t n = std::min(frames - done, m_available);
        // The offset in the block of the first unplayed frame.
        const std::uint32_t from = m_blockFrames - m_available;
        for (std::uint32_t c = 0; c < channelCount; ++c) {
            float* out = channels[c] + done;
            // Stream channels beyond the client's count get silence, and client channels beyond
            // channelCount are not played.
            if (c >= m_channels) {
                std::fill_n(out, n, 0.0f);
                continue;
            }
            const float* in = m_blockStorage.data() + std::size_t(c) * m_blockFrames + from;
            for (std::uint32_t i = 0; i < n; ++i)
                out[i] = in[i] * volume;
        }
        m_available -= n;
        done += n;
    }
}

} // namespace koru::platform
