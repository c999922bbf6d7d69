#include "zotools/ZOAudioInput.h"

#include "platform/audio/AudioInputUnit.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/log/Log.h"
#include "zotools/CAException.h"
#include "zotools/ZOInputClientException.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

ZOAudioInput::ZOAudioInput(koru::platform::DeviceRegistry& registry, AudioDeviceID deviceID,
                           std::uint32_t requestedFrames)
    : ZOAudioOutputUnit(registry, true, false), m_requestedFrames(requestedFrames) {
    Log(LogLevel::Info,
        fmt::format("Trying to initialize Audio Engine with Device ID {}...", deviceID));
    try {
        if (deviceID == 0) {
            deviceID = registry.defaultInputDevice();
            Log(LogLevel::Info, fmt::format("-I think I'll better use the Default Input Device "
                                            "with the Device ID {}.",
                                            deviceID));
        } else if (!registry.device(deviceID)) {
            // A device unplugged since its ID was stored: take the default rather than fail.
            const AudioDeviceID fallback = registry.defaultInputDevice();
            Log(LogLevel::Warning, fmt::format("Device ID {} is not available, using the Default "
                                               "Input Device with the Device ID {}.",
                                               deviceID, fallback));
            deviceID = fallback;
        }
        SetCurrentDevice(deviceID);
        const AURenderCallbackStruct callback{&ZOAudioInput::InputProc, this};
        SetProperty(kAudioOutputUnitProperty_SetInputCallback, &callback, sizeof callback, 0,
                    kAudioUnitScope_Global);
        ZOAudioInput::SetupBuffers(0);
        AddPropertyListener(kAudioOutputUnitProperty_CurrentDevice);
        ApplyPace();
        Log(LogLevel::Info, "Audio Engine is set up and fine.");
    } catch (const CAException&) {
        Log(LogLevel::Error, "Failed to initialize Audio Input!");
    }
}

ZOAudioInput::~ZOAudioInput() {
    // The callback points at this object: no pass may start once destruction begins.
    if (AudioUnit unit = Instance())
        unit->stop();
    FreeBufferList(m_bufferList);
}

void ZOAudioInput::PropertyChanged(AudioUnitPropertyID id, AudioUnitScope scope,
                                   AudioUnitElement element) {
    Reconfigure(id, scope, element);
}

void ZOAudioInput::SetupBuffers(std::uint32_t extraChannels) {
    m_deviceFormat = GetStreamFormat(kAudioUnitScope_Input, 1);
    m_hardwareChannels = m_deviceFormat.mChannelsPerFrame;
    m_totalChannels = extraChannels + m_hardwareChannels;

    m_clientFormat = ClientFormatFor(m_deviceFormat.mSampleRate, m_totalChannels);
    // The unit delivers the hardware channels only: the extra channels are the engine's own,
    // written after the unit's render, so they come and go without touching the unit's format
    // (which a running unit refuses to change).
    SetStreamFormat(kAudioUnitScope_Output, 1,
                    m_hardwareChannels > 0
                        ? ClientFormatFor(m_deviceFormat.mSampleRate, m_hardwareChannels)
                        : m_clientFormat);

    std::uint32_t frames = m_requestedFrames;
    SetProperty(kAudioDevicePropertyBufferFrameSize, &frames, sizeof frames, 0,
                kAudioUnitScope_Global);
    std::uint32_t size = sizeof m_grantedFrames;
    GetProperty(kAudioDevicePropertyBufferFrameSize, &m_grantedFrames, &size, 0,
                kAudioUnitScope_Global);
    Log(LogLevel::Info, fmt::format("Using a Buffer Size of {} frames.", m_grantedFrames));
    Initialize();

    FreeBufferList(m_bufferList); // a second setup (a derived engine's) replaces the first
    std::string failure;
    m_bufferList = AllocateBufferList(m_totalChannels, 4 * m_grantedFrames, &failure);
    Log(m_bufferList ? LogLevel::Info : LogLevel::Error,
        fmt::format("I am allocating the Audio Buffers, {} channels with {} bytes each...{}",
                    m_totalChannels, 4 * m_grantedFrames, m_bufferList ? "done." : failure));
    if (!m_bufferList)
        throw CAException(1);
}

AudioStreamBasicDescription ZOAudioInput::ClientFormatFor(double rate, std::uint32_t channels) {
    return float32Format(rate, channels,
                         channels == 1 ? kAudioFormatFlagsFloatPacked
                                       : kAudioFormatFlagsFloatNonInterleaved);
}

AudioBufferList* ZOAudioInput::ExchangeBufferList(AudioBufferList* next) {
    AudioBufferList* previous = m_bufferList;
    m_bufferList = next;
    m_totalChannels = next ? next->mNumberBuffers : 0;
    m_clientFormat = ClientFormatFor(m_clientFormat.mSampleRate, m_totalChannels);
    return previous;
}

AudioBufferList* ZOAudioInput::AllocateBufferList(std::uint32_t channels, std::uint32_t bytes,
                                                  std::string* failure) {
    auto* list = static_cast<AudioBufferList*>(std::calloc(1, sizeof(AudioBufferList)));
    if (!list)
        return nullptr;
    list->mBuffers =
        static_cast<AudioBuffer*>(std::calloc(std::max(channels, 1u), sizeof(AudioBuffer)));
    if (!list->mBuffers) {
        std::free(list);
        return nullptr;
    }
    list->mNumberBuffers = channels;
    for (std::uint32_t c = 0; c < channels; ++c) {
        AudioBuffer& buffer = list->mBuffers[c];
        buffer.mNumberChannels = 1;
        buffer.mDataByteSize = bytes;
        buffer.mData = std::malloc(std::max(bytes, 1u));
        if (!buffer.mData) {
            if (failure)
                *failure = fmt::format(" ->Something went wrong at channel {}, I will give up.", c);
            FreeBufferList(list);
            return nullptr;
        }
    }
    return list;
}

void ZOAudioInput::FreeBufferList(AudioBufferList* list) {
    if (!list)
        return;
    if (list->mBuffers) {
        for (std::uint32_t c = 0; c < list->mNumberBuffers; ++c)
            std::free(list->mBuffers[c].mData);
        std::free(list->mBuffers);
    }
    std::free(list);
}

void ZOAudioInput::AddClient(ZOInputClient* client) {
    if (!client)
        return;
    {
        EditLock lock(*this);
        m_clients.push_back(client);
        client->SetHost(this);
        client->SetNumberOfChannels(m_totalChannels);
    }
    CountTowardPace(*client, 1);
}

void ZOAudioInput::RemoveClient(ZOInputClient* client) {
    bool removed = false;
    {
        EditLock lock(*this);
        Log(LogLevel::Info, "Removing Input Client from I/O.");
        // A removed client forgets this engine (without its own SetHost, which would react to a
        // new host): it may outlive the engine, and its destructor must not reach back into it.
        removed = std::erase(m_clients, client) > 0;
        if (removed && client->Host() == this)
            client->ZOInputClient::SetHost(nullptr);
    }
    if (!removed)
        return;
    CountTowardPace(*client, -1);
}

// A drawn client is counted by being in the list: ApplyPace reads its redraw from there.
void ZOAudioInput::CountTowardPace(const ZOInputClient& client, int delta) {
    if (client.NeedsPromptBlocks())
        ChangePromptNeeds(delta);
    else if (client.DrawnEverySeconds() > 0.0)
        ApplyPace();
    else
        ChangeUsualPaceNeeds(delta);
}

void ZOAudioInput::ChangeUsualPaceNeeds(int delta) {
    m_usualNeeds = std::uint32_t(std::int64_t(m_usualNeeds) + delta);
    ApplyPace();
}

void ZOAudioInput::ChangePromptNeeds(int delta) {
    m_promptNeeds = std::uint32_t(std::int64_t(m_promptNeeds) + delta);
    ApplyPace();
}

void ZOAudioInput::ApplyPace() {
    koru::platform::AudioInputUnit* unit = HardwareUnit();
    if (!unit)
        return;
    // Only this thread edits the client list, so it is read here without the lock.
    double drawn = 0.0;
    if (m_usualNeeds == 0) {
        for (const ZOInputClient* client : m_clients) {
            const double every = client->DrawnEverySeconds();
            if (every > 0.0 && (drawn == 0.0 || every < drawn))
                drawn = every;
        }
    }
    unit->setGroupedWakeSeconds(drawn > 0.0 ? drawn
                                            : koru::platform::AudioInputUnit::kGroupedWakeSeconds);
    unit->setGroupedWakes(m_promptNeeds == 0);
}

void ZOAudioInput::Start() {
    try {
        ZOAudioOutputUnit::Start();
    } catch (const CAException& failure) {
        // Not swallowed: the engine knows it is not running, and the unit reports the device
        // and moves to the virtual input from the main loop.
        m_lastStartError.store(failure.GetError());
        m_running.store(false);
        Log(LogLevel::Error, "Starting IO for Device...ERROR!");
        return;
    }
    m_lastStartError.store(noErr);
    m_streamEpoch.fetch_add(1, std::memory_order_acq_rel);
    // The device by its stable identity: one back under another id (a server restart, a
    // replug) is the same device, and its measurements go on.
    QString device;
    if (const koru::platform::AudioInputUnit* unit = HardwareUnit()) {
        device = unit->currentDeviceUID();
    } else {
        try {
            device = QString::number(GetCurrentDevice());
        } catch (const CAException&) {
            // A unit that cannot name its device counts as another one: a break either way.
        }
    }
    if (device.isEmpty() || device != m_startedDevice) {
        m_startedDevice = device;
        m_deviceEpoch.fetch_add(1, std::memory_order_acq_rel);
    }
    m_running.store(true);
    Log(LogLevel::Info, "Starting IO for Device... done.");
}

koru::platform::AudioInputUnit* ZOAudioInput::HardwareUnit() const {
    return dynamic_cast<koru::platform::AudioInputUnit*>(Instance());
}

void ZOAudioInput::Stop() {
    try {
        ZOAudioOutputUnit::Stop();
    } catch (const CAException&) {
        Log(LogLevel::Error, "Stopping IO for Device... ERROR!");
        return;
    }
    m_running.store(false);
    Log(LogLevel::Info, "Stopping IO for Device... done.");
}

void ZOAudioInput::Reconfigure(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) {
    Stop();
    {
        EditLock lock(*this);
        FreeBufferList(m_bufferList);
        m_bufferList = nullptr;
        Uninitialize();
        SetupBuffers(0);
        for (ZOInputClient* client : m_clients)
            client->SetNumberOfChannels(m_totalChannels);
        for (ZOInputClient* client : m_clients)
            client->SetHost(this);
    }
    Start();
}

ZOAudioInput::EditLock::EditLock(ZOAudioInput& engine) : m_engine(engine) {
    m_engine.m_engineMutex.lock();
    m_engine.m_editThread.store(std::this_thread::get_id());
}

ZOAudioInput::EditLock::~EditLock() {
    // Taken while the mutex is still held: another thread's edit may queue its own at once.
    std::vector<std::function<void()>> work;
    work.swap(m_engine.m_afterEdit);
    m_engine.m_editThread.store(std::thread::id());
    m_engine.m_engineMutex.unlock();
    m_engine.LogKeptLines();
    for (std::function<void()>& step : work) {
        try {
            step();
        } catch (...) {
            // A step that fails is its own caller's to report; the others still run.
        }
    }
}

bool ZOAudioInput::InEdit() const {
    return m_editThread.load() == std::this_thread::get_id();
}

void ZOAudioInput::AfterEdit(std::function<void()> work) {
    if (InEdit())
        m_afterEdit.push_back(std::move(work));
    else
        work();
}

void ZOAudioInput::Log(LogLevel level, std::string line) const {
    if (m_editThread.load() == std::this_thread::get_id()) {
        std::lock_guard lock(m_keptLinesMutex);
        m_keptLines.emplace_back(level, std::move(line));
        return;
    }
    switch (level) {
    case LogLevel::Info:
        koru::log::info("{}", line);
        break;
    case LogLevel::Warning:
        koru::log::warn("{}", line);
        break;
    case LogLevel::Error:
        koru::log::error("{}", line);
        break;
    }
}

void ZOAudioInput::ReportFailure(const std::string& line) const {
    Log(LogLevel::Error, line);
}

void ZOAudioInput::LogKeptLines() const noexcept {
    std::vector<std::pair<LogLevel, std::string>> lines;
    {
        std::lock_guard lock(m_keptLinesMutex);
        lines.swap(m_keptLines);
    }
    try {
        for (auto& [level, line] : lines)
            Log(level, std::move(line));
    } catch (...) {
        // A log that fails loses its lines, never the edit.
    }
}

OSStatus ZOAudioInput::InputProc(void* context, AudioUnitRenderActionFlags* flags,
                                 const AudioTimeStamp* time, std::uint32_t bus,
                                 std::uint32_t frames, AudioBufferList*) {
    auto* self = static_cast<ZOAudioInput*>(context);
    std::unique_lock lock(self->m_engineMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // An edit is under way on the main thread: skip this block, but never silently.
        self->m_skippedPending.fetch_add(1, std::memory_order_relaxed);
        self->m_skippedFramesPending.fetch_add(frames, std::memory_order_relaxed);
        self->m_skippedTotal.fetch_add(1, std::memory_order_relaxed);
        self->m_skippedFramesTotal.fetch_add(frames, std::memory_order_relaxed);
        self->BlockSkipped();
        return noErr;
    }
    self->CreditSkippedBlocks();
    self->RenderAndProcess(flags, time, bus, frames);
    return noErr;
}

void ZOAudioInput::CreditSkippedBlocks() noexcept {
    // Both counts are written on the audio thread only: this pass sees every skip before it.
    const std::uint64_t skipped = m_skippedPending.exchange(0, std::memory_order_relaxed);
    const std::uint64_t frames = m_skippedFramesPending.exchange(0, std::memory_order_relaxed);
    if (skipped == 0)
        return;
    for (ZOInputClient* client : m_clients)
        client->AddSkippedBlocks(skipped, frames);
}

void ZOAudioInput::RenderAndProcess(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time,
                                    std::uint32_t bus, std::uint32_t frames) {
    if (!m_bufferList || frames > m_grantedFrames)
        return;
    // A failed render must not pass last block's samples on as new audio, nor its silence as a
    // measurement: the block counts as the input's absence.
    AudioUnitRenderActionFlags none = 0;
    if (!flags)
        flags = &none;
    if (Render(flags, time, bus, frames, m_bufferList) != noErr) {
        SilenceBuffers(frames);
        *flags |= kKoruRenderAction_InputAway;
    }
    m_inputAway.store((*flags & kKoruRenderAction_InputAway) != 0, std::memory_order_relaxed);
    const bool stamped = time && (time->mFlags & kAudioTimeStampHostTimeValid) != 0;
    m_blockHostTime.store(stamped ? time->mHostTime : std::uint64_t(m_passClock.nowNanoseconds()),
                          std::memory_order_relaxed);
    try {
        Process(time, bus, frames);
    } catch (...) {
        // Exceptions never leave the audio callback; Process reports client failures itself.
    }
}

void ZOAudioInput::SilenceBuffers(std::uint32_t frames) {
    for (std::uint32_t c = 0; c < m_bufferList->mNumberBuffers; ++c) {
        AudioBuffer& buffer = m_bufferList->mBuffers[c];
        buffer.mDataByteSize = frames * 4;
        std::memset(buffer.mData, 0, std::size_t(frames) * 4);
    }
}

void ZOAudioInput::Process(const AudioTimeStamp*, std::uint32_t, std::uint32_t frames) {
    for (ZOInputClient* client : m_clients) {
        if (client->IsPaused())
            continue;
        try {
            client->Process(m_bufferList, frames);
        } catch (const ZOInputClientException& failure) {
            ErrorHandler(failure.Code());
        } catch (...) {
            ErrorHandler(std::uint64_t(std::uint32_t(kAudioHardwareUnspecifiedError)));
        }
    }
    AfterProcess();
}
