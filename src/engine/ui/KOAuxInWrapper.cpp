/*
 * Base window controller for an auxiliary input: a top-level window with a scroll area for the
 * source's view and an output-volume row, plus saving and restoring the window's visibility and
 * frame. The source's view is made once, on the first show or on a restore with a frame, from
 * createViewForAU (null here) or else a generic parameter view. An event filter on that view
 * queues a refit of the scroll area's height whenever the view lays out or resizes. The slider
 * gives a position from 0 to 1 whose cube is the gain set on the generator.
 */
#include "engine/ui/KOAuxInWrapper.h"

#include "engine/AudioSource.h"
#include "engine/KOAuxGenerator.h"
#include "engine/ui/AudioSourceGenericView.h"
#include "platform/log/Log.h"
#include "utility/TextLiteral.h"
#include "utility/ZODictionary.h"
#include "utility/ui/ScreenPlacement.h"
#include "utility/ui/WindowFrame.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidget>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace {

using koru::utility::text;

} // namespace

// The window is owned through a unique_ptr, not by a parent widget; the volume field shows "-inf
// dB" until a volume is set.
KOAuxInWrapper::KOAuxInWrapper(const QString& nibName)
    : mNibName(nibName), mWindow(std::make_unique<QWidget>()) {
    mWindow->setObjectName(nibName);
    mWindow->setWindowFlag(Qt::Window);
    auto* layout = new QVBoxLayout(mWindow.get());
    mContentLayout = new QVBoxLayout;
    layout->addLayout(mContentLayout, 1);
    mScrollView = new QScrollArea(mWindow.get());
    mScrollView->setObjectName(QStringLiteral("scrollView"));
    mScrollView->setWidgetResizable(true);
    mContentLayout->addWidget(mScrollView, 1);

    auto* volume = new QHBoxLayout;
    volume->addWidget(new QLabel(tr("Output Volume:"), mWindow.get()));
    mVolumeSlider = new QSlider(Qt::Horizontal, mWindow.get());
    mVolumeSlider->setObjectName(QStringLiteral("volumeSlider"));
    mVolumeSlider->setRange(0, kVolumeSliderSteps);
    mVolumeSlider->setMinimumWidth(200);
    volume->addWidget(mVolumeSlider, 1);
    mVolumeTextField = new QLineEdit(mWindow.get());
    mVolumeTextField->setObjectName(QStringLiteral("volumeTextField"));
    mVolumeTextField->setReadOnly(true);
    mVolumeTextField->setFixedWidth(80);
    mVolumeTextField->setAlignment(Qt::AlignRight);
    volume->addWidget(mVolumeTextField);
    layout->addLayout(volume);
    connect(mVolumeSlider, &QSlider::valueChanged, this, &KOAuxInWrapper::volumeSliderMoved);
    showVolume(0.0f);
}

KOAuxInWrapper::~KOAuxInWrapper() {
    close();
    // The window dies after this body; its view must not call back into a filter whose scroll
    // area is being taken apart.
    if (mShownView) {
        mShownView->removeEventFilter(this);
    }
    mWindow.reset();
}

void KOAuxInWrapper::initWithDictionary(const QVariantMap& dictionary) {
    // Only a string frame is applied; without one, or when it cannot be read, mWindowPlaced stays
    // false and the first show places the window on screen.
    const QVariant frame = dictionary.value(text(kWindowFrameKey));
    if (frame.typeId() == QMetaType::QString) {
        // The source's view first: placing it fits the window around it, and the saved frame
        // then has the last word.
        if (mGenerator != nullptr) {
            showCocoaViewForAU(mGenerator->Source());
        }
        if (koru::setWindowFrameFromString(*mWindow, frame.toString())) {
            mWindowPlaced = true;
        } else {
            koru::log::warn("{}: unreadable window frame \"{}\"", identifier().toStdString(),
                            frame.toString().toStdString());
        }
    }
    // Shown after the frame is set, so the window opens at its saved place.
    if (ZODictionary::boolForKey(dictionary, text(kWindowIsVisibleKey))) {
        showWindow(this);
    }
}

bool KOAuxInWrapper::isWindowVisible() const {
    return mWindow && mWindow->isVisible();
}

QVariantMap KOAuxInWrapper::dictionaryRepresentation() const {
    QVariantMap dictionary;
    // The subclass's identifier is saved under the type key.
    dictionary.insert(text(kTypeKey), identifier());
    // A char in the settings: 1 or 0; readers take a boolean as well.
    dictionary.insert(text(kWindowIsVisibleKey), isWindowVisible() ? 1 : 0);
    // A window never shown has no place of its own yet.
    if (mWindow && mWindow->windowHandle()) {
        dictionary.insert(text(kWindowFrameKey), koru::windowFrameString(*mWindow));
    }
    return dictionary;
}

// Two lists of equal length, an id and its current value (as double) at each index.
QVariantMap KOAuxInWrapper::parameterDictionaryForAudioUnit(const koru::AudioSource& unit) {
    QVariantList ids;
    QVariantList values;
    for (const koru::AudioSourceParameter& parameter : unit.parameterList()) {
        ids.append(QVariant::fromValue(parameter.id));
        values.append(double(unit.parameter(parameter.id)));
    }
    return {{text(kParameterIDKey), ids}, {text(kParameterValueKey), values}};
}

// Shows the window before the view is made; the sender is not used here.
void KOAuxInWrapper::showWindow(const void*) {
    mWindow->show();
    mWindow->raise();
    mWindow->activateWindow();
    if (mGenerator != nullptr) {
        showCocoaViewForAU(mGenerator->Source());
    }
    // Once the view has given the window its size.
    if (!std::exchange(mWindowPlaced, true)) {
        koru::placeWindowOnScreen(*mWindow);
    }
}

QWidget* KOAuxInWrapper::createViewForAU(koru::AudioSource&) {
    return nullptr;
}

void KOAuxInWrapper::showCocoaViewForAU(koru::AudioSource& unit) {
    // The view is made only once; later calls return even when given another unit. The scroll area
    // owns the view after setWidget.
    if (mAuIsShown) {
        return;
    }
    mAuIsShown = true;
    QWidget* view = createViewForAU(unit);
    if (view == nullptr) {
        view = new koru::AudioSourceGenericView(unit);
    }
    // The scroll view takes the size that shows the whole view, and the window grows or shrinks
    // by as much as the scroll view did.
    const QSize before = mScrollView->size();
    // Example: scroll area 300×200, frame width 1, view hint 400×350 gives fitting 402×352, so the
    // window grows by 102×152, kept at least at its minimum size hint.
    const int frame = 2 * mScrollView->frameWidth();
    const QSize fitting =
        view->sizeHint().expandedTo(view->minimumSizeHint()) + QSize(frame, frame);
    mScrollView->setWidget(view);
    mScrollView->setMinimumSize(fitting);
    mWindow->resize((mWindow->size() + fitting - before).expandedTo(mWindow->minimumSizeHint()));
    mShownView = view;
    view->installEventFilter(this);
}

bool KOAuxInWrapper::eventFilter(QObject* watched, QEvent* event) {
    const bool relayout = event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize;
    // mFitQueued folds a burst of layout and resize events into one queued refit; the event still
    // goes on to the view.
    if (watched == mShownView.data() && relayout && !mFitQueued) {
        // After the layout has run its course: a window resized from inside its own layout is
        // laid out again at the old size.
        mFitQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                mFitQueued = false;
                fitScrollViewToView();
            },
            Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

// Does nothing without a view or while the window is hidden; asks heightForWidth at the viewport's
// width when the view supports it, and only raises the minimum height, never the width.
void KOAuxInWrapper::fitScrollViewToView() {
    QWidget* view = mScrollView->widget();
    if (view == nullptr || !mWindow->isVisible()) {
        return;
    }
    const int width = mScrollView->viewport()->width();
    const int needed =
        view->hasHeightForWidth() ? view->heightForWidth(width) : view->sizeHint().height();
    const int frame = 2 * mScrollView->frameWidth();
    mScrollView->setMinimumHeight(std::max(needed, view->minimumSizeHint().height()) + frame);
}

void KOAuxInWrapper::setOutputVolume(double v) {
    // Non-finite input counts as 0, the rest is clamped to 0..1; the gain is its cube, so 0.5
    // gives 0.125, about -18.1 dB, and 1.0 gives 0.0 dB. A failing SetVolume is logged, and the
    // slider and text still show the new value.
    const double position = std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
    const auto gain = float(position * position * position);
    if (mGenerator != nullptr) {
        try {
            mGenerator->SetVolume(gain);
        } catch (const std::exception& failure) {
            koru::log::warn("{}: the output volume could not be set ({})",
                            identifier().toStdString(), failure.what());
        }
    }
    // Called with a number, not from the slider: the slider follows too.
    const QSignalBlocker quiet(mVolumeSlider);
    mVolumeSlider->setValue(int(std::lround(position * kVolumeSliderSteps)));
    showVolume(gain);
}

void KOAuxInWrapper::volumeSliderMoved(int position) {
    setOutputVolume(double(position) / kVolumeSliderSteps);
}

void KOAuxInWrapper::showVolume(float gain) {
    mVolumeTextField->setText(volumeText(gain));
}

QString KOAuxInWrapper::volumeText(float gain) {
    // Written as !(gain > 0) so zero, negative and NaN gains all show as "-inf dB".
    if (!(gain > 0.0f)) {
        return QStringLiteral("-inf dB");
    }
    return QString::fromStdString(fmt::format("{:.1f} dB", 20.0 * std::log10(double(gain))));
}

void KOAuxInWrapper::close() {
    // The destructor calls this before it removes the filter and destroys the window.
    if (mWindow) {
        mWindow->close();
    }
}
