/*
 * A hardware-free input device for tests. At open, each Stream copies the device's signals and
 * faults and sizes its buffers, then registers in m_streams. It renders frames from its own frame
 * counter into those buffers. Paced devices drive produce() once a period from a PacedThread.
 * Manual devices are driven by pump() and pumpHole() on the caller's thread under m_streamsMutex,
 * which stop() and detach() also take, so a delivery in flight finishes first. A StreamPaceWatch,
 * when present, fails a stream that hands frames over faster than its clock allows.
 */
#include "platform/audio/VirtualInputDevice.h"

#include "platform/audio/AudioStreamError.h"
#include "platform/audio/PacedThread.h"
#include "platform/audio/StreamPaceWatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace koru::platform {

// One open stream: its own frame counter and preallocated channel buffers.
class VirtualInputDevice::Stream final : public AudioInputStream {
public:
    // The largest chunk a manual stream renders at once: with a 480-frame period, a pump of 20000
    // frames is delivered as 8192, 8192 and 3616.
    static constexpr std::uint32_t kManualChunk = 8192;

    bool deliversOnServerThread() const override { return m_device.m_config.serverThread; }

    // The shared_ptr keeps the device alive for as long as the stream lives. Every buffer size is
    // fixed here, so produce() never allocates.
    Stream(std::shared_ptr<VirtualInputDevice> owner, AudioInputStream::Sink& sink)
        : m_owner(std::move(owner)), m_device(*m_owner), m_sink(sink),
          m_channels(m_device.m_config.channels), m_rate(m_device.sampleRate()),
          m_period(m_device.m_config.periodFrames),
          m_capacity(m_device.m_config.manual ? std::max(kManualChunk, m_period) : m_period),
          m_storage(std::size_t(m_channels) * m_capacity), m_pointers(m_channels),
          // Served in place, its thread runs the engine's pass; a stand-in for a server's thread
          // only hands frames over.
          m_thread("virtual input",
                   m_device.m_config.serverThread ? RealtimeScheduling::Tier::Feeder
                                                  : RealtimeScheduling::Tier::Engine,
                   clock()) {
        {
            // Signals and faults are copied under the lock, so a later setSignal or setFaults
            // leaves this stream as it was. Channels past channelSignals keep a
            // default-constructed VirtualSignal.
            std::lock_guard lock(m_device.m_configMutex);
            m_signals.resize(m_channels);
            for (std::uint32_t c = 0; c < m_channels && c < m_device.m_config.channelSignals.size();
                 ++c)
                m_signals[c] = m_device.m_config.channelSignals[c];
            m_failAfter = m_device.m_config.faults.failAfterFrames;
            m_raceSilently = m_device.m_config.faults.raceSilently;
        }
        // Without a clock, a manual stream can be pumped any number of frames without ever failing
        // on pace.
        if (!m_device.m_config.manual || m_device.m_config.clock)
            m_pace.emplace(clock(), m_rate);
        // Channel c's buffer starts c * m_capacity floats into m_storage: with capacity 480,
        // channel 1 starts at float 480.
        for (std::uint32_t c = 0; c < m_channels; ++c)
            m_pointers[c] = m_storage.data() + std::size_t(c) * m_capacity;
        // The stream is listed only once its buffers are ready, since failStreams() reaches it as
        // soon as it is in the list.
        m_device.attach(this);
    }

    // stop() ends deliveries first. detach() then waits on m_streamsMutex for any pump or
    // failStreams still walking the list.
    ~Stream() override {
        stop();
        m_device.detach(this);
    }

    // The refusal is read from the device's current faults, not from the copy taken at open.
    void start() override {
        if (const OSStatus refused = m_device.faults().refuseStart; refused != noErr)
            throw AudioStreamError(refused, fmt::format("\"{}\" refused to start",
                                                        m_device.m_config.name.toStdString()));
        // Restarting the pace means the time between open and start is not credited as a gap.
        if (m_pace)
            m_pace->reset();
        m_started.store(true);
        if (m_device.m_config.manual)
            return;
        // A paced stream's capacity equals its period, so each tick is a single chunk.
        m_thread.start(m_rate, m_period, [this] { produce(m_period); });
    }

    void stop() noexcept override {
        m_thread.stop();
        if (!m_device.m_config.manual) {
            m_started.store(false);
            return;
        }
        // Waits out a pump that is delivering right now.
        std::lock_guard lock(m_device.m_streamsMutex);
        m_started.store(false);
    }

    std::uint32_t channels() const override { return m_channels; }
    double sampleRate() const override { return m_rate; }
    std::uint32_t periodFrames() const override { return m_period; }
    bool started() const { return m_started.load(); }

    // Audio side: no allocation; the buffers were sized at open.
    void produce(std::uint32_t frames) noexcept {
        // A failure marked mid-call, here or from failStreams(), ends the loop before the next
        // chunk.
        while (frames > 0 && !failed()) {
            const bool serverDead = m_failAfter != 0 && m_frame >= m_failAfter;
            if (serverDead && !m_raceSilently) {
                markFailed(kReadError);
                return;
            }
            std::uint32_t n = std::min(frames, m_capacity);
            // The chunk is clipped to end exactly at failAfter. With failAfter 1000, m_frame 900
            // and 480 frames asked, 100 frames go out and the next pass finds the server dead.
            if (m_failAfter != 0 && !serverDead)
                n = std::uint32_t(std::min<std::uint64_t>(n, m_failAfter - m_frame));
            if (m_pace && !m_pace->admit(n)) {
                markFailed(kFasterThanRealTime);
                return;
            }
            // A silently dead server leaves the buffers as they were, so the last chunk is handed
            // over again. Only the pace watch, when fed faster than real time, or failStreams()
            // ends this.
            if (!serverDead)
                render(n);
            m_frame += n;
            m_sink.deliver(m_pointers.data(), m_channels, n);
            frames -= n;
        }
    }

    // A hole counts against the pace like delivered frames and advances m_frame, so the signal
    // resumes where it would have stood. The sink learns only the count.
    void skip(std::uint32_t frames) noexcept {
        if (failed() || frames == 0)
            return;
        if (m_pace && !m_pace->admit(frames)) {
            markFailed(kFasterThanRealTime);
            return;
        }
        m_frame += frames;
        m_sink.lost(frames);
    }

private:
    MonotonicClock& clock() const {
        MonotonicClock* own = m_device.m_config.clock;
        return own ? *own : MonotonicClock::system();
    }

    // Each signal is filled from the stream's absolute frame, so consecutive chunks continue its
    // phase.
    void render(std::uint32_t frames) noexcept {
        for (std::uint32_t c = 0; c < m_channels; ++c)
            m_signals[c].fill(m_pointers[c], m_frame, frames, m_rate);
    }

    std::shared_ptr<VirtualInputDevice> m_owner;
    VirtualInputDevice& m_device;
    AudioInputStream::Sink& m_sink;
    const std::uint32_t m_channels;
    const double m_rate;
    const std::uint32_t m_period;
    const std::uint32_t m_capacity;
    std::vector<VirtualSignal> m_signals;
    std::vector<float> m_storage;
    std::vector<float*> m_pointers;
    std::uint64_t m_frame = 0;
    std::uint64_t m_failAfter = 0;
    bool m_raceSilently = false;
    std::optional<StreamPaceWatch> m_pace;
    std::atomic<bool> m_started{false};
    PacedThread m_thread;
};

const std::vector<double>& VirtualInputDevice::supportedRates() {
    static const std::vector<double> rates{44100.0, 48000.0, 96000.0};
    return rates;
}

// The device throws before any stream can exist. channelSignals may be longer or shorter than the
// channel count.
VirtualInputDevice::VirtualInputDevice(VirtualInputConfig config)
    : m_config(std::move(config)), m_sampleRate(m_config.sampleRate) {
    if (m_config.channels < 1 || m_config.channels > kMaxChannels)
        throw std::invalid_argument("a virtual input has 1 to 32 channels");
    const auto& rates = supportedRates();
    if (std::find(rates.begin(), rates.end(), m_config.sampleRate) == rates.end())
        throw std::invalid_argument("a virtual input runs at 44100, 48000 or 96000 Hz");
    if (m_config.periodFrames < 16 || m_config.periodFrames > 16384)
        throw std::invalid_argument("a virtual input's period is 16 to 16384 frames");
}

VirtualInputDevice::~VirtualInputDevice() = default;

// Only streams opened afterwards see the new rate, because each Stream copies it once into m_rate.
bool VirtualInputDevice::setSampleRate(double rate) {
    const auto& rates = supportedRates();
    if (std::find(rates.begin(), rates.end(), rate) == rates.end())
        return false;
    m_sampleRate.store(rate);
    return true;
}

VirtualSignal VirtualInputDevice::signal(std::uint32_t channel) const {
    std::lock_guard lock(m_configMutex);
    return channel < m_config.channelSignals.size() ? m_config.channelSignals[channel]
                                                    : VirtualSignal{};
}

// The list is grown with default signals up to the channel being set.
void VirtualInputDevice::setSignal(std::uint32_t channel, const VirtualSignal& signal) {
    std::lock_guard lock(m_configMutex);
    if (channel >= m_config.channels)
        return;
    if (m_config.channelSignals.size() <= channel)
        m_config.channelSignals.resize(channel + 1);
    m_config.channelSignals[channel] = signal; // streams opened from now on play it
}

void VirtualInputDevice::setFaults(const VirtualInputFaults& faults) {
    std::lock_guard lock(m_configMutex);
    m_config.faults = faults;
}

VirtualInputFaults VirtualInputDevice::faults() const {
    std::lock_guard lock(m_configMutex);
    return m_config.faults;
}

// The faults are read once, and refuseOpen is checked before refusedRates. shared_from_this()
// throws std::bad_weak_ptr when no shared_ptr owns the device.
std::unique_ptr<AudioInputStream> VirtualInputDevice::openStream(AudioInputStream::Sink& sink) {
    const VirtualInputFaults now = faults();
    const std::string name = m_config.name.toStdString();
    if (now.refuseOpen != noErr)
        throw AudioStreamError(now.refuseOpen, fmt::format("\"{}\" is busy", name));
    const double rate = sampleRate();
    if (std::find(now.refusedRates.begin(), now.refusedRates.end(), rate) != now.refusedRates.end())
        throw AudioStreamError(kAudioDeviceUnsupportedFormatError,
                               fmt::format("\"{}\" refused {} Hz", name, rate));
    return std::make_unique<Stream>(shared_from_this(), sink);
}

// Every started stream gets the same frame count while m_streamsMutex is held for the whole
// delivery. A stream that fails partway still counts as delivered.
bool VirtualInputDevice::pump(std::uint32_t frames) {
    std::lock_guard lock(m_streamsMutex);
    bool delivered = false;
    for (Stream* stream : m_streams) {
        if (!stream->started())
            continue;
        stream->produce(frames);
        delivered = true;
    }
    return delivered;
}

bool VirtualInputDevice::pumpHole(std::uint32_t frames) {
    std::lock_guard lock(m_streamsMutex);
    bool skipped = false;
    for (Stream* stream : m_streams) {
        if (!stream->started())
            continue;
        stream->skip(frames);
        skipped = true;
    }
    return skipped;
}

// Streams are marked whether they are started or not.
void VirtualInputDevice::failStreams(const char* reason) {
    std::lock_guard lock(m_streamsMutex);
    for (Stream* stream : m_streams)
        stream->markFailed(reason);
}

void VirtualInputDevice::attach(Stream* stream) {
    std::lock_guard lock(m_streamsMutex);
    m_streams.push_back(stream);
}

// std::erase removes every entry of this pointer.
void VirtualInputDevice::detach(Stream* stream) {
    std::lock_guard lock(m_streamsMutex);
    std::erase(m_streams, stream);
}

} // namespace koru::platform
