#include "spl/KOSplInstrument.h"

#include "platform/fourcc/FourCC.h"
#include "zotools/ZOAudioInput.h"

#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

using koru::platform::fourCC;

namespace {

bool isAcceptedSize(std::uint32_t size) {
    return std::has_single_bit(size) && size >= KOSpectrumAnalyzer::kMinimumFFTSize &&
           size <= KOSplInstrument::kMaximumSplFFTSize;
}

// 10·log10 of the weighted mean power of one spectrum's N/2 bins of |X|², minus infinity for
// silence.
float weightedLevel(const float* bins, const KOWeightingBuffer& table, std::uint32_t n) {
    // Σ P·W without touching the spectrum, in four running sums so the loop vectorises.
    const std::uint32_t half = n / 2;
    const float* w = table.Data();
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::uint32_t i = 0; i < half; i += 4)
        for (std::uint32_t k = 0; k < 4; ++k)
            sums[k] += double(bins[i + k]) * double(w[i + k]);
    const double weighted = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    // The spectrum holds |X|²; the power scale 2/N and the mean over N/2 bins come in here.
    const double size = double(n);
    const double meanPower = weighted * (2.0 / size) / (size / 2.0);
    return meanPower > 0.0 ? float(10.0 * std::log10(meanPower))
                           : -std::numeric_limits<float>::infinity();
}

} // namespace

KOSplInstrument::KOSplInstrument(std::uint32_t initialSize, std::uint32_t speed,
                                 std::uint32_t weighting, double sampleRate)
    : KOSpectrumAnalyzer(isAcceptedSize(initialSize) ? initialSize : FFTSizeFor(speed, sampleRate),
                         fourCC("hann"), kMaximumSplFFTSize, QueueSpan{kMaximumQueuedFrames}),
      mWeightingTable(std::make_unique<KOWeightingBuffer>(FFTSize(), weighting, sampleRate)),
      mSampleRate(sampleRate) {
    mWeighting = mWeightingTable->Weighting();
    SetSquaredMagnitudes(true);
    SetSpeed(speed);
}

KOSplInstrument::~KOSplInstrument() {
    // Leave the engine before anything of ours goes, so no Process runs into a half-destroyed
    // instrument; with the host forgotten the analyser has nothing left to remove.
    if (ZOAudioInput* host = Host()) {
        host->RemoveClient(this);
        ZOInputClient::SetHost(nullptr);
    }
}

std::uint32_t KOSplInstrument::FFTSizeFor(std::uint32_t speed, double sampleRate) {
    const std::uint32_t base = speed == fourCC("slow") ? 65536 : 8192;
    if (sampleRate <= 50000.0)
        return base;
    if (sampleRate <= 100000.0)
        return base * 2;
    return base * 4;
}

void KOSplInstrument::SetHost(ZOAudioInput* host) {
    KOSpectrumAnalyzer::SetHost(host);
    // The engine calls this after every reconfiguration, a rate change included; most of them
    // change channels only, and then there is nothing to rebuild.
    const double rate = HostSampleRate();
    if (rate == SampleRate() && FFTSizeFor(Speed(), rate) == FFTSize())
        return;
    SampleRateChanged(rate);
}

void KOSplInstrument::SetSpeed(std::uint32_t speed) {
    const double rate = HostSampleRate();
    SetFFTSize(FFTSizeFor(speed, rate));
    Configure(speed, rate);
}

void KOSplInstrument::SampleRateChanged(double rate) {
    const std::uint32_t speed = Speed();
    if (FFTSizeFor(speed, rate) != FFTSize())
        SetFFTSize(FFTSizeFor(speed, rate));
    Configure(speed, rate);
}

// Builds the table for the size the analyser now has and swaps it in. Building happens outside
// the mutex, so a reader is not held up by a long table; the audio thread never uses it.
void KOSplInstrument::Configure(std::uint32_t speed, double rate) {
    std::uint32_t weighting = 0;
    {
        const std::lock_guard lock(InstrumentMutex());
        weighting = mWeighting;
    }
    auto table = std::make_unique<KOWeightingBuffer>(FFTSize(), weighting, rate);
    {
        const std::lock_guard lock(InstrumentMutex());
        // A weighting chosen while the table was being built still applies.
        if (mWeighting != table->Weighting())
            table->SetWeighting(mWeighting);
        std::swap(mWeightingTable, table);
        mSampleRate.store(rate, std::memory_order_relaxed);
        mSpeed.store(speed, std::memory_order_relaxed);
    }
}

void KOSplInstrument::SetWeighting(std::uint32_t type) {
    const std::lock_guard lock(InstrumentMutex());
    mWeightingTable->SetWeighting(type);
    mWeighting = mWeightingTable->Weighting();
}

std::uint32_t KOSplInstrument::Weighting() {
    const std::lock_guard lock(InstrumentMutex());
    return mWeighting;
}

// After the analysis dropped its history, so a reader that sees the new device already passes
// over every spectrum of the old one.
void KOSplInstrument::BrokeOff() {
    mBreakDeviceEpoch.store(HostDeviceEpoch(), std::memory_order_release);
}

float KOSplInstrument::GetLevel() {
    std::optional<Level> newest;
    while (const std::optional<Level> taken = TakeNewLevel())
        newest = taken;
    if (newest)
        return newest->dB;
    return mLevel.load(std::memory_order_relaxed);
}

std::optional<KOSplInstrument::Level> KOSplInstrument::TakeNewLevel() {
    if (!HasNewData())
        return std::nullopt;
    const std::lock_guard lock(InstrumentMutex());
    std::optional<Level> taken;
    const KOWeightingBuffer& table = *mWeightingTable;
    // Another caller may have taken the spectra while we waited for the mutex, a size change
    // left nothing to take, or they came before a break. A spectrum of a new size that comes
    // before its table is passed over.
    while (!taken && TakeNextSpectrum([&](const SpectrumView& spectrum) {
        if (table.Length() == spectrum.size)
            taken = Level{weightedLevel(spectrum.bins, table, spectrum.size), spectrum.audioEnd,
                          spectrum.number};
    })) {
    }
    if (taken)
        // The level goes out before the flag drops, so a caller taking the fast path meanwhile
        // never answers the previous one.
        mLevel.store(taken->dB, std::memory_order_relaxed);
    SettleNewData();
    return taken;
}
