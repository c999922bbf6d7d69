/*
 * Gives applications an output device with no hardware: each stream's paced thread pulls one
 * period from its source and discards it. openStream copies the device's current rate,
 * refuse-start status and name into the new stream. The fail flag, though, is shared, so
 * setFailStreams also reaches streams that are already open. Each stream owns one buffer of
 * channels × kPeriodFrames floats, with a pointer per channel into it. The source writes into that
 * buffer on every tick. start throws when a refuse status was set; stop joins the thread and also
 * runs from the destructor.
 */
#include "platform/audio/NullOutputDevice.h"

#include "platform/audio/AudioStreamError.h"
#include "platform/audio/PacedThread.h"
#include "platform/audio/VirtualInputDevice.h"

#include <fmt/format.h>

#include <algorithm>

namespace koru::platform {

namespace {

class NullOutputStream final : public AudioOutputStream {
public:
    NullOutputStream(std::uint32_t channels, double rate, AudioOutputStream::Source& source,
                     MonotonicClock& clock, OSStatus refuseStart, std::string name,
                     std::shared_ptr<std::atomic<bool>> fail)
        : m_source(source), m_channels(channels), m_rate(rate),
          m_storage(std::size_t(channels) * NullOutputDevice::kPeriodFrames), m_pointers(channels),
          m_refuseStart(refuseStart), m_name(std::move(name)), m_fail(std::move(fail)),
          m_thread("null output", RealtimeScheduling::Tier::Feeder, clock) {
        // Channel c starts c periods into the shared buffer: with 2 channels the buffer holds 1024
        // floats and channel 1 starts at index 512.
        for (std::uint32_t c = 0; c < channels; ++c)
            m_pointers[c] = m_storage.data() + std::size_t(c) * NullOutputDevice::kPeriodFrames;
    }
    // Joining here means no tick touches the source or buffer after the stream is gone.
    ~NullOutputStream() override { stop(); }

    void start() override {
        // A refused start throws before any thread runs, so the stream stays stopped.
        if (m_refuseStart != noErr)
            throw AudioStreamError(m_refuseStart, fmt::format("\"{}\" refused to start", m_name));
        m_thread.start(m_rate, NullOutputDevice::kPeriodFrames, [this] {
            // While the shared flag is set, or once the stream is already marked failed, each tick
            // pulls nothing.
            if (m_fail->load() || failed()) {
                markFailed();
                return;
            }
            m_source.pull(m_pointers.data(), m_channels, NullOutputDevice::kPeriodFrames);
        });
    }
    void stop() noexcept override { m_thread.stop(); }
    std::uint32_t channels() const override { return m_channels; }
    double sampleRate() const override { return m_rate; }
    std::uint32_t periodFrames() const override { return NullOutputDevice::kPeriodFrames; }

private:
    AudioOutputStream::Source& m_source;
    std::uint32_t m_channels;
    double m_rate;
    std::vector<float> m_storage;
    std::vector<float*> m_pointers;
    OSStatus m_refuseStart;
    std::string m_name;
    std::shared_ptr<std::atomic<bool>> m_fail;
    PacedThread m_thread;
};

} // namespace

NullOutputDevice::NullOutputDevice(QString name, MonotonicClock& clock)
    : m_name(std::move(name)), m_clock(clock) {}

// Only a rate that exactly matches an entry of the supported list is taken; otherwise the stored
// rate is kept and false is returned.
bool NullOutputDevice::setSampleRate(double rate) {
    const auto& rates = VirtualInputDevice::supportedRates();
    if (std::find(rates.begin(), rates.end(), rate) == rates.end())
        return false;
    m_sampleRate.store(rate);
    return true;
}

std::unique_ptr<AudioOutputStream> NullOutputDevice::openStream(std::uint32_t channels,
                                                                AudioOutputStream::Source& source) {
    // The rate and refuse status are read once here, so later setters do not change this stream;
    // the fail flag is passed as the shared pointer.
    return std::make_unique<NullOutputStream>(channels, sampleRate(), source, m_clock,
                                              m_refuseStart.load(), m_name.toStdString(),
                                              m_failStreams);
}

} // namespace koru::platform
