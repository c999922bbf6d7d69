/*
 * Adds the spectrum analyser's instantaneous, peak and average buffers to the FFT base. setFFTSize
 * checks the size against the power-of-two range, rebuilds all three buffers under the model lock,
 * swaps each into its trace while holding that trace's lock, and only then tells the delegate.
 * Readers such as copyOfSpectra, copyInstantaneousBins and prepareDataForExporting copy under the
 * model lock, so they never see a swap half done. Export converts copies of the instantaneous,
 * average and peak buffers to decibels and floors non-finite values before handing them to the
 * base's row writer.
 */
#include "analysers/KOSpectrumAnaWrapperBase.h"

#include "engine/KOFloatBuffer.h"
#include "framework/KOFFTDrawingData.h"
#include "platform/exceptions/InternalInconsistencyException.h"
#include "platform/log/Log.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <thread>

namespace {

// Fresh peak and average buffers start at this level, so they draw as silence after a resize.
constexpr float kEmptySpectrumLevel = -144.0f;

// The plot holds a trace lock only for the drawing of that trace and never waits for anything
// meanwhile, so waiting for it here is short.
void lockTrace(KOFFTDrawingData& data) {
    // TryLock fails while the plot draws that trace, so this yields in a loop instead of blocking.
    while (!data.TryLock())
        std::this_thread::yield();
}

} // namespace

// Example: 3000 fails as not a power of two, 0 fails because it has no set bit, and a power of two
// must still lie within the min and max.
bool KOSpectrumAnaWrapperBase::isValidFFTSize(std::uint32_t size) {
    return std::has_single_bit(size) && size >= kMinimumFFTSize && size <= kMaximumFFTSize;
}

// Example: a request of 3000 with a fallback of 8192 keeps 8192 and warns; at first init the
// stored size is still 0, so the fallback itself is invalid and 16384 is kept.
std::uint32_t KOSpectrumAnaWrapperBase::acceptedFFTSize(std::uint32_t requested,
                                                        std::uint32_t fallback) {
    if (isValidFFTSize(requested))
        return requested;
    const std::uint32_t kept = isValidFFTSize(fallback) ? fallback : kDefaultFFTSize;
    koru::log::warn("Spectrum: an FFT size of {} is not one of the analyser's (powers of two "
                    "from {} to {}); keeping {}",
                    requested, kMinimumFFTSize, kMaximumFFTSize, kept);
    return kept;
}

// The base init already ran this class's setFFTSize, so the buffers exist before the peak trace is
// made visible as peak bars and details are switched off on all three traces.
void KOSpectrumAnaWrapperBase::initWithName(const QString& title, std::uint32_t fftSize) {
    KOFFTInstrumentWrapperBase::initWithName(title, fftSize);
    KOFFTDrawingData& peak = *peakDrawingData();
    peak.setVisible(true);
    peak.setDrawMode(KOFFTDrawingData::kPeakBars);
    for (int i = 0; i < kTraceCount; ++i)
        drawingDataForTrace(i)->setShowDetails(false);
}

// The delegate is told only after the model lock is released.
void KOSpectrumAnaWrapperBase::setFFTSize(std::uint32_t size) {
    {
        const std::lock_guard lock(modelLock());
        resizeSpectraLocked(acceptedFFTSize(size, FFTSize()));
    }
    notifyFFTSizeChanged();
}

// The model lock must already be held. The size is stored first, so FFTSize() matches the buffers
// once the lock is released; only peak and average are filled and marked as decibels.
void KOSpectrumAnaWrapperBase::resizeSpectraLocked(std::uint32_t size) {
    KOFFTInstrumentWrapperBase::setFFTSize(size);
    auto inst = std::make_unique<KOFloatBuffer>(size);
    auto peak = std::make_unique<KOFloatBuffer>(size);
    auto avg = std::make_unique<KOFloatBuffer>(size);
    for (KOFloatBuffer* empty : {peak.get(), avg.get()}) {
        empty->Fill(kEmptySpectrumLevel);
        empty->SetDecibel(true);
    }
    replaceSpectraLocked(std::move(inst), std::move(peak), std::move(avg));
}

void KOSpectrumAnaWrapperBase::replaceSpectraLocked(std::unique_ptr<KOFloatBuffer> inst,
                                                    std::unique_ptr<KOFloatBuffer> peak,
                                                    std::unique_ptr<KOFloatBuffer> avg) {
    struct Swap {
        int trace;
        std::unique_ptr<KOFloatBuffer>& owned;
        std::unique_ptr<KOFloatBuffer>& incoming;
    };
    const Swap swaps[] = {{kInstantaneousTrace, mInstData, inst},
                          {kPeakTrace, mPeakData, peak},
                          {kAverageTrace, mAvgData, avg}};
    for (const Swap& swap : swaps) {
        KOFFTDrawingData& data = *drawingDataForTrace(swap.trace);
        lockTrace(data);
        // The old buffer moves into the argument and is freed when this function returns.
        std::swap(swap.owned, swap.incoming);
        // The trace points at the new buffer before its lock is released, so the plot never draws
        // from the buffer about to be freed.
        data.SetBuffer(swap.owned.get());
        data.Unlock();
    }
}

bool KOSpectrumAnaWrapperBase::drawInstantaneous() const {
    return drawingData()->visible();
}

void KOSpectrumAnaWrapperBase::setDrawInstantaneous(bool draws) {
    drawingData()->setVisible(draws);
    emit traceAttributesChanged();
}

bool KOSpectrumAnaWrapperBase::drawPeak() const {
    return peakDrawingData()->visible();
}

void KOSpectrumAnaWrapperBase::setDrawPeak(bool draws) {
    peakDrawingData()->setVisible(draws);
    emit traceAttributesChanged();
}

bool KOSpectrumAnaWrapperBase::drawAverage() const {
    return avgDrawingData()->visible();
}

void KOSpectrumAnaWrapperBase::setDrawAverage(bool draws) {
    avgDrawingData()->setVisible(draws);
    emit traceAttributesChanged();
}

// Each copy is deep and taken under the model lock; a buffer that does not exist yields null.
KOSpectrumAnaWrapperBase::Spectra KOSpectrumAnaWrapperBase::copyOfSpectra() {
    const std::lock_guard lock(modelLock());
    const auto copy = [](const std::unique_ptr<KOFloatBuffer>& buffer) {
        return buffer ? std::make_unique<KOFloatBuffer>(*buffer) : nullptr;
    };
    return {copy(mInstData), copy(mPeakData), copy(mAvgData)};
}

bool KOSpectrumAnaWrapperBase::copyInstantaneousBins(std::vector<float>& destination) {
    const std::lock_guard lock(modelLock());
    if (!mInstData) {
        destination.clear();
        return false;
    }
    // Only the lower half of the buffer is copied; the return value says whether the bins are in
    // decibels, and false also means there was no buffer.
    const std::uint32_t bins = mInstData->Length() / 2;
    destination.resize(bins);
    std::copy_n(mInstData->Data(), bins, destination.begin());
    return mInstData->IsDecibel();
}

// The column order, instantaneous, average and peak, must match the order of the copies in
// prepareDataForExporting.
QStringList KOSpectrumAnaWrapperBase::headers() const {
    return {QString::fromLatin1(kFrequencyHeader), QString::fromLatin1(kInstantaneousHeader),
            QString::fromLatin1(kAverageHeader), QString::fromLatin1(kPeakHeader)};
}

bool KOSpectrumAnaWrapperBase::prepareDataForExporting(KODataExporter&) {
    // A snapshot's bins belong to the rate it was taken at, whatever the engine runs at now.
    const double rate = binSampleRate() > 0.0 ? binSampleRate() : delegateSampleRate();
    std::array<std::unique_ptr<KOFloatBuffer>, kTraceCount> copies;
    {
        const std::lock_guard lock(modelLock());
        // If any buffer is missing, the export is refused before setExportData, so the previous
        // export state stays as it was.
        if (!mInstData || !mAvgData || !mPeakData)
            return false;
        copies = {std::make_unique<KOFloatBuffer>(*mInstData),
                  std::make_unique<KOFloatBuffer>(*mAvgData),
                  std::make_unique<KOFloatBuffer>(*mPeakData)};
    }
    // Conversion runs on private copies outside the model lock; a copy whose length differs from
    // the first throws rather than exporting mismatched rows.
    for (auto& copy : copies) {
        koru::platform::InternalInconsistencyException::check(copy->Length() == copies[0]->Length(),
                                                              kExportLengthMismatch);
        copy->ToDecibels(1, 1.0f);
        replaceNonFiniteByFloor(*copy);
    }
    setExportData(std::move(copies), rate);
    return true;
}
