/*
 * Host-backed queries that fall back to fixed values without a host: 44100 Hz, 1024 frames, no
 * outage, epoch 0. Each reads the atomic host pointer once into a local, so a concurrent SetHost
 * cannot change it between the null test and the call.
 */
#include "zotools/ZOInputClient.h"

#include "zotools/CAException.h"
#include "zotools/ZOAudioInput.h"

#include <stdexcept>

double ZOInputClient::HostSampleRate() const {
    const ZOAudioInput* host = Host();
    if (!host)
        return 44100.0;
    try {
        return host->GetNominalSampleRate();
    } catch (const CAException&) {
        host->Log(ZOAudioInput::LogLevel::Warning,
                  "An exception was raised when the input client was trying to determine the "
                  "sample rate of the host.");
        return 44100.0;
    }
}

std::uint32_t ZOInputClient::HostBufferFrames() const {
    const ZOAudioInput* host = Host();
    return host ? host->RequestedFrames() : 1024;
}

ChannelOutage ZOInputClient::OutageOf(std::uint32_t channel) const {
    const ZOAudioInput* host = Host();
    return host ? host->OutageOf(channel) : ChannelOutage{};
}

std::uint64_t ZOInputClient::HostStreamEpoch() const {
    const ZOAudioInput* host = Host();
    return host ? host->StreamEpoch() : 0;
}

std::uint64_t ZOInputClient::HostDeviceEpoch() const {
    const ZOAudioInput* host = Host();
    return host ? host->DeviceEpoch() : 0;
}

void ZOInputClient::SetPaused(bool paused) {
    if (!IsPauseable())
        throw std::logic_error(kNotPauseableMessage);
    // Relaxed ordering is enough because only the flag itself is published; no other data is
    // ordered by it.
    m_paused.store(paused, std::memory_order_relaxed);
}
