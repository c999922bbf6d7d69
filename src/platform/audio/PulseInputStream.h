#pragma once

#include "platform/audio/AudioInputStream.h"
#include "platform/audio/StreamPaceWatch.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace koru::platform {

class PulseStream;
class PulseInputStreamOwner;

// A capture stream from one source of a PulseAudio server (PipeWire's PulseAudio service too):
// Float32, every channel of the source in its own layout, at the rate asked for (the server
// converts). Starting and stopping never wait on the server; a source that goes, a refusal and a
// lost server mark the stream failed, and so does a stream that stops delivering (stalled).
class PulseInputStream final : public AudioInputStream {
public:
    static constexpr std::uint32_t kChunkFrames = 4096; // handed on at most at once

    // Throws AudioStreamError for a format no server takes.
    PulseInputStream(const std::string& sourceName, const std::string& channelMap,
                     std::uint32_t channels, double sampleRate, std::uint32_t requestedFrames,
                     Sink& sink);
    ~PulseInputStream() override;

    void start() override;
    void stop() noexcept override;
    std::uint32_t channels() const override { return m_channels; }
    double sampleRate() const override { return m_sampleRate; }
    std::uint32_t periodFrames() const override { return m_frames; }
    void checkProgress(std::int64_t nowNanoseconds) noexcept override;
    void setDeliveryFrames(std::uint32_t frames) noexcept override;
    std::uint32_t grantedDeliveryFrames() const noexcept override;

private:
    friend class PulseInputStreamOwner;
    void deliverInterleaved(const float* data, std::size_t frames) noexcept;
    void deliverHole(std::size_t frames) noexcept;
    bool admit(std::size_t frames) noexcept;

    Sink& m_sink;
    std::uint32_t m_channels;
    double m_sampleRate;
    std::uint32_t m_frames;
    std::vector<float> m_planar; // kChunkFrames per channel
    std::vector<const float*> m_pointers;
    StreamPaceWatch m_pace;
    StreamStallWatch m_stall; // main thread
    std::atomic<std::uint64_t> m_deliveries{0};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_suspended{false}; // the device under the stream sleeps
    std::unique_ptr<PulseInputStreamOwner> m_owner;
    std::unique_ptr<PulseStream> m_stream; // last: its thread reaches everything above
};

} // namespace koru::platform
