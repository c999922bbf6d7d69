#pragma once

#include "platform/audio/MonotonicClock.h"
#include "zotools/ChannelOutage.h"
#include "zotools/ZOAudioOutputUnit.h"
#include "zotools/ZOInputClient.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace koru::platform {
class AudioInputUnit;
class DeviceRegistry;
} // namespace koru::platform

// The input engine: the hardware unit's input callback renders every block into the engine's
// buffer list (one Float32 buffer per channel) and hands it to the clients in registration order.
//
// The audio pass (InputProc: render, then Process and everything an override does) holds the
// engine mutex, taken with try_lock: a pass that finds it busy is skipped, so after RemoveClient
// returns no Process of that client runs. Process overrides must not lock it again. A skipped
// pass is counted at once (blocks and frames) and credited to every registered client by the
// next pass that runs, before its Process (the list is walked only under the mutex); the client
// takes the lost frames as a break in its stream. BlockSkipped lets a derived engine have it
// logged off the audio thread. An edit does no file or other slow work under the mutex: it
// leaves that for after (AfterEdit).
// Lock order: engine mutex, then any instrument mutex.
//
// Nothing is logged while the engine mutex is held: a log that blocks (a full pipe, a paused
// terminal) would hold the engine and so skip every audio pass meanwhile. Lines said during an
// edit are kept and logged once the edit lets go of the mutex.
class ZOAudioInput : public ZOAudioOutputUnit {
public:
    enum class LogLevel { Info, Warning, Error };

    // On the devices of `registry`, which outlives the engine; deviceID 0 uses its default input
    // device. The constructor runs its own SetupBuffers (C++ runs no override from a base
    // constructor); a derived engine sets up its buffers again. Hardware errors leave the engine
    // half built, as printed; other errors propagate.
    ZOAudioInput(koru::platform::DeviceRegistry& registry, AudioDeviceID deviceID,
                 std::uint32_t requestedFrames);
    ~ZOAudioInput() override;

    // Every property change of the unit (device, rate, channel layout) reconfigures.
    void PropertyChanged(AudioUnitPropertyID id, AudioUnitScope scope,
                         AudioUnitElement element) override;
    void Start() override;
    void Stop() override;
    virtual void SetupBuffers(std::uint32_t extraChannels);
    virtual void AfterProcess() = 0;
    virtual void Process(const AudioTimeStamp* time, std::uint32_t bus, std::uint32_t frames);
    virtual void ErrorHandler(std::uint64_t code) = 0;
    // Audio thread, after a pass was skipped and counted: must not block, allocate or log.
    virtual void BlockSkipped() noexcept {}

    // Stop; under the engine mutex rebuild the buffers and tell every client the new channel
    // count, then the host; start again.
    void Reconfigure(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element);
    void AddClient(ZOInputClient* client);
    void RemoveClient(ZOInputClient* client);
    // Registered clients and other parts (a derived engine's sources) that need each block at
    // once (ZOInputClient::NeedsPromptBlocks); while there are none, the hardware unit may wake
    // the engine once every few blocks. Main thread.
    std::uint32_t PromptNeeds() const { return m_promptNeeds; }
    // Those that take blocks as the usual grouping brings them: while there are none, and only
    // clients whose results are drawn now and then are registered, the engine may sleep as
    // long as the soonest of their redraws (ZOInputClient::DrawnEverySeconds). Main thread.
    std::uint32_t UsualPaceNeeds() const { return m_usualNeeds; }

    // Logs the line now, or, on the thread that holds the engine mutex for an edit, once the
    // edit lets go of it. Never from the audio thread.
    void Log(LogLevel level, std::string line) const;
    // Whether the calling thread holds the engine mutex for an edit.
    bool InEdit() const;
    // Runs `work` now, or, on the thread that holds the engine mutex for an edit, once the edit
    // lets go of it (in the order given): what waits on the disk or another thread (finishing a
    // file) must not hold up the audio passes, which are skipped while the edit lasts. Never
    // from the audio thread.
    void AfterEdit(std::function<void()> work);

    // Null when an allocation fails; `failure` then says which.
    static AudioBufferList* AllocateBufferList(std::uint32_t channels, std::uint32_t bytes,
                                               std::string* failure = nullptr);
    static void FreeBufferList(AudioBufferList* list);
    // Float32 at `rate`, non-interleaved beyond one channel.
    static AudioStreamBasicDescription ClientFormatFor(double rate, std::uint32_t channels);
    static OSStatus InputProc(void* context, AudioUnitRenderActionFlags* flags,
                              const AudioTimeStamp* time, std::uint32_t bus, std::uint32_t frames,
                              AudioBufferList* data);

    bool IsRunning() const { return m_running.load(); }
    // Whether the latest block's hardware channels are silence made up while the input device is
    // away (the unit flags such blocks). Any thread; inside Process it is the current block's.
    bool InputAway() const { return m_inputAway.load(std::memory_order_relaxed); }
    // When the latest block's first frame was captured, in nanoseconds on the monotonic clock
    // the unit stamps with; the time of the pass for a block that came without a host time (0
    // before the first block). Any thread; inside Process it is the current block's.
    std::uint64_t BlockHostTime() const { return m_blockHostTime.load(std::memory_order_relaxed); }
    // Why the channel carries nothing of its source in the latest block, if it does: a hardware
    // channel while the device is away (a derived engine adds channels made from those, and
    // channels whose source left it). Any thread; reads atomics only.
    virtual ChannelOutage OutageOf(std::uint32_t channel) const {
        return {InputAway() && channel < m_hardwareChannels, false};
    }
    bool ChannelAway(std::uint32_t channel) const { return OutageOf(channel).any(); }
    // The status of the last Start that failed (noErr after one that worked). A refused start
    // leaves the engine not running; the hardware unit reports why and moves to the virtual input.
    OSStatus LastStartError() const { return m_lastStartError.load(); }
    // Passes skipped because the engine mutex was busy, since construction, and their frames.
    // Any thread.
    std::uint64_t SkippedBlocks() const { return m_skippedTotal.load(std::memory_order_relaxed); }
    std::uint64_t SkippedFrames() const {
        return m_skippedFramesTotal.load(std::memory_order_relaxed);
    }
    // The hardware input unit; null when another component stands in.
    koru::platform::AudioInputUnit* HardwareUnit() const;
    // Counts that change when the blocks stop continuing the ones before. The stream epoch moves
    // at every start of the stream (another device, rate or channel layout); the device epoch
    // only when a start captures another device than the one before. A client compares them
    // across blocks, so no history from before the break joins audio after it. Any thread.
    std::uint64_t StreamEpoch() const { return m_streamEpoch.load(std::memory_order_acquire); }
    std::uint64_t DeviceEpoch() const { return m_deviceEpoch.load(std::memory_order_acquire); }
    std::uint32_t TotalChannels() const { return m_totalChannels; }
    std::uint32_t HardwareChannels() const { return m_hardwareChannels; }
    std::uint32_t GrantedFrames() const { return m_grantedFrames; }
    std::uint32_t RequestedFrames() const { return m_requestedFrames; }
    const AudioStreamBasicDescription& ClientFormat() const { return m_clientFormat; }
    const AudioStreamBasicDescription& DeviceFormat() const { return m_deviceFormat; }
    const AudioBufferList* BufferList() const { return m_bufferList; }
    std::size_t NumberOfClients() const { return m_clients.size(); }

protected:
    // Holds the engine mutex for an edit (not for the audio pass): what is logged meanwhile on
    // this thread waits until the mutex is released.
    class EditLock {
    public:
        explicit EditLock(ZOAudioInput& engine);
        ~EditLock();
        EditLock(const EditLock&) = delete;
        EditLock& operator=(const EditLock&) = delete;

    private:
        ZOAudioInput& m_engine;
    };

    void ReportFailure(const std::string& line) const override;
    // Engine mutex held, between two passes: `next` becomes the buffer list, its buffer count
    // the total channels of the client format. Answers the list it replaces, for the caller
    // to free once the mutex is released. The unit is not touched: it fills the hardware
    // channels only, whatever the list holds beyond them.
    AudioBufferList* ExchangeBufferList(AudioBufferList* next);
    // Main thread: a part that needs each block at once comes (+1) or goes (-1).
    void ChangePromptNeeds(int delta);
    // Main thread: a part that takes blocks as the usual grouping brings them comes or goes.
    void ChangeUsualPaceNeeds(int delta);
    // Main thread: a client as it comes (+1) or goes (-1): prompt, usual, or drawn (counted by
    // being listed).
    void CountTowardPace(const ZOInputClient& client, int delta);
    // Main thread: the unit's wakes set from the counts and the drawn clients' redraws.
    void ApplyPace();

    AudioBufferList* m_bufferList = nullptr;
    std::vector<ZOInputClient*> m_clients; // not owned; registration order is call order
    std::atomic<bool> m_running{false};
    std::uint32_t m_totalChannels = 0;
    std::uint32_t m_grantedFrames = 0;
    AudioStreamBasicDescription m_clientFormat{};
    AudioStreamBasicDescription m_deviceFormat{};
    std::uint32_t m_hardwareChannels = 0;
    std::uint32_t m_requestedFrames = 0;

private:
    void CreditSkippedBlocks() noexcept; // engine mutex held
    void LogKeptLines() const noexcept;

    void RenderAndProcess(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time,
                          std::uint32_t bus, std::uint32_t frames);
    void SilenceBuffers(std::uint32_t frames);

    std::uint32_t m_promptNeeds = 0; // main thread
    std::uint32_t m_usualNeeds = 0;  // main thread
    std::atomic<OSStatus> m_lastStartError{noErr};
    std::atomic<bool> m_inputAway{false};
    std::atomic<std::uint64_t> m_blockHostTime{0};
    // Taken here, so the audio thread never runs the clock's first-use initialisation.
    const koru::platform::MonotonicClock& m_passClock{koru::platform::MonotonicClock::system()};
    std::atomic<std::uint64_t> m_streamEpoch{0};
    std::atomic<std::uint64_t> m_deviceEpoch{0};
    QString m_startedDevice; // main thread: the identity of the last start's device
    std::atomic<std::uint64_t> m_skippedPending{0}; // not yet credited to the clients
    std::atomic<std::uint64_t> m_skippedFramesPending{0};
    std::atomic<std::uint64_t> m_skippedTotal{0};
    std::atomic<std::uint64_t> m_skippedFramesTotal{0};
    // Work an edit leaves for after it: pushed by the editing thread under the engine mutex,
    // taken out before the mutex is released.
    std::vector<std::function<void()>> m_afterEdit;

    mutable std::mutex m_keptLinesMutex; // never held while logging
    mutable std::vector<std::pair<LogLevel, std::string>> m_keptLines;
    mutable std::atomic<std::thread::id> m_editThread{};
};
