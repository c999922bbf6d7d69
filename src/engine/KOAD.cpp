/*
 * Adds auxiliary-input channels and summing channels after the device's hardware channels, meters
 * every channel, and keeps clients and followers told as channels move. Each render pass runs
 * Process, which renders the auxiliary inputs and summing pairs into the shared buffer list,
 * updates RMS and peak meters from a sample-time ring, then hands over to the base class.
 * AfterProcess turns the linear levels into decibels and fires the data-ready hook. A list edit
 * goes through ChangeLayout, which either swaps in new buffers under the engine lock while the
 * stream runs (SwapLayout) or stops the unit and rebuilds through PropertyChanged
 * (ReconfigureForLayout). Safe mode makes every edit throw before it changes anything.
 */
#include "KOAD.h"

#include "engine/Denormals.h"
#include "engine/KOInstrument.h"
#include "platform/fourcc/FourCC.h"
#include "platform/log/Log.h"
#include "zotools/CAException.h"
#include "zotools/ZOAudioHardwareDevice.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Counts float samples, so a 2048-byte buffer holds 512; a buffer with no data counts as zero,
// which keeps readers off a null pointer.
std::uint32_t samplesIn(const AudioBuffer& buffer) {
    return buffer.mData ? buffer.mDataByteSize / std::uint32_t(sizeof(float)) : 0;
}

// Independent lanes let the compiler vectorise the reductions without reassociating floats.
constexpr std::uint32_t kLanes = 8;

// Only the first frames samples are read, clamped to what the buffer holds; an empty buffer gives
// 0. With n = 19, samples 0 to 15 go through the eight lanes, 16 to 18 through the scalar tail,
// and the lanes are merged at the end.
float largestMagnitude(const AudioBuffer& buffer, std::uint32_t frames) {
    const auto* x = static_cast<const float*>(buffer.mData);
    const std::uint32_t n = std::min(frames, samplesIn(buffer));
    float lanes[kLanes] = {};
    std::uint32_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (std::uint32_t k = 0; k < kLanes; ++k) {
            const float magnitude = std::fabs(x[i + k]);
            lanes[k] = lanes[k] > magnitude ? lanes[k] : magnitude;
        }
    }
    float largest = 0.0f;
    for (; i < n; ++i) {
        largest = std::max(largest, std::fabs(x[i]));
    }
    for (float lane : lanes) {
        largest = std::max(largest, lane);
    }
    return largest;
}

// Status carried by the exception ThrowIfSafeMode raises; the four-character code is packed into
// an OSStatus.
const OSStatus kSafeModeStatus = OSStatus(koru::platform::fourCC("sfmd"));

} // namespace

// A rate below 8000, including the 0 a failed query yields, falls back to 44100. The capacity is
// the larger of 0.15 s and one buffer, plus one more buffer: at 48000 Hz with 512 frames that is
// 7200 + 512 = 7712 samples.
KOAD::MeterConstants KOAD::ComputeMeterConstants(double nominalRate, std::uint32_t bufferFrames) {
    MeterConstants constants;
    const double rate = nominalRate < 8000.0 ? 44100.0 : nominalRate;
    const float frames = float(bufferFrames);
    const float decayProduct = 11.74f * frames; // formed in single precision on purpose
    constants.sampleRate = rate;
    // The peak loses 11.74 × frames / rate dB per buffer, so it falls 11.74 dB per second at any
    // buffer size. At 512 frames and 48000 Hz that is 0.125 dB per buffer, a factor of about
    // 0.9857.
    constants.peakDecay = float(1.0 / std::pow(10.0, (double(decayProduct) / rate) / 20.0));
    // Gain of 20 × frames / rate dB below unity, about 0.976 at 512 frames and 48000 Hz;
    // AfterProcess applies it to the RMS before converting to decibels.
    constants.rmsFactor = float(1.0 / std::pow(10.0, (20.0 * double(frames) / rate) / 20.0));
    constants.capacity =
        std::uint32_t(std::trunc(std::max(0.15 * rate, double(frames)))) + bufferFrames;
    // The window leaves kRMSWindowReserve samples of the ring outside it; when the capacity is not
    // larger than the reserve, the window is the whole capacity.
    constants.rmsWindow = constants.capacity > kRMSWindowReserve
                              ? constants.capacity - kRMSWindowReserve
                              : constants.capacity;
    return constants;
}

float KOAD::ToDecibels(float linear) {
    // Worked out once, on the first call.
    static const float kFloorLinear = std::pow(10.0f, kFloorDecibels / 20.0f);
    // Non-finite values and anything not above the floor, zero and negatives included, read as the
    // floor.
    if (!std::isfinite(linear) || !(linear > kFloorLinear)) {
        return kFloorDecibels;
    }
    return std::max(kFloorDecibels, 20.0f * std::log10(linear));
}

KOAD::KOAD(koru::platform::DeviceRegistry& registry, AudioDeviceID deviceID,
           std::uint32_t requestedFrames)
    : ZOAudioInput(registry, deviceID, requestedFrames) {
    // Meters start at the floor until the first AfterProcess converts real levels.
    mDecibels.fill(Levels{kFloorDecibels, kFloorDecibels});
    // The base's buffer list is dropped and rebuilt through this class's SetupBuffers, so the
    // ring, meter constants and zeroed buffers exist from the start.
    FreeBufferList(m_bufferList);
    m_bufferList = nullptr;
    Uninitialize();
    KOAD::SetupBuffers(0);
    AddPropertyListener(kAudioDevicePropertyNominalSampleRate);
    AddPropertyListener(kAudioDevicePropertyStreamConfiguration);
    // Records the hardware count the clients are taken to know; PropertyChanged and CanSwapLayout
    // compare the current count against it.
    mNotifiedHardwareChannels = m_hardwareChannels;
    const QCoreApplication* application = QCoreApplication::instance();
    // The skip wake-up exists only when the engine is built on the Qt main thread; otherwise
    // BlockSkipped does nothing and skips are never reported.
    if (application != nullptr && QThread::currentThread() == application->thread()) {
        mSkipWakeUp = std::make_unique<koru::MainThreadWakeUp>([this] { ReportSkippedBlocks(); });
    }
}

KOAD::~KOAD() {
    // Our members go before the base stops the unit: no pass may start from here on.
    if (AudioUnit unit = Instance()) {
        unit->stop();
    }
    std::lock_guard lock(m_engineMutex);
    mAuxInputs.clear();
}

void KOAD::SetDataReadyHook(DataReadyHook hook) {
    // A null hook becomes NoHook, so AfterProcess can call the hook without a check.
    mDataReadyHook.store(hook ? hook : &KOAD::NoHook);
}

std::uint32_t KOAD::TotalNumberOfChannels() const {
    // The counts are atomics because the render thread and the editing thread both read them.
    return m_hardwareChannels + mAuxChannels.load() + mSummingChannels.load();
}

std::uint32_t KOAD::NumberOfNativeAndAuxChannels() const {
    return m_hardwareChannels + mAuxChannels.load();
}

KOAuxSummingChannel* KOAD::SummingChannelAt(std::uint32_t index) const {
    // An index past the list gives nullptr rather than failing.
    return index < mSummingChannelList.size() ? mSummingChannelList[index] : nullptr;
}

KOAD::Levels KOAD::GetLevels(std::uint32_t channel) const {
    std::lock_guard lock(mLevelLock);
    // The index wraps modulo kMaxChannels. The copy is taken under mLevelLock, which AfterProcess
    // only try-locks, so a reader delays at most one conversion.
    return mDecibels[channel % kMaxChannels];
}

void KOAD::LeaveSafeMode() {
    // Lowers the safe-mode count by one but never below zero. On failure compare_exchange_weak
    // reloads count, so the loop retries against whatever another thread stored.
    std::uint32_t count = mSafeMode.load();
    while (count > 0 && !mSafeMode.compare_exchange_weak(count, count - 1)) {
    }
}

void KOAD::ThrowIfSafeMode() const {
    if (InSafeMode()) {
        throw CAException(kSafeModeStatus);
    }
}

bool KOAD::Fits(std::uint32_t moreChannels) const {
    const std::uint32_t total = TotalNumberOfChannels();
    // Example: with 10 channels in use, asking for 3 more passes only if 13 <= kMaxChannels.
    if (total + moreChannels <= kMaxChannels) {
        return true;
    }
    koru::log::warn("Audio engine: refused {} more channels, {} of at most {} are in use",
                    moreChannels, total, kMaxChannels);
    return false;
}

bool KOAD::AddAuxInput(KOAuxInput* aux) {
    // The checks run in an order that touches nothing until each passes: safe mode throws, a null
    // or duplicate input returns false, too many channels returns false. The input starts before
    // the layout changes, so a failed start leaves nothing attached.
    ThrowIfSafeMode();
    if (aux == nullptr || std::ranges::find(mAuxInputs, aux) != mAuxInputs.end()) {
        return false;
    }
    const std::uint32_t count = aux->NumberOfChannels();
    if (!Fits(count)) {
        return false;
    }
    StartDetached(*aux);
    // After the inputs already attached, which is where Render puts them.
    const ChannelShift shift{m_hardwareChannels + mAuxChannels.load(), std::int32_t(count)};
    // Example: 2 hardware channels and one attached 2-channel input give the new input a shift of
    // {4, +count}.
    Layout next = CurrentLayout();
    next.aux.push_back(aux);
    ChangeLayout(std::move(next), shift, true);
    // Each attached input adds one to the prompt-block count or the usual-pace count;
    // RemoveAuxInput takes the same one away.
    if (aux->NeedsPromptBlocks())
        ChangePromptNeeds(1);
    else
        ChangeUsualPaceNeeds(1);
    return true;
}

void KOAD::StartDetached(KOAuxInput& aux) {
    // Every failure is logged and rethrown as a KOAuxInputException. It carries the input's own
    // status, the audio unit's error, or kAudioHardwareUnspecifiedError for any other
    // std::exception. Anything else passes through untouched.
    const auto refuse = [](OSStatus status, const std::string& cause) {
        koru::log::error("Audio engine: an auxiliary input did not start ({}); nothing attached",
                         cause);
        throw KOAuxInputException(status, cause);
    };
    try {
        aux.SetEngineSampleRate(mConstants.sampleRate);
        aux.Start();
    } catch (const KOAuxInputException& failure) {
        refuse(failure.Status(), failure.what());
    } catch (const CAException& failure) {
        refuse(failure.GetError(),
               fmt::format("the audio unit answered error {}", failure.GetError()));
    } catch (const std::exception& failure) {
        refuse(kAudioHardwareUnspecifiedError, failure.what());
    }
}

void KOAD::RemoveAuxInput(KOAuxInput* aux) {
    ThrowIfSafeMode();
    // Only this thread edits the list, so it may be read here without the lock.
    const auto found = std::ranges::find(mAuxInputs, aux);
    if (found == mAuxInputs.end()) {
        return;
    }
    // The removed input's first channel is the hardware count plus the channels of the inputs
    // before it. With 2 hardware channels and inputs [X(2), Y(1)], removing Y gives the shift {4,
    // -1}.
    std::uint32_t position = m_hardwareChannels;
    for (auto it = mAuxInputs.begin(); it != found; ++it) {
        position += (*it)->NumberOfChannels();
    }
    const ChannelShift shift{position, -std::int32_t(aux->NumberOfChannels())};
    Layout next = CurrentLayout();
    std::erase(next.aux, aux);
    // Named in the log of a summing pair that loses one of its channels.
    mLeavingAux = aux;
    try {
        // A removal passes undoOnFailure as false. mLeavingAux is cleared on both exits, so
        // LeavingChannelDescription names it only during this change.
        ChangeLayout(std::move(next), shift, false);
    } catch (...) {
        mLeavingAux = nullptr;
        throw;
    }
    mLeavingAux = nullptr;
    if (aux->NeedsPromptBlocks())
        ChangePromptNeeds(-1);
    else
        ChangeUsualPaceNeeds(-1);
}

bool KOAD::AddSummingChannel(std::unique_ptr<KOAuxSummingChannel> channel) {
    std::vector<std::unique_ptr<KOAuxSummingChannel>> list;
    // A single channel goes through the list path, so one rule set covers both.
    list.push_back(std::move(channel));
    return AddSummingChannels(std::move(list));
}

bool KOAD::AddSummingChannels(std::vector<std::unique_ptr<KOAuxSummingChannel>> channels) {
    ThrowIfSafeMode();
    // Null entries are dropped before counting. If Fits refuses, the channels are destroyed when
    // the vector goes out of scope.
    std::erase(channels, nullptr);
    std::uint32_t count = 0;
    for (const auto& channel : channels) {
        count += channel->NumberOfChannels();
    }
    if (!Fits(count)) {
        return false;
    }
    // Summing channels come last: nobody's channels move, so the clients hear no shift.
    Layout next = CurrentLayout();
    for (auto& channel : channels) {
        next.summing.push_back(channel.get());
        // Ownership moves into mOwnedSumming before the change. On failure, ReleaseDetachedSumming
        // frees whatever did not make it into the installed list.
        mOwnedSumming.push_back(std::move(channel));
    }
    try {
        ChangeLayout(std::move(next), {}, true);
    } catch (...) {
        ReleaseDetachedSumming();
        throw;
    }
    return true;
}

void KOAD::RemoveSummingChannel(std::uint32_t index) {
    ThrowIfSafeMode();
    // An index past the list is ignored.
    if (index >= mSummingChannelList.size()) {
        return;
    }
    Layout next = CurrentLayout();
    next.summing.erase(next.summing.begin() + index);
    try {
        ChangeLayout(std::move(next), {}, false);
    } catch (...) {
        ReleaseDetachedSumming();
        throw;
    }
    // Frees the removed channel; it is no longer in mSummingChannelList once the new layout is
    // installed.
    ReleaseDetachedSumming();
}

void KOAD::RemoveAllSummingChannels() {
    ThrowIfSafeMode();
    Layout next = CurrentLayout();
    next.summing.clear();
    try {
        ChangeLayout(std::move(next), {}, false);
    } catch (...) {
        ReleaseDetachedSumming();
        throw;
    }
    ReleaseDetachedSumming();
}

void KOAD::ReleaseDetachedSumming() {
    // Keeps only the owned channels the installed list still points at, so it must run after
    // InstallLists has swapped the new list in.
    std::erase_if(mOwnedSumming, [this](const std::unique_ptr<KOAuxSummingChannel>& channel) {
        return std::ranges::find(mSummingChannelList, channel.get()) == mSummingChannelList.end();
    });
}

std::uint32_t KOAD::Layout::AuxChannels() const {
    std::uint32_t count = 0;
    for (const KOAuxInput* input : aux) {
        count += input->NumberOfChannels();
    }
    return count;
}

std::uint32_t KOAD::Layout::SummingChannels() const {
    std::uint32_t count = 0;
    for (const KOAuxSummingChannel* channel : summing) {
        count += channel->NumberOfChannels();
    }
    return count;
}

void KOAD::InstallLists(Layout& next) {
    // The counts are stored before the swap. After it, next holds the old lists, which the caller
    // drops.
    mAuxChannels.store(next.AuxChannels());
    mSummingChannels.store(next.SummingChannels());
    mAuxInputs.swap(next.aux);
    mSummingChannelList.swap(next.summing);
}

void KOAD::ChangeLayout(Layout next, ChannelShift shift, bool undoOnFailure) {
    // Swapping in place keeps the stream running; otherwise the unit is stopped and rebuilt.
    if (CanSwapLayout()) {
        SwapLayout(next, shift);
    } else {
        ReconfigureForLayout(next, shift, undoOnFailure);
    }
}

// Only the channels the engine adds change: the device, its rate and its channels are what the
// current buffers were built for, and the stream runs.
bool KOAD::CanSwapLayout() const {
    // Any doubt answers false, which sends the edit down the stop-and-rebuild path.
    if (!IsRunning() || m_bufferList == nullptr || !mRing) {
        return false;
    }
    const std::uint32_t built = m_bufferList->mNumberBuffers;
    if (mRingChannels != built || built != TotalNumberOfChannels() ||
        m_hardwareChannels != mNotifiedHardwareChannels) {
        return false; // a layout cut at kMaxChannels, or one the clients were not told yet
    }
    try {
        if (GetStreamFormat(kAudioUnitScope_Input, 1).mChannelsPerFrame != m_hardwareChannels) {
            return false;
        }
    } catch (const CAException&) {
        return false;
    }
    double nominal = 0.0;
    try {
        nominal = GetNominalSampleRate();
    } catch (const CAException&) {
        nominal = 0.0; // metered as the fallback rate, as the buffers were built
    }
    // Compares rates after the below-8000 fallback, so a failed rate query still matches buffers
    // that were built at the fallback rate.
    return ComputeMeterConstants(nominal, m_requestedFrames).sampleRate == mConstants.sampleRate;
}

std::vector<std::int32_t> KOAD::FormerChannels(const Layout& next, std::uint32_t total) const {
    // For each channel of the new layout, gives its index in the current layout, or -1 for a
    // channel that is new. With 2 hardware channels and current inputs [X(2), Y(1)], a next list
    // of [Y] gives [0, 1, 4]. Keeping [X] and adding Z(2) gives [0, 1, 2, 3, -1, -1].
    std::vector<std::int32_t> former(total, -1);
    const std::uint32_t hardware = m_hardwareChannels;
    for (std::uint32_t c = 0; c < hardware && c < total; ++c) {
        former[c] = std::int32_t(c);
    }
    const auto carry = [&](std::uint32_t from, std::uint32_t to, std::uint32_t count) {
        // Channels that would land at or past total are dropped.
        for (std::uint32_t k = 0; k < count && to + k < total; ++k) {
            former[to + k] = std::int32_t(from + k);
        }
    };
    std::uint32_t to = hardware;
    for (const KOAuxInput* aux : next.aux) {
        std::uint32_t from = hardware;
        for (const KOAuxInput* old : mAuxInputs) {
            if (old == aux) {
                carry(from, to, aux->NumberOfChannels());
                break;
            }
            from += old->NumberOfChannels();
        }
        to += aux->NumberOfChannels();
    }
    for (const KOAuxSummingChannel* summing : next.summing) {
        // mAuxChannels still holds the current count here, because InstallLists has not run, so
        // this is where the current summing channels begin.
        std::uint32_t from = hardware + mAuxChannels.load();
        for (const KOAuxSummingChannel* old : mSummingChannelList) {
            if (old == summing) {
                carry(from, to, summing->NumberOfChannels());
                break;
            }
            from += old->NumberOfChannels();
        }
        to += summing->NumberOfChannels();
    }
    return former;
}

// Everything is allocated here, before the engine mutex is taken; under it the new buffers take
// over what the old ones held for the channels that stay (the ring's window, the meters, a
// starved generator's last buffer), and the clients hear of the new count before the next pass.
void KOAD::SwapLayout(Layout& next, ChannelShift shift) {
    const std::uint32_t hardware = m_hardwareChannels;
    const std::uint32_t sources = hardware + next.AuxChannels();
    const std::uint32_t total = sources + next.SummingChannels();
    const std::vector<std::int32_t> former = FormerChannels(next, total);
    using OwnedList = std::unique_ptr<AudioBufferList, void (*)(AudioBufferList*)>;
    std::string failure;
    // Four bytes per float sample. A failed allocation logs and throws before the lock is taken,
    // so the running layout is untouched.
    OwnedList list(AllocateBufferList(total, 4 * m_grantedFrames, &failure), &FreeBufferList);
    if (!list) {
        Log(LogLevel::Error,
            fmt::format("I am allocating the Audio Buffers, {} channels with {} bytes each...{}",
                        total, 4 * m_grantedFrames, failure));
        throw CAException(1);
    }
    for (std::uint32_t c = 0; c < total; ++c) {
        // New channels start silent; only kept channels are overwritten below.
        std::memset(list->mBuffers[c].mData, 0, list->mBuffers[c].mDataByteSize);
    }
    // Built with the current capacity; CanSwapLayout has checked that the rate, and so the
    // constants, are unchanged.
    auto ring = std::make_unique<koru::SampleTimeRing>(total, mConstants.capacity);

    // Freed once the mutex is released.
    OwnedList replaced(nullptr, &FreeBufferList);
    std::unique_ptr<koru::SampleTimeRing> replacedRing;
    {
        // Render passes that come due while this lock is held are skipped, which
        // ReportSkippedBlocks later logs.
        EditLock lock(*this);
        std::array<Levels, kMaxChannels> linear{};
        std::array<Levels, kMaxChannels> decibels;
        decibels.fill(Levels{kFloorDecibels, kFloorDecibels});
        // Held as well so GetLevels never copies meters that are half carried over.
        std::lock_guard levelLock(mLevelLock);
        for (std::uint32_t c = 0; c < total; ++c) {
            const std::int32_t from = former[c];
            // New channels, and indices past the old buffer list, keep their zeroed buffer and
            // floor meters.
            if (from < 0 || std::uint32_t(from) >= m_bufferList->mNumberBuffers) {
                continue;
            }
            const AudioBuffer& old = m_bufferList->mBuffers[from];
            // The kept channel's last block comes across, so a source that delivers nothing this
            // pass still holds its samples.
            std::memcpy(list->mBuffers[c].mData, old.mData,
                        std::min(old.mDataByteSize, list->mBuffers[c].mDataByteSize));
            if (c < kMaxChannels && std::uint32_t(from) < kMaxChannels) {
                linear[c] = mLinear[std::size_t(from)];
                decibels[c] = mDecibels[std::size_t(from)];
            }
        }
        mLinear = linear;
        mDecibels = decibels;
        ring->adoptChannels(*mRing, former);
        // A kept channel's squares go with its samples; a new one's window holds zeros.
        std::array<koru::RunningSquareSum, kMaxChannels> squares;
        for (std::uint32_t c = 0; c < total && c < kMaxChannels; ++c) {
            const std::int32_t from = former[c];
            // A channel counts as kept only if the new ring holds samples and its former index was
            // one of the metered ring channels. Any other channel restarts its sum at zero.
            const bool kept = ring->timeBounds().has_value() && from >= 0 &&
                              std::uint32_t(from) < std::min(mRingChannels, kMaxChannels);
            if (kept) {
                squares[c] = mSquares[std::size_t(from)];
            } else {
                squares[c].recount(0.0, FirstRecountOf(c));
            }
        }
        mSquares = squares;
        // The old ring and buffer list are only parked here; they are freed after the lock is
        // released.
        replacedRing = std::exchange(mRing, std::move(ring));
        mRingChannels = total;
        replaced.reset(ExchangeBufferList(list.release()));
        InstallLists(next);
        // Lost channels are told while the clients still count them, new ones once they do.
        // The summing sources move before the count is cut, which would clamp them.
        if (shift.delta < 0) {
            ChannelsChanged(shift.position, shift.delta);
        }
        for (KOAuxSummingChannel* summing : mSummingChannelList) {
            // Summing pairs now count every hardware and auxiliary channel of the new layout as a
            // possible source.
            summing->setChannelCount(sources);
        }
        for (ZOInputClient* client : m_clients) {
            client->SetNumberOfChannels(total);
        }
        if (shift.delta > 0) {
            ChannelsChanged(shift.position, shift.delta);
        }
        for (ZOInputClient* client : m_clients) {
            client->SetHost(this);
        }
    }
    // Frees the old buffers and ring outside the lock, so a render pass never waits on the frees.
    replaced.reset();
    replacedRing.reset();
    Log(LogLevel::Info,
        fmt::format("Audio engine: {} channels from the next block on; the stream runs on", total));
    // The rate is passed on, and the owner told, only once the new layout is live.
    TellAuxiliaryInputsTheRate();
    NotifyOwner();
}

// The unit is stopped before a list changes, and the reconfiguration starts it again.
void KOAD::ReconfigureForLayout(Layout& next, ChannelShift shift, bool undoOnFailure) {
    // A copy of the current lists, kept in case growing the buffers fails and the edit must be
    // undone.
    Layout previous = CurrentLayout();
    Stop();
    {
        EditLock lock(*this);
        // Lost channels are told before the lists shrink, while the clients still count them.
        if (shift.delta < 0) {
            ChannelsChanged(shift.position, shift.delta);
        }
        InstallLists(next);
    }
    try {
        // Id 0 marks a list edit, so PropertyChanged rethrows a rebuild failure instead of logging
        // it.
        PropertyChanged(0, 0, 0);
    } catch (const CAException&) {
        if (undoOnFailure) {
            // The buffers could not grow: the clients were not told yet, so undo and rebuild.
            {
                EditLock lock(*this);
                InstallLists(previous);
            }
            // This rebuild restores the previous lists; if it throws too, that exception
            // propagates instead of the first.
            PropertyChanged(0, 0, 0);
        }
        throw;
    }
    if (shift.delta > 0) {
        // New channels are told only after the rebuild succeeded, and then the engine is rebuilt
        // once more.
        ChannelsChanged(shift.position, shift.delta);
        PropertyChanged(0, 0, 0);
    }
}

void KOAD::ChannelsChanged(std::uint32_t position, std::int32_t delta) {
    // Summing sources are remapped first, then clients, then followers. A client's exception is
    // swallowed; a follower's is not.
    RemapSummingSources(position, delta);
    for (ZOInputClient* client : m_clients) {
        try {
            // A negative delta reaches clients as its unsigned wrap, so -2 arrives as 4294967294.
            client->ChannelsChanged(position, std::uint32_t(delta));
        } catch (...) {
            // A client that cannot follow keeps its old selection; the edit goes on.
        }
    }
    for (ChannelFollower* follower : mFollowers) {
        follower->ChannelsMoved(position, delta);
    }
}

void KOAD::ResolveAwaitedChoices(const KOChannelChoice::AwaitedResolver& resolve) {
    for (ZOInputClient* client : m_clients) {
        // Only clients that are KOInstrument take part; every follower is told.
        if (auto* instrument = dynamic_cast<KOInstrument*>(client)) {
            instrument->ResolveAwaitedChoices(resolve);
        }
    }
    for (ChannelFollower* follower : mFollowers) {
        follower->AwaitedResolved(resolve);
    }
}

void KOAD::AddChannelFollower(ChannelFollower* follower) {
    // A null follower and one already present are ignored.
    if (follower != nullptr &&
        std::find(mFollowers.begin(), mFollowers.end(), follower) == mFollowers.end()) {
        mFollowers.push_back(follower);
    }
}

void KOAD::RemoveChannelFollower(ChannelFollower* follower) {
    // Removing a follower that is not present does nothing.
    mFollowers.erase(std::remove(mFollowers.begin(), mFollowers.end(), follower), mFollowers.end());
}

std::string KOAD::LeavingChannelDescription(std::uint32_t channel, std::uint32_t position) const {
    // While an input is leaving, a channel at or past its first position is named by that input,
    // using the offset from the position. Otherwise the device channel is named 1-based, so
    // channel 3 reads "device channel 4".
    if (mLeavingAux != nullptr && channel >= position) {
        return fmt::format("\"{}\"", mLeavingAux->Name(int(channel - position)).toStdString());
    }
    return fmt::format("device channel {}", channel + 1);
}

void KOAD::RemapSummingSources(std::uint32_t position, std::int32_t delta) {
    for (std::size_t row = 0; row < mSummingChannelList.size(); ++row) {
        KOAuxSummingChannel* summing = mSummingChannelList[row];
        // The sources are read before Remap, so the warning can still name the channel that was
        // lost.
        const std::uint32_t a = summing->channelA();
        const std::uint32_t b = summing->channelB();
        const KOAuxSummingChannel::Lost lost = summing->Remap(position, delta);
        const auto report = [&](char source, std::uint32_t channel) {
            const std::string what = LeavingChannelDescription(channel, position);
            koru::log::warn("Audio engine: summing pair {} lost its source {} ({}, which left the "
                            "engine); the pair is silent and shown as away until a new source is "
                            "chosen",
                            row + 1, source, what);
        };
        if (lost.a) {
            report('A', a);
        }
        if (lost.b) {
            report('B', b);
        }
    }
}

void KOAD::SetChannelMap(const std::int32_t* map, std::uint32_t count) {
    // A longer map is cut to kMaxChannels entries before it goes to the unit's input element.
    if (count > kMaxChannels) {
        koru::log::warn("Audio engine: channel map of {} entries cut to {}", count, kMaxChannels);
        count = kMaxChannels;
    }
    SetProperty(kAudioOutputUnitProperty_ChannelMap, map,
                count * std::uint32_t(sizeof(std::int32_t)), 1, kAudioUnitScope_Input);
}

std::vector<std::int32_t> KOAD::ChannelMap() const {
    try {
        std::uint32_t size = 0;
        bool writable = false;
        // The map's byte size is asked for first, then the map is read. It is trimmed to the size
        // the read reports, and any audio unit error yields an empty map.
        GetPropertyInfo(kAudioOutputUnitProperty_ChannelMap, 1, kAudioUnitScope_Input, &size,
                        &writable);
        std::vector<std::int32_t> map(size / sizeof(std::int32_t));
        size = std::uint32_t(map.size() * sizeof(std::int32_t));
        GetProperty(kAudioOutputUnitProperty_ChannelMap, map.data(), &size, 1,
                    kAudioUnitScope_Input);
        map.resize(size / sizeof(std::int32_t));
        return map;
    } catch (const CAException&) {
        return {};
    }
}

QString KOAD::DeviceChannelName(std::uint32_t index) const {
    QStringList names;
    try {
        names = ZOAudioHardwareDevice(GetCurrentDevice(), Registry()).channelNamesOfInput(true);
    } catch (const CAException&) {
        // A failed device query or an index past the names reads "-".
        return QStringLiteral("-");
    }
    return index < std::uint32_t(names.size()) ? names[int(index)] : QStringLiteral("-");
}

QString KOAD::ChannelName(std::uint32_t index) const {
    const std::uint32_t hardware = m_hardwareChannels;
    if (index < hardware) {
        return DeviceChannelName(index);
    }
    // The channel's offset past the hardware channels is matched to the auxiliary input that holds
    // it.
    std::uint32_t within = index - hardware;
    for (const KOAuxInput* aux : mAuxInputs) {
        const std::uint32_t count = aux->NumberOfChannels();
        if (within < count) {
            return aux->Name(int(within));
        }
        within -= count;
    }
    const std::uint32_t sources = NumberOfNativeAndAuxChannels();
    const std::vector<std::int32_t> map = ChannelMap();
    // A source names its device channel through the map; an auxiliary source names itself.
    // Anything else (an unpatched entry, an index past the sources) reads "-".
    const auto sourceName = [&](std::uint32_t source, bool gone) {
        if (gone) {
            return QString::fromLatin1(kRemovedSourceName);
        }
        if (source >= hardware) {
            return source < sources ? ChannelName(source) : QStringLiteral("-");
        }
        if (source >= map.size() || map[source] < 0) {
            return QStringLiteral("-");
        }
        return DeviceChannelName(std::uint32_t(map[source]));
    };
    std::uint32_t first = sources;
    for (const KOAuxSummingChannel* summing : mSummingChannelList) {
        if (index >= first && index - first < summing->NumberOfChannels()) {
            // A summing channel's name is source A's name, then the pair's own name, then source
            // B's name.
            return sourceName(summing->channelA(), summing->channelAGone()) +
                   summing->Name(int(index - first)) +
                   sourceName(summing->channelB(), summing->channelBGone());
        }
        first += summing->NumberOfChannels();
    }
    return QStringLiteral("-");
}

void KOAD::NotifyOwner() {
    KOADOwner* owner = mOwner.load();
    if (owner == nullptr) {
        return;
    }
    QCoreApplication* application = QCoreApplication::instance();
    // With no application, or on its thread, the owner is called directly. From any other thread
    // the caller blocks until the main thread has run it.
    if (application == nullptr || QThread::currentThread() == application->thread()) {
        owner->inPropertyListener();
        return;
    }
    QMetaObject::invokeMethod(
        application, [owner] { owner->inPropertyListener(); }, Qt::BlockingQueuedConnection);
}

void KOAD::PropertyChanged(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element) {
    try {
        // The hardware count is read fresh from the unit's input format and compared with the
        // count the clients were last told.
        const std::uint32_t hardware = GetStreamFormat(kAudioUnitScope_Input, 1).mChannelsPerFrame;
        const std::uint32_t sources = hardware + mAuxChannels.load();
        const std::uint32_t notified = mNotifiedHardwareChannels;
        // Clients hear of lost channels before the buffers shrink, of new ones after they grew;
        // the summing sources move before the new count would clamp them.
        if (hardware < notified) {
            // Example: when 8 channels were told and 6 remain, ChannelsChanged(6, -2) runs before
            // the rebuild.
            ChannelsChanged(hardware, std::int32_t(hardware) - std::int32_t(notified));
        }
        for (const auto& summing : mSummingChannelList) {
            summing->setChannelCount(sources);
        }
        Reconfigure(id, scope, element);
        if (hardware > notified) {
            ChannelsChanged(notified, std::int32_t(hardware - notified));
        }
        // Recorded only after a successful rebuild, so a failed one is compared against the old
        // count next time.
        mNotifiedHardwareChannels = hardware;
        TellAuxiliaryInputsTheRate();
    } catch (const CAException& failure) {
        if (id == 0) {
            throw; // a list edit: its caller decides
        }
        koru::log::error("Audio engine: reconfiguration after property {} failed ({})", id,
                         failure.GetError());
    }
    // Reached after success or a logged failure; a rethrown list-edit failure skips it.
    NotifyOwner();
}

// A source that cannot follow (a generator whose output will not restart) fails alone: the
// engine and the other sources go on.
void KOAD::TellAuxiliaryInputsTheRate() {
    // A failing input is logged and the loop goes on; only std::exception is caught.
    for (KOAuxInput* aux : mAuxInputs) {
        try {
            aux->SetEngineSampleRate(mConstants.sampleRate);
        } catch (const std::exception& failure) {
            koru::log::error("Audio engine: auxiliary input \"{}\" stopped at {} Hz ({}); its "
                             "channels stay silent",
                             aux->Name(0).toStdString(), mConstants.sampleRate, failure.what());
        }
    }
}

// The argument is ignored. The ring is dropped first, so nothing meters through it while the
// constants and counts change.
void KOAD::SetupBuffers(std::uint32_t) {
    mRing.reset();
    double nominal = 0.0;
    try {
        nominal = GetNominalSampleRate();
    } catch (const CAException&) {
        nominal = 0.0; // metered as the fallback rate
    }
    mConstants = ComputeMeterConstants(nominal, m_requestedFrames);

    const std::uint32_t hardware = GetStreamFormat(kAudioUnitScope_Input, 1).mChannelsPerFrame;
    std::uint32_t extra = mAuxChannels.load() + mSummingChannels.load();
    if (hardware + extra > kMaxChannels) {
        // The added channels are cut so hardware plus extra never passes kMaxChannels; hardware
        // channels alone are never cut here.
        const std::uint32_t allowed = hardware >= kMaxChannels ? 0 : kMaxChannels - hardware;
        Log(LogLevel::Warning,
            fmt::format("Audio engine: {} hardware and {} added channels exceed {}; keeping {}",
                        hardware, extra, kMaxChannels, allowed));
        extra = allowed;
    }
    mRingChannels = hardware + extra;
    mRing = std::make_unique<koru::SampleTimeRing>(mRingChannels, mConstants.capacity);
    mRingSampleTime = 0;
    // Roughly one second of buffers, 94 for 48000 Hz at 512 frames; the inner max keeps a zero
    // frame request from dividing by zero.
    mRecountPeriod = std::max(
        1u, std::uint32_t(std::lround(mConstants.sampleRate / std::max(1u, m_requestedFrames))));
    ClearSquares();

    ZOAudioInput::SetupBuffers(extra);
    // Auxiliary channels are not written until their sources deliver: start them silent.
    for (std::uint32_t c = 0; c < m_bufferList->mNumberBuffers; ++c) {
        std::memset(m_bufferList->mBuffers[c].mData, 0, m_bufferList->mBuffers[c].mDataByteSize);
    }
}

void KOAD::RenderAuxiliary(const AudioTimeStamp* time, std::uint32_t frames) {
    std::uint32_t position = m_hardwareChannels;
    for (KOAuxInput* aux : mAuxInputs) {
        if (time != nullptr) {
            aux->WillRender(*time);
        }
        // Each input writes its channels at the next free position, in list order, right after the
        // hardware channels.
        aux->Render(m_bufferList, position, frames);
        position += aux->NumberOfChannels();
    }
    using Bits = std::array<std::uint64_t, kMaxChannels / 64>;
    Bits deviceAway{};
    Bits removed{};
    const auto has = [](const Bits& bits, std::uint32_t c) {
        return c < kMaxChannels && (bits[c / 64] >> (c % 64) & 1u) != 0;
    };
    // A pair may read an earlier pair: what that one lacks, this one lacks too.
    const auto outage = [&](std::uint32_t source) {
        // Outage bits exist only for channels below kMaxChannels; any higher source reads as
        // having none.
        return ChannelOutage{ZOAudioInput::OutageOf(source).deviceAway || has(deviceAway, source),
                             has(removed, source)};
    };
    for (const auto& summing : mSummingChannelList) {
        summing->Render(m_bufferList, position, frames);
        ChannelOutage pair = outage(summing->channelA()) | outage(summing->channelB());
        // A pair also counts as removed when one of its own sources is gone, even if no earlier
        // pair marked it.
        pair.sourceRemoved = pair.sourceRemoved || summing->anySourceGone();
        for (std::uint32_t c = position;
             c < position + summing->NumberOfChannels() && c < kMaxChannels; ++c) {
            const std::uint64_t bit = std::uint64_t(1) << (c % 64);
            deviceAway[c / 64] |= pair.deviceAway ? bit : 0;
            removed[c / 64] |= pair.sourceRemoved ? bit : 0;
        }
        position += summing->NumberOfChannels();
    }
    for (std::size_t w = 0; w < deviceAway.size(); ++w) {
        // Published one 64-bit word at a time with relaxed order, so a reader may see words from
        // two different passes.
        mDeviceAwaySumming[w].store(deviceAway[w], std::memory_order_relaxed);
        mRemovedSumming[w].store(removed[w], std::memory_order_relaxed);
    }
}

ChannelOutage KOAD::OutageOf(std::uint32_t channel) const {
    // For channels below kMaxChannels, sourceRemoved comes only from the summing bits.
    ChannelOutage outage = ZOAudioInput::OutageOf(channel);
    if (channel < kMaxChannels) {
        const auto bit = [channel](const std::atomic<std::uint64_t>& word) {
            return (word.load(std::memory_order_relaxed) >> (channel % 64) & 1u) != 0;
        };
        outage.deviceAway = outage.deviceAway || bit(mDeviceAwaySumming[channel / 64]);
        outage.sourceRemoved = bit(mRemovedSumming[channel / 64]);
    }
    return outage;
}

void KOAD::ClearSquares() {
    for (std::uint32_t c = 0; c < kMaxChannels; ++c) {
        // Every sum starts at zero, and channel c first recounts after FirstRecountOf(c).
        mSquares[c].recount(0.0, FirstRecountOf(c));
    }
}

// The RMS window slides by the block: its squares are kept as running sums, not summed anew over
// the whole window for every channel on every pass.
void KOAD::UpdateMeters(std::uint32_t frames) {
    const std::uint32_t window = mConstants.rmsWindow;
    const std::uint32_t count = std::min(mRingChannels, kMaxChannels);
    // A block longer than the window cannot slide, so every channel recounts its whole window
    // instead.
    const bool slides = frames <= window;
    if (slides) {
        for (std::uint32_t k = 0; k < count; ++k) {
            // The squares leaving the window are read before the new block is stored.
            mLeavingSquares[k] = mRing->sumOfSquares(k, frames, mRingSampleTime - window);
        }
    }
    mRing->store(*m_bufferList, frames, mRingSampleTime);
    const std::int64_t entering = mRingSampleTime;
    mRingSampleTime += frames;
    for (std::uint32_t k = 0; k < count; ++k) {
        koru::RunningSquareSum& squares = mSquares[k];
        if (!slides ||
            squares.slide(mRing->sumOfSquares(k, frames, entering), mLeavingSquares[k])) {
            squares.recount(mRing->sumOfSquares(k, window, mRingSampleTime - window),
                            mRecountPeriod);
        }
        Levels& levels = mLinear[k];
        levels.rms = float(std::sqrt(squares.value() / double(window)));
        const float largest = largestMagnitude(m_bufferList->mBuffers[k], frames);
        // Example: a held peak of 0.5 with a decay of 0.9857 and a block maximum of 0.3 becomes
        // 0.4929.
        levels.peak = std::max(levels.peak * mConstants.peakDecay, largest);
    }
}

void KOAD::Process(const AudioTimeStamp* time, std::uint32_t bus, std::uint32_t frames) {
    // The peak decays by a factor per buffer and would otherwise crawl through denormals.
    koru::flushDenormalsOnThisThread();
    // Without buffers, nothing runs, the base Process included.
    if (m_bufferList == nullptr) {
        return;
    }
    RenderAuxiliary(time, frames);
    // Meters run only while the ring has as many channels as the buffer list; during a mismatch
    // they are skipped.
    if (mRing && m_bufferList->mNumberBuffers == mRingChannels) {
        UpdateMeters(frames);
    }
    ZOAudioInput::Process(time, bus, frames);
}

void KOAD::AfterProcess() {
    const std::uint32_t count =
        std::min(m_bufferList ? m_bufferList->mNumberBuffers : 0u, kMaxChannels);
    {
        // Readers hold the lock for a copy only; a busy lock defers this conversion one buffer.
        std::unique_lock lock(mLevelLock, std::try_to_lock);
        if (lock.owns_lock()) {
            for (std::uint32_t k = 0; k < count; ++k) {
                mDecibels[k].rms = ToDecibels(mLinear[k].rms * mConstants.rmsFactor);
                mDecibels[k].peak = ToDecibels(mLinear[k].peak);
            }
        }
    }
    // Always runs, whether or not this pass updated the decibels.
    mDataReadyHook.load(std::memory_order_relaxed)();
}

void KOAD::BlockSkipped() noexcept {
    // Does nothing when the engine was built off the main thread.
    if (mSkipWakeUp) {
        mSkipWakeUp->wakeUp();
    }
}

std::uint64_t KOAD::ReportSkippedBlocks() {
    const std::uint64_t total = SkippedBlocks();
    // Only skips since the last report are logged: a total of 7 after 4 reported logs 3 and
    // returns 3.
    const std::uint64_t fresh = total - mReportedSkips;
    if (fresh == 0) {
        return 0;
    }
    mReportedSkips = total;
    koru::log::warn(
        "Audio engine: skipped {} blocks while a list edit held the engine ({} in all); "
        "the instruments did not see them",
        fresh, total);
    return fresh;
}

void KOAD::ErrorHandler(std::uint64_t code) {
    KOADOwner* owner = mOwner.load(std::memory_order_relaxed);
    // Once the pending flag is set, later errors stop here without reaching the owner.
    if (owner == nullptr || mErrorPending.exchange(true)) {
        return;
    }
    owner->errorHandling(code);
}
