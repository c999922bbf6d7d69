#include "platform/audio/AudioInputUnit.h"

#include "platform/audio/AudioStreamError.h"
#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <utility>

// The outage policy of the input unit (main thread, but for the pacing thread's paceOutage): the
// device check, calling a failed device away, the back-off between tries, a try that delivers
// ending the outage, and a restored device joined once it is listed.

namespace koru::platform {

namespace {

bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace

void AudioInputUnit::startWatchdog() {
    if (!onMainThread())
        return; // off the main thread nobody would run the timer; checkDevice() is public
    if (!m_watchdog) {
        m_watchdog = std::make_unique<QTimer>();
        QObject::connect(m_watchdog.get(), &QTimer::timeout, [this] { checkDevice(); });
    }
    if (!m_watchdog->isActive())
        m_watchdog->start(m_away ? kWatchdogIntervalMs : kSteadyWatchdogIntervalMs);
    paceWatchdog();
}

void AudioInputUnit::paceWatchdog() {
    if (!m_watchdog || !m_watchdog->isActive())
        return;
    const int wanted = m_away ? kWatchdogIntervalMs : kSteadyWatchdogIntervalMs;
    if (m_watchdog->interval() != wanted)
        m_watchdog->setInterval(wanted);
}

int AudioInputUnit::watchdogInterval() const {
    return m_watchdog && m_watchdog->isActive() ? m_watchdog->interval() : 0;
}

void AudioInputUnit::scheduleCheck() {
    if (m_checkQueued || !m_context || !onMainThread())
        return;
    m_checkQueued = true;
    QMetaObject::invokeMethod(
        m_context.get(),
        [this] {
            m_checkQueued = false;
            checkDevice();
        },
        Qt::QueuedConnection);
}

// A start refused by the device: the caller hears the status now; the outage begins from the
// main loop, so it never runs inside the caller's own reconfiguration.
void AudioInputUnit::deviceRefused(const QString& reason) {
    m_pendingFailure = reason.isEmpty() ? QStringLiteral("the device did not start") : reason;
    scheduleCheck();
}

void AudioInputUnit::checkDevice() {
    if (!m_pendingFailure.isEmpty()) {
        const QString reason = std::exchange(m_pendingFailure, QString());
        callAway(reason);
        return;
    }
    if (m_away) {
        checkTry();
        return;
    }
    if (m_stream)
        m_stream->checkProgress(m_clock.nowNanoseconds());
    if (m_stream && m_stream->failed()) {
        callAway(QString::fromUtf8(m_stream->failureReason()));
        return;
    }
    const auto info = m_registry.device(m_device);
    if ((m_wantRunning || m_initialized) && !info) {
        callAway(QStringLiteral("the device is gone"));
        return;
    }
    if (info)
        followLatency(info->latencySeconds);
    logOverflows();
}

void AudioInputUnit::logOverflows() {
    const std::uint64_t lost = lostFrames();
    if (lost > m_loggedLostFrames) {
        const double rate = std::max(m_sampleRate.load(), 1.0);
        log::warn("Audio input: device {} lost {} frames ({:.3f} s), handed on as a marked gap; "
                  "{} frames since it started",
                  m_device, lost - m_loggedLostFrames, double(lost - m_loggedLostFrames) / rate,
                  lost);
        m_loggedLostFrames = lost;
    }
    const std::uint64_t stalled = stalledFrames();
    if (stalled > m_loggedStalledFrames) {
        const double rate = std::max(m_sampleRate.load(), 1.0);
        log::warn("Audio input: device {} stalled; {} frames ({:.3f} s) it handed over late are "
                  "marked as a gap",
                  m_device, stalled - m_loggedStalledFrames,
                  double(stalled - m_loggedStalledFrames) / rate);
        m_loggedStalledFrames = stalled;
    }
    // What the device or its server dropped before the stream saw it has no length we know.
    const std::uint64_t reported = m_stream ? m_stream->overflows() : 0;
    if (reported > m_loggedOverflows) {
        log::warn("Audio input: device {} reported {} overflows, {} since it started", m_device,
                  reported - m_loggedOverflows, reported);
        m_loggedOverflows = reported;
    }
}

std::uint64_t AudioInputUnit::overflows() const {
    return (m_stream ? m_stream->overflows() : 0) + m_ringOverflows.load(std::memory_order_relaxed);
}

void AudioInputUnit::callAway(const QString& reason) {
    if (m_away)
        return;
    const std::uint32_t failed = m_device;
    m_reportedDevice = failed;
    const auto info = m_registry.device(failed);
    const QString name = info                     ? info->name
                         : m_deviceName.isEmpty() ? QStringLiteral("unplugged device")
                                                  : m_deviceName;
    m_failureReason = QStringLiteral("\"%1\": %2").arg(name, reason);
    log::warn("Audio input device {} ({}) failed: {}; nothing is measured of it until it is back",
              failed, name.toStdString(), reason.toStdString());
    closeStream();
    // The live time line ended with the last frame the stream handed over (a stall is noticed
    // seconds later): the outage's silence begins there.
    const std::optional<std::int64_t> lastFrame =
        m_streamFrames > 0 ? m_arrivals.timeOf(double(m_framesArrived - m_streamOrigin))
                           : std::nullopt;
    const std::int64_t now = m_clock.nowNanoseconds();
    m_outageStart = lastFrame ? std::clamp(*lastFrame, now - 60'000'000'000, now) : now;
    m_outageFrames = 0;
    m_away = true;
    paceWatchdog();
    m_retries = 0;
    m_trying.store(true, std::memory_order_release);
    scheduleRetry(true);
    if (m_failureHandler)
        m_failureHandler(failed, reason);
    if (m_wantRunning && m_initialized && m_enableInput) {
        startOutagePacing();
        m_running = true;
        startWatchdog();
    }
}

void AudioInputUnit::startOutagePacing() {
    if (m_pacer && m_pacer->running())
        return;
    if (m_block.empty()) {
        // No stream ever ran: the blocks take the layout the device was last listed with.
        m_streamChannels = m_knownDeviceChannels;
        m_blockStorage.assign(std::size_t(m_streamChannels) * m_blockFrames, 0.0f);
        m_block.resize(m_streamChannels);
        for (std::uint32_t c = 0; c < m_streamChannels; ++c)
            m_block[c] = m_blockStorage.data() + std::size_t(c) * m_blockFrames;
        m_fill = 0;
    }
    const double rate = m_sampleRate.load();
    if (rate <= 0.0)
        return;
    if (!m_pacer)
        m_pacer = std::make_unique<PacedThread>("outage pacer", m_clock);
    m_pacer->start(rate, m_blockFrames, [this] { paceOutage(); });
}

void AudioInputUnit::stopOutagePacing() {
    if (m_pacer)
        m_pacer->stop();
}

void AudioInputUnit::paceOutage() noexcept {
    const double rate = m_sampleRate.load(std::memory_order_relaxed);
    const double due = double(m_clock.nowNanoseconds() - m_outageStart) * rate / 1e9;
    const std::int64_t most = std::int64_t(kMaxCatchUpBlocks) * m_blockFrames;
    const std::int64_t missing = std::min(std::int64_t(due) - m_outageFrames, most);
    if (missing > 0)
        fillSilence(std::uint32_t(missing));
}

void AudioInputUnit::scheduleRetry(bool afresh) {
    if (afresh)
        m_retryDelay = kFirstRetryNanoseconds;
    m_nextTry = m_clock.nowNanoseconds() + m_retryDelay;
    m_retryDelay = std::min(m_retryDelay * 2, kLastRetryNanoseconds);
}

void AudioInputUnit::tryAgain() {
    const std::uint32_t id = m_registry.deviceForUID(m_deviceUid);
    const auto info = m_registry.device(id);
    if (!info || !info->hasInputs())
        return; // tried once the list shows it again
    if (info->suspended)
        return; // tried once the list shows it awake
    ++m_retries;
    log::info("Audio input: trying \"{}\" again (try {} since it went away)",
              info->name.toStdString(), m_retries);
    // The engine's rate stays when the device offers it, so nothing else has to change.
    if (id != m_device)
        m_registry.setNominalSampleRate(id, m_sampleRate.load());
    m_tryDelivered.store(false, std::memory_order_relaxed);
    m_trying.store(true, std::memory_order_release);
    try {
        m_tryStream = m_registry.openInput(id, *this, m_blockFrames);
        m_tryStream->start();
        m_tryDevice = id;
    } catch (const AudioStreamError& error) {
        log::info("Audio input: \"{}\" is not back yet: {}", info->name.toStdString(),
                  error.what());
        m_tryStream.reset();
    }
    scheduleRetry(false);
}

void AudioInputUnit::endTry() {
    if (!m_tryStream)
        return;
    m_tryStream->stop();
    m_tryStream.reset();
    m_tryDelivered.store(false, std::memory_order_relaxed);
}

void AudioInputUnit::checkTry() {
    const std::int64_t now = m_clock.nowNanoseconds();
    if (m_tryStream) {
        if (m_tryDelivered.load(std::memory_order_acquire)) {
            comeBack();
            return;
        }
        if (m_tryStream->failed()) {
            // A device awake again is back: a fresh stream now, not when the back-off says.
            if (m_tryStream->failureReason() == AudioInputStream::kResumed) {
                m_retryDelay = kFirstRetryNanoseconds;
                m_nextTry = now;
            }
            log::info("Audio input: \"{}\" is not back yet: {}", m_deviceName.toStdString(),
                      m_tryStream->failureReason());
            endTry();
        } else if (now >= m_nextTry) {
            endTry(); // silent all along: a fresh stream below
        }
    }
    if (!m_tryStream && now >= m_nextTry)
        tryAgain();
}

void AudioInputUnit::comeBack() {
    stopOutagePacing();
    const std::uint32_t id = m_tryDevice;
    const auto info = m_registry.device(id);
    const QString name = info ? info->name : m_deviceName;
    const bool sameLayout = m_tryStream->channels() == m_streamChannels &&
                            m_tryStream->sampleRate() == m_sampleRate.load();
    m_away = false;
    paceWatchdog();
    m_retries = 0;
    m_reportedDevice = 0;
    log::info("Audio input: \"{}\" is back; measuring it again", name.toStdString());
    if (!sameLayout) {
        // Another layout or rate: a reconfiguration, as for any change of the device.
        endTry();
        m_trying.store(false, std::memory_order_release);
        switchDevice(id); // a refusal here calls it away again
        notifyPropertyChanged(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0);
    } else {
        // The try's stream becomes the unit's: its first delivery makes up the outage's rest
        // to the wall clock, so the time line loses nothing across the outage.
        m_stream = std::move(m_tryStream);
        m_device = id;
        if (info) {
            m_deviceUid = info->uid;
            m_deviceName = info->name;
        }
        m_knownDeviceChannels = deviceChannels();
        m_loggedOverflows = 0;
        m_loggedLostFrames = 0;
        m_loggedStalledFrames = 0;
        m_stalledFrames.store(0, std::memory_order_relaxed);
        m_ringOverflows.store(0, std::memory_order_relaxed);
        m_lostFrames.store(0, std::memory_order_relaxed);
        m_padOnDelivery = true;
        m_streamFrames = 0;
        m_arrivals.reset(m_stream->sampleRate());
        armStallWatch(info ? info->latencySeconds : 0.0);
        m_decoupled = m_stream->deliversOnServerThread();
        startEngineThread();
        m_trying.store(false, std::memory_order_release);
    }
    if (m_rejoinHandler)
        m_rejoinHandler(m_device);
}

void AudioInputUnit::onDeviceListChanged() {
    if (m_away) {
        const auto listed = m_registry.device(m_registry.deviceForUID(m_deviceUid));
        if (listed && listed->suspended) {
            endTry(); // what a sleeping device's stream hands on is not its audio
            return;
        }
        // Listed (again), or awake again: try it now rather than when the back-off says.
        if (!m_tryStream && listed) {
            m_retryDelay = kFirstRetryNanoseconds;
            m_nextTry = m_clock.nowNanoseconds();
            scheduleCheck();
        }
        return;
    }
    const auto info = m_registry.device(m_device);
    if (info && info->suspended && m_stream && (m_wantRunning || m_initialized)) {
        // Whatever its stream hands on now is no audio of the device.
        callAway(QString::fromUtf8(kSuspended));
        return;
    }
    if (!info) {
        if (m_wantRunning || m_initialized) {
            callAway(QStringLiteral("the device is gone"));
        } else {
            m_device = m_registry.defaultInputDevice();
            const auto fallback = m_registry.device(m_device);
            m_deviceUid = fallback ? fallback->uid : QString();
            m_deviceName = fallback ? fallback->name : QString();
        }
        rejoin();
        return;
    }
    const std::uint32_t channels = std::min(info->inputChannels, kMaxClientChannels);
    if (channels != m_knownDeviceChannels) {
        m_knownDeviceChannels = channels;
        restart();
        notifyPropertyChanged(kAudioDevicePropertyStreamConfiguration, kAudioUnitScope_Input, 1);
    }
    rejoin();
}

void AudioInputUnit::awaitDevice(const QString& uid) {
    m_rejoinUid = uid;
    rejoin();
}

// A restored device that was not listed yet when the unit started: the unit moves to it once
// it is. (A device that fails later is away, not waited for here.)
void AudioInputUnit::rejoin() {
    if (m_away || m_rejoinUid.isEmpty() || m_device != m_registry.virtualInputDevice())
        return;
    const std::uint32_t id = m_registry.deviceForUID(m_rejoinUid);
    const auto info = m_registry.device(id);
    if (!info || !info->hasInputs())
        return;
    log::info("Audio input: \"{}\" is there now; measuring it", info->name.toStdString());
    m_rejoinUid.clear();
    // The engine's rate stays when the device offers it, so nothing else has to change.
    m_registry.setNominalSampleRate(id, m_sampleRate.load());
    m_reportedDevice = 0;
    switchDevice(id); // a refusal here calls it away
    notifyPropertyChanged(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0);
    if (m_rejoinHandler)
        m_rejoinHandler(id);
}

} // namespace koru::platform
