#pragma once

#include "platform/audio/Doorbell.h"
#include "platform/audio/MonotonicClock.h"
#include "platform/audio/RealtimeScheduling.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace koru::platform {

// The input unit's engine feed for a sound server's stream: a lock-free ring the server's thread
// copies each delivery into, and the engine thread that hands the frames on from it, so that a
// long engine pass never holds up the server.
//
// The ring holds one run of ringFrames() per channel; positions only grow. Frames that find it
// full (or that the stream lost) are a gap: its place and length go to the engine thread, which
// hands on flagged silence of that length there, so that what follows keeps its place on the
// stream's clock.
//
// start() and stop() belong to whoever owns the stream's life cycle, one at a time: start()
// allocates the ring and stop() joins the engine thread, so that a thread other than the main
// one calls them without any lock that what the interface asks waits on. push() and openGap()
// belong to the server's thread while the engine thread runs. The wake group's settings may
// change from any thread.
class InputEngineFeed {
public:
    // The engine thread's side of the unit: its re-blocking.
    class Target {
    public:
        virtual ~Target() = default;
        // Frames the engine thread finds waiting, before it hands them on (back after an
        // outage, its rest is made up before them).
        virtual void framesFound(std::uint32_t waiting) noexcept = 0;
        virtual void handOnFrames(const float* const* channels, std::uint32_t channelCount,
                                  std::uint32_t frames) noexcept = 0;
        // Flagged silence in place of frames that never reached the ring.
        virtual void handOnGap(std::uint64_t frames) noexcept = 0;
        // Frames the block being filled still takes.
        virtual std::uint32_t blockRoom() const noexcept = 0;
    };

    static constexpr double kMaxBurstSeconds = 8.0;
    static constexpr std::uint64_t kMaxRingBytes = 64u << 20;

    // `lostFrames` counts the frames that found no room (the unit's count of all lost frames).
    InputEngineFeed(Target& target, MonotonicClock& clock, std::atomic<std::uint64_t>& lostFrames,
                    double groupSeconds);
    ~InputEngineFeed(); // stops
    InputEngineFeed(const InputEngineFeed&) = delete;
    InputEngineFeed& operator=(const InputEngineFeed&) = delete;

    struct Start {
        double rate = 0.0;         // the stream's
        double burstSeconds = 0.0; // how long its source holds audio back at most
        std::uint32_t channels = 0;
        std::uint32_t blockFrames = 0;
        bool wakeAtOnce = false; // back after an outage: the first frames make up its rest
    };
    // A second of audio, at least 16 blocks, and a burst on top (within bounds). The ring is
    // sized afresh only when that changed.
    void start(const Start& start, RealtimeScheduling& scheduling);
    void stop(); // hands on what the ring holds first
    bool running() const { return m_thread.joinable(); }

    // The server's thread: a copy into the ring and, once a block is whole, a wake-up. What
    // finds no room is a gap.
    void push(const float* const* channels, std::uint32_t channelCount,
              std::uint32_t frames) noexcept;
    // The server's thread: frames of the stream that will not reach the ring.
    void openGap(std::uint64_t frames) noexcept;

    // Any thread: whether the server's thread may let a group of blocks gather before it wakes
    // the engine thread, and how much audio a group covers (answers whether that changed; it
    // takes effect at once).
    void setGroupedWakes(bool allowed) { m_groupedWakes.store(allowed, std::memory_order_relaxed); }
    bool groupedWakes() const { return m_groupedWakes.load(std::memory_order_relaxed); }
    bool setGroupSeconds(double seconds, double rate, std::uint32_t blockFrames);
    double groupSeconds() const;
    std::uint32_t blocksPerGroupedWake() const {
        return m_groupBlocks.load(std::memory_order_relaxed);
    }

    std::uint64_t queuedFrames() const {
        return m_written.load() - m_read.load(std::memory_order_acquire);
    }
    // The server's thread: frames the ring takes now without a gap.
    std::uint64_t room() const noexcept {
        const std::uint64_t queued =
            m_written.load(std::memory_order_relaxed) - m_read.load(std::memory_order_acquire);
        return m_frames > queued ? m_frames - queued : 0;
    }
    std::uint64_t wakeUps() const { return m_bell.wakeCalls(); }
    std::uint32_t rings() const { return m_bell.rings(); }
    std::uint64_t pauses() const { return m_pauses.load(std::memory_order_relaxed); }
    std::uint64_t overflows() const { return m_overflows.load(std::memory_order_relaxed); }
    void resetOverflows() { m_overflows.store(0, std::memory_order_relaxed); }

private:
    void run() noexcept;
    void handOn(std::uint64_t from, std::uint64_t to) noexcept;
    // m_sizeMutex: the blocks a grouped wake covers, from the rate, the ring and the seconds.
    void sizeGroup(double rate, std::uint32_t blockFrames);

    Target& m_target;
    MonotonicClock& m_clock;
    std::atomic<std::uint64_t>& m_lostFrames;

    // A leaf lock: guards the ring's size as the wake group reads it, and the group's seconds.
    mutable std::mutex m_sizeMutex;
    double m_groupSeconds;

    // Written only while the engine thread does not run (the block and ring sizes also under
    // m_sizeMutex).
    std::uint32_t m_blockFrames = 0;
    std::uint32_t m_frames = 0;
    std::uint32_t m_channels = 0;
    std::vector<float> m_ring;
    std::vector<const float*> m_views; // engine thread: where a run starts, per channel
    std::atomic<std::uint64_t> m_written{0};
    std::atomic<std::uint64_t> m_read{0};
    Doorbell m_bell; // the engine thread sleeps on it while the ring is empty
    // Where in the ring the engine thread has a whole block to hand on: the server's thread
    // wakes it only then, so a device period shorter than the block costs one wake per block.
    std::atomic<std::uint64_t> m_due{0};
    // While wakes are grouped, the server's thread lets this many frames more gather past the
    // due position (0 for a wake at every block).
    std::atomic<bool> m_groupedWakes{false};
    std::atomic<std::uint32_t> m_groupBlocks{1};
    std::atomic<std::uint64_t> m_groupFrames{0};
    std::atomic<bool> m_stop{false};
    RealtimeRunBound m_run{0}; // engine thread: since when it works without sleeping
    std::atomic<std::uint64_t> m_pauses{0};
    std::atomic<std::uint64_t> m_overflows{0};
    struct Gap {
        std::uint64_t at = 0; // the ring position the gap stands before
        std::uint64_t frames = 0;
    };
    static constexpr std::uint32_t kGaps = 16;
    std::array<Gap, kGaps> m_gaps{}; // a queue from the server's thread to the engine's
    std::atomic<std::uint64_t> m_gapsPosted{0};
    std::atomic<std::uint64_t> m_gapsTaken{0};
    // The server's thread: a gap still growing (the ring is full, or the queue is), posted once
    // frames follow it. A stop posts the rest through m_tailGap.
    std::uint64_t m_openGapFrames = 0;
    std::uint64_t m_tailGap = 0;
    std::thread m_thread;
};

} // namespace koru::platform
