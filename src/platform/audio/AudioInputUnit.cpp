#include "platform/audio/AudioInputUnit.h"

#include "platform/audio/AudioStreamError.h"
#include "platform/audio/MonotonicClock.h"
#include "platform/audio/RealtimeScheduling.h"
#include "platform/dispatch/ThreadEntry.h"
#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

namespace koru::platform {

namespace {

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace

AudioInputUnit::AudioInputUnit(DeviceRegistry& registry, MonotonicClock& clock)
    : m_registry(registry), m_clock(clock), m_context(std::make_unique<QObject>()) {
    m_device = registry.defaultInputDevice();
    if (const auto info = registry.device(m_device)) {
        m_deviceUid = info->uid;
        m_deviceName = info->name;
    }
    resetChannelMap();
    m_sampleRate.store(deviceRate());
    m_knownDeviceChannels = deviceChannels();
    m_listListener = registry.addListListener([this] { onDeviceListChanged(); });
    m_rateListener = registry.addRateListener(
        [this](std::uint32_t id, double rate) { onRateChanged(id, rate); });
}

AudioInputUnit::~AudioInputUnit() {
    m_registry.removeListener(m_listListener);
    m_registry.removeListener(m_rateListener);
    stopOutagePacing();
    endTry();
    closeStream();
}

// ---- the engine thread -----------------------------------------------------------------------

void AudioInputUnit::startEngineThread() {
    if (m_engineThread.joinable() || !m_decoupled)
        return;
    // A second of audio, at least 16 blocks: a pass held up that long still loses nothing.
    const double rate = std::max(m_sampleRate.load(), 8000.0);
    const std::uint32_t wanted = std::max(std::uint32_t(rate), 16 * m_blockFrames);
    std::uint32_t frames = 1;
    while (frames < wanted)
        frames <<= 1;
    if (m_ringFrames != frames || m_ringChannels != m_streamChannels) {
        m_ringFrames = frames;
        m_ringChannels = m_streamChannels;
        m_ring.assign(std::size_t(m_ringChannels) * m_ringFrames, 0.0f);
        m_ringViews.assign(std::max<std::uint32_t>(m_ringChannels, 1), nullptr);
    }
    m_ringWritten.store(0, std::memory_order_relaxed);
    m_ringRead.store(0, std::memory_order_relaxed);
    // Back after an outage, the first frames make up the outage's rest: wake for any.
    m_ringDue.store(m_padOnDelivery ? 0 : m_blockFrames - m_fill, std::memory_order_relaxed);
    m_engineStop.store(false, std::memory_order_relaxed);
    m_engineThread = std::thread([this] {
        runThreadBody("Audio engine",
                      [this] {
                          // Before the loop: the request may wait on the system bus.
                          makeThisThreadRealtime("audio engine");
                          runEngine();
                      },
                      {});
    });
}

void AudioInputUnit::stopEngineThread() {
    if (!m_engineThread.joinable())
        return;
    m_engineStop.store(true, std::memory_order_release);
    m_ringBell.ring();
    m_engineThread.join();
}

void AudioInputUnit::runEngine() noexcept {
    for (;;) {
        const std::uint32_t seen = m_ringBell.rings();
        const std::uint64_t read = m_ringRead.load(std::memory_order_relaxed);
        const std::uint64_t written = m_ringWritten.load(std::memory_order_acquire);
        if (written == read) {
            // Drained: what the stream handed over before a stop is passed on too.
            if (m_engineStop.load(std::memory_order_acquire))
                return;
            m_ringBell.waitWhile(seen);
            continue;
        }
        if (m_padOnDelivery) {
            m_padOnDelivery = false;
            padAfterOutage(std::uint32_t(written - read));
        }
        std::uint64_t position = read;
        while (position < written) {
            const std::uint32_t offset = std::uint32_t(position % m_ringFrames);
            const std::uint32_t n =
                std::uint32_t(std::min<std::uint64_t>(written - position, m_ringFrames - offset));
            for (std::uint32_t c = 0; c < m_ringChannels; ++c)
                m_ringViews[c] = m_ring.data() + std::size_t(c) * m_ringFrames + offset;
            consume(m_ringViews.data(), m_ringChannels, n);
            position += n;
        }
        m_ringRead.store(written, std::memory_order_release);
        // Sequentially consistent with the push's store of the written position and its read
        // of this: either the push sees where the next block is due, or this thread sees the
        // frames pushed. The due position only grows, so an older one only wakes sooner.
        m_ringDue.store(written + (m_blockFrames - m_fill));
    }
}

// The server's thread: a copy into the ring and, once a block is whole, a wake-up.
void AudioInputUnit::push(const float* const* channels, std::uint32_t channelCount,
                          std::uint32_t frames) noexcept {
    const std::uint64_t written = m_ringWritten.load(std::memory_order_relaxed);
    const std::uint64_t read = m_ringRead.load(std::memory_order_acquire);
    const std::uint64_t room = m_ringFrames - (written - read);
    const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(frames, room));
    if (n < frames)
        m_ringOverflows.fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t offset = std::uint32_t(written % m_ringFrames);
    const std::uint32_t first = std::min(n, m_ringFrames - offset);
    for (std::uint32_t c = 0; c < m_ringChannels; ++c) {
        float* run = m_ring.data() + std::size_t(c) * m_ringFrames;
        if (c < channelCount) {
            std::memcpy(run + offset, channels[c], first * sizeof(float));
            std::memcpy(run, channels[c] + first, (n - first) * sizeof(float));
        } else {
            std::memset(run + offset, 0, first * sizeof(float));
            std::memset(run, 0, (n - first) * sizeof(float));
        }
    }
    m_ringWritten.store(written + n);
    // A part of a block waits in the ring for the rest: the engine thread sleeps on.
    if (written + n >= m_ringDue.load())
        m_ringBell.ring();
}

// ---- device facts ----------------------------------------------------------------------------

std::uint32_t AudioInputUnit::deviceChannels() const {
    const auto info = m_registry.device(m_device);
    return info ? std::min(info->inputChannels, kMaxClientChannels) : 0;
}

double AudioInputUnit::deviceRate() const {
    const auto info = m_registry.device(m_device);
    return info ? info->nominalSampleRate : 0.0;
}

AudioStreamBasicDescription AudioInputUnit::deviceFormat() const {
    const std::uint32_t channels = deviceChannels();
    return float32Format(m_sampleRate.load(), channels,
                         channels == 1 ? kAudioFormatFlagsFloatPacked
                                       : kAudioFormatFlagsFloatNonInterleaved);
}

std::uint32_t AudioInputUnit::devicePeriodFrames() const {
    return m_stream ? m_stream->periodFrames() : 0;
}

// ---- properties ------------------------------------------------------------------------------

OSStatus AudioInputUnit::getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope,
                                         AudioUnitElement element, std::uint32_t* size,
                                         bool* writable) {
    std::uint32_t bytes = 0;
    bool canWrite = true;
    switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice:
    case kAudioOutputUnitProperty_EnableIO:
    case kAudioDevicePropertyBufferFrameSize:
        bytes = 4;
        break;
    case kAudioDevicePropertyNominalSampleRate:
        bytes = 8;
        break;
    case kAudioOutputUnitProperty_SetInputCallback:
        bytes = sizeof(AURenderCallbackStruct);
        break;
    case kAudioUnitProperty_StreamFormat:
        bytes = sizeof(AudioStreamBasicDescription);
        canWrite = !(scope == kAudioUnitScope_Input && element == 1);
        break;
    case kAudioOutputUnitProperty_ChannelMap:
        bytes = channelMapLength() * 4;
        break;
    default:
        return kAudioUnitErr_InvalidProperty;
    }
    if (size)
        *size = bytes;
    if (writable)
        *writable = canWrite;
    return noErr;
}

OSStatus AudioInputUnit::getProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                     AudioUnitElement element, void* data, std::uint32_t* size) {
    switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice:
        return answer(m_device, data, size);
    case kAudioOutputUnitProperty_EnableIO:
        return answer(std::uint32_t(scope == kAudioUnitScope_Input ? m_enableInput : 0), data,
                      size);
    case kAudioDevicePropertyBufferFrameSize:
        return answer(m_blockFrames, data, size);
    case kAudioDevicePropertyNominalSampleRate: {
        // Read from the audio thread too (the clients' host rate): no registry access here.
        const double rate = m_sampleRate.load();
        if (rate <= 0)
            return kAudioHardwareBadDeviceError;
        return answer(rate, data, size);
    }
    case kAudioOutputUnitProperty_SetInputCallback:
        return answer(m_inputCallback, data, size);
    case kAudioUnitProperty_StreamFormat:
        return getStreamFormat(scope, element, data, size);
    case kAudioOutputUnitProperty_ChannelMap:
        return getChannelMap(data, size);
    default:
        return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioInputUnit::setProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                     AudioUnitElement element, const void* data,
                                     std::uint32_t size) {
    switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice: {
        std::uint32_t device = 0;
        if (!read(data, size, device))
            return kAudioUnitErr_InvalidPropertyValue;
        return setCurrentDevice(device);
    }
    case kAudioOutputUnitProperty_EnableIO: {
        std::uint32_t enable = 0;
        if (!read(data, size, enable))
            return kAudioUnitErr_InvalidPropertyValue;
        if (m_initialized)
            return kAudioUnitErr_CannotDoInCurrentContext;
        if (scope == kAudioUnitScope_Input && element == 1) {
            m_enableInput = enable != 0;
            return noErr;
        }
        // This unit only captures; playback is the default output unit's job.
        return enable == 0 ? noErr : kAudioUnitErr_InvalidPropertyValue;
    }
    case kAudioDevicePropertyBufferFrameSize: {
        std::uint32_t frames = 0;
        if (!read(data, size, frames) || frames < kMinBlockFrames || frames > kMaxBlockFrames)
            return kAudioUnitErr_InvalidPropertyValue;
        if (m_running)
            return kAudioUnitErr_CannotDoInCurrentContext;
        m_blockFrames = frames;
        return noErr;
    }
    case kAudioDevicePropertyNominalSampleRate: {
        double rate = 0;
        if (!read(data, size, rate))
            return kAudioUnitErr_InvalidPropertyValue;
        return m_registry.setNominalSampleRate(m_device, rate);
    }
    case kAudioOutputUnitProperty_SetInputCallback: {
        AURenderCallbackStruct callback;
        if (!read(data, size, callback))
            return kAudioUnitErr_InvalidPropertyValue;
        if (m_running)
            return kAudioUnitErr_CannotDoInCurrentContext;
        m_inputCallback = callback;
        return noErr;
    }
    case kAudioUnitProperty_StreamFormat:
        return setStreamFormat(scope, element, data, size);
    case kAudioOutputUnitProperty_ChannelMap:
        return setChannelMap(data, size);
    default:
        return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioInputUnit::getStreamFormat(AudioUnitScope scope, AudioUnitElement element, void* data,
                                         std::uint32_t* size) const {
    if (element != 1)
        return kAudioUnitErr_InvalidElement;
    if (scope == kAudioUnitScope_Input)
        return answer(deviceFormat(), data, size);
    if (scope != kAudioUnitScope_Output)
        return kAudioUnitErr_InvalidScope;
    if (!m_hasClientFormat)
        return answer(deviceFormat(), data, size);
    AudioStreamBasicDescription client = m_clientFormat;
    client.mSampleRate = m_sampleRate.load();
    return answer(client, data, size);
}

OSStatus AudioInputUnit::setStreamFormat(AudioUnitScope scope, AudioUnitElement element,
                                         const void* data, std::uint32_t size) {
    if (element != 1)
        return kAudioUnitErr_InvalidElement;
    if (scope == kAudioUnitScope_Input)
        return kAudioUnitErr_PropertyNotWritable; // the device's own format
    if (scope != kAudioUnitScope_Output)
        return kAudioUnitErr_InvalidScope;
    AudioStreamBasicDescription format;
    if (!read(data, size, format))
        return kAudioUnitErr_InvalidPropertyValue;
    if (m_running)
        return kAudioUnitErr_CannotDoInCurrentContext;
    const bool isFloat32 = format.mFormatID == kAudioFormatLinearPCM &&
                           (format.mFormatFlags & kAudioFormatFlagIsFloat) &&
                           format.mBitsPerChannel == 32 && format.mBytesPerFrame == 4 &&
                           format.mFramesPerPacket == 1;
    const bool separate =
        format.mChannelsPerFrame == 1 || (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
    if (!isFloat32 || !separate || format.mChannelsPerFrame == 0 ||
        format.mChannelsPerFrame > kMaxClientChannels)
        return kAudioUnitErr_FormatNotSupported;
    // An input has no rate converter: the client runs at the device's rate.
    if (format.mSampleRate != 0 && format.mSampleRate != m_sampleRate.load()) {
        log::warn("Refused a client format at {} Hz: the input device runs at {} Hz",
                  format.mSampleRate, m_sampleRate.load());
        return kAudioUnitErr_FormatNotSupported;
    }
    m_clientFormat = format;
    m_hasClientFormat = true;
    m_clientChannels = format.mChannelsPerFrame;
    return noErr;
}

OSStatus AudioInputUnit::setCurrentDevice(std::uint32_t id) {
    if (id == 0)
        id = m_registry.defaultInputDevice();
    const auto info = m_registry.device(id);
    if (!info || !info->hasInputs()) {
        log::warn("Audio input: there is no input device with the ID {}", id);
        return kAudioHardwareBadDeviceError;
    }
    // The user's choice: whatever the unit waited for is forgotten. A device that refuses to
    // start is still the current one, called away from the main loop: the change is announced
    // either way.
    m_rejoinUid.clear();
    stopOutagePacing();
    endTry();
    m_away = false;
    paceWatchdog();
    m_trying.store(false, std::memory_order_release);
    m_retries = 0;
    switchDevice(id);
    notifyPropertyChanged(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0);
    return noErr;
}

// ---- channel map -----------------------------------------------------------------------------

std::uint32_t AudioInputUnit::channelMapLength() const {
    return m_hasClientFormat ? m_clientChannels : deviceChannels();
}

void AudioInputUnit::resetChannelMap() {
    for (std::uint32_t i = 0; i < kMaxClientChannels; ++i)
        m_channelMap[i].store(std::int32_t(i), std::memory_order_relaxed);
}

OSStatus AudioInputUnit::getChannelMap(void* data, std::uint32_t* size) const {
    const std::uint32_t length = channelMapLength();
    const std::uint32_t hardware = deviceChannels();
    if (!size)
        return kAudioUnitErr_InvalidPropertyValue;
    if (!data) {
        *size = length * 4;
        return noErr;
    }
    const std::uint32_t count = std::min(length, *size / 4);
    auto* out = static_cast<std::int32_t*>(data);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int32_t source = m_channelMap[i].load(std::memory_order_relaxed);
        out[i] = source >= 0 && std::uint32_t(source) < hardware ? source : -1;
    }
    *size = count * 4;
    return noErr;
}

OSStatus AudioInputUnit::setChannelMap(const void* data, std::uint32_t size) {
    if (!data || size % 4 != 0)
        return kAudioUnitErr_InvalidPropertyValue;
    const std::uint32_t count = size / 4;
    const std::uint32_t hardware = deviceChannels();
    const std::uint32_t limit = std::max(hardware, channelMapLength());
    if (count > limit) {
        log::warn("Refused a channel map of {} entries: the input has {} channels", count, limit);
        return kAudioUnitErr_InvalidPropertyValue;
    }
    const auto* map = static_cast<const std::int32_t*>(data);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (map[i] < -1 || (map[i] >= 0 && std::uint32_t(map[i]) >= hardware)) {
            log::warn("Refused a channel map naming input {} of a {}-channel device", map[i],
                      hardware);
            return kAudioUnitErr_InvalidPropertyValue;
        }
    }
    for (std::uint32_t i = 0; i < kMaxClientChannels; ++i)
        m_channelMap[i].store(i < count ? map[i] : -1, std::memory_order_relaxed);
    return noErr;
}

// ---- life cycle ------------------------------------------------------------------------------

OSStatus AudioInputUnit::initialize() {
    const auto info = m_registry.device(m_device);
    if (!info || !info->hasInputs())
        return kAudioHardwareBadDeviceError;
    m_sampleRate.store(info->nominalSampleRate);
    m_knownDeviceChannels = std::min(info->inputChannels, kMaxClientChannels);
    if (!m_hasClientFormat) {
        m_clientChannels = m_knownDeviceChannels;
    }
    m_initialized = true;
    return noErr;
}

OSStatus AudioInputUnit::uninitialize() {
    stop();
    m_initialized = false;
    return noErr;
}

OSStatus AudioInputUnit::start() {
    if (!m_initialized)
        return kAudioUnitErr_Uninitialized;
    m_wantRunning = true;
    startWatchdog();
    if (m_running)
        return noErr;
    if (!m_enableInput) {
        m_running = true;
        return noErr;
    }
    if (m_away) {
        // Still away: the time line goes on from now, and the tries go on as scheduled.
        m_outageStart = m_clock.nowNanoseconds();
        m_outageFrames = 0;
        startOutagePacing();
        m_running = true;
        return noErr;
    }
    const OSStatus status = openAndStartStream();
    if (status != noErr) {
        deviceRefused(m_startError);
        return status;
    }
    m_running = true;
    m_reportedDevice = 0;
    return noErr;
}

OSStatus AudioInputUnit::stop() {
    stopOutagePacing();
    endTry();
    closeStream();
    m_running = false;
    m_wantRunning = false;
    m_pendingFailure.clear();
    if (m_watchdog)
        m_watchdog->stop();
    return noErr;
}

OSStatus AudioInputUnit::restart() {
    if (!m_wantRunning)
        return noErr;
    stop();
    return start();
}

OSStatus AudioInputUnit::openAndStartStream() {
    closeStream();
    m_startError.clear();
    try {
        m_stream = m_registry.openInput(m_device, *this, m_blockFrames);
        m_streamChannels = std::min(m_stream->channels(), kMaxClientChannels);
        m_blockStorage.assign(std::size_t(m_streamChannels) * m_blockFrames, 0.0f);
        m_block.resize(m_streamChannels);
        for (std::uint32_t c = 0; c < m_streamChannels; ++c)
            m_block[c] = m_blockStorage.data() + std::size_t(c) * m_blockFrames;
        m_fill = 0;
        m_blocksDelivered = 0;
        m_framesArrived = 0;
        m_streamFrames = 0;
        m_streamOrigin = 0;
        m_blockAway = false;
        m_padOnDelivery = false;
        m_loggedOverflows = 0;
        m_ringOverflows.store(0, std::memory_order_relaxed);
        // JACK runs at the server's rate whatever the device entry says.
        m_sampleRate.store(m_stream->sampleRate());
        m_arrivals.reset(m_stream->sampleRate());
        m_decoupled = m_stream->deliversOnServerThread();
        startEngineThread();
        m_stream->start();
    } catch (const AudioStreamError& error) {
        m_startError = QString::fromStdString(error.what());
        log::warn("Audio input: could not start device {}: {}", m_device, error.what());
        closeStream();
        return error.status();
    }
    return noErr;
}

void AudioInputUnit::closeStream() {
    if (!m_stream)
        return;
    m_stream->stop();
    stopEngineThread();
    m_stream.reset();
}

OSStatus AudioInputUnit::switchDevice(std::uint32_t id) {
    const bool wasInitialized = m_initialized;
    const bool wanted = m_wantRunning;
    stop();
    m_initialized = false;
    m_device = id;
    const auto info = m_registry.device(id);
    m_deviceUid = info ? info->uid : QString();
    m_deviceName = info ? info->name : QString();
    resetChannelMap();
    m_sampleRate.store(deviceRate());
    m_knownDeviceChannels = deviceChannels();
    if (!wasInitialized)
        return noErr;
    if (const OSStatus status = initialize(); status != noErr) {
        deviceRefused(QStringLiteral("the device cannot be set up"));
        return status;
    }
    return wanted ? start() : noErr;
}

// ---- failure ---------------------------------------------------------------------------------

void AudioInputUnit::startWatchdog() {
    if (!onMainThread())
        return; // off the main thread nobody would run the timer; checkDevice() is public
    if (!m_watchdog) {
        m_watchdog = std::make_unique<QTimer>();
        QObject::connect(m_watchdog.get(), &QTimer::timeout, [this] { checkDevice(); });
    }
    if (!m_watchdog->isActive())
        m_watchdog->start(m_away ? kWatchdogIntervalMs : kSteadyWatchdogIntervalMs);
    paceWatchdog();
}

void AudioInputUnit::paceWatchdog() {
    if (!m_watchdog || !m_watchdog->isActive())
        return;
    const int wanted = m_away ? kWatchdogIntervalMs : kSteadyWatchdogIntervalMs;
    if (m_watchdog->interval() != wanted)
        m_watchdog->setInterval(wanted);
}

int AudioInputUnit::watchdogInterval() const {
    return m_watchdog && m_watchdog->isActive() ? m_watchdog->interval() : 0;
}

void AudioInputUnit::scheduleCheck() {
    if (m_checkQueued || !m_context || !onMainThread())
        return;
    m_checkQueued = true;
    QMetaObject::invokeMethod(
        m_context.get(),
        [this] {
            m_checkQueued = false;
            checkDevice();
        },
        Qt::QueuedConnection);
}

// A start refused by the device: the caller hears the status now; the outage begins from the
// main loop, so it never runs inside the caller's own reconfiguration.
void AudioInputUnit::deviceRefused(const QString& reason) {
    m_pendingFailure = reason.isEmpty() ? QStringLiteral("the device did not start") : reason;
    scheduleCheck();
}

void AudioInputUnit::checkDevice() {
    if (!m_pendingFailure.isEmpty()) {
        const QString reason = std::exchange(m_pendingFailure, QString());
        callAway(reason);
        return;
    }
    if (m_away) {
        checkTry();
        return;
    }
    if (m_stream)
        m_stream->checkProgress(m_clock.nowNanoseconds());
    if (m_stream && m_stream->failed()) {
        callAway(QString::fromUtf8(m_stream->failureReason()));
        return;
    }
    if ((m_wantRunning || m_initialized) && !m_registry.device(m_device)) {
        callAway(QStringLiteral("the device is gone"));
        return;
    }
    logOverflows();
}

void AudioInputUnit::logOverflows() {
    const std::uint64_t count = overflows();
    if (count <= m_loggedOverflows)
        return;
    log::warn("Audio input: device {} dropped {} periods (overflow), {} since it started", m_device,
              count - m_loggedOverflows, count);
    m_loggedOverflows = count;
}

std::uint64_t AudioInputUnit::overflows() const {
    return (m_stream ? m_stream->overflows() : 0) + m_ringOverflows.load(std::memory_order_relaxed);
}

void AudioInputUnit::callAway(const QString& reason) {
    if (m_away)
        return;
    const std::uint32_t failed = m_device;
    m_reportedDevice = failed;
    const auto info = m_registry.device(failed);
    const QString name = info                     ? info->name
                         : m_deviceName.isEmpty() ? QStringLiteral("unplugged device")
                                                  : m_deviceName;
    m_failureReason = QStringLiteral("\"%1\": %2").arg(name, reason);
    log::warn("Audio input device {} ({}) failed: {}; nothing is measured of it until it is back",
              failed, name.toStdString(), reason.toStdString());
    closeStream();
    // The live time line ended with the last frame the stream handed over (a stall is noticed
    // seconds later): the outage's silence begins there.
    const std::optional<std::int64_t> lastFrame =
        m_streamFrames > 0 ? m_arrivals.timeOf(double(m_framesArrived - m_streamOrigin))
                           : std::nullopt;
    const std::int64_t now = m_clock.nowNanoseconds();
    m_outageStart = lastFrame ? std::clamp(*lastFrame, now - 60'000'000'000, now) : now;
    m_outageFrames = 0;
    m_away = true;
    paceWatchdog();
    m_retries = 0;
    m_trying.store(true, std::memory_order_release);
    scheduleRetry(true);
    if (m_failureHandler)
        m_failureHandler(failed, reason);
    if (m_wantRunning && m_initialized && m_enableInput) {
        startOutagePacing();
        m_running = true;
        startWatchdog();
    }
}

void AudioInputUnit::startOutagePacing() {
    if (m_pacer && m_pacer->running())
        return;
    if (m_block.empty()) {
        // No stream ever ran: the blocks take the layout the device was last listed with.
        m_streamChannels = m_knownDeviceChannels;
        m_blockStorage.assign(std::size_t(m_streamChannels) * m_blockFrames, 0.0f);
        m_block.resize(m_streamChannels);
        for (std::uint32_t c = 0; c < m_streamChannels; ++c)
            m_block[c] = m_blockStorage.data() + std::size_t(c) * m_blockFrames;
        m_fill = 0;
    }
    const double rate = m_sampleRate.load();
    if (rate <= 0.0)
        return;
    if (!m_pacer)
        m_pacer = std::make_unique<PacedThread>("outage pacer", m_clock);
    m_pacer->start(rate, m_blockFrames, [this] { paceOutage(); });
}

void AudioInputUnit::stopOutagePacing() {
    if (m_pacer)
        m_pacer->stop();
}

void AudioInputUnit::paceOutage() noexcept {
    const double rate = m_sampleRate.load(std::memory_order_relaxed);
    const double due = double(m_clock.nowNanoseconds() - m_outageStart) * rate / 1e9;
    const std::int64_t most = std::int64_t(kMaxCatchUpBlocks) * m_blockFrames;
    const std::int64_t missing = std::min(std::int64_t(due) - m_outageFrames, most);
    if (missing > 0)
        fillSilence(std::uint32_t(missing));
}

void AudioInputUnit::scheduleRetry(bool afresh) {
    if (afresh)
        m_retryDelay = kFirstRetryNanoseconds;
    m_nextTry = m_clock.nowNanoseconds() + m_retryDelay;
    m_retryDelay = std::min(m_retryDelay * 2, kLastRetryNanoseconds);
}

void AudioInputUnit::tryAgain() {
    const std::uint32_t id = m_registry.deviceForUID(m_deviceUid);
    const auto info = m_registry.device(id);
    if (!info || !info->hasInputs())
        return; // tried once the list shows it again
    if (info->suspended)
        return; // tried once the list shows it awake
    ++m_retries;
    log::info("Audio input: trying \"{}\" again (try {} since it went away)",
              info->name.toStdString(), m_retries);
    // The engine's rate stays when the device offers it, so nothing else has to change.
    if (id != m_device)
        m_registry.setNominalSampleRate(id, m_sampleRate.load());
    m_tryDelivered.store(false, std::memory_order_relaxed);
    m_trying.store(true, std::memory_order_release);
    try {
        m_tryStream = m_registry.openInput(id, *this, m_blockFrames);
        m_tryStream->start();
        m_tryDevice = id;
    } catch (const AudioStreamError& error) {
        log::info("Audio input: \"{}\" is not back yet: {}", info->name.toStdString(),
                  error.what());
        m_tryStream.reset();
    }
    scheduleRetry(false);
}

void AudioInputUnit::endTry() {
    if (!m_tryStream)
        return;
    m_tryStream->stop();
    m_tryStream.reset();
    m_tryDelivered.store(false, std::memory_order_relaxed);
}

void AudioInputUnit::checkTry() {
    const std::int64_t now = m_clock.nowNanoseconds();
    if (m_tryStream) {
        if (m_tryDelivered.load(std::memory_order_acquire)) {
            comeBack();
            return;
        }
        if (m_tryStream->failed()) {
            // A device awake again is back: a fresh stream now, not when the back-off says.
            if (m_tryStream->failureReason() == AudioInputStream::kResumed) {
                m_retryDelay = kFirstRetryNanoseconds;
                m_nextTry = now;
            }
            log::info("Audio input: \"{}\" is not back yet: {}", m_deviceName.toStdString(),
                      m_tryStream->failureReason());
            endTry();
        } else if (now >= m_nextTry) {
            endTry(); // silent all along: a fresh stream below
        }
    }
    if (!m_tryStream && now >= m_nextTry)
        tryAgain();
}

void AudioInputUnit::comeBack() {
    stopOutagePacing();
    const std::uint32_t id = m_tryDevice;
    const auto info = m_registry.device(id);
    const QString name = info ? info->name : m_deviceName;
    const bool sameLayout = m_tryStream->channels() == m_streamChannels &&
                            m_tryStream->sampleRate() == m_sampleRate.load();
    m_away = false;
    paceWatchdog();
    m_retries = 0;
    m_reportedDevice = 0;
    log::info("Audio input: \"{}\" is back; measuring it again", name.toStdString());
    if (!sameLayout) {
        // Another layout or rate: a reconfiguration, as for any change of the device.
        endTry();
        m_trying.store(false, std::memory_order_release);
        switchDevice(id); // a refusal here calls it away again
        notifyPropertyChanged(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0);
    } else {
        // The try's stream becomes the unit's: its first delivery makes up the outage's rest
        // to the wall clock, so the time line loses nothing across the outage.
        m_stream = std::move(m_tryStream);
        m_device = id;
        if (info) {
            m_deviceUid = info->uid;
            m_deviceName = info->name;
        }
        m_knownDeviceChannels = deviceChannels();
        m_loggedOverflows = 0;
        m_ringOverflows.store(0, std::memory_order_relaxed);
        m_padOnDelivery = true;
        m_streamFrames = 0;
        m_arrivals.reset(m_stream->sampleRate());
        m_decoupled = m_stream->deliversOnServerThread();
        startEngineThread();
        m_trying.store(false, std::memory_order_release);
    }
    if (m_rejoinHandler)
        m_rejoinHandler(m_device);
}

void AudioInputUnit::onDeviceListChanged() {
    if (m_away) {
        const auto listed = m_registry.device(m_registry.deviceForUID(m_deviceUid));
        if (listed && listed->suspended) {
            endTry(); // what a sleeping device's stream hands on is not its audio
            return;
        }
        // Listed (again), or awake again: try it now rather than when the back-off says.
        if (!m_tryStream && listed) {
            m_retryDelay = kFirstRetryNanoseconds;
            m_nextTry = m_clock.nowNanoseconds();
            scheduleCheck();
        }
        return;
    }
    const auto info = m_registry.device(m_device);
    if (info && info->suspended && m_stream && (m_wantRunning || m_initialized)) {
        // Whatever its stream hands on now is no audio of the device.
        callAway(QString::fromUtf8(kSuspended));
        return;
    }
    if (!info) {
        if (m_wantRunning || m_initialized) {
            callAway(QStringLiteral("the device is gone"));
        } else {
            m_device = m_registry.defaultInputDevice();
            const auto fallback = m_registry.device(m_device);
            m_deviceUid = fallback ? fallback->uid : QString();
            m_deviceName = fallback ? fallback->name : QString();
        }
        rejoin();
        return;
    }
    const std::uint32_t channels = std::min(info->inputChannels, kMaxClientChannels);
    if (channels != m_knownDeviceChannels) {
        m_knownDeviceChannels = channels;
        restart();
        notifyPropertyChanged(kAudioDevicePropertyStreamConfiguration, kAudioUnitScope_Input, 1);
    }
    rejoin();
}

void AudioInputUnit::awaitDevice(const QString& uid) {
    m_rejoinUid = uid;
    rejoin();
}

// A restored device that was not listed yet when the unit started: the unit moves to it once
// it is. (A device that fails later is away, not waited for here.)
void AudioInputUnit::rejoin() {
    if (m_away || m_rejoinUid.isEmpty() || m_device != m_registry.virtualInputDevice())
        return;
    const std::uint32_t id = m_registry.deviceForUID(m_rejoinUid);
    const auto info = m_registry.device(id);
    if (!info || !info->hasInputs())
        return;
    log::info("Audio input: \"{}\" is there now; measuring it", info->name.toStdString());
    m_rejoinUid.clear();
    // The engine's rate stays when the device offers it, so nothing else has to change.
    m_registry.setNominalSampleRate(id, m_sampleRate.load());
    m_reportedDevice = 0;
    switchDevice(id); // a refusal here calls it away
    notifyPropertyChanged(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0);
    if (m_rejoinHandler)
        m_rejoinHandler(id);
}

void AudioInputUnit::onRateChanged(std::uint32_t id, double rate) {
    if (id != m_device)
        return;
    m_sampleRate.store(rate);
    if (m_hasClientFormat)
        m_clientFormat.mSampleRate = rate;
    restart();
    notifyPropertyChanged(kAudioDevicePropertyNominalSampleRate, kAudioUnitScope_Global, 0);
}

// ---- audio thread ----------------------------------------------------------------------------

void AudioInputUnit::deliver(const float* const* channels, std::uint32_t channelCount,
                             std::uint32_t frames) noexcept {
    if (m_trying.load(std::memory_order_acquire)) {
        // A try's stream: it is alive, and that is all the main thread needs to hear.
        if (frames > 0)
            m_tryDelivered.store(true, std::memory_order_release);
        return;
    }
    m_arrivals.note(m_streamFrames, frames, std::int64_t(monotonicNanoseconds()));
    m_streamFrames += frames;
    if (m_decoupled)
        push(channels, channelCount, frames);
    else
        consume(channels, channelCount, frames);
}

// Back after an outage: silence up to where the frames waiting begin on the wall clock, so that
// the time line has lost nothing; the stream's frames follow from there.
void AudioInputUnit::padAfterOutage(std::uint32_t waiting) noexcept {
    const double rate = m_sampleRate.load(std::memory_order_relaxed);
    const double due =
        double(m_clock.nowNanoseconds() - m_outageStart) * rate / 1e9 - double(waiting);
    const std::int64_t missing =
        std::min(std::int64_t(due) - m_outageFrames, std::int64_t(rate * 10.0));
    if (missing > 0)
        fillSilence(std::uint32_t(missing));
    m_streamOrigin = m_framesArrived;
}

void AudioInputUnit::consume(const float* const* channels, std::uint32_t channelCount,
                             std::uint32_t frames) noexcept {
    if (m_padOnDelivery) {
        m_padOnDelivery = false;
        padAfterOutage(frames);
    }
    m_framesArrived += frames;
    const std::uint32_t copied = std::min(channelCount, m_streamChannels);
    std::uint32_t offset = 0;
    while (offset < frames) {
        const std::uint32_t n = std::min(frames - offset, m_blockFrames - m_fill);
        for (std::uint32_t c = 0; c < copied; ++c)
            std::memcpy(m_block[c] + m_fill, channels[c] + offset, n * sizeof(float));
        m_fill += n;
        offset += n;
        if (m_fill == m_blockFrames) {
            fireBlock();
            m_fill = 0;
        }
    }
}

void AudioInputUnit::fillSilence(std::uint32_t frames) noexcept {
    while (frames > 0) {
        const std::uint32_t n = std::min(frames, m_blockFrames - m_fill);
        for (std::uint32_t c = 0; c < m_streamChannels; ++c)
            std::memset(m_block[c] + m_fill, 0, n * sizeof(float));
        m_fill += n;
        frames -= n;
        m_outageFrames += n;
        m_framesArrived += n;
        m_blockAway = true;
        if (m_fill == m_blockFrames) {
            fireBlock();
            m_fill = 0;
        }
    }
}

void AudioInputUnit::fireBlock() noexcept {
    // The host time is when the block's first frame arrived by the stream's steady clock, so
    // that a burst of blocks delivered at once still gets the times they were captured apart.
    AudioTimeStamp time;
    time.mSampleTime = double(m_blocksDelivered) * m_blockFrames;
    time.mFlags = kAudioTimeStampSampleTimeValid;
    const auto first =
        m_arrivals.timeOf(double(m_blocksDelivered) * m_blockFrames - double(m_streamOrigin));
    time.mHostTime = first ? std::uint64_t(std::max<std::int64_t>(*first, 0)) : 0;
    time.mTimeLine = m_arrivals.footing();
    if (first)
        time.mFlags |= kAudioTimeStampHostTimeValid;
    ++m_blocksDelivered;
    m_renderAway = std::exchange(m_blockAway, false);
    if (!m_inputCallback.inputProc)
        return;
    AudioUnitRenderActionFlags flags = m_renderAway ? kKoruRenderAction_InputAway : 0;
    m_inputCallback.inputProc(m_inputCallback.inputProcRefCon, &flags, &time, 1, m_blockFrames,
                              nullptr);
}

OSStatus AudioInputUnit::render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp*,
                                std::uint32_t, std::uint32_t frames, AudioBufferList* data) {
    // A block of the outage holds what the device gave before it went (or after it came back)
    // and silence for the rest; it is flagged either way.
    const bool away = m_renderAway;
    if (!away && !m_stream)
        return kAudioUnitErr_Uninitialized;
    if (!data || frames != m_blockFrames)
        return kAudioUnitErr_TooManyFramesToProcess;
    const bool failed = !away && m_stream->failed();
    const std::uint32_t bytes = frames * sizeof(float);
    const std::uint32_t destinations = std::min(data->mNumberBuffers, m_clientChannels);
    OSStatus status = failed ? kAudioHardwareNotRunningError : noErr;
    for (std::uint32_t i = 0; i < destinations; ++i) {
        AudioBuffer& buffer = data->mBuffers[i];
        if (!buffer.mData || buffer.mDataByteSize < bytes) {
            status = kAudioUnitErr_TooManyFramesToProcess;
            continue;
        }
        const std::int32_t source = m_channelMap[i].load(std::memory_order_relaxed);
        auto* out = static_cast<float*>(buffer.mData);
        if (failed || source < 0 || std::uint32_t(source) >= m_streamChannels)
            std::fill_n(out, frames, 0.0f);
        else
            std::memcpy(out, m_block[std::size_t(source)], bytes);
        buffer.mDataByteSize = bytes;
    }
    if (away && flags)
        *flags |= kKoruRenderAction_InputAway;
    return status;
}

} // namespace koru::platform
