#pragma once

#include "platform/audio/AudioOutputStream.h"

#include <memory>
#include <string>
#include <vector>

namespace koru::platform {

class PulseStream;
class PulseOutputStreamOwner;

// A playback stream into one sink of a PulseAudio server (PipeWire's PulseAudio service too):
// Float32 at the rate asked for, pulled from its source on the connection's thread. Starting and
// stopping never wait on the server; a sink that goes, a refusal and a lost server mark the
// stream failed.
class PulseOutputStream final : public AudioOutputStream {
public:
    static constexpr std::uint32_t kChunkFrames = 4096; // pulled at most at once

    // Throws AudioStreamError for a format no server takes. The server keeps at least
    // `queuedFrames` queued (and two periods).
    PulseOutputStream(const std::string& sinkName, const std::string& channelMap,
                      std::uint32_t channels, double sampleRate, std::uint32_t requestedFrames,
                      Source& source, std::uint32_t queuedFrames = 0);
    ~PulseOutputStream() override;

    void start() override;
    void stop() noexcept override;
    std::uint32_t channels() const override { return m_channels; }
    double sampleRate() const override { return m_sampleRate; }
    std::uint32_t periodFrames() const override { return m_frames; }

private:
    friend class PulseOutputStreamOwner;

    Source& m_source;
    std::uint32_t m_channels;
    double m_sampleRate;
    std::uint32_t m_frames;
    std::vector<float> m_planar; // kChunkFrames per channel
    std::vector<float*> m_pointers;
    std::unique_ptr<PulseOutputStreamOwner> m_owner;
    std::unique_ptr<PulseStream> m_stream; // last: its thread reaches everything above
};

} // namespace koru::platform
