/*
 * Plays a Float32, non-interleaved RtAudio stream from a Source. The constructor opens it with
 * enough periods to hold the queue, and start() publishes m_started before the back-end runs. Each
 * callback lays per-channel pointers over the library's buffer and pulls into them, or writes
 * silence once the stream has failed.
 */
#include "platform/audio/RtAudioOutputStream.h"

#include "platform/audio/AudioStreamError.h"
#include "platform/audio/RtAudioStream.h"

#include <algorithm>

namespace koru::platform {

// The device buffer gets the queue rounded up to whole periods, at least four: queuedFrames 3000
// at 512 frames gives (3000 + 511) / 512 = 6 periods, and queuedFrames 0 gives 4. A
// requestedFrames of 0 counts as 1, so the division is defined.
RtAudioOutputStream::RtAudioOutputStream(AudioBackend backend, const std::string& deviceName,
                                         int ordinal, std::uint32_t channels, double sampleRate,
                                         std::uint32_t requestedFrames, Source& source,
                                         std::uint32_t queuedFrames)
    : m_source(source), m_channels(channels), m_sampleRate(sampleRate), m_frames(requestedFrames),
      m_pointers(channels),
      m_stream(std::make_unique<RtAudioStream>(
          backend, m_failed, deviceName, ordinal, false, channels, unsigned(sampleRate), &m_frames,
          &RtAudioOutputStream::callback, this,
          std::max(4u, (queuedFrames + std::max(requestedFrames, 1u) - 1) /
                           std::max(requestedFrames, 1u)))) {
    m_sampleRate = m_stream->grantedSampleRate();
}

RtAudioOutputStream::~RtAudioOutputStream() = default;

void RtAudioOutputStream::start() {
    m_started.store(true, std::memory_order_release);
    m_stream->start();
}

void RtAudioOutputStream::stop() noexcept {
    m_stream->stop();
}

int RtAudioOutputStream::callback(void* output, void*, unsigned int frames, double,
                                  unsigned int status, void* userData) {
    auto* self = static_cast<RtAudioOutputStream*>(userData);
    if (!self->m_started.load(std::memory_order_acquire))
        return 0;
    if (status & RTAUDIO_OUTPUT_UNDERFLOW)
        self->noteUnderflow();
    auto* out = static_cast<float*>(output);
    if (!out)
        return 0;
    for (std::uint32_t c = 0; c < self->m_channels; ++c)
        self->m_pointers[c] = out + std::size_t(c) * frames;
    // A failed stream writes silence over the whole buffer, channels times frames, so the device
    // never plays what the buffer held before.
    if (self->failed()) {
        std::fill_n(out, std::size_t(self->m_channels) * frames, 0.0f);
        return 0;
    }
    self->m_source.pull(self->m_pointers.data(), self->m_channels, frames);
    return 0;
}

} // namespace koru::platform
