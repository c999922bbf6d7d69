#pragma once

#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioDeviceInfo.h"
#include "platform/audio/AudioInputStream.h"
#include "platform/audio/AudioOutputStream.h"
#include "platform/audio/AudioTypes.h"
#include "platform/audio/NullOutputDevice.h"
#include "platform/audio/VirtualInputDevice.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QObject;

namespace koru::platform {

class PulseDeviceMonitor;
struct PulseMonitorSettings;

// The list of audio devices: the real ones of one sound system plus the virtual ones, under IDs
// of our own (stable for the run, never reused) and UIDs that stay the same across runs.
// The sound system's list is kept off the main thread (PulseAudio's by the server's own change
// events, the others by polling on a thread of the registry's) and handed to the main thread,
// where it is merged and the listeners are called, never with the registry's lock held. Nothing
// on the main thread waits on a sound server here.
class DeviceRegistry {
public:
    // What enumerating the sound system found about one device.
    struct ProbedDevice {
        std::string uniqueName; // the server's own name, when it has one: the UID is made of it
        std::string name;       // the title users see
        std::string channelMap; // the server's channel layout text, when it has one
        std::uint32_t inputChannels = 0;
        std::uint32_t outputChannels = 0;
        std::vector<unsigned> sampleRates;
        unsigned preferredSampleRate = 0;
        bool isDefaultInput = false;
        bool isDefaultOutput = false;
        bool suspended = false;      // a source its server put to sleep: it delivers no audio of it
        double latencySeconds = 0.0; // what the server says a source holds before handing over
        bool probed = true;          // false: busy (our own stream holds it); keep what we knew
    };
    // The sound system's devices in its order; nullopt when enumeration failed this time.
    using Enumerator = std::function<std::optional<std::vector<ProbedDevice>>()>;
    using ListenerId = std::uint64_t;

    static constexpr std::uint32_t kMaxHardwareChannels = 64; // ALSA "default" claims thousands
    static constexpr int kPollIntervalMs = 2000;

    // The program's registry: back-end from KORU_AUDIO_API, listing off the main thread, never
    // destroyed. Only the program's start (and tests standing in for it) reach for it; everything
    // else works on the registry it is handed.
    static DeviceRegistry& shared();

    // PulseAudio: follows the server from a connection of its own from now on. The others
    // (JACK through its client library, ALSA through RtAudio) enumerate on refresh() and, once
    // startPolling() ran, on a thread.
    explicit DeviceRegistry(AudioBackend backend);
    DeviceRegistry(AudioBackend backend, Enumerator enumerator); // tests fake the sound system
    // PulseAudio, its monitor paced (and its server's answers held back) as a test chooses.
    explicit DeviceRegistry(const PulseMonitorSettings& settings);
    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    AudioBackend backend() const { return m_backend; }

    std::vector<AudioDeviceInfo> devices() const;
    std::optional<AudioDeviceInfo> device(std::uint32_t id) const;
    std::uint32_t deviceForUID(const QString& uid) const; // 0 when no such device is present
    std::uint32_t defaultInputDevice() const;
    std::uint32_t defaultOutputDevice() const;
    std::uint32_t virtualInputDevice() const { return m_virtualInputId; } // the fallback input
    std::uint32_t nullOutputDevice() const { return m_nullOutputId; }

    // Chooses the rate streams on the device open at; fires the rate listeners when it changed.
    // kAudioHardwareBadDeviceError for an unknown device, kAudioDeviceUnsupportedFormatError for
    // a rate the device does not offer.
    OSStatus setNominalSampleRate(std::uint32_t id, double rate);

    // Takes the sound system's list in now: a list the back-end has handed over, else (for the
    // polled back-ends) one read on the calling thread. Answers whether the list changed
    // (listeners fired). The main loop does this by itself; a caller without one calls it.
    bool refresh();
    // Polled back-ends: reads the list on a thread of the registry's every intervalMs.
    void startPolling(int intervalMs = kPollIntervalMs);
    void stopPolling();
    // Until the back-end has handed over its first list, or the time is up: a start-up that
    // restores the user's device needs it listed. True once a list came.
    bool waitForFirstListing(std::chrono::milliseconds limit);
    // Any thread: a complete list of the sound system's devices, taken in on the main thread.
    void publishHardware(std::vector<ProbedDevice> devices);
    // Any thread: the sound system has stopped answering (true) or answers again. Its devices
    // stay listed meanwhile: a busy server's streams may well deliver. Back from such a spell,
    // the list listeners fire once taken in, changed or not, so that whoever gave up a device
    // while it was silent looks again.
    void markHardwareStale(bool stale);
    // Main thread: whether the list taken in last is stale.
    bool hardwareListStale() const { return m_stale.load(std::memory_order_relaxed); }

    ListenerId addListListener(std::function<void()> listener);
    ListenerId addRateListener(std::function<void(std::uint32_t id, double rate)> listener);
    void removeListener(ListenerId id);

    // Plugs a virtual input in (fires the list listeners); throws std::invalid_argument for a
    // configuration no virtual device can have.
    std::uint32_t addVirtualInput(const VirtualInputConfig& config);
    // Plugs another null output in (fires the list listeners): tests make it refuse to start.
    std::uint32_t addNullOutput(const QString& name);
    // Unplugs a device added with addVirtualInput or addNullOutput; false for any other ID.
    bool removeDevice(std::uint32_t id);
    // Lists a virtual input asleep or awake again, as a sound server lists a suspended source
    // (fires the list listeners); false for any other ID.
    bool setVirtualInputSuspended(std::uint32_t id, bool suspended);
    std::shared_ptr<VirtualInputDevice> virtualInput(std::uint32_t id) const;
    std::shared_ptr<NullOutputDevice> nullOutput(std::uint32_t id) const;

    // Opens a capture stream on every input channel of the device at its nominal rate.
    // Throws AudioStreamError (unknown device, no inputs, refused by the sound system).
    std::unique_ptr<AudioInputStream> openInput(std::uint32_t id, AudioInputStream::Sink& sink,
                                                std::uint32_t requestedFrames);
    // A playback stream; the sound system keeps about `queuedSeconds` queued where it lets a
    // client choose (0: as little as it takes).
    std::unique_ptr<AudioOutputStream> openOutput(std::uint32_t id, std::uint32_t channels,
                                                  AudioOutputStream::Source& source,
                                                  std::uint32_t requestedFrames,
                                                  double queuedSeconds = 0.0);

private:
    struct Entry {
        AudioDeviceInfo info;
        int ordinal = 0; // which of the devices with this name
        bool removable = false;
        std::shared_ptr<VirtualInputDevice> virtualInput;
        std::shared_ptr<NullOutputDevice> nullOutput;
    };
    struct Listener {
        ListenerId id;
        std::function<void()> list;
        std::function<void(std::uint32_t, double)> rate;
    };

    void addBuiltInDevices();
    std::uint32_t addVirtualEntry(Entry entry); // mutex held
    // Lists a device a caller added, removable, and tells the list listeners.
    std::uint32_t plugIn(Entry entry);
    bool mergeHardware(const std::vector<ProbedDevice>& probed); // mutex held
    std::uint32_t defaultInputLocked() const;                    // mutex held
    std::uint32_t defaultOutputLocked() const;                   // mutex held
    const Entry* find(std::uint32_t id) const;                   // mutex held
    Entry* find(std::uint32_t id);                               // mutex held
    QString uniqueVirtualUid(const QString& name) const;         // mutex held
    Entry streamEntry(std::uint32_t id) const; // a copy; throws AudioStreamError when unknown
    std::vector<Listener> listenersCopy();     // called out to without the listener mutex held
    void fireListChanged();
    void fireRateChanged(std::uint32_t id, double rate);
    std::optional<std::vector<ProbedDevice>> enumerateRtAudio();
    std::optional<std::vector<ProbedDevice>> enumerate();    // takes m_enumerateMutex
    bool takePublished();                                    // main thread
    bool apply(const std::vector<ProbedDevice>& probed);     // merges, fires the listeners
    std::uint32_t findByFormerUid(const QString& uid) const; // mutex held
    void pollLoop(std::chrono::milliseconds interval);

    const AudioBackend m_backend;
    Enumerator m_enumerator;
    mutable std::mutex m_mutex; // guards the entries and the ID counter; never held calling out
    std::vector<Entry> m_hardware;
    std::vector<Entry> m_virtual;
    std::uint32_t m_nextId = 1;
    std::uint32_t m_virtualInputId = 0;
    std::uint32_t m_nullOutputId = 0;

    std::mutex m_listenerMutex; // guards m_listeners only
    std::vector<Listener> m_listeners;
    ListenerId m_nextListenerId = 1;

    // A list handed over by the back-end's thread, waiting for the main thread. Taken alone.
    std::mutex m_publishedMutex;
    std::condition_variable m_publishedChanged;
    std::optional<std::vector<ProbedDevice>> m_published;
    bool m_everPublished = false;
    bool m_takeQueued = false;
    bool m_publishedStale = false; // the latest word from the back-end
    bool m_backFromStale = false;  // it answered again since the last take
    std::atomic<bool> m_stale{false};
    std::unique_ptr<QObject> m_context; // the main thread's end of the hand-over

    std::mutex m_enumerateMutex; // one enumeration at a time; taken before m_mutex, never after
    std::string m_alsaSignature; // skip re-probing an unchanged ALSA
    std::optional<std::vector<ProbedDevice>> m_lastProbe;

    std::mutex m_pollMutex; // guards m_pollStop
    std::condition_variable m_pollWake;
    bool m_pollStop = false;
    std::thread m_pollThread;

    std::unique_ptr<PulseDeviceMonitor> m_pulse; // last: its thread publishes into the above
};

} // namespace koru::platform
