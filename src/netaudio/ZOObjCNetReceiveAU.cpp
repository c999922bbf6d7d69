#include "ZOObjCNetReceiveAU.h"

#include "platform/desktop/MainThread.h"

ZOObjCNetReceiveAU::~ZOObjCNetReceiveAU() {
    // Once this returns the unit reports to nobody (the unit waits for a report under way).
    if (mListener)
        mUnit.setStatusListener({});
    // Neither: a report under way is waited for, and those queued go with their context.
    if (mRetryContext)
        mUnit.setRetryListener({});
}

void ZOObjCNetReceiveAU::setRetryDelegate(std::function<void()> delegate) {
    if (mRetryContext)
        return;
    mRetryContext = std::make_unique<QObject>();
    QObject* context = mRetryContext.get();
    mUnit.setRetryListener([context, delegate = std::move(delegate)] {
        koru::platform::postToMainThread(context, delegate);
    });
}

void ZOObjCNetReceiveAU::setListenerDelegate(
    std::function<void(koru::netaudio::NetStatus)> delegate,
    koru::netaudio::NetStatusListener::Clock clock) {
    if (mListener)
        return;
    // The window shows the failure beside the status: a refusal of another kind inside the
    // same second must still reach it.
    mListener = std::make_unique<koru::netaudio::NetStatusListener>(
        std::move(delegate), std::move(clock), [this] { return int(mUnit.failure()); });
    koru::netaudio::NetStatusListener* listener = mListener.get();
    mUnit.setStatusListener([listener](koru::netaudio::NetStatus s) { listener->report(s); });
}
