/*
 * Runs the SPL log window. window() builds it lazily; it lists the store's logs and shows the
 * selected one in a KOSPLHistoryView. The zoom slider and the view's speed are kept in step in
 * both directions. Delete goes through the store, and Export goes through the exporter sheet.
 * mLogs mirrors the list rows index for index, and reloadList rebuilds both when the store reports
 * a change, but only once the window exists. Widget members are QPointers, which is why the slots
 * check them before use.
 */
#include "spl/ui/KOSPLLoggingController.h"

#include "shell/ui/KOExporterPanelViewController.h"
#include "spl/KOSPLLog.h"
#include "spl/KOSPLLogStore.h"
#include "spl/ui/KOSPLHistoryView.h"
#include "spl/ui/KOSPLLogExportSource.h"
#include "utility/KOString.h"
#include "utility/VEDate.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kPlotHeight = 221;

} // namespace

KOSPLLoggingController& KOSPLLoggingController::sharedSPLLogController() {
    // Allocated once and never deleted, so the controller stays alive for the rest of the program.
    static auto* controller = new KOSPLLoggingController(KOSPLLogStore::sharedStore());
    return *controller;
}

KOSPLLoggingController::KOSPLLoggingController(KOSPLLogStore& store, QObject* parent)
    : QObject(parent), mStore(store) {
    // Changes that arrive before the window exists are skipped; build() loads the list itself.
    connect(&mStore, &KOSPLLogStore::logsChanged, this, [this] {
        if (mWindow)
            reloadList();
    });
}

KOSPLLoggingController::~KOSPLLoggingController() {
    // Clears the view's delegate so it stops calling back into this controller once it is gone.
    if (mHistoryView)
        mHistoryView->setDelegate(nullptr);
}

QWidget* KOSPLLoggingController::window() {
    if (!mWindow)
        build();
    return mWindow.get();
}

void KOSPLLoggingController::showWindow() {
    window()->show();
    // window() has built the window if needed, so mWindow is non-null here.
    mWindow->raise();
}

void KOSPLLoggingController::build() {
    mWindow = std::make_unique<QWidget>();
    mWindow->setWindowTitle(QStringLiteral("SPL Logs"));
    mWindow->resize(760, 300);
    auto* row = new QHBoxLayout(mWindow.get());
    auto* side = new QVBoxLayout;
    mList = new QListWidget;
    // Several rows can be selected for Delete; selectedLog still picks the first selected row.
    mList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mList->setFixedWidth(220);
    side->addWidget(mList);
    mLoadingLabel = new QLabel(QStringLiteral("Loading logs…"));
    side->addWidget(mLoadingLabel);
    auto* buttons = new QHBoxLayout;
    mDeleteButton = new QPushButton(QStringLiteral("Delete"));
    mExportButton = new QPushButton(QStringLiteral("Export…"));
    auto* selectAllButton = new QPushButton(QStringLiteral("Select All"));
    buttons->addWidget(mDeleteButton);
    buttons->addWidget(selectAllButton);
    buttons->addWidget(mExportButton);
    side->addLayout(buttons);
    row->addLayout(side);

    auto* main = new QVBoxLayout;
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidgetResizable(false);
    mHistoryView = new KOSPLHistoryView;
    // A fixed height: the view's layers are laid out for the height it had when they were made.
    mHistoryView->resize(400, kPlotHeight);
    area->setFixedHeight(kPlotHeight);
    area->setWidget(mHistoryView);
    // Watching the viewport, which becomes the view's parent after setWidget, lets eventFilter
    // react to resizes.
    area->viewport()->installEventFilter(this);
    main->addWidget(area, 1);
    mZoomSlider = new QSlider(Qt::Horizontal);
    // The slider holds the inverse of the speed: a value of 4 means a speed of 0.25.
    mZoomSlider->setRange(1, 180);
    main->addWidget(mZoomSlider);
    row->addLayout(main, 1);

    mHistoryView->setDelegate(this);
    mHistoryView->setSpeed(1.0);
    mZoomSlider->setValue(1);
    // The signals are connected after the initial values are set, so setting them calls no slots.
    connect(mZoomSlider, &QSlider::valueChanged, this, &KOSPLLoggingController::setLoggingZoom);
    connect(mList, &QListWidget::itemSelectionChanged, this, &KOSPLLoggingController::showSelected);
    connect(mDeleteButton, &QPushButton::clicked, this,
            &KOSPLLoggingController::deleteSelectedLogs);
    connect(mExportButton, &QPushButton::clicked, this, &KOSPLLoggingController::exportSelectedLog);
    connect(selectAllButton, &QPushButton::clicked, this, &KOSPLLoggingController::selectAll);
    reloadList();
}

bool KOSPLLoggingController::eventFilter(QObject* watched, QEvent* event) {
    // The plot spans the log at its speed but never less than the visible width.
    if (event->type() == QEvent::Resize && mHistoryView && watched == mHistoryView->parent())
        mHistoryView->setSpeed(mHistoryView->speed());
    return QObject::eventFilter(watched, event);
}

void KOSPLLoggingController::reloadList() {
    // The previous selection is taken before the list is cleared so that it can be restored.
    const std::shared_ptr<KOSPLLog> previous = selectedLog();
    mLogs = mStore.logs();
    if (mLoadingLabel)
        mLoadingLabel->setVisible(!mStore.isLoaded());
    {
        // The blocker keeps clear, addItem and setCurrentRow from calling showSelected on every
        // change; it runs once at the end instead.
        const QSignalBlocker blocker(mList);
        mList->clear();
        for (const auto& log : mLogs) {
            const QDateTime start = log->startDate();
            QString text =
                QStringLiteral("%1\n%2 · %3")
                    .arg(log->name(),
                         start.isValid() ? VEDate::shortDateTimeString(start.toLocalTime())
                                         : QStringLiteral("-"),
                         KOString::stringForSplInfo(log->weight(), log->speed()));
            if (log->endedByCrash())
                text += QStringLiteral(" · %1").arg(QString::fromLatin1(kEndedByCrashText));
            mList->addItem(text);
        }
        // The previous log is found again by pointer. If it is gone, for example because it was
        // deleted, the last row is selected.
        const auto kept = std::find(mLogs.begin(), mLogs.end(), previous);
        if (kept != mLogs.end())
            mList->setCurrentRow(int(kept - mLogs.begin()));
        else if (!mLogs.empty())
            mList->setCurrentRow(int(mLogs.size()) - 1);
    }
    showSelected();
}

std::shared_ptr<KOSPLLog> KOSPLLoggingController::selectedLog() const {
    if (!mList)
        return nullptr;
    for (int row = 0; row < mList->count(); ++row) {
        // The bound check guards against the list and mLogs being out of step.
        if (mList->item(row)->isSelected() && row < int(mLogs.size()))
            return mLogs[std::size_t(row)];
    }
    return nullptr;
}

void KOSPLLoggingController::selectLogAtIndex(int index) {
    // window() guarantees that mList exists; the row change then reaches showSelected through
    // itemSelectionChanged.
    window();
    mList->setCurrentRow(index);
}

void KOSPLLoggingController::showSelected() {
    const std::shared_ptr<KOSPLLog> log = selectedLog();
    // Comparing first avoids reloading the view when the log shown has not changed.
    if (mHistoryView && mHistoryView->splLog() != log)
        mHistoryView->setSplLog(log);
    if (mDeleteButton)
        mDeleteButton->setEnabled(log != nullptr);
    if (mExportButton)
        mExportButton->setEnabled(log != nullptr && log->length() > 0);
}

void KOSPLLoggingController::setLoggingZoom(int value) {
    // Values of zero or below are ignored, so the division never sees zero.
    if (mHistoryView && value > 0)
        mHistoryView->setSpeed(1.0 / double(value));
}

void KOSPLLoggingController::historyViewDidChangeSpeed(float speed) {
    if (!mZoomSlider || !(speed > 0.0f))
        return;
    const QSignalBlocker blocker(mZoomSlider);
    // A speed of 0.25 gives a slider value of 4. The blocker stops setLoggingZoom from writing
    // back a rounded speed, such as 0.3 becoming 1/3.
    mZoomSlider->setValue(int(std::lround(1.0 / double(speed))));
}

void KOSPLLoggingController::selectAll() {
    if (mHistoryView)
        mHistoryView->selectAll();
}

void KOSPLLoggingController::deleteSelectedLogs() {
    if (!mList)
        return;
    std::vector<std::shared_ptr<KOSPLLog>> selected;
    // All selected logs are gathered and removed in one store call; the list follows when the
    // store emits logsChanged.
    for (int row = 0; row < mList->count() && row < int(mLogs.size()); ++row) {
        if (mList->item(row)->isSelected())
            selected.push_back(mLogs[std::size_t(row)]);
    }
    if (!selected.empty())
        mStore.removeLogs(selected);
}

void KOSPLLoggingController::exportSelectedLog() {
    const std::shared_ptr<KOSPLLog> log = selectedLog();
    if (!log || !mHistoryView)
        return;
    // The view's selection is copied into the log because KOSPLLogExportSource reads it from the
    // log; an empty selection exports the whole log.
    const auto [start, length] = mHistoryView->selectionRange();
    log->setSelectionRange(start, length);
    KOExporterPanelViewController::runExporterSheetInWindow(
        mWindow.get(), std::make_shared<KOSPLLogExportSource>(log));
}
