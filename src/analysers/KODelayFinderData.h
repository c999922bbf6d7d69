#pragma once

#include "engine/KODelayFinder.h"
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
// all its delay needs. What only the source and response frames could show is kept with it:
// a response without a standing peak from a narrow-band source ("narrowBandSource"), or a
// response without one clear peak from a channel with too little energy ("quietChannel"); so is
// what re-timed the loop while it was measured ("unsteadyLoop", koru::LoopTiming's moves), which
// refuses the result whatever its response shows. Each key is written only when set.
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
    static constexpr const char* kQuietChannelKey = "quietChannel";
    static constexpr const char* kUnsteadyLoopKey = "unsteadyLoop";
    static constexpr const char* kDefaultName = "Delay Finder";
    // What a result whose response shows no delay worth believing reports.
    static constexpr const char* kNoUsableDelay = "no usable delay found";
    // Added to kNoUsableDelay: why, and what would help.
    static constexpr const char* kBroadbandHint =
        "the signal repeats; use a broadband signal such as the generator's pink noise";
    static constexpr const char* kNarrowBandHint =
        "the source's band is too narrow; use a signal with a broader band such as the "
        "generator's pink noise";
    static constexpr const char* kLittleEnergyHint =
        "too little energy on the source or response channel; raise the level or check the "
        "connection";
    static constexpr const char* kUnrelatedHint =
        "no peak stands out, the channels seem unrelated; check that the response channel "
        "picks up the source";
    static constexpr const char* kRivalsHint =
        "two peaks of nearly equal height; place the microphone so that one path is clearly "
        "louder";
    // %1: what moved, kLoopMoveTexts joined by ", ".
    static constexpr const char* kUnsteadyHint =
        "the loop was unsteady while it was measured (%1); the delay stays as it was, measure "
        "again once the loop runs steadily";
    static constexpr const char* kRealignedText =
        "the generator's channel was set again to its output's timing";
    static constexpr const char* kOutputTimingText = "the generator's output timing moved";
    static constexpr const char* kCaptureTimingText = "the input's timing moved";
    static constexpr const char* kChannelsText = "the channels changed";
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
    // How far the response's peak stands above its noise floor and the next separate peak
    // over it (KODelayFinder::JudgeResponse); 0 and 1 without a peak. A result kept without its
    // samples kept its peak only when the peak was believed, and reads as infinite and 0 then.
    float peakToFloor() const;
    float nextPeakRatio() const;
    // Set by whoever ran the finder, which alone saw the frames: the response showed no standing
    // peak and the source's band was narrow, or it showed no one clear peak and a channel was
    // quiet. An older program set the first for any narrow-band source; a response with one
    // clear peak is believed regardless.
    bool narrowBandSource() const;
    void setNarrowBandSource(bool narrowBand);
    bool quietChannel() const;
    void setQuietChannel(bool quiet);
    // What re-timed the loop during the measurement (koru::LoopTiming::Move bits; 0: it held
    // still). Set by whoever ran the finder; unknown bits of a newer program are kept.
    std::uint32_t unsteadyLoop() const;
    void setUnsteadyLoop(std::uint32_t moves);
    // The moves of a bit set, as the result says them.
    static QString loopMovesText(std::uint32_t moves);
    // What the result says: the response's shape with the kept facts. None for a refused result
    // kept without its samples, whose reason went with them.
    std::optional<KODelayFinder::Verdict> verdict() const;
    // The delay the response shows, with its sign (the centre of its one clear peak); none when
    // the verdict is anything but Found.
    std::optional<std::int64_t> foundDelay() const;
    // kNoUsableDelay with the reason and what would help, when the verdict says one.
    QString noUsableDelayText() const;
    // The found delay when a finished measurement may apply it by itself: a leading response (a
    // negative delay) cannot be compensated by delaying the source, and applying its index would
    // delay the source by almost the whole response.
    std::optional<std::int64_t> delayToApply() const;

private:
    // The judgement of the samples (none without them).
    std::optional<KODelayFinder::Shape> shape() const;

    mutable std::mutex mMutex; // guards the members below
    QString mName;
    QDateTime mTimeStamp;
    std::shared_ptr<const SDFloatVector> mImpulseResponse;
    // What a result without samples remembers of them.
    std::int64_t mKeptPeak = kNotFound;
    std::uint64_t mKeptLength = 0;
    bool mNarrowBandSource = false;
    bool mQuietChannel = false;
    std::uint32_t mUnsteadyLoop = 0;
    // The judgement of mImpulseResponse, made when first asked.
    mutable std::optional<KODelayFinder::Shape> mShape;
};
