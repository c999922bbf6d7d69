/*
 * Runs at most one KODelayFinder at a time and turns its finished response into a
 * KODelayFinderData. start reads the loop timing, creates the finder with its channels and hands
 * it to the registrar; collect, polled repeatedly, posts a notice when the finder's state changes
 * and, once it is Complete, takes it out under the mutex. It then builds the result with the facts
 * the verdict gives and posts the result and the finder to the main thread. There the finder is
 * destroyed, the loop timing is compared with the start's to record any re-timing, and the
 * finished callback's text, when it is not empty, goes to the notifier. mMutex guards the finder,
 * the start timing, the moves and the last seen state, which start, setChannels and collect share.
 */
#include "analysers/KODelayFinderRun.h"

#include "analysers/KODelayFinderData.h"
#include "engine/KODelayFinder.h"
#include "engine/KOFloatBuffer.h"
#include "framework/InstrumentAudioDevice.h"
#include "platform/desktop/MainThread.h"
#include "platform/log/Log.h"
#include "shell/KOGrowlNotificationCenter.h"
#include "utility/KODistanceFormatter.h"

#include <QMetaObject>
#include <QStringList>
#include <QVariant>

KODelayFinderRun::KODelayFinderRun(QObject* context, Finished finished, Registrar registrar,
                                   Notifier notifier, StatusChanged statusChanged,
                                   LoopReader loopReader)
    : mContext(context), mFinished(std::move(finished)), mRegistrar(std::move(registrar)),
      mNotifier(std::move(notifier)), mStatusChanged(std::move(statusChanged)),
      mLoopReader(std::move(loopReader)) {
    // Each callback left empty gets a default: a reader answering a default LoopTiming,
    // registration as an input client of the shared audio device, and a notification through the
    // shared notification center.
    if (!mLoopReader)
        mLoopReader = [](std::uint32_t, std::uint32_t) { return koru::LoopTiming{}; };
    if (!mRegistrar)
        mRegistrar = [](ZOInputClient* client) {
            koru::framework::InstrumentAudioDevice::shared().addInputClient(client);
        };
    if (!mNotifier)
        mNotifier = [](const QString& text) {
            KOGrowlNotificationCenter::sharedGrowlCenter().postDelayFinderFinishedNotification(
                text);
        };
}

KODelayFinderRun::~KODelayFinderRun() {
    // Moved out under the lock and destroyed only after the lock is released, so the finder's
    // destructor never runs while mMutex is held.
    std::unique_ptr<KODelayFinder> finder;
    {
        const std::lock_guard lock(mMutex);
        finder = std::move(mFinder);
    }
    // The finder's destructor takes it out of the engine.
}

bool KODelayFinderRun::start(std::uint32_t sourceChannel, std::uint32_t responseChannel) {
    // Read before the finder hears a buffer, so that nothing it records escapes the comparison.
    const koru::LoopTiming timing = mLoopReader(sourceChannel, responseChannel);
    const std::lock_guard lock(mMutex);
    if (mFinder != nullptr)
        return false;
    mStartTiming = timing;
    // Moves of an earlier run are cleared, and mSeenState starts at the new finder's state, so
    // collect reports only later changes.
    mMoves = 0;
    auto finder = std::make_unique<KODelayFinder>();
    finder->SetSourceChannel(sourceChannel);
    finder->SetResponseChannel(responseChannel);
    mRegistrar(finder.get());
    mSeenState = finder->GetState();
    mFinder = std::move(finder);
    return true;
}

void KODelayFinderRun::setChannels(std::uint32_t sourceChannel, std::uint32_t responseChannel) {
    const koru::LoopTiming timing = mLoopReader(sourceChannel, responseChannel);
    const std::lock_guard lock(mMutex);
    if (mFinder == nullptr)
        return;
    // The same channels again change nothing: neither the start timing nor the moves are touched.
    if (sourceChannel == mFinder->SourceChannel() && responseChannel == mFinder->ResponseChannel())
        return;
    // A finder still waiting has recorded nothing of the old loop: it measures the new one from
    // its start. One that records would join two loops in its frame pair.
    if (mFinder->GetState() == KODelayFinder::Waiting)
        mStartTiming = timing;
    else
        mMoves |= koru::LoopTiming::Channels;
    mFinder->SetSourceChannel(sourceChannel);
    mFinder->SetResponseChannel(responseChannel);
}

bool KODelayFinderRun::isRunning() const {
    const std::lock_guard lock(mMutex);
    return mFinder != nullptr;
}

QString KODelayFinderRun::status() const {
    const std::lock_guard lock(mMutex);
    if (mFinder == nullptr)
        return {};
    switch (mFinder->GetState()) {
    case KODelayFinder::Waiting:
        return QString::fromLatin1(kWaitingStatus);
    case KODelayFinder::Recording:
        return QString::fromLatin1(kRecordingStatus);
    // A Complete finder, or any other state, shows no status; collect takes a Complete finder away
    // on its next call.
    default:
        return {};
    }
}

bool KODelayFinderRun::collect() {
    std::shared_ptr<KODelayFinder> finder;
    bool statusChanged = false;
    koru::LoopTiming startTiming;
    std::uint32_t moves = 0;
    {
        const std::lock_guard lock(mMutex);
        if (mFinder == nullptr)
            return false;
        const std::uint32_t state = mFinder->GetState();
        if (state == KODelayFinder::Complete) {
            finder = std::move(mFinder);
            startTiming = mStartTiming;
            moves = mMoves;
        } else {
            // Only a state that differs from the one seen at the previous call posts a status
            // notice, so repeated polls in the same state post nothing.
            statusChanged = state != mSeenState;
            mSeenState = state;
        }
    }
    if (finder == nullptr) {
        if (statusChanged && mStatusChanged)
            koru::platform::postToMainThread(mContext,
                                             [context = mContext, changed = mStatusChanged] {
                                                 if (context != nullptr)
                                                     changed();
                                             });
        return false;
    }
    // The audio thread no longer touches a complete finder: the work runs here, unlocked.
    const KOFloatBuffer* ir = finder->ImpulseResponse();
    // Without a response the result is made from zero samples, so it holds no samples and its peak
    // search answers kNotFound.
    std::shared_ptr<KODelayFinderData> data =
        ir != nullptr ? KODelayFinderData::delayFinderDataWithFloatBuffer(ir->Data(), ir->Length())
                      : KODelayFinderData::delayFinderDataWithFloatBuffer(nullptr, 0);
    if (ir != nullptr) {
        // The reasons the response cannot show by itself go with the result.
        const KODelayFinder::Verdict verdict = finder->GetVerdict();
        // Only a NarrowBand verdict sets the narrow-band fact; a LittleEnergy verdict sets the
        // quiet fact only when the finder also reports a quiet channel.
        data->setNarrowBandSource(verdict == KODelayFinder::Verdict::NarrowBand);
        data->setQuietChannel(verdict == KODelayFinder::Verdict::LittleEnergy &&
                              finder->QuietChannel());
    }
    koru::log::info(kComputedDelayLog, data->findPeakPosition());
    if (ir != nullptr) {
        const KODelayFinder::Shape& shape = finder->ResponseShape();
        koru::log::info("delay finder: peak at {} (centre {}), {:.1f} times the noise floor, next "
                        "peak {:.2f} of it, {:.1f} % of the source's bins hold energy{}",
                        shape.peak, shape.centre, shape.peakToFloor, shape.nextPeakRatio,
                        100.0 * finder->SourceOccupancy(),
                        finder->QuietChannel() ? ", a channel is quiet" : "");
    }
    // The finder goes on the main thread with the delivery: taking it out of the engine waits
    // for the engine's lock, which the main thread may hold. The loop is read again there, as
    // its counters are the main thread's.
    koru::platform::postToMainThread(mContext, [context = mContext, finished = mFinished,
                                                notifier = mNotifier, reader = mLoopReader, data,
                                                startTiming, moves,
                                                finder = std::move(finder)]() mutable {
        // The channels are read before reset destroys the finder; the reset comes before the
        // context check, so the finder is taken out on the main thread whether or not the result
        // is delivered.
        const std::uint32_t source = finder->SourceChannel();
        const std::uint32_t response = finder->ResponseChannel();
        finder.reset();
        if (context == nullptr)
            return;
        // Counters of other channels than the start's tell nothing of the loop it started on.
        if ((moves & koru::LoopTiming::Channels) == 0)
            moves |= koru::LoopTiming::movesBetween(startTiming, reader(source, response));
        if (moves != 0) {
            data->setUnsteadyLoop(moves);
            koru::log::warn("delay finder: the loop was re-timed during the measurement ({})",
                            KODelayFinderData::loopMovesText(moves).toStdString());
        }
        // Without a finished callback, or when it returns empty text, no notification is posted.
        const QString text = finished ? finished(data) : QString();
        if (!text.isEmpty())
            notifier(text);
    });
    return true;
}

QString KODelayFinderRun::notificationText(const QString& title, const QString& delayText) {
    // The title fills %1 and the delay text %2 of kNotificationFormat.
    return QString::fromLatin1(kNotificationFormat).arg(title, delayText);
}

QString KODelayFinderRun::delayReadout(std::int64_t samples) {
    KODistanceFormatter& formatter = KODistanceFormatter::sharedDistanceFormatter();
    // Any unit other than feet shows the distance in meters.
    const std::uint32_t distance = formatter.unit() == KODistanceFormatter::Feet
                                       ? KODistanceFormatter::Feet
                                       : KODistanceFormatter::Meter;
    QStringList parts;
    // The readout lists the delay in samples, milliseconds and the distance unit, joined by " / ";
    // a value the formatter cannot write leaves an empty part in its place.
    for (const std::uint32_t unit : {std::uint32_t(KODistanceFormatter::Samples),
                                     std::uint32_t(KODistanceFormatter::Msec), distance}) {
        const float value =
            formatter.convertValue(double(samples), KODistanceFormatter::Samples, unit);
        parts.append(
            formatter.stringForObjectValue(QVariant(double(value)), unit).value_or(QString()));
    }
    return parts.join(QStringLiteral(" / "));
}
