#include "platform/audio/PulseStream.h"

#include "platform/audio/AudioStreamError.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace koru::platform {

PulseStream::PulseStream(Setup setup, Owner& owner)
    : m_setup(std::move(setup)), m_owner(owner),
      m_priority(m_setup.input ? "sound server capture" : "sound server playback") {
    m_spec.format = PA_SAMPLE_FLOAT32NE;
    m_spec.rate = m_setup.sampleRate;
    m_spec.channels = std::uint8_t(std::min<unsigned>(m_setup.channels, 255));
    if (m_setup.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&m_spec))
        throw AudioStreamError(kAudioDeviceUnsupportedFormatError,
                               fmt::format("the sound server takes no stream of {} channels at "
                                           "{} Hz",
                                           m_setup.channels, m_setup.sampleRate));
    // The device's own layout, so the server hands its channels over as they are instead of
    // remixing them into a layout of its choosing.
    if (m_setup.channelMap.empty() || !pa_channel_map_parse(&m_map, m_setup.channelMap.c_str()) ||
        m_map.channels != m_spec.channels)
        pa_channel_map_init_extend(&m_map, m_spec.channels, PA_CHANNEL_MAP_DEFAULT);
}

PulseStream::~PulseStream() {
    stop();
}

void PulseStream::start() {
    stop();
    m_connection =
        std::make_unique<PulseConnection>(m_setup.input ? "KORU capture" : "KORU playback");
    if (!m_connection->valid()) {
        m_connection.reset();
        throw AudioStreamError(kAudioHardwareUnspecifiedError,
                               "the PulseAudio client could not start its thread");
    }
    PulseConnection::Lock lock(*m_connection);
    if (!m_connection->connect([this](pa_context_state_t state) { contextChanged(state); }))
        m_owner.failed(kServerGone);
}

void PulseStream::stop() noexcept {
    if (!m_connection)
        return;
    {
        PulseConnection::Lock lock(*m_connection);
        closeStream();
        m_connection->disconnect();
    }
    m_connection.reset(); // joins the connection's thread
}

std::uint32_t PulseStream::fragmentBytes() const {
    const unsigned frames =
        m_setup.fragmentFrames > 0 ? m_setup.fragmentFrames : m_setup.periodFrames;
    return std::uint32_t(frames * frameBytes());
}

void PulseStream::setFragmentFrames(unsigned frames) noexcept {
    if (!m_setup.input)
        return;
    if (!m_connection) {
        m_setup.fragmentFrames = frames;
        return;
    }
    PulseConnection::Lock lock(*m_connection);
    if (m_setup.fragmentFrames == frames)
        return;
    m_setup.fragmentFrames = frames;
    if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY)
        return; // asked for as it opens
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(m_stream);
    if (!granted)
        return;
    // Only the fragment changes: what the server granted of the rest stays.
    pa_buffer_attr attributes = *granted;
    attributes.fragsize = fragmentBytes();
    if (pa_operation* asking = pa_stream_set_buffer_attr(m_stream, &attributes, nullptr, nullptr))
        pa_operation_unref(asking);
}

unsigned PulseStream::fragmentFrames() const noexcept {
    if (!m_connection)
        return 0;
    PulseConnection::Lock lock(*m_connection);
    if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY)
        return 0;
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(m_stream);
    return granted ? unsigned(granted->fragsize / frameBytes()) : 0;
}

void PulseStream::contextChanged(pa_context_state_t state) {
    switch (state) {
    case PA_CONTEXT_READY:
        // Playback is asked for as the server takes it, so which server it is comes first.
        if (m_setup.input)
            openStream();
        else
            askServer();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        closeStream();
        m_owner.failed(kServerGone);
        break;
    default:
        break;
    }
}

void PulseStream::askServer() {
    pa_operation* asking =
        pa_context_get_server_info(m_connection->context(), &PulseStream::serverInfo, this);
    if (!asking) {
        openStream(); // asked as of PulseAudio
        return;
    }
    pa_operation_unref(asking);
}

void PulseStream::serverInfo(pa_context* context, const pa_server_info* info, void* self) {
    auto* owner = static_cast<PulseStream*>(self);
    if (!owner->m_connection || context != owner->m_connection->context())
        return;
    owner->m_onPipeWire = info && info->server_name && std::strstr(info->server_name, "PipeWire");
    owner->openStream();
}

void PulseStream::openStream() {
    pa_proplist* properties =
        makeKoruProplist(m_setup.input ? "KORU measurement input" : "KORU signal output");
    m_stream =
        pa_stream_new_with_proplist(m_connection->context(), m_setup.input ? "Capture" : "Playback",
                                    &m_spec, &m_map, properties);
    pa_proplist_free(properties);
    if (!m_stream) {
        m_owner.failed(kRefused);
        return;
    }
    m_wasReady = false;
    pa_stream_set_state_callback(m_stream, &PulseStream::streamState, this);
    const auto period = std::uint32_t(m_setup.periodFrames * frameBytes());
    pa_buffer_attr attributes;
    attributes.maxlength = std::uint32_t(-1);
    attributes.prebuf = std::uint32_t(-1);
    // Small fragments: a measurement reads what arrives as it arrives, not in seconds-long
    // bursts of the server's default buffering.
    attributes.fragsize = fragmentBytes();
    // PulseAudio runs the device at (tlength - 2 minreq) / 2 of latency and keeps the rest of
    // the target queued with the stream, where a client held off draws on it. The device gets
    // two periods: at its least latency (half a millisecond) the server renders two thousand
    // times a second and wakes this stream's thread as often, a silent stream too; the rest of
    // a longer queue is asked for in large requests, so the wake-ups stay few. PipeWire's
    // service queues minreq on top of the target length instead (a 0.4 s loop for 0.25 s asked,
    // seen) and runs its graph at the period the stream asks for: one period there.
    const std::uint32_t queued = std::uint32_t(m_setup.queuedFrames * frameBytes());
    if (m_onPipeWire) {
        attributes.tlength = std::max(2 * period, queued);
        attributes.minreq = period;
    } else {
        const std::uint32_t deviceShare = 2 * period;
        attributes.tlength = std::max(2 * deviceShare + 2 * period, queued);
        attributes.minreq = std::max(period, attributes.tlength / 2 - deviceShare);
    }
    // A stream whose device goes must fail, not move quietly to another device. Timing updates
    // let the stream tell its latency at every hand-over without asking the server.
    const auto flags =
        pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                          PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    int result = 0;
    if (m_setup.input) {
        pa_stream_set_read_callback(m_stream, &PulseStream::streamReadable, this);
        pa_stream_set_overflow_callback(m_stream, &PulseStream::streamOverflowed, this);
        pa_stream_set_suspended_callback(m_stream, &PulseStream::streamSuspended, this);
        result = pa_stream_connect_record(m_stream, m_setup.device.c_str(), &attributes, flags);
    } else {
        pa_stream_set_write_callback(m_stream, &PulseStream::streamWritable, this);
        pa_stream_set_underflow_callback(m_stream, &PulseStream::streamUnderflowed, this);
        result = pa_stream_connect_playback(m_stream, m_setup.device.c_str(), &attributes, flags,
                                            nullptr, nullptr);
    }
    if (result < 0) {
        closeStream();
        m_owner.failed(kRefused);
    }
}

void PulseStream::closeStream() {
    if (!m_stream)
        return;
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_set_write_callback(m_stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(m_stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(m_stream, nullptr, nullptr);
    if (pa_stream_get_state(m_stream) == PA_STREAM_READY ||
        pa_stream_get_state(m_stream) == PA_STREAM_CREATING)
        pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
}

void PulseStream::streamState(pa_stream* stream, void* self) {
    auto* owner = static_cast<PulseStream*>(self);
    if (stream != owner->m_stream)
        return;
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        owner->m_wasReady = true;
        // Opened on a suspended device: told only when that changes.
        if (owner->m_setup.input && pa_stream_is_suspended(stream) == 1)
            owner->m_owner.suspended(true);
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        // Refused at the start (no such device, a format it takes not) or ended later.
        owner->m_owner.failed(owner->m_wasReady ? kDropped : kRefused);
        break;
    default:
        break;
    }
}

void PulseStream::streamReadable(pa_stream* stream, std::size_t, void* self) {
    auto* owner = static_cast<PulseStream*>(self);
    owner->m_priority.noteCallback();
    if (stream == owner->m_stream)
        owner->m_owner.readable(stream);
}

void PulseStream::streamWritable(pa_stream* stream, std::size_t bytes, void* self) {
    auto* owner = static_cast<PulseStream*>(self);
    owner->m_priority.noteCallback();
    if (stream == owner->m_stream)
        owner->m_owner.writable(stream, bytes);
}

void PulseStream::streamOverflowed(pa_stream* stream, void* self) {
    auto* owner = static_cast<PulseStream*>(self);
    if (stream == owner->m_stream)
        owner->m_owner.overflowed();
}

void PulseStream::streamSuspended(pa_stream* stream, void* self) {
    auto* owner = static_cast<PulseStream*>(self);
    if (stream == owner->m_stream)
        owner->m_owner.suspended(pa_stream_is_suspended(stream) == 1);
}

void PulseStream::streamUnderflowed(pa_stream* stream, void* self) {
    auto* owner = static_cast<PulseStream*>(self);
    if (stream == owner->m_stream)
        owner->m_owner.underflowed();
}

std::optional<double> PulseStream::latencySeconds(pa_stream* stream) noexcept {
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &usec, &negative) != 0)
        return std::nullopt;
    const double seconds = double(usec) * 1e-6;
    return negative ? -seconds : seconds;
}

} // namespace koru::platform
