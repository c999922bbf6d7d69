/*
 * Each setter and life-cycle call takes m_pathMutex before m_stateMutex, and the read-only queries
 * take only the state lock. setProperty and onRateChanged call flushNews once both locks are
 * released. Choosing a device runs setCurrentDevice, then switchDevice, which stops the unit,
 * re-reads the device from the registry, initializes again if the unit was initialized and starts
 * again if a start was wanted. A start opens the stream through openAndStartStream, which sizes
 * the block buffers and resets every per-stream counter before the stream starts. The rate is kept
 * in the atomic m_sampleRate, so the audio thread can read it without going to the registry.
 */
#include "platform/audio/AudioInputUnit.h"

#include "platform/audio/AudioStreamError.h"
#include "platform/desktop/MainThread.h"
#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

// The input unit's configuration (main thread, under the state lock): properties, stream
// formats, the channel map, the device switch and the stream's open, start and stop.

namespace koru::platform {

// ---- what the main thread asks --------------------------------------------------------------

QString AudioInputUnit::userDeviceUID() const {
    std::lock_guard lock(m_stateMutex);
    // While a rejoin UID is recorded it is reported instead of the open device's UID.
    // setCurrentDevice clears it, so after the user picks a device that device is the one
    // reported.
    return m_rejoinUid.isEmpty() ? m_deviceUid : m_rejoinUid;
}

QString AudioInputUnit::currentDeviceUID() const {
    std::lock_guard lock(m_stateMutex);
    return m_deviceUid;
}

QString AudioInputUnit::awaitedDeviceUID() const {
    std::lock_guard lock(m_stateMutex);
    // Away means the current device is the one waited for. Otherwise the answer is the rejoin UID,
    // which is empty after setCurrentDevice.
    return m_away ? m_deviceUid : m_rejoinUid;
}

bool AudioInputUnit::isAway() const {
    std::lock_guard lock(m_stateMutex);
    return m_away;
}

int AudioInputUnit::retries() const {
    std::lock_guard lock(m_stateMutex);
    return m_outage.retries();
}

QString AudioInputUnit::currentDeviceName() const {
    std::lock_guard lock(m_stateMutex);
    return m_deviceName;
}

bool AudioInputUnit::isInitialized() const {
    std::lock_guard lock(m_stateMutex);
    return m_initialized;
}

bool AudioInputUnit::isRunning() const {
    std::lock_guard lock(m_stateMutex);
    return m_running;
}

std::string AudioInputUnit::failureReason() const {
    std::lock_guard lock(m_stateMutex);
    return m_failureReason.toStdString();
}

// ---- device facts ----------------------------------------------------------------------------

std::uint32_t AudioInputUnit::deviceChannels() const {
    // The registry is read on every call rather than cached. A device missing from it counts as 0
    // channels, which makes deviceFormat and the channel map zero-length.
    const auto info = m_registry.device(m_device);
    return info ? std::min(info->inputChannels, kMaxClientChannels) : 0;
}

double AudioInputUnit::deviceRate() const {
    const auto info = m_registry.device(m_device);
    return info ? info->nominalSampleRate : 0.0;
}

AudioStreamBasicDescription AudioInputUnit::deviceFormat() const {
    // The rate is the stored m_sampleRate, not the registry's, so it matches what the open stream
    // runs at. Mono uses packed flags and wider formats use non-interleaved ones, so in both cases
    // each channel has its own buffer.
    const std::uint32_t channels = deviceChannels();
    return float32Format(m_sampleRate.load(), channels,
                         channels == 1 ? kAudioFormatFlagsFloatPacked
                                       : kAudioFormatFlagsFloatNonInterleaved);
}

std::uint32_t AudioInputUnit::devicePeriodFrames() const {
    std::lock_guard lock(m_stateMutex);
    // 0 while no stream is open.
    return m_stream ? m_stream->periodFrames() : 0;
}

// ---- properties ------------------------------------------------------------------------------

OSStatus AudioInputUnit::getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope,
                                         AudioUnitElement element, std::uint32_t* size,
                                         bool* writable) {
    // Sizes match the values getProperty answers with: 4 bytes for the 32-bit IDs, flags and frame
    // counts, and 8 for the double rate.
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
        // The input scope of element 1 is the device side. It is read-only, as setStreamFormat
        // refuses it.
        canWrite = !(scope == kAudioUnitScope_Input && element == 1);
        break;
    case kAudioOutputUnitProperty_ChannelMap:
        // One 32-bit entry per client channel. For example, a 2-channel client format gives 8
        // bytes. Without a client format the device's channel count is used.
        bytes = channelMapLength() * 4;
        break;
    default:
        // Unknown IDs fail before size or writable is touched.
        return kAudioUnitErr_InvalidProperty;
    }
    // Either pointer may be null when the caller wants only one answer.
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
        return answer(m_device.load(), data, size);
    case kAudioOutputUnitProperty_EnableIO:
        // Only the input scope can be enabled. Any other scope reads 0, because this unit never
        // plays.
        return answer(std::uint32_t(scope == kAudioUnitScope_Input ? m_enableInput : 0), data,
                      size);
    case kAudioDevicePropertyBufferFrameSize:
        return answer(m_blockFrames, data, size);
    case kAudioDevicePropertyNominalSampleRate: {
        // Read from the audio thread too (the clients' host rate): no registry access here.
        const double rate = m_sampleRate.load();
        // The rate is 0 until initialize, switchDevice or a stream open stores one. A device
        // without a rate is reported as a bad device.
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
    // Handled before the locks are taken: onRateChanged, which the registry calls before
    // returning, takes both locks itself and calls flushNews.
    if (id == kAudioDevicePropertyNominalSampleRate) {
        // The registry calls the rate listeners, onRateChanged among them, before it returns.
        double rate = 0;
        if (!read(data, size, rate))
            return kAudioUnitErr_InvalidPropertyValue;
        return m_registry.setNominalSampleRate(m_device, rate);
    }
    OSStatus status = noErr;
    {
        // Path lock first, then state lock, the same order as initialize, start, stop and
        // onRateChanged.
        const std::lock_guard path(m_pathMutex);
        std::lock_guard lock(m_stateMutex);
        status = setPropertyLocked(id, scope, element, data, size);
    }
    // Called after the scope closes, so it runs with neither lock held, as in onRateChanged.
    flushNews();
    return status;
}

OSStatus AudioInputUnit::setPropertyLocked(AudioUnitPropertyID id, AudioUnitScope scope,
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
        // Capture can be switched on or off only while the unit is uninitialized.
        if (m_initialized)
            return kAudioUnitErr_CannotDoInCurrentContext;
        // Only input scope, element 1 toggles capture.
        if (scope == kAudioUnitScope_Input && element == 1) {
            m_enableInput = enable != 0;
            return noErr;
        }
        // This unit only captures; playback is the default output unit's job.
        return enable == 0 ? noErr : kAudioUnitErr_InvalidPropertyValue;
    }
    case kAudioDevicePropertyBufferFrameSize: {
        std::uint32_t frames = 0;
        // The value is checked before the running state, so a bad size or an out-of-range count is
        // refused even while stopped. A count outside kMinBlockFrames..kMaxBlockFrames is refused.
        if (!read(data, size, frames) || frames < kMinBlockFrames || frames > kMaxBlockFrames)
            return kAudioUnitErr_InvalidPropertyValue;
        // The new count takes effect at the next openAndStartStream, which sizes the block buffers
        // from it.
        if (m_running)
            return kAudioUnitErr_CannotDoInCurrentContext;
        m_blockFrames = frames;
        return noErr;
    }
    case kAudioOutputUnitProperty_SetInputCallback: {
        AURenderCallbackStruct callback;
        if (!read(data, size, callback))
            return kAudioUnitErr_InvalidPropertyValue;
        // The callback cannot change while the unit runs.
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
    // Only element 1, the input bus, has formats.
    if (element != 1)
        return kAudioUnitErr_InvalidElement;
    if (scope == kAudioUnitScope_Input)
        return answer(deviceFormat(), data, size);
    if (scope != kAudioUnitScope_Output)
        return kAudioUnitErr_InvalidScope;
    // Until a client format is set, the client side reads the same as the device side.
    if (!m_hasClientFormat)
        return answer(deviceFormat(), data, size);
    AudioStreamBasicDescription client = m_clientFormat;
    // The rate always follows the current device rate. A format set with mSampleRate 0 therefore
    // reads back with the device's rate.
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
    // Only 32-bit float linear PCM with one frame per packet and 4 bytes per frame is accepted.
    // Those 4 bytes are one sample of one channel's buffer.
    const bool isFloat32 = format.mFormatID == kAudioFormatLinearPCM &&
                           (format.mFormatFlags & kAudioFormatFlagIsFloat) &&
                           format.mBitsPerChannel == 32 && format.mBytesPerFrame == 4 &&
                           format.mFramesPerPacket == 1;
    // Mono, or non-interleaved: every channel in its own buffer.
    const bool separate =
        format.mChannelsPerFrame == 1 || (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
    // A format with 0 channels or more than kMaxClientChannels is refused as well.
    if (!isFloat32 || !separate || format.mChannelsPerFrame == 0 ||
        format.mChannelsPerFrame > kMaxClientChannels)
        return kAudioUnitErr_FormatNotSupported;
    // An input has no rate converter: the client runs at the device's rate.
    if (format.mSampleRate != 0 && format.mSampleRate != m_sampleRate.load()) {
        log::warn("Refused a client format at {} Hz: the input device runs at {} Hz",
                  format.mSampleRate, m_sampleRate.load());
        return kAudioUnitErr_FormatNotSupported;
    }
    // From here the channel map length is the client's channel count. For example, a 2-channel
    // format on an 8-channel device gives a map of 2 entries, or 8 bytes.
    m_clientFormat = format;
    m_hasClientFormat = true;
    m_clientChannels = format.mChannelsPerFrame;
    return noErr;
}

OSStatus AudioInputUnit::setCurrentDevice(std::uint32_t id) {
    // ID 0 means the registry's default input device.
    if (id == 0)
        id = m_registry.defaultInputDevice();
    const auto info = m_registry.device(id);
    // Checked before any state changes, so a bad ID leaves the current device and all outage state
    // untouched.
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
    // The release store publishes the cleared state above to a thread that reads the flag with
    // acquire.
    m_trying.store(false, std::memory_order_release);
    m_outage.forget();
    // switchDevice's status is not passed on.
    switchDevice(id);
    tellPropertyChanged(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0);
    return noErr;
}

// ---- channel map -----------------------------------------------------------------------------

std::uint32_t AudioInputUnit::channelMapLength() const {
    return m_hasClientFormat ? m_clientChannels : deviceChannels();
}

void AudioInputUnit::resetChannelMap() {
    // Sets the identity map: client channel i takes device channel i, for all kMaxClientChannels
    // slots.
    for (std::uint32_t i = 0; i < kMaxClientChannels; ++i)
        m_channelMap[i].store(std::int32_t(i), std::memory_order_relaxed);
}

OSStatus AudioInputUnit::getChannelMap(void* data, std::uint32_t* size) const {
    const std::uint32_t length = channelMapLength();
    const std::uint32_t hardware = deviceChannels();
    // With data null the call is a size query and answers with the full map length in bytes.
    if (!size)
        return kAudioUnitErr_InvalidPropertyValue;
    if (!data) {
        *size = length * 4;
        return noErr;
    }
    // Copies only as many entries as fit. For example, a length of 4 and *size of 8 copies 2
    // entries and leaves *size at 8.
    const std::uint32_t count = std::min(length, *size / 4);
    auto* out = static_cast<std::int32_t*>(data);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int32_t source = m_channelMap[i].load(std::memory_order_relaxed);
        // An entry naming a channel the current device does not have reads back as -1, as does a
        // stored -1.
        out[i] = source >= 0 && std::uint32_t(source) < hardware ? source : -1;
    }
    *size = count * 4;
    return noErr;
}

OSStatus AudioInputUnit::setChannelMap(const void* data, std::uint32_t size) {
    // A size of 0 with data present is accepted and sets every slot to -1.
    if (!data || size % 4 != 0)
        return kAudioUnitErr_InvalidPropertyValue;
    const std::uint32_t count = size / 4;
    const std::uint32_t hardware = deviceChannels();
    // The limit is the larger of the device and client widths. For example, a 2-channel device
    // with a 4-channel client format accepts up to 4 entries.
    const std::uint32_t limit = std::max(hardware, channelMapLength());
    if (count > limit) {
        log::warn("Refused a channel map of {} entries: the input has {} channels", count, limit);
        return kAudioUnitErr_InvalidPropertyValue;
    }
    const auto* map = static_cast<const std::int32_t*>(data);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each entry must be -1 or an index below the device's channel count.
        if (map[i] < -1 || (map[i] >= 0 && std::uint32_t(map[i]) >= hardware)) {
            log::warn("Refused a channel map naming input {} of a {}-channel device", map[i],
                      hardware);
            return kAudioUnitErr_InvalidPropertyValue;
        }
    }
    // The whole map is validated before any store, so a refused map leaves the old one in place.
    // Slots past count become -1. Each slot is its own relaxed atomic, so a reader during this
    // loop may see old and new entries mixed.
    for (std::uint32_t i = 0; i < kMaxClientChannels; ++i)
        m_channelMap[i].store(i < count ? map[i] : -1, std::memory_order_relaxed);
    return noErr;
}

// ---- life cycle ------------------------------------------------------------------------------

OSStatus AudioInputUnit::initialize() {
    const std::lock_guard path(m_pathMutex);
    std::lock_guard lock(m_stateMutex);
    // Fails while the device is not listed or has no inputs, leaving m_initialized as it was.
    const auto info = m_registry.device(m_device);
    if (!info || !info->hasInputs())
        return kAudioHardwareBadDeviceError;
    // The rate and channel count are taken from the device. A client format set earlier keeps its
    // own channel count.
    m_sampleRate.store(info->nominalSampleRate);
    m_knownDeviceChannels = std::min(info->inputChannels, kMaxClientChannels);
    if (!m_hasClientFormat) {
        m_clientChannels = m_knownDeviceChannels;
    }
    m_initialized = true;
    return noErr;
}

OSStatus AudioInputUnit::uninitialize() {
    const std::lock_guard path(m_pathMutex);
    std::lock_guard lock(m_stateMutex);
    // stop closes any stream before the unit counts as uninitialized.
    stop();
    m_initialized = false;
    return noErr;
}

OSStatus AudioInputUnit::start() {
    const std::lock_guard path(m_pathMutex);
    std::lock_guard lock(m_stateMutex);
    if (!m_initialized)
        return kAudioUnitErr_Uninitialized;
    // Recorded before any outcome, so it stays true even when the device refuses below. restart
    // and switchDevice read it to decide whether to start again.
    m_wantRunning = true;
    paceWatchdog();
    if (m_running)
        return noErr;
    // With capture disabled the unit counts as running but opens no stream.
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
    // On failure, deviceRefused gets the message openAndStartStream stored in m_startError, and
    // m_running stays false.
    const OSStatus status = openAndStartStream();
    if (status != noErr) {
        deviceRefused(m_startError);
        return status;
    }
    m_running = true;
    // Cleared only after a successful open.
    m_reportedDevice = 0;
    return noErr;
}

OSStatus AudioInputUnit::stop() {
    const std::lock_guard path(m_pathMutex);
    std::lock_guard lock(m_stateMutex);
    ++m_epoch;
    stopOutagePacing();
    endTry();
    endProbe();
    // The stream and its engine thread are stopped before m_running falls.
    closeStream();
    m_running = false;
    // Clearing the wish makes a later restart do nothing until start is called again.
    m_wantRunning = false;
    m_pendingFailure.clear();
    paceWatchdog();
    return noErr;
}

OSStatus AudioInputUnit::restart() {
    // A no-op unless a start is wanted. stop clears m_wantRunning and start sets it again.
    if (!m_wantRunning)
        return noErr;
    stop();
    return start();
}

OSStatus AudioInputUnit::openAndStartStream() {
    // Any stream already open is closed first, so this call replaces it.
    closeStream();
    m_startError.clear();
    try {
        // openInput and the calls below may throw AudioStreamError, which the catch turns into a
        // status.
        m_stream = m_registry.openInput(m_device, *this, m_blockFrames);
        m_streamChannels = std::min(m_stream->channels(), kMaxClientChannels);
        // One contiguous buffer holds channels × block frames floats, and m_block[c] points at
        // channel c's slice. For example, with 2 channels and 256 frames the buffer holds 512
        // floats and m_block[1] starts at offset 256.
        m_blockStorage.assign(std::size_t(m_streamChannels) * m_blockFrames, 0.0f);
        m_block.resize(m_streamChannels);
        for (std::uint32_t c = 0; c < m_streamChannels; ++c)
            m_block[c] = m_blockStorage.data() + std::size_t(c) * m_blockFrames;
        // Every fill, delivery, silence, stall, overflow and loss counter starts from zero for the
        // new stream.
        m_fill = 0;
        m_blocksDelivered = 0;
        m_framesArrived = 0;
        m_streamFrames = 0;
        m_streamOrigin = 0;
        m_blockAway = false;
        m_padOnDelivery = false;
        m_silentRun = 0;
        m_silentBlocks.store(0, std::memory_order_relaxed);
        m_loggedOverflows = 0;
        m_loggedLostFrames = 0;
        m_loggedStalledFrames = 0;
        m_stalledFrames.store(0, std::memory_order_relaxed);
        m_feed.resetOverflows();
        m_lostFrames.store(0, std::memory_order_relaxed);
        // JACK runs at the server's rate whatever the device entry says.
        m_sampleRate.store(m_stream->sampleRate());
        // Arrival timing is measured against the stream's own rate.
        m_arrivals.reset(m_stream->sampleRate());
        const auto listed = m_registry.device(m_device);
        // With the device gone from the list the stall watch is armed with 0 seconds of latency.
        armStallWatch(listed ? listed->latencySeconds : 0.0);
        m_decoupled = m_stream->deliversOnServerThread();
        // The engine thread runs and the delivery size is asked for before the stream starts
        // delivering.
        startEngineThread();
        askDeliveryFrames();
        m_stream->start();
    } catch (const AudioStreamError& error) {
        // The message is kept for deviceRefused. The stream is closed again, so a failed open
        // leaves no stream behind.
        m_startError = QString::fromStdString(error.what());
        log::warn("Audio input: could not start device {}: {}", m_device.load(), error.what());
        closeStream();
        return error.status();
    }
    return noErr;
}

void AudioInputUnit::closeStream() {
    // Does nothing without a stream, so stop and repeated closes are harmless.
    if (!m_stream)
        return;
    // The stream is stopped before the engine thread, then both the stream and its listener are
    // released.
    m_stream->stop();
    stopEngineThread();
    m_stream.reset();
    m_streamListener.reset();
}

OSStatus AudioInputUnit::switchDevice(std::uint32_t id) {
    // Both flags are read before stop clears m_wantRunning.
    const bool wasInitialized = m_initialized;
    const bool wanted = m_wantRunning;
    stop();
    // Cleared so that initialize below re-reads the new device.
    m_initialized = false;
    m_device = id;
    const auto info = m_registry.device(id);
    // UID and name become empty when the device is not listed.
    m_deviceUid = info ? info->uid : QString();
    m_deviceName = info ? info->name : QString();
    resetChannelMap();
    m_sampleRate.store(deviceRate());
    m_knownDeviceChannels = deviceChannels();
    // An uninitialized unit only takes the new device and stays stopped.
    if (!wasInitialized)
        return noErr;
    // A set-up failure leaves the unit uninitialized and is reported through deviceRefused.
    if (const OSStatus status = initialize(); status != noErr) {
        deviceRefused(QStringLiteral("the device cannot be set up"));
        return status;
    }
    // Starts again only if a start was wanted before the switch.
    return wanted ? start() : noErr;
}

void AudioInputUnit::onRateChanged(std::uint32_t id, double rate) {
    // Rate changes on other devices are ignored.
    if (id != m_device)
        return;
    if (!onMainThread()) {
        // A try set the rate of the device it opens: a reconfiguration is the main thread's.
        postToMainThread(m_context.get(), [this, id, rate] { onRateChanged(id, rate); });
        return;
    }
    {
        const std::lock_guard path(m_pathMutex);
        std::lock_guard lock(m_stateMutex);
        m_sampleRate.store(rate);
        // The client format follows the new rate, as setStreamFormat accepts only the device's
        // rate.
        if (m_hasClientFormat)
            m_clientFormat.mSampleRate = rate;
        // Reopens the stream at the new rate, but only if a start was wanted.
        restart();
        tellPropertyChanged(kAudioDevicePropertyNominalSampleRate, kAudioUnitScope_Global, 0);
    }
    flushNews();
}

} // namespace koru::platform
