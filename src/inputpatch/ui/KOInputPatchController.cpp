/*
 * Owns the input patch window: a scroll area holding the KOInputPatchView, a check box for mouse
 * patching, and two clear buttons. At construction, and again whenever the device posts its reload
 * notification, it loads the device's input patch matrix into the view. It then resizes the window
 * so the grid fits without scrolling, clamped to the screen. Button edits run on the device's
 * current matrix through withCurrentMatrix, which logs failures rather than letting them escape.
 * The controller is the view's delegate, and the view asks it whether mouse patching is on.
 */
#include "inputpatch/ui/KOInputPatchController.h"

#include "engine/KOAudioDevice.h"
#include "inputpatch/ui/KOInputPatchView.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/MainThread.h"
#include "platform/log/Log.h"
#include "utility/TextLiteral.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

namespace {

using koru::utility::text;

} // namespace

KOInputPatchController::KOInputPatchController(KOAudioDevice& device,
                                               koru::platform::UserDefaults& defaults,
                                               QWidget* parent)
    : QWidget(parent, Qt::Window), mDevice(device), mDefaults(defaults) {
    setWindowTitle(tr(kWindowTitle));

    mPatchView = new KOInputPatchView;
    mPatchView->setDelegate(this);
    mScrollArea = new QScrollArea(this);
    mScrollArea->setFrameShape(QFrame::NoFrame);
    // With widgetResizable set, the view fills the viewport; its minimum size, which is the grid's
    // preferred size, makes the scroll bars appear instead of the view shrinking.
    mScrollArea->setWidgetResizable(true);
    mScrollArea->setWidget(mPatchView);
    mScrollArea->setFocusProxy(mPatchView);
    // The margins are a cell's width and height around its centre, so the selected cell and some
    // of its neighbours scroll into view.
    connect(mPatchView, &KOPatchView::selectionMoved, this, [this](const QRect& cell) {
        mScrollArea->ensureVisible(cell.center().x(), cell.center().y(), cell.width(),
                                   cell.height());
    });

    // The patch view keeps the keyboard: Space and Return patch rather than press a button.
    mMouseBox = new QCheckBox(tr("Patch with Mouse"), this);
    mMouseBox->setFocusPolicy(Qt::NoFocus);
    connect(mMouseBox, &QCheckBox::toggled, this, &KOInputPatchController::setCanPatchWithMouse);
    mClearAliasesButton = new QPushButton(tr("Clear Aliases"), this);
    mClearAliasesButton->setFocusPolicy(Qt::NoFocus);
    connect(mClearAliasesButton, &QPushButton::clicked, this,
            &KOInputPatchController::clearAliases);
    mClearPatchButton = new QPushButton(tr("Clear Patch"), this);
    mClearPatchButton->setFocusPolicy(Qt::NoFocus);
    connect(mClearPatchButton, &QPushButton::clicked, this, &KOInputPatchController::clearPatch);

    auto* controls = new QHBoxLayout;
    controls->addWidget(mMouseBox);
    controls->addStretch();
    controls->addWidget(mClearAliasesButton);
    controls->addWidget(mClearPatchButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(mScrollArea, 1);
    layout->addLayout(controls);
    setFocusProxy(mPatchView);

    const QString key = text(kCanPatchWithMouseDefault);
    // With nothing stored, mouse patching starts on; a stored false is respected.
    setCanPatchWithMouse(mDefaults.objectForKey(key).isValid() ? mDefaults.boolForKey(key) : true);

    // The notification may come from another thread; then the resync is posted to the main thread,
    // since it touches widgets.
    mReloadObserver =
        koru::platform::observeNotification(text(KOAudioDevice::kReloadAudioPropNotification),
                                            nullptr, [this](const koru::platform::Notification&) {
                                                if (QThread::currentThread() == thread())
                                                    syncWithCurrentInputPatchMatrix();
                                                else
                                                    koru::platform::postToMainThread(this, [this] {
                                                        syncWithCurrentInputPatchMatrix();
                                                    });
                                            });
    syncWithCurrentInputPatchMatrix();
}

KOInputPatchController::~KOInputPatchController() {
    // The observer is released before the member widgets are destroyed, since its callback reaches
    // mPatchView.
    mReloadObserver.reset();
}

void KOInputPatchController::showWindow() {
    show();
    raise();
    activateWindow();
    // Focus goes to the grid, so arrow keys, Space and Return work at once.
    mPatchView->setFocus(Qt::OtherFocusReason);
}

void KOInputPatchController::setCanPatchWithMouse(bool can) {
    mCanPatchWithMouse = can;
    {
        // The blocker stops toggled from calling back into this method.
        const QSignalBlocker quiet(mMouseBox);
        mMouseBox->setChecked(can);
    }
    // Every change is stored, including the initial one made in the constructor.
    mDefaults.setBool(text(kCanPatchWithMouseDefault), can);
}

void KOInputPatchController::syncWithCurrentInputPatchMatrix() {
    std::shared_ptr<KOPatchMatrix> matrix;
    try {
        // On failure the pointer stays null and the view shows an empty grid.
        matrix = mDevice.inputPatchMatrix();
    } catch (const std::exception& error) {
        koru::log::warn("Input patch window: no patch to show ({})", error.what());
    }
    mPatchView->setPatchMatrix(matrix);
    try {
        // Label width depends on the new matrix's names, so it is measured after the matrix is
        // set.
        mPatchView->setLabelWidth(mPatchView->idealLabelWidth());
    } catch (const std::exception& error) {
        koru::log::warn("Input patch window: the labels could not be measured ({})", error.what());
    }
    fitWindowToView();
}

void KOInputPatchController::fitWindowToView() {
    QLayout* own = layout();
    // The layout is activated so the viewport size reflects the current geometry before it is
    // compared.
    own->activate();
    // What the scroll area shows without scroll bars.
    const QSize wanted = mPatchView->preferredSize();
    // For example, a grid 400 tall in a 300-tall viewport asks for 100 more.
    adjustHeight(wanted.height() - mScrollArea->maximumViewportSize().height());
    // Activated again because the height just changed, and it decides whether a vertical scroll
    // bar takes width.
    own->activate();
    int dw = wanted.width() - mScrollArea->maximumViewportSize().width();
    // A grid taller than the window could grow scrolls; its scroll bar needs room too.
    if (mScrollArea->maximumViewportSize().height() < wanted.height())
        dw += mScrollArea->verticalScrollBar()->sizeHint().width();
    adjustWidth(dw);
}

QRect KOInputPatchController::screenArea() const {
    QScreen* shownOn = screen();
    if (!shownOn)
        return {};
    // The frame's decorations stay on the screen too.
    return shownOn->availableGeometry().marginsRemoved(QMargins(
        geometry().left() - frameGeometry().left(), geometry().top() - frameGeometry().top(),
        frameGeometry().right() - geometry().right(),
        frameGeometry().bottom() - geometry().bottom()));
}

void KOInputPatchController::adjustHeight(int dh) {
    const QRect area = screenArea();
    // The largest size allowed is the smaller of the maximum height and the screen. The outer
    // std::max keeps the clamp's upper bound at or above the minimum, which std::clamp requires.
    const int largest = area.isValid() ? std::min(maximumHeight(), area.height()) : maximumHeight();
    QRect frame = geometry();
    const int height =
        std::clamp(frame.height() + dh, minimumHeight(), std::max(minimumHeight(), largest));
    // The bottom edge stays put and the window grows or shrinks at the top.
    frame.setTop(frame.bottom() + 1 - height);
    // Grown past the top of the screen, it comes down rather than lose its title bar.
    if (area.isValid() && frame.top() < area.top())
        frame.moveTop(area.top());
    setGeometry(frame);
}

void KOInputPatchController::adjustWidth(int dw) {
    const QRect area = screenArea();
    const int largest = area.isValid() ? std::min(maximumWidth(), area.width()) : maximumWidth();
    QRect frame = geometry();
    const int width =
        std::clamp(frame.width() + dw, minimumWidth(), std::max(minimumWidth(), largest));
    // The left edge stays put. If the window then passes the screen's right edge, it moves left,
    // but never further than to put its left edge at the screen's left.
    frame.setWidth(width);
    if (area.isValid() && frame.right() > area.right())
        frame.moveRight(std::max(area.right(), area.left() + width - 1));
    setGeometry(frame);
}

void KOInputPatchController::withCurrentMatrix(const char* what, void (*edit)(KOPatchMatrix&)) {
    try {
        const std::shared_ptr<KOPatchMatrix> matrix = mDevice.inputPatchMatrix();
        // If the device's matrix was replaced without the view being told, the view is resynced
        // first so it observes the matrix being edited.
        if (matrix != mPatchView->patchMatrix())
            syncWithCurrentInputPatchMatrix();
        // The view is not repainted here; it repaints through its own change observer on the
        // matrix.
        edit(*matrix);
    } catch (const std::exception& error) {
        koru::log::warn("Input patch window: {} failed ({})", what, error.what());
    }
}

void KOInputPatchController::clearPatch() {
    // Captureless lambdas convert to the plain function pointer withCurrentMatrix takes.
    withCurrentMatrix("Clear Patch", [](KOPatchMatrix& matrix) { matrix.make1by1patch(); });
}

void KOInputPatchController::clearAliases() {
    withCurrentMatrix("Clear Aliases", [](KOPatchMatrix& matrix) { matrix.clearAllAlias(); });
}

void KOInputPatchController::keyPressEvent(QKeyEvent* event) {
    // Keys that reach the window itself get the same grid handling as keys typed into the view.
    if (mPatchView->keyDown(*event))
        event->accept();
    else
        QWidget::keyPressEvent(event);
}
