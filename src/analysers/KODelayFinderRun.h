#pragma once

#include "engine/LoopTiming.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class KODelayFinder;
class KODelayFinderData;
class ZOInputClient;

// One delay measurement of a real-time transfer measurement, from start to result: a
// KODelayFinder registered with the engine records a frame pair on the audio thread; the
// collector thread, in its collection step, computes the impulse response once the pair is
// complete (never the audio thread) and drops the finder; the result reaches the owner on the
// main thread, and the owner's answer is posted as the "delay finder finished" notification.
//
// The loop between the channels must hold still for the whole measurement: what can re-time it
// (a generator's channel set again to its output's timing, a stream's timing moved) is read at
// the start and again when the result arrives, and a result of a loop that moved, or of a
// finder sent to other channels while it recorded, is marked unsteady with what moved, which
// refuses it.
//
// Threads: start, setChannels and the destructor on the main thread; collect on the collector
// thread; status and isRunning from either. The run's own mutex is taken after the owner's lock
// and never held while calling out.
class KODelayFinderRun {
public:
    static constexpr const char* kWaitingStatus = "Waiting for Signal";
    static constexpr const char* kRecordingStatus = "Recording";
    static constexpr const char* kNotificationFormat = "%1: %2";
    static constexpr const char* kComputedDelayLog = "computed delay: {} smp";

    // Adds a finder to the engine (the finder takes itself out when it goes).
    using Registrar = std::function<void(ZOInputClient*)>;
    // Main thread: the owner takes the result (names it, keeps it, applies its delay) and
    // answers the notification's text; an empty text posts nothing.
    using Finished = std::function<QString(const std::shared_ptr<KODelayFinderData>&)>;
    using Notifier = std::function<void(const QString& text)>;
    // Main thread: status() has changed since the last call (or since the start).
    using StatusChanged = std::function<void()>;
    // Main thread: what can re-time the loop through these channels, read now.
    using LoopReader =
        std::function<koru::LoopTiming(std::uint32_t sourceChannel, std::uint32_t responseChannel)>;

    // Results are delivered through `context` and dropped once it is gone. Without a registrar
    // the finder goes to the audio device the program's start installed; without a notifier the
    // text goes to the program's notification centre. Without a loop reader nothing re-times
    // the loop.
    KODelayFinderRun(QObject* context, Finished finished, Registrar registrar = {},
                     Notifier notifier = {}, StatusChanged statusChanged = {},
                     LoopReader loopReader = {});
    ~KODelayFinderRun();
    KODelayFinderRun(const KODelayFinderRun&) = delete;
    KODelayFinderRun& operator=(const KODelayFinderRun&) = delete;

    // A new finder on these channels; false (and nothing changes) while one runs.
    bool start(std::uint32_t sourceChannel, std::uint32_t responseChannel);
    // A running finder follows a channel change; one that has begun recording makes an
    // unsteady result then.
    void setChannels(std::uint32_t sourceChannel, std::uint32_t responseChannel);
    bool isRunning() const;
    // kWaitingStatus, kRecordingStatus, or "" when no finder waits or records.
    QString status() const;
    // Collector thread: true when a complete frame pair was turned into a result just now.
    // A finder that went from waiting to recording (or back) since the last pass is announced
    // through statusChanged: the audio thread only writes its state, so it is noticed here.
    bool collect();

    // "<title>: <delay>", the notification text of a finished measurement.
    static QString notificationText(const QString& title, const QString& delayText);
    // A delay in samples, as time and as distance too: "480 smp / 10.0 msec / 3.43 m" at
    // 48 kHz. The distance is in feet when the user chose feet, else in meter.
    static QString delayReadout(std::int64_t samples);

private:
    QPointer<QObject> mContext;
    Finished mFinished;
    Registrar mRegistrar;
    Notifier mNotifier;
    StatusChanged mStatusChanged;
    LoopReader mLoopReader;
    mutable std::mutex mMutex; // guards the members below
    std::unique_ptr<KODelayFinder> mFinder;
    // The finder's state as the last collection saw it.
    std::uint32_t mSeenState = 0;
    // The loop as the running finder started on it, and what moved since that only the run
    // sees (its channels).
    koru::LoopTiming mStartTiming;
    std::uint32_t mMoves = 0;
};
