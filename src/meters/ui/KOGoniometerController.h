#pragma once

#include "framework/KOInstrumentController.h"
#include "meters/KOGoniometerInstrument.h"

#include <atomic>
#include <memory>

class KOGoniometerView;
class KOGoniometerWrapper;
class QCheckBox;

// The goniometer window: channels A and B, the picture and its correlation meter, which the
// overlay's check box and the menu show or hide. The picture stays square: a resize that leaves
// it otherwise is followed by one that squares it. Saved with the base keys plus the model's
// archive under "goniowrap"; sessions that kept "chA" and "chB" beside the window's keys still
// load.
class KOGoniometerController : public KOInstrumentController {
    Q_OBJECT
public:
    static constexpr const char* kNibName = "goniometer";
    static constexpr qint64 kShowCorrelationTag = 119;
    static constexpr const char* kWrapperKey = "goniowrap";
    static constexpr int kMinimumSide = 140;

    KOGoniometerController();
    ~KOGoniometerController() override;

    void initWithWindowNibName(const QString& nibName, const QVariantMap* dictionary) override;
    QVariantMap dictionaryRepresentation() const override;
    void dataCollection() override;

    QMenu* instrumentMenu() override;
    bool showCorrelation() const;
    void setShowCorrelation(bool show);
    void toggleCorrelation() { setShowCorrelation(!showCorrelation()); }

    qint64 inChannelA() const override;
    bool inChannelAGone() const override;
    bool inChannelBGone() const override;
    bool inChannelAWaiting() const override;
    bool inChannelBWaiting() const override;
    void setInChannelA(qint64 channel) override;
    qint64 inChannelB() const override;
    void setInChannelB(qint64 channel) override;

    KOGoniometerView* view() const { return mView; }
    KOGoniometerInstrument* instrument() const;
    KOGoniometerWrapper* wrapper() const { return mGoniometerWrapper.get(); }

protected:
    std::unique_ptr<QMainWindow> buildWindow(const QString& nibName) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The saved model, or none when the dictionary has no readable one.
    std::unique_ptr<KOGoniometerWrapper> restoredWrapper(const QVariantMap& dictionary) const;
    // Resizes the window so that the view is square, following the side that changed most
    // since the last square.
    void keepSquare();

    std::unique_ptr<KOGoniometerWrapper> mGoniometerWrapper;
    bool mSquaringQueued = false;
    int mSquareSide = 0;
    KOGoniometerView* mView = nullptr; // owned by the window
    QCheckBox* mShowCorrelationButton = nullptr;
    KOGoniometerInstrument::Block mBlock; // collector
    static std::atomic<unsigned> sCount;
};
