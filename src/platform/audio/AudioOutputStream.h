#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

namespace koru::platform {

// An open playback stream on one device; it pulls frames from its source on its own thread.
class AudioOutputStream {
public:
    class Source {
    public:
        virtual ~Source() = default;
        // Audio thread: fill `frames` frames of every channel; no allocation, locks or logging.
        virtual void pull(float* const* channels, std::uint32_t channelCount,
                          std::uint32_t frames) noexcept = 0;
    };

    virtual ~AudioOutputStream() = default; // stops first
    virtual void start() = 0;               // throws AudioStreamError
    virtual void stop() noexcept = 0;

    virtual std::uint32_t channels() const = 0;
    virtual double sampleRate() const = 0;
    virtual std::uint32_t periodFrames() const = 0;

    // This stream's own failure; it never concerns another stream.
    bool failed() const noexcept { return m_failed.load(std::memory_order_acquire); }
    void markFailed() noexcept { m_failed.store(true, std::memory_order_release); }

    // The latency the sound server reports for this stream at each hand-over (for its newest
    // frame), summed weighted by the frames moved since start: seconds / frames is the mean. Zero
    // frames where the server reports none. Written on the stream's thread, read anywhere.
    struct LatencyTally {
        double seconds = 0.0;
        double frames = 0.0;
    };
    LatencyTally latencyTally() const noexcept {
        return {m_latencySeconds.load(std::memory_order_relaxed),
                m_latencyFrames.load(std::memory_order_relaxed)};
    }

    // Times the server's latency report stepped away and stayed (see noteLatency).
    std::uint64_t latencyMoves() const noexcept {
        return m_latencyMoves.load(std::memory_order_relaxed);
    }

    // Times the device or server ran out of our frames (an underflow it reported): a gap in
    // what was played, after which the frames play later than they were handed over.
    std::uint64_t underflows() const noexcept {
        return m_underflows.load(std::memory_order_relaxed);
    }

protected:
    void noteUnderflow() noexcept { m_underflows.fetch_add(1, std::memory_order_relaxed); }
    void noteLatency(double seconds, std::uint32_t frames) noexcept {
        m_latencySeconds.store(m_latencySeconds.load(std::memory_order_relaxed) + seconds * frames,
                               std::memory_order_relaxed);
        m_latencyFrames.store(m_latencyFrames.load(std::memory_order_relaxed) + frames,
                              std::memory_order_relaxed);
        // A report that stays apart from the steady one, hand-over after hand-over, is the
        // server moving the stream's timing (PipeWire shifts a stream by a graph period now and
        // then without a word): counted, so that a measurement across it is known spoilt.
        if (m_steadyLatency <= 0.0) {
            m_steadyLatency = seconds;
        } else if (std::abs(seconds - m_steadyLatency) > kLatencyStepSeconds) {
            if (++m_reportsApart >= kLatencyStepReports) {
                m_latencyMoves.fetch_add(1, std::memory_order_relaxed);
                m_steadyLatency = seconds;
                m_reportsApart = 0;
            }
        } else {
            m_reportsApart = 0;
            m_steadyLatency += (seconds - m_steadyLatency) * 0.1;
        }
    }

    std::atomic<bool> m_failed{false};
    std::atomic<double> m_latencySeconds{0.0};
    std::atomic<double> m_latencyFrames{0.0};
    std::atomic<std::uint64_t> m_underflows{0};

private:
    static constexpr double kLatencyStepSeconds = 0.01;
    static constexpr int kLatencyStepReports = 8;
    double m_steadyLatency = 0.0; // the stream's thread
    int m_reportsApart = 0;       // the stream's thread
    std::atomic<std::uint64_t> m_latencyMoves{0};
};

} // namespace koru::platform
