/*
 * Wraps an audio device id and answers each query by looking the id up in the registry afresh. A
 * device the registry no longer holds therefore reads as empty, -1 or false. The configuration
 * program is offered only for devices that are not virtual, and its name, path and launch go by
 * the registry's backend. The manufacturer is always empty, clock sources come back as an empty
 * list, and clock source names are empty.
 */
#include "zotools/ZOAudioHardwareDevice.h"

#include "platform/audio/ConfigurationProgram.h"
#include "platform/audio/DeviceRegistry.h"

using koru::platform::DeviceRegistry;

ZOAudioHardwareDevice ZOAudioHardwareDevice::deviceWithObjectID(AudioObjectID id,
                                                                DeviceRegistry& registry) {
    return ZOAudioHardwareDevice(id, registry);
}

// The registry is held by pointer and not owned, so it must outlive every copy of the device.
ZOAudioHardwareDevice::ZOAudioHardwareDevice(AudioObjectID id, DeviceRegistry& registry)
    : m_id(id), m_registry(&registry) {}

QString ZOAudioHardwareDevice::name() const {
    const auto info = m_registry->device(m_id);
    return info ? info->name : QString();
}

QString ZOAudioHardwareDevice::manufacturer() const {
    return {};
}

QString ZOAudioHardwareDevice::UID() const {
    const auto info = m_registry->device(m_id);
    return info ? info->uid : QString();
}

QString ZOAudioHardwareDevice::configurationApplicationBundle() const {
    const auto info = m_registry->device(m_id);
    // Virtual devices have no configuration program. This empty result is what the path and launch
    // calls test.
    if (!info || info->isVirtual())
        return {};
    return koru::platform::configurationProgramName(m_registry->backend());
}

QString ZOAudioHardwareDevice::pathToConfigurationApplication() const {
    if (configurationApplicationBundle().isEmpty())
        return {};
    return koru::platform::configurationProgramPath(m_registry->backend());
}

void ZOAudioHardwareDevice::launchConfigurationApplication() const {
    if (!configurationApplicationBundle().isEmpty())
        koru::platform::launchConfigurationProgram(m_registry->backend());
}

std::vector<ZOAudioHardwareDevice> ZOAudioHardwareDevice::relatedDevices() const {
    // A device with outputs lists only itself; one without outputs, or one that is gone, lists
    // none.
    if (!hasOutputs())
        return {};
    return {*this};
}

std::vector<float> ZOAudioHardwareDevice::availableSampleRates() const {
    const auto info = m_registry->device(m_id);
    if (!info)
        return {};
    return std::vector<float>(info->sampleRates.begin(), info->sampleRates.end());
}

double ZOAudioHardwareDevice::nominalSampleRate() const {
    const auto info = m_registry->device(m_id);
    // -1 marks a device the registry no longer holds.
    return info ? info->nominalSampleRate : -1.0;
}

void ZOAudioHardwareDevice::setNominalSampleRate(double rate) const {
    m_registry->setNominalSampleRate(m_id, rate); // a refused rate is ignored
}

std::optional<std::vector<std::uint32_t>> ZOAudioHardwareDevice::availableClockSources() const {
    // An engaged optional holding an empty list, which is not the same as nullopt.
    return std::vector<std::uint32_t>{};
}

QString ZOAudioHardwareDevice::nameForClockSourceID(std::uint32_t) const {
    return QStringLiteral("");
}

bool ZOAudioHardwareDevice::hasInputs() const {
    const auto info = m_registry->device(m_id);
    return info && info->hasInputs();
}

bool ZOAudioHardwareDevice::hasOutputs() const {
    const auto info = m_registry->device(m_id);
    return info && info->hasOutputs();
}

QStringList ZOAudioHardwareDevice::channelNamesOfInput(bool input) const {
    const auto info = m_registry->device(m_id);
    if (!info)
        return {};
    // The sound systems name neither streams nor channels: each side is one unnamed stream.
    const std::uint32_t channels = input ? info->inputChannels : info->outputChannels;
    const QString base = info->name;
    QStringList names;
    // A single channel takes the device name alone. Otherwise channels are numbered from 1, so
    // "USB" with two channels gives "USB 1" and "USB 2", and zero channels give an empty list.
    if (channels == 1)
        return {base};
    for (std::uint32_t k = 0; k < channels; ++k)
        names << QStringLiteral("%1 %2").arg(base).arg(k + 1);
    return names;
}
