/*
 * Runs one SPL meter: it builds the meter window, its control panel and the history overlay,
 * restores and saves its settings in a session dictionary, and turns the instrument's levels into
 * statistics, read-outs, alarms and a per-second log. Levels flow from dataCollection into
 * mSPLData and into per-second records in mLogSeconds; from there they go to the main view, every
 * big window and the published atomics that publish posts to the main thread. The once-a-second
 * tick in logSPLLevelsToHistoryView turns finished seconds into log entries. The collector and the
 * main thread share mSPLData, mLogSeconds and mBigWindows, and the main thread takes
 * dataCollectionLock whenever it changes them. restoreSettings must create the instrument before
 * any setter that reads it runs.
 */
#include "spl/ui/KOSplController.h"

#include "framework/ChannelSourceArchive.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/KOInstrumentControlView.h"
#include "framework/KOInstrumentWindow.h"
#include "framework/KOMenuAdditions.h"
#include "framework/ZOSuppressableAlert.h"
#include "platform/desktop/MainThread.h"
#include "platform/dispatch/KOBackgroundQueue.h"
#include "platform/fourcc/FourCC.h"
#include "platform/log/Log.h"
#include "shell/KOGrowlNotificationCenter.h"
#include "shell/UiPrompter.h"
#include "shell/ui/KOExporterPanelViewController.h"
#include "spl/KOSPLLog.h"
#include "spl/KOSPLLogStore.h"
#include "spl/KOSplInstrument.h"
#include "spl/ui/KOCalibrationController.h"
#include "spl/ui/KOSPLHistoryView.h"
#include "spl/ui/KOSPLLogExportSource.h"
#include "spl/ui/KOSPLLoggingController.h"
#include "utility/KOString.h"
#include "utility/TextLiteral.h"
#include "utility/VEDate.h"
#include "utility/VEString.h"
#include "utility/ZODictionary.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace ChannelSourceArchive = koru::framework::ChannelSourceArchive;
using koru::platform::fourCC;

using koru::utility::utf8;

namespace {

// Speed and weighting are four-character codes. They are saved as numbers in the session and serve
// as item data in the combo boxes and menus, so selectTag and checkItemWithTag find them by value.
constexpr std::uint32_t kSlow = fourCC("slow");
constexpr std::uint32_t kFast = fourCC("fast");
constexpr std::uint32_t kAWeighting = fourCC("a_wt");
constexpr std::uint32_t kBWeighting = fourCC("b_wt");
constexpr std::uint32_t kCWeighting = fourCC("c_wt");
// The export menu item's tag. validateMenuItem enables that item only while the history holds SPL
// data and an instrument exists; every other tag stays enabled.
constexpr qint64 kExportTag = fourCC("expo");
// An LEQ duration with no periodic reset. setLeqTimerDuration stores it in mLEQ_Duration, and
// qint64(-1.0) is -1, which matches the data of the "inf" entry in both the panel and the menu.
constexpr double kNoLeqPeriod = -1.0;
// The upper clamp in setLeqTimerDuration. It equals the longest entry of kLeqTimes, so a saved
// 3600 s comes back as 1800 s.
constexpr double kMaximumLeqDuration = 1800.0;

// One pop-up or menu entry: number and unit make the title, and seconds becomes the item data.
// Because the data is whole seconds, selectTag(qint64(seconds)) finds the entry again.
struct TimeItem {
    unsigned number;
    const char* unit;
    qint64 seconds;
};
// Averaging choices. For example {1, "min", 60} is titled "1 min" and carries 60, which setAvgTime
// turns into instrument cycles.
constexpr std::array<TimeItem, 11> kAverageTimes{{{1, "sec", 1},
                                                  {2, "sec", 2},
                                                  {5, "sec", 5},
                                                  {10, "sec", 10},
                                                  {30, "sec", 30},
                                                  {1, "min", 60},
                                                  {2, "min", 120},
                                                  {5, "min", 300},
                                                  {10, "min", 600},
                                                  {15, "min", 900},
                                                  {30, "min", 1800}}};
// LEQ reset periods, in the same form as the averaging choices. The open-ended "inf" entry is
// added on its own with data -1.
constexpr std::array<TimeItem, 7> kLeqTimes{{{30, "sec", 30},
                                             {1, "min", 60},
                                             {2, "min", 120},
                                             {5, "min", 300},
                                             {10, "min", 600},
                                             {15, "min", 900},
                                             {30, "min", 1800}}};

// The key names are Latin-1 C strings, and this turns them into the QString keys that QVariantMap
// uses.
QString key(const char* name) {
    return QString::fromLatin1(name);
}

// Only the A, B and C codes pass. restoreSettings replaces any other saved code with A-weighting.
bool isWeighting(std::uint32_t code) {
    return code == kAWeighting || code == kBWeighting || code == kCWeighting;
}

QString timeTitle(const TimeItem& item) {
    return QStringLiteral("%1 %2").arg(item.number).arg(QString::fromLatin1(item.unit));
}

// Selects the entry whose data equals tag while the box's signals are blocked, so programmatic
// syncing does not call back into a setter. A null box, or a tag no entry carries, leaves the box
// as it was.
void selectTag(QComboBox* box, qint64 tag) {
    if (!box)
        return;
    const int index = box->findData(tag);
    if (index >= 0) {
        const QSignalBlocker quiet(box);
        box->setCurrentIndex(index);
    }
}

// A finite number from the session, or nothing when it is missing (silently) or damaged (with a
// log line naming the meter and the key).
std::optional<double> numberFor(const QVariantMap& dictionary, const char* name,
                                const QString& meter) {
    // An invalid QVariant means the key is absent. That is an ordinary case for new or older
    // sessions, so no log line is written for it.
    const QVariant value = dictionary.value(key(name));
    if (!value.isValid())
        return std::nullopt;
    // A value of another type, or a NaN or infinite number, counts as damaged. Only this case is
    // logged, so the caller's default replaces it.
    if (!ZODictionary::isNumber(value) || !std::isfinite(value.toDouble())) {
        koru::log::warn("{}: \"{}\" is not a usable number; its default is used",
                        meter.toStdString(), name);
        return std::nullopt;
    }
    return value.toDouble();
}

// A four-character code from the session; nothing when it cannot be one.
std::optional<std::uint32_t> codeFor(const QVariantMap& dictionary, const char* name,
                                     const QString& meter) {
    const std::optional<double> value = numberFor(dictionary, name, meter);
    if (!value)
        return std::nullopt;
    // A double below zero or above the uint32_t maximum cannot be cast without undefined
    // behaviour, so it is rejected first. An in-range fraction such as 1.9 truncates to 1.
    if (*value < 0.0 || *value > double(std::numeric_limits<std::uint32_t>::max())) {
        koru::log::warn("{}: \"{}\" is not a usable number; its default is used",
                        meter.toStdString(), name);
        return std::nullopt;
    }
    return std::uint32_t(*value);
}

} // namespace

// The LEQ reset timer is precise because its period is the LEQ window. The logging timer gets its
// 1000 ms interval here but is only started by startLoggingTicks, and only when no clock is
// injected.
KOSplController::KOSplController(KOInstrumentControllerDelegate* delegate) {
    setDelegate(delegate);
    mLEQResetTimer.setTimerType(Qt::PreciseTimer);
    connect(&mLEQResetTimer, &QTimer::timeout, this, [this] { resetLEQ(); });
    mSPLLoggingTimer.setInterval(1000);
    connect(&mSPLLoggingTimer, &QTimer::timeout, this, [this] { logSPLLevelsToHistoryView(); });
}

// Both timers stop first, so no reset or log tick can run against members that are being torn
// down.
KOSplController::~KOSplController() {
    mLEQResetTimer.stop();
    mSPLLoggingTimer.stop();
    // A log still recording is finished, not left as a checkpoint a later start would take for
    // a crash.
    if (mIsLogging && mSPLLog)
        KOSPLLogStore::sharedStore().addLog(mSPLLog);
    // The collector may still be running until the base leaves it.
    std::vector<std::unique_ptr<KOSplBigWindowController>> windows;
    {
        // The big windows leave mBigWindows under the lock, so the collector can no longer reach
        // them. They are destroyed when windows goes out of scope, after the lock has been
        // released.
        const std::lock_guard lock(dataCollectionLock());
        windows.swap(mBigWindows);
    }
}

// --- Creation and persistence
// ---------------------------------------------------------------------

std::unique_ptr<QMainWindow> KOSplController::buildWindow(const QString& /*nibName*/) {
    // The read-out has a fixed width on the left, and the history scroll area stretches to its
    // right but stays hidden until the log area is shown. The member pointers set below point at
    // children that the returned window owns.
    auto window = std::make_unique<KOInstrumentWindow>();
    auto* content = new QWidget(window.get());
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* view = new KOSplView(content);
    view->setMinimumWidth(kReadoutWidth);
    view->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    view->setFixedWidth(kReadoutWidth);
    row->addWidget(view);
    auto* area = new QScrollArea(content);
    area->setFrameShape(QFrame::NoFrame);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The history is not resized by the scroll area. eventFilter calls fitViewport whenever the
    // viewport resizes, which is why the filter is installed on the viewport two lines below.
    area->setWidgetResizable(false);
    auto* history = new KOSPLHistoryView;
    history->resize(180, kWindowHeight);
    area->setWidget(history);
    area->viewport()->installEventFilter(this);
    area->hide();
    row->addWidget(area, 1);
    window->setCentralWidget(content);
    window->resize(kReadoutWidth, kWindowHeight);
    // What of the SPL logs could not be written, over the read-out where it is seen.
    auto* problem = new QLabel(content);
    problem->setObjectName(QStringLiteral("logSaveProblem"));
    problem->setWordWrap(true);
    problem->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(150, 0, 0, 220); color: white; padding: 3px; }"));
    problem->hide();
    mLogSaveProblem = problem;
    content->installEventFilter(this);
    // A queued connection runs updateLogSaveProblem in this object's event loop, whichever thread
    // the store signals from.
    connect(
        &KOSPLLogStore::sharedStore(), &KOSPLLogStore::saveProblemChanged, this,
        [this] { updateLogSaveProblem(); }, Qt::QueuedConnection);
    // A problem from before this meter was made shows at once.
    QMetaObject::invokeMethod(
        this, [this] { updateLogSaveProblem(); }, Qt::QueuedConnection);
    mSPLView = view;
    mSPLHistoryView = history;
    mLogArea = area;
    view->setInstrumentController(this);

    // The control panel.
    auto* panel = new QWidget(window.get());
    panel->hide();
    panel->resize(180, 165);
    auto* form = new QFormLayout(panel);
    auto* speed = new QComboBox(panel);
    // Item data is the code as qint64. The activated handler reads it back with toUInt, and
    // selectTag looks it up with the same value.
    speed->addItem(QStringLiteral("Slow"), qint64(kSlow));
    speed->addItem(QStringLiteral("Fast"), qint64(kFast));
    connect(speed, &QComboBox::activated, this,
            [this, speed](int index) { setInstrumentSpeed(speed->itemData(index).toUInt()); });
    auto* channel = new QComboBox(panel);
    auto* weightingBox = new QComboBox(panel);
    for (std::uint32_t code : {kAWeighting, kBWeighting, kCWeighting})
        weightingBox->addItem(KOString::stringWithWeightingType(code), qint64(code));
    connect(weightingBox, &QComboBox::activated, this, [this, weightingBox](int index) {
        setWeighting(weightingBox->itemData(index).toUInt());
    });
    auto* average = new QComboBox(panel);
    for (const TimeItem& item : kAverageTimes)
        average->addItem(timeTitle(item), item.seconds);
    connect(average, &QComboBox::activated, this,
            [this, average](int index) { setAvgTime(average->itemData(index).toDouble()); });
    auto* leq = new QComboBox(panel);
    for (const TimeItem& item : kLeqTimes)
        leq->addItem(timeTitle(item), item.seconds);
    // Choosing "inf" passes -1 to setLeqTimerDuration. That value is not above 1, so the duration
    // becomes kNoLeqPeriod and the reset timer stays stopped.
    leq->addItem(QStringLiteral("inf"), qint64(-1));
    connect(leq, &QComboBox::activated, this,
            [this, leq](int index) { setLeqTimerDuration(leq->itemData(index).toDouble()); });
    form->addRow(QStringLiteral("Speed"), speed);
    form->addRow(QStringLiteral("Channel"), channel);
    form->addRow(QStringLiteral("Weighting"), weightingBox);
    form->addRow(QStringLiteral("Average"), average);
    form->addRow(QStringLiteral("LEQ Reset"), leq);
    // The alarm: a desktop notification each time the level rises above the set level.
    auto* alarmRow = new QHBoxLayout;
    auto* alarm = new QCheckBox(QStringLiteral("Warn above"), panel);
    connect(alarm, &QCheckBox::toggled, this, [this](bool on) { setShouldAlert(on); });
    auto* alarmLevel = new QDoubleSpinBox(panel);
    // The spin box only offers kAlertLevelMinimum..kAlertLevelMaximum. setSplAlertLevel itself
    // stores any value it is given.
    alarmLevel->setRange(kAlertLevelMinimum, kAlertLevelMaximum);
    alarmLevel->setDecimals(1);
    alarmLevel->setSuffix(QStringLiteral(" dB"));
    // A level being typed must not arm the alarm at its first digits.
    alarmLevel->setKeyboardTracking(false);
    connect(alarmLevel, &QDoubleSpinBox::valueChanged, this,
            [this](double level) { setSplAlertLevel(float(level)); });
    alarmRow->addWidget(alarm);
    alarmRow->addWidget(alarmLevel, 1);
    form->addRow(QStringLiteral("Alarm"), alarmRow);
    auto* buttons = new QHBoxLayout;
    auto* logButton = new QPushButton(QStringLiteral("Show Log"), panel);
    connect(logButton, &QPushButton::clicked, this, [this] { toggleVisibilityOfLoggingView(); });
    buttons->addWidget(logButton);
    auto* bigWindow = new QPushButton(QStringLiteral("Big Window"), panel);
    connect(bigWindow, &QPushButton::clicked, this, [this] { openBigWindow(); });
    buttons->addWidget(bigWindow);
    form->addRow(buttons);

    // Calibration: against a reference tone, by the slider, or from the store.
    auto* reference = new QComboBox(panel);
    // Reference tones in dB. "Other" carries 0, and performCalibrationWithPreselectedValue then
    // uses the value typed into the spin box instead.
    for (int value : {94, 104, 114})
        reference->addItem(QStringLiteral("%1 dB").arg(value), value);
    reference->addItem(QStringLiteral("Other"), 0);
    connect(reference, &QComboBox::activated, this, [this, reference](int index) {
        setSelectedSPLCalibrationValue(reference->itemData(index).toInt());
    });
    auto* typed = new QSpinBox(panel);
    typed->setRange(30, 130);
    typed->setSuffix(QStringLiteral(" dB"));
    connect(typed, &QSpinBox::valueChanged, this,
            [this](int value) { setSelectedSPLCalibrationTextValue(value); });
    auto* calibrate = new QPushButton(QStringLiteral("Calibrate"), panel);
    connect(calibrate, &QPushButton::clicked, this, [this] {
        if (!performCalibrationWithPreselectedValue())
            reportCalibrationFailure();
    });
    auto* slider = new QSlider(Qt::Horizontal, panel);
    // The slider counts tenths of a dB, so a position of 125 sets a calibration slider level of
    // 12.5 dB. updateCalibrationControls converts back with lround(level * 10).
    slider->setRange(0, int(KOCalibrationDictionary::kMaximumValue) * 10);
    connect(slider, &QSlider::valueChanged, this,
            [this](int tenths) { setCalibrationSliderLevel(float(tenths) / 10.0f); });
    auto* live = new QLabel(panel);
    // Each time new values are published, the label shows currentTempSPL. That is the slider level
    // plus the newest raw level (see dataCollection), so it previews what applying the slider
    // would read.
    connect(this, &KOSplController::publishedValuesChanged, live,
            [this, live] { live->setText(KOString::stringFromSpLevel(currentTempSPL())); });
    auto* applySlider = new QPushButton(QStringLiteral("Apply"), panel);
    connect(applySlider, &QPushButton::clicked, this, [this] {
        if (!performCalibrationToSliderLevel())
            reportCalibrationFailure();
    });
    auto* stored = new QComboBox(panel);
    auto* useStored = new QPushButton(QStringLiteral("Use"), panel);
    connect(useStored, &QPushButton::clicked, this, [this, stored] {
        // The item data is the entry's index, filled in by updateCalibrationControls. With no
        // current entry, -1 is passed, and performCalibrationFromDictionary ignores an empty
        // calibration.
        const qsizetype index = stored->currentData().toLongLong();
        performCalibrationFromDictionary(calibrationStore().objectInCalibrationsAtIndex(
            stored->currentIndex() < 0 ? -1 : index));
    });
    auto* save = new QCheckBox(QStringLiteral("Save in calibration database"), panel);
    connect(save, &QCheckBox::toggled, this, [this](bool on) { setSaveInCalibrationDatabase(on); });
    auto* notes = new QPlainTextEdit(panel);
    notes->setPlaceholderText(QString::fromLatin1(kNotesPlaceholder));
    notes->setMaximumHeight(60);
    connect(notes, &QPlainTextEdit::textChanged, this, [this, notes] {
        const QString text = notes->toPlainText();
        // An emptied notes field is stored as the placeholder text. setCalibrationValue later
        // swaps the placeholder for kNoNotes before saving to the database.
        setCalibrationNotes(text.isEmpty() ? QString::fromLatin1(kNotesPlaceholder) : text);
    });
    auto* storeWindow = new QPushButton(QStringLiteral("Calibrations..."), panel);
    connect(storeWindow, &QPushButton::clicked, this, [this] { showCalibrationController(); });
    auto* referenceRow = new QHBoxLayout;
    referenceRow->addWidget(reference);
    referenceRow->addWidget(typed);
    referenceRow->addWidget(calibrate);
    form->addRow(QStringLiteral("Reference"), referenceRow);
    auto* sliderRow = new QHBoxLayout;
    sliderRow->addWidget(slider, 1);
    sliderRow->addWidget(live);
    sliderRow->addWidget(applySlider);
    form->addRow(QStringLiteral("Offset"), sliderRow);
    auto* storedRow = new QHBoxLayout;
    storedRow->addWidget(stored, 1);
    storedRow->addWidget(useStored);
    storedRow->addWidget(storeWindow);
    form->addRow(QStringLiteral("Stored"), storedRow);
    form->addRow(save);
    form->addRow(notes);
    mReferenceMenu = reference;
    mTypedValueField = typed;
    mCalibrationSlider = slider;
    mStoredCalibrationsMenu = stored;
    mSaveInDatabaseBox = save;
    mSpeedMenu = speed;
    mWeightingMenu = weightingBox;
    mAvgTimeMenu = average;
    mResetLEQTimeMenu = leq;
    mToggleLoggingVisibilityButton = logButton;
    mShouldAlertBox = alarm;
    mAlertLevelField = alarmLevel;
    // The channel pop-up is handed to the base class rather than filled here. This code only
    // reacts to channels through setInputChannel.
    setMInputMenu(channel);
    setControlViewController(panel);
    history->setDelegate(this);

    // The history's overlay: zoom, which curves are drawn and their colours, and logging.
    KOInstrumentControlView* overlay = history->controlView();
    overlay->setSize(QSizeF(120, 105));
    QSlider* zoom = overlay->addSliderWithFrame(
        QRectF(10, 80, 100, 15), this,
        [this](QWidget* sender) { setLoggingZoom(static_cast<QSlider*>(sender)->value()); },
        QStringLiteral("Zoom"));
    // A slider value v sets the history speed to 1/v (setLoggingZoom). historyViewDidChangeSpeed
    // maps a speed back to the slider, for example 0.05 to 20.
    zoom->setRange(1, 180);
    mLoggingViewZoomSlider = zoom;
    const std::array<std::pair<const char*, const char*>, 3> curves{
        {{"SPL", "drawSPL"}, {"LEQ", "drawLEQ"}, {"AVG", "drawAVG"}}};
    const std::array<const char*, 3> colours{"splColor", "leqColor", "avgColor"};
    for (std::size_t i = 0; i < curves.size(); ++i) {
        const double y = 55.0 - 18.0 * double(i);
        overlay->addCheckBoxWithFrame(QRectF(10, y, 60, 15), history, curves[i].second,
                                      QString::fromLatin1(curves[i].first));
        overlay->addColorWellWithFrame(QRectF(80, y, 30, 15), history, colours[i]);
    }
    QPushButton* logging = overlay->addButtonWithFrame(QRectF(10, 0, 100, 15), this,
                                                       [this](QWidget*) { toggleLogging(); });
    logging->setText(QStringLiteral("Start Log"));
    mToggleLoggingButton = logging;
    return window;
}

// The base builds the window first, and restoreSettings then creates the instrument, so every
// default set below already has an instrument to act on. Only a new meter, with no dictionary,
// gets the legal alert and the new-meter alert level and LEQ duration.
void KOSplController::initWithWindowNibName(const QString& nibName, const QVariantMap* dictionary) {
    KOInstrumentController::initWithWindowNibName(nibName, dictionary);
    restoreSettings(dictionary);
    if (!dictionary) {
        // A new meter.
        if (QWidget* window = instrumentWindow())
            ZOSuppressableAlert::goForAlertWithMessageText(
                key(kLegalMessage), key(kLegalInformative), key(kLegalIdentifier), window);
        setSplAlertLevel(kNewAlertLevel);
        setLeqTimerDuration(kDefaultLeqDuration);
    }
}

// A fresh instrument is made on every call, so everything below is applied to it again: averaging,
// weighting, channel, speed, calibration and big windows.
void KOSplController::restoreSettings(const QVariantMap* dictionary) {
    // The instrument takes the speed's size when this is none it accepts.
    const double rate = currentSampleRate();
    const std::uint32_t initialSize = rate > 0.0 && rate < 1e9 ? std::uint32_t(rate) : 0;
    // The instrument starts at slow speed and A-weighting. The saved speed and weighting are
    // applied later through setInstrumentSpeed and setWeighting, which return early when the value
    // already matches.
    mSPLInstrument = std::make_unique<KOSplInstrument>(initialSize, kSlow, kAWeighting, 44100.0);
    // The LEQ is reset and the default period set before any saved period, so a session without
    // the key still runs with a timer.
    resetLEQ();
    setLeqTimerDuration(kDefaultLeqDuration);

    double avg = kNewAvgTime;
    std::uint32_t weightingCode = kAWeighting;
    std::uint32_t speed = kSlow;
    qint64 channel = 0;
    if (dictionary) {
        const QVariantMap& d = *dictionary;
        const QString meter = name();
        // A missing or damaged value falls back to kRestoredAvgTime, and so does zero or a
        // negative value. For example, a saved -5 is logged and becomes kRestoredAvgTime.
        avg = numberFor(d, kAvgTimeKey, meter).value_or(kRestoredAvgTime);
        if (!(avg > 0.0)) {
            koru::log::warn("{}: averaging time {} replaced by {} s", utf8(name()), avg,
                            kRestoredAvgTime);
            avg = kRestoredAvgTime;
        }
        weightingCode = codeFor(d, kWeightingKey, meter).value_or(kAWeighting);
        if (!isWeighting(weightingCode)) {
            koru::log::warn("{}: unknown weighting {} replaced by A-weighting", utf8(name()),
                            weightingCode);
            weightingCode = kAWeighting;
        }
        // A negative channel becomes 0, and one past the uint32_t range becomes its maximum. The
        // resulting number only matters when the channel archive below has no better answer.
        channel = qint64(std::clamp(numberFor(d, kInputChannelKey, meter).value_or(0.0), 0.0,
                                    double(std::numeric_limits<std::uint32_t>::max())));
        speed = codeFor(d, kSpeedKey, meter).value_or(kSlow);
        if (speed != kSlow && speed != kFast)
            speed = kFast; // anything but 'slow' measures fast
        const QVariant logVisible = d.value(key(kLogViewVisibleKey));
        // The log area is shown only when the saved value is a number that reads as true. Any
        // other type leaves it hidden.
        showLoggingViewInSavedFrame(d, ZODictionary::isNumber(logVisible) && logVisible.toBool());
        double calibration = numberFor(d, kCalibKey, meter).value_or(0.0);
        // 0 means "uncalibrated" and is accepted without the range check. Any other value outside
        // the dictionary's range is dropped to 0.
        if (calibration != 0.0 && !KOCalibrationDictionary::isAcceptableValue(calibration)) {
            koru::log::warn("{}: a calibration of {} dB is outside {}..{} dB; the meter is "
                            "uncalibrated",
                            utf8(name()), calibration, KOCalibrationDictionary::kMinimumValue,
                            KOCalibrationDictionary::kMaximumValue);
            calibration = 0.0;
        }
        // The value is stored without setCalibrationValue, so nothing is added to the database and
        // the flag is not set here. audioPropertiesChanged, via applyCalibrationFlag, decides the
        // flag once the device is known.
        mCalValue.store(float(calibration));
        emit calibrationValueChanged(float(calibration));
        setCalibrationSliderLevel(float(calibration));
        setLeqTimerDuration(numberFor(d, kLeqDurationKey, meter).value_or(kDefaultLeqDuration));
        const QVariant device = d.value(key(kCalibratedDeviceKey));
        if (device.typeId() == QMetaType::QString)
            mCalibratedDeviceName = device.toString();
        const QVariant uid = d.value(key(kCalibratedDeviceUUIDKey));
        if (uid.typeId() == QMetaType::QString)
            mCalibratedDeviceUID = uid.toString();
    }
    setAvgTime(avg);
    setWeighting(weightingCode);
    // Applied below once the instrument has its host (the channel count comes with it).
    audioDevice().addInputClient(mSPLInstrument.get());
    // This is the bare saved number. The archive below overrides it when it can name where that
    // source is now, or marks the channel gone when the source has vanished.
    setInputChannel(channel);
    // Where the saved source is now; older files have the bare number only.
    if (const auto choice = ChannelSourceArchive::restore(audioDevice(), dictionary,
                                                          key(kInputChannelKey), name())) {
        if (choice->gone)
            mSPLInstrument->MarkChannelGone(*choice);
        else
            setInputChannel(choice->index);
    }
    // Speed comes after averaging. When the speed actually changes, setInstrumentSpeed recomputes
    // the averaging cycles for the new FFT size from mAvgTimeSeconds.
    setInstrumentSpeed(speed);
    if (mSPLView) {
        mSPLView->setInstrumentSpeed(instrumentSpeed());
        mSPLView->setWeightingType(weighting());
    }
    addToDataCollectorThread();
    // This applies the current sample rate to the instrument and sets the calibration flag by
    // comparing the current device with the calibrated one.
    audioPropertiesChanged();

    if (dictionary) {
        const QVariantMap& d = *dictionary;
        const QVariant alert = d.value(key(kShouldAlertKey));
        setShouldAlert(ZODictionary::isNumber(alert) && alert.toBool());
        // A missing alert level reads as 0.
        setSplAlertLevel(float(numberFor(d, kAlertLevelKey, name()).value_or(0.0)));
        const QVariant bigWindows = d.value(key(kBigWindowControllersKey));
        // Each dictionary in the saved list reopens one big window with its own mode and levels.
        // Entries that are not dictionaries are logged and skipped.
        if (bigWindows.typeId() == QMetaType::QVariantList) {
            for (const QVariant& entry : bigWindows.toList()) {
                if (entry.typeId() != QMetaType::QVariantMap) {
                    koru::log::warn("{}: a saved big SPL window was skipped: not a dictionary",
                                    utf8(name()));
                    continue;
                }
                const QVariantMap window = entry.toMap();
                openBigWindow(&window);
            }
        }
        if (mSPLHistoryView) {
            const QVariant settings = d.value(key(kHistoryViewSettingsKey));
            if (settings.typeId() == QMetaType::QVariantMap)
                mSPLHistoryView->loadSettingsFromDictionary(settings.toMap());
        }
    }
    applyLogAreaLimits();
    updateCalibrationControls();
    // Queued, so that the pop-ups and fields are rebuilt in the event loop after the store has
    // finished changing.
    connect(&calibrationStore(), &KOCalibrationStore::calibrationsChanged, this,
            &KOSplController::updateCalibrationControls, Qt::QueuedConnection);
    // This starts the 1 s log tick unless an injected clock replaces it.
    startLoggingTicks();
}

// Every control is set with its signals blocked, so syncing the widgets cannot call the setters
// back. The stored-calibration pop-up is rebuilt completely, and each entry's data is its index in
// the store.
void KOSplController::updateCalibrationControls() {
    if (mReferenceMenu)
        selectTag(mReferenceMenu, mSelectedSPLCalibrationValue);
    if (mTypedValueField) {
        const QSignalBlocker quiet(mTypedValueField);
        mTypedValueField->setValue(mSelectedSPLCalibrationTextValue);
    }
    if (mCalibrationSlider) {
        const QSignalBlocker quiet(mCalibrationSlider);
        // Tenths of a dB: a slider level of 12.34 becomes lround(123.4) = 123.
        mCalibrationSlider->setValue(int(std::lround(calibrationSliderLevel() * 10.0f)));
    }
    if (mSaveInDatabaseBox) {
        const QSignalBlocker quiet(mSaveInDatabaseBox);
        mSaveInDatabaseBox->setChecked(mSaveInCalibrationDatabase);
    }
    if (mStoredCalibrationsMenu) {
        const QSignalBlocker quiet(mStoredCalibrationsMenu);
        mStoredCalibrationsMenu->clear();
        const auto calibrations = calibrationStore().calibrations();
        for (std::size_t i = 0; i < calibrations.size(); ++i)
            mStoredCalibrationsMenu->addItem(calibrations[i]->menuName(), qint64(i));
    }
}

void KOSplController::reportCalibrationFailure() {
    koru::Alert alert;
    alert.messageText = QStringLiteral("Calibration failed");
    alert.informativeText =
        QStringLiteral("The meter measured no usable level, or the offset would lie outside "
                       "%1 to %2 dB. Play the reference tone on the selected channel and try "
                       "again.")
            .arg(double(KOCalibrationDictionary::kMinimumValue))
            .arg(double(KOCalibrationDictionary::kMaximumValue));
    koru::uiPrompter().runModal(alert);
}

// With its own store, the meter gets a new calibration window that deletes itself on close.
// Otherwise the one shared controller is shown.
void KOSplController::showCalibrationController() {
    closeControlPanel();
    KOCalibrationController& window = mCalibrationStore
                                          ? *new KOCalibrationController(*mCalibrationStore)
                                          : KOCalibrationController::sharedController();
    if (mCalibrationStore)
        window.setAttribute(Qt::WA_DeleteOnClose);
    window.showWindow();
}

// The bare channel number is always written, and a negative channel is saved as 0.
// ChannelSourceArchive then adds where that source is, which restoreSettings prefers on the next
// start.
QVariantMap KOSplController::dictionaryRepresentation() const {
    QVariantMap d = KOInstrumentController::dictionaryRepresentation();
    d.insert(key(kInputChannelKey), qint64(std::max<qint64>(inputChannel(), 0)));
    if (mSPLInstrument)
        ChannelSourceArchive::save(d, key(kInputChannelKey), audioDevice(),
                                   mSPLInstrument->Choice());
    d.insert(key(kWeightingKey), qint64(weighting()));
    d.insert(key(kSpeedKey), qint64(instrumentSpeed()));
    d.insert(key(kAvgTimeKey), mAvgTimeSeconds);
    d.insert(key(kCalibrationFlagKey), mCalibrationFlag.load());
    d.insert(key(kCalibKey), double(mCalValue.load()));
    d.insert(key(kShouldAlertKey), shouldAlert());
    d.insert(key(kAlertLevelKey), double(splAlertLevel()));
    d.insert(key(kLeqDurationKey), mLEQ_Duration);
    d.insert(key(kLogViewVisibleKey), mLogViewVisible);
    if (!mCalibratedDeviceName.isEmpty())
        d.insert(key(kCalibratedDeviceKey), mCalibratedDeviceName);
    if (!mCalibratedDeviceUID.isEmpty())
        d.insert(key(kCalibratedDeviceUUIDKey), mCalibratedDeviceUID);
    if (mSPLHistoryView)
        d.insert(key(kHistoryViewSettingsKey), mSPLHistoryView->settingsDictionary());
    QVariantList bigWindows;
    // Each open big window contributes its own dictionary, and restoreSettings reopens one window
    // per entry in this list.
    for (const auto& window : mBigWindows)
        bigWindows.append(window->dictionaryRepresentation());
    d.insert(key(kBigWindowControllersKey), bigWindows);
    return d;
}

// --- Measuring -----------------------------------------------------------------------------------

void KOSplController::fileLogSecond(double at, const std::function<void(LogSecond&)>& change) {
    // This runs on the collector, under the caller's lock, and only while a log is being recorded.
    // change merges one level into the record of the second the level belongs to.
    if (!mFilingLogSeconds)
        return;
    const double since = at - mLogStartTime;
    // A tick that stopped coming (the window closed) must not let the seconds pile up.
    constexpr std::size_t kMostSecondsKept = 4096;
    // A level measured before the log started, or at a NaN time, has since below zero or not
    // comparable, and is dropped.
    if (!(since >= 0.0) || mLogSeconds.size() >= kMostSecondsKept)
        return;
    // A second the tick has written keeps its record: what comes for it later is left out of
    // the log rather than counted in another second.
    const std::uint64_t second = std::uint64_t(since);
    if (second < mLogSecondsWritten)
        return;
    // operator[] makes a zeroed record the first time a second is used. change then raises its
    // maxima and counts the level.
    change(mLogSeconds[second]);
}

// audioEnd is a monotonic time in nanoseconds, and 0 means the block carries no stamp, which gives
// an age of 0. For example, now at 5.2e9 and an end at 4.7e9 give 0.5 s.
double KOSplController::audioAge(std::uint64_t audioEnd) const {
    if (audioEnd == 0)
        return 0.0;
    std::int64_t monotonicNow = 0;
    {
        const std::lock_guard lock(mClockLock);
        const koru::platform::MonotonicClock& clock =
            mMonotonicClock ? *mMonotonicClock : koru::platform::MonotonicClock::system();
        monotonicNow = clock.nowNanoseconds();
    }
    // Audio stamped after this moment is as young as it can be, never from the future.
    const std::int64_t age = monotonicNow - std::int64_t(audioEnd);
    return age > 0 ? double(age) / 1e9 : 0.0;
}

// One pass on the collector thread. It handles outages and device switches first, then drains
// every queued level in order, and only then updates views, alarms and published values from the
// last one.
void KOSplController::dataCollection() {
    if (!mSPLInstrument)
        return;
    // Away blocks never reach the analysis, so nothing of them feeds the statistics: AVG,
    // peak and LEQ hold across an outage and go on from there.
    const ChannelOutage outage = mSPLInstrument->Outage();
    const bool away = outage.any();
    // This only acts when the outage bits change. Entering an outage publishes NaN as the current
    // level while keeping AVG and LEQ, so the read-outs show no level rather than a stale one.
    if (outage.bits() != mInputOutage.load()) {
        const bool wasAway = inputAway();
        mInputOutage.store(outage.bits());
        if (mSPLView)
            mSPLView->setInputOutage(outage);
        for (const auto& window : mBigWindows)
            window->setInputOutage(outage);
        if (away && !wasAway)
            publish(std::numeric_limits<float>::quiet_NaN(), mSPLData.Avg(), mSPLData.Leq());
    }
    if (away)
        return;
    // Another device: AVG, peak and LEQ start afresh with its first level, so nothing of the
    // device before nor of the switch joins them. The instrument reports the switch only once
    // its first block is here and every spectrum from before is passed over. A break on the
    // same device (an outage, a new stream for a file player) keeps them.
    const std::uint64_t deviceEpoch = mSPLInstrument->BreakDeviceEpoch();
    // Epoch 0 means no epoch seen yet: the first value is only recorded, and the statistics
    // restart only on later changes.
    if (deviceEpoch != mDeviceEpochSeen) {
        const bool first = mDeviceEpochSeen == 0;
        mDeviceEpochSeen = deviceEpoch;
        if (!first)
            restartStatisticsAtDeviceSwitch();
    }
    // The first analyses after start or a size change are not counted, so the statistics begin at
    // spectrum kFirstCountedSpectrum.
    if (!mSPLInstrument->HasNewData() || mSPLInstrument->Analyses() < kFirstCountedSpectrum)
        return;
    // Every level in the order of its audio, so the statistics and the log hold each spectrum
    // even when the engine handled seconds of audio since the last pass (audio a sound server
    // kept while the program stood still); the read-outs show the newest.
    const float offset = mCalibrationFlag.load() ? mCalValue.load() : 0.0f;
    std::optional<float> newest;
    bool alarm = false;
    while (const std::optional<KOSplInstrument::Level> taken = mSPLInstrument->TakeNewLevel()) {
        // A spectrum of the first ones after a size change waited in the queue.
        if (taken->number < kFirstCountedSpectrum)
            continue;
        // The log's seconds follow the audio: a pass that runs late (a busy machine) files the
        // level under the second it measured, not the one it was taken in.
        const double measuredAt = now() - audioAge(taken->audioEnd);
        mSPLData.Add(offset + taken->dB);
        const float current = mSPLData.Current();
        const float avg = mSPLData.Avg();
        const float leq = mSPLData.Leq();
        // Each second keeps the highest current, AVG and LEQ of all its levels, and a count of
        // them. The tick writes a gap for a second whose count is 0.
        fileLogSecond(measuredAt, [&](LogSecond& second) {
            second.spl = std::max(second.spl, current);
            second.avg = std::max(second.avg, avg);
            second.leq = std::max(second.leq, leq);
            ++second.levels;
        });
        if (mFilingLogSeconds)
            mNewestLevelAt = std::max(mNewestLevelAt, measuredAt);
        // A crossing within the levels of one pass still counts.
        alarm = mAlarm.update(shouldAlert(), current, splAlertLevel()) || alarm;
        // newest holds the raw level without the offset. It drives the slider preview below, while
        // the views take mSPLData.
        newest = taken->dB;
    }
    if (!newest)
        return;
    // The slider level plus the raw newest level is what the live calibration label shows. It does
    // not depend on the calibration flag.
    mCurrentTempLevel.store(mCalibrationSliderLevel.load() + *newest);
    if (mSPLView)
        mSPLView->setData(mSPLData, mCalibrationFlag.load());
    for (const auto& window : mBigWindows)
        window->setData(mSPLData, mCalibrationFlag.load());
    if (alarm)
        postAlarm();
    // "Below range" only means something when the meter is calibrated; an uncalibrated meter never
    // reports it.
    const bool belowRange = mSPLData.BelowRange() && mCalibrationFlag.load();
    publish(mSPLData.Current(), mSPLData.Avg(), mSPLData.Leq(), belowRange);
}

// This runs on the collector after a device switch. AVG, peak and LEQ start empty, and the views
// redraw from those empty statistics at once.
void KOSplController::restartStatisticsAtDeviceSwitch() {
    mSPLData.Restart();
    if (mSPLView)
        mSPLView->setData(mSPLData, mCalibrationFlag.load());
    for (const auto& window : mBigWindows)
        window->setData(mSPLData, mCalibrationFlag.load());
    // No level of the new device until its first spectrum: none is served meanwhile, not 0.0.
    publishNoLevel();
    // The LEQ's run time starts with it.
    QPointer<KOSplController> self(this);
    // mLastLEQResetTime belongs to the main thread, so the reset time is set there. The QPointer
    // drops the task if the controller has gone before it runs.
    koru::platform::postToMainThread(this, [self] {
        if (self)
            self->mLastLEQResetTime = self->now();
    });
}

// The check box is updated with its signals blocked, so its toggled handler does not call this
// setter again.
void KOSplController::setShouldAlert(bool alert) {
    mShouldAlert.store(alert);
    if (mShouldAlertBox) {
        const QSignalBlocker blocker(mShouldAlertBox);
        mShouldAlertBox->setChecked(alert);
    }
}

// keyboardTracking is off and signals are blocked, so setting the field here cannot feed back into
// setSplAlertLevel.
void KOSplController::setSplAlertLevel(float level) {
    mSplAlertLevel.store(level);
    if (mAlertLevelField) {
        const QSignalBlocker blocker(mAlertLevelField);
        mAlertLevelField->setValue(double(level));
    }
}

// The notification is posted on a background queue. The centre is read here, and a null centre
// falls back to the shared one when the task runs.
void KOSplController::postAlarm() {
    KOGrowlNotificationCenter* center = mNotificationCenter.load();
    // Whole decibels: an alert level of 85.4 gives "SPL exceeded 85dB".
    const QString text = QString::asprintf("SPL exceeded %.0fdB", double(splAlertLevel()));
    const void* sender = this;
    KODispatchBackground([center, text, sender] {
        KOGrowlNotificationCenter& target =
            center ? *center : KOGrowlNotificationCenter::sharedGrowlCenter();
        target.postSPLExceededGrowlNotification(sender, text);
    });
}

// Callable from any thread. The values land in the atomics on the main thread, in posting order,
// so a later publishNoLevel overrides values posted before it. A destroyed controller is skipped.
void KOSplController::publish(float current, float avg, float leq, bool belowRange) {
    QPointer<KOSplController> self(this);
    koru::platform::postToMainThread(this, [self, current, avg, leq, belowRange] {
        if (!self)
            return;
        self->mCurrentSPL.store(current);
        self->mCurrentBelowRange.store(belowRange);
        self->mCurrentLEQ.store(leq);
        self->mCurrentAVG.store(avg);
        emit self->publishedValuesChanged();
    });
}

void KOSplController::publishNoLevel() {
    const float none = std::numeric_limits<float>::quiet_NaN();
    // NaN for all three, so views and snapshots show "no level" rather than 0.0, until the next
    // spectrum publishes real values.
    publish(none, none, none);
}

// The values are read under the lock so they come from one consistent state of mSPLData, never
// half of one collector pass.
KOSplViewBase::Values KOSplController::statisticsSnapshot() const {
    const std::lock_guard lock(dataCollectionLock());
    KOSplViewBase::Values values;
    mSPLData.GetValues(values.primary, values.avg, values.peak, values.leq);
    values.prediction = mSPLData.PredictedLeq();
    values.belowRange = mSPLData.BelowRange() && mCalibrationFlag.load();
    return values;
}

void KOSplController::resetAll() {
    const std::lock_guard lock(dataCollectionLock());
    mSPLData.ResetMax();
}

bool KOSplController::inputChannelGone() const {
    return mSPLInstrument && mSPLInstrument->Choice().gone;
}

qint64 KOSplController::inputChannel() const {
    // Without an instrument this returns 0xFFFFFFFF as the channel.
    return mSPLInstrument ? qint64(mSPLInstrument->Channel()) : qint64(0xFFFFFFFF);
}

// mInChannelChange stops re-entry: audioPropertiesChanged lets the base rebind the channel pop-up,
// and that pop-up must not call back into this method.
void KOSplController::setInputChannel(qint64 channel) {
    if (!mSPLInstrument || mInChannelChange)
        return;
    mInChannelChange = true;
    const auto wanted = std::uint32_t(std::clamp<qint64>(channel, 0, 0xFFFFFFFF));
    mSPLInstrument->SetChannel(wanted);
    // The instrument may measure another channel than the one asked for, for example channel 5 on
    // a two-channel device, and the warning names the one actually used.
    if (mSPLInstrument->Channel() != wanted)
        koru::log::warn("{}: there is no input channel {}; channel {} is measured", utf8(name()),
                        wanted, mSPLInstrument->Channel());
    {
        const std::lock_guard lock(dataCollectionLock());
        // The average is cleared under the lock, so the collector never blends the old channel's
        // levels into the new one's.
        mSPLData.ClearAverage();
    }
    // Another channel is another signal: its LEQ starts now.
    resetLEQ();
    audioPropertiesChanged();
    mInChannelChange = false;
}

// Called on device or format notices. It reapplies the rate and displayed speed and weighting,
// resyncs the pop-ups, re-checks the calibration flag and then lets the base class react.
void KOSplController::audioPropertiesChanged() {
    if (!mSPLInstrument)
        return;
    // Another rate changes the length of a spectrum, and so every count in spectra: AVG and LEQ
    // start again with it. A change of the channel list on the same device at the same rate (a
    // file player added) leaves them running; a switch to another device restarts them at its
    // first block (dataCollection), not at whatever moment this notice comes.
    const double rate = currentSampleRate();
    // Only an actual rate change recomputes the averaging cycles and clears AVG and LEQ. A
    // repeated notice at the same rate leaves them running.
    const bool newRate = rate != mAppliedSampleRate;
    mAppliedSampleRate = rate;
    mSPLInstrument->SampleRateChanged(rate);
    if (newRate)
        setAvgTime(mAvgTimeSeconds);
    if (mSPLView) {
        mSPLView->setInstrumentSpeed(instrumentSpeed());
        mSPLView->setWeightingType(weighting());
    }
    for (const auto& window : mBigWindows) {
        window->setInstrumentSpeed(instrumentSpeed());
        window->setWeightingType(weighting());
    }
    selectTag(mWeightingMenu, weighting());
    selectTag(mSpeedMenu, instrumentSpeed());
    if (newRate) {
        {
            const std::lock_guard lock(dataCollectionLock());
            mSPLData.ClearAverage();
            mSPLData.ResetLEQ();
        }
        resetLEQ();
    }
    applyCalibrationFlag();
    const bool changing = mInChannelChange;
    mInChannelChange = true; // the base rebinds the channel pop-up
    // The base class is called last, after this meter has applied the new rate, so anything it
    // triggers sees the instrument already updated.
    KOInstrumentController::audioPropertiesChanged();
    mInChannelChange = changing;
}

// Calibrated means a nonzero offset and a current device that matches the one calibrated, by name
// or UID. Statistics restart only when the flag actually flips, because values on the two scales
// must not mix.
void KOSplController::applyCalibrationFlag() {
    const bool wasCalibrated = mCalibrationFlag.load();
    mCalibrationFlag.store(mCalValue.load() != 0.0f && currentDeviceMatchesStoredDevice());
    if (mCalValue.load() != 0.0f && !mCalibrationFlag.load())
        koru::log::info("{}: calibrated for \"{}\", not for the current device \"{}\"",
                        utf8(name()), utf8(mCalibratedDeviceName), utf8(currentAudioDeviceName()));
    if (mSPLView)
        mSPLView->setCalibrated(mCalibrationFlag.load());
    if (wasCalibrated != mCalibrationFlag.load())
        restartStatistics();
}

// Under the lock, the statistics and the per-second records are emptied and every view is redrawn.
// The LEQ timing restarts after the lock is released.
void KOSplController::restartStatistics() {
    {
        const std::lock_guard lock(dataCollectionLock());
        mSPLData.Restart();
        // Levels of the old scale taken in the seconds not yet logged go with them.
        mLogSeconds.clear();
        if (mSPLView)
            mSPLView->setData(mSPLData, mCalibrationFlag.load());
        for (const auto& window : mBigWindows)
            window->setData(mSPLData, mCalibrationFlag.load());
    }
    resetLEQ();
    // Queued behind any value the collector published before the restart: no level of the new
    // scale until its first spectrum, never 0.0.
    publishNoLevel();
}

// --- Speed, weighting, averaging, LEQ ------------------------------------------------------------

void KOSplController::setClock(Clock clock) {
    // An injected clock stops the real 1 s timer. From then on, ticks happen only when
    // logSPLLevelsToHistoryView is called by whoever set the clock.
    bool set = false;
    {
        const std::lock_guard lock(mClockLock);
        mClock = std::move(clock);
        set = bool(mClock);
    }
    if (set)
        mSPLLoggingTimer.stop();
}

void KOSplController::startLoggingTicks() {
    const std::lock_guard lock(mClockLock);
    if (!mClock)
        mSPLLoggingTimer.start();
}

// Seconds since VEDate's reference date, unless a clock is injected. Log times, LEQ run time and
// checkpoints all use this one time base.
double KOSplController::now() const {
    {
        const std::lock_guard lock(mClockLock);
        if (mClock)
            return mClock();
    }
    return VEDate::timeIntervalSinceReferenceDate(QDateTime::currentDateTime());
}

std::uint32_t KOSplController::instrumentSpeed() const {
    return mSPLInstrument ? mSPLInstrument->Speed() : 0;
}

// Unchanged speeds return early. Each change retimes averaging, because the cycle count depends on
// the instrument's FFT size.
void KOSplController::setInstrumentSpeed(std::uint32_t speed) {
    if (!mSPLInstrument || speed == mSPLInstrument->Speed())
        return;
    // A running log is finished and a fresh one begun, and the LEQ restarts with it.
    if (mIsLogging) {
        setLogging(false);
        setLogging(true);
        resetLEQ();
    }
    mSPLInstrument->SetSpeed(speed);
    setAvgTime(mAvgTimeSeconds);
    if (mSPLView)
        mSPLView->setInstrumentSpeed(instrumentSpeed());
    for (const auto& window : mBigWindows)
        window->setInstrumentSpeed(instrumentSpeed());
    selectTag(mSpeedMenu, instrumentSpeed());
}

std::uint32_t KOSplController::weighting() const {
    return mSPLInstrument ? mSPLInstrument->Weighting() : 0;
}

// Levels under another weighting are not comparable, so restartStatistics empties AVG, peak, LEQ
// and the pending log seconds.
void KOSplController::setWeighting(std::uint32_t code) {
    if (!mSPLInstrument || code == mSPLInstrument->Weighting())
        return;
    if (mIsLogging) {
        setLogging(false);
        setLogging(true);
        resetLEQ();
    }
    mSPLInstrument->SetWeighting(code);
    restartStatistics();
    if (mSPLView)
        mSPLView->setWeightingType(weighting());
    for (const auto& window : mBigWindows)
        window->setWeightingType(weighting());
    selectTag(mWeightingMenu, weighting());
}

// The seconds become a number of instrument cycles, which depends on sample rate and FFT size. The
// pop-up tag is the truncated whole second, so 1.5 s would select the 1 s entry.
void KOSplController::setAvgTime(double seconds) {
    const std::uint32_t cycles = instrumentCyclesFromSeconds(seconds);
    {
        const std::lock_guard lock(dataCollectionLock());
        mSPLData.SetAverageLength(cycles);
    }
    selectTag(mAvgTimeMenu, qint64(seconds));
    mAvgTimeSeconds = seconds;
}

void KOSplController::setLeqTimerDuration(double seconds) {
    resetLEQ();
    mLEQResetTimer.stop();
    // With a period: for example 3600 is clamped to 1800 and the timer runs every 1 800 000 ms.
    // The target count is the cycles of that duration plus one.
    if (seconds > 1.0) {
        mLEQ_Duration = std::clamp(seconds, 1.0, kMaximumLeqDuration);
        mLEQResetTimer.start(int(mLEQ_Duration * 1000.0));
        const std::uint32_t target = leqDurationInInstrumentCycles() + 1;
        const std::uint32_t shortLength = instrumentCyclesFromSeconds(kShortAverageSeconds);
        const std::lock_guard lock(dataCollectionLock());
        mSPLData.SetTargetCount(target);
        mSPLData.SetShortAverageLength(shortLength);
    } else {
        // Without a period, the timer stays stopped and a target count of 0 is set.
        mLEQ_Duration = kNoLeqPeriod;
        const std::lock_guard lock(dataCollectionLock());
        mSPLData.SetTargetCount(0);
    }
    selectTag(mResetLEQTimeMenu, qint64(mLEQ_Duration));
}

// Restarts the LEQ clock and the accumulation. The target count is the period's cycles plus one,
// or 0 when no period is set, the same rule setLeqTimerDuration uses.
void KOSplController::resetLEQ() {
    mLastLEQResetTime = now();
    const std::uint32_t target = mLEQ_Duration > 0.0 ? leqDurationInInstrumentCycles() + 1 : 0;
    const std::lock_guard lock(dataCollectionLock());
    mSPLData.ResetLEQ();
    mSPLData.SetTargetCount(target);
}

std::uint32_t KOSplController::instrumentCyclesFromSeconds(double seconds) {
    const double rate = currentSampleRate();
    const std::uint32_t size = mSPLInstrument ? mSPLInstrument->FFTSize() : 0;
    // The warning is logged on every call with a bad rate or size. splInstrumentCycles still
    // receives the values unchanged.
    if (!(rate > 0.0) || size / 8 == 0)
        koru::log::warn("{}: sample rate {} Hz or FFT size {} unusable; counting with 44100 Hz",
                        utf8(name()), rate, size);
    return splInstrumentCycles(rate, size, seconds);
}

std::uint32_t KOSplController::leqDurationInInstrumentCycles() {
    return instrumentCyclesFromSeconds(mLEQ_Duration);
}

double KOSplController::currentLeqRunTime() const {
    return now() - mLastLEQResetTime;
}

// For example, with a reset at 100.4 and now() 165.9, the second is 165, so 64 s have run. With a
// 300 s period, ceil(300 + 100.4 - 165) = 236 s remain before the next reset.
void KOSplController::updateViewLEQRunTime() {
    if (!mSPLView)
        return;
    const double second = std::floor(now());
    mSPLView->setLeqRunTimeString(VEString::stringFromSecondsWithoutLead(
        std::uint32_t(std::max(0.0, std::trunc(second - mLastLEQResetTime)))));
    if (mLEQ_Duration > 0.0)
        mSPLView->setNextLEQResetTimeString(
            QStringLiteral("(%1)").arg(VEString::stringFromSecondsWithoutLead(std::uint32_t(
                std::max(0.0, std::ceil(mLEQ_Duration + mLastLEQResetTime - second))))));
    else
        mSPLView->setNextLEQResetTimeString(std::nullopt);
}

// --- Logging -------------------------------------------------------------------------------------

void KOSplController::setLogging(bool logging) {
    // A repeated call with the same state does nothing, so the button, history and store are not
    // touched twice.
    if (logging == mIsLogging)
        return;
    mIsLogging = logging;
    if (!logging) {
        // Filing stops and the pending records are dropped under the lock, so the collector never
        // files into a log that has ended.
        const std::lock_guard lock(dataCollectionLock());
        mFilingLogSeconds = false;
        mLogSeconds.clear();
    }
    if (mToggleLoggingButton)
        mToggleLoggingButton->setText(logging ? QStringLiteral("Pause Log")
                                              : QStringLiteral("Start Log"));
    if (mSPLHistoryView)
        mSPLHistoryView->controllerDidChangeLoggingStatus(logging);
    if (!logging) {
        if (mSPLLog) {
            // The finished log is kept in mFinishedLogs and handed to the shared store to be
            // written.
            mFinishedLogs.push_back(mSPLLog);
            // Its checkpoint goes once the store holding it is on disk.
            KOSPLLogStore::sharedStore().addLog(mSPLLog);
        }
        return;
    }
    // Each start makes a new log, named with the current date and time and stamped with the
    // weighting and speed at that moment.
    auto log = std::make_shared<KOSPLLog>();
    log->setWeight(weighting());
    log->setSpeed(instrumentSpeed());
    log->setName(QStringLiteral("New SPL Log, %1")
                     .arg(VEDate::shortDateTimeString(QDateTime::currentDateTime())));
    mSPLLog = log;
    mLastCheckpoint = now();
    {
        // The log's first second starts now; so do the ticks that close its seconds.
        const std::lock_guard lock(dataCollectionLock());
        // All of these are reset together under the lock, so the collector's first filed level
        // already uses the new start time and counts from second 0.
        mLogSecondsWritten = 0;
        mLogStartTime = mLastCheckpoint;
        mLogSeconds.clear();
        mFilingLogSeconds = true;
        // Minus infinity means no level measured yet. A held wait then finds that no second has
        // been reached.
        mNewestLevelAt = -std::numeric_limits<double>::infinity();
    }
    // The late-tick check measures from this start, and no held-audio wait is carried over from an
    // earlier log.
    mLastTickAt = mLastCheckpoint;
    mHeldAudioDeadline = 0.0;
    startLoggingTicks();
    if (mSPLHistoryView)
        mSPLHistoryView->setSplLog(log);
}

// Built from the published values on the main thread. An outage or a missing calibration turns the
// SPL into NaN; no calibration also turns AVG and LEQ into NaN.
KOSplMeterSnapshot KOSplController::splMeterSnapshot() const {
    KOSplMeterSnapshot snapshot;
    snapshot.weighting = weighting();
    snapshot.speed = instrumentSpeed();
    snapshot.spl = currentSPL();
    snapshot.avg = currentAVG();
    snapshot.leq = currentLEQ();
    snapshot.belowRange = currentBelowRange();
    // Back from an outage the meter has no level until its first spectrum of the new audio (a
    // window of it, up to 1.5 s): it still says why there is none.
    snapshot.inputAway = inputAway() || std::isnan(snapshot.spl);
    snapshot.uncalibrated = !calibrated();
    if (snapshot.inputAway || snapshot.uncalibrated) {
        snapshot.spl = std::numeric_limits<float>::quiet_NaN();
        snapshot.belowRange = false;
    }
    if (snapshot.uncalibrated)
        snapshot.avg = snapshot.leq = std::numeric_limits<float>::quiet_NaN();
    snapshot.avgTime = mAvgTimeSeconds;
    snapshot.leqDuration = mLEQ_Duration;
    snapshot.leqRunningSeconds = currentLeqRunTime();
    snapshot.log = mSPLLog;
    return snapshot;
}

// Null without an instrument or history, or while the history holds no SPL data, even when a log
// object exists.
std::shared_ptr<KOSPLLog> KOSplController::currentSPLLog() const {
    if (!mSPLInstrument || !mSPLHistoryView || !mSPLHistoryView->hasSPLData())
        return nullptr;
    return mSPLLog;
}

// Runs on each 1 s tick. It always refreshes the LEQ run time; only while logging does it write
// the seconds that have ended into the log.
void KOSplController::logSPLLevelsToHistoryView() {
    updateViewLEQRunTime();
    if (!mIsLogging || !mSPLLog)
        return;
    // The ticks of a timer drift and come late: the clock, not the number of ticks, says how
    // many seconds the log must hold, and the seconds filed by the collector what each holds.
    const double tickAt = now();
    double elapsed = tickAt - mLogStartTime;
    // A tick long after the one before: the program stood still, and the audio a sound server
    // kept meanwhile comes after this tick. The seconds it belongs to wait for it a while.
    const bool late = tickAt - mLastTickAt > kLateTickSeconds;
    mLastTickAt = tickAt;
    // For example, elapsed 3605 with 5 seconds written differs by 3600. If that is above
    // kClockJumpSeconds, the start moves forward by 3599 and elapsed becomes 6, so exactly one
    // more second is written.
    const bool jumped = elapsed - double(mLogSecondsWritten) > kClockJumpSeconds;
    if (jumped) {
        // The system clock was set forward: the log goes on from here, not with hours of holes.
        koru::log::warn("{}: the clock jumped {} s ahead; the SPL log goes on from now",
                        utf8(name()), elapsed - double(mLogSecondsWritten));
        const std::lock_guard lock(dataCollectionLock());
        mLogStartTime += elapsed - double(mLogSecondsWritten) - 1.0;
        elapsed = double(mLogSecondsWritten) + 1.0;
        // What was filed meanwhile belongs to no second of the log any more.
        mLogSeconds.clear();
        mHeldAudioDeadline = 0.0;
    }
    // due is the number of complete seconds so far. Elapsed 4.7 gives 4, so seconds 0..3 are
    // written.
    std::uint64_t due = elapsed >= 1.0 ? std::uint64_t(std::floor(elapsed)) : 0;
    const bool away = inputAway();
    // After a late tick, later seconds are held for a while so their audio can still arrive. An
    // outage, or a jump just handled, starts no wait.
    if (late && !jumped && !away)
        mHeldAudioDeadline = tickAt + kHeldAudioWaitSeconds;
    bool added = false;
    {
        const std::lock_guard lock(dataCollectionLock());
        if (mHeldAudioDeadline > 0.0) {
            // The seconds up to the one holding the newest audio measured are written; those
            // after it wait until the audio reaches them, the input goes away or the wait ends.
            const double measured = mNewestLevelAt - mLogStartTime;
            // For example, the newest level at start + 2.4 gives reached 3. With due 5, writing
            // stops at max(3, already written) until the audio, an outage or the deadline releases
            // the rest.
            const std::uint64_t reached = measured >= 0.0 ? std::uint64_t(measured) + 1 : 0;
            if (away || tickAt >= mHeldAudioDeadline || reached >= due)
                mHeldAudioDeadline = 0.0;
            else
                due = std::max(reached, mLogSecondsWritten);
        }
        // Seconds are written strictly in order. Each one's filed record is removed as it is used,
        // so the map only holds seconds not yet written.
        for (; mLogSecondsWritten < due; ++mLogSecondsWritten) {
            const auto filed = mLogSeconds.find(mLogSecondsWritten);
            const LogSecond second = filed == mLogSeconds.end() ? LogSecond{} : filed->second;
            if (filed != mLogSeconds.end())
                mLogSeconds.erase(filed);
            // Each entry is stamped with the end of its second: the start plus index plus one.
            const QDateTime end = VEDate::dateWithTimeIntervalSinceReferenceDate(
                mLogStartTime + double(mLogSecondsWritten + 1));
            if (second.levels == 0)
                // Nothing measured in it (the input device was away, or no level came): a gap,
                // never a level of another second nor 0.0.
                mSPLLog->addGap(end);
            else if (!mCalibrationFlag.load())
                // Measured relative to full scale, without a calibration for the device: no
                // statement about the room, neither a level nor "below range". A gap that says
                // why.
                mSPLLog->addUncalibrated(end);
            else if (second.spl >= kLogThreshold)
                // A second with levels is logged with them, even when an outage took part of it.
                mSPLLog->addSPL(second.spl, second.avg, second.leq, end);
            else
                // Measured, but below the range: digital silence reads the statistics' floor.
                // AVG and LEQ go in as they were; after silence they may well be below the
                // threshold themselves.
                mSPLLog->addBelowRange(second.spl, second.avg, second.leq, end);
            added = true;
        }
    }
    // The history and the checkpoint only hear of it when this tick wrote at least one second.
    if (added && mSPLHistoryView)
        mSPLHistoryView->splLogDidAddData();
    // At most one checkpoint every kCheckpointSeconds. The store keeps the running log so that it
    // survives an unexpected end.
    if (added && now() - mLastCheckpoint >= kCheckpointSeconds) {
        KOSPLLogStore::sharedStore().checkpointRunningLog(mSPLLog);
        mLastCheckpoint = now();
    }
}

// The history's selection is copied onto the log first, so the export covers what is selected
// there.
std::shared_ptr<KOSPLLogExportSource> KOSplController::exportSourceForCurrentLog() const {
    const std::shared_ptr<KOSPLLog> log = currentSPLLog();
    if (!log)
        return nullptr;
    const auto [start, length] = mSPLHistoryView->selectionRange();
    log->setSelectionRange(start, length);
    return std::make_shared<KOSPLLogExportSource>(log);
}

void KOSplController::exportSPLLogData() {
    if (auto source = exportSourceForCurrentLog())
        KOExporterPanelViewController::runExporterSheetInWindow(instrumentWindow(),
                                                                std::move(source));
}

// Speed, weighting and delegate are set before the window joins mBigWindows, which happens under
// the lock because the collector iterates that list. The window is shown only afterwards.
KOSplBigWindowController* KOSplController::openBigWindow(const QVariantMap* dictionary) {
    auto window = dictionary ? std::make_unique<KOSplBigWindowController>(*dictionary)
                             : std::make_unique<KOSplBigWindowController>();
    window->setDelegate(this);
    window->setInstrumentSpeed(instrumentSpeed());
    window->setWeightingType(weighting());
    window->window()->setWindowTitle(name());
    KOSplBigWindowController* made = window.get();
    {
        const std::lock_guard lock(dataCollectionLock());
        mBigWindows.push_back(std::move(window));
    }
    made->window()->show();
    return made;
}

std::size_t KOSplController::countOfBigWindows() const {
    return mBigWindows.size();
}

KOSplBigWindowController* KOSplController::bigWindowAtIndex(std::size_t index) const {
    // An index out of range returns null rather than failing.
    return index < mBigWindows.size() ? mBigWindows[index].get() : nullptr;
}

// Called from the big window's close. It is removed under the lock, and an unknown controller is
// ignored. Clearing the delegate stops any further call back into this meter.
void KOSplController::bigWindowWillClose(KOSplBigWindowController* controller) {
    std::unique_ptr<KOSplBigWindowController> closing;
    {
        const std::lock_guard lock(dataCollectionLock());
        const auto found =
            std::find_if(mBigWindows.begin(), mBigWindows.end(),
                         [controller](const auto& window) { return window.get() == controller; });
        if (found == mBigWindows.end())
            return;
        closing = std::move(*found);
        mBigWindows.erase(found);
    }
    closing->setDelegate(nullptr);
    // Its window is inside its own close event: it goes once that has been handled.
    closing.release()->deleteLater();
}

// The instrument window may close only while no log runs and no big window is open.
bool KOSplController::windowShouldClose() const {
    // The meter goes on measuring while it logs or feeds a big display: the window only hides.
    return !mIsLogging && mBigWindows.empty();
}

bool KOSplController::eventFilter(QObject* watched, QEvent* event) {
    // A refused close is ignored and the meter only hides. The timers keep running, so logging and
    // big displays go on.
    if (watched == instrumentWindow() && event->type() == QEvent::Close && !windowShouldClose()) {
        // A meter that is logging keeps running: closing only hides it.
        event->ignore();
        hideInstrument();
        return true;
    }
    if (watched == instrumentWindow() && event->type() == QEvent::Close) {
        // The window goes: so do the periodic LEQ reset and the once-a-second log tick.
        mLEQResetTimer.stop();
        mSPLLoggingTimer.stop();
    }
    // The history fills the log area however it is shown or sized, with or without a log.
    if (mLogArea && mSPLHistoryView && watched == mLogArea->viewport() &&
        event->type() == QEvent::Resize)
        mSPLHistoryView->fitViewport();
    // The save problem keeps to the bottom of the read-out, whatever its size.
    if (mLogSaveProblem && watched == mLogSaveProblem->parentWidget() &&
        event->type() == QEvent::Resize)
        updateLogSaveProblem();
    return KOInstrumentController::eventFilter(watched, event);
}

// An empty problem hides the label. Otherwise it spans the content width, never less than the
// read-out width, minus 8, and sits 4 pixels from the bottom-left corner, above the other
// children.
void KOSplController::updateLogSaveProblem() {
    if (!mLogSaveProblem)
        return;
    const QString problem = KOSPLLogStore::sharedStore().saveProblem();
    mLogSaveProblem->setText(problem);
    mLogSaveProblem->setVisible(!problem.isEmpty());
    if (problem.isEmpty())
        return;
    QWidget* content = mLogSaveProblem->parentWidget();
    mLogSaveProblem->setFixedWidth(std::max(content->width(), kReadoutWidth) - 8);
    mLogSaveProblem->adjustSize();
    mLogSaveProblem->move(4, content->height() - mLogSaveProblem->height() - 4);
    mLogSaveProblem->raise();
}

// Logging stops first, so the finished log reaches the store before the wait. The alert runs only
// when a log was running and the store reports that it could not save.
void KOSplController::applicationWillStop() {
    const bool wasLogging = mIsLogging;
    setLogging(false);
    // The finished log must be on disk before the process ends; when it cannot be, the user
    // hears of it now, with where it failed.
    if (wasLogging && !KOSPLLogStore::sharedStore().waitUntilSaved()) {
        const QString problem = KOSPLLogStore::sharedStore().saveProblem();
        koru::log::error("{}: the SPL log could not be stored at quit: {}", utf8(name()),
                         utf8(problem));
        koru::Alert alert;
        alert.messageText = QStringLiteral("The SPL log of %1 could not be saved").arg(name());
        alert.informativeText = problem;
        alert.defaultButton = QStringLiteral("OK");
        koru::uiPrompter().runModal(alert);
    }
    KOInstrumentController::applicationWillStop();
}

// --- Calibration ---------------------------------------------------------------------------------

KOCalibrationStore& KOSplController::calibrationStore() const {
    // An injected store wins; otherwise the shared store is used. The calibration window, the
    // pop-up and database saves all go through this one choice.
    return mCalibrationStore ? *mCalibrationStore : KOCalibrationStore::sharedStore();
}

// 0 is refused along with values outside the range, because 0 means "uncalibrated". On success,
// the flag is set, statistics restart, and the device that was calibrated is recorded.
bool KOSplController::setCalibrationValue(float value) {
    if (!KOCalibrationDictionary::isAcceptableValue(value) || value == 0.0f) {
        koru::log::warn("{}: a calibration of {} dB is outside {}..{} dB and was not applied",
                        utf8(name()), value, KOCalibrationDictionary::kMinimumValue,
                        KOCalibrationDictionary::kMaximumValue);
        return false;
    }
    mCalValue.store(value);
    emit calibrationValueChanged(value);
    mCalibrationFlag.store(true);
    restartStatistics();
    if (mSPLView)
        mSPLView->setCalibrated(true);
    // Notes still holding the placeholder are saved as kNoNotes.
    const QString notes =
        mCalibrationNotes == key(kNotesPlaceholder) ? key(kNoNotes) : mCalibrationNotes;
    setCalibrationSliderLevel(value);
    updateCalibrationControls();
    mCalibratedDeviceName = currentAudioDeviceName();
    mCalibratedDeviceUID = currentAudioDeviceUID();
    if (mSaveInCalibrationDatabase)
        calibrationStore().addCalibration(value, mCalibratedDeviceName, mCalibratedDeviceUID,
                                          notes);
    return true;
}

// The offset is the reference minus the measured level. For example, a 94 dB tone measured at
// -20.5 gives an offset of 114.5, which setCalibrationValue then range-checks.
bool KOSplController::performCalibrationWithPreselectedValue() {
    const int reference = mSelectedSPLCalibrationValue != 0 ? mSelectedSPLCalibrationValue
                                                            : mSelectedSPLCalibrationTextValue;
    // Without an instrument the level is minus infinity, which the check below treats as no
    // signal.
    const float level = mSPLInstrument ? mSPLInstrument->GetLevel() : -INFINITY;
    closeControlPanel();
    if (!std::isfinite(level)) {
        koru::log::warn("{}: no signal to calibrate against (level {})", utf8(name()), level);
        return false;
    }
    return setCalibrationValue(float(reference) - level);
}

bool KOSplController::performCalibrationToSliderLevel() {
    closeControlPanel();
    return setCalibrationValue(calibrationSliderLevel());
}

// A stored calibration brings its own device name and UID, so applyCalibrationFlag can find it
// does not fit the current device. Statistics restart either way, because the offset itself
// changed.
void KOSplController::performCalibrationFromDictionary(
    const KOCalibrationStore::Calibration& calibration) {
    if (!calibration)
        return;
    mCalValue.store(calibration->calibrationValue());
    emit calibrationValueChanged(calibration->calibrationValue());
    mCalibratedDeviceUID = calibration->deviceUUID();
    mCalibratedDeviceName = calibration->audioDeviceName();
    applyCalibrationFlag();
    restartStatistics();
    closeControlPanel();
}

// A non-empty name match is enough. Otherwise both UIDs must be non-empty and equal.
bool KOSplController::currentDeviceMatchesStoredDevice() const {
    if (currentAudioDeviceName() == mCalibratedDeviceName && !mCalibratedDeviceName.isEmpty())
        return true;
    const QString uid = currentAudioDeviceUID();
    return !uid.isEmpty() && uid == mCalibratedDeviceUID;
}

// --- Window
// ----------------------------------------------------------------------------------------

void KOSplController::applyLogAreaLimits() {
    QMainWindow* window = instrumentWindow();
    if (!window)
        return;
    // With the log area showing, the width may vary between the two limits. Without it, the window
    // is exactly the read-out's width. The height is always kWindowHeight.
    if (mLogViewVisible) {
        window->setMinimumSize(kMinimumWidthWithLog, kWindowHeight);
        window->setMaximumSize(kMaximumWidthWithLog, kWindowHeight);
    } else {
        window->setMinimumSize(kReadoutWidth, kWindowHeight);
        window->setMaximumSize(kReadoutWidth, kWindowHeight);
    }
    if (mToggleLoggingVisibilityButton)
        mToggleLoggingVisibilityButton->setText(mLogViewVisible ? QStringLiteral("Hide Log")
                                                                : QStringLiteral("Show Log"));
}

// The window grows and shrinks to the left, so the read-out keeps its place on screen. Showing a
// 150-wide log moves the left edge by 150 and sets the width to the read-out plus 150, clamped to
// the limits.
void KOSplController::setLoggingViewVisible(bool visible) {
    if (visible == mLogViewVisible)
        return;
    mLogViewVisible = visible;
    QMainWindow* window = instrumentWindow();
    if (!window || !mLogArea)
        return;
    QRect frame = window->geometry();
    if (visible) {
        // A remembered log width below 80 pixels is treated as unusable, and 150 is used instead.
        const double width = mOldLogViewWidth < 80.0 ? 150.0 : mOldLogViewWidth;
        mLogArea->show();
        frame.setLeft(frame.left() - int(width));
        frame.setWidth(
            std::clamp(kReadoutWidth + int(width), kMinimumWidthWithLog, kMaximumWidthWithLog));
    } else {
        // The viewport's width is remembered, so showing the log again restores it.
        mOldLogViewWidth = mLogArea->viewport()->width();
        mLogArea->hide();
        frame.setLeft(frame.left() + int(mOldLogViewWidth));
        frame.setWidth(kReadoutWidth);
    }
    applyLogAreaLimits();
    frame.setHeight(kWindowHeight);
    window->setGeometry(frame);
}

// A saved frame is read after the base has applied it and is put back after the log area is shown.
// Without one, setLoggingViewVisible sizes the window as usual.
void KOSplController::showLoggingViewInSavedFrame(const QVariantMap& dictionary, bool visible) {
    QMainWindow* window = instrumentWindow();
    const bool framed =
        window && dictionary.value(key(kWindowFrameKey)).typeId() == QMetaType::QString;
    const QRect saved = framed ? window->geometry() : QRect();
    setLoggingViewVisible(visible);
    // A saved frame already holds the log area: widening it again would move the window left
    // and lose its width at every start.
    if (framed && saved.isValid()) {
        applyLogAreaLimits();
        window->setGeometry(saved);
    }
}

void KOSplController::setLoggingZoom(double sliderValue) {
    if (mSPLHistoryView && sliderValue > 0.0)
        mSPLHistoryView->setSpeed(1.0 / sliderValue);
}

// Zero, negative and NaN speeds are ignored. A valid speed is mapped back to the zoom slider with
// its signals blocked, so setLoggingZoom is not called again.
void KOSplController::historyViewDidChangeSpeed(float speed) {
    if (!(speed > 0.0f))
        return;
    mZoomSliderValue = 1.0 / double(speed);
    if (mLoggingViewZoomSlider) {
        const QSignalBlocker quiet(mLoggingViewZoomSlider);
        mLoggingViewZoomSlider->setValue(int(std::lround(mZoomSliderValue)));
    }
}

bool KOSplController::validateMenuItem(qint64 tag) const {
    if (tag == kExportTag)
        return mSPLHistoryView && mSPLHistoryView->hasSPLData() && mSPLInstrument;
    return true;
}

// The menu is built once and reused. Its checks and titles are refreshed in updateInstrumentMenu
// each time it is about to show.
QMenu* KOSplController::instrumentMenu() {
    if (!mInstrumentMenu) {
        mInstrumentMenu = std::make_unique<QMenu>(name());
        QMenu& menu = *mInstrumentMenu;
        KOMenuAdditions::addItemWithTitle(
            menu, QStringLiteral("Big SPL Window"), this, [this](QAction*) { openBigWindow(); },
            QKeySequence(Qt::CTRL | Qt::Key_B), kBigWindowTag);
        KOMenuAdditions::addItemWithTitle(
            menu, QStringLiteral("Start Log"), this, [this](QAction*) { toggleLogging(); },
            QKeySequence(Qt::CTRL | Qt::Key_L), kLoggingTag);
        KOMenuAdditions::addItemWithTitle(
            menu, QStringLiteral("Show Log Area"), this,
            [this](QAction*) { toggleVisibilityOfLoggingView(); },
            QKeySequence(Qt::CTRL | Qt::Key_K), kLogAreaTag);
        menu.addSeparator();
        auto weightingMenu = std::make_unique<QMenu>(QStringLiteral("Weighting"));
        for (std::uint32_t code : {kAWeighting, kBWeighting, kCWeighting})
            KOMenuAdditions::addItemWithTitle(
                *weightingMenu, KOString::stringWithWeightingType(code), this,
                [this](QAction* item) { setWeighting(item->data().toUInt()); }, qint64(code));
        KOMenuAdditions::addSubmenu(menu, std::move(weightingMenu), kWeightingSubmenuTag);
        auto averageMenu = std::make_unique<QMenu>(QStringLiteral("Average"));
        for (const TimeItem& item : kAverageTimes)
            KOMenuAdditions::addItemWithTitle(
                *averageMenu, timeTitle(item), this,
                [this](QAction* action) { setAvgTime(action->data().toDouble()); }, item.seconds);
        KOMenuAdditions::addSubmenu(menu, std::move(averageMenu), kAverageSubmenuTag);
        auto leqMenu = std::make_unique<QMenu>(QStringLiteral("LEQ Reset"));
        for (const TimeItem& item : kLeqTimes)
            KOMenuAdditions::addItemWithTitle(
                *leqMenu, timeTitle(item), this,
                [this](QAction* action) { setLeqTimerDuration(action->data().toDouble()); },
                item.seconds);
        KOMenuAdditions::addItemWithTitle(
            *leqMenu, QStringLiteral("inf"), this,
            [this](QAction*) { setLeqTimerDuration(kNoLeqPeriod); }, qint64(-1));
        KOMenuAdditions::addSubmenu(menu, std::move(leqMenu), kLeqSubmenuTag);
        menu.addSeparator();
        KOMenuAdditions::addItemWithTitle(
            menu, QStringLiteral("Slow"), this, [this](QAction*) { setInstrumentSpeed(kSlow); },
            qint64(kSlow));
        KOMenuAdditions::addItemWithTitle(
            menu, QStringLiteral("Fast"), this, [this](QAction*) { setInstrumentSpeed(kFast); },
            qint64(kFast));
        menu.addSeparator();
        KOMenuAdditions::addItemWithTitle(
            menu, QStringLiteral("Export Log Data..."), this,
            [this](QAction*) { exportSPLLogData(); }, kExportTag);
        KOMenuAdditions::addItemWithTitle(
            menu, QStringLiteral("Show SPL Logs"), this,
            [](QAction*) { KOSPLLoggingController::sharedSPLLogController().showWindow(); },
            fourCC("logs"));
        menu.addSeparator();
        connect(&menu, &QMenu::aboutToShow, this, [this, m = &menu] { updateInstrumentMenu(m); });
    }
    return KOInstrumentController::instrumentMenu();
}

// Titles follow the current state, and the submenus check the entry whose data equals the current
// weighting, averaging or LEQ tag, truncated to whole seconds.
void KOSplController::updateInstrumentMenu(QMenu* menu) {
    if (QAction* item = KOMenuAdditions::itemWithTag(*menu, kLoggingTag))
        item->setText(mIsLogging ? QStringLiteral("Stop Logging")
                                 : QStringLiteral("Start Logging"));
    if (QAction* item = KOMenuAdditions::itemWithTag(*menu, kLogAreaTag))
        item->setText(mLogViewVisible ? QStringLiteral("Hide Log Area")
                                      : QStringLiteral("Show Log Area"));
    if (QAction* item = KOMenuAdditions::itemWithTag(*menu, kWeightingSubmenuTag))
        KOMenuAdditions::checkItemWithTag(*item->menu(), weighting());
    if (QAction* item = KOMenuAdditions::itemWithTag(*menu, kAverageSubmenuTag))
        KOMenuAdditions::checkItemWithTag(*item->menu(), qint64(mAvgTimeSeconds));
    if (QAction* item = KOMenuAdditions::itemWithTag(*menu, kLeqSubmenuTag))
        KOMenuAdditions::checkItemWithTag(*item->menu(), qint64(mLEQ_Duration));
    // Items without data read tag 0. Only the slow and fast items become checkable, and every
    // item's enabled state comes from validateMenuItem.
    for (QAction* item : menu->actions()) {
        const qint64 tag = item->data().toLongLong();
        if (tag == qint64(kSlow) || tag == qint64(kFast)) {
            item->setCheckable(true);
            item->setChecked(tag == qint64(instrumentSpeed()));
        }
        item->setEnabled(validateMenuItem(tag));
    }
    // The base class then updates the items it added itself.
    menuNeedsUpdate(menu);
}

bool KOSplController::inputChannelWaiting() const {
    return mSPLInstrument && mSPLInstrument->Choice().waiting;
}
