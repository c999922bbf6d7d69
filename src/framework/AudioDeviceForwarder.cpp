/*
 * Each InstrumentAudioDevice call is passed straight to the KOAudioDevice held in mDevice, and its
 * result comes back unchanged. Only two calls do more. inputChannelMenu has the menu built by
 * KOAudioDeviceMenus from that device. loopTimingOf reads the timing from the device's KOAD when
 * one exists. Nothing is cached here, so each answer reflects the device's state at the moment of
 * the call.
 */
#include "framework/AudioDeviceForwarder.h"

#include "engine/KOAudioDevice.h"
#include "engine/ui/KOAudioDeviceMenus.h"

#include <QMenu>

namespace koru::framework {

std::uint32_t AudioDeviceForwarder::inputDeviceObjectID() const {
    return mDevice.audioObjectID();
}

QString AudioDeviceForwarder::currentAudioDeviceName() const {
    return mDevice.name();
}

QString AudioDeviceForwarder::currentAudioDeviceUID() const {
    return mDevice.UID();
}

QStringList AudioDeviceForwarder::channelNamesArray() const {
    return mDevice.channelNamesArray();
}

QString AudioDeviceForwarder::nameForChannelAtIndex(std::uint32_t index) const {
    return mDevice.nameForChannelAtIndex(index);
}

std::uint32_t AudioDeviceForwarder::totalNumberChannels() const {
    return mDevice.totalNumberChannels();
}

std::uint32_t AudioDeviceForwarder::channelAfterIndex(std::uint32_t index) const {
    return mDevice.channelAfterIndex(index);
}

// A new menu is built on each call; the caller owns it through the unique_ptr.
std::unique_ptr<QMenu> AudioDeviceForwarder::inputChannelMenu() const {
    return KOAudioDeviceMenus::inputChannelMenu(mDevice);
}

double AudioDeviceForwarder::nominalSampleRate() const {
    return mDevice.nominalSampleRate();
}

double AudioDeviceForwarder::nyquistFrequency() const {
    return mDevice.nyquistFrequency();
}

ZOAudioStreamDescription AudioDeviceForwarder::deviceFormat() const {
    return mDevice.deviceFormat();
}

void AudioDeviceForwarder::addInputClient(ZOInputClient* client) {
    mDevice.addInputClient(client);
}

// May be null; loopTimingOf below checks for that before reading from it.
KOAD* AudioDeviceForwarder::getKOAD() {
    return mDevice.getKOAD();
}

// Without a KOAD the result is a default-constructed LoopTiming, not a read. The channel span goes
// through untouched.
koru::LoopTiming AudioDeviceForwarder::loopTimingOf(std::span<const std::uint32_t> channels) const {
    const KOAD* engine = mDevice.getKOAD();
    return engine != nullptr ? koru::LoopTiming::read(*engine, channels) : koru::LoopTiming{};
}

std::optional<InstrumentAudioDevice::ChannelSource>
AudioDeviceForwarder::sourceOfChannel(std::uint32_t index) const {
    return mDevice.sourceOfChannel(index);
}

std::optional<std::uint32_t>
AudioDeviceForwarder::channelOfSource(const ChannelSource& source) const {
    return mDevice.channelOfSource(source);
}

std::optional<QString> AudioDeviceForwarder::awaitedDeviceName() const {
    return mDevice.awaitedDeviceName();
}

// The number returned is what awaitedSource takes back; ChannelSourceArchive keeps it as a waiting
// choice's index.
std::optional<std::uint32_t> AudioDeviceForwarder::awaitSource(const ChannelSource& source) {
    return mDevice.awaitSource(source);
}

// The reverse of awaitSource: it maps a ticket back to the source that was awaited with it.
std::optional<InstrumentAudioDevice::ChannelSource>
AudioDeviceForwarder::awaitedSource(std::uint32_t ticket) const {
    return mDevice.awaitedSource(ticket);
}

} // namespace koru::framework
