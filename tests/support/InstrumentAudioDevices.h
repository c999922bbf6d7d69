#pragma once

// Audio devices as instruments see them, for test programs linking the framework: stand-ins that
// forward to another device, the process's own device, and a fake with named channels that keeps
// what registered with it.

#include "engine/KOAudioDevice.h"
#include "framework/AudioDeviceForwarder.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/KOMenuAdditions.h"
#include "support/ProgramAudioDevice.h"

#include <QMenu>

#include <vector>

namespace koru::test {

// Every call goes to target(), asked anew each time.
class ForwardingAudioDevice : public framework::InstrumentAudioDevice {
public:
    std::uint32_t inputDeviceObjectID() const override { return target().inputDeviceObjectID(); }
    QString currentAudioDeviceName() const override { return target().currentAudioDeviceName(); }
    QString currentAudioDeviceUID() const override { return target().currentAudioDeviceUID(); }
    QStringList channelNamesArray() const override { return target().channelNamesArray(); }
    QString nameForChannelAtIndex(std::uint32_t index) const override {
        return target().nameForChannelAtIndex(index);
    }
    std::uint32_t totalNumberChannels() const override { return target().totalNumberChannels(); }
    std::uint32_t channelAfterIndex(std::uint32_t index) const override {
        return target().channelAfterIndex(index);
    }
    std::unique_ptr<QMenu> inputChannelMenu() const override { return target().inputChannelMenu(); }
    double nominalSampleRate() const override { return target().nominalSampleRate(); }
    double nyquistFrequency() const override { return target().nyquistFrequency(); }
    ZOAudioStreamDescription deviceFormat() const override { return target().deviceFormat(); }
    void addInputClient(ZOInputClient* client) override { target().addInputClient(client); }
    KOAD* getKOAD() override { return target().getKOAD(); }
    LoopTiming loopTimingOf(std::span<const std::uint32_t> channels) const override {
        return target().loopTimingOf(channels);
    }
    std::optional<ChannelSource> sourceOfChannel(std::uint32_t index) const override {
        return target().sourceOfChannel(index);
    }
    std::optional<std::uint32_t> channelOfSource(const ChannelSource& source) const override {
        return target().channelOfSource(source);
    }
    std::optional<QString> awaitedDeviceName() const override {
        return target().awaitedDeviceName();
    }
    std::optional<std::uint32_t> awaitSource(const ChannelSource& source) override {
        return target().awaitSource(source);
    }
    std::optional<ChannelSource> awaitedSource(std::uint32_t ticket) const override {
        return target().awaitedSource(ticket);
    }

protected:
    virtual framework::InstrumentAudioDevice& target() const = 0;
};

// The process's audio device, made on the first call that reaches it (as the program makes it on
// first use), so installing this at start-up opens nothing.
class ProcessAudioDevice final : public ForwardingAudioDevice {
protected:
    framework::InstrumentAudioDevice& target() const override {
        static auto* device = new framework::AudioDeviceForwarder(programAudioDevice());
        return *device;
    }
};

// Whatever device is installed when a call comes: handed to the registrations of test programs,
// so a test that installs a fake for a while reaches the windows they made.
class InstalledAudioDevice final : public ForwardingAudioDevice {
protected:
    framework::InstrumentAudioDevice& target() const override {
        return framework::InstrumentAudioDevice::shared();
    }
};

inline framework::InstrumentAudioDevice& processAudioDevice() {
    static auto* device = new ProcessAudioDevice;
    return *device;
}

inline framework::InstrumentAudioDevice& installedAudioDevice() {
    static auto* device = new InstalledAudioDevice;
    return *device;
}

// Named channels, a fixed rate, and a list of what registered with it (nothing reaches an
// engine).
class FakeInstrumentAudioDevice : public framework::InstrumentAudioDevice {
public:
    std::uint32_t inputDeviceObjectID() const override { return id; }
    QString currentAudioDeviceName() const override { return name; }
    QString currentAudioDeviceUID() const override { return uid; }
    QStringList channelNamesArray() const override { return names; }
    QString nameForChannelAtIndex(std::uint32_t index) const override {
        return index < std::uint32_t(names.size()) ? names[qsizetype(index)] : QString();
    }
    std::uint32_t totalNumberChannels() const override { return std::uint32_t(names.size()); }
    std::uint32_t channelAfterIndex(std::uint32_t index) const override {
        const std::uint32_t total = totalNumberChannels();
        return total == 0 ? 0 : (index + 1) % total;
    }
    std::unique_ptr<QMenu> inputChannelMenu() const override {
        auto menu = std::make_unique<QMenu>(QStringLiteral("Input Channel"));
        for (qsizetype i = 0; i < names.size(); ++i)
            KOMenuAdditions::addItemWithTitle(*menu, names[i], qint64(i))->setCheckable(true);
        return menu;
    }
    double nominalSampleRate() const override { return sampleRate; }
    double nyquistFrequency() const override { return sampleRate / 2.0; }
    ZOAudioStreamDescription deviceFormat() const override { return {}; }
    void addInputClient(ZOInputClient* client) override { clients.push_back(client); }
    KOAD* getKOAD() override { return nullptr; }

    std::uint32_t id = 7;
    QString name = QStringLiteral("Fake");
    QString uid = QStringLiteral("virtual:Fake");
    QStringList names;
    double sampleRate = 48000.0;
    std::vector<ZOInputClient*> clients;
};

} // namespace koru::test
