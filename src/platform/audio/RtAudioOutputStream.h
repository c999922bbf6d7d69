#pragma once

#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioOutputStream.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace koru::platform {

class RtAudioStream;

// A playback stream through RtAudio: Float32, non-interleaved.
class RtAudioOutputStream final : public AudioOutputStream {
public:
    // Opens the stream, its device's buffer holding at least `queuedFrames` (and four periods);
    // throws AudioStreamError with RtAudio's reason when it cannot.
    RtAudioOutputStream(AudioBackend backend, const std::string& deviceName, int ordinal,
                        std::uint32_t channels, double sampleRate, std::uint32_t requestedFrames,
                        Source& source, std::uint32_t queuedFrames = 0);
    ~RtAudioOutputStream() override;

    void start() override;
    void stop() noexcept override;
    std::uint32_t channels() const override { return m_channels; }
    double sampleRate() const override { return m_sampleRate; }
    std::uint32_t periodFrames() const override { return m_frames; }

private:
    static int callback(void* output, void* input, unsigned int frames, double streamTime,
                        unsigned int status, void* userData);

    Source& m_source;
    std::uint32_t m_channels;
    double m_sampleRate;
    unsigned int m_frames;
    std::vector<float*> m_pointers;
    // Set before the back-end is told to start, read first by every callback: the back-end may
    // check its running state without its lock, so this publishes the stream to the audio thread.
    // Declared before the stream, which may call back as soon as it is open.
    std::atomic<bool> m_started{false};
    std::unique_ptr<RtAudioStream> m_stream;
};

} // namespace koru::platform
