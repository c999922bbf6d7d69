#pragma once

#include "framework/KOInstrumentBackgroundView.h"
#include "framework/ZOGaugeView.h"
#include "utility/ui/VETextAttributes.h"
#include "zotools/ChannelOutage.h"

#include <QList>
#include <QPointer>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

class KOSPLData;

// What an SPL read-out shows: the current level, AVG, peak, LEQ and the predicted LEQ, the
// weighting and speed, and a bar gauge of the current level.
//
// setData comes from the collector thread and the rest from main, so every shown value sits
// under mValueLock (a leaf lock); drawing copies them out first.
class KOSplViewBase : public KOInstrumentBackgroundView {
    Q_OBJECT
public:
    struct Values {
        float primary = 0.0f;
        float avg = 0.0f;
        float peak = 0.0f;
        float leq = 0.0f;
        float prediction = 0.0f;
        // The current level is a reading below the meter's range (primary holds its floor).
        bool belowRange = false;
    };

    explicit KOSplViewBase(QWidget* parent = nullptr);

    // Any thread: takes the statistics' values, moves the gauge and marks the view dirty.
    // Without a calibration for the device the levels are relative to full scale: a reading
    // below the range then says nothing of the room and is shown as no level, not as such.
    void setData(const KOSPLData& data, bool calibrated);
    void setValues(const Values& values);
    Values values() const;
    // Any thread. While the input device is away the current level reads kInputAwayText, while
    // the summing pair it measures lacks its source kSourceRemovedText: the meter measures
    // nothing (the statistics stay as they were).
    static constexpr const char* kInputAwayText = "Device away";
    static constexpr const char* kSourceRemovedText = "Source removed";
    // In place of the current level while it reads below the meter's range (digital silence).
    static constexpr const char* kBelowRangeText = "Below range";
    // The current level as the read-outs show it: the outage's cause, a reading below the range,
    // or the level.
    static QString currentLevelText(const Values& values, ChannelOutage outage);
    // What stands in place of the current level during `outage`.
    static QString awayTextFor(ChannelOutage outage);
    void setInputOutage(ChannelOutage outage);
    void setInputAway(bool away) { setInputOutage({away, false}); }
    bool inputAway() const;
    // What stands in place of the current level during an outage.
    ChannelOutage inputOutage() const;
    QString awayText() const;
    // `attributes` with the font made smaller where `text` would be wider than `width`.
    static VETextAttributes fittedTo(const VETextAttributes& attributes, const QString& text,
                                     double width);

    void setInstrumentSpeed(std::uint32_t speed);
    void setWeightingType(std::uint32_t weighting);
    std::uint32_t instrumentSpeed() const;
    std::uint32_t weightingType() const;
    // "<weighting>, <speed>".
    QString infoString() const;

    ZOGaugeView* gaugeView() const { return mGaugeView; }

protected:
    void createInfoCacheString();

    mutable std::mutex mValueLock; // leaf
    Values mValues;
    ChannelOutage mInputOutage;
    std::uint32_t mInstrumentSpeed = 0;
    std::uint32_t mWeightingType = 0;
    QString mInfoCacheString;
    QPointer<ZOGaugeView> mGaugeView;
};

// The numeric read-out of the SPL meter window: the level in large digits, the weighting and
// speed, AVG, peak and LEQ with its prediction, the LEQ run time and the time to the next reset,
// and "UNCALIBRATED" beside them while the meter has no calibration for the device.
class KOSplView : public KOSplViewBase {
    Q_OBJECT
public:
    static constexpr double kMainSize = 48.0;
    static constexpr double kSmallSize = 18.0;
    static constexpr double kCalSize = 32.0;
    static constexpr double kVerySmallSize = 12.0;
    static constexpr double kGaugeMinimum = 40.0;
    static constexpr double kGaugeMaximum = 120.0;

    explicit KOSplView(QWidget* parent = nullptr);
    ~KOSplView() override;

    // Any thread; nullopt removes the line.
    void setLeqRunTimeString(const std::optional<QString>& text);
    void setNextLEQResetTimeString(const std::optional<QString>& text);
    std::optional<QString> leqRunTimeString() const;
    std::optional<QString> nextLEQResetTimeString() const;

    void setCalibrated(bool calibrated);
    bool calibrated() const;

    // The texts drawn, top to bottom, for tests and the big display: level, info, AVG, PK, LEQ.
    QString levelText() const;
    QString leqText() const;

    const VETextAttributes& mainAttributes() const { return mTextDictionary_Main; }
    const VETextAttributes& calAttributes() const { return mTextDictionary_Cal; }

    // The line boxes of what is drawn now: every reading, and the "UNCALIBRATED" mark (empty
    // while calibrated).
    QList<QRectF> readingRects() const;
    QRectF uncalibratedRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // One text, centred on `at.x()` with its line box ending at `at.y()`.
    struct Line {
        QString text;
        QPointF at;
        VETextAttributes attributes;
    };
    // "UNCALIBRATED" in `box`, running upwards when `upright`.
    struct Mark {
        VETextAttributes attributes;
        QRectF box;
        bool upright = false;
    };
    std::vector<Line> readingLines() const;
    // Over a reading the mark would hide the very values the user checks: it goes where the
    // readings leave the most room, across a free band between them or upright in the column
    // beside them, as large as that room allows up to kCalSize.
    Mark uncalibratedMark(const std::vector<Line>& readings) const;
    static QRectF boxOf(const Line& line);

    VETextAttributes mTextDictionary_Main;
    VETextAttributes mTextDictionary_Small;
    VETextAttributes mTextDictionary_Cal;
    VETextAttributes mTextDictionary_VerySmall;
    std::optional<QString> mLEQRunTime;            // mValueLock
    std::optional<QString> mNextLEQRestTimeString; // mValueLock
    bool mCalibrated = false;                      // mValueLock
};
