/*
 * Keeps the one instrument audio device for the whole process. setShared stores a pointer in an
 * atomic, and shared hands back that pointer or, when none is stored, a device with no channels,
 * no engine and an empty "Input Channel" menu. The stored device is not owned, so whoever installs
 * it must keep it alive, or store null, for as long as shared may be called.
 */
#include "framework/InstrumentAudioDevice.h"

#include <QMenu>

#include <atomic>

namespace koru::framework {

namespace {

// Until the program's start installs its device: a model read then shows no channels and joins
// no engine, rather than reaching for a device nobody chose.
class NoAudioDevice final : public InstrumentAudioDevice {
public:
    std::uint32_t inputDeviceObjectID() const override { return 0; }
    QString currentAudioDeviceName() const override { return {}; }
    QString currentAudioDeviceUID() const override { return {}; }
    QStringList channelNamesArray() const override { return {}; }
    QString nameForChannelAtIndex(std::uint32_t) const override { return {}; }
    std::uint32_t totalNumberChannels() const override { return 0; }
    std::uint32_t channelAfterIndex(std::uint32_t) const override { return 0; }
    // A real menu still comes back, with the same title the device's menu has, so callers that add
    // it or walk its items get an empty menu rather than a null pointer.
    std::unique_ptr<QMenu> inputChannelMenu() const override {
        return std::make_unique<QMenu>(QStringLiteral("Input Channel"));
    }
    double nominalSampleRate() const override { return 0.0; }
    double nyquistFrequency() const override { return 0.0; }
    ZOAudioStreamDescription deviceFormat() const override { return {}; }
    void addInputClient(ZOInputClient*) override {}
    // Null engine: meters that read levels through this must handle a null pointer.
    KOAD* getKOAD() override { return nullptr; }
};

// Acquire in shared pairs with release in setShared, so a reader sees a device that was fully
// built before it was stored.
std::atomic<InstrumentAudioDevice*> installed{nullptr};

} // namespace

InstrumentAudioDevice& InstrumentAudioDevice::shared() {
    if (InstrumentAudioDevice* device = installed.load(std::memory_order_acquire))
        return *device;
    // Built once on first need and never deleted, so the returned reference stays good through
    // static destruction.
    static auto* none = new NoAudioDevice;
    return *none;
}

void InstrumentAudioDevice::setShared(InstrumentAudioDevice* device) {
    installed.store(device, std::memory_order_release);
}

} // namespace koru::framework
