#pragma once

#include "platform/audio/AudioInputStream.h"
#include "platform/audio/AudioOutputStream.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/audio/StreamPaceWatch.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace koru::platform {

// The JACK server's devices (see jackDevicesOf); nullopt when the server did not answer. On jackd
// one client of the process's own stays open for them while the server runs, and reads the ports
// again only after the server told it of a port registered or gone.
std::optional<std::vector<DeviceRegistry::ProbedDevice>> enumerateJackDevices();

// How many of the graph's clients this process has open right now for streams; the listing's
// one is not counted.
int openJackClients();

// One JACK client of ours carrying one stream. The graph may change its period at any time (a
// PipeWire graph follows whoever plays), so every period is taken as it comes. Nothing here
// waits on the server without a bound: the client is opened on a thread of its own, waited for
// a moment only, and closed on a thread of its own; start and stop only flip a flag the process
// callback reads.
class JackStream {
public:
    class Owner {
    public:
        virtual ~Owner() = default;
        // The client's process thread: no allocation, no locks, no logging.
        virtual void process(float* const* buffers, std::uint32_t channels,
                             std::uint32_t frames) noexcept = 0;
        virtual void xrun() noexcept = 0;
        // Any thread but the caller's of start()/stop(); `reason` is a static text.
        virtual void fail(const char* reason) noexcept = 0;
    };

    static constexpr const char* kServerGone = "the JACK server dropped the stream";
    static constexpr const char* kOpenFailed = "the stream could not be opened on the JACK server";

    // Throws AudioStreamError when the open failed within the wait; an open still under way then
    // goes on, and a failure after it reaches the owner through fail().
    JackStream(Owner& owner, const std::string& device, bool capture, unsigned channels,
               double sampleRate);
    ~JackStream(); // stops; no call reaches the owner after it
    JackStream(const JackStream&) = delete;
    JackStream& operator=(const JackStream&) = delete;

    void start(); // throws AudioStreamError once the open has failed
    void stop() noexcept;
    std::uint32_t periodFrames() const;

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

// A capture stream on a JACK client's capture ports (see jackDevicesOf).
class JackInputStream final : public AudioInputStream, private JackStream::Owner {
public:
    JackInputStream(const std::string& device, std::uint32_t channels, double sampleRate,
                    std::uint32_t requestedFrames, Sink& sink);
    ~JackInputStream() override;

    void start() override;
    void stop() noexcept override;
    std::uint32_t channels() const override { return m_channels; }
    double sampleRate() const override { return m_sampleRate; }
    std::uint32_t periodFrames() const override;
    void checkProgress(std::int64_t nowNanoseconds) noexcept override;

private:
    void process(float* const* buffers, std::uint32_t channels,
                 std::uint32_t frames) noexcept override;
    void xrun() noexcept override { noteOverflow(); }
    void fail(const char* reason) noexcept override { markFailed(reason); }

    Sink& m_sink;
    std::uint32_t m_channels;
    double m_sampleRate;
    std::uint32_t m_requestedFrames;
    StreamPaceWatch m_pace;                     // audio thread once started
    StreamStallWatch m_stall;                   // main thread
    std::atomic<std::uint64_t> m_deliveries{0}; // counted on the audio thread
    std::atomic<bool> m_started{false};
    std::unique_ptr<JackStream> m_stream; // last: it calls into the above until it is gone
};

// A playback stream into a JACK client's playback ports.
class JackOutputStream final : public AudioOutputStream, private JackStream::Owner {
public:
    JackOutputStream(const std::string& device, std::uint32_t channels, double sampleRate,
                     std::uint32_t requestedFrames, Source& source);
    ~JackOutputStream() override;

    void start() override;
    void stop() noexcept override;
    std::uint32_t channels() const override { return m_channels; }
    double sampleRate() const override { return m_sampleRate; }
    std::uint32_t periodFrames() const override;

private:
    void process(float* const* buffers, std::uint32_t channels,
                 std::uint32_t frames) noexcept override;
    void xrun() noexcept override { noteUnderflow(); }
    void fail(const char*) noexcept override { markFailed(); }

    Source& m_source;
    std::uint32_t m_channels;
    double m_sampleRate;
    std::uint32_t m_requestedFrames;
    std::unique_ptr<JackStream> m_stream; // last
};

} // namespace koru::platform
