#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace koru::platform {

// A stream's frame position as a steady function of the monotonic clock, learnt from the
// frames it hands over: position = offset + rate * seconds. Each hand-over tells where the
// stream stood as it ended (a playback stream refilled, a capture stream emptied); those
// readings are averaged over the first second, then with a one-second memory, so that the
// server's bursts and late wake-ups even out while a device clock drifting from the system's
// is still followed. A reading far from the estimate (a restart, a stall it did not catch up
// from) starts it afresh.
//
// Threads: reset and note on the stream's thread (or while it is stopped); positionAt and
// timeOf from any thread, lock-free.
class StreamClock {
public:
    static constexpr double kMemorySeconds = 1.0;
    static constexpr double kReanchorSeconds = 0.2;

    void reset(double rate) noexcept;
    // `frames` frames beginning at `position` changed hands at `nanoseconds`.
    void note(std::int64_t position, std::uint32_t frames, std::int64_t nanoseconds) noexcept;

    // The position at `nanoseconds`; nothing before the first hand-over.
    std::optional<double> positionAt(std::int64_t nanoseconds) const noexcept;
    // When `position` changes hands; nothing before the first hand-over.
    std::optional<std::int64_t> timeOf(double position) const noexcept;
    // How often the estimate was started afresh after its first hand-over.
    std::uint64_t reanchors() const noexcept { return m_reanchors.load(std::memory_order_relaxed); }

private:
    std::atomic<double> m_rate{0.0};
    std::atomic<double> m_offset{0.0}; // the position at time 0
    std::atomic<bool> m_valid{false};
    std::atomic<std::uint64_t> m_reanchors{0};
    double m_weight = 0.0; // frames averaged so far (writer only)
};

} // namespace koru::platform
