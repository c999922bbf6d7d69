#pragma once

#include "AntialiasedPolyline.h"
#include "KOInstrumentBackgroundView.h"
#include "zotools/ZORingBuffer.h"

#include <QImage>
#include <QPainterPath>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class KOLevelHistoryBackingLayer;

// The base of the level plots: a decibel grid and two traces, the peak stroked and the RMS
// filled, built from rings of display values (the level as a fraction of the view height).
// The collector thread builds the paths and swaps them in; the main thread copies them out to
// draw. Neither side holds the path lock for longer than a swap or a copy.
class KOLevelHistoryAndDistributionView : public KOInstrumentBackgroundView {
    Q_OBJECT
public:
    using Ring = ZORingBuffer<float, 2500>;

    explicit KOLevelHistoryAndDistributionView(QWidget* parent = nullptr);
    ~KOLevelHistoryAndDistributionView() override;

    // Main thread. Rebuilds the grid.
    void setLowerBound(float minDB, float maxDB);
    float lowerBound() const { return mMinValue; }
    float upperBound() const { return mMaxValue; }

    void setColor(const QColor& colour);
    QColor color() const;

    void createBackingLayer() override;
    // Size changes rebuild the grid by themselves (resizeEvent): there is nothing to register.
    void registerForChangedBounds() {}
    // Null until the first drawing or size change.
    const KOLevelHistoryBackingLayer* backingLayer() const { return mBackingLayer.get(); }

    // Collector thread.
    void createPeakPathWithRingBuffer(const Ring& ring);
    virtual void createRMSPathWithRingBuffer(const Ring& ring);
    // A trace in y-up view coordinates; empty in this class.
    virtual QPainterPath pathWithRingBuffer(const Ring& ring) const;

    // Collector thread: draws the traces of the current paths for the next paint, so that the
    // main thread only composites them. For a view whose paths are redrawn from the collector
    // each time it marks itself dirty.
    void drawTracesAhead();

    QPainterPath peakPath() const;
    QPainterPath rmsPath() const;

    // A copy of the traces as last drawn, in device pixels; and how many of those drawings kept
    // the picture before them, moved by the scroll, and drew only what changed.
    QImage traceLayer() const;
    std::uint64_t scrolledFrames() const;

    // The backing colour, the grid and the traces over the view's area, into a y-down painter
    // (the widget's, or an image's of the view's size).
    virtual void drawContent(QPainter& painter);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void repaintChangedArea() override;

    // True when every path is one polyline along x with a point per value (a history), which
    // is drawn by the fast routines; other shapes are drawn by QPainter.
    virtual bool tracesRunAlongX() const;
    // Points the traces move left per display value; 0 when they do not scroll.
    virtual double scrollStep() const { return 0.0; }

    // The size the collector thread builds paths for.
    double viewWidth() const { return mViewWidth.load(std::memory_order_relaxed); }
    double viewHeight() const { return mViewHeight.load(std::memory_order_relaxed); }

private:
    QRectF traceClip() const;
    void drawBackground(QPainter& painter);
    // Into mTraceLayer, for a view of that size and ratio; under mTraceLock.
    void drawTraces(const QPainterPath& peak, const QPainterPath& rms, QSize viewSize, double ratio,
                    const QColor& colour);
    // The picture of mPeakPoints and mRMSPoints, drawn whole.
    void drawTracesAlongX(const QTransform& toDevice, const QColor& colour, const QColor& fill);
    void clearTraceRows(int first, int end);
    // Draws the picture of mPeakPoints and mRMSPoints by moving the one of mPeakShown and
    // mRMSShown left and drawing only the columns where they differ; false when it cannot.
    bool scrollTracesAlongX(const QTransform& toDevice, const QColor& colour, const QColor& fill);
    void unscrollTraceLayer();
    void drawTraceColumns(koru::framework::Columns columns, int clearFirst, int clearEnd,
                          const QTransform& toDevice, const QColor& colour, const QColor& fill);

    float mMaxValue = 0.0f;
    float mMinValue = -96.0f;
    std::unique_ptr<KOLevelHistoryBackingLayer> mBackingLayer;
    struct Paths {
        QPainterPath peak;
        QPainterPath rms;
        std::uint64_t generation = 0;
    };
    Paths pathsNow() const; // takes mPathLock

    mutable std::mutex mPathLock; // guards both paths and their generation only
    QPainterPath mPeakPath;
    QPainterPath mRMSPath;
    std::uint64_t mPathGeneration = 0;
    // Guards the trace layer and everything drawTraces keeps, the colour and what was drawn.
    // Never held together with mPathLock.
    mutable std::mutex mTraceLock;
    QColor mTraceColour;
    struct Drawn {
        std::uint64_t generation = 0;
        QSize size;
        double ratio = 0.0;
        QColor colour;
        bool valid = false;
    };
    Drawn mDrawn;
    // Set when the collector drew the traces for the next paint; mTickPaint (main thread) while
    // a redraw tick's paint is due.
    bool mDrawnAhead = false;
    bool mTickPaint = false;
    QImage mTraceLayer;
    // The backing colour with the grid over it, made on main when first drawn.
    QImage mBackground;
    QColor mBackgroundColour;
    std::pair<int, int> mTraceRows{0, 0}; // [first, end) rows the traces reached last time
    // For the traces along x: the points, and per column the rows the peak's stroke
    // may ink and the rows the area covers, this time and as the last picture left them.
    std::vector<QPointF> mPeakPoints;
    std::vector<QPointF> mRMSPoints;
    // The points the layer shows, while it shows the traces along x in mShownColour through
    // mShownTransform (mShownAlongX).
    std::vector<QPointF> mPeakShown;
    std::vector<QPointF> mRMSShown;
    bool mShownAlongX = false;
    QTransform mShownTransform;
    QColor mShownColour;
    std::uint64_t mScrolledFrames = 0;
    // The layer's column that shows the leftmost one of the view: scrolling moves it, not the
    // pixels.
    int mScroll = 0;
    // Reused for the parts of the traces drawn again.
    std::vector<QPointF> mPart;
    koru::framework::ColumnRows mPartRows;
    std::vector<std::pair<int, int>> mInked;
    std::vector<std::pair<int, int>> mFilled;
    std::vector<std::pair<int, int>> mInkLeft;
    std::vector<std::pair<int, int>> mAreaLeft;
    std::atomic<double> mViewWidth{0.0};
    std::atomic<double> mViewHeight{0.0};
    std::atomic<double> mDevicePixelRatio{1.0};
};
