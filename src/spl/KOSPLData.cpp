/*
 * Keeps one meter's running figures, updated by Add from each new level. LEQ averages per-level
 * weights held in a double energy sum and converts the mean back to dB. AVG and the short average
 * come from two floating-average rings. The short average drives the end-of-period prediction
 * whenever a target count is set. Two levels of 60 and 63 dB weigh 2^20 and 2^21. Their mean,
 * 1.5·2^20, gives an LEQ of 3·log2(1.5·2^20) ≈ 61.75 dB.
 */
#include "spl/KOSPLData.h"

#include <cmath>

namespace {

// log10(2)/3 and its inverse: a level's weight is 2^(L/3) = 10^(kExchange·L).
constexpr double kExchange = 0.10034333;
constexpr double kInverseExchange = 9.965784;

double weightOf(double level) {
    return std::pow(10.0, kExchange * level);
}

float levelOf(double meanWeight) {
    return float(kInverseExchange * std::log10(meanWeight));
}

// The first call creates the ring at its fixed capacity; later calls only change its length within
// that capacity.
void setLength(std::unique_ptr<ZOFloatingAverageBuffer>& ring, std::uint32_t capacity,
               std::uint32_t n) {
    if (!ring)
        ring = std::make_unique<ZOFloatingAverageBuffer>(capacity, n);
    else
        ring->SetLength(n);
}

} // namespace

KOSPLData::KOSPLData() {
    SetAverageLength(kAverageCapacity);
    SetShortAverageLength(kShortAverageCapacity);
}

void KOSPLData::SetAverageLength(std::uint32_t n) {
    setLength(mAverage, kAverageCapacity, n);
}

void KOSPLData::SetShortAverageLength(std::uint32_t n) {
    setLength(mShortAverage, kShortAverageCapacity, n);
}

void KOSPLData::Add(float level) {
    if (std::isnan(level) || level > kCeiling)
        return;
    // The flag is recomputed on every accepted level, so it describes only the latest reading.
    mBelowRange = level < kFloor;
    if (mBelowRange)
        level = kFloor;
    mCurrent = level;
    if (level > mMax)
        mMax = level;
    mEnergySum += weightOf(level);
    ++mCount;
    mLeq = levelOf(mEnergySum / double(mCount));
    mAvg = mAverage->Add(level);
    const float shortAverage = mShortAverage->Add(level);
    if (mTargetCount == 0)
        return;
    // The rest of the period is assumed to go on at the short average; a period already
    // overrun adds nothing, so a late reset never makes the prediction jump.
    const double remaining = mCount < mTargetCount ? double(mTargetCount - mCount) : 0.0;
    // Example: target 100 and count 40 leave 60 levels assumed at the short average. Their weight
    // joins the real sum, and the total is divided by the full period of 100.
    mPredictedLeq =
        levelOf((remaining * weightOf(shortAverage) + mEnergySum) / double(mTargetCount));
}

void KOSPLData::GetValues(float& current, float& avg, float& max, float& leq) const {
    current = mCurrent;
    avg = mAvg;
    max = mMax;
    leq = mLeq;
}

void KOSPLData::ResetLEQ() {
    mEnergySum = 0.0;
    // mLeq and mPredictedLeq are left alone, so the displayed values hold until the next Add
    // recomputes them from the new sum.
    mCount = 0;
}

void KOSPLData::ClearAverage() {
    mAverage->ClearSum();
}

void KOSPLData::Restart() {
    mMax = mCurrent = mAvg = mLeq = mPredictedLeq = 0.0f;
    mBelowRange = false;
    ResetLEQ();
    mAverage->ClearSum();
    mShortAverage->ClearSum();
}
