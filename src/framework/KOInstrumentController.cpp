#include "framework/KOInstrumentController.h"

#include "engine/KOAD.h"
#include "engine/KODataCollectorThread.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/KOInstrumentControllerDelegate.h"
#include "framework/KOInstrumentView.h"
#include "framework/KOInstrumentWindow.h"
#include "framework/WindowCoverage.h"
#include "platform/desktop/MainThread.h"
#include "platform/exceptions/InternalInconsistencyException.h"
#include "platform/log/Log.h"
#include "utility/VEString.h"
#include "utility/ZODictionary.h"
#include "utility/ui/KOInfoPanel.h"
#include "utility/ui/ScreenPlacement.h"
#include "utility/ui/WindowFrame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPalette>
#include <QStyleFactory>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

using koru::platform::InternalInconsistencyException;
using koru::platform::Notification;
using koru::platform::NotificationCenter;
using koru::platform::observeNotification;

namespace {

QString key(const char* text) {
    return QString::fromLatin1(text);
}

[[noreturn]] void mustBeOverridden() {
    throw InternalInconsistencyException(QStringLiteral("must be overridden by subclass"));
}

// The instrument windows are dark whatever the desktop's theme is.
QPalette darkPalette() {
    QPalette palette;
    const QColor window(38, 38, 38);
    const QColor base(28, 28, 28);
    const QColor text(224, 224, 224);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, window);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Highlight, QColor(42, 130, 218));
    palette.setColor(QPalette::HighlightedText, Qt::black);
    return palette;
}

// The instrument's menu sits in the main window's menu bar, so a key of a window-wide item would
// only work from the main window: the instrument's own window carries those items too. Items
// meant for the whole program already work from everywhere.
void addWindowKeys(QWidget& window, const QMenu& menu) {
    for (QAction* item : menu.actions()) {
        if (const QMenu* submenu = item->menu())
            addWindowKeys(window, *submenu);
        else if (!item->shortcuts().isEmpty() && item->shortcutContext() == Qt::WindowShortcut)
            window.addAction(item);
    }
}

constexpr int kNoticeVerticalPadding = 2;
constexpr int kSmallestNoticePixels = 8; // smaller type is hard to read on a dark window

// Room around the words: between the notice and the window's edges, and inside the notice left
// and right; the later ones for ever narrower windows.
struct NoticeSpacing {
    int margin;
    int padding;
};
constexpr NoticeSpacing kNoticeSpacings[] = {{4, 10}, {2, 3}, {0, 2}};

// White words on a rounded red box. Painted, not styled, so that its size hint is exactly the
// room its words take at the font and margins it is given.
class NoticeLabel final : public QLabel {
public:
    explicit NoticeLabel(QWidget* parent) : QLabel(parent) {
        QPalette palette = this->palette();
        palette.setColor(QPalette::WindowText, Qt::white);
        setPalette(palette);
    }

    // Sets `paragraphs` in `font`, each broken into lines of whole words as wide as `room`
    // allows (less `padding` left and right), and answers whether every word and the whole
    // notice fit it.
    bool setWords(const QStringList& paragraphs, const QFont& font, int padding, QSize room) {
        const QFontMetrics metrics(font);
        const int width = room.width() - 2 * padding;
        QStringList lines;
        bool wordsFit = true;
        for (const QString& paragraph : paragraphs) {
            QString line;
            for (const QString& word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
                if (line.isEmpty() || metrics.horizontalAdvance(longer) <= width) {
                    line = longer;
                } else {
                    lines << line;
                    line = word;
                }
                wordsFit = wordsFit && metrics.horizontalAdvance(word) <= width;
            }
            lines << line;
        }
        setFont(font);
        setContentsMargins(padding, kNoticeVerticalPadding, padding, kNoticeVerticalPadding);
        setText(lines.join(QLatin1Char('\n')));
        const QSize needed = sizeHint();
        return wordsFit && needed.width() <= room.width() && needed.height() <= room.height();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(140, 20, 20, 200));
            painter.drawRoundedRect(QRectF(rect()), 4.0, 4.0);
        }
        QLabel::paintEvent(event);
    }
};

} // namespace

KOInstrumentController::KOInstrumentController() = default;

KOInstrumentController::~KOInstrumentController() {
    if (mWindow)
        mWindow->removeEventFilter(this);
}

void KOInstrumentController::leaveBeforeDestruction() {
    stopObserving();
    removeFromDataCollectorThread();
}

void KOInstrumentController::initWithWindowNibName(const QString& nibName,
                                                   const QVariantMap* dictionary) {
    mNibName = nibName;
    koru::log::info("initializing {}", typeName().toStdString());
    mWindow = buildWindow(nibName);
    InternalInconsistencyException::check(mWindow != nullptr, "the window could not be built");
    mWindow->installEventFilter(this);
    if (auto* snapping = qobject_cast<KOWindow*>(mWindow.get()))
        snapping->setWindowDelegate(this);
    windowDidLoad();
    startObserving();
    if (dictionary)
        restoreFromDictionary(*dictionary);
}

std::unique_ptr<QMainWindow> KOInstrumentController::buildWindow(const QString& /*nibName*/) {
    auto window = std::make_unique<KOInstrumentWindow>();
    window->setCentralWidget(new QWidget(window.get()));
    return window;
}

void KOInstrumentController::windowDidLoad() {
    if (QMenu* menu = instrumentMenu()) {
        addWindowKeys(*mWindow, *menu);
        QWidget* content = mWindow->centralWidget() ? mWindow->centralWidget() : mWindow.get();
        content->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(content, &QWidget::customContextMenuRequested, menu,
                [menu, content](const QPoint& pos) { menu->popup(content->mapToGlobal(pos)); });
    }
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        fusion->setParent(mWindow.get());
        mWindow->setStyle(fusion);
    }
    mWindow->setPalette(darkPalette());
    mWindow->setAttribute(Qt::WA_ShowWithoutActivating);
    const QStringList identifiers = toolbarItemIdentifiers();
    if (!identifiers.isEmpty())
        installToolbar(identifiers);
    // A plain label over the content: nothing of the instrument's own drawing changes while
    // its input is away, only this says why it stands still.
    mInputAwayOverlay = new NoticeLabel(mWindow.get());
    mInputAwayOverlay->setObjectName(QStringLiteral("inputAwayOverlay"));
    mInputAwayOverlay->setAlignment(Qt::AlignCenter);
    mInputAwayOverlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    mInputAwayOverlay->hide();
    mInputAwayTimer = new QTimer(mWindow.get());
    mInputAwayTimer->setInterval(kInputAwayCheckMilliseconds);
    connect(mInputAwayTimer, &QTimer::timeout, this, [this] { updateInputAwayOverlay(); });
    // Checked only while the window is on the screen: its show event starts the timer.
    paceInputAwayCheck(mWindow->isVisible() && !mWindow->isMinimized());
}

ChannelOutage KOInstrumentController::inputOutage() const {
    KOAD* engine = audioDevice().getKOAD();
    if (!engine)
        return {};
    const auto outage = [engine](qint64 channel, bool gone, bool waiting) {
        if (waiting)
            return ChannelOutage{true, false};
        if (gone)
            return ChannelOutage{false, true};
        return channel >= 0 ? engine->OutageOf(std::uint32_t(channel)) : ChannelOutage{};
    };
    try {
        if (isOneChannelInstrument())
            return outage(inputChannel(), inputChannelGone(), inputChannelWaiting());
        if (isTwoChannelInstrument())
            return outage(inChannelA(), inChannelAGone(), inChannelAWaiting()) |
                   outage(inChannelB(), inChannelBGone(), inChannelBWaiting());
    } catch (const std::exception&) {
        // A window with channel menus but no channel choice of its own: nothing to ask.
    }
    return {};
}

bool KOInstrumentController::inputAwayShown() const {
    return mInputAwayOverlay && !mInputAwayOverlay->isHidden();
}

const QLabel* KOInstrumentController::inputAwayOverlay() const {
    return mInputAwayOverlay.data();
}

void KOInstrumentController::updateInputAwayOverlay() {
    showInputOutage(mClosed ? ChannelOutage{} : inputOutage());
}

void KOInstrumentController::showInputOutage(ChannelOutage outage) {
    if (!mInputAwayOverlay || !mWindow)
        return;
    if (!outage.any()) {
        mShownOutage = {};
        if (inputAwayShown())
            mInputAwayOverlay->hide();
        return;
    }
    // The same notice stays as it was fitted: a resize of the window fits it anew.
    if (inputAwayShown() && outage == mShownOutage)
        return;
    mShownOutage = outage;
    fitInputAwayOverlay();
    mInputAwayOverlay->raise();
    mInputAwayOverlay->show();
}

// The words keep whole: they wrap between words and their type shrinks until every line fits
// across the window and the lines fit below the top of the content; a window too small for that
// gets shorter words, then the notice over its toolbar. Only a window narrower than its longest
// word at the smallest type shows them cut.
void KOInstrumentController::fitInputAwayOverlay() {
    const QWidget* content = mWindow->centralWidget();
    const int contentTop =
        content && !content->geometry().isEmpty() ? content->geometry().top() : 0;
    QFont font = mWindow->font();
    font.setBold(true);
    const int largest = std::max(QFontInfo(font).pixelSize(), kSmallestNoticePixels);
    // In order of preference: the full words below the toolbar, the short ones there, then both
    // over the toolbar (the notice lets clicks through to it).
    struct Choice {
        bool shortWords;
        int top;
    };
    const Choice choices[] = {{false, contentTop}, {true, contentTop}, {false, 0}, {true, 0}};
    auto* notice = static_cast<NoticeLabel*>(mInputAwayOverlay.data());
    bool fits = false;
    int top = contentTop;
    int margin = 0;
    for (const Choice& choice : choices) {
        QStringList paragraphs;
        if (mShownOutage.deviceAway)
            paragraphs << QString::fromLatin1(kInputAwayText);
        if (mShownOutage.sourceRemoved)
            paragraphs << QString::fromLatin1(choice.shortWords ? kSourceRemovedShortText
                                                                : kSourceRemovedText);
        for (int pixels = largest; pixels >= kSmallestNoticePixels && !fits; --pixels) {
            font.setPixelSize(pixels);
            for (const NoticeSpacing spacing : kNoticeSpacings) {
                const QSize room(mWindow->width() - 2 * spacing.margin,
                                 mWindow->height() - choice.top - 2 * spacing.margin);
                fits = notice->setWords(paragraphs, font, spacing.padding, room);
                top = choice.top;
                margin = spacing.margin;
                if (fits)
                    break;
            }
        }
        if (fits)
            break;
    }
    notice->adjustSize();
    const QSize size = notice->size();
    notice->move(std::max(0, (mWindow->width() - size.width()) / 2), top + margin);
}

// Nobody sees the overlay of a window off the screen: no check wakes the main thread for it,
// and the first check runs as the window comes back, before the timer's first tick.
void KOInstrumentController::paceInputAwayCheck(bool showing) {
    if (!mInputAwayTimer)
        return;
    if (!showing) {
        mInputAwayTimer->stop();
        return;
    }
    if (mInputAwayTimer->isActive())
        return;
    mInputAwayTimer->start();
    updateInputAwayOverlay();
}

// A view that redraws wakes the program anyway: the check due before its next tick runs on this
// one, and its timer starts over, so that it never wakes the program itself while the view ticks.
void KOInstrumentController::inputAwayCheckOnTick(int interval) {
    if (!mInputAwayTimer || !mInputAwayTimer->isActive() ||
        mInputAwayTimer->remainingTime() > interval)
        return;
    mInputAwayTimer->start();
    updateInputAwayOverlay();
}

bool KOInstrumentController::inputAwayCheckRunning() const {
    return mInputAwayTimer && mInputAwayTimer->isActive();
}

void KOInstrumentController::startObserving() {
    mObservers.push_back(
        observeNotification(key(kReloadAudioPropNotification), nullptr,
                            [this](const Notification&) { icPropertiesChanged(); }));
    mObservers.push_back(
        observeNotification(key(kParameterChangeNotification), nullptr,
                            [this](const Notification& n) { parameterChanged(n); }));
    mObservers.push_back(
        observeNotification(key(kParameterUnlinkNotification), nullptr,
                            [this](const Notification& n) { unlinkParameters(n); }));
}

void KOInstrumentController::stopObserving() {
    mObservers.clear();
}

// --- Restore and save ----------------------------------------------------------------------

void KOInstrumentController::restoreFromDictionary(const QVariantMap& dictionary) {
    const QVariant savedIdentifier = dictionary.value(key(kIdentifierKey));
    if (savedIdentifier.typeId() == QMetaType::QString && !savedIdentifier.toString().isEmpty())
        mIdentifier = savedIdentifier.toString();
    else
        mIdentifier = VEString::uuidString();

    // Any failure ends the restore; what was applied before it stays.
    try {
        const QVariant frame = dictionary.value(key(kWindowFrameKey));
        if (frame.typeId() == QMetaType::QString) {
            if (setWindowFrameFromString(frame.toString()))
                mWindowPlaced = true;
            else
                koru::log::warn("{}: unreadable window frame \"{}\"", description().toStdString(),
                                frame.toString().toStdString());
        }
        const QVariant savedName = dictionary.value(key(kNameKey));
        if (savedName.typeId() == QMetaType::QString)
            setName(savedName.toString());
        setSticky(ZODictionary::boolForKey(dictionary, key(kStickyKey), false));
        if (ZODictionary::boolForKey(dictionary, key(kWindowVisibleKey), false))
            unhideInstrument();
        else
            hideInstrument();
    } catch (const std::exception& error) {
        koru::log::warn("{}: restore ended early: {}", description().toStdString(), error.what());
    }
}

QVariantMap KOInstrumentController::dictionaryRepresentation() const {
    QVariantMap dictionary;
    dictionary.insert(key(kIdentifierKey), identifier());
    dictionary.insert(key(kTypeKey), typeName());
    dictionary.insert(key(kWindowFrameKey), windowFrameString());
    dictionary.insert(key(kNameKey), name());
    // Stored as an integer, which property lists read back unchanged.
    dictionary.insert(key(kWindowVisibleKey),
                      QVariant::fromValue<qint64>(mWindow && mWindow->isVisible() ? 1 : 0));
    dictionary.insert(key(kStickyKey), mSticky);
    return dictionary;
}

QString KOInstrumentController::windowFrameString() const {
    return mWindow ? koru::windowFrameString(*mWindow) : QString();
}

bool KOInstrumentController::setWindowFrameFromString(const QString& text) {
    return mWindow && koru::setWindowFrameFromString(*mWindow, text);
}

// --- Identity and state ----------------------------------------------------------------------

QString KOInstrumentController::identifier() const {
    if (mIdentifier.isEmpty())
        mIdentifier = VEString::uuidString();
    return mIdentifier;
}

QString KOInstrumentController::typeName() const {
    return QString::fromLatin1(metaObject()->className());
}

QString KOInstrumentController::description() const {
    return QStringLiteral("[%1] (%2)").arg(typeName(), identifier());
}

QString KOInstrumentController::name() const {
    const QString title = mWindow ? mWindow->windowTitle() : QString();
    return title.isNull() ? QStringLiteral("") : title;
}

void KOInstrumentController::setName(const QString& newName) {
    if (newName.isNull() || !mWindow)
        return;
    mWindow->setWindowTitle(newName);
    if (mInstrumentMenu)
        mInstrumentMenu->setTitle(newName);
    emit nameChanged(newName);
    if (auto* d = delegate())
        d->instrumentControllerDidChangeName(this);
}

void KOInstrumentController::setPause(bool value) {
    if (mPause.exchange(value, std::memory_order_acq_rel) != value)
        emit pauseChanged(value);
}

void KOInstrumentController::setSticky(bool value) {
    if (mSticky == value)
        return;
    mSticky = value;
    emit stickyChanged(value);
}

void KOInstrumentController::hideInstrument() {
    mWindow->hide();
    // A window that was never shown sends no hide event.
    setWindowShowing(false);
    closeControlPanel();
    if (auto* d = delegate())
        d->instrumentDidHide(this);
}

void KOInstrumentController::unhideInstrument() {
    mWindow->show();
    mWindow->raise();
    if (auto* d = delegate())
        d->instrumentDidUnhide(this);
}

void KOInstrumentController::closeFromWorkspaceRecall() {
    if (mSticky || !canBeClosed())
        return;
    mWindow->close();
}

// --- Channels: abstract in the base ---------------------------------------------------------

qint64 KOInstrumentController::inputChannel() const {
    mustBeOverridden();
}
void KOInstrumentController::setInputChannel(qint64) {
    mustBeOverridden();
}
qint64 KOInstrumentController::inChannelA() const {
    mustBeOverridden();
}
void KOInstrumentController::setInChannelA(qint64) {
    mustBeOverridden();
}
qint64 KOInstrumentController::inChannelB() const {
    mustBeOverridden();
}
void KOInstrumentController::setInChannelB(qint64) {
    mustBeOverridden();
}

void KOInstrumentController::changeParameterWithName(const QString&, const QVariant&) {}

// --- Audio device ------------------------------------------------------------------------------

koru::framework::InstrumentAudioDevice& KOInstrumentController::installedAudioDevice() {
    return koru::framework::InstrumentAudioDevice::shared();
}

koru::framework::InstrumentAudioDevice& KOInstrumentController::audioDevice() const {
    return mAudioDevice ? *mAudioDevice : installedAudioDevice();
}

std::uint32_t KOInstrumentController::inputDeviceObjectID() const {
    return audioDevice().inputDeviceObjectID();
}

QString KOInstrumentController::currentAudioDeviceName() const {
    return audioDevice().currentAudioDeviceName();
}

QString KOInstrumentController::currentAudioDeviceUID() const {
    return audioDevice().currentAudioDeviceUID();
}

// The cache is filled under a lock of its own, not the data-collection lock: a model asking for
// the rate from inside dataCollection already holds that one.
double KOInstrumentController::currentSampleRate() {
    const double cached = mCurrentSR.load(std::memory_order_acquire);
    if (cached != 0.0)
        return cached;
    const std::lock_guard lock(mSampleRateLock);
    KOInstrumentControllerDelegate* d = delegate();
    if (!d) {
        // May run on the collector thread, where an exception would end the process.
        koru::log::error("can not get SR, delegate is nil");
        return 0.0;
    }
    const double rate = d->audioDeviceSampleRate();
    mCurrentSR.store(std::isfinite(rate) && rate > 0.0 ? rate : 0.0, std::memory_order_release);
    return mCurrentSR.load(std::memory_order_acquire);
}

double KOInstrumentController::secondsFromSamples(qint64 samples) {
    const double rate = currentSampleRate();
    return rate > 0.0 ? static_cast<double>(samples) / rate : 0.0;
}

qint64 KOInstrumentController::samplesFromSeconds(double seconds) {
    return static_cast<qint64>(std::trunc(seconds * currentSampleRate()));
}

void KOInstrumentController::icPropertiesChanged() {
    // The controller is the context: a change arriving just before it is deleted is dropped.
    koru::platform::postToMainThread(this, [this] {
        mCurrentSR.store(0.0, std::memory_order_release);
        audioPropertiesChanged();
        emit inputDeviceObjectIDChanged();
    });
}

// --- Collector thread ------------------------------------------------------------------------

void KOInstrumentController::addToDataCollectorThread() {
    if (mRegistered)
        return;
    InternalInconsistencyException::check(
        mMadeByCreate, "only a controller made by create() may join the data collector thread");
    koru::log::debug("adding {} to data collector thread", description().toStdString());
    KODataCollectorThread::sharedCollectorThread().addInstrumentController(&mCollectorClient);
    mRegistered = true;
    audioPropertiesChanged();
}

void KOInstrumentController::removeFromDataCollectorThread() {
    if (!mRegistered)
        return;
    KODataCollectorThread::sharedCollectorThread().removeInstrumentController(&mCollectorClient);
    mRegistered = false;
}

void KOInstrumentController::CollectorClient::dataCollection() {
    // Asked again at the next buffer when this pass cannot collect.
    mBuffersUntilNextPass = 1;
    std::unique_lock lock(mOwner.mDataCollectionLock, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    mOwner.dataCollection();
    mBuffersUntilNextPass = mOwner.buffersBetweenPasses();
}

void KOInstrumentController::setWindowShowing(bool showing) {
    paceInputAwayCheck(showing);
    if (mWindowShowing.exchange(showing) == showing || !showing)
        return;
    if (mRegistered)
        KODataCollectorThread::sharedCollectorThread().requestPass();
}

// --- Reset -------------------------------------------------------------------------------------

void KOInstrumentController::swipeWithDeltaX(double deltaX) {
    if (deltaX < 0.0)
        resetAll();
    else
        resetCurrent();
}

bool KOInstrumentController::nativeGesture(const QNativeGestureEvent& event) {
    switch (event.gestureType()) {
    case Qt::BeginNativeGesture:
        mSwipeTravel = QPointF();
        return false;
    case Qt::PanNativeGesture:
        mSwipeTravel += event.delta();
        return true;
    case Qt::EndNativeGesture: {
        const QPointF travel = std::exchange(mSwipeTravel, QPointF());
        if (std::abs(travel.x()) < kSwipeDistance || std::abs(travel.x()) <= std::abs(travel.y()))
            return false;
        swipeWithDeltaX(travel.x());
        return true;
    }
    default:
        return false;
    }
}

// --- Window events -----------------------------------------------------------------------------

bool KOInstrumentController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != mWindow.get())
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Close:
        windowWillClose();
        break;
    case QEvent::WindowActivate:
        windowDidBecomeKey();
        break;
    case QEvent::WindowDeactivate:
        windowDidResignKey();
        break;
    case QEvent::Show:
        if (!std::exchange(mWindowPlaced, true))
            koru::placeWindowOnScreen(*mWindow);
        // Shown again, the window is seen until the window system says otherwise.
        mWindowCovered = false;
        WindowCoverage::watch(mWindow.get());
        setWindowShowing(!mWindow->isMinimized());
        break;
    case QEvent::Hide:
        setWindowShowing(false);
        break;
    case QEvent::Resize:
        // The words are fitted anew at once, not at the next check.
        if (inputAwayShown())
            fitInputAwayOverlay();
        break;
    case QEvent::WindowStateChange:
        setWindowShowing(mWindow->isVisible() && !mWindow->isMinimized() && !mWindowCovered);
        break;
    case QEvent::NativeGesture:
        // Gestures over the content come up here when no widget takes them.
        if (nativeGesture(static_cast<const QNativeGestureEvent&>(*event))) {
            event->accept();
            return true;
        }
        break;
    default:
        if (event->type() == KOInstrumentView::Ticked::kind()) {
            inputAwayCheckOnTick(
                static_cast<const KOInstrumentView::Ticked*>(event)->intervalMilliseconds());
            break;
        }
        // A window wholly under others draws nothing, as a minimised one.
        if (event->type() == WindowCoverage::Changed::kind()) {
            mWindowCovered = static_cast<const WindowCoverage::Changed*>(event)->covered();
            setWindowShowing(mWindow->isVisible() && !mWindow->isMinimized() && !mWindowCovered);
        }
        break;
    }
    return QObject::eventFilter(watched, event);
}

void KOInstrumentController::windowDidBecomeKey() {
    if (auto* d = delegate())
        d->setCurrentInstrument(this);
}

void KOInstrumentController::windowDidResignKey() {
    if (auto* d = delegate())
        d->instrumentDidResignCurrent(this);
}

void KOInstrumentController::windowWillClose() {
    if (mClosed)
        return;
    mClosed = true;
    closeControlPanel();
    removeFromDataCollectorThread();
    if (auto* d = delegate())
        d->removeInstrument(this);
    stopObserving();
}

// --- Parameter linking -------------------------------------------------------------------------

void KOInstrumentController::addParameterLinkDictionary(const QVariantMap& link) {
    mLinkedParameters.append(link);
}

QVariantList KOInstrumentController::linkedParametersDictionary() const {
    return mLinkedParameters;
}

void KOInstrumentController::parameterChanged(const Notification& notification) {
    if (notification.sender == this)
        return;
    try {
        applyLinkedChange(notification);
    } catch (const std::exception& error) {
        koru::log::warn("{}: linked parameter not applied: {}", description().toStdString(),
                        error.what());
    }
    mApplyingLinkedParameter = false;
}

// Once per link naming the poster: two links (one per common parameter) apply it twice.
void KOInstrumentController::applyLinkedChange(const Notification& notification) {
    const QString poster = notification.userInfo.value(key(kLinkIdentifierKey)).toString();
    if (poster.isEmpty())
        return;
    const QString parameter = notification.userInfo.value(key(kLinkParameterKey)).toString();
    const QVariant value = notification.userInfo.value(key(kLinkValueKey));
    const QVariantList links = mLinkedParameters;
    for (const QVariant& link : links) {
        if (link.toMap().value(key(kLinkIdentifierKey)).toString() != poster)
            continue;
        mApplyingLinkedParameter = true;
        changeParameterWithName(parameter, value);
        mApplyingLinkedParameter = false;
    }
}

void KOInstrumentController::unlinkParameters(const Notification& notification) {
    const QString leaving = notification.userInfo.value(key(kLinkIdentifierKey)).toString();
    if (leaving.isEmpty())
        return;
    const bool named =
        std::any_of(mLinkedParameters.cbegin(), mLinkedParameters.cend(), [&](const QVariant& l) {
            return l.toMap().value(key(kLinkIdentifierKey)).toString() == leaving;
        });
    if (leaving == identifier() || named)
        mLinkedParameters.clear();
}

void KOInstrumentController::postParameterChange(const QString& parameter, const QVariant& value) {
    if (mApplyingLinkedParameter)
        return;
    QVariantMap info;
    info.insert(key(kLinkIdentifierKey), identifier());
    info.insert(key(kLinkParameterKey), parameter);
    info.insert(key(kLinkValueKey), value);
    NotificationCenter::defaultCenter().post(key(kParameterChangeNotification), this, {}, info);
}

bool KOInstrumentController::tryLinkInstruments(KOInstrumentController& mover,
                                                KOInstrumentController& other,
                                                Qt::KeyboardModifiers modifiers) {
    if (modifiers.testFlag(Qt::ControlModifier) || &mover == &other)
        return false;
    if (!mover.mWindow || !other.mWindow)
        return false;
    const QSize a = mover.mWindow->frameGeometry().size();
    const QSize b = other.mWindow->frameGeometry().size();
    if (a.width() != b.width() && a.height() != b.height())
        return false;
    const QStringList mine = mover.linkableViewParameters();
    QStringList common;
    for (const QString& parameter : other.linkableViewParameters()) {
        if (mine.contains(parameter))
            common.append(parameter);
    }
    if (common.isEmpty())
        return false;
    const auto names = [](const KOInstrumentController& holder, const QString& id) {
        return std::any_of(holder.mLinkedParameters.cbegin(), holder.mLinkedParameters.cend(),
                           [&](const QVariant& l) {
                               return l.toMap().value(key(kLinkIdentifierKey)).toString() == id;
                           });
    };
    if (names(other, mover.identifier()) || names(mover, other.identifier()))
        return false;
    for (const QString& parameter : common) {
        other.addParameterLinkDictionary(
            {{key(kLinkIdentifierKey), mover.identifier()}, {key(kLinkParameterKey), parameter}});
        mover.addParameterLinkDictionary(
            {{key(kLinkIdentifierKey), other.identifier()}, {key(kLinkParameterKey), parameter}});
        other.postParameters();
        KOInfoPanel::sharedInfoPanel().setInfoText(QStringLiteral("linked %1").arg(other.name()),
                                                   QStringLiteral("with %1").arg(mover.name()));
    }
    return true;
}
