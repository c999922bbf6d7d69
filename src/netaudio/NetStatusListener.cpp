/*
 * Hands status changes to the GUI thread and limits them to one delivery per kInterval. report()
 * posts to arrive(), which delivers at once when nothing is held and the interval is up. Otherwise
 * arrive() keeps only the latest value and sets a single-shot timer for deliverPending().
 */
#include "NetStatusListener.h"

#include "platform/desktop/MainThread.h"

#include <QMetaObject>
#include <QPointer>

namespace koru::netaudio {

NetStatusListener::NetStatusListener(std::function<void(NetStatus)> deliver, Clock clock,
                                     Detail detail)
    : mDeliver(std::move(deliver)), mClock(std::move(clock)), mDetail(std::move(detail)) {
    if (!mClock)
        mClock = [] { return std::chrono::steady_clock::now(); };
    // A single shot: deliverPending() starts it again itself when it fires too early.
    mTimer.setSingleShot(true);
    QObject::connect(&mTimer, &QTimer::timeout, this, [this] { deliverPending(); });
}

NetStatusListener::~NetStatusListener() = default;

void NetStatusListener::report(NetStatus status) {
    // Events queued to this object are dropped with it, so none outlives the listener.
    koru::platform::postToMainThread(this, [this, status] { arrive(status); });
}

void NetStatusListener::arrive(NetStatus status) {
    // Once something is held, a later arrival replaces it instead of going out, so the order of
    // delivery stays the same.
    if (!mPending && pendingDelay().count() == 0) {
        deliver(status);
        return;
    }
    mPending = status;
    if (!mTimer.isActive())
        mTimer.start(std::max(pendingDelay(), std::chrono::milliseconds(1)));
}

std::chrono::milliseconds NetStatusListener::pendingDelay() const {
    if (!mLastDelivered)
        return std::chrono::milliseconds(0);
    const auto since = mClock() - *mLastDelivered;
    if (since >= kInterval)
        return std::chrono::milliseconds(0);
    // Rounding up keeps the timer from firing before the second is up. For example, 599.2 ms left
    // becomes 600.
    return std::chrono::ceil<std::chrono::milliseconds>(kInterval - since);
}

void NetStatusListener::deliverPending() {
    if (!mPending)
        return;
    const auto wait = pendingDelay();
    // The interval is not up yet by this clock, so the timer waits out the rest.
    if (wait.count() > 0) {
        mTimer.start(wait);
        return;
    }
    const NetStatus status = *mPending;
    mPending.reset();
    // A held value equal to the last delivered one is dropped, unless the detail has changed
    // since.
    if (status != mLastValue || (mDetail && mDetail() != mLastDetail))
        deliver(status);
}

void NetStatusListener::deliver(NetStatus status) {
    // The time, value and detail are all recorded here, so both paths into deliver() are timed
    // alike.
    mLastDelivered = mClock();
    mLastValue = status;
    if (mDetail)
        mLastDetail = mDetail();
    mDeliver(status);
}

} // namespace koru::netaudio
