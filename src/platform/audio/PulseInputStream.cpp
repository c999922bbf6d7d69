#include "platform/audio/PulseInputStream.h"

#include "platform/audio/MonotonicClock.h"
#include "platform/audio/PulseStream.h"

#include <algorithm>

namespace koru::platform {

// What the server's thread calls; kept apart so the stream's header needs no libpulse.
class PulseInputStreamOwner final : public PulseStream::Owner {
public:
    explicit PulseInputStreamOwner(PulseInputStream& stream) : m_stream(stream) {}

    void readable(pa_stream* stream) noexcept override {
        const std::size_t frameBytes = sizeof(float) * m_stream.m_channels;
        // What a suspended device hands on is no audio of it: dropped, and not counted as a
        // delivery, so that a stream tried while the device sleeps never passes for back.
        const bool suspended = m_stream.m_suspended.load(std::memory_order_acquire);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0) {
                m_stream.markFailed(AudioInputStream::kReadError);
                return;
            }
            if (bytes == 0)
                return;
            // A sink working off a backlog takes no more than it has room for: the fragment
            // stays with the stream, peeked again at the next delivery.
            if (!suspended && data != nullptr && bytes / frameBytes > m_stream.m_sink.room())
                return;
            if (suspended)
                ; // dropped
            else if (data == nullptr)
                m_stream.deliverHole(bytes / frameBytes); // audio the server dropped
            else
                m_stream.deliverInterleaved(static_cast<const float*>(data), bytes / frameBytes);
            pa_stream_drop(stream);
        }
    }
    void writable(pa_stream*, std::size_t) noexcept override {}
    void overflowed() noexcept override { m_stream.noteOverflow(); }
    void suspended(bool now) noexcept override {
        // Asleep, the stream delivers nothing and its stall is noticed as any other; awake
        // again, it is replaced.
        if (m_stream.m_suspended.exchange(now, std::memory_order_acq_rel) && !now)
            m_stream.markFailed(AudioInputStream::kResumed);
    }
    void failed(const char* reason) noexcept override { m_stream.markFailed(reason); }

private:
    PulseInputStream& m_stream;
};

PulseInputStream::PulseInputStream(const std::string& sourceName, const std::string& channelMap,
                                   std::uint32_t channels, double sampleRate,
                                   std::uint32_t requestedFrames, Sink& sink)
    : m_sink(sink), m_channels(channels), m_sampleRate(sampleRate), m_frames(requestedFrames),
      m_planar(std::size_t(channels) * kChunkFrames), m_pointers(channels),
      m_pace(MonotonicClock::system(), sampleRate),
      m_owner(std::make_unique<PulseInputStreamOwner>(*this)),
      m_stream(std::make_unique<PulseStream>(PulseStream::Setup{sourceName, channelMap, channels,
                                                                unsigned(sampleRate),
                                                                requestedFrames, 0, true},
                                             *m_owner)) {
    for (std::uint32_t c = 0; c < channels; ++c)
        m_pointers[c] = m_planar.data() + std::size_t(c) * kChunkFrames;
}

PulseInputStream::~PulseInputStream() {
    stop();
}

void PulseInputStream::start() {
    m_pace = StreamPaceWatch(MonotonicClock::system(), m_sampleRate);
    m_stall.reset();
    m_started.store(true, std::memory_order_release);
    m_stream->start();
}

void PulseInputStream::stop() noexcept {
    m_stream->stop();
    // A stopped stream is silent by intent, not stalled.
    m_started.store(false, std::memory_order_release);
}

void PulseInputStream::checkProgress(std::int64_t nowNanoseconds) noexcept {
    if (!m_started.load(std::memory_order_acquire) || failed()) {
        m_stall.reset();
        return;
    }
    if (m_stall.stalled(m_deliveries.load(std::memory_order_relaxed), nowNanoseconds))
        markFailed(kStoppedDelivering);
}

void PulseInputStream::setDeliveryFrames(std::uint32_t frames) noexcept {
    m_stream->setFragmentFrames(frames);
}

std::uint32_t PulseInputStream::grantedDeliveryFrames() const noexcept {
    return m_stream->fragmentFrames();
}

// Counts a delivery and answers whether its frames go on: not once the stream failed, nor when
// they come faster than real time (the server is gone), which fails it.
bool PulseInputStream::admit(std::size_t frames) noexcept {
    m_deliveries.fetch_add(1, std::memory_order_relaxed);
    if (failed() || frames == 0)
        return false;
    if (!m_pace.admit(std::uint32_t(std::min<std::size_t>(frames, UINT32_MAX)))) {
        markFailed(kFasterThanRealTime);
        return false;
    }
    return true;
}

// A hole keeps its place on the stream's clock: the unit hands on marked silence of its length.
void PulseInputStream::deliverHole(std::size_t frames) noexcept {
    if (!admit(frames))
        return;
    while (frames > 0) {
        const auto n = std::uint32_t(std::min<std::size_t>(frames, UINT32_MAX));
        m_sink.lost(n);
        frames -= n;
    }
}

void PulseInputStream::deliverInterleaved(const float* data, std::size_t frames) noexcept {
    if (!admit(frames))
        return;
    while (frames > 0) {
        const auto n = std::uint32_t(std::min<std::size_t>(frames, kChunkFrames));
        for (std::uint32_t c = 0; c < m_channels; ++c) {
            float* out = m_planar.data() + std::size_t(c) * kChunkFrames;
            const float* in = data + c;
            for (std::uint32_t f = 0; f < n; ++f)
                out[f] = in[std::size_t(f) * m_channels];
        }
        m_sink.deliver(m_pointers.data(), m_channels, n);
        data += std::size_t(n) * m_channels;
        frames -= n;
    }
}

} // namespace koru::platform
