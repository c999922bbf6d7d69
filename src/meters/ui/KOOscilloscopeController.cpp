/*
 * Drives the oscilloscope window: it builds the control panel, restores and archives its settings,
 * keeps the pop-ups and the instrument menu in step with the time per division, and on each
 * collection pass copies the instrument's capture into the view's two traces. Each setter stores
 * its value (in the instrument or in an atomic) and then reselects the matching control with that
 * control's signals blocked, so panel, menus and archive all go through one path. The time items
 * are tags in thousandths of a sample, rebuilt from mSR whenever the unit or the sample rate
 * changes. dataCollection reads the atomics the setters store and passes the next capture length
 * to the instrument with each snapshot.
 */
#include "meters/ui/KOOscilloscopeController.h"

#include "framework/ChannelSourceArchive.h"
#include "framework/ColourWell.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/KOColorAdditions.h"
#include "framework/KOInstrumentControlView.h"
#include "framework/KOInstrumentWindow.h"
#include "framework/KOMenuAdditions.h"
#include "framework/KOPopUpButtonAdditions.h"
#include "meters/ui/KOMeterViews.h"
#include "utility/ui/KOInfoPanel.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QSignalBlocker>
#include <QSlider>

#include <array>
#include <cmath>
#include <cstdlib>

namespace ChannelSourceArchive = koru::framework::ChannelSourceArchive;

namespace {
const QString kUnitKey = QStringLiteral("Oscilloscope.TimePerDiv.Unit");
const QString kDrawAKey = QStringLiteral("Oscilloscope.Draw.ChA");
const QString kDrawBKey = QStringLiteral("Oscilloscope.Draw.ChB");
const QString kTimePerDivKey = QStringLiteral("Oscilloscope.TimePerDiv.Samples");
const QString kChannelAKey = QStringLiteral("Oscilloscope.ChannelA");
const QString kChannelBKey = QStringLiteral("Oscilloscope.ChannelB");
const QString kTriggerLevelKey = QStringLiteral("Oscilloscope.TriggerLevel");
const QString kTriggerSourceKey = QStringLiteral("Oscilloscope.TriggerSource");
const QString kColorAKey = QStringLiteral("Oscilloscope.Color.ChannelA");
const QString kColorBKey = QStringLiteral("Oscilloscope.Color.ChannelB");

// Titles of the time items per unit; samples become tags by times 1000, microseconds by the sample
// rate (see timePerDivTags).
constexpr std::array<std::uint32_t, 10> kSampleValues{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
constexpr std::array<std::uint32_t, 10> kMicrosecondValues{50,   100,  200,   500,   1000,
                                                           2000, 5000, 10000, 20000, 50000};

// A missing key, a value that is not a number or a negative number all give `fallback`; a null
// dictionary does too.
qint64 unsignedFrom(const QVariantMap* d, const QString& key, qint64 fallback) {
    if (d == nullptr) {
        return fallback;
    }
    bool ok = false;
    const qint64 value = d->value(key).toLongLong(&ok);
    return ok && value >= 0 ? value : fallback;
}

// Only a present key is read, so an absent one keeps the default rather than reading as false.
bool boolFrom(const QVariantMap* d, const QString& key, bool fallback) {
    return d != nullptr && d->contains(key) ? d->value(key).toBool() : fallback;
}

// NaN and infinities fall back, so an archived non-finite level never reaches the instrument.
float floatFrom(const QVariantMap* d, const QString& key, float fallback) {
    if (d == nullptr) {
        return fallback;
    }
    bool ok = false;
    const double value = d->value(key).toDouble(&ok);
    return ok && std::isfinite(value) ? float(value) : fallback;
}

// Signals are blocked while the tag is selected, so setting the pop-up from code emits nothing
// from it.
void select(QComboBox* popUp, qint64 tag) {
    if (popUp) {
        const QSignalBlocker blocker(popUp);
        KOPopUpButtonAdditions::selectItemWithTag(*popUp, tag);
    }
}

// A pop-up of the menu's items whose choice calls `choose` with the item's tag.
template <typename Choose>
QComboBox* addPopUp(KOInstrumentControlView& panel, const QRectF& frame, const QMenu& menu,
                    QObject* target, Choose choose) {
    // The chosen item's data is read back as its tag, so the menu's tags reach `choose` unchanged.
    QComboBox* popUp = panel.addPopUpButtonWithFrame(frame, menu);
    QObject::connect(popUp, &QComboBox::activated, target,
                     [popUp, choose](int index) { choose(popUp->itemData(index).toLongLong()); });
    return popUp;
}

// Checks `value` inside the submenu tagged `submenu`; nothing happens if that item or its submenu
// is absent.
void checkSubmenu(QMenu& menu, qint64 submenu, qint64 value) {
    if (QAction* item = KOMenuAdditions::itemWithTag(menu, submenu); item && item->menu()) {
        KOMenuAdditions::checkItemWithTag(*item->menu(), value);
    }
}
} // namespace

KOOscilloscopeController::KOOscilloscopeController()
    : mInstrument(std::make_unique<KOOscilloscopeInstrument>()) {}

KOOscilloscopeController::~KOOscilloscopeController() {
    // Redraws stop before the instrument goes away, so no redraw runs against a released
    // instrument.
    if (mView) {
        mView->setRedrawRate(0);
    }
    mInstrument.reset(); // leaves the engine first
}

std::unique_ptr<QMainWindow> KOOscilloscopeController::buildWindow(const QString&) {
    auto window = std::make_unique<KOInstrumentWindow>();
    mView = new KOOscilloscopeView(window.get());
    window->setCentralWidget(mView);
    window->resize(500, 300);

    KOInstrumentControlView* panel = mView->controlView();
    panel->setSize(QSizeF(240.0, 160.0));
    mDrawCh1Button = panel->addCheckBoxWithFrame(
        QRectF(5.0, 115.0, 80.0, 20.0), this,
        [this](QWidget*) { setDrawChannelA(mDrawCh1Button->isChecked()); },
        QStringLiteral("Channel 1"));
    mDrawCh2Button = panel->addCheckBoxWithFrame(
        QRectF(5.0, 75.0, 80.0, 20.0), this,
        [this](QWidget*) { setDrawChannelB(mDrawCh2Button->isChecked()); },
        QStringLiteral("Channel 2"));
    // The channel pop-ups start empty and are handed over to be filled elsewhere.
    setMChAMenu(panel->addPopUpButtonWithFrame(QRectF(85.0, 115.0, 110.0, 20.0), QMenu()));
    setMChBMenu(panel->addPopUpButtonWithFrame(QRectF(85.0, 75.0, 110.0, 20.0), QMenu()));
    mTriggerSourceMenu = addPopUp(*panel, QRectF(5.0, 35.0, 75.0, 20.0), *triggerSourceMenu(), this,
                                  [this](qint64 tag) { setTriggerSource(std::uint32_t(tag)); });
    mTriggerSlider = panel->addSliderWithFrame(
        QRectF(85.0, 35.0, 85.0, 20.0), this,
        [this](QWidget*) { setTriggerLevel(float(mTriggerSlider->value()) / 100.0f); },
        QStringLiteral("Trigger Level"));
    // The slider works in hundredths, so its -100…100 maps to trigger levels -1…+1 in the callback
    // above.
    mTriggerSlider->setRange(-100, 100);
    mTriggerSlider->setTickInterval(100); // three marks: −1, 0, +1
    mTriggerSlider->setTickPosition(QSlider::TicksBelow);
    mTimePerDivUnitMenu = addPopUp(*panel, QRectF(85.0, 5.0, 80.0, 20.0), *unitMenu(), this,
                                   [this](qint64 tag) { setTimeUnit(std::uint32_t(tag)); });
    // Starts with an empty menu; setTimeUnit fills it through rebuildTimePerDivItems.
    mTimePerDivMenu = addPopUp(*panel, QRectF(5.0, 5.0, 80.0, 20.0), QMenu(), this,
                               [this](qint64 tag) { setTimePerDiv(std::uint32_t(tag)); });
    colorWellTraceA =
        panel->addColorWellWithFrame(QRectF(200.0, 113.0, 40.0, 20.0), this, [this](QWidget*) {
            setColorTraceA(colorWellTraceA->color());
        });
    colorWellTraceB =
        panel->addColorWellWithFrame(QRectF(200.0, 72.0, 40.0, 20.0), this, [this](QWidget*) {
            setColorTraceB(colorWellTraceB->color());
        });
    // Each pointer move turns the y-up point into the read-outs, using the view's current height
    // as full scale.
    mView->setPointerObserver([this](QPointF point) {
        QString x;
        QString y;
        infoStringsForPoint(point, mView->height(), &x, &y);
        KOInfoPanel::sharedInfoPanel().setInfoText(x, y);
    });
    return window;
}

void KOOscilloscopeController::initWithWindowNibName(const QString& nibName,
                                                     const QVariantMap* dictionary) {
    KOInstrumentController::initWithWindowNibName(nibName, dictionary);
    // A new window is titled with its kind until the user names it.
    if (name().isEmpty())
        setName(QStringLiteral("Oscilloscope"));
    if (mView) {
        mView->setRedrawRate(kRedrawRate);
    }
    audioDevice().addInputClient(mInstrument.get());
    // mSR must hold the rate before setTimeUnit, since the time tags are built from it.
    mSR = sampleRate();
    // setTimeUnit first moves the time per division to the nearest item, e.g. the default 100000
    // becomes 96000 at 48000 Hz in microseconds; the next line then overrides it with the archived
    // or default value, which is kept even without a matching item.
    setTimeUnit(std::uint32_t(unsignedFrom(dictionary, kUnitKey, kMicrosecondsPerDiv)));
    setDrawChannelA(boolFrom(dictionary, kDrawAKey, true));
    setDrawChannelB(boolFrom(dictionary, kDrawBKey, true));
    // Clamped to the uint32 range before the cast, so a large archived number cannot wrap.
    setTimePerDiv(std::uint32_t(std::min<qint64>(
        unsignedFrom(dictionary, kTimePerDivKey, kDefaultTimePerDiv), UINT32_MAX)));
    if (mView) {
        // Seeds the instrument's capture length from the restored time per division and the view's
        // current width.
        mInstrument->SetInitialCaptureLength(captureLength(timePerDiv(), mView->pointWidth()));
    }
    // Plain indexes first; a source restored by ChannelSourceArchive below replaces them, and a
    // source no longer present is marked gone instead.
    setInChannelA(unsignedFrom(dictionary, kChannelAKey, 0));
    setInChannelB(unsignedFrom(dictionary, kChannelBKey, 1));
    if (const auto choice =
            ChannelSourceArchive::restore(audioDevice(), dictionary, kChannelAKey, name())) {
        if (choice->gone)
            mInstrument->MarkChannelAGone(*choice);
        else
            setInChannelA(choice->index);
    }
    if (const auto choice =
            ChannelSourceArchive::restore(audioDevice(), dictionary, kChannelBKey, name())) {
        if (choice->gone)
            mInstrument->MarkChannelBGone(*choice);
        else
            setInChannelB(choice->index);
    }
    setTriggerLevel(floatFrom(dictionary, kTriggerLevelKey, 0.0f));
    setTriggerSource(std::uint32_t(unsignedFrom(dictionary, kTriggerSourceKey, 0)));
    // With no archived colour, each trace keeps the view's current colour.
    if (mView) {
        setColorTraceA(
            dictionary != nullptr && dictionary->contains(kColorAKey)
                ? KOColorAdditions::colorFromDictionary(dictionary->value(kColorAKey).toMap())
                : mView->colourA());
        setColorTraceB(
            dictionary != nullptr && dictionary->contains(kColorBKey)
                ? KOColorAdditions::colorFromDictionary(dictionary->value(kColorBKey).toMap())
                : mView->colourB());
    }
    addToDataCollectorThread(); // ends with audioPropertiesChanged
}

QVariantMap KOOscilloscopeController::dictionaryRepresentation() const {
    QVariantMap d = KOInstrumentController::dictionaryRepresentation();
    d.insert(kUnitKey, qint64(timeUnit()));
    d.insert(kDrawAKey, drawChannelA());
    d.insert(kDrawBKey, drawChannelB());
    d.insert(kTimePerDivKey, qint64(timePerDiv()));
    d.insert(kChannelAKey, inChannelA());
    d.insert(kChannelBKey, inChannelB());
    // Beside the plain indexes, the archive's record of each chosen source is saved;
    // initWithWindowNibName reads both back.
    ChannelSourceArchive::save(d, kChannelAKey, audioDevice(), mInstrument->ChoiceA());
    ChannelSourceArchive::save(d, kChannelBKey, audioDevice(), mInstrument->ChoiceB());
    d.insert(kTriggerLevelKey, double(triggerLevel()));
    d.insert(kTriggerSourceKey, qint64(triggerSource()));
    d.insert(kColorAKey, KOColorAdditions::dictionaryRepresentation(colorTraceA()));
    d.insert(kColorBKey, KOColorAdditions::dictionaryRepresentation(colorTraceB()));
    return d;
}

// --- Time per division -----------------------------------------------------------------------

double KOOscilloscopeController::sampleRate() {
    // Before the application hands the controller its delegate, the engine's own rate.
    const double rate = delegate() != nullptr ? currentSampleRate() : 0.0;
    // A zero, negative or non-finite rate, including the zero used while there is no delegate,
    // falls back to the instrument's host rate.
    return std::isfinite(rate) && rate > 0.0 ? rate : mInstrument->HostSampleRate();
}

std::vector<std::uint32_t> KOOscilloscopeController::timePerDivTags(std::uint32_t unit,
                                                                    double sampleRate) {
    std::vector<std::uint32_t> tags;
    if (unit == kSamplesPerDiv) {
        for (std::uint32_t value : kSampleValues) {
            tags.push_back(value * 1000);
        }
    } else {
        // Truncated to whole thousandths: 50 µs at 44100 Hz gives 50 × 44.1 = 2205, i.e. 2.205
        // samples per division.
        for (std::uint32_t value : kMicrosecondValues) {
            tags.push_back(std::uint32_t(double(value) * (sampleRate / 1000.0)));
        }
    }
    return tags;
}

std::unique_ptr<QMenu> KOOscilloscopeController::timePerDivMenu() {
    auto menu = std::make_unique<QMenu>(QStringLiteral("Time"));
    const auto& values = timeUnit() == kSamplesPerDiv ? kSampleValues : kMicrosecondValues;
    const std::vector<std::uint32_t> tags = timePerDivTags(timeUnit(), mSR);
    // Items are titled with the plain unit values but tagged with the thousandths, which
    // setTimePerDiv receives.
    for (std::size_t i = 0; i < values.size(); ++i) {
        KOMenuAdditions::addItemWithTitle(
            *menu, QString::number(values[i]), this,
            [this](QAction* item) {
                setTimePerDiv(std::uint32_t(KOMenuItemAdditions::tag(*item)));
            },
            qint64(tags[i]))
            ->setCheckable(true);
    }
    return menu;
}

std::unique_ptr<QMenu> KOOscilloscopeController::unitMenu() {
    auto menu = std::make_unique<QMenu>(QStringLiteral("Unit"));
    auto change = [this](QAction* item) {
        setTimeUnit(std::uint32_t(KOMenuItemAdditions::tag(*item)));
    };
    KOMenuAdditions::addItemWithTitle(*menu, QStringLiteral("smp / div"), this, change,
                                      kSamplesPerDiv)
        ->setCheckable(true);
    KOMenuAdditions::addItemWithTitle(*menu, QStringLiteral("usec / div"), this, change,
                                      kMicrosecondsPerDiv)
        ->setCheckable(true);
    return menu;
}

std::unique_ptr<QMenu> KOOscilloscopeController::triggerSourceMenu() {
    auto menu = std::make_unique<QMenu>(QStringLiteral("Trigger Source"));
    auto change = [this](QAction* item) {
        setTriggerSource(std::uint32_t(KOMenuItemAdditions::tag(*item)));
    };
    KOMenuAdditions::addItemWithTitle(*menu, QStringLiteral("Ch A"), this, change, 0)
        ->setCheckable(true);
    KOMenuAdditions::addItemWithTitle(*menu, QStringLiteral("Ch B"), this, change, 1)
        ->setCheckable(true);
    return menu;
}

// Built once; the submenus carry tags so rebuildTimePerDivItems can replace the time submenu and
// the check marks can be found.
QMenu* KOOscilloscopeController::instrumentMenu() {
    if (!mInstrumentMenu) {
        mInstrumentMenu = std::make_unique<QMenu>(name());
        QMenu& menu = *mInstrumentMenu;
        KOMenuAdditions::addSubmenu(menu, triggerSourceMenu(), kTriggerSourceMenuTag);
        KOMenuAdditions::addSubmenu(menu, unitMenu(), kUnitMenuTag);
        KOMenuAdditions::addSubmenu(menu, timePerDivMenu(), kTimeMenuTag);
        menu.addSeparator();
        // The checks are refreshed each time the menu opens, since the values can change through
        // the panel or the archive.
        connect(&menu, &QMenu::aboutToShow, this, [this, menu = &menu] {
            checkSubmenu(*menu, kTriggerSourceMenuTag, triggerSource());
            checkSubmenu(*menu, kTimeMenuTag, timePerDiv());
            checkSubmenu(*menu, kUnitMenuTag, timeUnit());
        });
    }
    return KOInstrumentController::instrumentMenu();
}

// Both copies of the time items are rebuilt, the pop-up with its signals blocked so the rebuild
// selects nothing.
void KOOscilloscopeController::rebuildTimePerDivItems() {
    if (mTimePerDivMenu) {
        const QSignalBlocker blocker(mTimePerDivMenu);
        KOPopUpButtonAdditions::becomeMenu(*mTimePerDivMenu, *timePerDivMenu());
    }
    if (mInstrumentMenu) {
        if (QAction* item = KOMenuAdditions::itemWithTag(*mInstrumentMenu, kTimeMenuTag)) {
            KOMenuAdditions::replaceSubmenu(*item, timePerDivMenu());
        }
    }
}

void KOOscilloscopeController::selectInPopUps() {
    select(mTimePerDivUnitMenu, timeUnit());
    select(mTimePerDivMenu, timePerDiv());
    select(mTriggerSourceMenu, triggerSource());
}

void KOOscilloscopeController::setTimeUnit(std::uint32_t unit) {
    // Any unit other than samples is taken as microseconds.
    mUnit.store(unit == kSamplesPerDiv ? kSamplesPerDiv : kMicrosecondsPerDiv);
    rebuildTimePerDivItems();
    select(mTimePerDivUnitMenu, timeUnit());
    selectTimePerDivClosestTo(timePerDiv());
}

void KOOscilloscopeController::selectTimePerDivClosestTo(std::uint32_t value) {
    const std::vector<std::uint32_t> tags = timePerDivTags(timeUnit(), mSR);
    std::uint32_t best = tags.front();
    for (std::uint32_t tag : tags) {
        // Only a strictly smaller distance wins, so ties keep the earlier item; e.g. switching
        // 96000 to samples picks 100000 (4000 away) over 50000. tags is never empty, so front() is
        // valid.
        if (std::llabs(qint64(tag) - qint64(value)) < std::llabs(qint64(best) - qint64(value))) {
            best = tag;
        }
    }
    setTimePerDiv(best);
}

void KOOscilloscopeController::setTimePerDiv(std::uint32_t value) {
    // Applied with the next snapshot. A value without an item is kept (the default of 100
    // samples has none in microseconds).
    mTimePerDiv.store(std::max<std::uint32_t>(value, 1));
    // The selection shows the clamped value, so zero shows as 1.
    select(mTimePerDivMenu, timePerDiv());
}

void KOOscilloscopeController::audioPropertiesChanged() {
    const double rate = sampleRate();
    // Also true while mSR is NaN, so any rate that does not compare equal rebuilds the items.
    if (!(rate == mSR)) {
        const double old = mSR;
        mSR = rate;
        rebuildTimePerDivItems(); // microsecond items for the new rate
        // Microseconds per division keep their time: as many more samples as the rate grew.
        // (Scaling the other way would shrink the time twice over.) Samples per division keep
        // their samples.
        if (timeUnit() == kMicrosecondsPerDiv && std::isfinite(old) && old > 0.0) {
            // E.g. 96000 (2 ms at 48000 Hz) at 96000 Hz becomes 96000 × 96000 / 48000 = 192000,
            // which is exactly the 2000 µs item; the product is clamped to the uint32 range first.
            selectTimePerDivClosestTo(
                std::uint32_t(std::min(double(timePerDiv()) * rate / old, 4294967295.0)));
        }
    }
    selectInPopUps();
    KOInstrumentController::audioPropertiesChanged();
}

// --- Channels, trigger, traces ----------------------------------------------------------------

void KOOscilloscopeController::setTriggerLevel(float level) {
    // A non-finite level becomes 0; the slider below shows the level read back from the
    // instrument.
    mInstrument->SetTriggerLevel(std::isfinite(level) ? level : 0.0f);
    if (mTriggerSlider) {
        const QSignalBlocker blocker(mTriggerSlider);
        mTriggerSlider->setValue(int(std::lround(triggerLevel() * 100.0f)));
    }
}

void KOOscilloscopeController::setTriggerSource(std::uint32_t source) {
    mInstrument->SetTriggerChannel(source);
    select(mTriggerSourceMenu, triggerSource());
}

void KOOscilloscopeController::setDrawChannelA(bool draw) {
    // Atomic, so dataCollection can read it while the panel changes it.
    mDrawA.store(draw);
    if (mDrawCh1Button) {
        const QSignalBlocker blocker(mDrawCh1Button);
        mDrawCh1Button->setChecked(draw);
    }
}

void KOOscilloscopeController::setDrawChannelB(bool draw) {
    mDrawB.store(draw);
    if (mDrawCh2Button) {
        const QSignalBlocker blocker(mDrawCh2Button);
        mDrawCh2Button->setChecked(draw);
    }
}

QColor KOOscilloscopeController::colorTraceA() const {
    return mView ? mView->colourA() : QColor();
}

QColor KOOscilloscopeController::colorTraceB() const {
    return mView ? mView->colourB() : QColor();
}

void KOOscilloscopeController::setColorTraceA(const QColor& colour) {
    if (!mView || !colour.isValid()) {
        return;
    }
    // Only the A colour changes; B is passed through from the view. Invalid colours and a missing
    // view are ignored.
    mView->setColours(colour, mView->colourB());
    if (colorWellTraceA) {
        const QSignalBlocker blocker(colorWellTraceA);
        colorWellTraceA->setColor(colour);
    }
}

void KOOscilloscopeController::setColorTraceB(const QColor& colour) {
    if (!mView || !colour.isValid()) {
        return;
    }
    mView->setColours(mView->colourA(), colour);
    if (colorWellTraceB) {
        const QSignalBlocker blocker(colorWellTraceB);
        colorWellTraceB->setColor(colour);
    }
}

void KOOscilloscopeController::setPause(bool pause) {
    mInstrument->SetPaused(pause);
    // The base is told the instrument's actual pause state after the request, not the requested
    // one.
    KOInstrumentController::setPause(mInstrument->IsPaused());
}

// --- Collection and read-outs ----------------------------------------------------------------

std::uint32_t KOOscilloscopeController::captureLength(std::uint32_t timePerDiv, double width) {
    // E.g. 100000 (100 samples per division) in a 500-point view: 10 divisions × 100 samples =
    // 1000 samples, then clamped by the instrument.
    const double divisions = width / KOOscilloscopeView::kDivision;
    return KOOscilloscopeInstrument::ClampLength(
        std::uint32_t(std::min(double(timePerDiv) * divisions / 1000.0, 4294967295.0)));
}

std::uint32_t KOOscilloscopeController::coveredPoints(std::uint32_t length,
                                                      std::uint32_t timePerDiv,
                                                      std::uint32_t width) {
    // A zero time per division would divide by zero, so the whole width counts as covered.
    if (timePerDiv == 0) {
        return width;
    }
    // Samples per point: the time per division over the 50 points of a division.
    const double points =
        double(length) * KOOscilloscopeView::kDivision * 1000.0 / double(timePerDiv);
    // E.g. 1000 samples at 100000 cover 1000 × 50 × 1000 / 100000 = 500 points; a shorter clamped
    // capture covers fewer, never fewer than 1 or more than the width.
    return std::uint32_t(std::clamp(std::round(points), 1.0, double(width)));
}

void KOOscilloscopeController::dataCollection() {
    if (!mView) {
        return;
    }
    const double width = mView->pointWidth();
    const bool complete = mInstrument->IsComplete();
    // Nothing is drawn until a capture completes, unless paused, when the current snapshot is
    // shown.
    if (width < 1.0 || (!complete && !mInstrument->IsPaused())) {
        return;
    }
    const auto points = std::uint32_t(width);
    // A capture clamped to the longest one covers only its part of a wide view, so that the
    // divisions keep their time.
    const std::uint32_t length =
        complete ? mInstrument->CaptureLength() : std::uint32_t(mInstrument->SnapshotA().size());
    // When paused before completion, the snapshot's own length decides the coverage.
    const std::uint32_t covered = coveredPoints(length, timePerDiv(), points);
    // A hidden channel gets an empty vector, passed as null below, so its trace is not filled.
    std::vector<float> a(drawChannelA() ? covered : 0);
    std::vector<float> b(drawChannelB() ? covered : 0);
    // The last argument is the length for the next capture, so a changed time per division or
    // width takes effect here.
    mInstrument->TakeSnapshot(a.empty() ? nullptr : a.data(), b.empty() ? nullptr : b.data(),
                              covered, captureLength(timePerDiv(), width));
    mView->setTraces(std::move(a), std::move(b));
}

void KOOscilloscopeController::infoStringsForPoint(QPointF point, double height, QString* xText,
                                                   QString* yText) const {
    // x in points to whole samples: x = 100 at 100000 gives 100000 × 2 / 1000 = 200 samples.
    const auto samples =
        std::uint32_t(std::max(0.0, double(timePerDiv()) * (point.x() / 50.0) / 1000.0));
    const double rate = mSR > 0.0 ? mSR : mInstrument->HostSampleRate();
    // Uses the truncated sample count: 200 samples at 48000 Hz give 4166 µs, shown as 4.2 msec
    // since it exceeds 1000.
    const auto microseconds = std::uint32_t(double(samples) * 1000000.0 / rate);
    if (xText) {
        *xText =
            microseconds < 1001
                ? QString::asprintf("X: %u smp, %u usec", samples, microseconds)
                : QString::asprintf("X: %u smp, %.1f msec", samples, double(microseconds) / 1000.0);
    }
    if (yText) {
        // y = 0 reads -1, the middle 0, the top +1.
        const double amplitude = height > 0.0 ? (point.y() / height - 0.5) * 2.0 : 0.0;
        // Silence reads as the floor of the meters, not as minus infinity.
        const double level = std::max(-144.0, 20.0 * std::log10(std::fabs(amplitude)));
        *yText = QString::asprintf("Y: %.2f, %.1f dB(FS)", amplitude, level);
    }
}

QString KOOscilloscopeController::positionInfoStringForPoint(QPointF point, double height) const {
    const auto samples =
        std::uint32_t(std::max(0.0, double(timePerDiv()) * (point.x() / 50.0) / 1000.0));
    // Same x and y mapping as infoStringsForPoint, without the time and level.
    const double amplitude = height > 0.0 ? (point.y() / height - 0.5) * 2.0 : 0.0;
    return QString::asprintf("X: %u smp - Y: %.2f", samples, amplitude);
}

bool KOOscilloscopeController::inChannelAGone() const {
    return mInstrument->ChoiceA().gone;
}

bool KOOscilloscopeController::inChannelBGone() const {
    return mInstrument->ChoiceB().gone;
}

qint64 KOOscilloscopeController::inChannelA() const {
    return mInstrument->ChannelA();
}

void KOOscilloscopeController::setInChannelA(qint64 channel) {
    // Negative channel indexes become 0 before the unsigned cast.
    mInstrument->SetChannelA(std::uint32_t(std::max<qint64>(channel, 0)));
}

qint64 KOOscilloscopeController::inChannelB() const {
    return mInstrument->ChannelB();
}

void KOOscilloscopeController::setInChannelB(qint64 channel) {
    mInstrument->SetChannelB(std::uint32_t(std::max<qint64>(channel, 0)));
}

bool KOOscilloscopeController::inChannelAWaiting() const {
    return mInstrument->ChoiceA().waiting;
}

bool KOOscilloscopeController::inChannelBWaiting() const {
    return mInstrument->ChoiceB().waiting;
}
