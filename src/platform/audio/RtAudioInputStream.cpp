/*
 * Records from a Float32, non-interleaved RtAudio stream into a Sink. The constructor opens the
 * stream, which writes the granted period into m_frames and reports its granted rate. start() arms
 * the pace watch and publishes m_started before the back-end runs. Each callback counts a delivery
 * and hands the buffer on, or marks the stream failed. checkProgress(), given the time, tests that
 * count against the stall watch, so a stream that stops calling back is failed too.
 */
#include "platform/audio/RtAudioInputStream.h"

#include "platform/audio/AudioStreamError.h"
#include "platform/audio/RtAudioStream.h"

#include <fmt/format.h>

namespace koru::platform {

namespace {

// The largest period taken, both as granted at open and as delivered in a callback.
constexpr unsigned kMaxPeriod = 16384;

std::string reasonOr(std::string reason, const char* fallback) {
    return reason.empty() ? std::string(fallback) : reason;
}

} // namespace

RtAudioInputStream::RtAudioInputStream(AudioBackend backend, const std::string& deviceName,
                                       int ordinal, std::uint32_t channels, double sampleRate,
                                       std::uint32_t requestedFrames, Sink& sink)
    : m_sink(sink), m_channels(channels), m_sampleRate(sampleRate), m_frames(requestedFrames),
      m_pointers(channels), m_pace(MonotonicClock::system(), sampleRate),
      m_stream(std::make_unique<RtAudioStream>(backend, m_failed, deviceName, ordinal, true,
                                               channels, unsigned(sampleRate), &m_frames,
                                               &RtAudioInputStream::callback, this)) {
    // m_frames now holds what the device granted, which may differ from requestedFrames.
    if (m_frames == 0 || m_frames > kMaxPeriod)
        throw AudioStreamError(kAudioDeviceUnsupportedFormatError,
                               fmt::format("the device granted {} frames per period", m_frames));
    m_sampleRate = m_stream->grantedSampleRate();
}

RtAudioInputStream::~RtAudioInputStream() = default;

void RtAudioInputStream::start() {
    // The pace watch starts over from now at the granted rate, so time before this start does not
    // count in its pacing.
    m_pace = StreamPaceWatch(MonotonicClock::system(), m_sampleRate);
    m_started.store(true, std::memory_order_release);
    m_stream->start();
    // The back-end can return without throwing yet leave the stream stopped; RtAudio's last error,
    // or a fixed reason when there is none, explains it.
    if (!m_stream->running())
        throw AudioStreamError(kAudioHardwareNotRunningError,
                               reasonOr(takeLastRtAudioError(), "the stream did not start"));
}

void RtAudioInputStream::stop() noexcept {
    m_stream->stop();
    // A stopped stream is silent by intent, not stalled.
    m_started.store(false, std::memory_order_release);
}

void RtAudioInputStream::checkProgress(std::int64_t nowNanoseconds) noexcept {
    if (!m_started.load(std::memory_order_acquire) || failed()) {
        // Not started or already failed: the stall watch forgets what it saw, so watching begins
        // afresh after the next start.
        m_stall.reset();
        return;
    }
    if (m_stall.stalled(m_deliveries.load(std::memory_order_relaxed), nowNanoseconds))
        markFailed(kStoppedDelivering);
}

int RtAudioInputStream::callback(void*, void* input, unsigned int frames, double,
                                 unsigned int status, void* userData) {
    auto* self = static_cast<RtAudioInputStream*>(userData);
    // Callbacks before start() or after stop() are neither counted nor delivered.
    if (!self->m_started.load(std::memory_order_acquire))
        return 0;
    self->m_deliveries.fetch_add(1, std::memory_order_relaxed);
    self->deliver(static_cast<const float*>(input), frames, status);
    return 0;
}

void RtAudioInputStream::deliver(const float* input, unsigned int frames,
                                 unsigned int status) noexcept {
    if (status & RTAUDIO_INPUT_OVERFLOW)
        noteOverflow();
    // After an error the back-ends keep calling with stale buffers, as fast as the CPU allows
    // when the server is gone: nothing of that is audio, so nothing is handed on.
    if (failed()) {
        markFailed(kReadError);
        return;
    }
    // No buffer at all is a read error, not silence.
    if (input == nullptr) {
        markFailed(kReadError);
        return;
    }
    if (frames == 0 || frames > kMaxPeriod) {
        // A period we cannot take: a gap, counted like one, that keeps its place.
        noteOverflow();
        m_sink.lost(frames);
        return;
    }
    // When the pace watch refuses frames that arrive faster than real time at m_sampleRate, the
    // stream is failed instead of fed.
    if (!m_pace.admit(frames)) {
        markFailed(kFasterThanRealTime);
        return;
    }
    // Non-interleaved: channel c's frames start at c * frames, so with 2 channels and 256 frames
    // channel 1 begins at input + 256.
    for (std::uint32_t c = 0; c < m_channels; ++c)
        m_pointers[c] = input + std::size_t(c) * frames;
    m_sink.deliver(m_pointers.data(), m_channels, frames);
}

} // namespace koru::platform
