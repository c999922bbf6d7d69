/*
 * Holds one delay measurement: a name, a UTC time stamp, two flags about the source and the
 * channel, a bitmask of loop-timing moves, and an impulse response, all guarded by one mutex. The
 * delay is derived on demand. shape() judges the response through KODelayFinder and caches the
 * result for that exact vector, verdict() combines the shape with the flags, and foundDelay()
 * turns the chosen peak into a signed lag. A result can drop its samples and keep only a believed
 * peak and the response length; the archive coding writes and reads that pair in place of the
 * response. The archive classes are registered during static initialisation.
 */
#include "analysers/KODelayFinderData.h"

#include "analysers/KOFloatBufferCoding.h"
#include "engine/KODelayFinder.h"
#include "engine/LoopTiming.h"
#include "engine/SDFloatVector.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <QStringList>

using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;

namespace {

// Archives of results are readable whether or not this program has measured a delay yet.
const bool registeredAtStart = (KODelayFinderData::registerArchiveClasses(), true);

} // namespace

// SDFloatVector's classes are registered first so that a decoded result can decode its response
// vector. call_once makes repeated calls, whether from the static initialiser or later, register
// only once.
void KODelayFinderData::registerArchiveClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        SDFloatVector::registerArchiveClasses();
        KeyedUnarchiver::registerClass(QString::fromLatin1(kClassName), [](KeyedUnarchiver& coder) {
            auto data = std::make_unique<KODelayFinderData>();
            data->initWithCoder(coder);
            return std::unique_ptr<koru::platform::Archivable>(std::move(data));
        });
    });
}

// An empty vector stands in when samples is null or count is zero, so the result never holds a
// null response.
std::shared_ptr<KODelayFinderData>
KODelayFinderData::delayFinderDataWithFloatBuffer(const float* samples, std::uint64_t count) {
    auto data = std::make_shared<KODelayFinderData>();
    data->setImpulseResponse(samples != nullptr && count > 0
                                 ? SDFloatVector::vectorWithData(samples, count)
                                 : std::make_shared<SDFloatVector>());
    return data;
}

KODelayFinderData::KODelayFinderData()
    : mName(QString::fromLatin1(kDefaultName)), mTimeStamp(QDateTime::currentDateTimeUtc()),
      mImpulseResponse(std::make_shared<SDFloatVector>()) {
    (void)registeredAtStart;
}

KODelayFinderData::~KODelayFinderData() = default;

// A time stamp that is missing, of another type or invalid leaves the constructor's current time
// in place. The loop value is masked to its low 32 bits. Three response sources are tried in turn:
// the legacy raw float buffer, then an archived SDFloatVector, then a kept peak and length.
void KODelayFinderData::initWithCoder(KeyedUnarchiver& coder) {
    setName(coder.decodeString(QString::fromLatin1(kNameKey), QString::fromLatin1(kDefaultName)));
    const QVariant stamp = coder.decodeValue(QString::fromLatin1(kTimeStampKey));
    if (stamp.typeId() == QMetaType::QDateTime && stamp.toDateTime().isValid())
        setTimeStamp(stamp.toDateTime());
    setNarrowBandSource(coder.decodeBool(QString::fromLatin1(kNarrowBandKey), false));
    setQuietChannel(coder.decodeBool(QString::fromLatin1(kQuietChannelKey), false));
    setUnsteadyLoop(
        std::uint32_t(coder.decodeInt(QString::fromLatin1(kUnsteadyLoopKey), 0) & 0xffffffff));
    std::uint64_t length = 0;
    std::unique_ptr<float[]> legacy = KOFloatBufferCoding::decodeFloatBufferForKey(
        coder, QString::fromLatin1(kLegacyImpulseResponseKey), &length);
    // A legacy buffer wins and ends decoding, so a kept peak stored in the same archive is never
    // read.
    if (legacy != nullptr && length > 0) {
        setImpulseResponse(SDFloatVector::vectorWithData(legacy.get(), length));
        return;
    }
    std::unique_ptr<SDFloatVector> vector =
        coder.decodeObjectOfClass<SDFloatVector>(QString::fromLatin1(kImpulseResponseKey));
    // This runs before the kept peak is read because setImpulseResponse clears mKeptPeak and
    // mKeptLength.
    setImpulseResponse(vector != nullptr ? std::shared_ptr<const SDFloatVector>(std::move(vector))
                                         : std::make_shared<SDFloatVector>());
    if (hasImpulseResponse())
        return;
    // Kept without its samples: only the remembered peak, and only when it lies inside the
    // response it came from.
    const qint64 keptLength = coder.decodeInt(QString::fromLatin1(kLengthKey), 0);
    const qint64 keptPeak = coder.decodeInt(QString::fromLatin1(kPeakKey), -1);
    // A pair that fails this test is dropped. For example, length 4096 with peak 4100 fails, and
    // so does the default peak of -1 used when the key is absent.
    if (keptLength > 0 && keptPeak >= 0 && keptPeak < keptLength) {
        const std::lock_guard lock(mMutex);
        mKeptLength = std::uint64_t(keptLength);
        mKeptPeak = keptPeak;
    }
}

// The lock is held for the whole write so that every field comes from one state. Flags and the
// loop mask are written only when set, matching the false and 0 defaults the decoder falls back
// to. With no samples and no kept pair, the empty vector is still written.
void KODelayFinderData::encodeWithCoder(KeyedArchiver& coder) const {
    const std::lock_guard lock(mMutex);
    coder.encodeValue(QString::fromLatin1(kTimeStampKey), mTimeStamp);
    coder.encodeString(QString::fromLatin1(kNameKey), mName);
    if (mNarrowBandSource)
        coder.encodeBool(QString::fromLatin1(kNarrowBandKey), true);
    if (mQuietChannel)
        coder.encodeBool(QString::fromLatin1(kQuietChannelKey), true);
    if (mUnsteadyLoop != 0)
        coder.encodeInt(QString::fromLatin1(kUnsteadyLoopKey), qint64(mUnsteadyLoop));
    if (mImpulseResponse->length() > 0) {
        coder.encodeObject(QString::fromLatin1(kImpulseResponseKey), mImpulseResponse.get());
    } else if (mKeptLength > 0 && mKeptPeak != kNotFound) {
        coder.encodeInt(QString::fromLatin1(kPeakKey), mKeptPeak);
        coder.encodeInt(QString::fromLatin1(kLengthKey), qint64(mKeptLength));
    } else {
        coder.encodeObject(QString::fromLatin1(kImpulseResponseKey), mImpulseResponse.get());
    }
}

// The copy has an empty response, so its shape, verdict and delay come only from the kept peak and
// length set below.
std::shared_ptr<KODelayFinderData> KODelayFinderData::withoutImpulseResponse() const {
    auto copy = std::make_shared<KODelayFinderData>();
    copy->setName(name());
    copy->setTimeStamp(timeStamp());
    copy->setNarrowBandSource(narrowBandSource());
    copy->setQuietChannel(quietChannel());
    copy->setUnsteadyLoop(unsteadyLoop());
    // Only a believed peak is kept: without the samples it could not be judged again.
    const std::uint64_t length = impulseResponseLength();
    const std::optional<std::int64_t> delay = foundDelay();
    // A negative delay is a peak that signedDelayForPeak moved below zero; adding the length
    // undoes that. For example, with length 1000 a delay of -100 gives back peak 900.
    const std::int64_t peak = !delay       ? kNotFound
                              : *delay < 0 ? *delay + std::int64_t(length)
                                           : *delay;
    if (peak != kNotFound && length > 0) {
        copy->mKeptPeak = peak;
        copy->mKeptLength = length;
    }
    return copy;
}

QString KODelayFinderData::name() const {
    const std::lock_guard lock(mMutex);
    return mName;
}

void KODelayFinderData::setName(const QString& name) {
    const std::lock_guard lock(mMutex);
    mName = name;
}

QDateTime KODelayFinderData::timeStamp() const {
    const std::lock_guard lock(mMutex);
    return mTimeStamp;
}

void KODelayFinderData::setTimeStamp(const QDateTime& timeStamp) {
    const std::lock_guard lock(mMutex);
    mTimeStamp = timeStamp;
}

std::shared_ptr<const SDFloatVector> KODelayFinderData::impulseResponse() const {
    const std::lock_guard lock(mMutex);
    return mImpulseResponse;
}

// Any new vector invalidates the cached shape and drops the kept peak and length, since those
// described an earlier response. A null argument becomes an empty vector, so mImpulseResponse is
// never null.
void KODelayFinderData::setImpulseResponse(std::shared_ptr<const SDFloatVector> vector) {
    if (vector == nullptr)
        vector = std::make_shared<SDFloatVector>();
    const std::lock_guard lock(mMutex);
    mImpulseResponse = std::move(vector);
    mShape.reset();
    mKeptPeak = kNotFound;
    mKeptLength = 0;
}

bool KODelayFinderData::hasImpulseResponse() const {
    return impulseResponse()->length() > 0;
}

// Once the samples are gone, the kept length is used instead, so a stripped copy still wraps its
// peak by the original response length.
std::uint64_t KODelayFinderData::impulseResponseLength() const {
    const std::lock_guard lock(mMutex);
    return mImpulseResponse->length() > 0 ? mImpulseResponse->length() : mKeptLength;
}

// Scans from location for length samples, clipped to the vector's end, for the largest absolute
// value; on ties the earliest index is kept. For example, with total 100, location 90 and length
// 50, samples 90 to 99 are scanned. Zero length, a start past the end, or an all-zero range gives
// kNotFound.
std::int64_t KODelayFinderData::findPeakInRange(std::uint64_t location,
                                                std::uint64_t length) const {
    const std::shared_ptr<const SDFloatVector> vector = impulseResponse();
    const std::uint64_t total = vector->length();
    if (length == 0 || location >= total)
        return kNotFound;
    // Taking the minimum before the addition keeps location + length from overflowing when length
    // is huge.
    const std::uint64_t end = location + std::min(length, total - location);
    const float* samples = vector->data();
    std::uint64_t index = location;
    float largest = 0.0f;
    for (std::uint64_t i = location; i < end; ++i) {
        // Written so that no-number samples never win.
        if (std::fabs(samples[i]) > largest) {
            largest = std::fabs(samples[i]);
            index = i;
        }
    }
    return largest > 0.0f ? std::int64_t(index) : kNotFound;
}

// A stripped result answers with its kept peak. The lock is released before the scan, so the scan
// runs without holding it.
std::int64_t KODelayFinderData::findPeakPosition() const {
    {
        const std::lock_guard lock(mMutex);
        if (mImpulseResponse->length() == 0)
            return mKeptPeak;
    }
    return findPeakInRange(0, impulseResponse()->length());
}

// Peaks past the middle of the circular response are read as negative lags. For example, with
// length 1000, peak 600 gives -400, while peak 500 stays 500 because only peaks strictly above
// length / 2 wrap. kNotFound, negative and out-of-range peaks pass through unchanged.
std::int64_t KODelayFinderData::signedDelayForPeak(std::int64_t peak, std::uint64_t length) {
    if (peak == kNotFound || peak < 0 || std::uint64_t(peak) >= length)
        return peak;
    return std::uint64_t(peak) > length / 2 ? peak - std::int64_t(length) : peak;
}

// The cached judgement is tied to the vector pointer it came from. After judging, the result is
// stored only if the vector was not swapped in the meantime, but it is still returned for the
// vector this call read.
std::optional<KODelayFinder::Shape> KODelayFinderData::shape() const {
    const std::shared_ptr<const SDFloatVector> vector = impulseResponse();
    if (vector->length() == 0)
        return std::nullopt;
    {
        const std::lock_guard lock(mMutex);
        if (mShape && mImpulseResponse == vector)
            return mShape;
    }
    // Judged unlocked: the samples never change, only which vector the result holds.
    // Longer responses than a finder records are cut: judged on their own size only.
    const std::uint64_t count = std::min<std::uint64_t>(vector->length(), UINT32_MAX);
    const KODelayFinder::Shape judged =
        KODelayFinder::JudgeResponse(vector->data(), std::uint32_t(count));
    const std::lock_guard lock(mMutex);
    if (mImpulseResponse == vector)
        mShape = judged;
    return judged;
}

// Without samples, a kept peak counts as infinitely clear of the floor and no peak counts as 0. A
// response judged Silent also gives 0.
float KODelayFinderData::peakToFloor() const {
    if (const std::optional<KODelayFinder::Shape> judged = shape())
        return judged->kind == KODelayFinder::Shape::Silent ? 0.0f : judged->peakToFloor;
    return findPeakPosition() == kNotFound ? 0.0f : INFINITY;
}

// Without samples, a kept peak reports no rival peak (0) and no peak reports the worst ratio, 1.
float KODelayFinderData::nextPeakRatio() const {
    if (const std::optional<KODelayFinder::Shape> judged = shape())
        return judged->nextPeakRatio;
    return findPeakPosition() == kNotFound ? 1.0f : 0.0f;
}

bool KODelayFinderData::narrowBandSource() const {
    const std::lock_guard lock(mMutex);
    return mNarrowBandSource;
}

void KODelayFinderData::setNarrowBandSource(bool narrowBand) {
    const std::lock_guard lock(mMutex);
    mNarrowBandSource = narrowBand;
}

bool KODelayFinderData::quietChannel() const {
    const std::lock_guard lock(mMutex);
    return mQuietChannel;
}

void KODelayFinderData::setQuietChannel(bool quiet) {
    const std::lock_guard lock(mMutex);
    mQuietChannel = quiet;
}

std::uint32_t KODelayFinderData::unsteadyLoop() const {
    const std::lock_guard lock(mMutex);
    return mUnsteadyLoop;
}

void KODelayFinderData::setUnsteadyLoop(std::uint32_t moves) {
    const std::lock_guard lock(mMutex);
    mUnsteadyLoop = moves;
}

// Joins, with commas and in the table's order, the text of each known LoopTiming bit set in moves.
// A mask of 0 gives an empty string.
QString KODelayFinderData::loopMovesText(std::uint32_t moves) {
    QStringList said;
    const std::pair<std::uint32_t, const char*> texts[] = {
        {koru::LoopTiming::Realigned, kRealignedText},
        {koru::LoopTiming::OutputTiming, kOutputTimingText},
        {koru::LoopTiming::CaptureTiming, kCaptureTimingText},
        {koru::LoopTiming::Channels, kChannelsText},
    };
    for (const auto& [move, text] : texts) {
        if ((moves & move) != 0)
            said.append(QString::fromLatin1(text));
    }
    // A move only a newer program knows of is still a move.
    if (said.isEmpty() && moves != 0)
        said.append(QStringLiteral("its timing moved"));
    return said.join(QStringLiteral(", "));
}

std::optional<KODelayFinder::Verdict> KODelayFinderData::verdict() const {
    // A loop that moved under the measurement shows a delay of neither timing.
    if (unsteadyLoop() != 0)
        return KODelayFinder::Verdict::Unsteady;
    // With samples, Decide weighs the shape together with both flags. Without samples, the order
    // is: a kept peak means Found, then a quiet channel, then a narrow-band source, and with none
    // of these there is no verdict.
    const std::optional<KODelayFinder::Shape> judged = shape();
    if (judged)
        return KODelayFinder::Decide(*judged, quietChannel(), narrowBandSource());
    if (findPeakPosition() != kNotFound)
        return KODelayFinder::Verdict::Found;
    if (quietChannel())
        return KODelayFinder::Verdict::LittleEnergy;
    if (narrowBandSource())
        return KODelayFinder::Verdict::NarrowBand;
    return std::nullopt;
}

// Uses the judged centre when samples exist and the kept peak otherwise, then wraps it by the
// response length. withoutImpulseResponse reverses this sign to recover the peak.
std::optional<std::int64_t> KODelayFinderData::foundDelay() const {
    if (verdict() != KODelayFinder::Verdict::Found)
        return std::nullopt;
    const std::optional<KODelayFinder::Shape> judged = shape();
    const std::int64_t peak = judged ? std::int64_t(judged->centre) : findPeakPosition();
    return signedDelayForPeak(peak, impulseResponseLength());
}

QString KODelayFinderData::noUsableDelayText() const {
    const char* hint = nullptr;
    // A missing verdict is treated as Found, so both cases give the bare text with no hint.
    switch (verdict().value_or(KODelayFinder::Verdict::Found)) {
    case KODelayFinder::Verdict::Found:
        break;
    case KODelayFinder::Verdict::Repeats:
        hint = kBroadbandHint;
        break;
    case KODelayFinder::Verdict::Rivals:
        hint = kRivalsHint;
        break;
    case KODelayFinder::Verdict::NarrowBand:
        hint = kNarrowBandHint;
        break;
    case KODelayFinder::Verdict::LittleEnergy:
        hint = kLittleEnergyHint;
        break;
    case KODelayFinder::Verdict::Unrelated:
        hint = kUnrelatedHint;
        break;
    case KODelayFinder::Verdict::Unsteady:
        // The Unsteady hint has a placeholder, which is filled with the text of the loop moves.
        return QStringLiteral("%1: %2").arg(
            QString::fromLatin1(kNoUsableDelay),
            QString::fromLatin1(kUnsteadyHint).arg(loopMovesText(unsteadyLoop())));
    }
    if (hint == nullptr)
        return QString::fromLatin1(kNoUsableDelay);
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(kNoUsableDelay),
                                        QString::fromLatin1(hint));
}

// Only non-negative delays are returned. A negative lag, which comes from a peak past half the
// response, is still reported by foundDelay but gives nothing here.
std::optional<std::int64_t> KODelayFinderData::delayToApply() const {
    const std::optional<std::int64_t> delay = foundDelay();
    if (!delay || *delay < 0)
        return std::nullopt;
    return delay;
}
