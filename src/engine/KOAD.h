#pragma once

#include "KOADOwner.h"
#include "KOAuxInput.h"
#include "KOAuxInputException.h"
#include "KOAuxSummingChannel.h"
#include "KOChannelChoice.h"
#include "MainThreadWakeUp.h"
#include "RunningSquareSum.h"
#include "SampleTimeRing.h"

#include "zotools/ZOAudioInput.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The application's audio engine. Buffer layout: hardware channels 0 … H − 1, then every
// auxiliary input's channels in list order, then every summing channel's two in list order; at
// most kMaxChannels in all. Per buffer it renders the auxiliary and summing channels, keeps the
// newest samples in a ring, meters every channel (RMS over a sliding window, a decaying peak of
// the largest magnitude), runs the clients, converts the meters to decibels and calls the
// data-ready hook.
//
// Threads: the audio pass holds the engine mutex for its whole length (ZOAudioInput::InputProc),
// so list edits, which take it, never race a running Render or Process. While the unit runs, a
// list edit leaves the device's stream alone: the new buffer list, ring and lists are allocated
// on the main thread, then swapped in together with the clients' channel count in one step under
// the engine mutex, between two passes (a pass that finds the mutex busy is skipped and counted).
// When the hardware side changed meanwhile, or the unit is not running, the edit stops the unit
// and ends in a full reconfiguration instead. Either way no pass ever sees a list without the
// buffer layout that goes with it. Edits, property changes and reconfigurations run on the main
// thread. Lock order: engine mutex, then level lock; engine mutex, then an instrument mutex or a
// generator's ring mutex.
class KOAD : public ZOAudioInput {
public:
    static constexpr std::uint32_t kMaxChannels = 256;
    static constexpr float kFloorDecibels = -144.0f;
    static constexpr std::uint32_t kRMSWindowReserve = 1024;
    // What a summing channel's name shows for a source whose channel left the engine.
    static constexpr const char* kRemovedSourceName = "(removed source)";

    struct Levels {
        float rms = 0.0f;
        float peak = 0.0f;
    };
    struct MeterConstants {
        double sampleRate = 0.0; // what the meters assume: below 8000 Hz, 44100 Hz
        float peakDecay = 0.0f;  // per buffer: 11.74 dB per second
        float rmsFactor = 0.0f;  // applied at the decibel conversion
        std::uint32_t capacity = 0;
        std::uint32_t rmsWindow = 0;
    };
    using DataReadyHook = void (*)();

    static MeterConstants ComputeMeterConstants(double nominalRate, std::uint32_t bufferFrames);
    // 20·log10(linear) above the floor, the floor for silence, NaN and anything below it.
    static float ToDecibels(float linear);

    // On the devices of `registry`, which outlives the engine. Throws CAException when the
    // buffers cannot be set up.
    KOAD(koru::platform::DeviceRegistry& registry, AudioDeviceID deviceID,
         std::uint32_t requestedFrames);
    ~KOAD() override;

    void SetOwner(KOADOwner* owner) { mOwner.store(owner); }
    // Called on the audio thread after every buffer; null restores the empty hook.
    void SetDataReadyHook(DataReadyHook hook);

    std::uint32_t TotalNumberOfChannels() const;
    std::uint32_t NumberOfNativeAndAuxChannels() const;
    std::uint32_t NumberOfSummingChannels() const { return mSummingChannels.load(); }
    std::uint32_t NumberOfAuxChannels() const { return mAuxChannels.load(); }
    KOAuxSummingChannel* SummingChannelAt(std::uint32_t index) const;
    // Main thread: the auxiliary inputs in buffer order.
    const std::vector<KOAuxInput*>& AuxInputs() const { return mAuxInputs; }

    // {RMS dB, peak dB} of slot channel mod kMaxChannels.
    Levels GetLevels(std::uint32_t channel) const;
    const MeterConstants& Constants() const { return mConstants; }

    void EnterSafeMode() { mSafeMode.fetch_add(1); }
    void LeaveSafeMode();
    bool InSafeMode() const { return mSafeMode.load() != 0; }
    void ThrowIfSafeMode() const;

    // List edits: main thread; each throws CAException('sfmd') in safe mode and then changes
    // nothing. Additions that would take the engine past kMaxChannels are refused with a log
    // line and answer false.
    // An auxiliary input is started before it is attached: when it cannot start, AddAuxInput
    // throws KOAuxInputException naming the cause, and nothing is attached, the layout and the
    // clients' channels stay as they were.
    bool AddAuxInput(KOAuxInput* aux);
    void RemoveAuxInput(KOAuxInput* aux);
    bool AddSummingChannel(std::unique_ptr<KOAuxSummingChannel> channel);
    bool AddSummingChannels(std::vector<std::unique_ptr<KOAuxSummingChannel>> channels);
    void RemoveSummingChannel(std::uint32_t index);
    void RemoveAllSummingChannels();

    // Renumbers the summing sources, then tells every client, in list order, then every
    // follower; whatever a client throws is swallowed.
    void ChannelsChanged(std::uint32_t position, std::int32_t delta);

    // Channel choices kept outside the clients (the recorder's patch while it does not record)
    // hear of every move with the clients, in the same step under the engine mutex, on the main
    // thread. A follower must not take the engine mutex, and removes itself before it goes.
    class ChannelFollower {
    public:
        virtual ~ChannelFollower() = default;
        virtual void ChannelsMoved(std::uint32_t position, std::int32_t delta) = 0;
        // Choices waiting for a device take what `resolve` says of their tickets.
        virtual void AwaitedResolved(const KOChannelChoice::AwaitedResolver&) {}
    };
    // Main thread.
    void AddChannelFollower(ChannelFollower* follower);
    void RemoveChannelFollower(ChannelFollower* follower);
    // The device that restored choices waited for is there, or the wait ended: every client's
    // and follower's waiting choices go where `resolve` says. Main thread, after the restored
    // settings are in place.
    void ResolveAwaitedChoices(const KOChannelChoice::AwaitedResolver& resolve);
    // What left at `channel` during a removal at `position` (a leaving auxiliary input's channel
    // name, else the device channel), for the log. Main thread, inside ChannelsChanged.
    std::string LeavingChannelDescription(std::uint32_t channel, std::uint32_t position) const;
    // The input channel map; more than kMaxChannels entries are cut with a log line.
    void SetChannelMap(const std::int32_t* map, std::uint32_t count);
    QString ChannelName(std::uint32_t index) const;

    // Main thread, after an error reported through the owner has been dealt with.
    void ErrorHandled() { mErrorPending.store(false); }
    // Main thread: logs the passes skipped since the last report in one line; answers how many.
    // Runs by itself soon after a skip when the engine was built on a running application's
    // main thread.
    std::uint64_t ReportSkippedBlocks();

    void PropertyChanged(AudioUnitPropertyID id, AudioUnitScope scope,
                         AudioUnitElement element) override;
    void SetupBuffers(std::uint32_t extraChannels) override;
    void AfterProcess() override;
    void Process(const AudioTimeStamp* time, std::uint32_t bus, std::uint32_t frames) override;
    void ErrorHandler(std::uint64_t code) override;
    void BlockSkipped() noexcept override;
    // A hardware channel while the device is away, and a summing channel made of one (device
    // away), or of a source that left the engine (source removed), directly or through an
    // earlier summing pair.
    ChannelOutage OutageOf(std::uint32_t channel) const override;

private:
    // The lists an edit leads to; the summing channels are owned by mOwnedSumming.
    struct Layout {
        std::vector<KOAuxInput*> aux;
        std::vector<KOAuxSummingChannel*> summing;
        std::uint32_t AuxChannels() const;
        std::uint32_t SummingChannels() const;
    };
    // Where the clients hear that channels came (delta > 0) or went (delta < 0); 0 tells nothing.
    struct ChannelShift {
        std::uint32_t position = 0;
        std::int32_t delta = 0;
    };

    static void NoHook() {}
    // Moves the summing sources the way clients move their channels; a lost one is logged.
    void RemapSummingSources(std::uint32_t position, std::int32_t delta);
    Layout CurrentLayout() const { return {mAuxInputs, mSummingChannelList}; }
    // Main thread: installs `next`, swapped in while the unit runs, else by a full
    // reconfiguration. An addition that fails is undone when `undoOnFailure`.
    void ChangeLayout(Layout next, ChannelShift shift, bool undoOnFailure);
    bool CanSwapLayout() const;
    // Both leave the replaced lists in `next`.
    void SwapLayout(Layout& next, ChannelShift shift);
    void ReconfigureForLayout(Layout& next, ChannelShift shift, bool undoOnFailure);
    // Engine mutex held: swaps the lists in (allocating nothing) and sets the counts.
    void InstallLists(Layout& next);
    // For every channel of `next`, the channel of the current layout it was (-1: a new one).
    std::vector<std::int32_t> FormerChannels(const Layout& next, std::uint32_t total) const;
    // Deletes the summing channels no list holds any more (the audio pass no longer sees them).
    void ReleaseDetachedSumming();
    void RenderAuxiliary(const AudioTimeStamp* time, std::uint32_t frames);
    void UpdateMeters(std::uint32_t frames);
    // Every channel's squares set to zero, as a ring without samples holds; the periodic recounts
    // spread over the passes of a second.
    void ClearSquares();
    std::uint32_t FirstRecountOf(std::uint32_t channel) const {
        return 1 + channel % mRecountPeriod;
    }
    void NotifyOwner();
    void StartDetached(KOAuxInput& aux);
    void TellAuxiliaryInputsTheRate();
    bool Fits(std::uint32_t moreChannels) const;
    std::vector<std::int32_t> ChannelMap() const;
    QString DeviceChannelName(std::uint32_t index) const;

    std::atomic<KOADOwner*> mOwner{nullptr};
    std::atomic<DataReadyHook> mDataReadyHook{&KOAD::NoHook};

    // Guarded by the engine mutex; written on the main thread only.
    std::vector<KOAuxInput*> mAuxInputs;                   // not owned
    std::vector<KOAuxSummingChannel*> mSummingChannelList; // owned by mOwnedSumming
    // Main thread only: a summing channel lives here until no list holds it.
    std::vector<std::unique_ptr<KOAuxSummingChannel>> mOwnedSumming;
    // Main thread only (read under the engine mutex, written by the main thread alone).
    std::vector<ChannelFollower*> mFollowers;
    // Main thread only: the input RemoveAuxInput is taking out, while it does.
    KOAuxInput* mLeavingAux = nullptr;
    std::atomic<std::uint32_t> mAuxChannels{0};
    std::atomic<std::uint32_t> mSummingChannels{0};
    // The summing channels of the latest block made of a hardware channel of an away device, and
    // those made of a removed source: bit c % 64 of word c / 64. Written by the audio pass, read
    // anywhere.
    std::array<std::atomic<std::uint64_t>, kMaxChannels / 64> mDeviceAwaySumming{};
    std::array<std::atomic<std::uint64_t>, kMaxChannels / 64> mRemovedSumming{};

    MeterConstants mConstants;
    std::array<Levels, kMaxChannels> mLinear{}; // engine mutex
    mutable std::mutex mLevelLock;              // guards mDecibels
    std::array<Levels, kMaxChannels> mDecibels;
    std::uint32_t mNotifiedHardwareChannels = 0;

    std::unique_ptr<koru::SampleTimeRing> mRing; // engine mutex
    std::uint32_t mRingChannels = 0;
    std::int64_t mRingSampleTime = 0;
    // Engine mutex: each channel's squares over the RMS window, and those of the block about to
    // leave it, read before the store overwrites them.
    std::array<koru::RunningSquareSum, kMaxChannels> mSquares{};
    std::array<double, kMaxChannels> mLeavingSquares{};
    std::uint32_t mRecountPeriod = 1; // passes in about a second

    std::atomic<std::uint32_t> mSafeMode{0};
    std::atomic<bool> mErrorPending{false};

    std::uint64_t mReportedSkips = 0; // main thread
    // Only with a main loop to run it; set before any pass, read by the audio thread.
    std::unique_ptr<koru::MainThreadWakeUp> mSkipWakeUp;
};
