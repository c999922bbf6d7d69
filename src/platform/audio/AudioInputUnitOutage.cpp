#include "platform/audio/AudioInputUnit.h"

#include "platform/audio/AudioStreamError.h"
#include "platform/audio/StreamPaceWatch.h"
#include "platform/desktop/MainThread.h"
#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <utility>

// The outage policy of the input unit: the device check on the unit's own watch thread, calling a
// failed or dead device away, the back-off between tries, a try that delivers ending the outage,
// a fresh stream beside one that hands on only digital silence, and a restored device joined once
// it is listed. What the main thread hears of it is posted there as news.

namespace koru::platform {

// Without an application there is no main loop to post to: the caller's thread stands in.
bool AudioInputUnit::onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

// ---- streams listened to before they are taken -----------------------------------------------

void AudioInputUnit::Listener::deliver(const float* const* channels, std::uint32_t channelCount,
                                       std::uint32_t frames) noexcept {
    if (m_taken.load(std::memory_order_acquire)) {
        m_unit.deliver(channels, channelCount, frames);
        return;
    }
    if (frames == 0)
        return;
    if (!m_heard.load(std::memory_order_relaxed)) {
        for (std::uint32_t c = 0; c < channelCount; ++c) {
            if (std::any_of(channels[c], channels[c] + frames, [](float x) { return x != 0.0f; })) {
                m_heard.store(true, std::memory_order_release);
                break;
            }
        }
    }
    m_delivered.store(true, std::memory_order_release);
}

// Frames a stream lost: the unit's own stream hands them on as a gap; before it is taken, a
// stream that reports them runs, yet has heard nothing.
void AudioInputUnit::Listener::lost(std::uint32_t frames) noexcept {
    if (m_taken.load(std::memory_order_acquire)) {
        m_unit.lost(frames);
        return;
    }
    if (frames > 0)
        m_delivered.store(true, std::memory_order_release);
}

// The engine thread (or our own device's), once per block handed on: a flag and a count, never
// more. A block the outage made up is no silence of the stream's.
void AudioInputUnit::noteSilence() noexcept {
    bool silent = !m_renderAway && m_streamChannels > 0;
    for (std::uint32_t c = 0; silent && c < m_streamChannels; ++c) {
        const float* samples = m_block[c];
        for (std::uint32_t f = 0; f < m_blockFrames; ++f) {
            if (samples[f] != 0.0f) {
                silent = false;
                break;
            }
        }
    }
    if (silent && m_silentRun == 0)
        m_silentStretches.fetch_add(1, std::memory_order_relaxed);
    m_silentRun = silent ? m_silentRun + 1 : 0;
    m_silentBlocks.store(m_silentRun, std::memory_order_relaxed);
}

// ---- the watch thread ------------------------------------------------------------------------

void AudioInputUnit::watchOnItsOwnThread() {
    m_watch.start();
}

void AudioInputUnit::endWatch() {
    m_watch.stop();
    const std::lock_guard path(m_pathMutex);
    endProbe();
}

void AudioInputUnit::paceWatchdog() {
    const int wanted = !m_wantRunning ? 0
                       : m_away       ? kWatchdogIntervalMs
                                      : kSteadyWatchdogIntervalMs;
    m_watch.setInterval(wanted);
}

int AudioInputUnit::watchdogInterval() const {
    return m_watch.interval();
}

// A check now: the watch's next pass, or without a watch thread one queued on the main loop.
void AudioInputUnit::scheduleCheck() {
    if (m_watch.started()) {
        m_watch.poke();
        return;
    }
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

// ---- news for the main thread ----------------------------------------------------------------

void AudioInputUnit::tell(News news) {
    m_news.push_back(std::move(news));
}

void AudioInputUnit::tellPropertyChanged(AudioUnitPropertyID id, AudioUnitScope scope,
                                         AudioUnitElement element) {
    tell({News::Kind::PropertyChanged, 0, {}, id, scope, element});
}

void AudioInputUnit::flushNews() {
    if (onMainThread()) {
        deliverNews();
        return;
    }
    std::lock_guard lock(m_stateMutex);
    if (m_news.empty() || m_newsPosted || !m_context)
        return;
    m_newsPosted = true;
    postToMainThread(m_context.get(), [this] { deliverNews(); });
}

// Main thread, without the state lock: a handler or listener may reconfigure the unit.
void AudioInputUnit::deliverNews() {
    for (;;) {
        std::vector<News> news;
        {
            std::lock_guard lock(m_stateMutex);
            news.swap(m_news);
            m_newsPosted = false;
        }
        if (news.empty())
            return;
        for (const News& item : news) {
            switch (item.kind) {
            case News::Kind::Failure:
                if (m_failureHandler)
                    m_failureHandler(item.device, item.reason);
                break;
            case News::Kind::Rejoin:
                if (m_rejoinHandler)
                    m_rejoinHandler(item.device);
                break;
            case News::Kind::PropertyChanged:
                notifyPropertyChanged(item.property, item.scope, item.element);
                break;
            case News::Kind::Notice:
                if (m_noticeHandler)
                    m_noticeHandler(item.notice);
                break;
            }
        }
    }
}

// ---- the device check ------------------------------------------------------------------------

// A start refused by the device: the caller hears the status now; the outage begins with the
// next check, so it never runs inside the caller's own reconfiguration.
void AudioInputUnit::deviceRefused(const QString& reason) {
    m_pendingFailure = reason.isEmpty() ? QStringLiteral("the device did not start") : reason;
    scheduleCheck();
}

// The state lock is held only to look and to decide: streams the pass ends, the stream it calls
// away or takes over and the ring it sizes are dealt with after it is let go, so that nothing
// asking the unit waits on a stream. A stream to open is opened without the path lock as well.
void AudioInputUnit::checkDevice() {
    {
        std::lock_guard pass(m_passMutex);
        std::optional<Opening> opening;
        {
            std::lock_guard path(m_pathMutex);
            Verdict verdict;
            {
                std::lock_guard lock(m_stateMutex);
                verdict = checkLocked();
            }
            endLetGo();
            switch (verdict.kind) {
            case Verdict::Kind::None:
                break;
            case Verdict::Kind::Open:
                opening = verdict.opening;
                break;
            case Verdict::Kind::CallAway:
                callAway(verdict.reason, verdict.afterSilence);
                break;
            case Verdict::Kind::ComeBack:
                comeBack();
                break;
            }
        }
        if (opening)
            open(*opening);
        m_watchPasses.fetch_add(1, std::memory_order_relaxed);
    }
    flushNews();
}

AudioInputUnit::Verdict AudioInputUnit::callAwayVerdict(QString reason, bool afterSilence) {
    Verdict verdict;
    verdict.kind = Verdict::Kind::CallAway;
    verdict.reason = std::move(reason);
    verdict.afterSilence = afterSilence;
    return verdict;
}

AudioInputUnit::Verdict AudioInputUnit::openVerdict(std::optional<Opening> opening) {
    Verdict verdict;
    if (opening) {
        verdict.kind = Verdict::Kind::Open;
        verdict.opening = std::move(*opening);
    }
    return verdict;
}

AudioInputUnit::Verdict AudioInputUnit::checkLocked() {
    if (!m_pendingFailure.isEmpty())
        return callAwayVerdict(std::exchange(m_pendingFailure, QString()));
    if (m_away)
        return checkTry();
    const std::int64_t now = m_clock.nowNanoseconds();
    // Deliveries that stopped while this process itself stood still are no stalled stream: the
    // server kept them, and they follow.
    const bool heldLately =
        m_holdWatch &&
        m_holdWatch->heldWithin(now - std::int64_t((StreamStallWatch::kStallSeconds + 1.0) * 1e9),
                                now) > std::int64_t(StreamStallWatch::kStallSeconds / 2 * 1e9);
    if (m_stream && !heldLately)
        m_stream->checkProgress(now);
    if (m_stream && m_stream->failed()) {
        const char* reason = m_stream->failureReason();
        // The server ends a stream for more than an unplug: say so while the device is listed.
        const auto listed = m_registry.device(m_device);
        if (std::strcmp(reason, AudioInputStream::kServerEnded) == 0 && listed &&
            listed->hasInputs())
            reason = kEndedWhileListed;
        return callAwayVerdict(QString::fromUtf8(reason));
    }
    const auto info = m_registry.device(m_device);
    if ((m_wantRunning || m_initialized) && !info)
        return callAwayVerdict(QStringLiteral("the device is gone"));
    if (info)
        followLatency(info->latencySeconds);
    logOverflows();
    return checkSilence(now);
}

// Opens a try's stream, or a fresh one beside a silent stream, without the state lock: opening
// may wait on a sound server (JACK's), and nobody else must. The stream is taken only when
// nothing changed meanwhile; otherwise it is closed, again without the lock.
void AudioInputUnit::open(const Opening& opening) {
    // The engine's rate stays when the device offers it, so nothing else has to change.
    if (opening.setRate)
        m_registry.setNominalSampleRate(opening.device, opening.rate);
    auto listener = std::make_unique<Listener>(*this);
    std::unique_ptr<AudioInputStream> stream;
    try {
        stream = m_registry.openInput(opening.device, *listener, opening.blockFrames);
        stream->start();
    } catch (const AudioStreamError& error) {
        if (opening.quiet)
            return;
        if (opening.probe)
            log::info("Audio input: a fresh capture of \"{}\" did not open: {}", opening.name,
                      error.what());
        else
            log::info("Audio input: \"{}\" is not back yet: {}", opening.name, error.what());
        return;
    }
    std::lock_guard lock(m_stateMutex);
    if (opening.epoch != m_epoch)
        return;
    if (opening.probe) {
        if (m_away || !m_stream || m_probeStream)
            return;
        m_probeStream = std::move(stream);
        m_probeListener = std::move(listener);
        m_probeSince = m_clock.nowNanoseconds();
    } else {
        if (!m_away || m_tryStream)
            return;
        m_tryStream = std::move(stream);
        m_tryListener = std::move(listener);
        m_tryDevice = opening.device;
    }
}

void AudioInputUnit::logOverflows() {
    const std::uint64_t lost = lostFrames();
    if (lost > m_loggedLostFrames) {
        const double rate = std::max(m_sampleRate.load(), 1.0);
        log::warn("Audio input: device {} lost {} frames ({:.3f} s), handed on as a marked gap; "
                  "{} frames since it started",
                  m_device.load(), lost - m_loggedLostFrames,
                  double(lost - m_loggedLostFrames) / rate, lost);
        m_loggedLostFrames = lost;
    }
    const std::uint64_t stalled = stalledFrames();
    if (stalled > m_loggedStalledFrames) {
        const double rate = std::max(m_sampleRate.load(), 1.0);
        log::warn("Audio input: device {} stalled; {} frames ({:.3f} s) it handed over late are "
                  "marked as a gap",
                  m_device.load(), stalled - m_loggedStalledFrames,
                  double(stalled - m_loggedStalledFrames) / rate);
        m_loggedStalledFrames = stalled;
    }
    const std::uint64_t kept = keptFrames();
    if (kept > m_loggedKeptFrames) {
        const double rate = std::max(m_sampleRate.load(), 1.0);
        log::warn("Audio input: this program stood still while the sound server ran on; the {} "
                  "frames ({:.3f} s) it kept of device {} meanwhile came late and are handed on "
                  "in their place",
                  kept - m_loggedKeptFrames, double(kept - m_loggedKeptFrames) / rate,
                  m_device.load());
        m_loggedKeptFrames = kept;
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
    std::lock_guard lock(m_stateMutex);
    return (m_stream ? m_stream->overflows() : 0) + m_feed.overflows();
}

// ---- digital silence -------------------------------------------------------------------------

// A stream that hands on exact zeros for seconds while its source is listed awake may be dead
// (PipeWire's service leaves one so after a suspend) or may capture a quiet room: a fresh
// stream beside it tells. Heard signal: the old stream is dead, and the fresh one ends its
// outage as any try. Silent too: nothing changes, and the same silence is not asked about again
// for a while.
AudioInputUnit::Verdict AudioInputUnit::checkSilence(std::int64_t now) {
    const double rate = m_sampleRate.load();
    if (!m_stream || !m_running || m_stream->failed() || rate <= 0.0) {
        letGoOfProbe();
        return {};
    }
    const std::uint64_t run = m_silentBlocks.load(std::memory_order_relaxed);
    const double silentSeconds = double(run) * m_blockFrames / rate;
    if (m_probeStream) {
        if (m_probeListener->heard()) {
            log::warn("Audio input: device {} handed on {:.1f} s of digital silence while a "
                      "fresh capture of it hears signal",
                      m_device.load(), silentSeconds);
            return callAwayVerdict(QString::fromUtf8(kDeadSilence), true);
        }
        if (run == 0) {
            letGoOfProbe(); // signal again
        } else if (m_probeStream->failed() || now - m_probeSince >= kProbeListenNanoseconds) {
            log::info("Audio input: a fresh capture of device {} is silent too: a quiet input, "
                      "not a dead stream",
                      m_device.load());
            letGoOfProbe();
        }
        return {};
    }
    if (silentSeconds < kSilenceProbeSeconds)
        return {};
    const std::uint64_t stretch = m_silentStretches.load(std::memory_order_relaxed);
    if (stretch == m_probedStretch && silentSeconds < m_probedAtSeconds + kSilenceReprobeSeconds)
        return {};
    // A sleeping source is silent by right; its stream is called away as the list says so.
    const auto info = m_registry.device(m_device);
    if (!info || info->suspended)
        return {};
    m_probedStretch = stretch;
    m_probedAtSeconds = silentSeconds;
    m_silenceProbes.fetch_add(1, std::memory_order_relaxed);
    log::info("Audio input: \"{}\" has handed on only digital silence for {:.1f} s; listening to "
              "a fresh capture of it",
              info->name.toStdString(), silentSeconds);
    Opening opening;
    opening.device = m_device;
    opening.rate = rate;
    opening.blockFrames = m_blockFrames;
    opening.epoch = m_epoch;
    opening.probe = true;
    opening.name = info->name.toStdString();
    return openVerdict(opening);
}

void AudioInputUnit::letGoOfProbe() {
    if (m_probeStream || m_probeListener)
        m_letGo.push_back({std::move(m_probeListener), std::move(m_probeStream)});
}

void AudioInputUnit::endProbe() {
    {
        std::lock_guard lock(m_stateMutex);
        letGoOfProbe();
    }
    endLetGo();
}

void AudioInputUnit::endLetGo() {
    std::vector<LetGo> ending;
    {
        std::lock_guard lock(m_stateMutex);
        ending.swap(m_letGo);
    }
    for (LetGo& gone : ending) {
        if (gone.stream)
            gone.stream->stop();
        gone.stream.reset();
        gone.listener.reset();
    }
}

// ---- the outage ------------------------------------------------------------------------------

// The path lock held, the state lock not: the stream is stopped and its engine thread ends
// without the state lock, and only then does the unit say that the device is away.
void AudioInputUnit::callAway(const QString& reason, bool afterSilence) {
    {
        std::lock_guard lock(m_stateMutex);
        if (m_away)
            return;
        ++m_epoch;
        if (!afterSilence)
            letGoOfProbe();
    }
    endLetGo();
    // The stream stays the unit's until its engine thread has handed on the last frames (a
    // render reads it); nobody else changes it while the path lock is held.
    if (m_stream) {
        m_stream->stop();
        stopEngineThread();
    }
    bool pace = false;
    {
        std::lock_guard lock(m_stateMutex);
        pace = awayLocked(reason, afterSilence);
    }
    endLetGo();
    if (pace)
        startOutagePacing();
}

// State lock, the stream stopped: the outage begins. Answers whether its pacing is to start.
bool AudioInputUnit::awayLocked(const QString& reason, bool afterSilence) {
    const std::uint32_t failed = m_device;
    m_reportedDevice = failed;
    const auto info = m_registry.device(failed);
    const QString name = info                     ? info->name
                         : m_deviceName.isEmpty() ? QStringLiteral("unplugged device")
                                                  : m_deviceName;
    m_failureReason = QStringLiteral("\"%1\": %2").arg(name, reason);
    // Failing again before it has stayed healthy goes on with the back-off of the failure
    // before; for the user it is an outage as any other, logged and told.
    const bool relapse = m_outage.fail(m_clock.nowNanoseconds());
    if (!relapse)
        log::warn("Audio input device {} ({}) failed: {}; nothing is measured of it until it is "
                  "back",
                  failed, name.toStdString(), reason.toStdString());
    else
        log::warn("Audio input device {} ({}) failed again: {}; nothing is measured of it until "
                  "it is back; {} failures, each soon after it came back: it is tried less often",
                  failed, name.toStdString(), reason.toStdString(), m_outage.failures());
    if (m_stream || m_streamListener)
        m_letGo.push_back({std::move(m_streamListener), std::move(m_stream)});
    // The live time line ended with the last frame the stream handed over (a stall is noticed
    // seconds later): the outage's silence begins there.
    const std::optional<std::int64_t> lastFrame =
        m_streamFrames > 0 ? m_arrivals.timeOf(double(m_framesArrived - m_streamOrigin))
                           : std::nullopt;
    const std::int64_t now = m_clock.nowNanoseconds();
    m_outageStart = lastFrame ? std::clamp(*lastFrame, now - 60'000'000'000, now) : now;
    m_outageFrames = 0;
    // A dead stream's silence went downstream unflagged: the outage is dated from where it began
    // (no engine thread runs now to change the counts).
    OutageStart start{m_outageStart, double(m_framesArrived)};
    const double rate = m_sampleRate.load();
    if (afterSilence && rate > 0.0) {
        const std::uint64_t run = std::min(m_silentRun, m_blocksDelivered);
        start.sampleTime = double(m_blocksDelivered - run) * m_blockFrames;
        const double seconds = (double(m_framesArrived) - start.sampleTime) / rate;
        start.nanoseconds = m_outageStart - std::int64_t(seconds * 1e9);
        log::warn("Audio input: the outage of device {} is dated from where its silence began, "
                  "{:.1f} s before it was called away; that silence was measured unflagged",
                  failed, seconds);
    }
    m_lastOutage = start;
    m_away = true;
    paceWatchdog();
    m_trying.store(true, std::memory_order_release);
    m_outage.scheduleRetry(!relapse, m_clock.nowNanoseconds());
    tell({News::Kind::Failure, failed, reason});
    tellNotice(OutageNotice::Kind::Away, failed, name, reason);
    const bool pace = m_wantRunning && m_initialized && m_enableInput;
    if (pace)
        m_running = true;
    if (afterSilence && m_probeStream) {
        // The fresh stream that heard the device is its first try.
        letGoOfTry();
        m_tryStream = std::move(m_probeStream);
        m_tryListener = std::move(m_probeListener);
        m_tryDevice = failed;
    }
    return pace;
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
        m_pacer = std::make_unique<PacedThread>("outage pacer", RealtimeScheduling::Tier::Engine,
                                                m_clock);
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

AudioInputUnit::Verdict AudioInputUnit::tryAgain() {
    const std::uint32_t id = m_registry.deviceForUID(m_deviceUid);
    const auto info = m_registry.device(id);
    if (!info || !info->hasInputs())
        return {}; // tried once the list shows it again
    if (info->suspended)
        return {}; // tried once the list shows it awake
    const bool told = m_outage.startTry(m_clock.nowNanoseconds());
    if (told)
        log::info("Audio input: trying \"{}\" again (try {} since it went away)",
                  info->name.toStdString(), m_outage.retries());
    Opening opening;
    opening.device = id;
    opening.setRate = id != m_device;
    opening.rate = m_sampleRate.load();
    opening.blockFrames = m_blockFrames;
    opening.epoch = m_epoch;
    opening.quiet = !told;
    opening.name = info->name.toStdString();
    return openVerdict(opening);
}

void AudioInputUnit::letGoOfTry() {
    if (m_tryStream || m_tryListener)
        m_letGo.push_back({std::move(m_tryListener), std::move(m_tryStream)});
}

void AudioInputUnit::endTry() {
    {
        std::lock_guard lock(m_stateMutex);
        letGoOfTry();
    }
    endLetGo();
}

AudioInputUnit::Verdict AudioInputUnit::checkTry() {
    const std::int64_t now = m_clock.nowNanoseconds();
    if (m_tryStream) {
        if (m_tryListener->delivered()) {
            if (tryKeepsLayout() || onMainThread()) {
                Verdict verdict;
                verdict.kind = Verdict::Kind::ComeBack;
                return verdict;
            }
            if (!m_comeBackQueued && m_context) {
                // Another layout reconfigures the engine: the main thread's to do. The outage
                // goes on meanwhile.
                m_comeBackQueued = true;
                postToMainThread(m_context.get(), [this] { comeBackOnMain(); });
            }
            return {};
        }
        if (m_tryStream->failed()) {
            // A device awake again is back: a fresh stream now, not when the back-off says.
            if (m_tryStream->failureReason() == AudioInputStream::kResumed)
                m_outage.tryAtOnce(now);
            if (m_outage.tryTold())
                log::info("Audio input: \"{}\" is not back yet: {}", m_deviceName.toStdString(),
                          m_tryStream->failureReason());
            letGoOfTry();
        } else if (m_outage.due(now)) {
            letGoOfTry(); // silent all along: a fresh stream below (once this one has ended)
        }
    }
    if (!m_tryStream && m_outage.due(now))
        return tryAgain();
    return {};
}

bool AudioInputUnit::tryKeepsLayout() const {
    return m_tryStream && m_tryStream->channels() == m_streamChannels &&
           m_tryStream->sampleRate() == m_sampleRate.load();
}

void AudioInputUnit::comeBackOnMain() {
    {
        const std::lock_guard path(m_pathMutex);
        bool back = false;
        {
            std::lock_guard lock(m_stateMutex);
            m_comeBackQueued = false;
            back = m_away && m_tryStream && m_tryListener && m_tryListener->delivered();
        }
        if (back)
            comeBack();
    }
    flushNews();
}

// The path lock held, the state lock not: the outage's pacing ends and the try's stream gets its
// engine thread and ring without the state lock; the unit says the device is back only once the
// stream is its own. Another layout is a reconfiguration, the main thread's own work.
void AudioInputUnit::comeBack() {
    stopOutagePacing();
    bool sameLayout = false;
    {
        std::lock_guard lock(m_stateMutex);
        ++m_epoch;
        sameLayout = tryKeepsLayout();
        if (!sameLayout) {
            backLocked(true);
            return;
        }
        takeTryLocked();
    }
    startEngineThread();
    std::lock_guard lock(m_stateMutex);
    askDeliveryFrames();
    m_trying.store(false, std::memory_order_release);
    m_streamListener->take();
    backLocked(false);
}

// State lock: the try's stream becomes the unit's: its first delivery makes up the outage's rest
// to the wall clock, so the time line loses nothing across the outage.
void AudioInputUnit::takeTryLocked() {
    const std::uint32_t id = m_tryDevice;
    const auto info = m_registry.device(id);
    m_stream = std::move(m_tryStream);
    m_streamListener = std::move(m_tryListener);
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
    m_feed.resetOverflows();
    m_lostFrames.store(0, std::memory_order_relaxed);
    m_padOnDelivery = true;
    m_streamFrames = 0;
    m_silentRun = 0;
    m_silentBlocks.store(0, std::memory_order_relaxed);
    m_arrivals.reset(m_stream->sampleRate());
    armStallWatch(info ? info->latencySeconds : 0.0);
    m_decoupled = m_stream->deliversOnServerThread();
}

// State lock: the device is back, measured through the try's stream already taken, or (another
// layout or rate) through a reconfiguration, as for any change of the device.
void AudioInputUnit::backLocked(bool switching) {
    const std::uint32_t id = m_tryDevice;
    const auto info = m_registry.device(id);
    const QString name = info ? info->name : m_deviceName;
    m_away = false;
    paceWatchdog();
    m_reportedDevice = 0;
    m_outage.cameBack(m_clock.nowNanoseconds());
    log::info("Audio input: \"{}\" is back; measuring it again{}", name.toStdString(),
              m_outage.failures() > 1 ? " (it failed " + std::to_string(m_outage.failures()) +
                                            " times, each soon after it came back)"
                                      : std::string());
    if (switching) {
        endTry();
        m_trying.store(false, std::memory_order_release);
        switchDevice(id); // a refusal here calls it away again
        tellPropertyChanged(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0);
    }
    tell({News::Kind::Rejoin, m_device.load(), {}});
    // What is true now: it is measured again (unless the switch was refused on the spot). A
    // relapse is told as news of its own.
    if (!m_away)
        tellNotice(OutageNotice::Kind::Back, m_device.load(), name, {});
}

// ---- the device list -------------------------------------------------------------------------

// The registry tells on the main thread: a reconfiguration it brings is done in order, while a
// device it calls away is let go of as the watch does, the state lock let go first.
void AudioInputUnit::onDeviceListChanged() {
    {
        const std::lock_guard path(m_pathMutex);
        std::optional<QString> away;
        {
            std::lock_guard lock(m_stateMutex);
            away = deviceListChanged();
        }
        endLetGo();
        if (away)
            callAway(*away);
    }
    flushNews();
}

std::optional<QString> AudioInputUnit::deviceListChanged() {
    if (m_away) {
        const auto listed = m_registry.device(m_registry.deviceForUID(m_deviceUid));
        if (listed && listed->suspended) {
            letGoOfTry(); // what a sleeping device's stream hands on is not its audio
            return std::nullopt;
        }
        // Listed (again), or awake again: try it now rather than when the back-off says (which
        // goes on growing for a device that keeps failing soon after it comes back).
        if (!m_tryStream && listed) {
            m_outage.tryAtOnce(m_clock.nowNanoseconds());
            scheduleCheck();
        }
        return std::nullopt;
    }
    const auto info = m_registry.device(m_device);
    // Whatever a sleeping device's stream hands on now is no audio of the device.
    if (info && info->suspended && m_stream && (m_wantRunning || m_initialized))
        return QString::fromUtf8(kSuspended);
    if (!info) {
        // Called away, the device is away: nothing to rejoin.
        if (m_wantRunning || m_initialized)
            return QStringLiteral("the device is gone");
        m_device = m_registry.defaultInputDevice();
        const auto fallback = m_registry.device(m_device);
        m_deviceUid = fallback ? fallback->uid : QString();
        m_deviceName = fallback ? fallback->name : QString();
        rejoin();
        return std::nullopt;
    }
    const std::uint32_t channels = std::min(info->inputChannels, kMaxClientChannels);
    if (channels != m_knownDeviceChannels) {
        m_knownDeviceChannels = channels;
        restart();
        tellPropertyChanged(kAudioDevicePropertyStreamConfiguration, kAudioUnitScope_Input, 1);
    }
    rejoin();
    return std::nullopt;
}

void AudioInputUnit::awaitDevice(const QString& uid) {
    {
        const std::lock_guard path(m_pathMutex);
        std::lock_guard lock(m_stateMutex);
        m_rejoinUid = uid;
        rejoin();
    }
    flushNews();
}

// A restored device that was not listed yet when the unit started: the unit moves to it once
// it is, from whichever device stood in (a sound server's default input as well as the virtual
// one); the user's own choice meanwhile ends the wait. (A device that fails later is away, not
// waited for here.)
void AudioInputUnit::rejoin() {
    if (m_away || m_rejoinUid.isEmpty())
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
    tellPropertyChanged(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0);
    tell({News::Kind::Rejoin, id, {}});
}

// ---- what the user hears ---------------------------------------------------------------------

void AudioInputUnit::tellNotice(OutageNotice::Kind kind, std::uint32_t device, const QString& name,
                                const QString& reason) {
    News news{News::Kind::Notice, device, {}};
    news.notice = {kind, device, name, reason, m_outage.failures()};
    tell(std::move(news));
}

std::optional<AudioInputUnit::OutageStart> AudioInputUnit::outageStart() const {
    std::lock_guard lock(m_stateMutex);
    return m_lastOutage;
}

} // namespace koru::platform
