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
                                   Notifier notifier, StatusChanged statusChanged)
    : mContext(context), mFinished(std::move(finished)), mRegistrar(std::move(registrar)),
      mNotifier(std::move(notifier)), mStatusChanged(std::move(statusChanged)) {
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
    std::unique_ptr<KODelayFinder> finder;
    {
        const std::lock_guard lock(mMutex);
        finder = std::move(mFinder);
    }
    // The finder's destructor takes it out of the engine.
}

bool KODelayFinderRun::start(std::uint32_t sourceChannel, std::uint32_t responseChannel) {
    const std::lock_guard lock(mMutex);
    if (mFinder != nullptr)
        return false;
    auto finder = std::make_unique<KODelayFinder>();
    finder->SetSourceChannel(sourceChannel);
    finder->SetResponseChannel(responseChannel);
    mRegistrar(finder.get());
    mSeenState = finder->GetState();
    mFinder = std::move(finder);
    return true;
}

void KODelayFinderRun::setChannels(std::uint32_t sourceChannel, std::uint32_t responseChannel) {
    const std::lock_guard lock(mMutex);
    if (mFinder == nullptr)
        return;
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
    default:
        return {};
    }
}

bool KODelayFinderRun::collect() {
    std::shared_ptr<KODelayFinder> finder;
    bool statusChanged = false;
    {
        const std::lock_guard lock(mMutex);
        if (mFinder == nullptr)
            return false;
        const std::uint32_t state = mFinder->GetState();
        if (state == KODelayFinder::Complete) {
            finder = std::move(mFinder);
        } else {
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
    std::shared_ptr<KODelayFinderData> data =
        ir != nullptr ? KODelayFinderData::delayFinderDataWithFloatBuffer(ir->Data(), ir->Length())
                      : KODelayFinderData::delayFinderDataWithFloatBuffer(nullptr, 0);
    if (ir != nullptr) {
        // The reasons the response cannot show by itself go with the result.
        const KODelayFinder::Verdict verdict = finder->GetVerdict();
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
    // for the engine's lock, which the main thread may hold.
    koru::platform::postToMainThread(mContext, [context = mContext, finished = mFinished,
                                                notifier = mNotifier, data,
                                                finder = std::move(finder)]() mutable {
        finder.reset();
        if (context == nullptr)
            return;
        const QString text = finished ? finished(data) : QString();
        if (!text.isEmpty())
            notifier(text);
    });
    return true;
}

QString KODelayFinderRun::notificationText(const QString& title, const QString& delayText) {
    return QString::fromLatin1(kNotificationFormat).arg(title, delayText);
}

QString KODelayFinderRun::delayReadout(std::int64_t samples) {
    KODistanceFormatter& formatter = KODistanceFormatter::sharedDistanceFormatter();
    const std::uint32_t distance = formatter.unit() == KODistanceFormatter::Feet
                                       ? KODistanceFormatter::Feet
                                       : KODistanceFormatter::Meter;
    QStringList parts;
    for (const std::uint32_t unit : {std::uint32_t(KODistanceFormatter::Samples),
                                     std::uint32_t(KODistanceFormatter::Msec), distance}) {
        const float value =
            formatter.convertValue(double(samples), KODistanceFormatter::Samples, unit);
        parts.append(
            formatter.stringForObjectValue(QVariant(double(value)), unit).value_or(QString()));
    }
    return parts.join(QStringLiteral(" / "));
}
