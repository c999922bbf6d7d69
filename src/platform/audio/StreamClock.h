#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace koru::platform {

// A stream's frame position as a steady function of the monotonic clock, learnt from the
// frames it hands over: position = offset + rate * seconds. Each hand-over tells where the
// stream stood as it ended (a playback stream refilled, a capture stream emptied). A thread
// woken late only ever makes a hand-over look later than it was, never earlier, so the estimate
// follows the earliest hand-overs of the last kMemorySeconds (after the first, which only marks
// where the stream starts): on a busy machine the wake-ups' delays, which a mean would take in,
// leave it alone, while a device clock drifting from the system's is still followed (one slower
// than the system's within kMemorySeconds of its drift, 0.4 ms at 200 ppm). A hand-over that
// comes more than kLateSeconds later than the estimate says is left out, unless they all come
// that late for kLateForSeconds. A reading far from the estimate (a restart, a stall) starts it
// afresh.
//
// Threads: reset and note on the stream's thread (or while it is stopped); positionAt and
// timeOf from any thread, lock-free.
class StreamClock {
public:
    static constexpr double kMemorySeconds = 2.0;
    static constexpr double kReanchorSeconds = 0.2;
    static constexpr double kLateSeconds = 0.003;
    static constexpr double kLateForSeconds = 2.0;
    static constexpr int kSlices = 8; // of kMemorySeconds, each holding its earliest hand-over

    void reset(double rate) noexcept;
    // `frames` frames beginning at `position` changed hands at `nanoseconds`.
    void note(std::int64_t position, std::uint32_t frames, std::int64_t nanoseconds) noexcept;

    // The position at `nanoseconds`; nothing before the first hand-over.
    std::optional<double> positionAt(std::int64_t nanoseconds) const noexcept;
    // When `position` changes hands; nothing before the first hand-over.
    std::optional<std::int64_t> timeOf(double position) const noexcept;
    // How often the estimate was started afresh after its first hand-over.
    std::uint64_t reanchors() const noexcept { return m_reanchors.load(std::memory_order_relaxed); }
    // Changes each time the estimate starts afresh (the first hand-over after a reset included):
    // positions read before stand on another footing.
    std::uint64_t footing() const noexcept { return m_footing.load(std::memory_order_acquire); }

private:
    void startSlices(double seen, std::int64_t nanoseconds) noexcept;

    std::atomic<double> m_rate{0.0};
    std::atomic<double> m_offset{0.0}; // the position at time 0
    std::atomic<bool> m_valid{false};
    std::atomic<std::uint64_t> m_reanchors{0};
    std::atomic<std::uint64_t> m_footing{0};
    // Writer only.
    double m_readings = 0.0;   // hand-overs taken in since the estimate started
    double m_lateFrames = 0.0; // frames of hand-overs left out in a row
    // The earliest hand-over (the highest offset it tells) in each slice of the memory.
    double m_slices[kSlices] = {};
    int m_slice = 0;               // the newest
    std::int64_t m_sliceStart = 0; // when the newest began
};

} // namespace koru::platform
