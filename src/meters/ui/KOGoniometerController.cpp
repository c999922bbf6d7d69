/*
 * Runs a goniometer window. The controller owns a wrapper that holds the instrument and its two
 * input channels. buildWindow makes a view with two channel pop-ups and a correlation check box.
 * initWithWindowNibName then restores the wrapper from its saved archive, or sets channels from
 * older keys or defaults, and only after that attaches the device, registers the instrument as an
 * input client and joins the data collector. After each resize, a queued call squares the view.
 * Each dataCollection pulls a block from the instrument into the view.
 */
#include "meters/ui/KOGoniometerController.h"

#include "framework/InstrumentAudioDevice.h"
#include "framework/KOInstrumentControlView.h"
#include "framework/KOInstrumentWindow.h"
#include "framework/KOMenuAdditions.h"
#include "meters/ui/KOGoniometerWrapper.h"
#include "meters/ui/KOMeterViews.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/log/Log.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QResizeEvent>
#include <QSignalBlocker>

#include <cstdlib>
#include <exception>

using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;

namespace {
// Where sessions saved before the model was archived kept the channels.
const QString kChannelAKey = QString::fromLatin1(KOTwoChannelInstrumentWrapper::kChannelAKey);
const QString kChannelBKey = QString::fromLatin1(KOTwoChannelInstrumentWrapper::kChannelBKey);

// Returns the key's integer only when it converts and is not negative. A null dictionary, a
// missing key, text that is not a number or a value such as -1 all give `fallback`.
qint64 channelFrom(const QVariantMap* dictionary, const QString& key, qint64 fallback) {
    if (dictionary == nullptr) {
        return fallback;
    }
    bool ok = false;
    const qint64 value = dictionary->value(key).toLongLong(&ok);
    return ok && value >= 0 ? value : fallback;
}
} // namespace

// Shared by every goniometer controller and atomic. It is incremented before use, so the first new
// window is named "Goniometer 1".
std::atomic<unsigned> KOGoniometerController::sCount{0};

// The wrapper exists from construction on, so instrument() and the channel setters work before
// init.
KOGoniometerController::KOGoniometerController()
    : mGoniometerWrapper(KOInstrumentWrapper::create<KOGoniometerWrapper>(
          QString::fromLatin1(KOGoniometerWrapper::kTitle))) {}

// Reset in the body, so the wrapper and its instrument are destroyed before the base class's
// destructor runs.
KOGoniometerController::~KOGoniometerController() {
    // The instrument leaves the engine in its own destructor; the collector has left already.
    mGoniometerWrapper.reset();
}

KOGoniometerInstrument* KOGoniometerController::instrument() const {
    return mGoniometerWrapper->goniometer();
}

std::unique_ptr<QMainWindow> KOGoniometerController::buildWindow(const QString&) {
    auto window = std::make_unique<KOInstrumentWindow>();
    mView = new KOGoniometerView(window.get());
    window->setCentralWidget(mView);
    window->resize(300, 300);
    // On the view, so that the window's least size leaves room for a square picture.
    mView->setMinimumSize(kMinimumSide, kMinimumSide);
    // Lets eventFilter see the view's resizes and queue keepSquare.
    mView->installEventFilter(this);
    KOInstrumentControlView* panel = mView->controlView();
    panel->setSize(QSizeF(140.0, 110.0));
    setMChAMenu(panel->addPopUpButtonWithFrame(QRectF(10.0, 58.0, 120.0, 20.0), *inChannelAMenu()));
    setMChBMenu(panel->addPopUpButtonWithFrame(QRectF(10.0, 24.0, 120.0, 20.0), *inChannelBMenu()));
    // The handler reads the box's new state. setShowCorrelation blocks the box's signals when it
    // sets the box, so this does not call itself again.
    mShowCorrelationButton = panel->addCheckBoxWithFrame(
        QRectF(10.0, 5.0, 120.0, 20.0), this,
        [this](QWidget*) { setShowCorrelation(mShowCorrelationButton->isChecked()); },
        QStringLiteral("Show Correlation"));
    return window;
}

QMenu* KOGoniometerController::instrumentMenu() {
    if (!mInstrumentMenu) {
        mInstrumentMenu = std::make_unique<QMenu>(name());
        QMenu& menu = *mInstrumentMenu;
        QAction* item = KOMenuAdditions::addItemWithTitle(
            menu, QStringLiteral("Show Correlation"), this,
            [this](QAction*) { toggleCorrelation(); }, QKeySequence(Qt::CTRL | Qt::Key_K),
            kShowCorrelationTag);
        item->setCheckable(true);
        // The check mark is refreshed from the view each time the menu opens. The action's signals
        // are blocked so the refresh runs no handler.
        connect(&menu, &QMenu::aboutToShow, this, [this, item] {
            const QSignalBlocker blocker(item);
            item->setChecked(showCorrelation());
        });
        menu.addSeparator();
    }
    return KOInstrumentController::instrumentMenu();
}

bool KOGoniometerController::showCorrelation() const {
    // False while no view is built.
    return mView && mView->drawCorrelation();
}

void KOGoniometerController::setShowCorrelation(bool show) {
    // Without a view nothing is stored, so a call made before buildWindow has no effect.
    if (!mView) {
        return;
    }
    mView->setDrawCorrelation(show);
    if (mShowCorrelationButton) {
        const QSignalBlocker blocker(mShowCorrelationButton);
        mShowCorrelationButton->setChecked(show);
    }
}

void KOGoniometerController::initWithWindowNibName(const QString& nibName,
                                                   const QVariantMap* dictionary) {
    KOInstrumentController::initWithWindowNibName(nibName, dictionary);
    // A fresh window gets the next numbered name and channels 0 and 1.
    if (dictionary == nullptr) {
        setName(QStringLiteral("Goniometer %1").arg(++sCount));
        setInChannelA(0);
        setInChannelB(1);
    } else if (auto restored = restoredWrapper(*dictionary)) {
        // Not yet in the engine or the collector: the new model takes the old one's place.
        mGoniometerWrapper = std::move(restored);
    } else {
        // No readable archive: the keys that older sessions saved are used, falling back to 0 and
        // 1.
        setInChannelA(channelFrom(dictionary, kChannelAKey, 0));
        setInChannelB(channelFrom(dictionary, kChannelBKey, 1));
    }
    // Comes after the wrapper is final, because a restored wrapper replaces the one built in the
    // constructor.
    mGoniometerWrapper->setAudioDevice(audioDevice());
    audioDevice().addInputClient(instrument());
    addToDataCollectorThread(); // ends with audioPropertiesChanged: the pop-ups fill
}

std::unique_ptr<KOGoniometerWrapper>
KOGoniometerController::restoredWrapper(const QVariantMap& dictionary) const {
    const QVariant data = dictionary.value(QString::fromLatin1(kWrapperKey));
    // A missing key gives an invalid value; the caller then reads the older keys.
    if (!data.isValid()) {
        return nullptr;
    }
    // Called before every unarchive, however many times restoredWrapper runs.
    KOGoniometerWrapper::registerArchiveClasses();
    QString error;
    std::unique_ptr<koru::platform::Archivable> object;
    try {
        // Only a byte array is handed to the unarchiver. Anything else is recorded as an error
        // without trying.
        if (data.typeId() == QMetaType::QByteArray) {
            object = KeyedUnarchiver::unarchive(data.toByteArray(), &error);
        } else {
            error = QStringLiteral("not an archive");
        }
    } catch (const std::exception& failure) {
        error = QString::fromUtf8(failure.what());
    }
    // A failed unarchive (null object) and an object of another class both end here. The log tells
    // which one it was.
    auto* wrapper = dynamic_cast<KOGoniometerWrapper*>(object.get());
    if (!wrapper) {
        koru::log::warn("{}: the saved channels are unreadable ({}); channels A and B are kept "
                        "from the window's keys or their defaults",
                        description().toStdString(),
                        (object ? QStringLiteral("not a goniometer") : error).toStdString());
        return nullptr;
    }
    // Ownership passes from `object` to the returned pointer. Releasing first keeps the one object
    // from being deleted twice.
    object.release();
    return std::unique_ptr<KOGoniometerWrapper>(wrapper);
}

QVariantMap KOGoniometerController::dictionaryRepresentation() const {
    QVariantMap d = KOInstrumentController::dictionaryRepresentation();
    QString error;
    const QByteArray archive = KeyedArchiver::archivedData(*mGoniometerWrapper, &error);
    // An empty archive means archiving failed. The key is then left out, so a later load falls
    // back to the older keys or the defaults.
    if (archive.isEmpty()) {
        koru::log::error("{}: the channels are not saved: {}", description().toStdString(),
                         error.toStdString());
    } else {
        d.insert(QString::fromLatin1(kWrapperKey), archive);
    }
    return d;
}

bool KOGoniometerController::eventFilter(QObject* watched, QEvent* event) {
    // While one squaring call is queued, further resizes queue no more; the single call reads the
    // view's size when it runs.
    if (watched == mView && event->type() == QEvent::Resize && !mSquaringQueued) {
        // After the resize has run its course: a window resized from inside its own resize
        // is laid out again at the old size.
        mSquaringQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                mSquaringQueued = false;
                keepSquare();
            },
            Qt::QueuedConnection);
    }
    return KOInstrumentController::eventFilter(watched, event);
}

void KOGoniometerController::keepSquare() {
    QMainWindow* window = instrumentWindow();
    // Only in its own window once it shows (before, its toolbar takes no room yet), and not
    // where the desktop decides the size.
    if (!window || !mView || mView->window() != window || !window->isVisible() ||
        (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
        return;
    }
    const QSize view = mView->size();
    // The side the user moved away from the last square leads; compared with the last square
    // rather than the last size, which the desktop may still be echoing back.
    const int side = std::abs(view.width() - mSquareSide) >= std::abs(view.height() - mSquareSide)
                         ? view.width()
                         : view.height();
    mSquareSide = side;
    // A square view causes no resize, which ends the chain of resize events this call sets off.
    if (view.width() != view.height()) {
        window->resize(window->width() + side - view.width(),
                       window->height() + side - view.height());
    }
}

void KOGoniometerController::dataCollection() {
    // When Collect returns false there is no new block and the view keeps its picture.
    if (!mView || !instrument()->Collect(mBlock)) {
        return;
    }
    mView->drawBlock(mBlock, mView->size()); // marks the view dirty for its redraw timer
}

// These accessors only forward to the wrapper; the controller keeps no channel state of its own.
bool KOGoniometerController::inChannelAGone() const {
    return mGoniometerWrapper->inChannelAGone();
}

bool KOGoniometerController::inChannelBGone() const {
    return mGoniometerWrapper->inChannelBGone();
}

bool KOGoniometerController::inChannelAWaiting() const {
    return mGoniometerWrapper->inChannelAWaiting();
}

bool KOGoniometerController::inChannelBWaiting() const {
    return mGoniometerWrapper->inChannelBWaiting();
}

qint64 KOGoniometerController::inChannelA() const {
    return mGoniometerWrapper->inChannelA();
}

void KOGoniometerController::setInChannelA(qint64 channel) {
    mGoniometerWrapper->setInChannelA(channel);
}

qint64 KOGoniometerController::inChannelB() const {
    return mGoniometerWrapper->inChannelB();
}

void KOGoniometerController::setInChannelB(qint64 channel) {
    mGoniometerWrapper->setInChannelB(channel);
}
