#include "meters/ui/KODeviceInPPMController.h"

#include "engine/KOAD.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/KOInstrumentControlView.h"
#include "framework/KOInstrumentWindow.h"
#include "framework/KOMenuAdditions.h"
#include "framework/KeyboardModifierSource.h"
#include "framework/ZOIconButton.h"
#include "meters/ui/KOMeterViews.h"

#include <QAction>
#include <QEvent>
#include <QHeaderView>
#include <QMenu>
#include <QNativeGestureEvent>
#include <QPixmap>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <limits>

using koru::framework::KeyboardModifierSource;

namespace {
constexpr qint64 kResetPeakTag = 1;
constexpr qint64 kRotateTag = 2;
constexpr qint64 kDrawLabelsTag = 3;
} // namespace

KODeviceInPPMController::KODeviceInPPMController() {
    mVisible.fill(true);
    mTimer.setInterval(kRefreshMilliseconds);
    connect(&mTimer, &QTimer::timeout, this, [this] { refreshMeters(audioDevice().getKOAD()); });
}

KODeviceInPPMController::~KODeviceInPPMController() {
    mTimer.stop();
}

std::unique_ptr<QMainWindow> KODeviceInPPMController::buildWindow(const QString&) {
    auto window = std::make_unique<KOInstrumentWindow>();
    mView = new KODeviceInPPMView(window.get());
    window->setCentralWidget(mView);
    window->resize(160, 300);
    mView->installEventFilter(this); // resizes keep the window within its limits
    connect(mView, &KODeviceInPPMView::clipResetRequested, this, [this] { resetAll(); });

    // The channel table is the settings panel's content.
    mTable = new QTableWidget(0, 2, window.get());
    mTable->hide();
    mTable->setHorizontalHeaderLabels({QStringLiteral("show"), QStringLiteral("name")});
    mTable->verticalHeader()->hide();
    mTable->horizontalHeader()->setStretchLastSection(true);
    mTable->setColumnWidth(kShowColumn, 40);
    mTable->resize(220, 240);
    connect(mTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (item->column() != kShowColumn) {
            return;
        }
        setShowsChannelFromTable(std::uint32_t(item->row()), item->checkState() == Qt::Checked,
                                 KeyboardModifierSource::current());
    });
    setControlViewController(mTable);

    KOInstrumentControlView* panel = mView->controlView();
    panel->setSize(QSizeF(54.0, 30.0));
    panel->addSettingsButtonAtPoint(QPointF(5.0, 3.0), this);
    mRotationButton = panel->addRotationButtonAtPoint(QPointF(24.0, 3.0), this,
                                                      [this](QWidget*) { toggleRotation(); });
    mUprightIcon = mRotationButton->icon();
    mLyingIcon = QIcon(
        QPixmap::fromImage(mUprightIcon.pixmap(QSize(64, 64)).toImage().mirrored(true, false)));
    return window;
}

void KODeviceInPPMController::initWithWindowNibName(const QString& nibName,
                                                    const QVariantMap* dictionary) {
    KOInstrumentController::initWithWindowNibName(nibName, dictionary);
    // A new window is titled with its kind until the user names it.
    if (name().isEmpty())
        setName(QStringLiteral("Meter"));
    if (dictionary != nullptr) {
        // Older sessions kept the two keys beside the window's own.
        const QString key = QString::fromLatin1(kViewSettingKey);
        loadViewDictionary(dictionary->contains(key) ? dictionary->value(key).toMap()
                                                     : *dictionary);
    }
    if (mView) {
        mView->setDrawLabels(mShowLabels);
    }
    refreshMeters(audioDevice().getKOAD());
    synchronizeWithAudioSettings();
    mTimer.start();
}

void KODeviceInPPMController::loadViewDictionary(const QVariantMap& settings) {
    mShowLabels = settings.value(QString::fromLatin1(kShowLabelsKey)).toBool();
    // Entry by entry: a shorter array changes only the channels it names.
    const QVariantList shown = settings.value(QString::fromLatin1(kShowChannelKey)).toList();
    const auto count = std::min<qsizetype>(shown.size(), qsizetype(mVisible.size()));
    for (qsizetype k = 0; k < count; ++k) {
        if (shown[k].canConvert<bool>()) {
            mVisible[std::size_t(k)] = shown[k].toBool();
        }
    }
    if (std::none_of(mVisible.begin(), mVisible.end(), [](bool v) { return v; })) {
        mVisible[0] = true; // never a window of no meter
    }
}

QVariantMap KODeviceInPPMController::viewDictionary() const {
    QVariantList shown;
    for (bool visible : mVisible) {
        shown.append(visible);
    }
    return {{QString::fromLatin1(kShowChannelKey), shown},
            {QString::fromLatin1(kShowLabelsKey), mShowLabels}};
}

QVariantMap KODeviceInPPMController::dictionaryRepresentation() const {
    QVariantMap d = KOInstrumentController::dictionaryRepresentation();
    d.insert(QString::fromLatin1(kViewSettingKey), viewDictionary());
    return d;
}

QMenu* KODeviceInPPMController::instrumentMenu() {
    if (!mInstrumentMenu) {
        mInstrumentMenu = std::make_unique<QMenu>(name());
        QMenu& menu = *mInstrumentMenu;
        KOMenuAdditions::addItemWithTitle(
            menu, QStringLiteral("Reset Peak"), this, [this](QAction*) { resetAll(); },
            QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P), kResetPeakTag);
        KOMenuAdditions::addItemWithTitle(
            menu, QStringLiteral("Rotate"), this, [this](QAction*) { toggleRotation(); },
            QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), kRotateTag);
        QAction* labels = KOMenuAdditions::addItemWithTitle(
            menu, QStringLiteral("Draw Labels"), this, [this](QAction*) { toggleLabelDrawing(); },
            QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L), kDrawLabelsTag);
        labels->setCheckable(true);
        labels->setChecked(mShowLabels);
        connect(&menu, &QMenu::aboutToShow, this, [this, labels] {
            const QSignalBlocker blocker(labels);
            labels->setChecked(mShowLabels);
        });
        menu.addSeparator();
    }
    return KOInstrumentController::instrumentMenu();
}

std::uint32_t KODeviceInPPMController::channelCount() const {
    // The channels of the engine whose levels the meters showed last.
    return mChannelCount;
}

std::size_t KODeviceInPPMController::visibleCount() const {
    const std::uint32_t count = std::max<std::uint32_t>(channelCount(), 1);
    return std::size_t(std::count(mVisible.begin(), mVisible.begin() + count, true));
}

bool KODeviceInPPMController::showsChannel(std::uint32_t channel) const {
    return channel < mVisible.size() && mVisible[channel];
}

void KODeviceInPPMController::setShowsChannel(std::uint32_t channel, bool show) {
    if (channel >= mVisible.size()) {
        return;
    }
    // Among the engine's channels, the last visible meter stays.
    const std::uint32_t count = std::max<std::uint32_t>(channelCount(), 1);
    if (!show && channel < count &&
        std::count(mVisible.begin(), mVisible.begin() + count, true) == 1 && mVisible[channel]) {
        return;
    }
    mVisible[channel] = show;
}

void KODeviceInPPMController::setShowsChannelFromTable(std::uint32_t row, bool show,
                                                       Qt::KeyboardModifiers modifiers) {
    const std::uint32_t count = std::max<std::uint32_t>(channelCount(), 1);
    if (row >= count || row >= mVisible.size()) {
        return;
    }
    if (!show && visibleCount() == 1) {
        reloadTable(); // the check box goes back on
        return;
    }
    if (modifiers & Qt::AltModifier) {
        std::fill(mVisible.begin(), mVisible.begin() + count, show);
        mVisible[row] = !show;
    } else {
        mVisible[row] = show;
    }
    synchronizeWithAudioSettings();
}

void KODeviceInPPMController::setShowsLabels(bool show) {
    mShowLabels = show;
    if (mView) {
        mView->setDrawLabels(show);
    }
}

void KODeviceInPPMController::toggleRotation() {
    QMainWindow* window = instrumentWindow();
    if (!window || !mView) {
        return;
    }
    // The view follows the window's shape; its meters turn with it. The view's sides swap, so
    // the meters keep their width and length whatever the toolbar takes. The limits are lifted
    // while it turns, or they would hold the window in its old shape.
    const QSize view = viewSize().transposed();
    {
        const QScopedValueRollback guard(mKeepingLimits, true);
        window->setMinimumSize(0, 0);
        window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        window->resize(view + chrome());
        setResizeLimits(view.width() > view.height());
    }
    keepWithinResizeLimits();
}

void KODeviceInPPMController::rotateWithDegrees(double degrees) {
    if (!mView || std::abs(degrees) < kRotationThreshold) {
        return;
    }
    const QSize view = viewSize();
    const bool lying = view.width() > view.height();
    if ((degrees > 0.0 && !lying) || (degrees < 0.0 && lying)) {
        toggleRotation();
    }
}

bool KODeviceInPPMController::nativeGesture(const QNativeGestureEvent& event) {
    if (event.gestureType() == Qt::RotateNativeGesture) {
        rotateWithDegrees(event.value());
        return true;
    }
    return KOInstrumentController::nativeGesture(event);
}

bool KODeviceInPPMController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mView && (event->type() == QEvent::Resize || event->type() == QEvent::Show) &&
        !mLimitsQueued) {
        // After the resize has run its course: a window resized from inside its own resize
        // is laid out again at the old size.
        mLimitsQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                mLimitsQueued = false;
                keepWithinResizeLimits();
            },
            Qt::QueuedConnection);
    }
    return KOInstrumentController::eventFilter(watched, event);
}

QSize KODeviceInPPMController::viewSize() const {
    const QMainWindow* window = instrumentWindow();
    if (!window || !mView) {
        return {};
    }
    return window->isVisible() ? mView->size() : window->size();
}

QSize KODeviceInPPMController::chrome() const {
    const QMainWindow* window = instrumentWindow();
    // Until the window is shown its layout has not run, and the view's size means nothing.
    if (!window || !mView || !window->isVisible()) {
        return {};
    }
    return (window->size() - mView->size()).expandedTo(QSize(0, 0));
}

// The limits hold the meters' view; the window adds its toolbar around it.
QSize KODeviceInPPMController::minimumWindowSize(bool lying) const {
    const int across = int(std::ceil(KODeviceInPPMView::minWidth(visibleCount())));
    const int along = KODeviceInPPMView::kMinimumLength;
    return (lying ? QSize(along, across) : QSize(across, along)) + chrome();
}

QSize KODeviceInPPMController::maximumWindowSize(bool lying) const {
    const int across = int(std::floor(KODeviceInPPMView::maxWidth(visibleCount())));
    const QSize size = lying ? QSize(QWIDGETSIZE_MAX, across + chrome().height())
                             : QSize(across + chrome().width(), QWIDGETSIZE_MAX);
    return size;
}

void KODeviceInPPMController::setResizeLimits(bool lying) {
    QMainWindow* window = instrumentWindow();
    // Set when the window shows: only then is its toolbar's room known.
    if (!window || !window->isVisible()) {
        return;
    }
    // The resizes the limits cause along the way are not corrected against half-set limits.
    const QScopedValueRollback guard(mKeepingLimits, true);
    // Lifted first: setting one bound against the other orientation's would resize the window.
    window->setMinimumSize(0, 0);
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    window->setMaximumSize(maximumWindowSize(lying));
    window->setMinimumSize(minimumWindowSize(lying));
}

void KODeviceInPPMController::updateRotationButton() {
    if (mRotationButton) {
        const QSize view = viewSize();
        mRotationButton->setIcon(view.width() > view.height() ? mLyingIcon : mUprightIcon);
    }
}

void KODeviceInPPMController::keepWithinResizeLimits() {
    updateRotationButton();
    QMainWindow* window = instrumentWindow();
    if (!window || !mView || mKeepingLimits || !window->isVisible()) {
        return;
    }
    const QScopedValueRollback guard(mKeepingLimits, true);
    // A few passes: fitting the side across the meters may turn them, which turns the limits.
    for (int pass = 0; pass < 3; ++pass) {
        const QSize view = mView->size();
        const bool lying = view.width() > view.height();
        const QSize least = minimumWindowSize(lying);
        const QSize most = maximumWindowSize(lying);
        const bool limitsHold = window->minimumSize() == least && window->maximumSize() == most;
        const QSize fitted = window->size().expandedTo(least).boundedTo(most);
        if (limitsHold && fitted == window->size()) {
            return;
        }
        setResizeLimits(lying);
        window->resize(fitted);
    }
}

void KODeviceInPPMController::audioPropertiesChanged() {
    KOInstrumentController::audioPropertiesChanged();
    mNamedEngine = nullptr; // names again
    refreshMeters(audioDevice().getKOAD());
    synchronizeWithAudioSettings();
}

void KODeviceInPPMController::synchronizeWithAudioSettings() {
    QMainWindow* window = instrumentWindow();
    if (window && mView) {
        const std::size_t n = visibleCount();
        const QSize view = viewSize();
        const bool turned = view.width() > view.height();
        const double current = turned ? view.height() : view.width();
        const double across = std::max(KODeviceInPPMView::minWidth(n),
                                       std::min(current, KODeviceInPPMView::preferredWidth(n)));
        const int extra = turned ? chrome().height() : chrome().width();
        // The limits follow the number of meters before the window is fitted within them.
        setResizeLimits(turned);
        if (turned) {
            window->resize(window->width(), int(across) + extra);
        } else {
            window->resize(int(across) + extra, window->height());
        }
        keepWithinResizeLimits();
    }
    updateRotationButton();
    reloadTable();
    resetAll();
}

QString KODeviceInPPMController::channelName(std::uint32_t channel) const {
    koru::framework::InstrumentAudioDevice& device = audioDevice();
    if (mNamedEngine != nullptr && mNamedEngine == device.getKOAD()) {
        return device.nameForChannelAtIndex(channel);
    }
    return mNamedEngine != nullptr ? mNamedEngine->ChannelName(channel) : QString();
}

void KODeviceInPPMController::reloadTable() {
    if (!mTable) {
        return;
    }
    // Items are updated in place: this also runs from a click's own change signal.
    const QSignalBlocker blocker(mTable);
    const std::uint32_t count = channelCount();
    mTable->setRowCount(int(count));
    for (std::uint32_t row = 0; row < count; ++row) {
        QTableWidgetItem* show = mTable->item(int(row), kShowColumn);
        if (show == nullptr) {
            show = new QTableWidgetItem;
            show->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            mTable->setItem(int(row), kShowColumn, show);
        }
        show->setCheckState(mVisible[row] ? Qt::Checked : Qt::Unchecked);
        QTableWidgetItem* name = mTable->item(int(row), kNameColumn);
        if (name == nullptr) {
            name = new QTableWidgetItem;
            name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            mTable->setItem(int(row), kNameColumn, name);
        }
        name->setText(row < std::uint32_t(mNames.size()) ? mNames[int(row)] : QString());
    }
}

void KODeviceInPPMController::resetAll() {
    mLatches.reset();
    // The boxes go dark now; a signal still at full scale lights them at the next refresh.
    if (mView) {
        auto meters = mView->meters();
        for (auto& meter : meters) {
            meter.clipped = false;
        }
        mView->setMeters(std::move(meters));
    }
}

ChannelOutage KODeviceInPPMController::inputOutage() const {
    const KOAD* engine = audioDevice().getKOAD();
    if (engine == nullptr)
        return {};
    ChannelOutage outage;
    const std::uint32_t count = std::min(engine->TotalNumberOfChannels(), KOAD::kMaxChannels);
    for (std::uint32_t channel = 0; channel < count; ++channel) {
        if (mVisible[channel])
            outage |= engine->OutageOf(channel);
    }
    return outage;
}

void KODeviceInPPMController::refreshMeters(const KOAD* engine) {
    std::vector<KODeviceInPPMView::Meter> meters;
    if (engine != nullptr) {
        const std::uint32_t count = std::min(engine->TotalNumberOfChannels(), KOAD::kMaxChannels);
        if (engine != mNamedEngine || count != std::uint32_t(mNames.size())) {
            // Names change only with the device or its channels: not read on every refresh.
            mNamedEngine = engine;
            mNames.clear();
            for (std::uint32_t channel = 0; channel < count; ++channel) {
                mNames.append(channelName(channel));
            }
            mChannelCount = count;
            reloadTable();
        }
        mChannelCount = count;
        meters.reserve(count);
        for (std::uint32_t channel = 0; channel < count; ++channel) {
            KOAD::Levels levels = engine->GetLevels(channel);
            if (engine->ChannelAway(channel)) {
                // Made-up silence is no level: neither bar nor peak line, and no clip.
                const float none = std::numeric_limits<float>::quiet_NaN();
                levels = {none, none};
            }
            // Hidden meters still latch, so showing one reveals a clip it missed.
            const bool clipped = mLatches.update(channel, levels.peak);
            if (mVisible[channel]) {
                meters.push_back({levels.rms, levels.peak, clipped, mNames[int(channel)]});
            }
        }
    }
    if (mView) {
        mView->setMeters(std::move(meters));
    }
}
