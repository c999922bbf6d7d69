#pragma once

#include "platform/audio/AudioInputStream.h"
#include "platform/audio/AudioTypes.h"
#include "platform/audio/AudioUnitInstance.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/audio/DeviceWatchThread.h"
#include "platform/audio/InputEngineFeed.h"
#include "platform/audio/InputOutagePolicy.h"
#include "platform/audio/MonotonicClock.h"
#include "platform/audio/PacedThread.h"
#include "platform/audio/ProcessHoldWatch.h"
#include "platform/audio/RealtimeScheduling.h"
#include "platform/audio/StreamClock.h"

#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QObject;

namespace koru::platform {

// The hardware input unit: captures one device and hands its input callback blocks of exactly
// the buffer frame size ('fsiz', 1024 unless set), whatever period the device grants.
//
// Properties: current device (2000, global), channel map (2002, input or output scope,
// element 1), EnableIO (2003), input callback (2005, global), stream format (8: device side on
// the input scope of element 1, read-only; client side on the output scope of element 1,
// Float32 packed, non-interleaved beyond one channel, at the device's rate), 'fsiz' and 'nsrt'
// (global). Listeners hear 2000 on a device switch, 'nsrt' on a rate change and 'slay' when the
// device's channel count changes.
//
// Configuration belongs to the main thread; the device check and the tries run on the unit's own
// "Device watch" thread, and the main thread only hears their news. The input callback and
// render() run on the unit's own engine thread for a sound server's stream (its callback only
// copies the frames into a lock-free ring and wakes that thread, so a long engine pass never holds
// up the server), on the device's thread for our own devices, and on the unit's pacing thread while
// the device is away.
//
// The device the user chose stays theirs. A device that cannot be opened or started (busy, a
// refused rate or channel count), that fails while in use (a read error, a pace no device keeps,
// deliveries that stopped) or that leaves the list is reported once through the failure handler,
// and the unit calls it away: it measures nothing meanwhile, yet keeps the time line going with
// blocks of silence at the device's rate, each flagged kKoruRenderAction_InputAway, so that
// nothing downstream reads a stand-in as that device and a recording loses no time. While the
// device is listed it is tried again with back-off (1 s growing to 30 s); a try keeps its stream
// open until the next one and ends the outage as soon as that stream delivers: the outage's
// silence is then made up to the wall clock, the rejoin handler hears of it, and the log says
// the device is back. Only a user's own choice of another device ends the wait otherwise.
//
// A device that fails again before it has stayed healthy for kHealthyNanoseconds goes on with
// the back-off of the failure before instead of starting it over, and its tries are logged ever
// more rarely. Each failure and each return is still logged and told, through the failure and
// rejoin handlers and to the user through the notice handler: the back-off merges tries, never
// what the user is told of the device.
//
// Frames of a running stream that never reach the engine (a hole in what the server sent, a
// ring the engine fell behind) and what a stalled server hands over for the time it stood
// still are handed on the same way: flagged silence of their length, in their place, so that
// the blocks after them keep their stamps on the stream's clock. When this process stood still
// instead and the server ran on (ProcessHoldWatch tells), what the server kept is the device's
// audio of that time: it is handed on late, in its place, and only what the server could not
// keep is a gap.
//
// A stream can also die without a word: PipeWire's PulseAudio service leaves a capture that
// lived through a suspend of its sink handing on digital silence for good, while it lists the
// source running. A stream that hands on nothing but exact zeros for seconds is checked with a
// fresh stream beside it; when that one hears signal, the old one is called away as any failed
// stream (the silence it handed on is gone downstream unflagged: the outage's start reported
// by outageStart() goes back to where it began), and the fresh stream ends the outage.
class AudioInputUnit final : public AudioUnitInstance,
                             private AudioInputStream::Sink,
                             private InputEngineFeed::Target {
public:
    static constexpr std::uint32_t kDefaultBlockFrames = 1024;
    static constexpr std::uint32_t kMinBlockFrames = 64;
    static constexpr std::uint32_t kMaxBlockFrames = 8192;
    static constexpr std::uint32_t kMaxClientChannels = 256;
    // The device check's pace: quick while the device is away, so a try that delivers ends the
    // outage at once; slow while it streams, where a stall is only called after
    // StreamStallWatch::kStallSeconds and a digital silence after kSilenceProbeSeconds.
    static constexpr int kWatchdogIntervalMs = 100;
    static constexpr int kSteadyWatchdogIntervalMs = 1000;

    static constexpr std::int64_t kFirstRetryNanoseconds =
        InputOutagePolicy::kFirstRetryNanoseconds;
    static constexpr std::int64_t kLastRetryNanoseconds = InputOutagePolicy::kLastRetryNanoseconds;
    // A return that lasts this long ends the back-off for good: the next failure starts it over.
    static constexpr std::int64_t kHealthyNanoseconds = InputOutagePolicy::kHealthyNanoseconds;
    // Blocks of silence an outage's pacing makes up at most in one go (a catch-up after a
    // stall): the rest follows on the next period.
    static constexpr std::uint32_t kMaxCatchUpBlocks = 32;
    static constexpr const char* kSuspended = "its sound server put it to sleep (suspended)";
    // Exact digital silence this long, with the source listed awake, has a fresh stream opened
    // beside the stream to tell a dead stream from a quiet room; again at most once per
    // kSilenceReprobeSeconds of the same silence. The fresh stream is listened to that long.
    static constexpr double kSilenceProbeSeconds = 3.0;
    static constexpr double kSilenceReprobeSeconds = 30.0;
    static constexpr std::int64_t kProbeListenNanoseconds = 2'000'000'000;
    static constexpr const char* kDeadSilence =
        "its stream delivered only digital silence while a fresh capture heard signal";
    static constexpr const char* kEndedWhileListed =
        "the sound server ended the stream; the device is still listed";
    // A grouped wake-up of the engine thread covers at most this much audio unless the owner
    // allows more (setGroupedWakeSeconds), and at most an eighth of its ring.
    static constexpr double kGroupedWakeSeconds = 0.05;

    // Main thread: the device and why it failed, as the unit calls it away.
    using FailureHandler = std::function<void(std::uint32_t deviceID, const QString& reason)>;
    // Main thread: the user's device is back (under this ID) and measured again.
    using RejoinHandler = std::function<void(std::uint32_t deviceID)>;
    // What the user is told of each outage: its start, and its end as soon as the device is
    // measured again.
    struct OutageNotice {
        enum class Kind { Away, Back } kind = Kind::Away;
        std::uint32_t device = 0;
        QString name;     // the device's, as the user knows it
        QString reason;   // Away only
        int failures = 0; // failures in a row, each soon after the device came back (1 at first)
    };
    using NoticeHandler = std::function<void(const OutageNotice& notice)>;

    // On the devices of `registry`, which outlives the unit.
    explicit AudioInputUnit(DeviceRegistry& registry,
                            MonotonicClock& clock = MonotonicClock::system());
    ~AudioInputUnit() override;

    OSStatus getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                             std::uint32_t* size, bool* writable) override;
    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                         void* data, std::uint32_t* size) override;
    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                         const void* data, std::uint32_t size) override;
    OSStatus initialize() override;
    OSStatus uninitialize() override;
    OSStatus start() override;
    OSStatus stop() override;
    // Only valid inside the input callback: copies the current block through the channel map.
    OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time,
                    std::uint32_t bus, std::uint32_t frames, AudioBufferList* data) override;

    // One pass of the device check: a device that did not start, a failed or dead stream or a
    // vanished device is called away; a device away is tried again when its time comes, and a
    // try that delivers ends the outage; a silent stream is checked; new overflows are logged.
    // The watch thread runs it (watchOnItsOwnThread()); tests may call it directly, one pass at
    // a time with the watch's. Called on the main thread, it tells its news before it returns.
    void checkDevice();
    // From now on the device check runs on the unit's own thread, at the interval below while
    // the unit is meant to run and at once when there is news to act on. Without it nothing
    // checks by itself (tests drive checkDevice()), but for a refused start, which queues a check
    // on the main loop.
    void watchOnItsOwnThread();
    // The device check's current interval in milliseconds; 0 while it does not run.
    int watchdogInterval() const;
    // Passes of the device check so far.
    std::uint64_t watchPasses() const { return m_watchPasses.load(std::memory_order_relaxed); }
    // Fresh streams opened beside a silent one so far.
    std::uint64_t silenceProbes() const { return m_silenceProbes.load(std::memory_order_relaxed); }
    // Main thread, before the unit runs: the handlers are called on the main thread only.
    void setFailureHandler(FailureHandler handler) { m_failureHandler = std::move(handler); }
    void setRejoinHandler(RejoinHandler handler) { m_rejoinHandler = std::move(handler); }
    void setNoticeHandler(NoticeHandler handler) { m_noticeHandler = std::move(handler); }
    // Main thread: the device to move to once it is listed (a restored device that is not there
    // yet); moves now when it is. An empty UID forgets it.
    void awaitDevice(const QString& uid);
    // The device the user chose: the one the unit waits for, else the current one.
    QString userDeviceUID() const;
    // The UID of the device the unit captures (or, while it is away, waits to capture again):
    // its stable identity, kept when it comes back under another id.
    QString currentDeviceUID() const;
    // The UID of a device the unit waits for: the user's device while it is away, or a restored
    // one not listed yet; empty otherwise.
    QString awaitedDeviceUID() const;
    // The user's device is away: the unit hands on flagged silence, never audio of another.
    bool isAway() const;
    // Tries of the away device so far (a failure soon after it came back goes on counting).
    int retries() const;
    // Where the last outage began: on the unit's clock, and on the time line handed on. For a
    // stream found dead after digital silence, where that silence began (it was handed on
    // unflagged); otherwise the last frame the stream handed over.
    struct OutageStart {
        std::int64_t nanoseconds = 0;
        double sampleTime = 0.0;
    };
    std::optional<OutageStart> outageStart() const;

    std::uint32_t currentDevice() const { return m_device.load(); }
    // The current device's title, also once it has left the list (while its failure is told).
    QString currentDeviceName() const;
    bool isInitialized() const;
    // Running: capturing, or keeping the time line while the device is away.
    bool isRunning() const;
    std::uint32_t devicePeriodFrames() const; // what the device granted; 0 while stopped
    std::uint64_t overflows() const;          // of the current stream
    // Frames of the current stream that never reached the engine (a hole in the server's data,
    // a ring the engine fell behind), each handed on as flagged silence in its place.
    std::uint64_t lostFrames() const { return m_lostFrames.load(std::memory_order_relaxed); }
    // Frames a server's stream handed over late, after it had stalled, marked as a gap in their
    // place since they are not the device's audio of that time.
    std::uint64_t stalledFrames() const { return m_stalledFrames.load(std::memory_order_relaxed); }
    // Frames a server's stream kept while this process itself stood still (stopped, in a
    // debugger, starved) and handed over late: the device's audio of that time, handed on in its
    // place. What the server could not keep is counted with lostFrames().
    std::uint64_t keptFrames() const { return m_keptFrames.load(std::memory_order_relaxed); }
    // Times the stream's timing was found moved (its server's, or a stall) and learnt afresh.
    std::uint64_t timingRestarts() const { return m_arrivals.reanchors(); }
    // Times a sound server's thread had to wake the engine thread, over the unit's life.
    std::uint64_t engineWakeUps() const { return m_feed.wakeUps(); }
    // Times a sound server's thread rang for the engine thread, asleep or not (and the stop's).
    std::uint32_t engineRings() const { return m_feed.rings(); }
    // Times the engine thread paused in a long run of work (a backlog) so as not to run past
    // the real-time limit, over the unit's life.
    std::uint64_t enginePauses() const { return m_feed.pauses(); }
    // Frames a sound server handed over that the engine thread has not handed on yet.
    std::uint64_t framesQueuedForEngine() const { return m_feed.queuedFrames(); }
    // Any thread. Whether a sound server's stream may wake the engine thread once every few
    // blocks (kGroupedWakeSeconds of them) rather than at every block: the owner allows it while
    // none of its clients needs each block at once. Every block is handed on all the same, in
    // order and in its place; only when the engine thread runs changes. Off until allowed.
    void setGroupedWakes(bool allowed);
    // Any thread. How much audio a grouped wake-up may cover, kGroupedWakeSeconds unless set:
    // an owner whose clients only draw their results may let the engine sleep as long as a
    // redraw. Takes effect at once, for the stream that runs and the next.
    void setGroupedWakeSeconds(double seconds);
    double groupedWakeSeconds() const { return m_feed.groupSeconds(); }
    // The frames a delivery of the stream brings as its sound server granted them (0 where
    // none grants): a group of blocks while wakes are grouped, one block otherwise.
    std::uint32_t grantedDeliveryFrames() const;
    bool groupedWakes() const { return m_feed.groupedWakes(); }
    // Blocks a grouped wake-up covers for the last stream of a sound server (1 before the first).
    std::uint32_t blocksPerGroupedWake() const { return m_feed.blocksPerGroupedWake(); }
    // The last failure, naming the device and the cause; empty while none happened.
    std::string failureReason() const override;

    // Main thread, before the unit runs: where the engine thread asks for real time (the
    // system's unless given).
    void setRealtimeScheduling(RealtimeScheduling& scheduling) { m_scheduling = &scheduling; }
    // Main thread, before the unit runs: what tells a stall of this process from its server's
    // (the process-wide watch on the system's clock unless given; none on another clock, where
    // every stall is the server's).
    void setHoldWatch(ProcessHoldWatch* watch) { m_holdWatch = watch; }

private:
    static bool onMainThread();
    // A stream the unit listens to before it takes it (a try, or a fresh stream beside a silent
    // one): it only notes that frames came and whether any was not zero; once taken, it hands
    // the frames on to the unit. Its stream's audio thread; no allocation, no lock.
    class Listener final : public AudioInputStream::Sink {
    public:
        explicit Listener(AudioInputUnit& unit) : m_unit(unit) {}
        void deliver(const float* const* channels, std::uint32_t channelCount,
                     std::uint32_t frames) noexcept override;
        void lost(std::uint32_t frames) noexcept override;
        bool delivered() const { return m_delivered.load(std::memory_order_acquire); }
        bool heard() const { return m_heard.load(std::memory_order_acquire); }
        void take() { m_taken.store(true, std::memory_order_release); }

    private:
        AudioInputUnit& m_unit;
        std::atomic<bool> m_taken{false};
        std::atomic<bool> m_delivered{false};
        std::atomic<bool> m_heard{false};
    };
    // What the watch tells the main thread, in order.
    struct News {
        enum class Kind { Failure, Rejoin, PropertyChanged, Notice } kind;
        std::uint32_t device = 0;
        QString reason;
        AudioUnitPropertyID property = 0;
        AudioUnitScope scope = 0;
        AudioUnitElement element = 0;
        OutageNotice notice = {};
    };
    // A stream to open outside the state lock, for a try or beside a silent stream.
    struct Opening {
        std::uint32_t device = 0;
        bool setRate = false; // the engine's rate on the device first
        double rate = 0.0;
        std::uint32_t blockFrames = 0;
        std::uint64_t epoch = 0;
        bool probe = false;
        bool quiet = false; // a refusal is not logged (a repeat the log has summarised)
        std::string name;
    };
    // What a look at the state under its lock found to do once the lock is let go.
    struct Verdict {
        enum class Kind { None, Open, CallAway, ComeBack } kind = Kind::None;
        Opening opening;           // Open: a try, or a fresh stream beside a silent one
        QString reason;            // CallAway
        bool afterSilence = false; // CallAway: a dead stream found by its silence
    };
    static Verdict callAwayVerdict(QString reason, bool afterSilence = false);
    static Verdict openVerdict(std::optional<Opening> opening);
    // A stream the unit has let go of (a try, a fresh stream, a stream called away), ended once
    // the state lock is let go. The listener outlives its stream.
    struct LetGo {
        std::unique_ptr<Listener> listener;
        std::unique_ptr<AudioInputStream> stream;
    };

    // The audio path (AudioInputUnit.cpp).
    void deliver(const float* const* channels, std::uint32_t channelCount,
                 std::uint32_t frames) noexcept override;
    void lost(std::uint32_t frames) noexcept override;
    std::uint64_t room() const noexcept override;
    // The server's thread, per hand-over: its place on the stream's clock, or, while a backlog
    // kept through a stall of this process is worked off, how far behind the clock it still is.
    // Returns frames the server could not keep, to stand as a gap before the hand-over.
    std::uint64_t noteHandOver(std::int64_t now, std::uint32_t frames) noexcept;
    void fireBlock() noexcept;
    void fillSilence(std::uint32_t frames) noexcept; // the outage's
    void fillGap(std::uint64_t frames) noexcept;     // flagged silence in place of lost frames
    // Hands frames on through the re-blocking: the engine thread, or the device's for our own.
    void consume(const float* const* channels, std::uint32_t channelCount,
                 std::uint32_t frames) noexcept;
    void padAfterOutage(std::uint32_t waiting) noexcept;
    void noteStall(std::int64_t now) noexcept;
    // Before a stream starts: how long it may hand nothing over before it counts as stalled.
    void armStallWatch(double latencySeconds);
    // Any time: a source's latency moves as streams come and go (an idle one lists its longest).
    void followLatency(double latencySeconds);
    // The engine feed's thread: the re-blocking it hands the ring's frames to.
    void framesFound(std::uint32_t waiting) noexcept override;
    void handOnFrames(const float* const* channels, std::uint32_t channelCount,
                      std::uint32_t frames) noexcept override;
    void handOnGap(std::uint64_t frames) noexcept override;
    std::uint32_t blockRoom() const noexcept override;
    void startEngineThread(); // the path lock held, not the state lock's business
    void askDeliveryFrames();
    void stopEngineThread();     // hands on what the ring holds first
    void noteSilence() noexcept; // per block handed on: the run of exact digital silence

    // Properties and the stream's life cycle (AudioInputUnitProperties.cpp).
    OSStatus getStreamFormat(AudioUnitScope scope, AudioUnitElement element, void* data,
                             std::uint32_t* size) const;
    OSStatus setStreamFormat(AudioUnitScope scope, AudioUnitElement element, const void* data,
                             std::uint32_t size);
    OSStatus setPropertyLocked(AudioUnitPropertyID id, AudioUnitScope scope,
                               AudioUnitElement element, const void* data, std::uint32_t size);
    OSStatus setCurrentDevice(std::uint32_t id);
    OSStatus setChannelMap(const void* data, std::uint32_t size);
    OSStatus getChannelMap(void* data, std::uint32_t* size) const;
    std::uint32_t channelMapLength() const;
    void resetChannelMap();
    AudioStreamBasicDescription deviceFormat() const;
    std::uint32_t deviceChannels() const;
    double deviceRate() const;
    OSStatus openAndStartStream();
    void closeStream();
    OSStatus switchDevice(std::uint32_t id); // keeps the initialised and wanted-running states
    OSStatus restart();                      // a stream at the new rate or layout, when wanted
    void onRateChanged(std::uint32_t id, double rate);

    // The outage and retry policy (AudioInputUnitOutage.cpp). The functions named "Locked", the
    // checks and the let-go ones run with the state lock held; callAway(), comeBack(), the
    // outage's pacing and endLetGo() with the path lock and without the state lock (they end or
    // start streams and threads); paceOutage() on the pacing thread.
    void deviceRefused(const QString& reason);
    void callAway(const QString& reason, bool afterSilence = false);
    bool awayLocked(const QString& reason, bool afterSilence); // true: the pacing is to start
    void startOutagePacing();
    void stopOutagePacing();
    void paceOutage() noexcept; // the pacing thread
    Verdict tryAgain();
    void letGoOfTry();
    void letGoOfProbe();
    // Ends the streams let go of; in order where the caller holds the state lock (the main
    // thread's configuration), else without it.
    void endLetGo();
    void endTry();   // let go of and ended at once
    void endProbe(); // likewise
    Verdict checkTry();
    Verdict checkSilence(std::int64_t now);
    Verdict checkLocked();
    void open(const Opening& opening); // without the state lock
    bool tryKeepsLayout() const;       // the try's stream has the unit's channels and rate
    void comeBack();
    void takeTryLocked();
    void backLocked(bool switching);
    void comeBackOnMain();
    void onDeviceListChanged();                 // takes the locks, then tells its news
    std::optional<QString> deviceListChanged(); // a reason to call the device away
    void rejoin();
    void paceWatchdog();
    void scheduleCheck();
    void logOverflows();
    void tell(News news);
    void tellPropertyChanged(AudioUnitPropertyID id, AudioUnitScope scope,
                             AudioUnitElement element);
    // Without the state lock: tells the news now on the main thread, else posts it there.
    void flushNews();
    void deliverNews();
    void endWatch(); // joins the watch thread and ends a fresh stream it listens to

    // Lock order: m_passMutex, then m_pathMutex, then m_stateMutex, then the registry's own and
    // the leaf locks of the watch thread (its wake-up) and the engine feed (its wake group). None
    // is held by any audio thread (the engine, pacing and server threads read what they need from
    // atomics or from state that changes only while they do not run), nor while a handler or a
    // property listener is called.
    //
    // What the interface asks takes the state lock alone, and the watch never holds it while a
    // stream opens, starts, stops or closes, while the engine or pacing thread is joined or
    // started, or while the ring is sized: it decides under the state lock, lets go of it, and
    // does that work under the path lock; streams it ends are moved out of the state first. A
    // stream the watch opens (a try, a fresh stream beside a silent one; a JACK server is waited
    // on) is opened without the path lock too, and taken only when nothing changed meanwhile
    // (m_epoch). The main thread's configuration (start, stop, a device switch, a property)
    // holds the path and state locks through its own stream work, in order: the watch waits
    // on it, and the main thread asks nothing meanwhile. It takes the path lock before the
    // state lock, so that while it waits for a teardown the watch has under way, whatever
    // another thread asks is still answered.
    std::mutex m_passMutex; // one device check at a time, the watch's or a direct call
    // Guards the audio path changing hands: which stream is the unit's (m_stream changes with
    // this and the state lock held), its engine thread and ring, the outage's pacing, and the
    // blocks they fill while none of them runs. Recursive: a configuration call runs the unit's
    // own start, stop and device switch.
    mutable std::recursive_mutex m_pathMutex;
    // Guards the configuration and the outage below, the news and the streams let go of.
    // Recursive, as the path lock.
    mutable std::recursive_mutex m_stateMutex;
    std::vector<LetGo> m_letGo; // state lock

    DeviceRegistry& m_registry;
    MonotonicClock& m_clock;
    RealtimeScheduling* m_scheduling = nullptr;
    DeviceRegistry::ListenerId m_listListener = 0;
    DeviceRegistry::ListenerId m_rateListener = 0;
    FailureHandler m_failureHandler;
    RejoinHandler m_rejoinHandler;
    NoticeHandler m_noticeHandler;

    // Main-thread configuration (state lock); the watch changes the device too when the user's
    // device comes back under another ID with the same layout.
    std::atomic<std::uint32_t> m_device{0}; // also read without the lock
    QString m_deviceUid;                    // of m_device, kept for when it has left the list
    QString m_deviceName;                   // likewise
    QString m_rejoinUid; // the user's device while a stand-in runs; empty otherwise
    std::uint32_t m_knownDeviceChannels = 0;
    bool m_enableInput = true;
    bool m_hasClientFormat = false;
    AudioStreamBasicDescription m_clientFormat{};
    AURenderCallbackStruct m_inputCallback{};
    bool m_initialized = false;
    bool m_wantRunning = false;         // started and not stopped since
    bool m_running = false;             // a stream runs (or input is disabled)
    std::uint32_t m_reportedDevice = 0; // its failure was reported; 0 once a stream runs again
    QString m_pendingFailure;           // a start that failed, for checkDevice
    QString m_failureReason;
    QString m_startError; // why openAndStartStream failed
    std::uint64_t m_loggedOverflows = 0;
    std::uint64_t m_loggedLostFrames = 0;
    std::uint64_t m_loggedStalledFrames = 0;
    std::uint64_t m_loggedKeptFrames = 0;
    bool m_checkQueued = false;
    std::unique_ptr<QObject> m_context; // queued checks and news die with the unit
    std::vector<News> m_news;           // state lock
    bool m_newsPosted = false;          // state lock
    // Bumped by every change of the stream or the outage: a stream opened without the lock is
    // only taken when nothing changed meanwhile.
    std::uint64_t m_epoch = 0;

    // The watch thread runs checkDevice(); its own leaf lock guards its wake-up alone.
    DeviceWatchThread m_watch{[this] { checkDevice(); }};
    std::atomic<std::uint64_t> m_watchPasses{0};

    // The outage (state lock). While away, m_device and m_deviceUid still name the user's
    // device; a try's stream waits in m_tryStream until it delivers.
    bool m_away = false;
    InputOutagePolicy m_outage; // the back-off, on m_clock
    std::uint32_t m_tryDevice = 0;
    std::unique_ptr<Listener> m_tryListener; // outlives m_tryStream
    std::unique_ptr<AudioInputStream> m_tryStream;
    bool m_comeBackQueued = false; // a come-back with another layout waits for the main thread
    std::unique_ptr<PacedThread> m_pacer;
    std::optional<OutageStart> m_lastOutage;
    void tellNotice(OutageNotice::Kind kind, std::uint32_t device, const QString& name,
                    const QString& reason);

    // A fresh stream beside a stream that hands on digital silence (state lock).
    std::unique_ptr<Listener> m_probeListener; // outlives m_probeStream
    std::unique_ptr<AudioInputStream> m_probeStream;
    std::int64_t m_probeSince = 0;     // on m_clock
    std::uint64_t m_probedStretch = 0; // the silence last probed
    double m_probedAtSeconds = 0.0;    // how long it had lasted then
    std::atomic<std::uint64_t> m_silenceProbes{0};

    // Read on the device thread; written only while no stream runs.
    std::uint32_t m_blockFrames = kDefaultBlockFrames;
    std::uint32_t m_clientChannels = 0;
    std::uint32_t m_streamChannels = 0;
    std::unique_ptr<Listener> m_streamListener; // a taken try's; outlives m_stream
    std::unique_ptr<AudioInputStream> m_stream;
    std::vector<float> m_blockStorage;
    std::vector<float*> m_block;
    std::uint32_t m_fill = 0;
    std::uint64_t m_blocksDelivered = 0;
    std::int64_t m_framesArrived = 0;
    StreamClock m_arrivals;          // when the stream hands over which frame
    bool m_blockAway = false;        // the block being filled holds made-up silence
    bool m_renderAway = false;       // the block being handed on does
    bool m_padOnDelivery = false;    // the first delivery after an outage makes up its rest
    std::int64_t m_outageStart = 0;  // when the outage's time line began, on m_clock
    std::int64_t m_outageFrames = 0; // frames of silence made up since
    // Blocks of the stream's own handed on in a row with every sample exactly zero (engine
    // thread), published for the watch, with a count of such stretches begun.
    std::uint64_t m_silentRun = 0;
    std::atomic<std::uint64_t> m_silentBlocks{0};
    std::atomic<std::uint64_t> m_silentStretches{0};

    // A server's stream hands its frames to the engine thread through the engine feed (its
    // ring and thread run while the stream does; m_decoupled says it is used).
    bool m_decoupled = false;
    std::atomic<std::uint64_t> m_lostFrames{0};

    // The stall watch of a server's stream (its thread; armed while no stream runs).
    static constexpr double kStallSeconds = 0.5; // on top of the latency the server lists
    std::atomic<std::int64_t> m_stallNanoseconds{0};
    std::int64_t m_lastDelivery = 0; // on m_clock; 0 before the first
    std::int64_t m_staleFrames = 0;  // still to come of a stall's catch-up
    std::atomic<std::uint64_t> m_stalledFrames{0};
    // A stall of this process's own, the server running on (see ProcessHoldWatch): what the
    // server kept meanwhile comes in a burst, late, and is the device's audio of that time. Until
    // the backlog is worked off the stream's clock is left as it stood (the hand-overs are late,
    // not the stream), the stream hands over no more than the ring has room for (the rest waits
    // with the server), and what the server could not keep is a marked gap where the kept frames
    // end. The server's thread, but for the flag the stream reads through room().
    static constexpr double kCaughtUpSeconds = 0.05;     // behind the clock by at most this: done
    static constexpr double kBacklogWindowSeconds = 0.1; // how long a backlog must shrink over
    ProcessHoldWatch* m_holdWatch = nullptr;
    bool m_catchingUp = false;
    std::int64_t m_backlogSince = 0; // on m_clock: the window the backlog is judged over
    double m_backlogBehind = 0.0;    // frames behind the clock as the window began
    std::atomic<bool> m_backPressure{false};
    std::atomic<std::uint64_t> m_keptFrames{0};
    // How far behind the clock the source's own hand-overs come (frames), the most over this
    // stretch and the one before it.
    static constexpr double kBehindSeconds = 10.0;
    double m_behindNow = 0.0;
    double m_behindBefore = 0.0;
    std::int64_t m_behindSince = 0; // on m_clock
    bool m_holdWatched = false;     // the hold watch beats for this unit's stream (path lock)
    std::array<const float*, kMaxClientChannels> m_freshViews{};
    std::int64_t m_streamFrames = 0; // the stream's own count of frames it handed over
    std::int64_t m_streamOrigin = 0; // where on the time line the stream's first frame is

    // A try's stream only says that it delivers; it hands frames on once it is the unit's.
    std::atomic<bool> m_trying{false};
    std::atomic<bool> m_tryDelivered{false};

    // Changeable while running (the input patch): a block read during an edit may mix both.
    std::array<std::atomic<std::int32_t>, kMaxClientChannels> m_channelMap{};
    std::atomic<double> m_sampleRate{0.0};

    // Started and stopped under the path lock; the wake group's settings from any thread.
    InputEngineFeed m_feed{*this, m_clock, m_lostFrames, kGroupedWakeSeconds};
};

} // namespace koru::platform
