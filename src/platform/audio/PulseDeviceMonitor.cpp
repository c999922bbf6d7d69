#include "platform/audio/PulseDeviceMonitor.h"

#include "platform/audio/PulseConnection.h"
#include "platform/log/Log.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <array>
#include <string>

namespace koru::platform {

namespace {

constexpr std::array<unsigned, 11> kOfferedRates{8000,  11025, 16000, 22050,  32000, 44100,
                                                 48000, 88200, 96000, 176400, 192000};

std::string channelMapText(const pa_channel_map& map) {
    char text[PA_CHANNEL_MAP_SNPRINT_MAX];
    pa_channel_map_snprint(text, sizeof text, &map);
    return text;
}

std::string titleOf(const char* description, const char* name) {
    return description && *description ? description : (name ? name : "");
}

} // namespace

// Everything here runs on the connection's thread with its lock held (or, before the thread
// hears of the connection, on the constructing thread with the lock held).
struct PulseDeviceMonitor::State {
    using Reply = PulseMonitorSettings::Reply;
    using Answer = PulseMonitorSettings::Answer;

    State(PulseConnection& c, Publish p, MarkStale m, PulseMonitorSettings s)
        : connection(c), publish(std::move(p)), markStale(std::move(m)), settings(std::move(s)),
          timer(c), retryTimer(c), handshakeLimit(settings.handshakeMicroseconds),
          retryDelay(settings.firstRetryMicroseconds) {}

    PulseConnection& connection;
    Publish publish;
    MarkStale markStale;
    const PulseMonitorSettings settings;
    PulseConnection::Timer timer;      // the handshake's limit, the liveness ticks, reconnects
    PulseConnection::Timer retryTimer; // a failed listing asked for again

    bool ready = false;
    std::uint64_t handshakeLimit;
    bool everAnswered = false;
    bool reportedUnreachable = false;

    // One listing at a time; a change heard meanwhile asks for another.
    std::vector<pa_operation*> listing; // in flight: cancelled when it is dropped
    int pendingReplies = 0;
    bool dirty = false;
    bool listingFailed = false; // the rest of its replies are ignored; a retry is waiting
    std::uint64_t retryDelay;
    std::vector<DeviceRegistry::ProbedDevice> sinks;
    std::vector<DeviceRegistry::ProbedDevice> sources;
    std::string defaultSink;
    std::string defaultSource;

    bool pingOutstanding = false;
    pa_usec_t pingSent = 0;
    bool stale = false;

    Answer answer(Reply reply) const {
        return settings.answer ? settings.answer(reply) : Answer::Deliver;
    }

    // A callback's body: an exception it throws stops at the C frames' edge and counts as a
    // failed listing, asked for again later.
    template <typename Body> void guarded(const char* where, Body&& body) noexcept {
        if (!insideCallback(where, body))
            insideCallback("asking for the list again", [this] { retryLater(); });
    }

    // ---- connection ----

    void connect() {
        dropListing();
        retryTimer.cancel();
        retryDelay = settings.firstRetryMicroseconds;
        ready = false;
        dirty = false;
        pingOutstanding = false;
        if (!connection.connect([this](pa_context_state_t state) {
                guarded("the device list's connection", [&] { stateChanged(state); });
            })) {
            lost();
            return;
        }
        // A server that accepts the socket but never finishes the handshake (one just thawed, or
        // busy) would leave the context connecting for good: give up on it and try again, waiting
        // longer each time.
        if (settings.connecting)
            settings.connecting(handshakeLimit);
        timer.start(handshakeLimit, [this] {
            if (ready)
                return;
            handshakeLimit = std::min(handshakeLimit * 2,
                                      std::max(settings.lastHandshakeMicroseconds, handshakeLimit));
            lost();
        });
    }

    void stateChanged(pa_context_state_t state) {
        switch (state) {
        case PA_CONTEXT_READY:
            ready = true;
            handshakeLimit = settings.handshakeMicroseconds;
            if (reportedUnreachable || everAnswered)
                log::info("Audio devices: the sound server answers again");
            reportedUnreachable = false;
            everAnswered = true;
            pa_context_set_subscribe_callback(connection.context(), &State::changed, this);
            unrefChecked(pa_context_subscribe(connection.context(),
                                              pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK |
                                                                     PA_SUBSCRIPTION_MASK_SOURCE |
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
        const std::string why = connection.lastError();
        dropListing();
        retryTimer.cancel();
        connection.disconnect();
        ready = false;
        pingOutstanding = false;
        if (wasReady)
            log::warn("Audio devices: the connection to the sound server was lost ({})", why);
        else if (!reportedUnreachable)
            log::warn("Audio devices: no sound server answers ({}); trying again every second",
                      why);
        reportedUnreachable = true;
        publish({});
        setStale(false); // an empty list of no server is current
        timer.start(settings.tickMicroseconds, [this] { connect(); });
    }

    // Lock held, on any thread: nothing runs on the connection from here on.
    void shutDown() {
        dropListing();
        retryTimer.cancel();
        timer.cancel();
        connection.disconnect();
        ready = false;
    }

    // ---- listing ----

    static void changed(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
        auto* state = static_cast<State*>(self);
        state->guarded("a change event", [state] { state->query(); });
    }

    void query() {
        if (!ready || retryTimer.pending())
            return; // a retry waiting asks for the whole list anyway
        if (!listing.empty()) {
            dirty = true;
            return;
        }
        dirty = false;
        listingFailed = false;
        sinks.clear();
        sources.clear();
        if (settings.queried)
            settings.queried();
        pa_context* context = connection.context();
        listing = {pa_context_get_server_info(context, &State::serverInfo, this),
                   pa_context_get_sink_info_list(context, &State::sinkInfo, this),
                   pa_context_get_source_info_list(context, &State::sourceInfo, this)};
        pendingReplies = int(listing.size());
        if (std::find(listing.begin(), listing.end(), nullptr) != listing.end())
            retryLater(); // not even asked: the connection is failing or out of memory
    }

    // Forgets the listing in flight: none of its replies is heard after this.
    void dropListing() {
        for (pa_operation* operation : listing) {
            if (!operation)
                continue;
            if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
                pa_operation_cancel(operation);
            pa_operation_unref(operation);
        }
        listing.clear();
        pendingReplies = 0;
        listingFailed = false;
        sinks.clear();
        sources.clear();
    }

    // The listing failed (the server refused it, or handling it threw): the list stays as it was
    // and is asked for again after a delay that grows while the failures go on, so a server that
    // keeps refusing is not asked in a busy loop.
    void retryLater() {
        listingFailed = true;
        if (retryTimer.pending())
            return;
        const std::uint64_t delay = retryDelay;
        if (delay == settings.firstRetryMicroseconds)
            log::warn("Audio devices: the sound server did not list its devices; asking again "
                      "in {} ms, then less and less often while it fails",
                      delay / 1000);
        retryDelay = std::min(delay * 2, std::max(settings.lastRetryMicroseconds, delay));
        if (settings.retryScheduled)
            settings.retryScheduled(delay);
        retryTimer.start(delay, [this] {
            dropListing();
            if (ready)
                query();
            else if (!timer.pending()) // a failure cut the way back to the server short
                timer.start(settings.tickMicroseconds, [this] { connect(); });
        });
    }

    static void unrefChecked(pa_operation* operation) {
        if (operation)
            pa_operation_unref(operation);
    }

    bool current(pa_context* context) const { return ready && context == connection.context(); }
    // A reply to the listing in flight, still wanted, that the test hook lets through; false
    // when it is to be ignored. `failed` says the server answered with an error.
    bool wanted(pa_context* context, bool& failed) {
        if (!current(context) || listing.empty() || listingFailed)
            return false;
        switch (answer(Reply::Listing)) {
        case Answer::Drop:
            return false;
        case Answer::Fail:
            failed = true;
            break;
        case Answer::Deliver:
            break;
        }
        return true;
    }

    static void serverInfo(pa_context* context, const pa_server_info* info, void* self) {
        auto* state = static_cast<State*>(self);
        state->guarded("the server's information", [&] {
            bool failed = !info;
            if (!state->wanted(context, failed))
                return;
            if (failed) {
                state->retryLater();
                return;
            }
            state->defaultSink = info->default_sink_name ? info->default_sink_name : "";
            state->defaultSource = info->default_source_name ? info->default_source_name : "";
            state->replied();
        });
    }

    static void sinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self) {
        auto* state = static_cast<State*>(self);
        state->guarded("the list of outputs",
                       [&] { listed(context, info, eol, state, &State::sinks); });
    }

    static void sourceInfo(pa_context* context, const pa_source_info* info, int eol, void* self) {
        auto* state = static_cast<State*>(self);
        state->guarded("the list of inputs",
                       [&] { listed(context, info, eol, state, &State::sources); });
    }

    // One sink or source of a listing (outputs and inputs), or its end.
    template <typename Info>
    static void listed(pa_context* context, const Info* info, int eol, State* state,
                       std::vector<DeviceRegistry::ProbedDevice> State::*into) {
        bool failed = eol < 0;
        if (!state->wanted(context, failed))
            return;
        if (failed) {
            state->retryLater();
            return;
        }
        if (eol > 0) {
            state->replied();
            return;
        }
        if (!info || !info->name)
            return; // nothing to know it by
        DeviceRegistry::ProbedDevice device;
        device.uniqueName = info->name;
        device.name = titleOf(info->description, info->name);
        (into == &State::sinks ? device.outputChannels : device.inputChannels) =
            info->sample_spec.channels;
        device.preferredSampleRate = info->sample_spec.rate;
        const auto rates = offeredRates();
        device.sampleRates.assign(rates.begin(), rates.end());
        device.channelMap = channelMapText(info->channel_map);
        if constexpr (std::is_same_v<Info, pa_source_info>) {
            device.suspended = info->state == PA_SOURCE_SUSPENDED;
            // A source of fixed latency hands over that much at once, whatever a stream asks.
            device.latencySeconds =
                double(std::max(info->configured_latency, info->latency)) * 1e-6;
        }
        (state->*into).push_back(std::move(device));
    }

    void replied() {
        if (--pendingReplies > 0)
            return;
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
        dropListing();
        retryDelay = settings.firstRetryMicroseconds;
        if (settings.listed)
            settings.listed();
        publish(std::move(devices));
        if (dirty)
            query();
    }

    // ---- liveness ----

    void scheduleTick() {
        timer.start(settings.tickMicroseconds, [this] { tick(); });
    }

    void tick() {
        if (!ready)
            return;
        scheduleTick();
        const pa_usec_t now = pa_rtclock_now();
        const bool unanswered = pingOutstanding && now - pingSent > settings.staleMicroseconds;
        if (unanswered && !stale) {
            log::warn("Audio devices: the sound server has not answered for {} ms; its devices "
                      "stay listed as they were until it answers again",
                      (now - pingSent) / 1000);
            setStale(true);
        }
        // While it is silent it is asked again now and then: any answer ends the silence.
        if (!pingOutstanding || unanswered) {
            pa_operation* ping =
                pa_context_get_server_info(connection.context(), &State::ponged, this);
            pingOutstanding = ping != nullptr;
            pingSent = now;
            unrefChecked(ping);
        }
    }

    static void ponged(pa_context* context, const pa_server_info*, void* self) {
        auto* state = static_cast<State*>(self);
        state->guarded("a ping", [&] {
            if (!state->current(context) || state->answer(Reply::Ping) == Answer::Drop)
                return;
            state->pingOutstanding = false;
            if (!state->stale)
                return;
            log::info("Audio devices: the sound server answers again");
            state->setStale(false);
            // A listing asked for while it was silent may have been lost with its silence.
            state->dropListing();
            state->query();
        });
    }

    void setStale(bool value) {
        if (stale == value)
            return;
        stale = value;
        if (markStale)
            markStale(value);
    }
};

PulseDeviceMonitor::PulseDeviceMonitor(Publish publish, MarkStale markStale,
                                       PulseMonitorSettings settings)
    : m_connection(std::make_unique<PulseConnection>("KORU device list")),
      m_state(std::make_unique<State>(*m_connection, std::move(publish), std::move(markStale),
                                      std::move(settings))) {
    if (!m_connection->valid()) {
        log::error("Audio devices: the PulseAudio client could not start its thread");
        m_state->publish({});
        return;
    }
    PulseConnection::Lock lock(*m_connection);
    m_state->connect();
}

PulseDeviceMonitor::~PulseDeviceMonitor() {
    stop();
}

void PulseDeviceMonitor::stop() {
    if (!m_connection)
        return;
    {
        PulseConnection::Lock lock(*m_connection); // no-op without a loop
        m_state->shutDown();
    }
    m_connection.reset(); // its thread ends: woken from its poll, it waits on nothing
}

std::span<const unsigned> PulseDeviceMonitor::offeredRates() {
    return kOfferedRates;
}

} // namespace koru::platform
