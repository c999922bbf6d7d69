#pragma once

#include "engine/ChannelMenuCache.h"
#include "engine/KOPatchingProtocol.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class KOAD;
class KOPatchMatrix;
class QObject;

namespace koru {

class DeviceAnnouncements;
class EngineAccess;

// The engine's channels as the user sees them: the input patch that maps device inputs to
// engine channels (kept in step with the engine's channel map), the channels' names, the
// channel menus' entries and the snapshot of names the user-notification centre reads.
//
// Threads: main thread, except snapshotName(), which any thread may call. The snapshot is
// guarded by its own mutex, taken alone.
class InputChannels : public KOPatchingProtocol {
public:
    // Both outlive the channels; `deviceName` names the aliases' device.
    InputChannels(EngineAccess& engines, std::function<QString()> deviceName,
                  const DeviceAnnouncements& announcements);
    ~InputChannels() override;
    InputChannels(const InputChannels&) = delete;
    InputChannels& operator=(const InputChannels&) = delete;

    QString nameForChannelAtIndex(std::uint32_t index);
    QString nativeNameForChannelAtIndex(std::uint32_t index);
    QStringList channelNamesArray();
    std::uint32_t totalNumberChannels();
    std::uint32_t numNativeChannels();
    bool isValidChannelIndex(std::int32_t index);
    std::uint32_t channelAfterIndex(std::uint32_t index);

    ChannelMenuCache::Entries nativeAndAuxChannelMenuEntries();
    ChannelMenuCache::Entries inputChannelMenuEntries();
    // Also renames the snapshot, later on the main thread.
    void deleteMenus();

    void refreshChannelNameSnapshot();
    QString snapshotName(unsigned channel) const;

    std::shared_ptr<KOPatchMatrix> inputPatchMatrix();
    void setInputPatchMatrix(const KOPatchMatrix& matrix);
    // Keeps its aliases for the rebuild.
    void dropInputPatchMatrix();
    // Whether a patch was ever made or restored: only then is it saved.
    bool patchCreated() const { return mPatchCreated; }
    // A saved patch, fitted to the device's inputs when its layout differs; a damaged one is
    // logged and ignored.
    void restorePatch(const QVariantMap& dictionary);
    // The matrix may outlive the channels in a caller's hands: it stops reporting here.
    void releasePatch();

    QString sourceChannelNameAtIndex(std::uint32_t index, const KOPatchMatrix& matrix) override;
    std::uint32_t numberOfSourceChannelsForMatrix(const KOPatchMatrix& matrix) override;
    void patchMatrixDidPatchSourceChannel(KOPatchMatrix& matrix, std::int32_t source,
                                          std::uint32_t destination) override;
    void matrixDidChange(KOPatchMatrix& matrix) override;

private:
    ChannelMenuCache::Entries menuEntries(std::uint32_t first, std::uint32_t end);
    void scheduleChannelNameSnapshot();
    void patchChanged(KOPatchMatrix& matrix);
    void applyEngineMap(KOAD& engine, KOPatchMatrix& matrix);
    QVariantMap fitPatchToDevice(QVariantMap patch);

    EngineAccess& mEngines;
    std::function<QString()> mDeviceName;
    const DeviceAnnouncements& mAnnouncements;

    ChannelMenuCache mMenus;
    std::shared_ptr<KOPatchMatrix> mInputPatchMatrix;
    QVariantMap mKeptAliases; // of the last matrix dropped
    bool mPatchCreated = false;

    mutable std::mutex mNamesMutex; // guards mChannelNames; taken alone
    QStringList mChannelNames;
    bool mSnapshotQueued = false;
    std::unique_ptr<QObject> mContext; // queued main-thread calls die with the channels
};

} // namespace koru
