#pragma once

#include "spl/ZOFloatingAverageBuffer.h"

#include <cstdint>
#include <memory>

// The running statistics of one SPL meter, fed one calibrated level per spectrum: the current
// level and its maximum, a moving average (AVG, a mean of dB values), the equivalent continuous
// level since the last LEQ reset and a prediction of the LEQ at the end of the running period.
//
// LEQ uses a 3-dB exchange rate: every 3 dB (not 3.0103) doubles a level's weight. Its energy
// sum is a double, so days of levels neither lose additions nor drift.
//
// The range is 0..130 dB. A level below it (digital silence reads minus infinity) is a reading
// below the range, not a level to pass over: the current level becomes the floor, 0 dB, marked
// as below the range, and AVG and LEQ take it at the floor too. In LEQ the floor weighs next to
// nothing (2^(0/3) = 1 against 2^(94/3) ≈ 3e9 for 94 dB), so silence pulls the LEQ down as
// silence does, 3 dB per doubling of its share; in AVG, a mean of dB values, it counts as 0 dB,
// the lowest level the meter has. The peak is never raised by it. Levels above 130 dB and NaN
// are still passed over.
//
// No lock of its own: the meter's controller serialises every call.
class KOSPLData {
public:
    static constexpr std::uint32_t kAverageCapacity = 38759;     // 15 min of 'fast' at 44.1 kHz
    static constexpr std::uint32_t kShortAverageCapacity = 1291; // 30 s of 'fast' at 44.1 kHz

    KOSPLData();

    // Window lengths in levels (spectra), capped at the rings' capacities.
    void SetAverageLength(std::uint32_t n);
    void SetShortAverageLength(std::uint32_t n);

    static constexpr float kFloor = 0.0f;
    static constexpr float kCeiling = 130.0f;

    // Levels above 130 dB and NaN are ignored entirely; one below 0 dB (minus infinity
    // included) goes in as a reading below the range, at kFloor.
    void Add(float level);
    // The current level is a reading below the range (Current() then holds kFloor).
    bool BelowRange() const { return mBelowRange; }
    void GetValues(float& current, float& avg, float& max, float& leq) const;
    // LEQ and its prediction keep their last values until the next level.
    void ResetLEQ();
    void ClearAverage();
    // Every figure starts again from the next level: a change of scale (calibration, weighting)
    // must not leave levels of the old scale in AVG, LEQ or the peak.
    void Restart();

    // Levels in one full LEQ period, 0 for an open-ended LEQ (no prediction then).
    void SetTargetCount(std::uint32_t count) { mTargetCount = count; }
    std::uint32_t TargetCount() const { return mTargetCount; }
    void ResetMax() { mMax = 0.0f; }

    float Max() const { return mMax; }
    float Current() const { return mCurrent; }
    float Avg() const { return mAvg; }
    float Leq() const { return mLeq; }
    float PredictedLeq() const { return mPredictedLeq; }
    double EnergySum() const { return mEnergySum; }
    std::uint32_t Count() const { return mCount; }

private:
    float mMax = 0.0f;
    float mCurrent = 0.0f;
    bool mBelowRange = false;
    float mAvg = 0.0f;
    float mLeq = 0.0f;
    double mEnergySum = 0.0;
    float mPredictedLeq = 0.0f;
    std::uint32_t mCount = 0;
    std::uint32_t mTargetCount = 0;
    std::unique_ptr<ZOFloatingAverageBuffer> mAverage;
    std::unique_ptr<ZOFloatingAverageBuffer> mShortAverage;
};
