#pragma once

// Internal to the PulseAudio sources: the only ones that include libpulse's headers.

#include "platform/audio/AudioInputStream.h"
#include "platform/audio/PulseConnection.h"
#include "platform/audio/RealtimeScheduling.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace koru::platform {

// The server side of one capture or playback stream, on a connection of its own, so that a
// stream's audio work never waits behind another's and stopping one touches nothing else. Every
// call returns at once: opening happens on the connection's thread once the server answers, and
// whatever goes wrong there (the server refuses, drops the stream, goes away) reaches the owner
// as a failure on that thread.
class PulseStream {
public:
    static constexpr const char* kServerGone = "the connection to the sound server was lost";
    static constexpr const char* kRefused = "the sound server refused the stream";
    static constexpr const char* kDropped = AudioInputStream::kServerEnded;

    // Called on the connection's thread, which is the stream's audio thread.
    class Owner {
    public:
        virtual ~Owner() = default;
        virtual void readable(pa_stream* stream) noexcept = 0;
        virtual void writable(pa_stream* stream, std::size_t bytes) noexcept = 0;
        virtual void overflowed() noexcept = 0;
        virtual void underflowed() noexcept {}
        // The device under the stream was suspended, or resumed (capture streams only).
        virtual void suspended(bool) noexcept {}
        virtual void failed(const char* reason) noexcept = 0;
    };

    struct Setup {
        std::string device;     // the server's name of the sink or source
        std::string channelMap; // the device's own layout ("front-left,front-right"); may be empty
        unsigned channels = 0;
        unsigned sampleRate = 0;
        unsigned periodFrames = 0;
        // Playback: frames the server keeps queued, at least two periods' worth, so that a
        // client held off for a moment does not run the device dry.
        unsigned queuedFrames = 0;
        bool input = true;
        // Capture: frames the server is to hand over at a time; periodFrames when 0.
        unsigned fragmentFrames = 0;
    };

    // Throws AudioStreamError for a format no server takes.
    PulseStream(Setup setup, Owner& owner);
    ~PulseStream(); // stops
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // Connects, then opens the stream once the server answers. Throws AudioStreamError only when
    // the client library cannot even start.
    void start();
    // Ends the stream and its connection; when it returns, no callback runs or will run.
    void stop() noexcept;
    // Capture, any thread: hands over `frames` at a time from now on (the server is asked at
    // once when the stream is open, else when it opens).
    void setFragmentFrames(unsigned frames) noexcept;
    // Capture: the frames the server hands over at a time as it granted them; 0 while the
    // stream is not open.
    unsigned fragmentFrames() const noexcept;

    std::size_t frameBytes() const { return sizeof(float) * m_setup.channels; }
    // What the server reports for `stream` now (playback: until the next frame written plays;
    // capture: since the oldest unread frame was captured); nothing before its first report.
    // The connection's thread.
    static std::optional<double> latencySeconds(pa_stream* stream) noexcept;

private:
    void contextChanged(pa_context_state_t state);
    void askServer();
    static void serverInfo(pa_context* context, const pa_server_info* info, void* self);
    void openStream();
    void closeStream();
    static void streamState(pa_stream* stream, void* self);
    static void streamReadable(pa_stream* stream, std::size_t bytes, void* self);
    static void streamWritable(pa_stream* stream, std::size_t bytes, void* self);
    static void streamOverflowed(pa_stream* stream, void* self);
    static void streamUnderflowed(pa_stream* stream, void* self);
    static void streamSuspended(pa_stream* stream, void* self);

    std::uint32_t fragmentBytes() const;
    Setup m_setup; // the fragment: connection's lock once started
    Owner& m_owner;
    pa_sample_spec m_spec{};
    pa_channel_map m_map{};
    std::unique_ptr<PulseConnection> m_connection;
    pa_stream* m_stream = nullptr; // connection's lock
    bool m_wasReady = false;       // connection's lock
    bool m_onPipeWire = false;     // connection's lock: PipeWire's PulseAudio service
    // The connection's thread runs the stream's audio: asked about from its first callback.
    CallbackThreadPriority m_priority;
};

} // namespace koru::platform
