/*
 * Implements the shared FFT model around three drawing-data traces that the constructor creates
 * and that are then set up by initWithName or restored by initWithCoder, with encodeWithCoder
 * writing the same keys back. Every per-trace accessor goes through trace(), which checks the
 * index; setters write under the model lock, then emit traceAttributesChanged and call the
 * delegate after the lock is released. Export takes two steps: a subclass's
 * prepareDataForExporting hands copies to setExportData, enumerateRows turns them into rows, and
 * exportFinished frees them. Legend icons are only drawn on the GUI application's own thread.
 */
#include "analysers/KOFFTInstrumentWrapperBase.h"

#include "engine/KOFloatBuffer.h"
#include "framework/KOFFTDrawingData.h"
#include "framework/ZOLogViewMath.h"
#include "platform/exceptions/InternalInconsistencyException.h"
#include "platform/formatter/KOStandardNumberFormatters.h"
#include "platform/fourcc/FourCC.h"
#include "platform/log/Log.h"
#include "shell/KORUDictionaryAdditions.h"
#include "shell/NumberValueFormatter.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QThread>

#include <cmath>
#include <mutex>

using koru::platform::InternalInconsistencyException;
using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;

namespace {

// Indexed by trace number, so the decode and encode loops pair trace i with key i; more
// initialisers than kTraceCount would not compile.
const char* const kDrawDataKeys[KOFFTInstrumentWrapperBase::kTraceCount] = {
    KOFFTInstrumentWrapperBase::kDrawDataKey1, KOFFTInstrumentWrapperBase::kDrawDataKey2,
    KOFFTInstrumentWrapperBase::kDrawDataKey3};

// Icons need the GUI application and its thread; a model decoded elsewhere goes without.
bool canMakeIcons() {
    // qobject_cast yields null under a plain QCoreApplication or when no application exists, so
    // both cases skip icons.
    const auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return application != nullptr && QThread::currentThread() == application->thread();
}

} // namespace

// Draws into a 32 by 32 premultiplied ARGB image on a transparent background; returns an empty
// QIcon where icons cannot be made, so callers must accept a null icon.
QIcon KOFFTInstrumentWrapperBase::legendIcon(const QColor& colour, bool frozen, LegendMark mark) {
    if (!canMakeIcons())
        return {};
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The ring is light grey for a frozen copy and near black for a running measurement.
    painter.setPen(QPen(frozen ? QColor(200, 200, 200) : QColor(40, 40, 40), 3.0));
    // Opaque, so that the dot reads as the trace's colour on any row background.
    QColor dot = colour.toRgb();
    dot.setAlphaF(1.0f);
    painter.setBrush(dot);
    switch (mark) {
    case LegendMark::Dot:
        painter.drawEllipse(QRectF(5.5, 5.5, 21.0, 21.0));
        break;
    case LegendMark::Snapshot:
        painter.drawRoundedRect(QRectF(4.5, 8.5, 23.0, 17.0), 2.5, 2.5);
        painter.drawRect(QRectF(9.5, 4.5, 6.0, 4.0)); // the viewfinder of a camera
        break;
    case LegendMark::Accumulator:
        // Layers laid one on another.
        painter.drawRoundedRect(QRectF(8.5, 2.5, 19.0, 8.0), 2.0, 2.0);
        painter.drawRoundedRect(QRectF(4.5, 11.5, 23.0, 9.0), 2.0, 2.0);
        painter.drawRoundedRect(QRectF(4.5, 21.5, 19.0, 8.0), 2.0, 2.0);
        break;
    case LegendMark::Average:
        painter.drawEllipse(QRectF(7.5, 9.5, 17.0, 17.0));
        painter.drawRect(QRectF(5.5, 3.5, 21.0, 3.0)); // the bar of a mean
        break;
    case LegendMark::Difference: {
        const QPointF triangle[] = {{16.0, 3.5}, {28.5, 27.5}, {3.5, 27.5}};
        painter.drawPolygon(triangle, 3);
        break;
    }
    }
    // Ending the painter releases the image before it is turned into a pixmap.
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

// Off the GUI thread this does nothing and the previous icon stays; both init paths call it last,
// so the icon shows trace 0's final colour.
void KOFFTInstrumentWrapperBase::refreshLegendIcon() {
    if (canMakeIcons())
        setIcon(legendIconOfColour(colorForTrace(0)));
}

// All three traces exist from construction on, before any init call, so trace() finds every entry
// set; each starts as octave bars at kTraceOffset.
KOFFTInstrumentWrapperBase::KOFFTInstrumentWrapperBase() {
    for (auto& data : mDrawingData)
        data =
            std::make_unique<KOFFTDrawingData>(KOFFTDrawingData::kOctaveBars, true, kTraceOffset);
}

KOFFTInstrumentWrapperBase::~KOFFTInstrumentWrapperBase() = default;

// setOctaveMode can run first because trace 0 already exists; setFFTSize dispatches to the
// subclass override here, so its buffers are built before the icon is refreshed.
void KOFFTInstrumentWrapperBase::initWithName(const QString& title, std::uint32_t fftSize) {
    KOInstrumentWrapper::initWithName(title);
    setOctaveMode(kDefaultOctaveMode);
    setFFTSize(fftSize);
    setShow(true);
    refreshLegendIcon();
}

void KOFFTInstrumentWrapperBase::initWithName(const QString& title) {
    initWithName(title, kDefaultFFTSize);
}

// A trace whose stored value is missing or not a map keeps the constructor's defaults.
void KOFFTInstrumentWrapperBase::initWithCoder(KeyedUnarchiver& coder) {
    KOInstrumentWrapper::initWithCoder(coder);
    for (int i = 0; i < kTraceCount; ++i) {
        const QVariant stored = coder.decodeValue(QString::fromLatin1(kDrawDataKeys[i]));
        if (stored.typeId() == QMetaType::QVariantMap)
            KORUDictionaryAdditions::copyToDrawingData(stored.toMap(), *mDrawingData[i]);
    }
    // Example: an absent key, 0, a negative value or 2^32 all give 16384; 4096 passes on to
    // setFFTSize, where a subclass may still replace it.
    const qint64 size = coder.decodeInt(QString::fromLatin1(kFFTSizeKey), 0);
    // A size that does not fit 32 bits is as unusable as none; the subclass refuses odd ones.
    setFFTSize(size > 0 && size <= qint64(UINT32_MAX) ? std::uint32_t(size) : kDefaultFFTSize);
    const qint64 window = coder.decodeInt(QString::fromLatin1(kWindowTypeKey), 0);
    // An absent or zero window type leaves the subclass's current window untouched.
    if (window != 0)
        setWindowType(std::uint32_t(window));
    const qint64 octaves = coder.decodeInt(QString::fromLatin1(kOctaveModeKey), 0);
    // Example: 0 or absent gives 3, 48 is clamped to 24, and -5 is clamped to 1.
    setOctaveMode(octaves == 0 ? kDefaultOctaveMode : int(std::clamp<qint64>(octaves, 1, 24)));
    // An archive without the flag keeps the model visible rather than hiding it unasked.
    setShow(coder.decodeBool(QString::fromLatin1(kShowKey), true));
    refreshLegendIcon();
}

// Writes the keys initWithCoder reads; the window type written is windowType(), so the base itself
// always stores 'hann'.
void KOFFTInstrumentWrapperBase::encodeWithCoder(KeyedArchiver& coder) const {
    KOInstrumentWrapper::encodeWithCoder(coder);
    coder.encodeInt(QString::fromLatin1(kOctaveModeKey), octaveMode());
    coder.encodeInt(QString::fromLatin1(kWindowTypeKey), windowType());
    coder.encodeBool(QString::fromLatin1(kShowKey), show());
    coder.encodeInt(QString::fromLatin1(kFFTSizeKey), FFTSize());
    for (int i = 0; i < kTraceCount; ++i)
        coder.encodeValue(QString::fromLatin1(kDrawDataKeys[i]),
                          KORUDictionaryAdditions::dictionaryWithDrawingData(*mDrawingData[i]));
}

// The base only stores and logs; a subclass override reaches the stored value through this version
// or storeFFTSize.
void KOFFTInstrumentWrapperBase::setFFTSize(std::uint32_t size) {
    storeFFTSize(size);
    koru::log::debug("{} {}", "setFFTSize", size);
}

// A relaxed load, readable from any thread without the model lock, but it implies no ordering with
// buffer contents.
std::uint32_t KOFFTInstrumentWrapperBase::FFTSize() const {
    return mFFTSize.load(std::memory_order_relaxed);
}

std::uint32_t KOFFTInstrumentWrapperBase::windowType() const {
    return koru::platform::fourCC("hann");
}

// The argument is only logged: the base keeps no window state, so the delegate always hears
// windowType(), whatever was passed.
void KOFFTInstrumentWrapperBase::setWindowType(std::uint32_t type) {
    koru::log::debug("{} set window type:{}", title().toStdString(), type);
    notifyWindowTypeChanged();
}

// The resolution lives only on trace 0's axis; traces 1 and 2 are not touched.
void KOFFTInstrumentWrapperBase::setOctaveMode(int mode) {
    trace(0).LogViewMath().setOctaveMode(mode);
}

int KOFFTInstrumentWrapperBase::octaveMode() const {
    return trace(0).LogViewMath().bandsPerOctave();
}

// Written to all three traces without the model lock; accumulationMode reads it back from trace 0
// only.
void KOFFTInstrumentWrapperBase::setAccumulationMode(std::uint32_t mode) {
    for (auto& data : mDrawingData)
        data->setAccumulationMode(mode);
}

std::uint32_t KOFFTInstrumentWrapperBase::accumulationMode() const {
    return trace(0).accumulationMode();
}

// Throws for an index outside 0..2 or an entry never created; it is const yet returns a mutable
// reference, so const getters and setters share this one check.
KOFFTDrawingData& KOFFTInstrumentWrapperBase::trace(int traceIndex) const {
    InternalInconsistencyException::check(traceIndex >= 0 && traceIndex < kTraceCount,
                                          kTraceIndexOutOfRange);
    KOFFTDrawingData* data = mDrawingData[std::size_t(traceIndex)].get();
    InternalInconsistencyException::check(data != nullptr, kDrawingDataIsNull);
    return *data;
}

KOFFTDrawingData* KOFFTInstrumentWrapperBase::drawingDataForTrace(int traceIndex) const {
    return &trace(traceIndex);
}

// Example: a named colour such as red is stored as its RGB components (1, 0, 0) with its own
// alpha. Only trace 0 refreshes the icon, since the legend uses trace 0's colour.
void KOFFTInstrumentWrapperBase::setColor(const QColor& color, int traceIndex) {
    KOFFTDrawingData& data = trace(traceIndex);
    // Colours without RGB components (named, HSV) are stored by their RGB values.
    const QColor rgb = QColor::fromRgbF(color.toRgb().redF(), color.toRgb().greenF(),
                                        color.toRgb().blueF(), color.alphaF());
    {
        const std::lock_guard lock(modelLock());
        data.SetColor(rgb);
    }
    if (traceIndex == 0)
        refreshLegendIcon();
    emit traceAttributesChanged();
    if (auto* d = delegate())
        d->wrapperDidChangeColorAttributes(this);
}

QColor KOFFTInstrumentWrapperBase::colorForTrace(int traceIndex) const {
    return trace(traceIndex).Color();
}

// Unlike setColor and setDraws, no delegate is told of a drawing-mode change.
void KOFFTInstrumentWrapperBase::setDrawingMode(std::uint32_t mode, int traceIndex) {
    KOFFTDrawingData& data = trace(traceIndex);
    {
        const std::lock_guard lock(modelLock());
        data.setDrawMode(mode);
    }
    emit traceAttributesChanged();
}

std::uint32_t KOFFTInstrumentWrapperBase::drawingModeForTrace(int traceIndex) const {
    return trace(traceIndex).drawMode();
}

void KOFFTInstrumentWrapperBase::setDraws(bool draws, int traceIndex) {
    KOFFTDrawingData& data = trace(traceIndex);
    {
        const std::lock_guard lock(modelLock());
        data.setVisible(draws);
    }
    emit traceAttributesChanged();
    if (auto* d = delegate())
        d->wrapperDidChangeDrawingAttributes(this);
}

bool KOFFTInstrumentWrapperBase::drawsTraceNumber(int traceIndex) const {
    return trace(traceIndex).visible();
}

// exchange compares and stores in one step, so showChanged fires only when the value actually
// changes.
void KOFFTInstrumentWrapperBase::setShow(bool show) {
    if (mShow.exchange(show, std::memory_order_relaxed) != show)
        emit showChanged(show);
}

void KOFFTInstrumentWrapperBase::notifyFFTSizeChanged() {
    if (auto* d = delegate())
        d->wrapperDidChangeFFTSize(this, FFTSize());
}

void KOFFTInstrumentWrapperBase::notifyWindowTypeChanged() {
    if (auto* d = delegate())
        d->wrapperDidChangeWindowType(this, windowType());
}

// Without a delegate the rate is 0, which makes every "f" cell of an export 0.
double KOFFTInstrumentWrapperBase::delegateSampleRate() const {
    auto* d = delegate();
    return d != nullptr ? d->currentSampleRate() : 0.0;
}

bool KOFFTInstrumentWrapperBase::prepareDataForExporting(KODataExporter&) {
    return false;
}

// The row count comes from copy 0 alone; a null copy in another column exports as 0.
void KOFFTInstrumentWrapperBase::setExportData(
    std::array<std::unique_ptr<KOFloatBuffer>, kTraceCount> copies, double sampleRate) {
    mExportData = std::move(copies);
    mExportLength = mExportData[0] ? mExportData[0]->Length() : 0;
    mExportSampleRate = sampleRate;
}

void KOFFTInstrumentWrapperBase::enumerateRows(const RowVisitor& visitor) {
    const QStringList columns = headers();
    if (columns.isEmpty() || mExportLength == 0)
        return;
    const qsizetype valueColumns = std::min<qsizetype>(columns.size() - 1, kTraceCount);
    const float length = float(mExportLength);
    koru::ExportRow row;
    // Only the lower half of the buffer, the bins below half the length, becomes rows, matching
    // exportRowCount.
    for (std::uint64_t i = 0; i < mExportLength / 2; ++i) {
        row.clear();
        const double quotient = double(float(i) / length);
        row.set(columns[0], double(float(quotient * mExportSampleRate)));
        for (qsizetype k = 0; k < valueColumns; ++k) {
            const KOFloatBuffer* copy = mExportData[std::size_t(k)].get();
            const float value = copy != nullptr ? copy->ValueAt(std::uint32_t(i)) : 0.0f;
            row.set(columns[k + 1], double(value));
        }
        if (!visitor(row))
            return;
    }
}

// Once the length is 0, a later enumerateRows returns at once and exportRowCount reports 0.
void KOFFTInstrumentWrapperBase::exportFinished(KODataExporter&) {
    for (auto& copy : mExportData)
        copy.reset();
    mExportLength = 0;
}

std::optional<std::uint64_t> KOFFTInstrumentWrapperBase::exportRowCount() const {
    return mExportLength / 2;
}

std::shared_ptr<koru::ValueFormatter>
KOFFTInstrumentWrapperBase::formatterForHeader(const QString& key) {
    if (key == QLatin1String(kFrequencyHeader))
        return std::make_shared<koru::NumberValueFormatter>(
            KOStandardNumberFormatters::standardFormatterForFrequencies());
    return std::make_shared<koru::NumberValueFormatter>(
        KOStandardNumberFormatters::standardFormatterForDbLevels());
}

std::optional<QString> KOFFTInstrumentWrapperBase::unitForHeader(const QString& key) const {
    return QString::fromLatin1(key == QLatin1String(kFrequencyHeader) ? kFrequencyUnit
                                                                      : kLevelUnit);
}

// NaN, +inf and -inf all become -144, so even a positive infinity is floored.
void KOFFTInstrumentWrapperBase::replaceNonFiniteByFloor(KOFloatBuffer& buffer) {
    float* values = buffer.Data();
    for (std::uint32_t i = 0; i < buffer.Length(); ++i) {
        if (!std::isfinite(values[i]))
            values[i] = kDecibelFloor;
    }
}
