/*
 * Builds and runs the level history window: a splitter holding the scrolling history and the
 * distribution view, with two sliders, a colour well and a read-out on the history's control
 * panel. Settings are restored from a dictionary under the LevelHistory keys and saved back to
 * one. On restore, the channel, the distribution time and the integration time are set in a fixed
 * order around registering the integrator as an input client. Each collection pushes the
 * integrator's RMS and peak, as display fractions, into two rings, and both views rebuild their
 * paths from them. Times are kept in seconds but applied in frames and buffers of the current
 * device, so audioPropertiesChanged applies them again when the rate or the buffer size changes.
 */
#include "meters/ui/KOLevelHistoryController.h"

#include "framework/ChannelSourceArchive.h"
#include "framework/ColourWell.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/KOColorAdditions.h"
#include "framework/KOInstrumentControlView.h"
#include "framework/KOInstrumentWindow.h"
#include "framework/KOLevelHistoryView.h"
#include "meters/KOMeterMath.h"
#include "meters/ui/KOLevelDistributionView.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QSignalBlocker>
#include <QSlider>
#include <QSplitter>

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

namespace ChannelSourceArchive = koru::framework::ChannelSourceArchive;

namespace {
const QString kIntegrationTimeKey = QStringLiteral("LevelHistory.IntegrationTime");
const QString kSpeedKey = QStringLiteral("LevelHistory.Speed");
const QString kInputChannelKey = QStringLiteral("LevelHistory.InputChannel");
const QString kDistributionTimeKey = QStringLiteral("LevelHistory.DistributionTime");
const QString kColorKey = QStringLiteral("LevelHistory.Color");
const QString kDividerPositionKey = QStringLiteral("LevelHistory.DividerPosition");
// The history redraws at its own rate once it has scrolled; the distribution as often.
constexpr unsigned kDistributionRedrawRate = 15;

// Each new level history of a run gets its own number, so their windows tell apart.
unsigned gLevelHistoryCounter = 1;

// Rounds to whole milliseconds: 0.3 gives "300 msec", and 0.0104 gives "10 msec".
QString millisecondsText(double seconds) {
    return QString::asprintf("%.0f msec", seconds * 1000.0);
}

// Answers nothing for a null dictionary, a missing key, a value that does not read as a number
// (such as "abc") or a NaN or infinite one, so callers can fall back with value_or.
std::optional<double> numberFrom(const QVariantMap* d, const QString& key) {
    if (d == nullptr || !d->contains(key)) {
        return std::nullopt;
    }
    bool ok = false;
    const double value = d->value(key).toDouble(&ok);
    return ok && std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}
} // namespace

// The integrator exists before the window does, so setters called while building or restoring
// always have an instrument to talk to.
KOLevelHistoryController::KOLevelHistoryController()
    : mInstrument(std::make_unique<KOLevelIntegrator>()) {}

KOLevelHistoryController::~KOLevelHistoryController() {
    // Members are destroyed in reverse order of declaration, which would take mInstrument last;
    // resetting it here makes it go before the rings and the rest.
    mInstrument.reset(); // leaves the engine first
}

std::unique_ptr<QMainWindow> KOLevelHistoryController::buildWindow(const QString&) {
    auto window = std::make_unique<KOInstrumentWindow>();
    mSplitter = new QSplitter(Qt::Horizontal, window.get());
    mHistory = new KOLevelHistoryView(mSplitter);
    mDistribution = new KOLevelDistributionView(mSplitter);
    // The history view comes first in the splitter, so sizes().front() is its width and
    // sizes().value(1) is the distribution's width.
    mDistribution->setRedrawRate(kDistributionRedrawRate);
    mHistory->setDelegate(this);
    mSplitter->addWidget(mHistory);
    mSplitter->addWidget(mDistribution);
    mSplitter->setSizes({400, 150});
    window->setCentralWidget(mSplitter);
    window->resize(550, 250);
    window->setMinimumSize(180, 140);
    window->setMaximumSize(750, 350);
    // The time marker shows while the distribution view is open: from the start, after a drag
    // of the divider and after the window is resized.
    connect(mSplitter, &QSplitter::splitterMoved, this, [this] { followDistributionView(); });
    // A resize of the distribution view reaches eventFilter, which keeps the time marker in step
    // when the window, not the divider, changes the split.
    mDistribution->installEventFilter(this);
    followDistributionView();

    KOInstrumentControlView* panel = mHistory->controlView();
    setMInputMenu(panel->addPopUpButtonWithFrame(QRectF(5.0, 5.0, 140.0, 25.0), QMenu()));
    mIntegrationSlider = panel->addSliderWithFrame(
        QRectF(5.0, 33.0, 90.0, 20.0), this,
        [this](QWidget*) { setIntegrationTime(mIntegrationSlider->value() / 1000.0); },
        QStringLiteral("Integration Time:"));
    // The slider works in milliseconds; its callback divides by 1000 to get seconds.
    mIntegrationSlider->setRange(30, int(kMaxSliderSeconds * 1000.0)); // 30 ms .. 1 s
    mSpeedSlider = panel->addSliderWithFrame(
        QRectF(5.0, 60.0, 60.0, 20.0), this,
        [this](QWidget*) { setSpeed(mSpeedSlider->value() / 100.0); }, QStringLiteral("Speed"));
    // Speeds are kept in hundredths of the view's speed. The minimum is rounded to the nearest
    // hundredth and the maximum is truncated.
    mSpeedSlider->setRange(int(KOLevelHistoryView::kMinimumSpeed * 100.0 + 0.5),
                           int(KOLevelHistoryView::kMaximumSpeed * 100.0));
    mColorWell = panel->addColorWellWithFrame(QRectF(100.0, 60.0, 30.0, 20.0), this,
                                              [this](QWidget*) { setColor(mColorWell->color()); });
    // The placeholder text is replaced by the real integration time once audioPropertiesChanged
    // runs at the end of init.
    mIntTimeReadout =
        panel->addLabelAtRect(QRectF(65.0, 30.0, 80.0, 20.0), QStringLiteral("300 msec"));
    mIntTimeReadout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    panel->setSize(QSizeF(150.0, 100.0));
    return window;
}

void KOLevelHistoryController::initWithWindowNibName(const QString& nibName,
                                                     const QVariantMap* dictionary) {
    KOInstrumentController::initWithWindowNibName(nibName, dictionary);
    // A new window is titled with its kind until the user names it.
    if (name().isEmpty())
        setName(QStringLiteral("Level History %1").arg(gLevelHistoryCounter++));
    // Only a new window gets the defaults. A restored one with no readable colour keeps the view's
    // own colour, because setColor ignores an invalid colour.
    if (dictionary == nullptr) {
        setColor(KOColorAdditions::noBlueColor());
        setSpeed(1.0);
    } else {
        setColor(KOColorAdditions::colorFromDictionary(dictionary->value(kColorKey).toMap()));
        setSpeed(numberFrom(dictionary, kSpeedKey).value_or(0.0));
        if (const auto position = numberFrom(dictionary, kDividerPositionKey)) {
            setDividerPosition(*position);
        }
    }
    // Runs for new windows too, where it selects channel 0. The archived source below may then
    // replace this index or mark the choice as gone.
    setInputChannel(qint64(numberFrom(dictionary, kInputChannelKey).value_or(0.0)));
    if (const auto choice =
            ChannelSourceArchive::restore(audioDevice(), dictionary, kInputChannelKey, name())) {
        if (choice->gone)
            mInstrument->MarkChannelGone(*choice);
        else
            setInputChannel(choice->index);
    }
    // Falls back to 3 s when the key is missing. The bound computed here uses the device's rate
    // and buffer size at this point; audioPropertiesChanged computes it again later.
    setDistributionTime(numberFrom(dictionary, kDistributionTimeKey).value_or(3.0));
    audioDevice().addInputClient(mInstrument.get());
    // The host resets the window to 0.25 s; the saved time applies after it.
    if (const auto seconds = numberFrom(dictionary, kIntegrationTimeKey)) {
        setIntegrationTime(*seconds);
    }
    addToDataCollectorThread(); // ends with audioPropertiesChanged: slider and read-out follow
}

QVariantMap KOLevelHistoryController::dictionaryRepresentation() const {
    QVariantMap d = KOInstrumentController::dictionaryRepresentation();
    d.insert(kIntegrationTimeKey, integrationTime());
    d.insert(kSpeedKey, mHistory ? mHistory->speed() : 0.0);
    d.insert(kInputChannelKey, inputChannel());
    // Shares the channel key with the plain index written just above, so the archive and the
    // number are read back together by ChannelSourceArchive::restore.
    ChannelSourceArchive::save(d, kInputChannelKey, audioDevice(), mInstrument->Choice());
    d.insert(kColorKey, KOColorAdditions::dictionaryRepresentation(color()));
    d.insert(kDistributionTimeKey, distributionTime());
    d.insert(kDividerPositionKey, dividerPosition());
    return d;
}

QMenu* KOLevelHistoryController::instrumentMenu() {
    // Created on first use and titled with the window's name at that moment; a later rename does
    // not retitle it.
    if (!mInstrumentMenu) {
        mInstrumentMenu = std::make_unique<QMenu>(name());
    }
    return KOInstrumentController::instrumentMenu();
}

void KOLevelHistoryController::audioPropertiesChanged() {
    const double seconds = integrationTime();
    if (mIntegrationSlider) {
        // The blocker stops the slider's callback from calling setIntegrationTime with the rounded
        // millisecond value and changing the window size.
        const QSignalBlocker blocker(mIntegrationSlider);
        mIntegrationSlider->setValue(int(std::lround(seconds * 1000.0)));
    }
    if (mIntTimeReadout) {
        mIntTimeReadout->setText(millisecondsText(seconds));
    }
    // Applies the stored seconds again, so the span in buffers follows a new rate or buffer size.
    setDistributionTime(distributionTime());
    KOInstrumentController::audioPropertiesChanged();
}

QColor KOLevelHistoryController::color() const {
    return mHistory ? mHistory->color() : QColor();
}

void KOLevelHistoryController::setColor(const QColor& colour) {
    // An invalid colour, for instance one from an empty saved map, leaves both views and the well
    // unchanged.
    if (!colour.isValid()) {
        return;
    }
    for (KOLevelHistoryAndDistributionView* view :
         {static_cast<KOLevelHistoryAndDistributionView*>(mHistory),
          static_cast<KOLevelHistoryAndDistributionView*>(mDistribution)}) {
        if (view != nullptr) {
            view->setColor(colour);
        }
    }
    if (mColorWell) {
        // Blocked so that the well's callback does not call setColor again.
        const QSignalBlocker blocker(mColorWell);
        mColorWell->setColor(colour);
    }
}

double KOLevelHistoryController::speed() const {
    return mHistory ? mHistory->speed() : 0.0;
}

void KOLevelHistoryController::setSpeed(double speed) {
    if (!mHistory) {
        return;
    }
    mHistory->setSpeed(speed);
    if (mSpeedSlider) {
        const QSignalBlocker blocker(mSpeedSlider);
        // Reads back the speed that the view kept, so the slider shows that value rather than the
        // one asked for.
        mSpeedSlider->setValue(int(std::lround(mHistory->speed() * 100.0)));
    }
}

double KOLevelHistoryController::dividerPosition() const {
    if (!mSplitter || mSplitter->sizes().isEmpty()) {
        return 0.0;
    }
    return double(mSplitter->sizes().front());
}

// Positions are in pixels of history width. With sizes {400, 150} (550 in total), 300 gives {300,
// 250}, and 700 gives {700, 0}, which hides the distribution and its marker.
void KOLevelHistoryController::setDividerPosition(double position) {
    if (!mSplitter || !std::isfinite(position) || position < 0.0) {
        return;
    }
    const QList<int> sizes = mSplitter->sizes();
    int total = 0;
    for (int size : sizes) {
        total += size;
    }
    // Capped before the conversion to int, so a huge saved value cannot overflow.
    const int history = int(std::min(position, 1.0e6));
    mSplitter->setSizes({history, std::max(0, total - history)});
    followDistributionView();
}

void KOLevelHistoryController::followDistributionView() {
    if (mHistory && mSplitter) {
        // value(1) answers 0 when there is no second pane, so the marker is then hidden.
        mHistory->setShowDistributionTimeMarker(mSplitter->sizes().value(1) > 0);
    }
}

bool KOLevelHistoryController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mDistribution && event->type() == QEvent::Resize) {
        followDistributionView();
    }
    return KOInstrumentController::eventFilter(watched, event);
}

double KOLevelHistoryController::integrationTime() const {
    // The window as the instrument kept it, in frames. For example, 14400 frames at 48000 Hz give
    // 0.3 s.
    return double(mInstrument->WindowFrames()) / mInstrument->HostSampleRate();
}

void KOLevelHistoryController::setIntegrationTime(double seconds) {
    mInstrument->SetWindowSeconds(seconds);
    if (mIntTimeReadout) {
        // Shows the time read back from the instrument, which may differ from the seconds asked
        // for once they are turned into frames.
        mIntTimeReadout->setText(millisecondsText(integrationTime()));
    }
}

void KOLevelHistoryController::setDistributionTime(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0) {
        seconds = 3.0;
    }
    // Whole collections: one value per buffer. The saved time is read in single precision;
    // rounding, not truncating, its frames keeps a saved span from shrinking at every start.
    const double frames = std::round(double(float(seconds)) * mInstrument->HostSampleRate());
    // The cap keeps the conversion within uint32. As an example, 3 s at 48000 Hz is 144000 frames,
    // and with 512-frame buffers the integer division gives 281 collections.
    const auto bound = std::uint32_t(std::min(frames, 4.0e9)) / mInstrument->HostBufferFrames();
    applyDistributionBound(bound);
    // The time asked for is kept, not the span of this device's buffers: another rate or
    // buffer size applies it afresh.
    mDistributionTime.store(seconds);
}

void KOLevelHistoryController::setDistributionBound(std::uint32_t bound) {
    // A drag of the marker: the span it gives is what the window saves.
    mDistributionTime.store(applyDistributionBound(bound));
}

double KOLevelHistoryController::applyDistributionBound(std::uint32_t bound) {
    if (!mDistribution) {
        // With no distribution view yet, nothing is applied and the stored time stands unchanged.
        return mDistributionTime.load();
    }
    mDistribution->setDistributionBound(bound);
    // Reads back the bound after the view's clamp to 10..2490. Frames and seconds follow from this
    // value, not from the one asked for.
    const std::uint32_t applied = mDistribution->distributionBound();
    const auto frames = std::uint32_t(
        std::min<std::uint64_t>(std::uint64_t(mInstrument->HostBufferFrames()) * applied,
                                std::numeric_limits<std::uint32_t>::max()));
    // Continuing the example: 281 × 512 = 143872 frames, which at 48000 Hz is about 2.997 s, and
    // the label reads "2997 ms".
    const double seconds = double(frames) / mInstrument->HostSampleRate();
    if (mHistory) {
        mHistory->setDistributionBound(applied);
        mHistory->setDistributionBoundInSeconds(QString::asprintf("%.0f ms", seconds * 1000.0));
    }
    return seconds;
}

bool KOLevelHistoryController::inputChannelGone() const {
    return mInstrument->Choice().gone;
}

qint64 KOLevelHistoryController::inputChannel() const {
    return mInstrument->Channel();
}

void KOLevelHistoryController::setInputChannel(qint64 channel) {
    // Negative channels become channel 0.
    mInstrument->SetChannel(std::uint32_t(std::max<qint64>(channel, 0)));
}

void KOLevelHistoryController::resetAll() {
    // The collector pushes to both rings, so they are replaced only under its lock.
    const std::lock_guard lock(dataCollectionLock());
    mRMS = Ring{};
    mPeak = Ring{};
}

void KOLevelHistoryController::setPause(bool pause) {
    mInstrument->SetPaused(pause);
    // The controller's pause state follows what the integrator reports, not the value asked for.
    KOInstrumentController::setPause(mInstrument->IsPaused());
}

void KOLevelHistoryController::dataCollection() {
    if (!pause()) {
        KOLevelIntegrator::Levels levels;
        // When Collect reports nothing new, neither the rings nor the paths change on this pass.
        if (!mInstrument->Collect(levels)) {
            return;
        }
        // Pushes happen only while running. Paused, the views below still rebuild from the rings'
        // current contents.
        mRMS.Push(koru::meters::historyFraction(levels.rms));
        mPeak.Push(koru::meters::historyFraction(levels.peak));
    }
    // Peak first: the history draws its traces for the next paint once the RMS path has made it
    // scroll by a point, and marks itself dirty then; its redraw timer shows them. Repainting
    // after every collection instead drew both views on the main thread many times a second.
    for (KOLevelHistoryAndDistributionView* view :
         {static_cast<KOLevelHistoryAndDistributionView*>(mHistory),
          static_cast<KOLevelHistoryAndDistributionView*>(mDistribution)}) {
        if (view == nullptr) {
            continue;
        }
        view->createPeakPathWithRingBuffer(mPeak);
        view->createRMSPathWithRingBuffer(mRMS);
    }
    if (mDistribution != nullptr) {
        // Only the distribution is marked here; the history marks itself once it has scrolled.
        mDistribution->setViewIsDirty();
    }
}

bool KOLevelHistoryController::inputChannelWaiting() const {
    // Reports whether the saved channel choice is still waiting for its source; inputChannelGone
    // reads the gone flag of the same choice.
    return mInstrument->Choice().waiting;
}
