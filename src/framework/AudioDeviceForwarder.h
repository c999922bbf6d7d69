/*
 * Declares a final InstrumentAudioDevice that holds a reference to one KOAudioDevice and forwards
 * every override to it. The forwarder owns nothing, so the device must outlive it.
 */
#pragma once

#include "framework/InstrumentAudioDevice.h"

// A forward declaration is enough because only a reference is held; the .cpp includes the full
// header to make the calls.
class KOAudioDevice;

namespace koru::framework {

// The instruments' view of one audio device: every call goes to the device it was made with.
// Main thread only, as the device's own calls are.
class AudioDeviceForwarder final : public InstrumentAudioDevice {
public:
    // Binds to the device without copying it; there is no default constructor, so a forwarder
    // always has a device.
    explicit AudioDeviceForwarder(KOAudioDevice& device) : mDevice(device) {}

    std::uint32_t inputDeviceObjectID() const override;
    QString currentAudioDeviceName() const override;
    QString currentAudioDeviceUID() const override;
    QStringList channelNamesArray() const override;
    QString nameForChannelAtIndex(std::uint32_t index) const override;
    std::uint32_t totalNumberChannels() const override;
    std::uint32_t channelAfterIndex(std::uint32_t index) const override;
    std::unique_ptr<QMenu> inputChannelMenu() const override;
    double nominalSampleRate() const override;
    double nyquistFrequency() const override;
    ZOAudioStreamDescription deviceFormat() const override;
    void addInputClient(ZOInputClient* client) override;
    KOAD* getKOAD() override;
    // Unlike the other overrides, this one reads through the device's KOAD and yields a default
    // LoopTiming when there is none.
    koru::LoopTiming loopTimingOf(std::span<const std::uint32_t> channels) const override;
    std::optional<ChannelSource> sourceOfChannel(std::uint32_t index) const override;
    std::optional<std::uint32_t> channelOfSource(const ChannelSource& source) const override;
    std::optional<QString> awaitedDeviceName() const override;
    std::optional<std::uint32_t> awaitSource(const ChannelSource& source) override;
    std::optional<ChannelSource> awaitedSource(std::uint32_t ticket) const override;

private:
    // A reference member deletes copy assignment, and it can never be rebound to another device
    // after construction.
    KOAudioDevice& mDevice;
};

} // namespace koru::framework
