/*
 * Draws and edits a grid that patches each destination channel, one per row, to a source channel,
 * one per column, of the delegate's patch matrix, with row labels on the left and upright column
 * labels along the top. Geometry is worked in y-up coordinates, with y measured from the widget's
 * bottom edge: mouse points pass through yUpPoint before hit testing, and drawing turns y-up
 * values back as height() minus y. Mouse and keys move a highlighted cell held in mChannelIndex
 * and mChannelNumber, which wrapHighlight keeps inside the grid, while assign and fillDiagonal
 * write the matrix and emit patchingChanged.
 */
#include "meters/ui/RBPatchView.h"

#include "engine/KOAD.h"
#include "meters/RBPatchMatrix.h"
#include "meters/RBPatchingProtocol.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

// The highlight is translucent, so the background stays visible through the row and column bands.
const QColor kHighlight = QColor::fromRgbF(0.1f, 0.1f, 1.0f, 0.6f);
const QColor kLine = QColor(191, 191, 191);
const QColor kPatchPoint = QColor(77, 77, 77);

// Lines sit on half points so a 0.5-wide line covers one row of pixels.
double onHalfPoint(double value) {
    // For example 3.2 becomes 3.5 and 7.6 becomes 8.5, so every grid line lands on the centre of a
    // pixel row or column.
    return std::round(value) + 0.5;
}

} // namespace

// Mouse tracking lets the highlight follow the pointer with no button held, strong focus lets the
// arrow keys reach the grid, and the opaque attribute holds because paintEvent fills the whole
// rect first.
RBPatchView::RBPatchView(QWidget* parent) : QWidget(parent) {
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(100, 100);
}

// Setting the delegate is the point where the widget is fixed to requiredSize(), so the grid
// exactly fills the height that the y-up arithmetic measures against.
void RBPatchView::setDelegate(RBPatchingProtocol* delegate) {
    mDelegate = delegate;
    const QSize size = requiredSize();
    setFixedSize(size);
    update();
}

// With no delegate, or with no matrix for the columns, the counts are zero, and the hit tests and
// highlight wrapping then fall back to row and column 0.
std::uint32_t RBPatchView::numberOfRows() const {
    return mDelegate ? mDelegate->numberChannels() : 0;
}

std::uint32_t RBPatchView::numberOfColumns() const {
    if (!mDelegate || !mDelegate->patchMatrix())
        return 0;
    return std::uint32_t(mDelegate->patchMatrix()->channelNames().size());
}

// The base size is one kCell square per cell plus the label strips; any row whose source is gone
// can widen it so that its text (plus 4 for the inset) fits past the row labels.
QSize RBPatchView::requiredSize() const {
    double width = numberOfColumns() * kCell + kRowLabelWidth;
    // A row whose source left says so in words, which may need more room than the grid has.
    const RBPatchMatrix* matrix = mDelegate ? mDelegate->patchMatrix() : nullptr;
    for (std::uint32_t i = 0; matrix && i < numberOfRows(); ++i) {
        if (matrix->sourceGoneAtIndex(i))
            width = std::max(width, kRowLabelWidth + 4 +
                                        labelMetrics().horizontalAdvance(goneRowText(*matrix, i)));
    }
    return QSize(int(std::ceil(width)), int(numberOfRows() * kCell + kColumnLabelHeight));
}

QString RBPatchView::removedSourceText() {
    return QString::fromLatin1(KOAD::kRemovedSourceName);
}

QString RBPatchView::awaitedSourceText(const QString& device) {
    return QStringLiteral("(waiting for \u201C%1\u201D)").arg(device);
}

// The waiting text is used only when the matrix marks the row as awaited and the delegate names a
// device; otherwise the row shows the removed-source name.
QString RBPatchView::goneRowText(const RBPatchMatrix& matrix, std::uint32_t row) const {
    const QString device = mDelegate ? mDelegate->awaitedDeviceName() : QString();
    return matrix.sourceAwaitedAtIndex(row) && !device.isEmpty() ? awaitedSourceText(device)
                                                                 : removedSourceText();
}

QFont RBPatchView::labelFont() const {
    QFont labels = font();
    labels.setPixelSize(9);
    return labels;
}

QFontMetricsF RBPatchView::labelMetrics() const {
    return QFontMetricsF(labelFont());
}

QPointF RBPatchView::yUpPoint(QPointF widget) const {
    return QPointF(widget.x(), height() - widget.y());
}

// Returns widget coordinates: x from the column origin, and y turned down from the y-up row
// origin.
QPointF RBPatchView::cellCentre(std::uint32_t row, std::int32_t column) const {
    const double x = xOriginForChannelNumber(column) + kCell / 2;
    const double yUp = yOriginForChannelIndex(row) + kCell / 2;
    return QPointF(x, height() - yUp);
}

bool RBPatchView::pointIsInPatchingRect(QPointF p) const {
    // A 1 × 1 square at the point must lie wholly inside the area right of the row labels and
    // below the column labels.
    const double gridRight = kRowLabelWidth + numberOfColumns() * kCell;
    return p.x() >= kRowLabelWidth && p.x() + 1.0 <= std::min(double(width()), gridRight) &&
           p.y() >= 0.0 && p.y() + 1.0 <= height() - kColumnLabelHeight;
}

std::uint32_t RBPatchView::channelIndexForPoint(QPointF p) const {
    const std::uint32_t rows = numberOfRows();
    if (rows == 0)
        return 0;
    const double row = std::trunc(double(rows) - p.y() / kCell);
    // The bottom edge would give `rows` itself, a row nobody sees.
    return std::uint32_t(std::clamp(row, 0.0, double(rows - 1)));
}

std::int32_t RBPatchView::channelNumberForPoint(QPointF p) const {
    const std::uint32_t columns = numberOfColumns();
    if (columns == 0)
        return 0;
    // For example, a point 2.5 cells right of the row labels gives column 2; points left of the
    // grid clamp to 0.
    const double column = std::trunc((p.x() - kRowLabelWidth) / kCell);
    return std::int32_t(std::clamp(column, 0.0, double(columns - 1)));
}

double RBPatchView::xOriginForChannelNumber(std::int32_t column) const {
    return kRowLabelWidth + kCell * column;
}

// This is the y-up bottom edge of the row: row 0 lies one cell below the column label band.
double RBPatchView::yOriginForChannelIndex(std::uint32_t row) const {
    return height() - kColumnLabelHeight - kCell - kCell * row;
}

// Row labels are numbered from 1, so index 0 reads "Channel 1".
QString RBPatchView::destinationNameAtIndex(std::uint32_t index) {
    return QStringLiteral("Channel %1").arg(index + 1);
}

void RBPatchView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Inside the patch menu the grid takes the keys, so the arrows move its highlight.
    setFocus(Qt::PopupFocusReason);
}

void RBPatchView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The whole rect is filled before any early return, because the opaque paint attribute leaves
    // undrawn pixels undefined.
    painter.fillRect(rect(), palette().color(QPalette::Window));
    if (!mDelegate || !mDelegate->patchMatrix())
        return;
    const RBPatchMatrix& matrix = *mDelegate->patchMatrix();
    const std::uint32_t rows = numberOfRows();
    const std::uint32_t columns = numberOfColumns();
    const double w = width();
    const double h = height();
    // Widget y of a y-up value.
    auto down = [h](double yUp) { return h - yUp; };

    painter.setFont(labelFont());
    const QColor labelColour = palette().color(QPalette::WindowText);

    // Highlight: the row band up to the highlighted cell, the column band up to the top.
    if (rows > 0 && columns > 0) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(kHighlight);
        const double cellX = xOriginForChannelNumber(mChannelNumber);
        const double cellY = yOriginForChannelIndex(mChannelIndex);
        // The row band runs from the left edge through the highlighted cell's right edge; the
        // column band runs from the widget top, through the column labels, down to the cell's
        // bottom edge.
        painter.drawRoundedRect(QRectF(0, down(cellY + kCell), cellX + kCell, kCell), 4, 4);
        painter.drawRoundedRect(QRectF(cellX, 0, kCell, down(cellY)), 4, 4);
        painter.setRenderHint(QPainter::Antialiasing, false);
    }

    painter.setPen(QPen(kLine, 0.5));
    for (std::uint32_t i = 0; i < rows; ++i) {
        // Each line is drawn at the row's top edge, and the row's label fills the cell-high strip
        // below it; the highlighted row's label is drawn in white over the band.
        const double top = yOriginForChannelIndex(i) + kCell;
        const double y = onHalfPoint(down(top));
        painter.setPen(QPen(kLine, 0.5));
        painter.drawLine(QPointF(0, y), QPointF(w, y));
        painter.setPen(i == mChannelIndex ? Qt::white : labelColour);
        painter.drawText(QRectF(2, down(top), kRowLabelWidth - 2, kCell),
                         Qt::AlignLeft | Qt::AlignVCenter, destinationNameAtIndex(i));
    }
    painter.setPen(QPen(kLine, 0.5));
    // The loop runs to columns inclusive, so the n columns get n + 1 vertical lines, closing the
    // right edge.
    for (std::uint32_t k = 0; k <= columns; ++k) {
        const double x = onHalfPoint(xOriginForChannelNumber(std::int32_t(k)));
        painter.drawLine(QPointF(x, 0), QPointF(x, h));
    }

    // Patch points: the two diagonals of the cell, inset by 2.
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(kPatchPoint, 3.0));
    for (std::uint32_t i = 0; i < rows; ++i) {
        if (matrix.sourceGoneAtIndex(i)) {
            // No point in the grid: the row says what became of its source.
            painter.save();
            painter.setPen(labelColour);
            const double top = yOriginForChannelIndex(i) + kCell;
            painter.drawText(QRectF(xOriginForChannelNumber(0) + 2, down(top),
                                    std::max(0.0, w - xOriginForChannelNumber(0) - 2), kCell),
                             Qt::AlignLeft | Qt::AlignVCenter, goneRowText(matrix, i));
            painter.restore();
            continue;
        }
        const std::int32_t column = matrix.channelNumberAtIndex(i);
        // A channel number outside 0..columns − 1 draws no point for that row.
        if (column < 0 || std::uint32_t(column) >= columns)
            continue;
        const double x = xOriginForChannelNumber(column);
        const double yTop = down(yOriginForChannelIndex(i) + kCell);
        // Two diagonals from (2, 2) to (10, 10) inside the cell form the cross that marks the
        // patch.
        painter.drawLine(QPointF(x + 2, yTop + 10), QPointF(x + 10, yTop + 2));
        painter.drawLine(QPointF(x + 2, yTop + 2), QPointF(x + 10, yTop + 10));
    }
    painter.setRenderHint(QPainter::Antialiasing, false);

    // Column labels read upwards, standing on the top edge of the grid.
    for (std::uint32_t j = 0; j < columns; ++j) {
        painter.save();
        // The origin is moved to the top edge of the grid and rotated by −90°, so text drawn along
        // the new x axis runs upward inside the label band.
        painter.translate(xOriginForChannelNumber(std::int32_t(j)), kColumnLabelHeight - 1);
        painter.rotate(-90);
        painter.setPen(std::int32_t(j) == mChannelNumber ? Qt::white : labelColour);
        painter.drawText(QRectF(0, 0, kColumnLabelHeight, kCell), Qt::AlignLeft | Qt::AlignVCenter,
                         matrix.channelNameAtIndex(j));
        painter.restore();
    }
}

// A row that the matrix has no item for changes nothing, yet the signal and repaint still follow.
void RBPatchView::assign(std::uint32_t row, std::int32_t column) {
    if (!mDelegate || !mDelegate->patchMatrix())
        return;
    if (RBPatchItem* item = mDelegate->patchMatrix()->patchItemAtIndex(row))
        item->setChannelNumber(column);
    emit patchingChanged();
    update();
}

// Row row + s gets column (column + s) mod columns for s below min(rows, columns); for example,
// with 3 columns, row 1 and column 2 give rows 1, 2, 3 the columns 2, 0, 1.
void RBPatchView::fillDiagonal(std::uint32_t row, std::int32_t column) {
    if (!mDelegate || !mDelegate->patchMatrix())
        return;
    const std::uint32_t columns = numberOfColumns();
    const std::uint32_t n = std::min(numberOfRows(), columns);
    RBPatchMatrix& matrix = *mDelegate->patchMatrix();
    // Beyond the visible rows on purpose: adding channels later shows the diagonal going on.
    for (std::uint32_t step = 0; step < n; ++step) {
        if (RBPatchItem* item = matrix.patchItemAtIndex(row + step))
            item->setChannelNumber(std::int32_t((std::uint32_t(column) + step) % columns));
    }
    emit patchingChanged();
    update();
}

// Clicks outside the grid are still accepted, so they do nothing rather than reach the widget's
// parent.
void RBPatchView::mousePressEvent(QMouseEvent* event) {
    const QPointF p = yUpPoint(event->position());
    if (!pointIsInPatchingRect(p)) {
        event->accept();
        return;
    }
    // Any button other than the left one fills a diagonal instead of patching a single cell.
    if (event->button() == Qt::LeftButton)
        assign(channelIndexForPoint(p), channelNumberForPoint(p));
    else
        fillDiagonal(channelIndexForPoint(p), channelNumberForPoint(p));
    event->accept();
}

void RBPatchView::mouseDoubleClickEvent(QMouseEvent* event) {
    const QPointF p = yUpPoint(event->position());
    if (pointIsInPatchingRect(p))
        fillDiagonal(channelIndexForPoint(p), channelNumberForPoint(p));
    event->accept();
}

void RBPatchView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF p = yUpPoint(event->position());
    if (!pointIsInPatchingRect(p))
        return;
    const std::uint32_t row = channelIndexForPoint(p);
    const std::int32_t column = channelNumberForPoint(p);
    // Repaints only when the pointer enters a different cell, although wrapHighlight below
    // schedules a repaint of its own.
    if (row != mChannelIndex || column != mChannelNumber) {
        mChannelIndex = row;
        mChannelNumber = column;
        update();
    }
    wrapHighlight();
}

bool RBPatchView::event(QEvent* event) {
    // Tab would move the focus out of the grid; like every key the grid does not use, it is
    // swallowed instead.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            key->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

// The keys only step the highlight; wrapHighlight then brings it back inside the grid, so Right on
// the last column lands on column 0.
void RBPatchView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Left:
        --mChannelNumber;
        break;
    case Qt::Key_Right:
        ++mChannelNumber;
        break;
    case Qt::Key_Down:
        ++mChannelIndex;
        break;
    case Qt::Key_Up:
        // Wraps below to the last row.
        mChannelIndex = mChannelIndex == 0 ? std::uint32_t(-1) : mChannelIndex - 1;
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        assign(mChannelIndex, mChannelNumber);
        // After patching, Enter moves one row down and one column right, so repeated presses build
        // a diagonal one cell at a time.
        ++mChannelIndex;
        ++mChannelNumber;
        break;
    case Qt::Key_Space:
        assign(mChannelIndex, mChannelNumber);
        break;
    case Qt::Key_Escape:
        // Passed on: it closes the menu the grid sits in.
        event->ignore();
        return;
    default:
        break;
    }
    event->accept();
    wrapHighlight();
}

// The highlight is wrapped instead of clamped: column −1 becomes the last column and one past the
// end becomes 0, and the row marker uint32(−1) left by Up on row 0 becomes the last row. With an
// empty grid both end at 0.
void RBPatchView::wrapHighlight() {
    const std::uint32_t rows = numberOfRows();
    const std::uint32_t columns = numberOfColumns();
    if (mChannelNumber < 0)
        mChannelNumber = columns > 0 ? std::int32_t(columns - 1) : 0;
    else if (std::uint32_t(mChannelNumber) >= columns)
        mChannelNumber = 0;
    if (mChannelIndex == std::uint32_t(-1))
        mChannelIndex = rows > 0 ? rows - 1 : 0;
    else if (mChannelIndex >= rows)
        mChannelIndex = 0;
    update();
}
