/*
 * Keeps one list of audio devices: the hardware of a single sound system, merged from successive
 * enumerations, plus virtual inputs and null outputs held by the registry itself. Hardware lists
 * reach it in one of two ways. A PulseAudio monitor's thread, or the poll thread running the
 * enumerator, calls publishHardware, which parks the list under m_publishedMutex and posts
 * takePublished to the main thread. There apply merges the list under m_mutex and then fires the
 * list listeners with no lock held. Streams are opened from a copied entry, picking the stream
 * class by device kind and back-end.
 */
#include "platform/audio/DeviceRegistry.h"

#include "platform/audio/AudioStreamError.h"
#include "platform/audio/JackStream.h"
#include "platform/audio/PulseDeviceMonitor.h"
#include "platform/audio/PulseInputStream.h"
#include "platform/audio/PulseOutputStream.h"
#include "platform/audio/RtAudioDevices.h"
#include "platform/audio/RtAudioInputStream.h"
#include "platform/audio/RtAudioOutputStream.h"
#include "platform/desktop/MainThread.h"
#include "platform/dispatch/ThreadEntry.h"
#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QFile>
#include <QObject>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>

namespace koru::platform {

namespace {

// Compares only what users see in a listing. A change to latency, nominal rate, channel map or
// back-end name alone does not fire the list listeners.
bool sameListing(const AudioDeviceInfo& a, const AudioDeviceInfo& b) {
    return a.id == b.id && a.uid == b.uid && a.name == b.name &&
           a.inputChannels == b.inputChannels && a.outputChannels == b.outputChannels &&
           a.sampleRates == b.sampleRates && a.isDefaultInput == b.isDefaultInput &&
           a.isDefaultOutput == b.isDefaultOutput && a.suspended == b.suspended;
}

// Order of preference: the preferred rate, then 48000, then 44100, then the first rate listed,
// which is the lowest because mergeHardware sorts. For example, rates {44100, 96000} with no
// preference (0) skip 0 and 48000 and give 44100. An empty list gives the preferred rate when it
// is positive, else 48000.
double chooseNominalRate(const std::vector<double>& rates, double preferred) {
    const auto offers = [&](double r) {
        return std::find(rates.begin(), rates.end(), r) != rates.end();
    };
    if (rates.empty())
        return preferred > 0 ? preferred : 48000.0;
    for (double candidate : {preferred, 48000.0, 44100.0}) {
        if (candidate > 0 && offers(candidate))
            return candidate;
    }
    return rates.front();
}

// The kernel's PCM listing is used as a cheap change marker; it is empty when the file cannot be
// opened.
std::string alsaSignature() {
    QFile pcm(QStringLiteral("/proc/asound/pcm"));
    if (!pcm.open(QIODevice::ReadOnly))
        return {};
    return pcm.readAll().toStdString();
}

// Two channels at 48000 Hz with 480-frame periods, which is 10 ms each. Channel 1 is a 1000 Hz
// sine at 0.5 and channel 2 a 440 Hz sine at 0.25.
VirtualInputConfig builtInVirtualInput() {
    VirtualInputConfig config;
    config.name = QStringLiteral("Virtual Input");
    config.channels = 2;
    config.sampleRate = 48000.0;
    config.periodFrames = 480;
    config.channelSignals = {VirtualSignal::sine(1000.0, 0.5f), VirtualSignal::sine(440.0, 0.25f)};
    return config;
}

// How long a start-up waits for the server's first list, holding the main window back: a
// server that answers lists in tens of milliseconds, even on a busy machine. One that does not
// is waited for without holding the start: the session's device is awaited and taken up as
// soon as it is listed.
constexpr std::chrono::milliseconds kFirstListingWait{1000};

// The atexit handler takes no captures, so it reaches the registry through this pointer.
DeviceRegistry* sharedRegistry = nullptr;

} // namespace

// The function-local static is initialised once, even with concurrent first callers. Later calls
// return the same registry.
DeviceRegistry& DeviceRegistry::shared() {
    static DeviceRegistry* registry = [] {
        auto* r = new DeviceRegistry(chooseAudioBackend()); // lives as long as the process
        sharedRegistry = r;
        // Its monitor's thread does not: it ends before the objects it might use are destroyed.
        std::atexit([] {
            if (sharedRegistry->m_pulse)
                sharedRegistry->m_pulse->stop();
        });
        log::info("Audio back-end: {}", audioBackendName(r->backend()).toStdString());
        // PulseAudio's list arrives from the monitor's thread, so this waits for it. The other
        // back-ends enumerate once here on the calling thread, so the list is filled before
        // polling begins.
        if (r->backend() == AudioBackend::Pulse) {
            if (!r->waitForFirstListing(kFirstListingWait))
                log::warn("Audio devices: the sound server has not listed its devices yet");
        } else {
            r->refresh();
        }
        // Has no effect for PulseAudio and Virtual, which have no enumerator.
        r->startPolling();
        return r;
    }();
    return *registry;
}

// Delegating first adds the built-in devices. The Virtual back-end gets neither a monitor nor an
// enumerator, so its hardware list stays empty and the defaults fall back to the virtual input and
// the null output. The monitor's callbacks run on its own thread.
DeviceRegistry::DeviceRegistry(AudioBackend backend) : DeviceRegistry(backend, Enumerator{}) {
    if (backend == AudioBackend::Pulse)
        m_pulse = std::make_unique<PulseDeviceMonitor>(
            [this](std::vector<ProbedDevice> devices) { publishHardware(std::move(devices)); },
            [this](bool stale) { markHardwareStale(stale); });
    else if (backend != AudioBackend::Virtual)
        m_enumerator = [this] { return enumerateRtAudio(); };
}

DeviceRegistry::DeviceRegistry(const PulseMonitorSettings& settings)
    : DeviceRegistry(AudioBackend::Pulse, Enumerator{}) {
    m_pulse = std::make_unique<PulseDeviceMonitor>(
        [this](std::vector<ProbedDevice> devices) { publishHardware(std::move(devices)); },
        [this](bool stale) { markHardwareStale(stale); }, settings);
}

// m_nextId starts at 1 and the input is added before the output, so the built-in virtual input
// gets ID 1 and the null output ID 2.
DeviceRegistry::DeviceRegistry(AudioBackend backend, Enumerator enumerator)
    : m_backend(backend), m_enumerator(std::move(enumerator)),
      m_context(std::make_unique<QObject>()) {
    addBuiltInDevices();
}

// Joins the poll thread before any member it touches is destroyed.
DeviceRegistry::~DeviceRegistry() {
    m_pulse.reset(); // nothing is handed over after this
    stopPolling();
}

void DeviceRegistry::addBuiltInDevices() {
    std::lock_guard lock(m_mutex);
    Entry input;
    input.virtualInput = std::make_shared<VirtualInputDevice>(builtInVirtualInput());
    m_virtualInputId = addVirtualEntry(std::move(input));
    Entry output;
    output.nullOutput = std::make_shared<NullOutputDevice>();
    m_nullOutputId = addVirtualEntry(std::move(output));
}

// Starts from "virtual:" plus the name and tries "#2", "#3" and so on while the UID is taken. With
// "virtual:Tone" and "virtual:Tone#2" already listed, a third "Tone" gets "virtual:Tone#3".
QString DeviceRegistry::uniqueVirtualUid(const QString& name) const {
    const QString base = QStringLiteral("virtual:") + name;
    QString uid = base;
    for (int n = 2; std::any_of(m_virtual.begin(), m_virtual.end(),
                                [&](const Entry& e) { return e.info.uid == uid; });
         ++n)
        uid = base + QStringLiteral("#") + QString::number(n);
    return uid;
}

// IDs come from the same counter as hardware IDs, so an ID is unique across both lists. The UID is
// computed before the entry is pushed, so it is never compared with itself. Default flags are left
// for devices() to fill in.
std::uint32_t DeviceRegistry::addVirtualEntry(Entry entry) {
    AudioDeviceInfo& info = entry.info;
    info.id = m_nextId++;
    if (entry.virtualInput) {
        const VirtualInputConfig& config = entry.virtualInput->config();
        info.name = config.name;
        info.kind = config.manual ? AudioDeviceInfo::Kind::ManualInput
                                  : AudioDeviceInfo::Kind::VirtualInput;
        info.inputChannels = config.channels;
        info.nominalSampleRate = entry.virtualInput->sampleRate();
        info.latencySeconds = config.latencySeconds;
    } else {
        info.name = entry.nullOutput->name();
        info.kind = AudioDeviceInfo::Kind::NullOutput;
        info.outputChannels = NullOutputDevice::kChannels;
        info.nominalSampleRate = entry.nullOutput->sampleRate();
    }
    info.uid = uniqueVirtualUid(info.name);
    info.sampleRates = VirtualInputDevice::supportedRates();
    info.backendName = info.name.toStdString();
    m_virtual.push_back(std::move(entry));
    return info.id;
}

// Hardware comes first, then virtual devices. Default flags of virtual entries are worked out at
// each read, because whether the fallback applies depends on the current hardware list. Hardware
// flags are the sound system's own.
std::vector<AudioDeviceInfo> DeviceRegistry::devices() const {
    std::lock_guard lock(m_mutex);
    std::vector<AudioDeviceInfo> list;
    list.reserve(m_hardware.size() + m_virtual.size());
    for (const Entry& e : m_hardware)
        list.push_back(e.info);
    for (const Entry& e : m_virtual)
        list.push_back(e.info);
    const std::uint32_t in = defaultInputLocked();
    const std::uint32_t out = defaultOutputLocked();
    for (AudioDeviceInfo& info : list) {
        if (info.isVirtual()) {
            info.isDefaultInput = info.id == in;
            info.isDefaultOutput = info.id == out;
        }
    }
    return list;
}

// Searches hardware first, then virtual. The returned pointer is valid only while m_mutex is held
// and the vectors are unchanged.
const DeviceRegistry::Entry* DeviceRegistry::find(std::uint32_t id) const {
    for (const auto* list : {&m_hardware, &m_virtual}) {
        for (const Entry& e : *list) {
            if (e.info.id == id)
                return &e;
        }
    }
    return nullptr;
}

// The const_cast is sound because this overload is only reached through a non-const object.
DeviceRegistry::Entry* DeviceRegistry::find(std::uint32_t id) {
    return const_cast<Entry*>(std::as_const(*this).find(id));
}

std::optional<AudioDeviceInfo> DeviceRegistry::device(std::uint32_t id) const {
    std::lock_guard lock(m_mutex);
    const Entry* e = find(id);
    if (!e)
        return std::nullopt;
    return e->info;
}

// An exact UID match wins; only after that is the older, title-based form tried.
std::uint32_t DeviceRegistry::deviceForUID(const QString& uid) const {
    std::lock_guard lock(m_mutex);
    for (const auto* list : {&m_hardware, &m_virtual}) {
        for (const Entry& e : *list) {
            if (e.info.uid == uid)
                return e.info.id;
        }
    }
    return findByFormerUid(uid);
}

// PulseAudio devices were once known by their titles ("pulse:Monitor of Null Output", "#2" for
// the second of a title), and sessions and settings saved then still name them so. Such a UID
// finds the device of that title, an input first when a sink and its monitor share the title.
std::uint32_t DeviceRegistry::findByFormerUid(const QString& uid) const {
    // Example: "<backend>:Speakers#2" gives the title "Speakers" and ordinal 1, that is, the
    // second device with that title. The suffix is stripped only when it is a number of 2 or more
    // and the '#' is not the first character, so "Speakers#1" is searched for whole. The first
    // pass counts only devices with inputs and the second only those without, each from zero. Only
    // the PulseAudio back-end reads this form; any other gives 0.
    const QString api = audioBackendName(m_backend) + QStringLiteral(":");
    if (m_backend != AudioBackend::Pulse || !uid.startsWith(api))
        return 0;
    QString title = uid.mid(api.size());
    int ordinal = 0;
    const qsizetype hash = title.lastIndexOf(QLatin1Char('#'));
    if (hash > 0) {
        bool number = false;
        const int n = title.mid(hash + 1).toInt(&number);
        if (number && n >= 2) {
            ordinal = n - 1;
            title.truncate(hash);
        }
    }
    for (const bool inputs : {true, false}) {
        int seen = 0;
        for (const Entry& e : m_hardware) {
            if (e.info.name != title || e.info.hasInputs() != inputs)
                continue;
            if (seen++ == ordinal)
                return e.info.id;
        }
    }
    return 0;
}

std::uint32_t DeviceRegistry::defaultInputDevice() const {
    std::lock_guard lock(m_mutex);
    return defaultInputLocked();
}

std::uint32_t DeviceRegistry::defaultOutputDevice() const {
    std::lock_guard lock(m_mutex);
    return defaultOutputLocked();
}

// The sound system's default, else its first device with inputs, else the virtual input.
std::uint32_t DeviceRegistry::defaultInputLocked() const {
    const Entry* fallback = nullptr;
    for (const Entry& e : m_hardware) {
        if (e.info.isDefaultInput && e.info.hasInputs())
            return e.info.id;
        if (!fallback && e.info.hasInputs())
            fallback = &e;
    }
    return fallback ? fallback->info.id : m_virtualInputId;
}

// Works the same way as the input search, with the null output as the last resort.
std::uint32_t DeviceRegistry::defaultOutputLocked() const {
    const Entry* fallback = nullptr;
    for (const Entry& e : m_hardware) {
        if (e.info.isDefaultOutput && e.info.hasOutputs())
            return e.info.id;
        if (!fallback && e.info.hasOutputs())
            fallback = &e;
    }
    return fallback ? fallback->info.id : m_nullOutputId;
}

// The rate must match an offered rate exactly as a double. Setting the rate a device already has
// returns noErr without firing. For hardware only the recorded rate changes, and streams read it
// when they open. Listeners are called after m_mutex is released.
OSStatus DeviceRegistry::setNominalSampleRate(std::uint32_t id, double rate) {
    {
        std::lock_guard lock(m_mutex);
        Entry* e = find(id);
        if (!e)
            return kAudioHardwareBadDeviceError;
        const auto& rates = e->info.sampleRates;
        if (std::find(rates.begin(), rates.end(), rate) == rates.end())
            return kAudioDeviceUnsupportedFormatError;
        if (e->info.nominalSampleRate == rate)
            return noErr;
        if (e->virtualInput)
            e->virtualInput->setSampleRate(rate);
        if (e->nullOutput)
            e->nullOutput->setSampleRate(rate);
        e->info.nominalSampleRate = rate;
    }
    fireRateChanged(id, rate);
    return noErr;
}

// PulseAudio only takes what its monitor handed over. The Virtual back-end has nothing to list and
// answers false. Otherwise this enumerates on the calling thread, serialised with the poll thread
// by enumerate().
bool DeviceRegistry::refresh() {
    if (m_pulse)
        return takePublished();
    if (!m_enumerator)
        return false;
    const auto probed = enumerate();
    if (!probed)
        return false;
    return apply(*probed);
}

// The listeners are fired after m_mutex is released. They read the list through methods that lock
// it, and std::mutex is not recursive.
bool DeviceRegistry::apply(const std::vector<ProbedDevice>& probed) {
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        changed = mergeHardware(probed);
    }
    if (changed)
        fireListChanged();
    return changed;
}

// A newer list replaces one not yet taken, so only the latest is merged. m_takeQueued keeps at
// most one takePublished posted at a time. The notify wakes waitForFirstListing. Without a
// QCoreApplication nothing is posted, and the list waits for refresh or waitForFirstListing.
void DeviceRegistry::publishHardware(std::vector<ProbedDevice> devices) {
    bool queue = false;
    {
        std::lock_guard lock(m_publishedMutex);
        m_published = std::move(devices);
        m_everPublished = true;
        queue = !m_takeQueued;
        m_takeQueued = true;
    }
    m_publishedChanged.notify_all();
    if (queue && QCoreApplication::instance())
        postToMainThread(m_context.get(), [this] { takePublished(); });
}

// Repeating the current state changes nothing. m_backFromStale stays true from the first recovery
// until a take clears it. A take is posted even with no new list, so that the stale flag and the
// recovery reach the main thread.
void DeviceRegistry::markHardwareStale(bool stale) {
    bool queue = false;
    {
        std::lock_guard lock(m_publishedMutex);
        if (stale == m_publishedStale)
            return;
        m_publishedStale = stale;
        m_backFromStale = m_backFromStale || !stale;
        queue = !m_takeQueued;
        m_takeQueued = true;
    }
    if (queue && QCoreApplication::instance())
        postToMainThread(m_context.get(), [this] { takePublished(); });
}

// The swap empties m_published, so a list is merged once. m_takeQueued is cleared before merging,
// so a list published meanwhile posts another take. When the list changed, apply has already
// fired. A recovery with an unchanged list or no list still fires once. Returns whether listeners
// fired.
bool DeviceRegistry::takePublished() {
    std::optional<std::vector<ProbedDevice>> devices;
    bool backFromStale = false;
    {
        std::lock_guard lock(m_publishedMutex);
        devices.swap(m_published);
        m_stale.store(m_publishedStale, std::memory_order_relaxed);
        backFromStale = std::exchange(m_backFromStale, false);
        m_takeQueued = false;
    }
    if (devices && apply(*devices))
        return true;
    if (!backFromStale)
        return false;
    fireListChanged();
    return true;
}

// True at once for back-ends without a monitor. The predicate also covers a list published before
// the wait began. The lock is released before takePublished, which takes the same mutex. An empty
// list still counts as having come.
bool DeviceRegistry::waitForFirstListing(std::chrono::milliseconds limit) {
    if (!m_pulse)
        return true;
    {
        std::unique_lock lock(m_publishedMutex);
        if (!m_publishedChanged.wait_for(lock, limit, [this] { return m_everPublished; }))
            return false;
    }
    takePublished();
    return true;
}

// A device with a server name gets "<backend>:" plus that name. Unnamed devices use their title,
// and repeats are numbered in list order. Three unnamed "USB" devices become "USB", "USB#2" and
// "USB#3". The occurrence count advances even for unprobed devices, so ordinals do not shift while
// one is busy. Devices absent from the list are dropped, and since m_nextId only grows their IDs
// are never handed out again.
bool DeviceRegistry::mergeHardware(const std::vector<ProbedDevice>& probed) {
    const QString api = audioBackendName(m_backend);
    std::map<std::string, int> seen;
    std::vector<Entry> next;
    for (const ProbedDevice& p : probed) {
        const bool named = !p.uniqueName.empty();
        const int ordinal = named ? 0 : seen[p.name]++;
        QString uid =
            api + QStringLiteral(":") + QString::fromStdString(named ? p.uniqueName : p.name);
        if (ordinal > 0)
            uid += QStringLiteral("#") + QString::number(ordinal + 1);
        const auto old = std::find_if(m_hardware.begin(), m_hardware.end(),
                                      [&](const Entry& e) { return e.info.uid == uid; });
        const bool known = old != m_hardware.end();
        // A busy device that was never listed is not added.
        if (!p.probed) {
            // Busy, most likely with our own stream: not a removal.
            if (known)
                next.push_back(*old);
            continue;
        }
        Entry e;
        e.ordinal = ordinal;
        AudioDeviceInfo& info = e.info;
        info.id = known ? old->info.id : 0;
        info.uid = uid;
        info.name = QString::fromStdString(p.name);
        info.backendName = named ? p.uniqueName : p.name;
        info.channelMap = p.channelMap;
        info.inputChannels = std::min(p.inputChannels, kMaxHardwareChannels);
        info.outputChannels = std::min(p.outputChannels, kMaxHardwareChannels);
        for (unsigned r : p.sampleRates)
            info.sampleRates.push_back(double(r));
        std::sort(info.sampleRates.begin(), info.sampleRates.end());
        info.isDefaultInput = p.isDefaultInput;
        info.isDefaultOutput = p.isDefaultOutput;
        info.suspended = p.suspended;
        // Not part of the listing users see: it moves as streams come and go.
        info.latencySeconds = p.latencySeconds;
        // A rate chosen earlier is kept only while the device still offers it; otherwise one is
        // chosen afresh.
        const double kept = known ? old->info.nominalSampleRate : 0.0;
        const bool keepRate = known && std::find(info.sampleRates.begin(), info.sampleRates.end(),
                                                 kept) != info.sampleRates.end();
        info.nominalSampleRate =
            keepRate ? kept : chooseNominalRate(info.sampleRates, double(p.preferredSampleRate));
        next.push_back(std::move(e));
    }
    // Known devices keep their IDs; new ones are numbered in list order.
    for (Entry& e : next) {
        if (e.info.id == 0)
            e.info.id = m_nextId++;
    }
    // Comparison is position by position, so a reordered list counts as a change.
    const bool changed =
        next.size() != m_hardware.size() ||
        !std::equal(next.begin(), next.end(), m_hardware.begin(),
                    [](const Entry& a, const Entry& b) { return sameListing(a.info, b.info); });
    m_hardware = std::move(next);
    return changed;
}

// When the ALSA marker is unchanged, the cached list is returned as it was. A failed enumeration
// returns nullopt and leaves the cache as it was.
std::optional<std::vector<DeviceRegistry::ProbedDevice>> DeviceRegistry::enumerateRtAudio() {
    if (m_backend == AudioBackend::Alsa) {
        // Probing ALSA opens every PCM; skip it while the kernel's list is unchanged.
        std::string signature = alsaSignature();
        if (m_lastProbe && signature == m_alsaSignature)
            return m_lastProbe;
        m_alsaSignature = std::move(signature);
    }
    auto list = m_backend == AudioBackend::Jack ? enumerateJackDevices()
                                                : enumerateRtAudioDevices(m_backend);
    if (!list)
        return std::nullopt;
    m_lastProbe = list;
    return list;
}

// Refresh and the poll thread may call this at once. The mutex also guards the ALSA marker and the
// cached list that the enumerator updates.
std::optional<std::vector<DeviceRegistry::ProbedDevice>> DeviceRegistry::enumerate() {
    std::lock_guard lock(m_enumerateMutex);
    return m_enumerator();
}

// Has no effect without an enumerator or while a thread runs. Clearing m_pollStop lets polling
// restart after stopPolling. Intervals under 10 ms are raised to 10.
void DeviceRegistry::startPolling(int intervalMs) {
    if (!m_enumerator || m_pollThread.joinable())
        return;
    {
        std::lock_guard lock(m_pollMutex);
        m_pollStop = false;
    }
    m_pollThread = std::thread([this, intervalMs] {
        runThreadBody("Device poll",
                      [&] { pollLoop(std::chrono::milliseconds(std::max(intervalMs, 10))); }, {});
    });
}

// The flag is set under m_pollMutex so the wait cannot miss it. An enumeration already underway
// finishes before the join returns.
void DeviceRegistry::stopPolling() {
    if (!m_pollThread.joinable())
        return;
    {
        std::lock_guard lock(m_pollMutex);
        m_pollStop = true;
    }
    m_pollWake.notify_all();
    m_pollThread.join();
}

// A sound system that takes long to list (a busy JACK server, ALSA probing every card) delays
// only this thread; the main thread takes each list in when it is complete.
void DeviceRegistry::pollLoop(std::chrono::milliseconds interval) {
    // Waits before each enumeration, so the first one comes one interval after start. The lock is
    // dropped before enumerating, so stopPolling can set the flag meanwhile. A failed enumeration
    // publishes nothing, which keeps the last list. An exception is logged and polling goes on.
    for (;;) {
        {
            std::unique_lock lock(m_pollMutex);
            if (m_pollWake.wait_for(lock, interval, [this] { return m_pollStop; }))
                return;
        }
        try {
            if (auto devices = enumerate())
                publishHardware(std::move(*devices));
        } catch (const std::exception& error) {
            log::warn("Listing audio devices failed: {}", error.what());
        }
    }
}

// Both kinds of listener draw IDs from one counter starting at 1, and each Listener holds exactly
// one of the two callbacks.
DeviceRegistry::ListenerId DeviceRegistry::addListListener(std::function<void()> listener) {
    std::lock_guard lock(m_listenerMutex);
    m_listeners.push_back({m_nextListenerId, std::move(listener), {}});
    return m_nextListenerId++;
}

DeviceRegistry::ListenerId
DeviceRegistry::addRateListener(std::function<void(std::uint32_t, double)> listener) {
    std::lock_guard lock(m_listenerMutex);
    m_listeners.push_back({m_nextListenerId, {}, std::move(listener)});
    return m_nextListenerId++;
}

// An unknown ID is ignored.
void DeviceRegistry::removeListener(ListenerId id) {
    std::lock_guard lock(m_listenerMutex);
    std::erase_if(m_listeners, [id](const Listener& l) { return l.id == id; });
}

// Callbacks run on a copy without m_listenerMutex, so a listener may add or remove listeners. One
// removed during a firing can still be called from that copy.
std::vector<DeviceRegistry::Listener> DeviceRegistry::listenersCopy() {
    std::lock_guard lock(m_listenerMutex);
    return m_listeners;
}

void DeviceRegistry::fireListChanged() {
    for (const Listener& l : listenersCopy()) {
        if (l.list)
            l.list();
    }
}

void DeviceRegistry::fireRateChanged(std::uint32_t id, double rate) {
    for (const Listener& l : listenersCopy()) {
        if (l.rate)
            l.rate(id, rate);
    }
}

// If the device constructor throws, nothing has been listed.
std::uint32_t DeviceRegistry::addVirtualInput(const VirtualInputConfig& config) {
    Entry entry;
    entry.virtualInput = std::make_shared<VirtualInputDevice>(config);
    return plugIn(std::move(entry));
}

std::uint32_t DeviceRegistry::addNullOutput(const QString& name) {
    Entry entry;
    entry.nullOutput = std::make_shared<NullOutputDevice>(name);
    return plugIn(std::move(entry));
}

// Only devices added through here are removable; the two built-ins stay.
std::uint32_t DeviceRegistry::plugIn(Entry entry) {
    entry.removable = true;
    std::uint32_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        id = addVirtualEntry(std::move(entry));
    }
    // Outside the mutex: listeners read the list.
    fireListChanged();
    return id;
}

// Hardware IDs and the built-ins answer false.
bool DeviceRegistry::removeDevice(std::uint32_t id) {
    {
        std::lock_guard lock(m_mutex);
        const auto it = std::find_if(m_virtual.begin(), m_virtual.end(),
                                     [id](const Entry& e) { return e.info.id == id; });
        if (it == m_virtual.end() || !it->removable)
            return false;
        m_virtual.erase(it); // open streams keep the device object alive
    }
    fireListChanged();
    return true;
}

// Only the listed flag changes, and the list listeners fire even when it was already set that way.
bool DeviceRegistry::setVirtualInputSuspended(std::uint32_t id, bool suspended) {
    {
        std::lock_guard lock(m_mutex);
        Entry* e = find(id);
        if (!e || !e->virtualInput)
            return false;
        e->info.suspended = suspended;
    }
    fireListChanged();
    return true;
}

// Null for an unknown ID or a device of another kind.
std::shared_ptr<VirtualInputDevice> DeviceRegistry::virtualInput(std::uint32_t id) const {
    std::lock_guard lock(m_mutex);
    const Entry* e = find(id);
    return e ? e->virtualInput : nullptr;
}

std::shared_ptr<NullOutputDevice> DeviceRegistry::nullOutput(std::uint32_t id) const {
    std::lock_guard lock(m_mutex);
    const Entry* e = find(id);
    return e ? e->nullOutput : nullptr;
}

// A copy lets streams open without m_mutex held. Its shared pointers keep a virtual device alive
// if it is removed meanwhile.
DeviceRegistry::Entry DeviceRegistry::streamEntry(std::uint32_t id) const {
    std::lock_guard lock(m_mutex);
    const Entry* e = find(id);
    if (!e)
        throw AudioStreamError(kAudioHardwareBadDeviceError,
                               fmt::format("there is no audio device with the ID {}", id));
    return *e;
}

// Virtual entries are checked before the back-end, because virtual devices sit alongside any sound
// system. RtAudio is given the ordinal to tell apart devices that share a name.
std::unique_ptr<AudioInputStream> DeviceRegistry::openInput(std::uint32_t id,
                                                            AudioInputStream::Sink& sink,
                                                            std::uint32_t requestedFrames) {
    const Entry entry = streamEntry(id);
    if (!entry.info.hasInputs())
        throw AudioStreamError(kAudioHardwareBadDeviceError,
                               fmt::format("\"{}\" has no inputs", entry.info.name.toStdString()));
    if (entry.virtualInput) {
        (void)requestedFrames; // a virtual device grants its own period
        return entry.virtualInput->openStream(sink);
    }
    if (m_backend == AudioBackend::Pulse)
        return std::make_unique<PulseInputStream>(
            entry.info.backendName, entry.info.channelMap, entry.info.inputChannels,
            entry.info.nominalSampleRate, requestedFrames, sink);
    if (m_backend == AudioBackend::Jack)
        return std::make_unique<JackInputStream>(entry.info.backendName, entry.info.inputChannels,
                                                 entry.info.nominalSampleRate, requestedFrames,
                                                 sink);
    return std::make_unique<RtAudioInputStream>(
        m_backend, entry.info.backendName, entry.ordinal, entry.info.inputChannels,
        entry.info.nominalSampleRate, requestedFrames, sink);
}

std::unique_ptr<AudioOutputStream> DeviceRegistry::openOutput(std::uint32_t id,
                                                              std::uint32_t channels,
                                                              AudioOutputStream::Source& source,
                                                              std::uint32_t requestedFrames,
                                                              double queuedSeconds) {
    const Entry entry = streamEntry(id);
    if (!entry.info.hasOutputs())
        throw AudioStreamError(kAudioHardwareBadDeviceError,
                               fmt::format("\"{}\" has no outputs", entry.info.name.toStdString()));
    if (entry.nullOutput)
        return entry.nullOutput->openStream(channels, source);
    // Seconds become frames at the nominal rate, and negative values count as 0. For example, 0.05
    // s at 48000 Hz gives 2400 frames. JACK is not given this value.
    const auto queuedFrames =
        std::uint32_t(std::llround(std::max(queuedSeconds, 0.0) * entry.info.nominalSampleRate));
    if (m_backend == AudioBackend::Pulse)
        return std::make_unique<PulseOutputStream>(entry.info.backendName, entry.info.channelMap,
                                                   channels, entry.info.nominalSampleRate,
                                                   requestedFrames, source, queuedFrames);
    // The JACK graph's period is the server's to choose.
    if (m_backend == AudioBackend::Jack)
        return std::make_unique<JackOutputStream>(entry.info.backendName, channels,
                                                  entry.info.nominalSampleRate, requestedFrames,
                                                  source);
    return std::make_unique<RtAudioOutputStream>(m_backend, entry.info.backendName, entry.ordinal,
                                                 channels, entry.info.nominalSampleRate,
                                                 requestedFrames, source, queuedFrames);
}

} // namespace koru::platform
