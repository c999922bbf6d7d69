/*
 * Feeds a playback stream. On the connection's thread, each write request first reports the
 * expected latency. It then pulls planar frames from the source in chunks of at most kChunkFrames
 * and interleaves them into the server's buffer. Owner callbacks turn underflows and errors into
 * the stream's own notes, and a failed stream goes on writing silence. Starting and stopping hand
 * off to PulseStream, which owns the connection.
 */
#include "platform/audio/PulseOutputStream.h"

#include "platform/audio/PulseStream.h"

#include <algorithm>

namespace koru::platform {

// What the server's thread calls; kept apart so the stream's header needs no libpulse.
class PulseOutputStreamOwner final : public PulseStream::Owner {
public:
    explicit PulseOutputStreamOwner(PulseOutputStream& stream) : m_stream(stream) {}

    void readable(pa_stream*) noexcept override {}
    void writable(pa_stream* stream, std::size_t bytes) noexcept override {
        const std::uint32_t channels = m_stream.m_channels;
        const std::size_t frameBytes = sizeof(float) * channels;
        // Only whole frames count: 8193 bytes of stereo at 8 bytes a frame gives 1024 frames.
        std::size_t remaining = bytes / frameBytes;
        // Until the last frame written now plays: the frames asked for follow what is queued.
        if (const auto latency = PulseStream::latencySeconds(stream); latency && remaining > 0)
            m_stream.noteLatency(*latency + double(remaining) / m_stream.m_sampleRate,
                                 std::uint32_t(remaining));
        while (remaining > 0) {
            // The requested size may be changed by pa_stream_begin_write, so the frames are
            // recomputed from what was granted.
            std::size_t size =
                std::min<std::size_t>(remaining, PulseOutputStream::kChunkFrames) * frameBytes;
            void* data = nullptr;
            if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) {
                m_stream.markFailed();
                return;
            }
            const auto frames = std::uint32_t(
                std::min<std::size_t>(size / frameBytes, PulseOutputStream::kChunkFrames));
            // A buffer smaller than one frame is given back unwritten, and the rest waits for the
            // next request.
            if (frames == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            auto* out = static_cast<float*>(data);
            // A failed stream still answers the request, with silence, and pulls nothing more from
            // its source.
            if (m_stream.failed()) {
                std::fill_n(out, std::size_t(frames) * channels, 0.0f);
            } else {
                // The source fills the per-channel slices of m_planar. Sample f of channel c lands
                // at f * channels + c.
                m_stream.m_source.pull(m_stream.m_pointers.data(), channels, frames);
                for (std::uint32_t c = 0; c < channels; ++c) {
                    const float* in = m_stream.m_pointers[c];
                    for (std::uint32_t f = 0; f < frames; ++f)
                        out[std::size_t(f) * channels + c] = in[f];
                }
            }
            if (pa_stream_write(stream, out, std::size_t(frames) * frameBytes, nullptr, 0,
                                PA_SEEK_RELATIVE) < 0) {
                m_stream.markFailed();
                return;
            }
            // If the granted buffer held more frames than remained, the count stops at zero
            // instead of wrapping.
            remaining -= std::min<std::size_t>(remaining, frames);
        }
    }
    void overflowed() noexcept override {}
    void underflowed() noexcept override { m_stream.noteUnderflow(); }
    void failed(const char*) noexcept override { m_stream.markFailed(); }

private:
    PulseOutputStream& m_stream;
};

PulseOutputStream::PulseOutputStream(const std::string& sinkName, const std::string& channelMap,
                                     std::uint32_t channels, double sampleRate,
                                     std::uint32_t requestedFrames, Source& source,
                                     std::uint32_t queuedFrames)
    : m_source(source), m_channels(channels), m_sampleRate(sampleRate), m_frames(requestedFrames),
      m_planar(std::size_t(channels) * kChunkFrames), m_pointers(channels),
      m_owner(std::make_unique<PulseOutputStreamOwner>(*this)),
      m_stream(std::make_unique<PulseStream>(
          PulseStream::Setup{sinkName, channelMap, channels, unsigned(sampleRate), requestedFrames,
                             queuedFrames, false},
          *m_owner)) {
    // Channel c's slice starts c * kChunkFrames into m_planar, which is what limits a pull to
    // kChunkFrames.
    for (std::uint32_t c = 0; c < channels; ++c)
        m_pointers[c] = m_planar.data() + std::size_t(c) * kChunkFrames;
}

// Stops first, so the connection's thread is joined before any member it reaches is destroyed.
PulseOutputStream::~PulseOutputStream() {
    stop();
}

void PulseOutputStream::start() {
    m_stream->start();
}

void PulseOutputStream::stop() noexcept {
    m_stream->stop();
}

} // namespace koru::platform
