/*
 * Presents the engine's channels to the user through an input patch matrix that is built lazily
 * from the engine's channel map and whose every change is pushed back to the engine as a new map.
 * Channels are named by their patch destination, or by the engine when the patch cannot name them,
 * and those names feed the cached menu entries. Each patch change clears the menus and queues one
 * main-thread refresh of a mutex-guarded name snapshot that other threads read. Aliases of a
 * dropped matrix carry into the next one, and a saved patch is fitted to the device's input count
 * before it is restored.
 */
#include "engine/InputChannels.h"

#include "engine/DeviceAnnouncements.h"
#include "engine/EngineAccess.h"
#include "engine/KOAudioDevice.h"
#include "engine/KOPatchMatrix.h"
#include "platform/desktop/MainThread.h"
#include "platform/exceptions/FrameworkException.h"
#include "platform/log/Log.h"
#include "utility/TextLiteral.h"
#include "utility/ZODictionary.h"
#include "zotools/CAException.h"

#include <QObject>
#include <QVariantList>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace koru {

using koru::utility::text;
using koru::utility::utf8;

InputChannels::InputChannels(EngineAccess& engines, std::function<QString()> deviceName,
                             const DeviceAnnouncements& announcements)
    : mEngines(engines), mDeviceName(std::move(deviceName)), mAnnouncements(announcements),
      mContext(std::make_unique<QObject>()) {
    mMenus.clear();
}

InputChannels::~InputChannels() {
    // Callers may still hold the shared matrix; clearing its delegate stops it from calling back
    // into destroyed channels.
    releasePatch();
}

void InputChannels::releasePatch() {
    if (mInputPatchMatrix) {
        mInputPatchMatrix->setDelegate(nullptr);
    }
}

// ---- channel names and menus ----------------------------------------------------------------

QString InputChannels::nameForChannelAtIndex(std::uint32_t index) {
    try {
        // Throws when there is no engine or the index lies past the patch's destinations.
        // Destination 0 named "Mic" gives "(1) Mic".
        const QString name = inputPatchMatrix()->humanReadableDestinationNameAtIndex(index);
        return QString::fromStdString(fmt::format("({}) {}", index + 1, utf8(name)));
    } catch (const std::exception&) {
        // Past the patch: an auxiliary or summing channel names itself.
        return nativeNameForChannelAtIndex(index);
    }
}

QString InputChannels::nativeNameForChannelAtIndex(std::uint32_t index) {
    KOAD* engine = mEngines.engine();
    // Without an engine every channel is named "-".
    return engine ? engine->ChannelName(index) : QStringLiteral("-");
}

QStringList InputChannels::channelNamesArray() {
    QStringList names;
    const std::uint32_t total = totalNumberChannels();
    for (std::uint32_t channel = 0; channel < total; ++channel) {
        names.append(nameForChannelAtIndex(channel));
    }
    return names;
}

std::uint32_t InputChannels::totalNumberChannels() {
    KOAD* engine = mEngines.engine();
    return engine ? engine->TotalNumberOfChannels() : 0;
}

std::uint32_t InputChannels::numNativeChannels() {
    KOAD* engine = mEngines.engine();
    return engine ? engine->HardwareChannels() : 0;
}

bool InputChannels::isValidChannelIndex(std::int32_t index) {
    // The sign test comes first: cast alone, -1 would become a huge unsigned value and fail only
    // by accident.
    return index >= 0 && std::uint32_t(index) < totalNumberChannels();
}

std::uint32_t InputChannels::channelAfterIndex(std::uint32_t index) {
    const std::uint32_t total = totalNumberChannels();
    // Widened to 64 bits so the largest index does not wrap to 0 before the modulo. With 4
    // channels, index 3 gives 0 and index 1 gives 2. With no channels the answer is 0 instead of a
    // division by zero.
    return total == 0 ? 0 : std::uint32_t((std::uint64_t(index) + 1) % total);
}

ChannelMenuCache::Entries InputChannels::menuEntries(std::uint32_t first, std::uint32_t end) {
    ChannelMenuCache::Entries entries;
    for (std::uint32_t channel = first; channel < end; ++channel) {
        entries.push_back({nameForChannelAtIndex(channel), int(channel)});
    }
    return entries;
}

ChannelMenuCache::Entries InputChannels::nativeAndAuxChannelMenuEntries() {
    return mMenus.nativeAndAuxEntries([this] {
        KOAD* engine = mEngines.engine();
        const std::uint32_t sources = engine ? engine->NumberOfNativeAndAuxChannels() : 0;
        // Native and aux channels only, capped at the menu limit.
        return menuEntries(0, std::min(sources, KOAudioDevice::kMaxMenuChannels));
    });
}

ChannelMenuCache::Entries InputChannels::inputChannelMenuEntries() {
    // Two builders: the capped native-and-aux entries, then the remaining channels up to the
    // total, uncapped.
    return mMenus.inputEntries(
        [this] {
            KOAD* engine = mEngines.engine();
            const std::uint32_t sources = engine ? engine->NumberOfNativeAndAuxChannels() : 0;
            return menuEntries(0, std::min(sources, KOAudioDevice::kMaxMenuChannels));
        },
        [this] {
            KOAD* engine = mEngines.engine();
            if (engine == nullptr) {
                return ChannelMenuCache::Entries{};
            }
            return menuEntries(engine->NumberOfNativeAndAuxChannels(),
                               engine->TotalNumberOfChannels());
        });
}

void InputChannels::deleteMenus() {
    mMenus.clear();
    scheduleChannelNameSnapshot();
}

void InputChannels::scheduleChannelNameSnapshot() {
    // Without a notifier nobody reads the snapshot. The queued flag collapses a run of menu
    // deletions into a single refresh.
    if (mAnnouncements.notifier() == nullptr || mSnapshotQueued) {
        return;
    }
    mSnapshotQueued = true;
    // Later, on the main thread: the names depend on the patch, which is being rebuilt now.
    platform::postToMainThread(mContext.get(), [this] {
        mSnapshotQueued = false;
        refreshChannelNameSnapshot();
    });
}

void InputChannels::refreshChannelNameSnapshot() {
    // Names are built before the lock is taken, so the mutex is never held while the patch or
    // engine is called.
    const QStringList names = channelNamesArray();
    std::lock_guard lock(mNamesMutex);
    mChannelNames = names;
}

QString InputChannels::snapshotName(unsigned channel) const {
    std::lock_guard lock(mNamesMutex);
    if (channel < unsigned(mChannelNames.size())) {
        return mChannelNames[qsizetype(channel)];
    }
    // Past the snapshot a channel gets only its one-based number: channel 5 gives "(6)".
    return QString::fromStdString(fmt::format("({})", channel + 1));
}

// ---- input patch ----------------------------------------------------------------------------

void InputChannels::dropInputPatchMatrix() {
    if (!mInputPatchMatrix) {
        return;
    }
    // Aliases survive the rebuild (a rate or layout change must not erase the user's names).
    mKeptAliases = mInputPatchMatrix->dictionaryRepresentation()
                       .value(text(KOPatchMatrix::kDestinationAliasDictionaryKey))
                       .toMap();
    mInputPatchMatrix.reset();
}

std::shared_ptr<KOPatchMatrix> InputChannels::inputPatchMatrix() {
    if (mInputPatchMatrix) {
        return mInputPatchMatrix;
    }
    KOAD* engine = mEngines.engine();
    if (engine == nullptr) {
        // Without an engine nothing is cached, so a later call tries again.
        throw CAException(kAudioHardwareBadDeviceError);
    }
    std::shared_ptr<KOPatchMatrix> matrix = KOPatchMatrix::initWithPatchMatrixDelegate(this);
    std::optional<CAException> failure;
    try {
        // An engine error is held and rethrown only after the matrix is installed. The caller sees
        // the failure, yet the matrix, with its aliases, is cached, and later calls return it
        // without throwing. A framework error is only logged.
        applyEngineMap(*engine, *matrix);
    } catch (const CAException& error) {
        failure = error;
    } catch (const platform::FrameworkException& error) {
        log::warn("Input patch: the engine's channel map was not taken ({})", error.what());
    }
    matrix->setAliasKeyPrefix(mDeviceName());
    matrix->adoptAliases(mKeptAliases);
    mInputPatchMatrix = matrix;
    mPatchCreated = true;
    if (failure) {
        throw *failure;
    }
    return matrix;
}

void InputChannels::applyEngineMap(KOAD& engine, KOPatchMatrix& matrix) {
    std::uint32_t size = 0;
    bool writable = false;
    engine.GetPropertyInfo(kAudioOutputUnitProperty_ChannelMap, 1, kAudioUnitScope_Input, &size,
                           &writable);
    // The byte size is rounded down to whole entries, and size is then reset to the buffer's real
    // byte count for the read.
    std::vector<std::int32_t> read(size / sizeof(std::int32_t));
    size = std::uint32_t(read.size() * sizeof(std::int32_t));
    engine.GetProperty(kAudioOutputUnitProperty_ChannelMap, read.data(), &size, 1,
                       kAudioUnitScope_Input);
    const std::uint32_t channels = matrix.numChannels();
    // Only entries that are both read and within the native inputs count.
    const std::uint32_t length = std::min(std::uint32_t(size / sizeof(std::int32_t)),
                                          numberOfSourceChannelsForMatrix(matrix));
    // Destinations the engine's map does not cover keep their own source.
    std::vector<std::int32_t> map(channels);
    for (std::uint32_t d = 0; d < channels; ++d) {
        // With 4 destinations and a read map of {3,1}, the map becomes {3,1,2,3}.
        map[d] = d < length ? read[d] : std::int32_t(d);
    }
    matrix.setMap(map.data(), channels);
}

void InputChannels::setInputPatchMatrix(const KOPatchMatrix& matrix) {
    KOAD* engine = mEngines.engine();
    if (engine == nullptr) {
        return;
    }
    std::vector<std::int32_t> map(matrix.numChannels());
    matrix.copyMap(map.data(), nullptr);
    // Without an engine the patch stays unapplied.
    engine->SetChannelMap(map.data(), std::uint32_t(map.size()));
}

QString InputChannels::sourceChannelNameAtIndex(std::uint32_t index, const KOPatchMatrix&) {
    return nativeNameForChannelAtIndex(index);
}

std::uint32_t InputChannels::numberOfSourceChannelsForMatrix(const KOPatchMatrix&) {
    return numNativeChannels();
}

void InputChannels::patchMatrixDidPatchSourceChannel(KOPatchMatrix& matrix, std::int32_t,
                                                     std::uint32_t) {
    patchChanged(matrix);
}

void InputChannels::matrixDidChange(KOPatchMatrix& matrix) {
    patchChanged(matrix);
}

void InputChannels::patchChanged(KOPatchMatrix& matrix) {
    // A matrix dropped by a device change would patch the new device with the old layout.
    if (&matrix == mInputPatchMatrix.get()) {
        try {
            setInputPatchMatrix(matrix);
        } catch (const std::exception& failure) {
            log::warn("Input patch: the engine refused the channel map ({})", failure.what());
        }
    }
    deleteMenus();
}

// ---- a saved patch --------------------------------------------------------------------------

QVariantMap InputChannels::fitPatchToDevice(QVariantMap patch) {
    const std::uint32_t channels = numNativeChannels();
    const QString sizeKey = text(KOPatchMatrix::kMatrixSizeKey);
    // The patch is kept as saved only when its size is a number equal to the native input count.
    if (patch.contains(sizeKey) && ZODictionary::isNumber(patch.value(sizeKey)) &&
        ZODictionary::unsignedIntForKey(patch, sizeKey, 0) == channels) {
        return patch;
    }
    log::warn("Input patch: the saved patch does not match the device's {} inputs; fitted",
              channels);
    const QString sourcesKey = text(KOPatchMatrix::kSourceChannelArrayKey);
    QVariantList sources = patch.value(sourcesKey).toList();
    // Sources are cut to the input count and padded one-to-one: saved {1,0} on 4 inputs becomes
    // {1,0,2,3}.
    sources = sources.mid(0, qsizetype(channels));
    for (auto d = std::uint32_t(sources.size()); d < channels; ++d) {
        sources.append(std::int32_t(d));
    }
    QVariantList names;
    for (std::uint32_t s = 0; s < channels; ++s) {
        // Names are always rewritten from the device's own channels, whatever the patch saved.
        names.append(nativeNameForChannelAtIndex(s));
    }
    patch.insert(sizeKey, channels);
    patch.insert(sourcesKey, sources);
    patch.insert(text(KOPatchMatrix::kChannelNamesArrayKey), names);
    return patch;
}

void InputChannels::restorePatch(const QVariantMap& dictionary) {
    try {
        std::shared_ptr<KOPatchMatrix> matrix =
            KOPatchMatrix::initWithDictionary(fitPatchToDevice(dictionary), this);
        // The matrix is installed before the engine is told. If the engine call throws, the new
        // matrix stays, the menus are not cleared, and only the log shows it.
        mInputPatchMatrix = matrix;
        mPatchCreated = true;
        matrix->setAliasKeyPrefix(mDeviceName());
        setInputPatchMatrix(*matrix);
        deleteMenus();
    } catch (const std::exception&) {
        log::warn("An exception occurred when loading the patch matrix. ignoring this");
    }
}

} // namespace koru
