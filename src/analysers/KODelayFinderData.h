#pragma once

#include "platform/archive/KeyedArchive.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

class SDFloatVector;

// One delay-finder result: a name, when it was measured and the impulse response, whose largest
// magnitude marks the delay. Archived as "timeStamp", "name" and "impulseResponse" (an
// SDFloatVector); an older form kept the samples as raw floats under "ir", which is still read.
// A result may also be kept without its samples (an older result in a saved session): it then
// remembers only where its peak was ("peak") and how long its response was ("irLength"), which is
// all its delay needs. A result measured on a narrow-band source says so ("narrowBandSource"):
// its response alone may not show it.
// The properties may be read and set from any thread.
class KODelayFinderData : public koru::platform::Archivable {
public:
    static constexpr const char* kClassName = "KODelayFinderData";
    static constexpr const char* kTimeStampKey = "timeStamp";
    static constexpr const char* kNameKey = "name";
    static constexpr const char* kImpulseResponseKey = "impulseResponse";
    static constexpr const char* kLegacyImpulseResponseKey = "ir";
    static constexpr const char* kPeakKey = "peak";
    static constexpr const char* kLengthKey = "irLength";
    // Written only when set: older readers see an ordinary result.
    static constexpr const char* kNarrowBandKey = "narrowBandSource";
    static constexpr const char* kDefaultName = "Delay Finder";
    // What a result whose response shows no delay worth believing reports.
    static constexpr const char* kNoUsableDelay = "no usable delay found";
    // Added when the response repeats: the user can do something about that.
    static constexpr const char* kBroadbandHint =
        "the signal repeats; use a broadband signal such as the generator's pink noise";
    // What the peak searches answer when there is no peak to find.
    static constexpr std::int64_t kNotFound = std::numeric_limits<std::int64_t>::max();

    // Named "Delay Finder", stamped now, holding a copy of the samples.
    static std::shared_ptr<KODelayFinderData> delayFinderDataWithFloatBuffer(const float* samples,
                                                                             std::uint64_t count);
    // Makes archived results readable; safe to call more than once.
    static void registerArchiveClasses();

    KODelayFinderData();
    ~KODelayFinderData() override;

    void initWithCoder(koru::platform::KeyedUnarchiver& coder);
    QString archiveClassName() const override { return QString::fromLatin1(kClassName); }
    void encodeWithCoder(koru::platform::KeyedArchiver& coder) const override;

    QString name() const;
    void setName(const QString& name);
    QDateTime timeStamp() const;
    void setTimeStamp(const QDateTime& timeStamp);
    // Never null; empty when the result holds no samples.
    std::shared_ptr<const SDFloatVector> impulseResponse() const;
    void setImpulseResponse(std::shared_ptr<const SDFloatVector> vector);
    // The length of the response this result was measured with, also when its samples were not
    // kept.
    std::uint64_t impulseResponseLength() const;
    bool hasImpulseResponse() const;
    // A copy with the same name and time, without the samples; it keeps the delay when the
    // peak was believed.
    std::shared_ptr<KODelayFinderData> withoutImpulseResponse() const;

    // The index, in the whole impulse response, of the largest magnitude among `length` samples
    // from `location` (the first on ties). A range reaching past the end is cut at the end.
    // kNotFound for an empty range, a range beyond the end, or a silent one (all zeros: a
    // response without signal has no delay to show).
    std::int64_t findPeakInRange(std::uint64_t location, std::uint64_t length) const;
    // The peak of the whole response; for a result kept without its samples, the one remembered.
    std::int64_t findPeakPosition() const;

    // A peak index as a delay: indices in the upper half of a response of `length` samples
    // stand for a response that leads the source, by length - index samples (a negative delay).
    static std::int64_t signedDelayForPeak(std::int64_t peak, std::uint64_t length);
    // How far the response's peak stands above the rest of it (KODelayFinder::PeakToRMS); 0
    // without a peak. A result kept without its samples kept its peak only when the peak was
    // believed, and reads as infinite then.
    float peakToRMS() const;
    // The next largest peak over the main one (KODelayFinder::SecondPeakRatio); 1 without a
    // peak, 0 for a result kept without its samples with its believed peak.
    float secondPeakRatio() const;
    // Whether the source was too narrow-band for any peak to be believed (set by whoever ran
    // the finder, which alone saw the source).
    bool narrowBandSource() const;
    void setNarrowBandSource(bool narrowBand);
    // The delay the response shows, with its sign, when its peak stands clearly above the rest
    // of it and no other peak comes near it, from a broadband source; none for noise, a
    // repeating response, silence or an empty response.
    std::optional<std::int64_t> foundDelay() const;
    // No delay found because the response repeats (or the source was narrow band), rather than
    // because the channels are unrelated or silent: a broadband signal would help.
    bool repeats() const;
    // kNoUsableDelay, with kBroadbandHint when the response repeats.
    QString noUsableDelayText() const;
    // The found delay when a finished measurement may apply it by itself: a leading response (a
    // negative delay) cannot be compensated by delaying the source, and applying its index would
    // delay the source by almost the whole response.
    std::optional<std::int64_t> delayToApply() const;

private:
    mutable std::mutex mMutex; // guards the members below
    QString mName;
    QDateTime mTimeStamp;
    std::shared_ptr<const SDFloatVector> mImpulseResponse;
    // What a result without samples remembers of them.
    std::int64_t mKeptPeak = kNotFound;
    std::uint64_t mKeptLength = 0;
    bool mNarrowBandSource = false;
};
