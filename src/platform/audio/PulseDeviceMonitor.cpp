#include "platform/audio/PulseDeviceMonitor.h"

#include "platform/audio/PulseConnection.h"
#include "platform/log/Log.h"

#include <pulse/rtclock.h>

#include <algorithm>

namespace koru::platform {

namespace {

std::string channelMapText(const pa_channel_map& map) {
    char text[PA_CHANNEL_MAP_SNPRINT_MAX];
    pa_channel_map_snprint(text, sizeof text, &map);
    return text;
}

std::string titleOf(const char* description, const char* name) {
    return description && *description ? description : (name ? name : "");
}

} // namespace

struct PulseDeviceMonitor::State {
    explicit State(Publish p) : publish(std::move(p)) {}

    PulseConnection* connection = nullptr;
    Publish publish;

    bool ready = false;
    bool everAnswered = false;
    bool reportedUnreachable = false;

    // One listing at a time; a change heard meanwhile asks for another.
    int pendingReplies = 0;
    bool dirty = false;
    std::vector<DeviceRegistry::ProbedDevice> sinks;
    std::vector<DeviceRegistry::ProbedDevice> sources;
    std::string defaultSink;
    std::string defaultSource;

    bool pingOutstanding = false;
    pa_usec_t pingSent = 0;
    bool stalled = false;

    // ---- connection ----

    void connect() {
        ready = false;
        pendingReplies = 0;
        dirty = false;
        pingOutstanding = false;
        stalled = false;
        if (!connection->connect([this](pa_context_state_t state) { stateChanged(state); })) {
            lost();
            return;
        }
        // A server that accepts the socket but never finishes the handshake (one just thawed, or
        // busy) would leave the context connecting for good: give up on it and try again.
        connection->setTimer(kStalledMicroseconds, [this] {
            if (!ready)
                lost();
        });
    }

    void stateChanged(pa_context_state_t state) {
        switch (state) {
        case PA_CONTEXT_READY:
            ready = true;
            if (reportedUnreachable || everAnswered)
                log::info("Audio devices: the sound server answers again");
            reportedUnreachable = false;
            everAnswered = true;
            pa_context_set_subscribe_callback(connection->context(), &State::changed, this);
            pa_operation_unref_checked(pa_context_subscribe(
                connection->context(),
                pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                       PA_SUBSCRIPTION_MASK_SERVER),
                nullptr, nullptr));
            scheduleTick();
            query();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            lost();
            break;
        default:
            break;
        }
    }

    // The server is gone (or never was): no devices until it answers again.
    void lost() {
        const bool wasReady = ready;
        const std::string why = connection->lastError();
        connection->disconnect();
        ready = false;
        pendingReplies = 0;
        if (wasReady)
            log::warn("Audio devices: the connection to the sound server was lost ({})", why);
        else if (!reportedUnreachable)
            log::warn("Audio devices: no sound server answers ({}); trying again every second",
                      why);
        reportedUnreachable = true;
        publish({});
        connection->setTimer(kTickMicroseconds, [this] { connect(); });
    }

    // ---- listing ----

    static void changed(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
        static_cast<State*>(self)->query();
    }

    void query() {
        if (!ready)
            return;
        if (pendingReplies > 0) {
            dirty = true;
            return;
        }
        dirty = false;
        sinks.clear();
        sources.clear();
        pendingReplies = 3;
        pa_context* context = connection->context();
        pa_operation_unref_checked(pa_context_get_server_info(context, &State::serverInfo, this));
        pa_operation_unref_checked(pa_context_get_sink_info_list(context, &State::sinkInfo, this));
        pa_operation_unref_checked(
            pa_context_get_source_info_list(context, &State::sourceInfo, this));
    }

    static void pa_operation_unref_checked(pa_operation* operation) {
        if (operation)
            pa_operation_unref(operation);
    }

    bool current(pa_context* context) const { return ready && context == connection->context(); }

    static void serverInfo(pa_context* context, const pa_server_info* info, void* self) {
        auto* state = static_cast<State*>(self);
        if (!state->current(context))
            return;
        if (info) {
            state->defaultSink = info->default_sink_name ? info->default_sink_name : "";
            state->defaultSource = info->default_source_name ? info->default_source_name : "";
        }
        state->replied();
    }

    static void sinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self) {
        listed(context, info, eol, static_cast<State*>(self), &State::sinks);
    }

    static void sourceInfo(pa_context* context, const pa_source_info* info, int eol, void* self) {
        listed(context, info, eol, static_cast<State*>(self), &State::sources);
    }

    // One sink or source of a listing (outputs and inputs), or its end.
    template <typename Info>
    static void listed(pa_context* context, const Info* info, int eol, State* state,
                       std::vector<DeviceRegistry::ProbedDevice> State::*into) {
        if (!state->current(context))
            return;
        if (eol != 0) {
            state->dirty = state->dirty || eol < 0;
            state->replied();
            return;
        }
        DeviceRegistry::ProbedDevice device;
        device.uniqueName = info->name;
        device.name = titleOf(info->description, info->name);
        (into == &State::sinks ? device.outputChannels : device.inputChannels) =
            info->sample_spec.channels;
        device.preferredSampleRate = info->sample_spec.rate;
        device.sampleRates = offeredRates();
        device.channelMap = channelMapText(info->channel_map);
        (state->*into).push_back(std::move(device));
    }

    void replied() {
        if (--pendingReplies > 0)
            return;
        if (stalled) {
            dirty = true; // published once the server answers pings again
            return;
        }
        std::vector<DeviceRegistry::ProbedDevice> devices;
        devices.reserve(sinks.size() + sources.size());
        for (auto& sink : sinks) {
            sink.isDefaultOutput = sink.uniqueName == defaultSink;
            devices.push_back(std::move(sink));
        }
        for (auto& source : sources) {
            source.isDefaultInput = source.uniqueName == defaultSource;
            devices.push_back(std::move(source));
        }
        sinks.clear();
        sources.clear();
        publish(std::move(devices));
        if (dirty)
            query();
    }

    // ---- liveness ----

    void scheduleTick() {
        connection->setTimer(kTickMicroseconds, [this] { tick(); });
    }

    void tick() {
        if (!ready)
            return;
        scheduleTick();
        const pa_usec_t now = pa_rtclock_now();
        if (!pingOutstanding) {
            pingOutstanding = true;
            pingSent = now;
            pa_operation_unref_checked(
                pa_context_get_server_info(connection->context(), &State::ponged, this));
            return;
        }
        if (!stalled && now - pingSent > kStalledMicroseconds) {
            stalled = true;
            log::warn("Audio devices: the sound server has not answered for {} s; its devices "
                      "count as gone until it does",
                      (now - pingSent) / 1'000'000);
            publish({});
        }
    }

    static void ponged(pa_context* context, const pa_server_info*, void* self) {
        auto* state = static_cast<State*>(self);
        if (!state->current(context))
            return;
        state->pingOutstanding = false;
        if (!state->stalled)
            return;
        state->stalled = false;
        log::info("Audio devices: the sound server answers again");
        if (state->pendingReplies > 0)
            state->dirty = true;
        else
            state->query();
    }
};

PulseDeviceMonitor::PulseDeviceMonitor(Publish publish)
    : m_state(std::make_unique<State>(std::move(publish))),
      m_connection(std::make_unique<PulseConnection>("KORU device list")) {
    m_state->connection = m_connection.get();
    if (!m_connection->valid()) {
        log::error("Audio devices: the PulseAudio client could not start its thread");
        m_state->publish({});
        return;
    }
    PulseConnection::Lock lock(*m_connection);
    m_state->connect();
}

PulseDeviceMonitor::~PulseDeviceMonitor() {
    m_connection.reset();
}

const std::vector<unsigned>& PulseDeviceMonitor::offeredRates() {
    static const std::vector<unsigned> rates{8000,  11025, 16000, 22050,  32000, 44100,
                                             48000, 88200, 96000, 176400, 192000};
    return rates;
}

} // namespace koru::platform
